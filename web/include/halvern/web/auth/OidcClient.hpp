#pragma once
// The administrator sign-in's side of the identity service: the authorize
// address (client "admin-panel", scope "openid profile", PKCE S256) and the
// exchange of a code for tokens at "/connect/token". A transport failure logs
// one Error line (the authority and the failure, never the code or a token)
// and gives none; any answer body is parsed whatever its status. Request
// threads; stateless but for the shared HTTP exchange.
#include <optional>
#include <string>
#include <string_view>

#include "halvern/logging/Log.hpp"
#include "halvern/web/WebRecords.hpp"
#include "halvern/web/auth/IdentityAuthority.hpp"

namespace halvern::relay::web {

inline constexpr std::string_view kAdminClientId = "admin-panel";

class IOidcClient {
 public:
  virtual ~IOidcClient() = default;
  virtual std::string BuildAuthorizeUrl(std::string_view redirect_uri, std::string_view state,
                                        std::string_view code_challenge) const = 0;
  virtual std::optional<OidcTokenResponse> ExchangeCode(std::string_view code, std::string_view redirect_uri,
                                                        std::string_view code_verifier) = 0;
};

class OidcClient final : public IOidcClient {
 public:
  OidcClient(std::string authority, IdentityHttp http);
  std::string BuildAuthorizeUrl(std::string_view redirect_uri, std::string_view state,
                                std::string_view code_challenge) const override;
  std::optional<OidcTokenResponse> ExchangeCode(std::string_view code, std::string_view redirect_uri,
                                                std::string_view code_verifier) override;

 private:
  std::string authority_;
  IdentityHttp http_;
  logging::Logger logger_;
};

// RFC 3986 data escaping: all but the unreserved characters, as UTF-8 bytes.
std::string EscapeDataString(std::string_view text);
// application/x-www-form-urlencoded escaping (spaces as "+").
std::string FormEscape(std::string_view text);

}  // namespace halvern::relay::web
