#pragma once
// The request pipeline, in order: route matching; a CORS preflight (when
// configured); for paths under /api/content and /api/card, response
// compression; the panel's static files; rate limiting of the matched
// route's policy; authentication; authorization; the endpoint (or the panel
// fallback); last, the CORS fields of the request's origin on whatever
// answer it got. Unsafe paths are answered 404 before all of it (but for
// those fields); a database kept locked past the busy time-out (by another
// program, or by the server's own requests) is answered 503, its log line
// naming the holder. A request with a body was
// matched and signed in on its head (AdmitBody, in the same context): the
// pipeline takes both from there. Protocol-neutral: HTTP/1.1 and a later
// HTTP/2 session hand it the same contexts.
// Threads: request threads, any number at once; everything here is fixed
// before the first request.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/http/WebServices.hpp"
#include "halvern/web/pipeline/Cors.hpp"
#include "halvern/web/pipeline/RateLimiter.hpp"
#include "halvern/web/pipeline/StaticFiles.hpp"
#include "halvern/web/routing/RouteTable.hpp"

namespace halvern::relay::web {

class DatabaseBusyException;

// Sets the request's principal from its credentials (cookies, bearer, key).
class IAuthenticationHandler {
 public:
  virtual ~IAuthenticationHandler() = default;
  virtual void Authenticate(HttpContext& context) = 0;
};

// `Answered`: the handler settled the response itself (a 503, or asked for
// the request to run again, see HttpResponse::run_again).
enum class AuthorizationResult { Allow, Challenge, Forbid, Answered };

// Who sent a request, as its head tells: an account (empty: none) and
// whether the head checked its credentials.
struct HeadCaller {
  std::string account;
  bool verified = false;
};

// Decides a policy (a named one, or the fallback when the endpoint names
// none and is not anonymous) for the authenticated request.
class IAuthorizationHandler {
 public:
  virtual ~IAuthorizationHandler() = default;
  virtual AuthorizationResult Authorize(HttpContext& context, const EndpointMetadata& endpoint) = 0;
  // The same decision on a request's head, before its body is read, from
  // what needs neither the body nor the network: Challenge or Forbid only
  // where Authorize would surely give it; Allow leaves it to Authorize.
  virtual AuthorizationResult AuthorizeHead(HttpContext& /*context*/, const EndpointMetadata& /*endpoint*/) {
    return AuthorizationResult::Allow;
  }
  // The caller AuthorizeHead allowed, for the body budget's shares.
  virtual HeadCaller CallerOfHead(const HttpContext& /*context*/) const { return {}; }
};

struct WebApplicationOptions {
  std::optional<CorsPolicy> cors;
  std::optional<std::filesystem::path> web_root;  // none: API only
  std::shared_ptr<FixedWindowRateLimiter> rate_limiter;
  // The windows each rate-limit policy keeps ("Web:Limits:RateLimitPartitions"),
  // for whoever builds `rate_limiter`.
  std::size_t rate_limit_partitions = FixedWindowRateLimiter::kDefaultMaxPartitions;
  // Without a handler every endpoint that is not anonymous is refused (401).
  std::shared_ptr<IAuthenticationHandler> authentication;
  std::shared_ptr<IAuthorizationHandler> authorization;
  // The largest body of a route without a limit of its own (the JSON forms;
  // a route that reads no body drops one up to this) and of paths no route
  // serves ("Web:Limits:MaxJsonBodyBytes"); never more than the server's
  // limit. Uploads declare theirs with the route (`WithRequestBodyLimit`).
  std::uint64_t default_body_limit = kDefaultBodyLimit;
  static constexpr std::uint64_t kDefaultBodyLimit = 16 * 1024;
};

class WebApplication final : public IHttpApplication {
 public:
  WebApplication(std::shared_ptr<WebServices> services, std::shared_ptr<RouteTable> routes,
                 WebApplicationOptions options);

  std::unique_ptr<HttpContext> CreateContext(HttpRequest request) override;
  bool ReuseContext(HttpContext& context) override;
  void ProcessRequest(HttpContext& context) override;
  std::uint64_t LargestRequestBodyLimit(std::uint64_t server_limit) const override;
  // Before the body is read: the matched route's limit, and its sign-in,
  // permission or key checked on the head (401 or 403 with the body unread);
  // the match and the sign-in stay in the context for ProcessRequest. An
  // upload route's body gets its file's place from the route and the caller
  // the head verified; without one it is refused there (503 with
  // Retry-After while the caller cannot be judged yet, else 401).
  BodyAdmission AdmitBody(HttpContext& context, std::uint64_t server_limit) override;
  // The CORS fields of the request's origin, as ProcessRequest gives them.
  void AddAnswerFields(const HttpRequest& request,
                       std::vector<std::pair<std::string, std::string>>& fields) const override;

  // The panel fallback's handler ("{*path:nonfile}").
  static void PanelFallback(HttpContext& context, const std::filesystem::path& web_root);
  // Paths whose first segments are "api/content" or "api/card" (case ignored).
  static bool IsCompressedBranch(std::string_view path);

 private:
  void Dispatch(HttpContext& context);
  void RejectRateLimited(HttpContext& context, std::optional<std::chrono::seconds> retry_after);
  void AnswerDatabaseBusy(HttpContext& context, const DatabaseBusyException& e);
  static void PlaceUpload(HttpContext& context, const EndpointMetadata& metadata, BodyAdmission& admission);
  static void RetryLater(BodyAdmission& admission);
  std::uint64_t DefaultBodyLimit(std::uint64_t server_limit) const {
    return std::min(options_.default_body_limit, server_limit);
  }

  std::shared_ptr<WebServices> services_;
  std::shared_ptr<RouteTable> routes_;
  WebApplicationOptions options_;
  std::optional<StaticFileServer> static_files_;
  logging::Logger rate_log_;
  logging::LogRateLimiter rate_log_limiter_;
  logging::Logger busy_log_;
  logging::LogRateLimiter busy_log_limiter_;
  std::uint64_t largest_route_body_limit_ = 0;  // of the routes with a limit of their own
};

}  // namespace halvern::relay::web
