#pragma once
// Checks of an HTTP/1.x request head once it is whole, before anything reads
// its body or routes it: how the body is framed, and the request target's
// form. Pure functions of the head's texts; any thread; nothing on the wire.
#include <span>
#include <string>
#include <string_view>

namespace halvern::relay::web::detail {

// The status that refuses a request's framing, or 0 when it is sound.
// `transfer_encodings` holds the value of every Transfer-Encoding field in
// order. A Transfer-Encoding whose last coding is not one "chunked", one in
// an HTTP/1.0 request or one beside a Content-Length leaves the body's end
// in doubt: 400. A list ending in "chunked" with another coding before it:
// 501, a coding this server does not decode.
int TransferFramingRefusal(std::span<const std::string_view> transfer_encodings, bool http10,
                           bool has_content_length);

enum class TargetForm { Origin, Absolute, Invalid };

// An "http" or "https" target in absolute form gives its path and query
// (`origin`, "/" when it has no path) and its authority; a target of user
// information or no host is Invalid. Any other target is left to the caller
// as Origin (what does not start with "/" is refused there).
TargetForm ParseAbsoluteForm(std::string_view target, std::string& origin, std::string& authority);

}  // namespace halvern::relay::web::detail
