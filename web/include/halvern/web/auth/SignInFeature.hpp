#pragma once
// Sign-in and game connect as a part of the web host's start (a WebFeature):
// the session key (data/session.key), the identity authority and its client,
// the login-state store, the public base address ("Web:PublicUrl"), the
// authentication schemes and policies, the admission service, the eviction
// filter and the "login" rate limit (10 per minute and address). The identity
// client trusts the system store unless the relay's container holds an
// IdentityClientOptions naming a trust-anchors file (tests). Start-up thread.
#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/ServiceCollection.hpp"
#include "halvern/web/pipeline/RateLimiter.hpp"

namespace halvern::relay::web {

struct SignInFeature {
  static constexpr int kLoginPermitsPerMinute = 10;
  static void AddSignIn(server::host::ServiceCollection& services,
                        const server::host::Configuration& configuration);
  // The API's policies with "login".
  static std::vector<FixedWindowPolicy> RateLimitPolicies();
};

}  // namespace halvern::relay::web
