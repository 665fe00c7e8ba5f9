/*
 * Builds the authorize URL that sends a browser to the identity authority, then trades the code it
 * comes back with for tokens through the `http_` callable. The two calls belong together: the
 * redirect URI must be the same in both, and the verifier given to the exchange must be the one
 * whose S256 challenge went into the URL. Escaping follows the destination, so query values and
 * form bodies go through different wrappers of one escaper.
 */
#include "halvern/web/auth/OidcClient.hpp"

#include "halvern/web/json/WebJson.hpp"

namespace halvern::relay::web {
namespace {
// Explicit ranges keep the result independent of the C locale, which `isalnum` would consult.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
std::string Escape(std::string_view text, bool form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taking bytes as unsigned keeps those above 127 from turning negative, so `c >> 4` stays within
  // 0 to 15. UTF-8 is escaped byte by byte: C3 A9 becomes `%C3%A9`.
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (form && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string EscapeDataString(std::string_view text) { return Escape(text, false); }
std::string FormEscape(std::string_view text) { return Escape(text, true); }

OidcClient::OidcClient(std::string authority, IdentityHttp http)
    : authority_(std::move(authority)),
      http_(std::move(http)),
      logger_(logging::GetLogger("Halvern.Relay.Web.Auth.OidcClient")) {}

std::string OidcClient::BuildAuthorizeUrl(std::string_view redirect_uri, std::string_view state,
                                          std::string_view code_challenge) const {
  std::string url = authority_ + "/connect/authorize";
  url += "?client_id=" + EscapeDataString(kAdminClientId);
  url += "&redirect_uri=" + EscapeDataString(redirect_uri);
  url += "&response_type=code";
  // The space must come out as `%20` here, giving `openid%20profile`; `FormEscape` would give a
  // plus sign.
  url += "&scope=" + EscapeDataString("openid profile");
  url += "&state=" + EscapeDataString(state);
  url += "&code_challenge=" + EscapeDataString(code_challenge);
  url += "&code_challenge_method=S256";
  return url;
}

std::optional<OidcTokenResponse> OidcClient::ExchangeCode(std::string_view code,
                                                          std::string_view redirect_uri,
                                                          std::string_view code_verifier) {
  IdentityHttpRequest request;
  request.method = "POST";
  request.url = authority_ + "/connect/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = "grant_type=authorization_code&code=" + FormEscape(code) +
                 "&redirect_uri=" + FormEscape(redirect_uri) + "&client_id=" + FormEscape(kAdminClientId) +
                 "&code_verifier=" + FormEscape(code_verifier);
  IdentityHttpAnswer answer;
  try {
    answer = http_(request);
  } catch (const std::exception& e) {
    // A request that throws ends as nullopt, while an answer whose body cannot be read as the
    // contract throws InvalidDataException below, so a caller has to handle both.
    logger_.Error("Token exchange failed for authority {Authority}: {Failure}", authority_,
                  std::string(e.what()));
    return std::nullopt;
  }
  std::optional<OidcTokenResponse> parsed;
  std::string error;
  if (!ReadContractJson<OidcTokenResponse>(answer.body, parsed, error)) throw InvalidDataException(error);
  return parsed;
}

}  // namespace halvern::relay::web
