#include "halvern/web/content/ContentPaths.hpp"

#include <array>
#include <cctype>

#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web {

namespace {

constexpr std::array<std::string_view, 22> kReserved = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool IsRefusedChar(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ContentPaths::TryNormalize(std::string_view path, std::string& normalized, std::string& refusal) {
  if (path.empty()) {
    refusal = "the path is empty";
    return false;
  }
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  const std::string quoted = std::string("'").append(path).append("'");
  if (p.front() == '/') {
    refusal = quoted + " is not relative";
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const auto slash = p.find('/', start);
    const std::string_view segment =
        std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") {
      refusal = quoted + " has an empty, '.' or '..' segment";
      return false;
    }
    for (char c : segment)
      if (IsRefusedChar(static_cast<unsigned char>(c))) {
        refusal = quoted + " has a character Windows does not allow in file names";
        return false;
      }
    if (segment.back() == '.' || segment.back() == ' ') {
      refusal = quoted + " has a segment ending in a dot or space";
      return false;
    }
    const auto stem = segment.substr(0, segment.find('.'));
    for (auto name : kReserved)
      if (EqualsIgnoreCase(stem, name)) {
        refusal = quoted + " uses a reserved device name";
        return false;
      }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  normalized = std::move(p);
  return true;
}

bool ContentPaths::IsLoaderPath(std::string_view path) {
  return (path.size() > 5 && path.substr(0, 6) == "@GAME/") ||
         (path.size() > 8 && path.substr(0, 9) == "@APPDATA/");
}

bool ContentPaths::IsSha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool ContentPaths::IsRemoteUrl(std::string_view text) {
  std::string_view rest;
  if (text.size() > 7 && EqualsIgnoreCase(text.substr(0, 7), "http://"))
    rest = text.substr(7);
  else if (text.size() > 8 && EqualsIgnoreCase(text.substr(0, 8), "https://"))
    rest = text.substr(8);
  else
    return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  // An authority with a host: what comes before the path, query or fragment.
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty() && authority.front() != ':';
}

bool ContentPaths::HasDotSegment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    if (start < path.size() && path[start] == '.') return true;
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace halvern::relay::web
