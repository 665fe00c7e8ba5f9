/*
 * Picks content types for requests and turns arbitrary text into a single printable log line. The
 * content-type choice prefers entries that IsJsonMime accepts, while the Accept choice looks for
 * the bare JSON type only. EscapeForLog stands apart from both and decodes UTF-8 by hand. Nothing
 * here keeps state between calls.
 */
#include "halvern/masterapi/ClientUtils.hpp"

namespace halvern::relay::server::masterapi::client {

namespace {

char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsTokenChar(char c) noexcept { return c != ';' && c != '/' && c != ' ' && c != '\t'; }

// `[ \t]*(;.*)?` to the end, where "." is anything but a line feed.
bool TailMatches(std::string_view rest) noexcept {
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  if (i == rest.size()) return true;
  // After the blanks only a parameter part may follow, so "application/json; charset=utf-8" passes
  // and "application/jsonx" does not.
  if (rest[i] != ';') return false;
  return rest.find('\n', i) == std::string_view::npos;
}

}  // namespace

bool IsJsonMime(std::string_view mime) {
  if (mime.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return false;
  // Only a shortcut: the suffix test below would accept this text too.
  if (mime == "application/json-patch+json") return true;
  std::string text;
  text.reserve(mime.size());
  for (char c : mime) text.push_back(Lower(c));
  // The end anchor also matches before one final line feed.
  std::string_view s = text;
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  constexpr std::string_view kJson = "application/json";
  if (s.substr(0, kJson.size()) == kJson && TailMatches(s.substr(kJson.size()))) return true;
  // type "/" subtype ending in "+json": both runs of token characters.
  std::size_t i = 0;
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  if (i == 0 || i >= s.size() || s[i] != '/') return false;
  const std::size_t sub_start = ++i;
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  const std::string_view subtype = s.substr(sub_start, i - sub_start);
  constexpr std::string_view kSuffix = "+json";
  // The size test refuses a bare "+json" with nothing before it; "application/problem+json" passes
  // with the subtype "problem+json".
  if (subtype.size() <= kSuffix.size() || subtype.substr(subtype.size() - kSuffix.size()) != kSuffix)
    return false;
  return TailMatches(s.substr(i));
}

std::optional<std::string> SelectHeaderContentType(std::span<const std::string> content_types) {
  if (content_types.empty()) return std::nullopt;
  for (const auto& c : content_types)
    if (IsJsonMime(c)) return c;
  return content_types.front();
}

std::vector<std::string> SelectHeaderAcceptArray(std::span<const std::string> accepts) {
  for (const auto& a : accepts) {
    // 16 is the length of "application/json", which also keeps k inside the literal below. An
    // entry with parameters is longer and is passed over.
    if (a.size() != 16) continue;
    bool same = true;
    for (std::size_t k = 0; k < a.size(); ++k) same = same && Lower(a[k]) == "application/json"[k];
    if (same) return {"application/json"};
  }
  return {accepts.begin(), accepts.end()};
}

std::string EscapeForLog(std::string_view text, std::size_t max_chars) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  // The limit counts source characters, not output: a line feed counts as one though it is written
  // as two.
  for (; i < text.size() && chars < max_chars; ++chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    std::uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point for each sequence length, indexed by len. It refuses overlong forms: C0
    // 80 decodes to 0, below 0x80, and comes out as \xC0\x80.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok) ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    // Just one byte is consumed, so decoding resumes at the next byte, which may start a valid
    // character.
    if (!ok) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  if (i < text.size()) out += "...";
  return out;
}

}  // namespace halvern::relay::server::masterapi::client
