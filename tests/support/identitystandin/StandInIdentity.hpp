#pragma once
// A stand-in identity service for tests, over HTTPS on loopback (the test
// authority's certificate): the discovery document, the signing keys (RSA
// 2048, RS256), authorization with PKCE S256 that signs in the configured
// account at once and redirects back with a code, the code exchange for an
// ID token, and player tokens minted with any audience, scope, times or key.
// The discovery document, the code exchange and the key set may be made to
// answer late, as a remote service does.
// Its handlers run on the server's one I/O thread (a late answer waits on a
// timer, so others are answered meanwhile); the setters, Authorize and Mint*
// may be called from any thread (one mutex).
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "httpstest/HttpsTestServer.hpp"
#include "httpstest/TestCertificates.hpp"

namespace halvern::test {

struct TokenSpec {
  std::string subject;
  std::optional<std::string> name;
  std::optional<std::string> picture;
  std::vector<std::string> audiences{"gameserver-api"};
  std::vector<std::string> scopes{"gameserver:connect"};
  bool scope_as_string = false;  // one space-separated string instead of an array
  std::optional<std::chrono::seconds> expires_in{std::chrono::hours(1)};  // none: no "exp"
  std::optional<std::chrono::seconds> not_before;                         // relative to now
  std::optional<std::string> issuer;                                      // none: the authority
  std::optional<std::string> alg;                                         // none: "RS256"
  bool foreign_key = false;  // signed by a key the service never published
};

class StandInIdentity {
 public:
  explicit StandInIdentity(const TestPki& pki);
  ~StandInIdentity();

  // The authority ("https://127.0.0.1:<port>"), to be the server's MasterServerUrl.
  std::string Authority() const;
  // The account that the next authorization signs in.
  void SetAccount(std::string subject, std::optional<std::string> name,
                  std::optional<std::string> picture = {});
  // How long every answer of the code exchange ("/connect/token") waits.
  void SetTokenDelay(std::chrono::milliseconds delay);
  // How long every answer of the key set ("/.well-known/jwks") waits.
  void SetKeySetDelay(std::chrono::milliseconds delay);
  // How long every answer of the discovery document waits.
  void SetDiscoveryDelay(std::chrono::milliseconds delay);
  // What a browser sent to `authorize_url` (the server's login redirect)
  // would be redirected to: the callback address with a code and the state;
  // empty when the service refuses the request.
  std::string Authorize(const std::string& authorize_url);
  // Publishes a second key and signs with it from now on.
  void RotateKey();
  std::string MintPlayerToken(const TokenSpec& spec);
  int JwksRequests() const;
  std::vector<TestHttpRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvern::test
