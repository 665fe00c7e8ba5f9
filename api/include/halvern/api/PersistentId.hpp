#pragma once
// The 16-byte id (a GUID) that a savable entity keeps across saves. Saves
// write it in the "N" form; the empty id (all zero) stands for no entity.
#include <optional>
#include <string>
#include <string_view>

#include "halvern/logging/Log.hpp"
#include "halvern/native/Guid.hpp"

namespace halvern::api {

class PersistentId {
 public:
  constexpr PersistentId() noexcept = default;
  explicit PersistentId(const native::Guid& guid) noexcept : guid_(guid) {}

  static PersistentId NewId() { return PersistentId(native::Guid::NewGuid()); }
  // 32 hexadecimal digits; anything else gives none.
  static std::optional<PersistentId> TryParse(std::string_view n_form) {
    auto guid = native::Guid::TryParseExact(n_form, 'N');
    if (!guid) return std::nullopt;
    return PersistentId(*guid);
  }

  const native::Guid& Guid() const noexcept { return guid_; }
  bool IsEmpty() const noexcept { return guid_.IsEmpty(); }
  // The "N" form: 32 lower-case hexadecimal digits.
  std::string ToString() const { return guid_.ToString('N'); }

  friend logging::LogValue ToLogValue(const PersistentId& id) { return logging::LogScalar{id.ToString()}; }

  std::int32_t GetHashCode() const noexcept { return guid_.GetHashCode(); }
  friend bool operator==(const PersistentId&, const PersistentId&) noexcept = default;

 private:
  native::Guid guid_;
};
static_assert(sizeof(PersistentId) == 16);

}  // namespace halvern::api

template <>
struct std::hash<halvern::api::PersistentId> {
  std::size_t operator()(const halvern::api::PersistentId& id) const noexcept {
    return static_cast<std::uint32_t>(id.GetHashCode());
  }
};
