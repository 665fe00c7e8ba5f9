#pragma once
// The optional-field wrapper of JSON records: not set, set to null, or set to
// a value. A field that is not set is left out when written; one set to null
// is written as JSON null. Plain value type, no synchronisation.
#include <optional>
#include <utility>

namespace halvern::json {

template <class T>
class Option {
 public:
  using ValueType = T;
  // Not set.
  Option() = default;
  // Set to a value.
  Option(T value) : set_(true), value_(std::move(value)) {}  // NOLINT: implicit on purpose
  // Set to null.
  Option(std::nullopt_t) : set_(true) {}  // NOLINT
  // Set to the given value or to null.
  static Option Of(std::optional<T> value) {
    Option o;
    o.set_ = true;
    o.value_ = std::move(value);
    return o;
  }

  // Set to a default value, returned to be filled in place.
  T& Emplace() {
    set_ = true;
    return value_.emplace();
  }

  bool IsSet() const noexcept { return set_; }
  // The value; empty when not set or set to null.
  const std::optional<T>& Value() const noexcept { return value_; }
  std::optional<T>& Value() noexcept { return value_; }

  friend bool operator==(const Option&, const Option&) = default;

 private:
  bool set_ = false;
  std::optional<T> value_;
};

}  // namespace halvern::json
