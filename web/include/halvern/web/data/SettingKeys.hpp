#pragma once
// The settings administrators change at run time: each key's stored name,
// type, default, parser, formatter and validator, and the registry of the
// keys that exist. Immutable after start-up; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvern::relay::web {

struct SettingKey {
  std::string Name;
  virtual ~SettingKey() = default;
  // Whether a text an administrator gives is acceptable for this key.
  virtual bool Validator(std::string_view text) const = 0;
  bool operator==(const SettingKey&) const = default;

 protected:
  explicit SettingKey(std::string name) : Name(std::move(name)) {}
  SettingKey(const SettingKey&) = default;
  SettingKey& operator=(const SettingKey&) = default;
};

// A typed key. Parsing never fails: a text that does not read yields the default.
template <class T>
struct SettingKeyOf : SettingKey {
  SettingKeyOf(std::string name, T default_value, std::optional<T> (*reader)(std::string_view),
               std::string (*formatter)(const T&))
      : SettingKey(std::move(name)),
        Default(std::move(default_value)),
        Reader(reader),
        Formatter(formatter) {}

  T Default{};
  std::optional<T> (*Reader)(std::string_view text) = nullptr;
  std::string (*Formatter)(const T& value) = nullptr;

  T Parse(std::string_view text) const { return Reader(text).value_or(Default); }
  std::string Format(const T& value) const { return Formatter(value); }
  bool Validator(std::string_view text) const override { return Reader(text).has_value(); }
  bool operator==(const SettingKeyOf&) const = default;
};

// "true" or "false" in any letter case, surrounding white space ignored.
std::optional<bool> ReadSettingBool(std::string_view text);
// A boolean key; it formats as "true" or "false".
SettingKeyOf<bool> BoolSettingKey(std::string name, bool default_value);

struct SettingKeys {
  static const SettingKeyOf<bool>& WhitelistEnforced();  // "whitelist.enforced", default false
  // The key with exactly that name (case-sensitive), or null.
  static const SettingKey* Find(std::string_view name);
};

}  // namespace halvern::relay::web
