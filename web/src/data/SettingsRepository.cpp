#include "halvern/web/data/SettingsRepository.hpp"

#include <array>
#include <cctype>
#include <map>

#include "Sql.hpp"

namespace halvern::relay::web {
namespace {

constexpr std::string_view kGet = "SELECT \"Value\" FROM Settings WHERE \"Key\" = @Key";
constexpr std::string_view kSet =
    "INSERT INTO Settings (\"Key\", \"Value\") VALUES (@Key, @Value) "
    "ON CONFLICT (\"Key\") DO UPDATE SET \"Value\" = excluded.\"Value\", UpdatedAt = datetime('now')";

std::string FormatBool(const bool& value) { return value ? "true" : "false"; }

}  // namespace

std::optional<bool> ReadSettingBool(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  auto equals = [&](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
    return true;
  };
  if (equals("true")) return true;
  if (equals("false")) return false;
  return std::nullopt;
}

SettingKeyOf<bool> BoolSettingKey(std::string name, bool default_value) {
  return SettingKeyOf<bool>(std::move(name), default_value, &ReadSettingBool, &FormatBool);
}

const SettingKeyOf<bool>& SettingKeys::WhitelistEnforced() {
  static const SettingKeyOf<bool> key = BoolSettingKey("whitelist.enforced", false);
  return key;
}

const SettingKey* SettingKeys::Find(std::string_view name) {
  static const std::map<std::string, const SettingKey*, std::less<>> by_name = [] {
    std::map<std::string, const SettingKey*, std::less<>> map;
    for (const SettingKey* key : std::array<const SettingKey*, 1>{&WhitelistEnforced()})
      map.emplace(key->Name, key);
    return map;
  }();
  const auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

std::optional<std::string> SettingsRepository::Get(std::string_view key) {
  return sql::QuerySingle(uow_, kGet, {{"Key", key}}, [](const sql::Row& row) { return row.Text("Value"); });
}

void SettingsRepository::Set(std::string_view key, std::string_view value) {
  sql::Execute(uow_, kSet, {{"Key", key}, {"Value", value}});
}

}  // namespace halvern::relay::web
