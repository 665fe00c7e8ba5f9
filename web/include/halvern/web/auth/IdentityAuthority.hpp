#pragma once
// The server's view of the identity service: its discovery document and
// signing keys (fetched over HTTPS with libcurl, certificates always checked;
// a test authority is given as a trust-anchors file) and the validation of
// its signed tokens. Validation: compact JWS of three parts; the algorithm is
// the signing key's (RSA keys: RS256/RS384/RS512 as the key names, RS256 when
// it names none), a header naming another algorithm or "none" fails; issuer
// exact; audience listed; "exp" required; "exp" and "nbf" honoured with 5
// minutes of skew. A key id not in the cached set refetches the key set, at
// most once a minute; a check that needs the set while it is being fetched
// waits for that fetch (Validate) or cannot tell yet (TryValidateCached),
// and a key not in a set that could not be had is not said to be missing
// (MetadataUnavailable). A failed fetch of the discovery document or of the key
// set is remembered for `kFetchBackoff`: while the service is down, tokens
// fail at once instead of each waiting on an outbound request.
// TryValidateCached makes the same checks from the cache alone; Refresh
// fetches ahead of need (`IdentityKeyRefresher` calls it at start and on a
// timer). Any thread: one mutex around the cache; fetches run outside it.
// Validate and Refresh block on the network; TryValidateCached never does.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web {

// One outgoing exchange of the identity client (the "oidc" client: 5 s).
struct IdentityHttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Its owner's stop: the exchange under way ends at once (throws) when asked.
  std::stop_token stop{};
};
struct IdentityHttpAnswer {
  int status = 0;
  std::string body;
};
// Throws on a transport failure (no connection, TLS, time-out).
using IdentityHttp = std::function<IdentityHttpAnswer(const IdentityHttpRequest&)>;

struct IdentityClientOptions {
  std::string ca_file;  // empty: the system's trust store
  std::chrono::milliseconds timeout{5000};
  // Wraps the exchange made (tests put a fault in); none: the exchange alone.
  std::function<IdentityHttp(IdentityHttp)> wrap{};
  // The signing keys fetched at start and kept fresh (`IdentityKeyRefresher`);
  // false: only by the requests that need them, as after a key rotation
  // (tests of that path).
  bool keys_ahead = true;
  // The time the authority judges tokens and its fetches' ages by; none:
  // the system's (tests move it past the key set's refresh interval).
  std::function<std::chrono::system_clock::time_point()> clock{};
};
// The libcurl exchange with those options.
IdentityHttp MakeIdentityHttp(IdentityClientOptions options);

enum class TokenFailure {
  None,
  Malformed,
  Expired,
  NotYetValid,
  NoExpiration,
  InvalidIssuer,
  InvalidAudience,
  KeyNotFound,
  InvalidSignature,
  MetadataUnavailable,  // the authority's documents could not be read
  NotChecked,           // the check did not finish (a result not yet given one)
};
std::string_view TokenFailureName(TokenFailure failure);

struct TokenValidation {
  TokenFailure failure = TokenFailure::None;
  std::vector<Claim> claims;  // the payload's claims; array values give one claim each
  std::string payload;        // the payload's JSON text
  bool Ok() const noexcept { return failure == TokenFailure::None; }
};

class IdentityAuthority {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::chrono::seconds kClockSkew{300};
  static constexpr std::chrono::seconds kKeyRefreshInterval{60};
  static constexpr std::chrono::hours kMetadataLifetime{24};
  static constexpr std::chrono::seconds kFetchBackoff{10};

  IdentityAuthority(std::string authority, IdentityHttp http, Clock clock = {});
  ~IdentityAuthority();

  const std::string& Authority() const noexcept { return authority_; }
  bool IsHttps() const noexcept;
  // `issuer`: none takes the discovery document's.
  TokenValidation Validate(std::string_view token, std::string_view audience,
                           std::optional<std::string_view> issuer = std::nullopt);
  // Validate from what is already cached, never fetching: none when the
  // discovery document is stale or unread, or the token's key id is not in
  // the loaded key set and its refetch is due (Validate would fetch then). Never blocks on the
  // network, so a request's head may call it.
  std::optional<TokenValidation> TryValidateCached(std::string_view token, std::string_view audience,
                                                   std::optional<std::string_view> issuer = std::nullopt);
  // Fetches the discovery document (anew when `fresh`, else only when it is
  // stale) and the key set (anew, unless it was fetched within
  // kKeyRefreshInterval); true when both are in, so TryValidateCached can
  // judge a token of a known key. Blocks on the network (the client's
  // time-out each) until `stop` is asked, which ends the fetch under way and
  // the next is not begun; a failure keeps what was cached, a stopped fetch
  // counts as none.
  bool Refresh(bool fresh, std::stop_token stop = {});

 private:
  struct Key;
  struct Metadata {
    std::string issuer;
    std::string jwks_uri;
  };
  std::chrono::system_clock::time_point Now() const;
  std::optional<Metadata> GetMetadata(bool fresh = false, std::stop_token stop = {});
  bool RefreshKeys(const Metadata& metadata, bool forced, std::stop_token stop = {});
  std::shared_ptr<const Key> FindKey(const std::string& kid);

  std::string authority_;
  IdentityHttp http_;
  Clock clock_;
  std::mutex mutex_;
  std::optional<Metadata> metadata_;
  std::chrono::system_clock::time_point metadata_time_{};
  std::map<std::string, std::shared_ptr<const Key>> keys_;
  bool keys_loaded_ = false;
  std::chrono::system_clock::time_point keys_time_{};
  // A fetch of the key set under way: other calls that need it wait for
  // its end (told by `keys_fetched_`) rather than fetch again.
  bool keys_fetching_ = false;
  std::condition_variable_any keys_fetched_;  // its waits end at their caller's stop too
  // When the last fetch failed; none after a success.
  std::optional<std::chrono::system_clock::time_point> metadata_failed_;
  std::optional<std::chrono::system_clock::time_point> keys_failed_;
};

}  // namespace halvern::relay::web
