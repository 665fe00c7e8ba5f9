#pragma once
// Percent-decoding of one component of a request target: the connections
// decode the path with it, the request its query, the routes their segments.
// A pure function; any thread.
#include <string>
#include <string_view>

namespace halvern::relay::web {

// '+' stays '+'; false on a bad escape (`out` then holds a part).
bool PercentDecode(std::string_view text, std::string& out);

}  // namespace halvern::relay::web
