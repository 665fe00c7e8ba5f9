/*
 * Fills in a response when a result is run on a context, from values the result was built with.
 */
#include "halvern/web/http/Results.hpp"

namespace halvern::relay::web {

void StatusResult::Execute(HttpContext& context) {
  auto& response = context.Response();
  response.status = status_;
  // An empty type leaves whatever content type the response already has.
  if (!content_type_.empty()) response.SetContentType(content_type_);
  response.body = body_;
}

ResultPtr EmptyResult::Instance() {
  static const ResultPtr instance = std::make_shared<EmptyResult>();
  return instance;
}

ResultPtr Results::Redirect(std::string location) {
  return std::make_shared<CallbackResult>([location = std::move(location)](HttpContext& context) {
    context.Response().status = 302;
    context.Response().headers.Set("Location", location);
  });
}

}  // namespace halvern::relay::web
