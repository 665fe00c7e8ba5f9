/*
 * Signs administrators in through the identity service and hands game clients their connection
 * tickets. Login stores an attempt, sets a cookie bound to it and redirects the browser to the
 * service. The callback route then runs twice for one request: Callback checks the attempt and
 * queues the code exchange, leaving a SignInExchange in the context's carried slot, and
 * FinishCallback finds it there on the rerun, writes the account and opens the session. Connect
 * stands apart from this: it passes the player to IPlayerAccessService and turns the admission
 * into a ticket or a logged 403.
 */
#include "halvern/web/auth/AuthRoutes.hpp"

#include <utility>

#include "halvern/web/admission/PlayerAccessService.hpp"
#include "halvern/web/auth/IdentityWaits.hpp"
#include "halvern/web/auth/OidcClient.hpp"
#include "halvern/web/auth/Permission.hpp"
#include "halvern/web/auth/PkceStateStore.hpp"
#include "halvern/web/auth/PublicBaseAddress.hpp"
#include "halvern/web/auth/WebAuthentication.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/data/GamePlayerRepository.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/primitives/Error.hpp"
#include "halvern/web/primitives/HelperExtensions.hpp"
#include "halvern/web/setup/SetupEndpoints.hpp"

namespace halvern::relay::web {
namespace {

// Joins repeated parameters with commas. The flag, not the length of the text so far, decides on
// the comma, so an empty first value still counts: "?code=&code=x" gives ",x".
std::string QueryValue(const HttpContext& context, std::string_view name) {
  std::string out;
  bool first = true;
  for (auto v : context.Request().query.GetAll(name)) {
    if (!first) out += ',';
    out += v;
    first = false;
  }
  return out;
}

// The text may come from the callback's query or from the identity service, so it is escaped to
// stay inside the one error parameter.
ResultPtr Fail(std::string_view text) { return Results::Redirect("/login?error=" + EscapeDataString(text)); }

// Login and Callback both build the address here because OAuth requires the code exchange to name
// the same redirect address as the authorize request.
std::string RedirectUri(const std::string& base) { return base + "/api/auth/callback"; }

// The path must be the one Login sets the cookie with; a browser treats the same name under
// another path as a different cookie and would keep the old one.
std::string ClearLoginCookie() {
  return std::string(kLoginCookieName) + "=; max-age=0; path=/api/auth; samesite=lax; httponly";
}

// A redirect that also sets the given cookies.
ResultPtr RedirectWith(std::string location, std::vector<std::string> cookies) {
  return std::make_shared<CallbackResult>(
      [location = std::move(location), cookies = std::move(cookies)](HttpContext& context) {
        // Each cookie needs a Set-Cookie header of its own, hence Append where Location uses Set.
        for (const auto& c : cookies) context.Response().headers.Append("Set-Cookie", c);
        context.Response().status = 302;
        context.Response().headers.Set("Location", location);
      });
}

ResultPtr Login(HttpContext& context, PkceStateStore& store, IOidcClient& client,
                const PublicBaseAddress& base) {
  auto address = base.Resolve(context);
  if (!address) return Results::BadRequest(primitives::Error{"Auth.UnknownHost"});
  auto attempt = store.Generate();
  // The store may hand out no attempt; the browser then gets a 503 and no cookie.
  if (!attempt) return Results::Status(503);
  auto url = client.BuildAuthorizeUrl(RedirectUri(*address), attempt->state, attempt->code_challenge);
  // The binding ties the attempt to this browser: Callback passes the cookie to the store together
  // with the state. The cookie lasts as long as the store's attempt lifetime. SameSite has to be
  // lax, since strict would withhold the cookie when the identity service sends the browser back
  // from another site.
  std::string cookie =
      std::string(kLoginCookieName) + "=" + attempt->binding +
      "; max-age=" + std::to_string(std::chrono::seconds(PkceStateStore::kLifetime).count()) +
      "; path=/api/auth" +
      (context.Services().GetRequired<WebAuthentication>()->SecureCookies() ? "; secure" : "") +
      "; samesite=lax; httponly";
  return RedirectWith(std::move(url), {std::move(cookie)});
}

// What a callback's wait on the identity service brought back for the
// callback's second run: the exchange's answer and the ID token's check.
struct SignInExchange {
  bool late = false;  // refused by the waiters, or it waited too long for one
  // An exception thrown on the waiter, kept so that FinishCallback can rethrow it within the
  // request.
  std::exception_ptr failure;
  std::optional<OidcTokenResponse> tokens;
  // Stays NotChecked when the exchange brought no ID token.
  TokenValidation validation{TokenFailure::NotChecked, {}, {}};
};

// A login attempt a callback took from the store: spent once its code goes
// to the identity service; given back to the browser otherwise (answered
// busy before the exchange, the client gone, the job dropped), so the
// retry of the same callback finds it.
class TakenAttempt {
 public:
  TakenAttempt(std::shared_ptr<PkceStateStore> store, std::string state)
      : store_(std::move(store)), state_(std::move(state)) {}
  // Not copyable, since every copy would release the same state from its own destructor.
  TakenAttempt(const TakenAttempt&) = delete;
  TakenAttempt& operator=(const TakenAttempt&) = delete;
  ~TakenAttempt() { GiveBack(); }
  void Spend() {
    // The first of Spend and GiveBack settles the attempt and later calls do nothing, so the
    // destructor cannot release an attempt that was already spent.
    if (std::exchange(settled_, true)) return;
    store_->Spend(state_);
  }
  void GiveBack() {
    if (std::exchange(settled_, true)) return;
    store_->Release(state_);
  }

 private:
  std::shared_ptr<PkceStateStore> store_;
  std::string state_;
  bool settled_ = false;
};

// Leaves the response as it stands. Callback returns it because the rerun will give the real
// answer, FinishCallback because AnswerBusy has been called for the request.
ResultPtr Nothing() {
  return std::make_shared<CallbackResult>([](HttpContext&) {});
}

// The first run: the login attempt checked; the exchange and the ID token's
// check then wait on the identity service on its waiters, and the request
// runs again once they are done (FinishCallback). They come before the first
// statement, which is where the route's transaction takes the write lock.
// A callback answered busy (the line full, or its turn came too late) or
// whose client left before its turn made no exchange: its attempt is the
// browser's again.
ResultPtr Callback(HttpContext& context, const std::shared_ptr<PkceStateStore>& store,
                   const std::shared_ptr<IOidcClient>& client) {
  auto address = context.Services().GetRequired<PublicBaseAddress>()->Resolve(context);
  if (!address) return Results::BadRequest(primitives::Error{"Auth.UnknownHost"});
  const std::string error = QueryValue(context, "error");
  const std::string error_description = QueryValue(context, "error_description");
  std::string code = QueryValue(context, "code");
  const std::string state = QueryValue(context, "state");
  // An error sent back by the identity service is reported before the store is asked, so the
  // attempt is not taken for it.
  if (!error.empty()) return Fail(error_description.empty() ? error : error_description);
  if (code.empty() || state.empty()) return Fail("Auth.MissingParams");
  const auto binding = GetRequestCookie(context, kLoginCookieName).value_or("");
  auto verifier = store->Retrieve(state, binding);
  if (!verifier) return Fail("Auth.InvalidState");
  // Held from here: whatever below throws gives the attempt back with it.
  auto attempt = std::make_shared<TakenAttempt>(store, state);

  auto exchange = std::make_shared<SignInExchange>();
  // This is what marks the second run: the route looks for exactly this shared_ptr type in
  // Carried. It must be set before RunThenRerun, or the rerun would start the callback over again.
  context.Carried() = exchange;
  auto authority = context.Services().GetRequired<IdentityAuthority>();
  // The job holds the attempt alone: a job the full line refuses is
  // dropped before the busy answer goes, giving the attempt back.
  context.Services().GetRequired<IdentityWaits>()->RunThenRerun(
      context, [exchange, client, authority, attempt = std::move(attempt), code = std::move(code),
                redirect = RedirectUri(*address), verifier = std::move(*verifier),
                aborted = context.Aborted()](bool in_time) {
        // Nothing has been sent to the service yet on this path, which is why the attempt can
        // still be given back.
        if (!in_time || aborted->IsAborted()) {
          exchange->late = true;
          attempt->GiveBack();
          return;
        }
        // Spent before the request goes out: an authorization code is good for one exchange, so a
        // retry with it would be pointless even if the exchange fails.
        attempt->Spend();
        try {
          exchange->tokens = client->ExchangeCode(code, redirect, verifier);
          if (exchange->tokens && exchange->tokens->IdToken)
            exchange->validation = authority->Validate(*exchange->tokens->IdToken, kAdminClientId);
        } catch (...) {
          // Kept, not let out of the job; the request that can answer for it runs later.
          exchange->failure = std::current_exception();
        }
      });
  return Nothing();
}

// The second run, the identity service's answers in hand: the account's
// writes, in the route's transaction, and the session.
ResultPtr FinishCallback(HttpContext& context, const SignInExchange& exchange, SetupPinStore& pins,
                         IUserRepository& users, IPermissionRepository& permissions,
                         IGamePlayerRepository& players) {
  // Tested first, because a late exchange has neither tokens nor a failure to look at.
  if (exchange.late) {
    context.Services().GetRequired<IdentityWaits>()->AnswerBusy(context);
    return Nothing();
  }
  if (exchange.failure) std::rethrow_exception(exchange.failure);
  const auto& tokens = exchange.tokens;
  // Without an ID token the most telling text wins: the service's description, then its error
  // code, then the general failure.
  if (!tokens || !tokens->IdToken) {
    if (tokens && tokens->ErrorDescription) return Fail(*tokens->ErrorDescription);
    if (tokens && tokens->Error) return Fail(*tokens->Error);
    return Fail("Auth.TokenExchangeFailed");
  }
  const auto& validation = exchange.validation;
  if (!validation.Ok()) return Fail("Auth.InvalidIdToken");
  std::optional<IdTokenClaims> claims;
  std::string json_error;
  // The claims are read from the payload that validation returned, not from the token text again,
  // so what is parsed here is what the signature covered.
  if (!ReadContractJson<IdTokenClaims>(validation.payload, claims, json_error) || !claims || !claims->Sub)
    return Fail("Auth.InvalidIdToken");
  // The subject must be a GUID. Its ToString form, not the spelling in the token, is the key for
  // the account and player lookups below.
  auto sub = native::Guid::TryParse(*claims->Sub);
  if (!sub) return Fail("Auth.InvalidIdToken");
  const std::string subject = sub->ToString();
  const std::string name = claims->Name.value_or("Unknown");
  const auto& avatar = claims->Picture;

  // From here on each redirect also clears the login cookie; the Fail answers above leave it in
  // place.
  std::vector<std::string> cookies{ClearLoginCookie()};
  const auto setup_cookie = GetRequestCookie(context, kSetupCookieName);
  // The setup token is consumed after the ID token has passed its checks, so a sign-in refused
  // above does not use it up. Without the cookie the store is not asked.
  if (setup_cookie && pins.TryConsumeSetupToken(*setup_cookie)) {
    const std::vector<std::string> all(Permission::All.begin(), Permission::All.end());
    // An account that exists already (a plain user row) becomes the superuser.
    std::int64_t id = 0;
    if (auto existing = users.GetBySubjectId(subject)) {
      users.UpdateLogin(subject, name, avatar);
      users.UpdateSuperuser(existing->Id, true);
      id = existing->Id;
    } else {
      id = users.Insert(subject, name, avatar, true);
    }
    // Both branches end here: the superuser also gets the full permission list under the id just
    // updated or inserted.
    permissions.SetPermissions(id, all);
    cookies.push_back(std::string(kSetupCookieName) + "=; max-age=0; path=/; samesite=lax; httponly");
  } else {
    // There is no Insert on this path; the lookup that follows decides whether the person has an
    // account.
    users.UpdateLogin(subject, name, avatar);
  }
  // Read again after the writes, so that the identity is built from the row with its new name and
  // superuser flag.
  auto user = users.GetBySubjectId(subject);
  if (!user) return RedirectWith("/login?error=" + EscapeDataString("Auth.UserNotFound"), cookies);
  if (!user->IsActive)
    return RedirectWith("/login?error=" + EscapeDataString("Auth.AccountDisabled"), cookies);
  // Takes the claim itself, not the "Unknown" fallback, so a missing name is passed on as missing.
  players.RegisterSeen(subject, claims->Name, avatar);
  const auto names = permissions.GetPermissions(user->Id);
  auto identity = ClaimsPrincipalExtensions::BuildClaimsIdentity(*user, names);
  auto auth = context.Services().GetRequired<WebAuthentication>();
  // The sign-in happens when this result is executed, not here. The lambda moves the identity out,
  // which is why it is mutable and good for one run.
  return std::make_shared<CallbackResult>(
      [auth, identity = std::move(identity), cookies = std::move(cookies)](HttpContext& http) mutable {
        for (const auto& c : cookies) http.Response().headers.Append("Set-Cookie", c);
        auth->SignIn(http, std::move(identity));
        http.Response().status = 302;
        http.Response().headers.Set("Location", "/");
      });
}

// The account fields come from the database row, the permission names from the principal's claims.
// A principal whose row is gone is answered like one who is not signed in.
ResultPtr Me(const ClaimsPrincipal& principal, IUserRepository& users) {
  auto id = ClaimsPrincipalExtensions::GetUserId(principal);
  if (!id) return Results::Unauthorized();
  auto user = users.GetById(*id);
  if (!user) return Results::Unauthorized();
  const auto names = ClaimsPrincipalExtensions::GetPermissions(principal);
  return Results::Ok(AuthMeResponse(user->Id, user->SubjectId, user->Username, user->AvatarUrl,
                                    user->IsActive, user->IsSuperuser,
                                    Permission::EffectiveFor(*user, names)));
}

struct DenialLog {
  logging::LogLevel level;
  std::string_view text;
};
// A full server and a banned server are logged as Information, the other reasons as Warning. The
// texts are string literals, so the view in DenialLog stays valid, and Connect fills {Guid} and
// {PlayerName} in that order.
DenialLog DenialLine(PlayerAccessDenialReason reason) {
  using L = logging::LogLevel;
  switch (reason) {
    case PlayerAccessDenialReason::NotWhitelisted:
      return {
          L::Warning,
          "Connection rejected: player [{Guid}] ({PlayerName}) is not whitelisted. You can whitelist them in "
          "the admin panel."};
    case PlayerAccessDenialReason::Banned:
      return {L::Warning, "Connection rejected: player [{Guid}] ({PlayerName}) is banned"};
    case PlayerAccessDenialReason::ServerFull:
      return {L::Information,
              "Connection rejected: player [{Guid}] ({PlayerName}) cannot join because the server is full"};
    case PlayerAccessDenialReason::PasswordRequired:
      return {L::Warning,
              "Connection rejected: player [{Guid}] ({PlayerName}) did not provide the server password"};
    case PlayerAccessDenialReason::WrongPassword:
      return {L::Warning,
              "Connection rejected: player [{Guid}] ({PlayerName}) provided a wrong server password"};
    case PlayerAccessDenialReason::ServerBanned:
      return {
          L::Information,
          "Connection rejected: player [{Guid}] ({PlayerName}) cannot join because this server is banned by "
          "Halvern"};
    case PlayerAccessDenialReason::AlreadyConnected:
      return {L::Warning,
              "Connection rejected: player [{Guid}] ({PlayerName}) already has a session on this server"};
  }
  // The switch has no default, so compilers can warn about an enumerator left out; a value outside
  // the enumeration ends here.
  throw ArgumentOutOfRangeException("DenialReason", "Unhandled denial reason");
}

logging::LogRateLimiter& ConnectLogLimiter() {
  // One limiter for the whole process, built on the first call; a limiter per request would have
  // no earlier lines to count.
  static logging::LogRateLimiter limiter;
  return limiter;
}

ResultPtr Connect(HttpContext& context, IGamePlayerRepository& repo, IPlayerAccessService& access) {
  const auto logger = logging::GetLogger("GameEndpoints");
  auto user = HelperExtensions::GetUserGuid(context);
  if (!user) return Results::Unauthorized();
  const auto name_claim = HelperExtensions::GetUserName(context);
  // The placeholder name is for the log alone; the repository receives the optional claim.
  const std::string player_name = name_claim.value_or("<unknown>");
  std::optional<std::string> avatar;
  if (const Claim* c = context.User().FindFirst(claim_types::Picture)) avatar = c->value;
  std::string password;
  // Several headers are joined with commas. A comma is not a Base64 character, so if a password is
  // configured, two non-empty values are refused as a wrong password.
  for (auto v : context.Request().headers.GetAll("X-Server-Password")) {
    if (!password.empty()) password += ',';
    password += v;
  }
  const std::string guid = user->ToString();
  auto admission = access.Admit(*user, password);
  if (admission.Ticket) {
    repo.Upsert(guid, name_claim, avatar);
    logger.Information("Connection ticket issued: player [{Guid}] ({PlayerName})", guid, player_name);
    return Results::Ok(
        GameConnectResponse(native::Guid(std::span<const std::uint8_t, 16>(admission.Ticket->Bytes))));
  }
  // Admit sets either the ticket or the reason, and the code below depends on that.
  if (!admission.DenialReason) throw InvalidOperationException("A denied admission carries no reason");
  const auto reason = *admission.DenialReason;
  // Of all the refusals only this one records the player here.
  if (reason == PlayerAccessDenialReason::NotWhitelisted) repo.RegisterSeen(guid, name_claim, avatar);
  const auto line = DenialLine(reason);
  // The limiter's key is the player's GUID without the reason, so repeated refusals of one player
  // count together even when the reason changes.
  logging::WriteLimited(ConnectLogLimiter(), std::hash<std::string>{}(guid), logger, line.level, nullptr,
                        line.text, guid, player_name);
  return Results::ContractJson(GameConnectForbiddenResponse(reason), 403);
}

}  // namespace

void AuthRoutes::MapAuthEndpoints(RouteGroupBuilder& group) {
  group
      .MapGet("/login", Bind(
                            [](HttpContext& context, const std::shared_ptr<PkceStateStore>& pkceStore,
                               const std::shared_ptr<IOidcClient>& oidcClient) -> ResultPtr {
                              return Login(context, *pkceStore, *oidcClient,
                                           *context.Services().GetRequired<PublicBaseAddress>());
                            },
                            Context("context"), Service<PkceStateStore>("pkceStore"),
                            Service<IOidcClient>("oidcClient")))
      .AllowAnonymous()
      .RequireRateLimiting(std::string(kLoginRateLimitPolicy));
  group
      .MapGet("/callback",
              Bind(
                  [](HttpContext& context, const std::shared_ptr<PkceStateStore>& pkceStore,
                     const std::shared_ptr<SetupPinStore>& pinStore,
                     const std::shared_ptr<IOidcClient>& oidcClient,
                     const std::shared_ptr<IUserRepository>& userRepo,
                     const std::shared_ptr<IPermissionRepository>& permissionRepo,
                     const std::shared_ptr<IGamePlayerRepository>& gamePlayerRepo) -> ResultPtr {
                    // The pointer form of any_cast gives null where nothing, or something else, is
                    // carried, and that selects the first run.
                    if (auto* exchange = std::any_cast<std::shared_ptr<SignInExchange>>(&context.Carried()))
                      return FinishCallback(context, **exchange, *pinStore, *userRepo, *permissionRepo,
                                            *gamePlayerRepo);
                    return Callback(context, pkceStore, oidcClient);
                  },
                  Context("context"), Service<PkceStateStore>("pkceStore"),
                  Service<SetupPinStore>("pinStore"), Service<IOidcClient>("oidcClient"),
                  Service<IUserRepository>("userRepo"), Service<IPermissionRepository>("permissionRepo"),
                  Service<IGamePlayerRepository>("gamePlayerRepo")))
      .AllowAnonymous()
      .AddEndpointFilter(std::string("TransactionFilter"));
  group
      .MapPost("/logout", Bind(
                              [](HttpContext& context) -> ResultPtr {
                                WebAuthentication::SignOut(context);
                                // The cookie sign-out concerns later requests; this empties the
                                // principal for whatever still runs in the current one.
                                context.User() = ClaimsPrincipal{};
                                return Results::Ok();
                              },
                              Context("context")))
      .AllowAnonymous();
  // Unlike its neighbours this route does not allow anonymous access itself, and Me still answers
  // 401 when the principal has no usable id.
  group
      .MapGet("/me",
              Bind([](const ClaimsPrincipal& principal,
                      const std::shared_ptr<IUserRepository>& userRepo) { return Me(principal, *userRepo); },
                   Principal("principal"), Service<IUserRepository>("userRepo")))
      .Produces(200, "AuthMeResponse", {"application/json"});
}

void AuthRoutes::MapGameEndpoints(RouteGroupBuilder& group) {
  group
      .MapPost("/connect", Bind([](HttpContext& context, const std::shared_ptr<IGamePlayerRepository>& repo,
                                   const std::shared_ptr<IPlayerAccessService>& access)
                                    -> ResultPtr { return Connect(context, *repo, *access); },
                                Context("context"), Service<IGamePlayerRepository>("repo"),
                                Service<IPlayerAccessService>("access")))
      .RequireRateLimiting("game-connect")
      .Produces(200, "GameConnectResponse", {"application/json"})
      .Produces(403, "GameConnectForbiddenResponse", {"application/json"});
}

}  // namespace halvern::relay::web
