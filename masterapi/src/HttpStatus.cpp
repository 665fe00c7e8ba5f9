/*
 * Looks up the name and the reason phrase of an HTTP status code in one fixed table. Both public
 * functions go through Find and differ in what they give for a code outside the table: the number
 * as text, or an empty phrase.
 */
#include "halvern/masterapi/HttpStatus.hpp"

namespace halvern::relay::server::masterapi::client {

namespace {
struct StatusEntry {
  int code;
  std::string_view name;
  std::string_view phrase;
};

// Find scans from the front and takes the first match, so the order is free but a code should
// appear only once.
constexpr StatusEntry kStatuses[] = {
    {100, "Continue", "Continue"},
    {101, "SwitchingProtocols", "Switching Protocols"},
    {200, "OK", "OK"},
    {201, "Created", "Created"},
    {202, "Accepted", "Accepted"},
    {203, "NonAuthoritativeInformation", "Non-Authoritative Information"},
    {204, "NoContent", "No Content"},
    {205, "ResetContent", "Reset Content"},
    {206, "PartialContent", "Partial Content"},
    {300, "MultipleChoices", "Multiple Choices"},
    {301, "MovedPermanently", "Moved Permanently"},
    {302, "Found", "Found"},
    {303, "SeeOther", "See Other"},
    {304, "NotModified", "Not Modified"},
    {307, "TemporaryRedirect", "Temporary Redirect"},
    {308, "PermanentRedirect", "Permanent Redirect"},
    {400, "BadRequest", "Bad Request"},
    {401, "Unauthorized", "Unauthorized"},
    {402, "PaymentRequired", "Payment Required"},
    {403, "Forbidden", "Forbidden"},
    {404, "NotFound", "Not Found"},
    {405, "MethodNotAllowed", "Method Not Allowed"},
    {406, "NotAcceptable", "Not Acceptable"},
    {408, "RequestTimeout", "Request Timeout"},
    {409, "Conflict", "Conflict"},
    {410, "Gone", "Gone"},
    {411, "LengthRequired", "Length Required"},
    {413, "RequestEntityTooLarge", "Request Entity Too Large"},
    {415, "UnsupportedMediaType", "Unsupported Media Type"},
    {422, "UnprocessableEntity", "Unprocessable Entity"},
    {429, "TooManyRequests", "Too Many Requests"},
    {500, "InternalServerError", "Internal Server Error"},
    {501, "NotImplemented", "Not Implemented"},
    {502, "BadGateway", "Bad Gateway"},
    {503, "ServiceUnavailable", "Service Unavailable"},
    {504, "GatewayTimeout", "Gateway Timeout"},
};

// Gives null for an unlisted code, which both callers test; the pointer stays valid because the
// table has static storage.
const StatusEntry* Find(int status) noexcept {
  for (const auto& e : kStatuses)
    if (e.code == status) return &e;
  return nullptr;
}
}  // namespace

// 404 gives "NotFound", while 418 is not listed and gives "418".
std::string StatusCodeName(int status) {
  const auto* e = Find(status);
  return e ? std::string(e->name) : std::to_string(status);
}

// The view points at literals, so it may be kept. No listed phrase is empty, so an empty view
// means an unlisted code.
std::string_view StandardReasonPhrase(int status) {
  const auto* e = Find(status);
  return e ? e->phrase : std::string_view();
}

}  // namespace halvern::relay::server::masterapi::client
