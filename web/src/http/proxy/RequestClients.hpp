#pragma once
// The client of each request a connection carries, for every rule that
// names one (the per-address slots, the budgets' shares, the served files'
// and the encoders' counts, the rate limiter, the log). From a peer that is
// no trusted proxy it is the peer, for every request, and nothing is done
// per request. From a trusted proxy (`ServerLimits::trusted_proxies`) it is
// the address the request's forwarding header names (`ForwardedClient`),
// with a place of its own in the budgets (made again only when the client
// changes, so a proxy's connection carrying one client makes none a
// request), and, while its request is in flight, one of that address's
// per-address slots, the same ones its own connections hold: a proxy's
// connections are bounded by MaxConnections alone, and one client behind it
// holds at most MaxConnectionsPerAddress of their requests at once.
// Threads: one at a time (the connection's or the session's).
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/web/http/AddressSlots.hpp"
#include "halvern/web/http/HttpServer.hpp"
#include "http/bodies/BodyPlace.hpp"

namespace halvern::relay::web::detail {

class RequestClients {
 public:
  RequestClients(std::shared_ptr<const TrustedProxies> proxies, std::string_view peer);

  // The peer is a trusted proxy: each request names its own client.
  bool FromProxy() const noexcept { return static_cast<bool>(proxies_); }

  // For a request from a trusted proxy, its fields in `request.headers`
  // and the peer's address in `request.remote_address`: the client's
  // address put there, and the client's place in `budgets` (the last
  // request's again for the same client).
  std::shared_ptr<ConnectionBodies> Client(HttpRequest& request, const CallerLedgers& budgets);

 private:
  std::shared_ptr<const TrustedProxies> proxies_;  // none: the peer is no trusted proxy
  std::shared_ptr<ConnectionBodies> last_;
};

// A slot of `client`'s in `slots` while its request, forwarded by `proxy`,
// is in flight; none when the client holds every one it may (one line a
// second per client; the request is answered 503 with Retry-After).
std::shared_ptr<void> TakeRequestSlot(AddressSlots& slots, const ConnectionBodies& client,
                                      std::string_view proxy, const logging::Logger& logger,
                                      logging::LogRateLimiter& limiter);

// The fields of the answer that refuses a request on its head with
// `status`, as both protocols send it: a 503 (its client past its slots)
// with Retry-After and the fields of every answer to the request; a 400
// (no path) bare, as before it was routed.
std::vector<std::pair<std::string, std::string>> HeadRefusalFields(IHttpApplication& app,
                                                                   const HttpRequest& request, int status);

}  // namespace halvern::relay::web::detail
