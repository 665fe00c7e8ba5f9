/*
 * Turns connection string text into a SqliteConnectionString in one pass: the text is split into
 * key and value pairs, each key is normalized, and its value is checked and stored in the matching
 * option. Pairs are applied in the order they stand, so a repeated key or its alias overrides the
 * earlier one. Options that the text leaves out keep the defaults of the type. Unknown keywords
 * and bad values throw ArgumentException, so a caller never receives a half filled result.
 */
#include "halvern/web/data/SqliteConnectionString.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::web {
namespace {

// SplitPairs passes the index where the faulty pair starts, not that of the character at fault.
[[noreturn]] void ThrowMalformed(std::size_t index) {
  throw ArgumentException("The connection string is malformed at index " + std::to_string(index) + ".");
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Lower case without inner spaces: "Foreign Keys" and "foreignkeys" are one key.
std::string NormalizeKey(std::string_view key) {
  std::string out;
  for (char c : key)
    if (c != ' ') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// Lengths count too, as std::equal gets both ends: "true" and "true1" differ.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Splits at ";" outside quotes; a quoted value keeps its inner text.
std::vector<std::pair<std::string, std::string>> SplitPairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto eq = text.find('=', i);
    const auto semi = text.find(';', i);
    // No "=" before the next ";" means a segment without a key: blank ones, as in "a=1;;b=2", are
    // skipped, while "abc;" throws.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      const auto end = semi == std::string_view::npos ? text.size() : semi;
      if (!Trim(text.substr(i, end - i)).empty()) ThrowMalformed(i);
      i = end + 1;
      continue;
    }
    std::string key(Trim(text.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < text.size() && text[j] == ' ') ++j;
    std::string value;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
      const char quote = text[j];
      const auto close = text.find(quote, j + 1);
      if (close == std::string_view::npos) ThrowMalformed(i);
      value.assign(text.substr(j + 1, close - j - 1));
      // The separator is searched anew after the closing quote, since semi may lie inside the
      // quotes, as in Data Source="a;b"; only white space may stand between the two.
      const auto next = text.find(';', close + 1);
      if (!Trim(text.substr(close + 1, (next == std::string_view::npos ? text.size() : next) - close - 1))
               .empty())
        ThrowMalformed(i);
      i = next == std::string_view::npos ? text.size() : next + 1;
    } else {
      // For "Mode=Memory;Pooling=x" eq is 4 and semi is 11, so the value is the six characters
      // from 5 and i goes on at 12.
      const auto end = semi == std::string_view::npos ? text.size() : semi;
      value.assign(Trim(text.substr(j, end - j)));
      i = end + 1;
    }
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

bool ParseBool(std::string_view key, std::string_view value) {
  if (EqualsIgnoreCase(value, "true")) return true;
  if (EqualsIgnoreCase(value, "false")) return false;
  throw ArgumentException("Invalid value '" + std::string(value) + "' for connection string keyword '" +
                          std::string(key) + "'.");
}

}  // namespace

SqliteConnectionString SqliteConnectionString::Parse(std::string_view text) {
  SqliteConnectionString result;
  for (const auto& [key, value] : SplitPairs(text)) {
    const auto k = NormalizeKey(key);
    if (k == "datasource" || k == "filename") {
      result.DataSource = value;
    } else if (k == "foreignkeys") {
      // An empty value drops an earlier setting instead of failing in ParseBool.
      if (value.empty())
        result.ForeignKeys.reset();
      else
        result.ForeignKeys = ParseBool(key, value);
    } else if (k == "mode") {
      if (EqualsIgnoreCase(value, "ReadWriteCreate"))
        result.Mode = SqliteOpenMode::ReadWriteCreate;
      else if (EqualsIgnoreCase(value, "ReadWrite"))
        result.Mode = SqliteOpenMode::ReadWrite;
      else if (EqualsIgnoreCase(value, "ReadOnly"))
        result.Mode = SqliteOpenMode::ReadOnly;
      else if (EqualsIgnoreCase(value, "Memory"))
        result.Mode = SqliteOpenMode::Memory;
      else
        throw ArgumentException("Invalid value '" + value + "' for connection string keyword '" + key + "'.");
    } else if (k == "defaulttimeout" || k == "commandtimeout") {
      int seconds = 0;
      const auto* end = value.data() + value.size();
      const auto [ptr, ec] = std::from_chars(value.data(), end, seconds);
      // from_chars stops at the first character it can't use, so "30s" leaves ptr short of end;
      // empty text, a plus sign and overflow set ec, and "-5" parses but is refused.
      if (ec != std::errc() || ptr != end || seconds < 0)
        throw ArgumentException("Invalid value '" + value + "' for connection string keyword '" + key + "'.");
      result.BusyTimeout = std::chrono::seconds(seconds);
    } else if (k == "pooling" || k == "cache") {
      // The web host pools its connections itself and each is private; the values are accepted and ignored.
    } else {
      throw ArgumentException("Connection string keyword '" + key + "' is not supported.");
    }
  }
  return result;
}

}  // namespace halvern::relay::web
