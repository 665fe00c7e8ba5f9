/*
 * Decides who a request comes from and whether it may reach an endpoint. Authenticate turns the
 * session cookie into the request's user; Authorize and AuthorizeHead then apply the endpoint's
 * policy through Decide, which also looks at API keys and bearer tokens. A token accepted on the
 * head is kept in the request's admitted state and used up by the whole request. A token whose
 * keys must be fetched is checked on a waiter, and the request runs again with the result in its
 * carried state. SignIn and SignOut write the cookie that Authenticate reads.
 */
#include "halvern/web/auth/WebAuthentication.hpp"

#include <utility>

#include "halvern/native/Errors.hpp"
#include "halvern/web/auth/Permission.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/pipeline/RateLimiter.hpp"
#include "halvern/web/setup/SetupPinStore.hpp"

namespace halvern::relay::web {
namespace {

constexpr std::string_view kBearerFailureTemplate =
    "Player request from [{Ip}] to {Path} rejected: {Reason}.";

// The result is a view into `s`, so it lives no longer than the text behind it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Two Authorization headers, "ApiKey a" and "ApiKey b", become "ApiKey a,ApiKey b". The key
// compared later is then "a,ApiKey b", so neither is accepted on its own.
std::string JoinedHeader(const HttpContext& context, std::string_view name) {
  std::string out;
  for (auto v : context.Request().headers.GetAll(name)) {
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

// Compares the whole claim value, so it counts on each scope having a claim of its own.
bool HasScope(const ClaimsIdentity& identity) {
  for (const auto& c : identity.claims)
    if (c.type == claim_types::Scope && c.value == kGameScope) return true;
  return false;
}

bool HasPermission(const ClaimsPrincipal& principal, std::string_view permission) {
  if (ClaimsPrincipalExtensions::IsSuperuser(principal)) return true;
  for (const auto& identity : principal.identities)
    for (const auto& c : identity.claims)
      if (c.type == claim_types::PermissionClaim && c.value == permission) return true;
  return false;
}

bool IsSession(const ClaimsPrincipal& principal) {
  for (const auto& identity : principal.identities)
    if (identity.authentication_type == kSessionAuthenticationType) return true;
  return false;
}

// Time zero gives "Thu, 01 Jan 1970 00:00:00 GMT". gmtime_r fills a local struct, so threads do
// not share a buffer as they would with gmtime.
std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t time = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&time, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

// Returns the first match as a copy. For `a=1; b="x"` and the name b it passes over a, strips the
// quotes and gives x. A cookie with an empty value gives an empty string, while a missing one
// gives nullopt.
std::optional<std::string> GetRequestCookie(const HttpContext& context, std::string_view name) {
  for (auto header : context.Request().headers.GetAll("Cookie")) {
    while (!header.empty()) {
      auto end = header.find(';');
      auto pair = Trim(header.substr(0, end));
      // Moved past the pair before the pair is judged, so the `continue` below cannot loop on the
      // same text.
      header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (Trim(pair.substr(0, eq)) == name) {
        auto value = Trim(pair.substr(eq + 1));
        // The length test keeps a lone quote mark from counting as both ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
    }
  }
  return std::nullopt;
}

WebAuthentication::WebAuthentication(Options options)
    : options_(std::move(options)), game_log_(logging::GetLogger("GameEndpoints")) {}

std::chrono::system_clock::time_point WebAuthentication::Now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

// The whole ticket travels in the cookie, and Unprotect gets the identity and times back from it.
// The expires attribute repeats the ticket's own time, which is the one Authenticate enforces.
std::string WebAuthentication::CookieHeader(const SessionTicket& ticket, bool secure) const {
  std::string header(kSessionCookieName);
  header += '=';
  header += options_.protector->Protect(ticket);
  header += "; expires=" + HttpDate(ticket.expires) + "; path=/";
  if (secure) header += "; secure";
  header += "; samesite=lax; httponly";
  return header;
}

// Sets the user of the current request too, so code that runs later in it sees the sign-in before
// the cookie has come back.
void WebAuthentication::SignIn(HttpContext& context, ClaimsIdentity identity) const {
  SessionTicket ticket;
  ticket.identity = std::move(identity);
  ticket.issued = Now();
  ticket.expires = ticket.issued + kSessionLifetime;
  context.Response().headers.Append("Set-Cookie", CookieHeader(ticket, options_.secure_cookies));
  context.User().identities = {ticket.identity};
}

// The name and path must match those in CookieHeader, or the browser would keep the old cookie.
void WebAuthentication::SignOut(HttpContext& context) {
  context.Response().headers.Append("Set-Cookie", std::string(kSessionCookieName) +
                                                      "=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/; "
                                                      "samesite=lax; httponly");
}

// Each early return leaves the user as it was, so a bad or expired cookie means a request without
// a session, not an error. Decide turns it away later if the policy needs one.
void WebAuthentication::Authenticate(HttpContext& context) {
  auto value = GetRequestCookie(context, kSessionCookieName);
  if (!value || value->empty() || !options_.protector) return;
  auto ticket = options_.protector->Unprotect(*value);
  const auto now = Now();
  if (!ticket || ticket->expires <= now || ticket->identity.authentication_type != kSessionAuthenticationType)
    return;
  // Set by each path that changes the ticket, so one Set-Cookie is enough when both the stamp
  // check and the sliding expiry apply.
  bool renew = false;
  // The security stamp check, due 10 minutes after the ticket's issue time.
  if (now - ticket->issued >= kStampInterval) {
    ClaimsPrincipal principal;
    principal.identities = {ticket->identity};
    auto users = context.Services().GetRequired<IUserRepository>();
    auto id = ClaimsPrincipalExtensions::GetUserId(principal);
    if (!id) return;
    auto stamp = users->GetSecurityStamp(*id);
    if (!stamp) return;
    const Claim* claim = principal.FindFirst(claim_types::SecurityStamp);
    if (claim && claim->value == *stamp) {
      renew = true;
    } else {
      // The stamp has changed or the ticket has none. A missing or inactive user is refused; an
      // active one gets an identity rebuilt from current data and permissions, without a new
      // sign-in.
      auto user = users->GetById(*id);
      if (!user || !user->IsActive) return;
      auto permissions = context.Services().GetRequired<IPermissionRepository>()->GetPermissions(user->Id);
      ticket->identity = ClaimsPrincipalExtensions::BuildClaimsIdentity(*user, permissions);
      renew = true;
    }
    // Puts the next check a full interval away and leaves the expiry alone. A ticket issued at
    // 12:00 and used at 12:12 is next checked from 12:22.
    ticket->issued = now;
  }
  // Sliding expiry: renewed once more than half of the lifetime has passed.
  if (ticket->expires - now < kSessionLifetime / 2) {
    ticket->issued = now;
    ticket->expires = now + kSessionLifetime;
    renew = true;
  }
  // Must come before the identity is moved out below, since the cookie is sealed from the whole
  // ticket.
  if (renew) context.Response().headers.Append("Set-Cookie", CookieHeader(*ticket, options_.secure_cookies));
  context.User().identities.clear();
  context.User().identities.push_back(std::move(ticket->identity));
}

// NoResult means that no key is configured or the header uses another scheme, Failure that the key
// is wrong. A configured key that is empty counts as none, so an empty credential cannot match it.
WebAuthentication::SchemeResult WebAuthentication::AuthenticateApiKey(const HttpContext& context,
                                                                      ClaimsIdentity& identity) const {
  if (!options_.api_key || options_.api_key->empty()) return SchemeResult::NoResult;
  if (!context.Request().headers.Contains("Authorization")) return SchemeResult::NoResult;
  const std::string header = JoinedHeader(context, "Authorization");
  // The scheme is matched by case, unlike Bearer in BearerToken. "ApiKey  abc " passes here and is
  // cut to "abc" by the loops below.
  if (header.size() < 7 || header.compare(0, 7, "ApiKey ") != 0) return SchemeResult::NoResult;
  std::string_view presented(header);
  presented.remove_prefix(7);
  // isspace is undefined for negative values, which a plain char may hold for bytes above 127,
  // hence the cast.
  while (!presented.empty() && std::isspace(static_cast<unsigned char>(presented.front())))
    presented.remove_prefix(1);
  while (!presented.empty() && std::isspace(static_cast<unsigned char>(presented.back())))
    presented.remove_suffix(1);
  // Compared in constant time, so the duration does not show how much of the key was right.
  if (!ConstantTimeEquals(presented, *options_.api_key)) return SchemeResult::Failure;
  // The identity has no claims, and only AnyAuthenticatedPolicy asks for it, so a key opens no
  // route under another policy.
  identity = ClaimsIdentity{"ApiKey", {}};
  return SchemeResult::Success;
}

// The text is logged and its hash is the limiter's key, so failures that read the same here are
// limited together.
std::string WebAuthentication::DescribeLoginFailure(TokenFailure failure) {
  switch (failure) {
    case TokenFailure::Expired:
      return "the player's login has expired";
    case TokenFailure::InvalidIssuer:
    case TokenFailure::KeyNotFound:
    case TokenFailure::InvalidSignature:
      return "the player is logged in to a different Halvern environment";
    case TokenFailure::InvalidAudience:
      return "the player's login is not meant for game servers";
    case TokenFailure::MetadataUnavailable:
      return "the server could not reach Halvern to check the player's login";
    case TokenFailure::NotChecked:
      return "the server failed to check the player's login";
    default:
      return "the player's login is not valid (" + std::string(TokenFailureName(failure)) + ")";
  }
}

// "Bearer " with nothing behind it counts as no token, so the client is asked for one rather than
// told that its token is invalid.
std::optional<std::string_view> WebAuthentication::BearerToken(const HttpContext& context) {
  auto header = context.Request().headers.Get("Authorization");
  if (!header || header->size() < 7 || !EqualsIgnoreCase(header->substr(0, 7), "Bearer "))
    return std::nullopt;
  auto token = Trim(header->substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

// The authority is tested before the token, so without HTTPS a request that has no token throws
// too. Later means that CheckBearer has handed the request over, and the caller must not write an
// answer.
WebAuthentication::SchemeResult WebAuthentication::AuthenticateBearer(HttpContext& context,
                                                                      ClaimsIdentity& identity) {
  if (!options_.authority || !options_.authority->IsHttps())
    throw InvalidOperationException("The identity service's authority must use HTTPS.");
  auto token = BearerToken(context);
  if (!token) return SchemeResult::NoResult;
  auto checked = CheckBearer(context, *token);
  if (!checked) return SchemeResult::Later;
  auto& validation = *checked;
  if (!validation.Ok()) {
    // Limited per reason, not per address: anyone can send tokens from many
    // addresses, and a line per address would let them write the log.
    const std::string reason = DescribeLoginFailure(validation.failure);
    logging::WriteLimited(game_log_limiter_, std::hash<std::string>{}(reason), game_log_,
                          logging::LogLevel::Warning, nullptr, kBearerFailureTemplate, GetIpAddress(context),
                          context.Request().path, reason);
    return SchemeResult::Failure;
  }
  identity = ClaimsIdentity{"AuthenticationTypes.Federation", std::move(validation.claims)};
  return SchemeResult::Success;
}

namespace {
// A bearer token's check off the web thread, for the request's next run.
// Refused until the check gives its result: a job that ends without one
// (it threw) leaves the token refused, never taken as valid.
struct BearerCheck {
  bool late = false;  // refused by the waiters, or it waited too long for one
  TokenValidation validation{TokenFailure::NotChecked, {}, {}};
};
}  // namespace

// Can run twice for one request. The first run answers from the cache, or leaves a BearerCheck in
// the carried state, starts a job and returns nullopt. The second finds the check and takes its
// result, or answers busy if it came too late. Nullopt thus means that the response is already
// taken care of. Without waiters the check runs on the calling thread and may block it.
std::optional<TokenValidation> WebAuthentication::CheckBearer(HttpContext& context, std::string_view token) {
  auto& authority = *options_.authority;
  if (!options_.waits) return authority.Validate(token, kGameAudience, authority.Authority());
  // any_cast on a pointer gives null, not an exception, when the state is empty or of another
  // type; that is how a first run is known.
  if (auto* check = std::any_cast<std::shared_ptr<BearerCheck>>(&context.Carried())) {
    if (!(*check)->late) return std::move((*check)->validation);
    options_.waits->AnswerBusy(context);
    return std::nullopt;
  }
  if (auto cached = authority.TryValidateCached(token, kGameAudience, authority.Authority())) return cached;
  // The keys or the discovery document must be fetched: on a waiter.
  auto check = std::make_shared<BearerCheck>();
  // Stored before the job is handed over, so the second run finds it however soon it comes.
  context.Carried() = check;
  // The token is copied because `token` is only a view, and the job may run after this call has
  // returned.
  options_.waits->RunThenRerun(context, [check, authority = options_.authority, token = std::string(token),
                                         aborted = context.Aborted()](bool in_time) {
    // A client that has gone is not worth a fetch, so it is treated like a job that got no waiter
    // in time.
    if (!in_time || aborted->IsAborted()) {
      check->late = true;
      return;
    }
    check->validation = authority->Validate(token, kGameAudience, authority->Authority());
  });
  return std::nullopt;
}

AuthorizationResult WebAuthentication::Authorize(HttpContext& context, const EndpointMetadata& endpoint) {
  return Decide(context, endpoint, false);
}

AuthorizationResult WebAuthentication::AuthorizeHead(HttpContext& context, const EndpointMetadata& endpoint) {
  return Decide(context, endpoint, true);
}

namespace {

// A session's user or the API key; empty for neither.
std::string SessionOrKeyAccount(const ClaimsPrincipal& user) {
  // A session whose id cannot be read falls through to the key test rather than giving an account
  // without a number.
  if (IsSession(user)) {
    if (auto id = ClaimsPrincipalExtensions::GetUserId(user)) return "user:" + std::to_string(*id);
  }
  for (const auto& identity : user.identities)
    if (identity.authentication_type == "ApiKey") return "key";
  return {};
}

// The prefix keeps the kinds apart: subject 7 gives "player:7", session user 7 gives "user:7".
std::string PlayerAccount(const ClaimsIdentity& token) {
  for (const auto& claim : token.claims)
    if (claim.type == claim_types::Subject) return "player:" + claim.value;
  return {};
}

}  // namespace

// A caller with both a session and a token gets the session's name. CallerOfHead keeps the same
// order, so a verified caller has one name on the head and in the whole request.
std::string WebAuthentication::AccountOf(const ClaimsPrincipal& user) {
  if (auto account = SessionOrKeyAccount(user); !account.empty()) return account;
  for (const auto& identity : user.identities)
    if (auto account = PlayerAccount(identity); !account.empty()) return account;
  return {};
}

// The flag tells a verified account from an unverified one. A player's account is found only after
// ValidateBearerOnHead has kept the identity; otherwise the token is named by its hash and marked
// false.
HeadCaller WebAuthentication::CallerOfHead(const HttpContext& context) const {
  if (auto account = SessionOrKeyAccount(context.User()); !account.empty()) return {std::move(account), true};
  // A player whose token the head validated: the account of its user GUID.
  if (auto account = PlayerAccount(context.Admitted().bearer); !account.empty())
    return {std::move(account), true};
  if (auto token = BearerToken(context))
    return {"token:" + std::to_string(std::hash<std::string_view>{}(*token)), false};
  return {};
}

// Judges the token from the cache alone and keeps the identity for BearerOfRequest. False refuses
// nothing by itself. With `scoped`, a valid token without the game scope is not kept, so the whole
// request checks it again and answers Forbid.
bool WebAuthentication::ValidateBearerOnHead(HttpContext& context, bool scoped) {
  auto token = BearerToken(context);
  if (!token || !options_.authority || !options_.authority->IsHttps()) return false;
  auto validation =
      options_.authority->TryValidateCached(*token, kGameAudience, options_.authority->Authority());
  // A token that needs a fetch, or fails, is left to the pipeline, which
  // fetches and logs the refusal; one that needs a fetch has its keys
  // fetched soon, so the head can judge the next.
  if (!validation) {
    // Marks a token that could not be judged yet; one that failed leaves the flag alone.
    context.Admitted().bearer_undecided = true;
    if (options_.refresher) options_.refresher->Nudge();
    return false;
  }
  if (!validation->Ok()) return false;
  ClaimsIdentity identity{"AuthenticationTypes.Federation", std::move(validation->claims)};
  if (scoped && !HasScope(identity)) return false;
  context.Admitted().bearer = std::move(identity);
  return true;
}

// Takes the identity that the head left, which saves a second validation, or else checks the
// token. The admitted one is emptied after the move, so it serves once.
WebAuthentication::SchemeResult WebAuthentication::BearerOfRequest(HttpContext& context,
                                                                   ClaimsIdentity& identity) {
  auto& admitted = context.Admitted().bearer;
  if (!admitted.IsAuthenticated()) return AuthenticateBearer(context, identity);
  identity = std::move(admitted);
  admitted = ClaimsIdentity{};
  return SchemeResult::Success;
}

// On the head (`head`), a bearer token is validated only from what the
// identity authority holds: fetching its keys would make the head wait on
// the network. Any other token passes here and is checked with the whole
// request.
AuthorizationResult WebAuthentication::Decide(HttpContext& context, const EndpointMetadata& endpoint,
                                              bool head) {
  const std::string policy = endpoint.policy.value_or("");
  auto& response = context.Response();
  if (policy.empty())
    return IsSession(context.User()) ? AuthorizationResult::Allow : AuthorizationResult::Challenge;
  // Without a session the caller is asked to log in; with one that lacks the permission it is
  // refused.
  if (Permission::IsKnown(policy)) {
    if (!IsSession(context.User())) return AuthorizationResult::Challenge;
    return HasPermission(context.User(), policy) ? AuthorizationResult::Allow : AuthorizationResult::Forbid;
  }
  if (policy == "GameTicketPolicy") {
    // The return value is not needed: what counts is the identity left in the admitted state,
    // since the whole request is authorized again.
    if (head && BearerToken(context)) {
      ValidateBearerOnHead(context, true);
      return AuthorizationResult::Allow;
    }
    ClaimsIdentity bearer;
    // A head that gets here has no bearer token, so it is challenged at once.
    auto result = head ? SchemeResult::NoResult : BearerOfRequest(context, bearer);
    if (result == SchemeResult::Later) return AuthorizationResult::Answered;
    // Drops the session's identity: this policy goes by the player's token alone.
    context.User().identities = {ClaimsIdentity{}};
    if (result != SchemeResult::Success) {
      response.headers.Set("WWW-Authenticate",
                           result == SchemeResult::Failure ? "Bearer error=\"invalid_token\"" : "Bearer");
      return AuthorizationResult::Challenge;
    }
    const bool scoped = HasScope(bearer);
    context.User().identities = {std::move(bearer)};
    return scoped ? AuthorizationResult::Allow : AuthorizationResult::Forbid;
  }
  if (policy == "AnyAuthenticatedPolicy") {
    ClaimsPrincipal merged;
    // Emptied so that the test below counts only the identities added here.
    merged.identities.clear();
    ClaimsIdentity key, bearer;
    if (AuthenticateApiKey(context, key) == SchemeResult::Success)
      merged.identities.push_back(std::move(key));
    if (head && BearerToken(context)) {
      ValidateBearerOnHead(context, false);
      return AuthorizationResult::Allow;
    }
    // A head without a token has nothing to check, and AuthenticateBearer would throw if the
    // authority lacked HTTPS.
    if (!head) {
      const auto result = BearerOfRequest(context, bearer);
      if (result == SchemeResult::Later) return AuthorizationResult::Answered;
      if (result == SchemeResult::Success) merged.identities.push_back(std::move(bearer));
    }
    for (auto& identity : context.User().identities)
      if (identity.authentication_type == kSessionAuthenticationType) merged.identities.push_back(identity);
    if (merged.identities.empty()) {
      context.User().identities = {ClaimsIdentity{}};
      return AuthorizationResult::Challenge;
    }
    context.User() = std::move(merged);
    return AuthorizationResult::Allow;
  }
  // An unknown policy name throws rather than letting the request through.
  throw InvalidOperationException("The AuthorizationPolicy named: '" + policy + "' was not found.");
}

}  // namespace halvern::relay::web
