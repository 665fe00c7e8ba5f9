#pragma once
// The default CORS policy and its application to a request: a preflight
// (OPTIONS with Access-Control-Request-Method) is answered 204 here; any
// other request from an allowed origin gets the allow headers added.
// Immutable after start; any thread.
#include <string>
#include <vector>

namespace halvern::relay::web {

class HttpContext;

struct CorsPolicy {
  bool any_origin = false;           // "*" alone: any origin, no credentials
  std::vector<std::string> origins;  // otherwise exactly these, with credentials
  bool allow_credentials = false;
};

// True when the request was a preflight and has been answered.
bool ApplyCors(const CorsPolicy& policy, HttpContext& context);

}  // namespace halvern::relay::web
