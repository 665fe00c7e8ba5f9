#include "halvern/web/binding/ValueParsing.hpp"

#include <array>
#include <charconv>
#include <limits>

namespace halvern::relay::web {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view t, bool nul_too = false) {
  auto skip = [&](char c) { return IsSpace(c) || (nul_too && c == '\0'); };
  while (!t.empty() && skip(t.front())) t.remove_prefix(1);
  while (!t.empty() && skip(t.back())) t.remove_suffix(1);
  return t;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0x" followed by 1 to `max_digits` hexadecimal digits.
bool ReadHexField(std::string_view& t, int max_digits, std::uint64_t& value) {
  if (t.size() < 3 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X')) return false;
  t.remove_prefix(2);
  int n = 0;
  value = 0;
  while (!t.empty() && Hex(t.front()) >= 0) {
    if (++n > max_digits) return false;
    value = value * 16 + static_cast<std::uint64_t>(Hex(t.front()));
    t.remove_prefix(1);
  }
  return n > 0;
}

bool Expect(std::string_view& t, char c) {
  if (t.empty() || t.front() != c) return false;
  t.remove_prefix(1);
  return true;
}

// {0xdddddddd,0xdddd,0xdddd,{0xdd,0xdd,0xdd,0xdd,0xdd,0xdd,0xdd,0xdd}}
std::optional<native::Guid> ParseHexStructure(std::string_view t) {
  std::array<std::uint8_t, 16> bytes{};
  std::uint64_t v = 0;
  if (!Expect(t, '{') || !ReadHexField(t, 8, v) || !Expect(t, ',')) return std::nullopt;
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  if (!ReadHexField(t, 4, v) || !Expect(t, ',')) return std::nullopt;
  bytes[4] = static_cast<std::uint8_t>(v), bytes[5] = static_cast<std::uint8_t>(v >> 8);
  if (!ReadHexField(t, 4, v) || !Expect(t, ',') || !Expect(t, '{')) return std::nullopt;
  bytes[6] = static_cast<std::uint8_t>(v), bytes[7] = static_cast<std::uint8_t>(v >> 8);
  for (int i = 0; i < 8; ++i) {
    if (!ReadHexField(t, 2, v)) return std::nullopt;
    bytes[8 + i] = static_cast<std::uint8_t>(v);
    if (!Expect(t, i == 7 ? '}' : ',')) return std::nullopt;
  }
  if (!Expect(t, '}') || !t.empty()) return std::nullopt;
  return native::Guid(std::span<const std::uint8_t, 16>(bytes));
}

}  // namespace

std::optional<native::Guid> ParseGuidText(std::string_view text) {
  text = Trim(text);
  if (auto g = native::Guid::TryParse(text)) return g;
  return ParseHexStructure(text);
}

std::optional<std::int32_t> ParseInt32Text(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<bool> ParseBoolText(std::string_view text) {
  text = Trim(text, true);
  auto eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  if (eq(text, "true")) return true;
  if (eq(text, "false")) return false;
  return std::nullopt;
}

std::optional<std::int64_t> ParseEnumText(std::string_view text, std::span<const json::EnumMember> members) {
  std::string_view t = text;
  while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  char first = t.front();
  if ((first >= '0' && first <= '9') || first == '+' || first == '-') {
    auto v = ParseInt32Text(t);
    if (!v) return std::nullopt;
    return *v;
  }
  std::int64_t combined = 0;
  while (true) {
    auto comma = t.find(',');
    std::string_view item = Trim(t.substr(0, comma));
    bool found = false;
    for (const auto& m : members)
      if (m.name == item) {
        combined |= m.value;
        found = true;
        break;
      }
    if (!found) return std::nullopt;
    if (comma == std::string_view::npos) break;
    t.remove_prefix(comma + 1);
  }
  return combined;
}

}  // namespace halvern::relay::web
