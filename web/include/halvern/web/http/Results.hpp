#pragma once
// Result objects that handlers return: each writes its own status, headers
// and body into the response. Typed JSON results are written with the web
// JSON options (camel-case names, relaxed escaping); ContractJson writes with
// the contracts' own names and default escaping.
// Threads: a result is made and executed on the request's thread.
#include <memory>
#include <string>
#include <utility>

#include "halvern/web/http/HttpContext.hpp"
#include "halvern/web/json/WebJson.hpp"

namespace halvern::relay::web {

class IResult {
 public:
  virtual ~IResult() = default;
  virtual void Execute(HttpContext& context) = 0;
};
using ResultPtr = std::shared_ptr<IResult>;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// Status, optional content type and body.
class StatusResult final : public IResult {
 public:
  StatusResult(int status, std::string content_type = {}, std::string body = {})
      : status_(status), content_type_(std::move(content_type)), body_(std::move(body)) {}
  void Execute(HttpContext& context) override;
  int Status() const noexcept { return status_; }
  const std::string& Body() const noexcept { return body_; }

 private:
  int status_;
  std::string content_type_;
  std::string body_;
};

// The handler's own function run as a result (file results, redirects with cookies).
class CallbackResult final : public IResult {
 public:
  explicit CallbackResult(std::function<void(HttpContext&)> run) : run_(std::move(run)) {}
  void Execute(HttpContext& context) override { run_(context); }

 private:
  std::function<void(HttpContext&)> run_;
};

// The empty result of a filter pipeline that stopped before the handler: writes nothing.
class EmptyResult final : public IResult {
 public:
  void Execute(HttpContext&) override {}
  static ResultPtr Instance();
};

namespace Results {
inline ResultPtr Status(int status) { return std::make_shared<StatusResult>(status); }
inline ResultPtr Ok() { return Status(200); }
inline ResultPtr NoContent() { return Status(204); }
inline ResultPtr NotFound() { return Status(404); }
inline ResultPtr Unauthorized() { return Status(401); }
inline ResultPtr Text(std::string text, int status = 200) {
  return std::make_shared<StatusResult>(status, std::string(kTextContentType), std::move(text));
}
// A record written with the web JSON options.
template <class T>
ResultPtr Json(const T& value, int status = 200) {
  return std::make_shared<StatusResult>(status, std::string(kJsonContentType), WriteEndpointJson(value));
}
template <class T>
ResultPtr Ok(const T& value) {
  return Json(value, 200);
}
template <class T>
ResultPtr BadRequest(const T& value) {
  return Json(value, 400);
}
template <class T>
ResultPtr NotFound(const T& value) {
  return Json(value, 404);
}
template <class T>
ResultPtr Conflict(const T& value) {
  return Json(value, 409);
}
// A record written through the contracts' own type information (declared
// names, default escaping) with an explicit status.
template <class T>
ResultPtr ContractJson(const T& value, int status) {
  return std::make_shared<StatusResult>(status, std::string(kJsonContentType), WriteContractJson(value));
}
// 302 to `location`.
ResultPtr Redirect(std::string location);
}  // namespace Results

}  // namespace halvern::relay::web
