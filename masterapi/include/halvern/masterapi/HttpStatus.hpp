#pragma once
// HTTP status codes by their standard names ("OK", "Forbidden") and reason
// phrases ("Not Found"). Pure functions, any thread.
#include <string>
#include <string_view>

namespace halvern::relay::server::masterapi::client {

// The status's name as logs show it; the number as text when it has none.
std::string StatusCodeName(int status);
// The standard reason phrase; empty when the code has none.
std::string_view StandardReasonPhrase(int status);

}  // namespace halvern::relay::server::masterapi::client
