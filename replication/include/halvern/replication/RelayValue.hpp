#pragma once
// A loosely typed value whose type is known only at run time: what the relay
// serializer writes and reads. Empty is the null value. Values are immutable
// and share their payload, so copies are cheap.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/native/TypeDescriptor.hpp"

namespace halvern::api::multiplayer {

// Readable name of a run-time type (demangled).
std::string DemangledTypeName(const std::type_info& type);

// Display name of a type in error texts: its declared full name, if any.
template <class T>
std::string RelayTypeName() {
  if constexpr (requires { T::kFullTypeName; }) {
    return std::string(T::kFullTypeName);
  } else {
    return DemangledTypeName(typeid(T));
  }
}

class RelayValue {
 public:
  RelayValue() = default;  // null

  template <class T, class D = std::decay_t<T>>
  requires(!std::is_same_v<D, RelayValue>) static RelayValue From(T&& value) {
    RelayValue v;
    v.holder_ = std::make_shared<const Holder<D>>(std::forward<T>(value));
    return v;
  }
  static RelayValue From(const char* text) { return From(std::string(text ? text : "")); }

  bool IsNull() const noexcept { return holder_ == nullptr; }
  // The run-time type; typeid(void) for null.
  std::type_index Type() const noexcept { return holder_ ? holder_->Type() : std::type_index(typeid(void)); }
  std::string TypeName() const { return holder_ ? holder_->TypeName() : std::string("null"); }
  // For an enum, the same value as its underlying integral type; else itself.
  RelayValue WithoutEnum() const { return holder_ ? holder_->WithoutEnum(*this) : RelayValue(); }

  template <class T>
  bool Is() const noexcept {
    return holder_ && holder_->Type() == std::type_index(typeid(T));
  }
  // The stored value; fails when it is another type or null.
  template <class T>
  const T& As() const {
    if (!Is<T>()) throw InvalidOperationException("Unable to cast a relay value to the requested type.");
    return static_cast<const Holder<T>*>(holder_.get())->value;
  }

  friend bool operator==(const RelayValue& a, const RelayValue& b) {
    if (a.holder_ == b.holder_) return true;
    if (!a.holder_ || !b.holder_ || a.holder_->Type() != b.holder_->Type()) return false;
    return a.holder_->Equals(*b.holder_);
  }
  std::size_t Hash() const noexcept { return holder_ ? holder_->Hash() : 0; }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual std::type_index Type() const noexcept = 0;
    virtual std::string TypeName() const = 0;
    virtual bool Equals(const HolderBase& other) const = 0;
    virtual std::size_t Hash() const noexcept = 0;
    virtual RelayValue WithoutEnum(const RelayValue& self) const = 0;
  };

  template <class T>
  struct Holder final : HolderBase {
    template <class U>
    explicit Holder(U&& v) : value(std::forward<U>(v)) {}
    std::type_index Type() const noexcept override { return typeid(T); }
    std::string TypeName() const override { return RelayTypeName<T>(); }
    bool Equals(const HolderBase& other) const override {
      if constexpr (std::equality_comparable<T>) {
        return value == static_cast<const Holder&>(other).value;
      } else {
        return this == &other;
      }
    }
    std::size_t Hash() const noexcept override {
      if constexpr (requires(const T& t) { std::hash<T>{}(t); }) {
        return std::hash<T>{}(value);
      } else if constexpr (requires(const T& t) { t.Hash(); }) {
        return static_cast<std::size_t>(value.Hash());
      } else {
        return reinterpret_cast<std::uintptr_t>(this);
      }
    }
    RelayValue WithoutEnum(const RelayValue& self) const override {
      if constexpr (std::is_enum_v<T>) {
        return RelayValue::From(static_cast<std::underlying_type_t<T>>(value));
      } else {
        return self;
      }
    }
    T value;
  };

  std::shared_ptr<const HolderBase> holder_;
};

// Dictionary from value to value; enumerates in insertion order, as the wire
// form depends on it.
class RelayDictionary {
 public:
  using Entry = std::pair<RelayValue, RelayValue>;

  // Fails on a key already present.
  void Add(RelayValue key, RelayValue value);
  const RelayValue* Find(const RelayValue& key) const;
  std::size_t Count() const noexcept { return entries_.size(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  friend bool operator==(const RelayDictionary&, const RelayDictionary&);

 private:
  std::vector<Entry> entries_;
};

}  // namespace halvern::api::multiplayer

template <>
struct std::hash<halvern::api::multiplayer::RelayValue> {
  std::size_t operator()(const halvern::api::multiplayer::RelayValue& v) const noexcept { return v.Hash(); }
};
