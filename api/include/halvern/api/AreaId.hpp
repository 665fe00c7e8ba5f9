#pragma once
// The id of an area: its name as a NativeString256.
#include "halvern/api/NameId.hpp"

namespace halvern::api {

class AreaId : public detail::NameId<AreaId> {
 public:
  static constexpr std::string_view kTypeName = "AreaId";
  using NameId::NameId;
};
static_assert(sizeof(AreaId) == 256);

}  // namespace halvern::api

// Keyed per process (KeyedHash): a client's names cannot be chosen to collide.
template <>
struct std::hash<halvern::api::AreaId> {
  std::size_t operator()(const halvern::api::AreaId& id) const noexcept {
    return halvern::native::KeyedHash(id);
  }
};
