#pragma once
// What of its body an answer puts on the wire, decided once for the
// HTTP/1.1 and HTTP/2 writers (RFC 9110 6.4.1, 9.3.2): a status that has no
// body (1xx, 204, 304) carries neither bytes nor a length; the answer to a
// HEAD request the length its GET would have, without the bytes; every
// other answer its body. Pure functions: any thread.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web::detail {

enum class AnswerBody { None, LengthOnly, Whole };

inline AnswerBody BodyOf(const HttpContext& context) {
  const int status = context.Response().status;
  if (status < 200 || status == 204 || status == 304) return AnswerBody::None;
  return context.Request().method == "HEAD" ? AnswerBody::LengthOnly : AnswerBody::Whole;
}

// The length a HEAD request's answer names: the one the application set
// (its GET's), or its own body's.
inline std::uint64_t LengthWithoutBody(const HttpResponse& response) {
  const auto declared = response.headers.Get("Content-Length");
  return declared ? std::strtoull(std::string(*declared).c_str(), nullptr, 10) : response.body.size();
}

}  // namespace halvern::relay::web::detail
