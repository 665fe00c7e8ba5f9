#include "halvern/web/pipeline/WebApplication.hpp"

#include <algorithm>

#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/data/SqliteException.hpp"
#include "halvern/web/pipeline/Compression.hpp"
#include "halvern/web/primitives/Error.hpp"
#include "pipeline/PathSegments.hpp"

namespace halvern::relay::web {

WebApplication::WebApplication(std::shared_ptr<WebServices> services, std::shared_ptr<RouteTable> routes,
                               WebApplicationOptions options)
    : services_(std::move(services)),
      routes_(std::move(routes)),
      options_(std::move(options)),
      rate_log_(logging::GetLogger("RateLimiting")),
      busy_log_(logging::GetLogger("Halvern.Relay.Web.Database")) {
  if (options_.web_root) static_files_.emplace(*options_.web_root);
  for (const auto& endpoint : routes_->Endpoints())
    if (endpoint.metadata.body_limit)
      largest_route_body_limit_ = std::max(largest_route_body_limit_, *endpoint.metadata.body_limit);
}

std::unique_ptr<HttpContext> WebApplication::CreateContext(HttpRequest request) {
  return std::make_unique<HttpContext>(std::move(request), services_->CreateScope());
}

// The request's services are a new scope per request: the scope object is
// kept, its services made again on first use.
bool WebApplication::ReuseContext(HttpContext& context) { return context.Recycle(); }

bool WebApplication::IsCompressedBranch(std::string_view path) {
  auto& segments = PathSegments();
  if (!SplitPath(path, segments) || segments.size() < 2) return false;
  return EqualsIgnoreCase(segments[0], "api") &&
         (EqualsIgnoreCase(segments[1], "content") || EqualsIgnoreCase(segments[1], "card"));
}

void WebApplication::PanelFallback(HttpContext& context, const std::filesystem::path& web_root) {
  std::vector<std::string> segments;
  SplitPath(context.Request().raw_path, segments);
  auto& response = context.Response();
  if (!segments.empty() && EqualsIgnoreCase(segments[0], "api")) {
    response.status = 404;
    return;
  }
  // The index goes through the same folder rule as every static file.
  bool busy = false;
  auto index = OpenForAnswer(context, ServedFolder(web_root), "index.html", busy);
  if (!index) {
    if (busy)
      AnswerNoDescriptor(context);
    else
      response.status = 404;
    return;
  }
  response.status = 200;
  response.SetContentType("text/html");
  response.file = HttpResponse::FileBody{index->RealPath(), 0, index->Size(), {}, index, {}};
}

void WebApplication::RejectRateLimited(HttpContext& context,
                                       std::optional<std::chrono::seconds> retry_after) {
  const auto seconds = retry_after ? retry_after->count() : 60;
  const auto& request = context.Request();
  rate_log_.Warning(
      "Rate limit exceeded. IP: {IpAddress}, Endpoint: {Method} {Endpoint}, Retry-After: {RetryAfter}s",
      GetIpAddress(context), request.method, request.path, static_cast<std::int64_t>(seconds));
  auto& response = context.Response();
  if (response.started) return;
  response.status = 429;
  response.headers.Append("Retry-After", std::to_string(seconds));
  response.SetContentType(std::string(kJsonContentType));
  response.body = WriteContractJson(primitives::Error{"RateLimit.Exceeded"});
}

std::uint64_t WebApplication::LargestRequestBodyLimit(std::uint64_t server_limit) const {
  return std::max(largest_route_body_limit_, DefaultBodyLimit(server_limit));
}

BodyAdmission WebApplication::AdmitBody(HttpContext& context, std::uint64_t server_limit) {
  BodyAdmission admission{DefaultBodyLimit(server_limit), 0, {}};
  auto& segments = PathSegments();
  if (!SplitPath(context.Request().raw_path, segments) || HasUnsafeSegment(segments)) return admission;
  RouteMatch match = routes_->Match(context.Request().method, segments);
  if (!match.endpoint) return admission;
  // The match is the pipeline's: it is not made again once the body is in.
  const Endpoint& endpoint = *match.endpoint;
  context.RouteValues() = std::move(match.values);
  context.Admitted().endpoint = &endpoint;
  const auto& metadata = endpoint.metadata;
  if (metadata.body_limit) admission.body_limit = *metadata.body_limit;
  const bool upload = metadata.body_limit && metadata.upload_place;
  if (metadata.allow_anonymous || endpoint.fallback) return admission;
  if (!options_.authorization) {
    admission.status = 401;  // as Dispatch answers every route that is not anonymous
    return admission;
  }
  // The sign-in on the head alone, kept for the pipeline: a refusal here is
  // the one the pipeline would give, so the body is never read for it.
  // Anything that cannot be decided here (the database busy, say) is left
  // to the pipeline, from the start.
  try {
    if (options_.authentication) options_.authentication->Authenticate(context);
    context.Admitted().authenticated = true;
    const auto decision = options_.authorization->AuthorizeHead(context, metadata);
    if (decision == AuthorizationResult::Allow) {
      auto caller = options_.authorization->CallerOfHead(context);
      admission.account = std::move(caller.account);
      admission.verified = caller.verified;
      if (upload) PlaceUpload(context, metadata, admission);
      return admission;
    }
    admission.status = decision == AuthorizationResult::Forbid ? 403 : 401;
    if (auto challenge = context.Response().headers.Get("WWW-Authenticate"))
      admission.fields.emplace_back("WWW-Authenticate", std::string(*challenge));
  } catch (const std::exception&) {
    context.Admitted().authenticated = false;
    context.User() = ClaimsPrincipal{};
    context.Response().headers.Clear();
    admission.status = 0;
    admission.fields.clear();
    // An upload has no place without its caller: come back later.
    if (upload) RetryLater(admission);
  }
  return admission;
}

void WebApplication::RetryLater(BodyAdmission& admission) {
  admission.status = 503;
  admission.fields = RetryBodyLater().fields;
  admission.account.clear();
  admission.verified = false;
}

// An upload's file goes where the head's verified caller and the route
// say: a caller the head could not verify has none. A bearer token it could
// not judge yet (the identity service's keys not in) is told to come back
// (503), one it found wanting refused as the whole request would be (401).
void WebApplication::PlaceUpload(HttpContext& context, const EndpointMetadata& metadata,
                                 BodyAdmission& admission) {
  if (!admission.verified) {
    if (context.Admitted().bearer_undecided) return RetryLater(admission);
    admission.status = 401;
    return;
  }
  auto place = metadata.upload_place(context);
  if (place.refusal) {
    // Its status, fields and body, as the handler would have answered.
    auto& response = context.Response();
    place.refusal->Execute(context);
    admission.status = response.status;
    for (const auto& [name, value] : response.headers.Fields()) admission.fields.emplace_back(name, value);
    admission.body = std::move(response.body);
    response = HttpResponse{};
    return;
  }
  if (place.status != 0) {
    admission.status = place.status;
    return;
  }
  admission.upload = true;
  admission.upload_file = std::move(place.file);
}

void WebApplication::ProcessRequest(HttpContext& context) {
  const TrimPathSegments trim;  // after the compression check, the last to split the path
  try {
    Dispatch(context);
    if (IsCompressedBranch(context.Request().raw_path)) ApplyResponseCompression(context);
  } catch (const DatabaseBusyException& e) {
    AnswerDatabaseBusy(context, e);
  }
  // Last, on whatever answer the request got: a busy one that replaced
  // what came before carries them too.
  if (options_.cors) AddCorsFields(*options_.cors, context);
}

void WebApplication::AddAnswerFields(const HttpRequest& request,
                                     std::vector<std::pair<std::string, std::string>>& fields) const {
  if (!options_.cors) return;
  if (auto origin = request.headers.Get("Origin")) AddCorsFields(*options_.cors, *origin, fields);
}

// A lock held past the busy time-out is no fault of the request: 503 with
// when to come back, and one line a second for each kind of holder however
// many requests it turns away. The line names the holder where the server
// knows it (its own requests), so the operator does not look for a program
// that is not there.
void WebApplication::AnswerDatabaseBusy(HttpContext& context, const DatabaseBusyException& e) {
  static constexpr std::string_view kBusyExternal =
      "The web database is locked by another connection (a backup or a database shell?), so {Method} "
      "{Path} was answered 503: {Error}";
  static constexpr std::string_view kBusyOwn =
      "The web database is locked by this server's own requests (another web request was writing to it), "
      "so {Method} {Path} was answered 503: {Error}";
  const bool own = e.Holder() == DatabaseLockHolder::OwnRequests;
  const auto& request = context.Request();
  logging::WriteLimited(busy_log_limiter_, 0, busy_log_, logging::LogLevel::Warning, nullptr,
                        own ? kBusyOwn : kBusyExternal, request.method, request.path, std::string(e.what()));
  auto& response = context.Response();
  if (response.started) return;
  response = HttpResponse{};
  response.status = 503;
  response.headers.Append("Retry-After", std::to_string(e.RetryAfterSeconds()));
  response.SetContentType(std::string(kJsonContentType));
  response.body = WriteContractJson(primitives::Error{"Database.Busy"});
}

void WebApplication::Dispatch(HttpContext& context) {
  auto& request = context.Request();
  auto& response = context.Response();
  const auto admitted = context.Admitted();
  RouteMatch match;
  if (admitted.endpoint) {
    match.endpoint = admitted.endpoint;  // matched on the head, its values in the context
  } else {
    // The decoded path is checked once, before anything looks at it.
    auto& segments = PathSegments();
    if (!SplitPath(request.raw_path, segments) || HasUnsafeSegment(segments)) {
      response.status = 404;
      return;
    }
    match = routes_->Match(request.method, segments);
    context.RouteValues() = std::move(match.values);
  }

  if (options_.cors && AnswerPreflight(*options_.cors, context)) return;
  if (static_files_ && static_files_->TryServe(context)) return;

  if (!match.endpoint) {
    if (match.method_not_allowed) {
      response.status = 405;
      response.headers.Set("Allow", match.allow);
    } else {
      response.status = 404;
    }
    return;
  }
  const Endpoint& endpoint = *match.endpoint;
  if (endpoint.fallback && !options_.web_root) {
    response.status = 404;
    return;
  }
  // A request run again was counted on its first run.
  if (endpoint.metadata.rate_limit && options_.rate_limiter && !context.Carried().has_value()) {
    auto lease = options_.rate_limiter->TryAcquire(*endpoint.metadata.rate_limit, GetPartitionKey(context));
    if (!lease.acquired) {
      RejectRateLimited(context, lease.retry_after);
      return;
    }
  }
  if (options_.authentication && !admitted.authenticated) options_.authentication->Authenticate(context);
  if (!endpoint.metadata.allow_anonymous) {
    // Without an authorization handler nothing but anonymous routes is served.
    auto decision = options_.authorization ? options_.authorization->Authorize(context, endpoint.metadata)
                                           : AuthorizationResult::Challenge;
    if (decision == AuthorizationResult::Answered) return;
    if (decision != AuthorizationResult::Allow) {
      response.status = decision == AuthorizationResult::Forbid ? 403 : 401;
      return;
    }
  }
  endpoint.handler(context);
}

}  // namespace halvern::relay::web
