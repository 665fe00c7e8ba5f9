#pragma once
// The web host's authentication schemes and authorization policies.
// Schemes: "Cookies" (the session cookie "halvern_session", run for every
// request; its principal is re-checked against the stored security stamp
// every 10 minutes and renewed when half of its 7 days have passed),
// "GameTicket" (identity-service bearer tokens, audience "gameserver-api",
// run by the policies that name it; on the head of a request with a body
// validated only from the authority's cached keys, never fetching; a refused
// token logs one Warning line per reason and second under "GameEndpoints",
// never the token) and
// "ApiKey" (SERVER_API_KEY, read once; constant-time compare). Policies: the
// default and fallback (a session), "GameTicketPolicy" (bearer with scope
// "gameserver:connect"), "AnyAuthenticatedPolicy" (key, bearer or session) and
// one per permission name. Request threads, any number at once; fixed state
// after construction.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/web/auth/IdentityAuthority.hpp"
#include "halvern/web/auth/IdentityKeyRefresher.hpp"
#include "halvern/web/auth/IdentityWaits.hpp"
#include "halvern/web/auth/SessionProtector.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/pipeline/WebApplication.hpp"

namespace halvern::relay::web {

inline constexpr std::string_view kSessionCookieName = "halvern_session";
inline constexpr std::string_view kGameAudience = "gameserver-api";
inline constexpr std::string_view kGameScope = "gameserver:connect";

// The value of the request cookie `name`, or none.
std::optional<std::string> GetRequestCookie(const HttpContext& context, std::string_view name);

class WebAuthentication final : public IAuthenticationHandler, public IAuthorizationHandler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::chrono::hours kSessionLifetime{24 * 7};
  static constexpr std::chrono::minutes kStampInterval{10};

  struct Options {
    std::shared_ptr<const SessionProtector> protector;
    std::shared_ptr<IdentityAuthority> authority;
    std::optional<std::string> api_key;
    Clock clock;
    // Browsers reach the server over HTTPS (a TLS front end): cookies carry "secure".
    bool secure_cookies = false;
    // Where a bearer token the cached keys cannot settle is checked, off
    // the web thread (the request runs again with the answer). None: such
    // a token is checked on the request's thread.
    std::shared_ptr<IdentityWaits> waits;
    // Told when a head meets a token the cached keys cannot settle, so they
    // are fetched soon (none: they are fetched by the requests that need them).
    std::shared_ptr<IdentityKeyRefresher> refresher;
  };
  explicit WebAuthentication(Options options);

  void Authenticate(HttpContext& context) override;
  AuthorizationResult Authorize(HttpContext& context, const EndpointMetadata& endpoint) override;
  AuthorizationResult AuthorizeHead(HttpContext& context, const EndpointMetadata& endpoint) override;
  // A session's user ("user:<id>") and the API key ("key") are checked on
  // the head, and so is a bearer token the head could validate from the
  // cached keys ("player:" and its user GUID); any other bearer token is its
  // own account ("token:" and its hash), unverified.
  HeadCaller CallerOfHead(const HttpContext& context) const override;
  // The same accounts of a whole request's signed-in caller (a player by
  // its token's subject); empty when it has none.
  static std::string AccountOf(const ClaimsPrincipal& user);

  // Issues the session cookie for the identity (Set-Cookie on the response).
  void SignIn(HttpContext& context, ClaimsIdentity identity) const;
  static void SignOut(HttpContext& context);
  bool SecureCookies() const noexcept { return options_.secure_cookies; }
  static std::string DescribeLoginFailure(TokenFailure failure);

  // The API-key scheme alone: success, failure ("Invalid API key.") or no result.
  // `Later`: the bearer token is being checked off the web thread, and the
  // response asks for the request to run again (or says 503, busy).
  enum class SchemeResult { NoResult, Success, Failure, Later };
  SchemeResult AuthenticateApiKey(const HttpContext& context, ClaimsIdentity& identity) const;
  // The bearer scheme alone (logs the refusal).
  SchemeResult AuthenticateBearer(HttpContext& context, ClaimsIdentity& identity);

 private:
  AuthorizationResult Decide(HttpContext& context, const EndpointMetadata& endpoint, bool head);
  // The token of an "Authorization: Bearer ..." header, or none.
  static std::optional<std::string_view> BearerToken(const HttpContext& context);
  // On the head: validates the bearer token from the authority's cache
  // alone (with the game scope when `scoped`) and keeps its identity in the
  // context for the pipeline. Whether it did.
  bool ValidateBearerOnHead(HttpContext& context, bool scoped);
  // The token's check from the cache, or the one a waiter made for this
  // request's earlier run; none when the response now asks for a rerun
  // (or says busy). Without waiters, checked here, fetching as it must.
  std::optional<TokenValidation> CheckBearer(HttpContext& context, std::string_view token);
  // The bearer identity the head validated, else AuthenticateBearer.
  SchemeResult BearerOfRequest(HttpContext& context, ClaimsIdentity& identity);
  std::chrono::system_clock::time_point Now() const;
  std::string CookieHeader(const SessionTicket& ticket, bool secure) const;

  Options options_;
  logging::Logger game_log_;
  logging::LogRateLimiter game_log_limiter_;
};

}  // namespace halvern::relay::web
