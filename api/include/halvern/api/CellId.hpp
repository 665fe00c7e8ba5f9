#pragma once
// The id of a cell within its area: its name as a NativeString256.
#include "halvern/api/NameId.hpp"

namespace halvern::api {

class CellId : public detail::NameId<CellId> {
 public:
  static constexpr std::string_view kTypeName = "CellId";
  using NameId::NameId;
};
static_assert(sizeof(CellId) == 256);

}  // namespace halvern::api

// Keyed per process (KeyedHash): a client's names cannot be chosen to collide.
template <>
struct std::hash<halvern::api::CellId> {
  std::size_t operator()(const halvern::api::CellId& id) const noexcept {
    return halvern::native::KeyedHash(id);
  }
};
