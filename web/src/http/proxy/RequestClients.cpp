/*
 * Works out whom a proxied request counts against, and refuses it when that client has no slot
 * left. Client must come first: it sets the request's remote address and returns the place whose
 * address_key TakeRequestSlot then uses.
 */
#include "RequestClients.hpp"

#include <functional>
#include <string>

#include "halvern/web/http/ForwardedClient.hpp"

namespace halvern::relay::web::detail {

RequestClients::RequestClients(std::shared_ptr<const TrustedProxies> proxies, std::string_view peer) {
  // Left null for any other peer. Client dereferences it, so call that only when FromProxy() is
  // true.
  if (proxies && proxies->Contains(peer)) proxies_ = std::move(proxies);
}

std::shared_ptr<ConnectionBodies> RequestClients::Client(HttpRequest& request, const CallerLedgers& budgets) {
  // When the headers name no client, the peer's own address stays and the proxy itself is counted.
  if (auto client = ForwardedClient(*proxies_, request.headers))
    request.remote_address.assign(client->View());
  // Only the last client is remembered: requests from A, A, B, A make three places.
  if (!last_ || last_->remote != request.remote_address)
    last_ = std::make_shared<ConnectionBodies>(budgets, request.remote_address);
  return last_;
}

std::shared_ptr<void> TakeRequestSlot(AddressSlots& slots, const ConnectionBodies& client,
                                      std::string_view proxy, const logging::Logger& logger,
                                      logging::LogRateLimiter& limiter) {
  auto slot = slots.TryAcquire(client.address_key);
  if (slot) return slot;
  constexpr std::string_view kRefused =
      "Answered 503 to a request from {Address} through the proxy {Proxy}: it has {Held} requests and "
      "connections in flight, the most one address may (Web:Limits:MaxConnectionsPerAddress)";
  logging::WriteLimited(limiter, std::hash<std::string>{}(client.address_key), logger,
                        logging::LogLevel::Warning, nullptr, kRefused, client.address_key, proxy,
                        static_cast<std::int64_t>(slots.Held(client.address_key)));
  // Held was read under a later lock than the refusal, so the logged count may already have
  // changed.
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> HeadRefusalFields(IHttpApplication& app,
                                                                   const HttpRequest& request, int status) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (status != kRetryLaterStatus) return fields;
  fields.push_back(RetryAfterField());
  app.AddAnswerFields(request, fields);
  return fields;
}

}  // namespace halvern::relay::web::detail
