#pragma once
// The shared shape of AreaId and CellId: a NativeString256 name compared by
// value; empty means invalid. Wire form: the native string wire form.
#include <string>
#include <string_view>

#include "halvern/api/NetSerializationExtensions.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/native/NativeString.hpp"

namespace halvern::api::detail {

template <class Derived>
class NameId {
 public:
  constexpr NameId() noexcept = default;
  explicit NameId(const native::NativeString256& name) noexcept : name_(name) {}
  // The game builds its ids in UTF-16 form.
  NameId(std::string_view text, bool wide) : name_(text, wide) {}

  const native::NativeString256& Name() const noexcept { return name_; }
  bool IsValid() const noexcept { return !name_.IsEmpty(); }
  bool IsEmpty() const noexcept { return name_.IsEmpty(); }

  // "<Type>.Invalid" when empty, else "<Type>[<name>]".
  std::string ToString() const {
    std::string type(Derived::kTypeName);
    return name_.IsEmpty() ? type + ".Invalid" : type + "[" + name_.ToManaged() + "]";
  }

  // Logged as its text form, unquoted.
  friend logging::LogValue ToLogValue(const Derived& id) { return logging::LogScalar{id.ToString()}; }

  void Serialize(transport::NetDataWriter& writer) const { api::Serialize(name_, writer); }
  static Derived Deserialize(transport::NetDataReader& reader) {
    return Derived(DeserializeNativeString256(reader));
  }

  std::int32_t GetHashCode() const noexcept { return name_.GetHashCode(); }
  // The name's bytes and length (std::hash, keyed per process).
  void HashInto(native::SipHasher& hasher) const noexcept { name_.HashInto(hasher); }
  friend bool operator==(const Derived& a, const Derived& b) noexcept { return a.name_ == b.name_; }

 private:
  native::NativeString256 name_;
};

}  // namespace halvern::api::detail
