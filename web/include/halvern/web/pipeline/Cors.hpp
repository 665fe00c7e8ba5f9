#pragma once
// The CORS policy and the fields it gives an answer. One decision per
// origin (`CorsFieldsFor`) serves the pipeline's answers and those the
// server makes without the pipeline (a body refused on its head or
// part-way): every answer to an allowed origin carries the allow fields,
// busy and refused ones too, so a page reads the status and its
// Retry-After rather than a network error. A preflight (OPTIONS with
// Access-Control-Request-Method) is answered 204 by the pipeline.
// Immutable after start; any thread.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern::relay::web {

class HttpContext;

struct CorsPolicy {
  bool any_origin = false;           // "*" alone: any origin, no credentials
  std::vector<std::string> origins;  // otherwise exactly these, with credentials
  bool allow_credentials = false;
};

// What an answer to a request that names `origin` carries.
struct CorsFields {
  bool vary_origin = false;        // "Vary: Origin": the answer depends on the origin
  std::string_view allow_origin;   // "Access-Control-Allow-Origin" ("*" or the origin; empty: none)
  bool allow_credentials = false;  // "Access-Control-Allow-Credentials: true"

  template <class Add>
  void ForEach(Add&& add) const {
    if (vary_origin) add("Vary", "Origin");
    if (allow_origin.empty()) return;
    add("Access-Control-Allow-Origin", allow_origin);
    if (allow_credentials) add("Access-Control-Allow-Credentials", "true");
  }
};

CorsFields CorsFieldsFor(const CorsPolicy& policy, std::string_view origin);

// The CORS fields of the request's origin added to its response (none
// without an Origin, or once the response has started).
void AddCorsFields(const CorsPolicy& policy, HttpContext& context);
// The same fields for an answer made without the pipeline.
void AddCorsFields(const CorsPolicy& policy, std::string_view origin,
                   std::vector<std::pair<std::string, std::string>>& fields);

// True when the request is a preflight, now answered 204 with the allowed
// method and headers for an allowed origin (AddCorsFields adds the rest).
bool AnswerPreflight(const CorsPolicy& policy, HttpContext& context);

}  // namespace halvern::relay::web
