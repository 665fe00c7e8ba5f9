#pragma once
// Writes a collection of GUID texts as one compact JSON array of strings, the
// single parameter through which a set of GUIDs reaches a statement (expanded
// there with json_each). Pure function; any thread.
#include <set>
#include <span>
#include <string>

namespace halvern::relay::web {

// Ordinal (case-sensitive) set of GUID or subject-id texts.
using TextSet = std::set<std::string, std::less<>>;

struct GuidListWriter {
  // ["a","b"]: no white space; quotes, backslashes, control characters and
  // the HTML-sensitive characters escaped as JSON requires or as \uXXXX.
  static std::string Write(std::span<const std::string> guids);
};

}  // namespace halvern::relay::web
