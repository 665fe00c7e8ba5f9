#pragma once
// Header helpers of the master API client and the escaping of master text for
// logs. Pure functions, any thread.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::relay::server::masterapi::client {

// "application/json" or any type/subtype whose subtype ends in "+json", in any
// letter case, optionally followed by blanks and a ";" parameter part; also
// "application/json-patch+json". False for empty or blank text.
bool IsJsonMime(std::string_view mime);
// The first JSON media type, else the first entry; nothing for an empty list.
std::optional<std::string> SelectHeaderContentType(std::span<const std::string> content_types);
// "application/json" alone when any entry is that type (any case); else every entry.
std::vector<std::string> SelectHeaderAcceptArray(std::span<const std::string> accepts);

// Text that came from the master server, made safe for one log line: control
// characters (C0, DEL, C1, line and paragraph separators) as \n, \r, \t or
// \u00XX / \u2028, invalid UTF-8 as \xNN; cut after `max_chars` characters with
// "..." appended.
std::string EscapeForLog(std::string_view text, std::size_t max_chars = 500);

}  // namespace halvern::relay::server::masterapi::client
