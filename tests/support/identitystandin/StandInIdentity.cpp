#include "identitystandin/StandInIdentity.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <boost/json.hpp>
#include <map>
#include <stdexcept>

namespace halvern::test {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string B64Url(std::string_view bytes) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += k[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += k[(acc << (6 - bits)) & 63];
  return out;
}

std::string Random(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return B64Url(s);
}

PKey MakeRsa() {
  PKey key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("RSA key generation failed");
  return key;
}

std::string BnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return B64Url(out);
}

std::string Sign(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t len = 0;
  EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  sig.resize(len);
  return sig;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> ParseForm(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    auto pair = s.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos)
      out[PercentDecode(pair.substr(0, eq))] = PercentDecode(pair.substr(eq + 1));
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
  }
  return out;
}

std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

TestHttpResponse JsonAnswer(int status, const boost::json::value& v) {
  TestHttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = boost::json::serialize(v);
  return r;
}

}  // namespace

struct StandInIdentity::Impl {
  struct Key {
    std::string kid;
    PKey pkey{nullptr, &EVP_PKEY_free};
  };
  struct Grant {
    std::string client_id, redirect_uri, challenge, subject;
    std::optional<std::string> name, picture;
  };
  mutable std::mutex mutex;
  std::vector<Key> keys;  // the last signs
  Key foreign;
  std::map<std::string, Grant> codes;
  std::chrono::milliseconds token_delay{0}, key_set_delay{0}, discovery_delay{0};
  std::string subject = "5c0b2d7e-1f3a-4d6b-9a8e-2b7c4d6e8f01";
  std::optional<std::string> name = "Admin", picture;
  int jwks_requests = 0;
  std::unique_ptr<HttpsTestServer> server;

  std::string Authority() const { return server->BaseUrl(); }

  std::string Jwt(const boost::json::object& payload, const Key& key, const std::string& alg) {
    boost::json::object header{{"alg", alg}, {"typ", "JWT"}, {"kid", key.kid}};
    std::string signing =
        B64Url(boost::json::serialize(header)) + "." + B64Url(boost::json::serialize(payload));
    return signing + "." + B64Url(Sign(key.pkey.get(), signing));
  }

  // Signs the configured account in at once and redirects back with a code.
  TestHttpResponse AuthorizeLocked(std::string_view query) {
    auto q = ParseForm(query);
    if (q["response_type"] != "code" || q["code_challenge_method"] != "S256" || q["code_challenge"].empty() ||
        q["redirect_uri"].empty())
      return JsonAnswer(400, boost::json::object{{"error", "invalid_request"}});
    const std::string code = Random(32);
    codes[code] = Grant{q["client_id"], q["redirect_uri"], q["code_challenge"], subject, name, picture};
    TestHttpResponse r;
    r.status = 302;
    const char sep = q["redirect_uri"].find('?') == std::string::npos ? '?' : '&';
    r.headers = {{"Location", q["redirect_uri"] + sep + "code=" + code + "&state=" + Escape(q["state"])}};
    return r;
  }

  TestHttpResponse Handle(const TestHttpRequest& request) {
    std::string path = request.target, query;
    if (auto q = path.find('?'); q != std::string::npos) {
      query = path.substr(q + 1);
      path = path.substr(0, q);
    }
    std::lock_guard lock(mutex);
    if (path == "/.well-known/openid-configuration") {
      const auto a = Authority();
      auto answer = JsonAnswer(200, boost::json::object{{"issuer", a},
                                                        {"authorization_endpoint", a + "/connect/authorize"},
                                                        {"token_endpoint", a + "/connect/token"},
                                                        {"jwks_uri", a + "/.well-known/jwks"},
                                                        {"id_token_signing_alg_values_supported", {"RS256"}},
                                                        {"code_challenge_methods_supported", {"S256"}}});
      answer.delay = discovery_delay;
      return answer;
    }
    if (path == "/.well-known/jwks") {
      ++jwks_requests;
      boost::json::array list;
      for (const auto& k : keys)
        list.push_back(boost::json::object{{"kty", "RSA"},
                                           {"use", "sig"},
                                           {"kid", k.kid},
                                           {"alg", "RS256"},
                                           {"n", BnParam(k.pkey.get(), OSSL_PKEY_PARAM_RSA_N)},
                                           {"e", BnParam(k.pkey.get(), OSSL_PKEY_PARAM_RSA_E)}});
      auto answer = JsonAnswer(200, boost::json::object{{"keys", list}});
      answer.delay = key_set_delay;
      return answer;
    }
    if (path == "/connect/authorize") return AuthorizeLocked(query);
    if (path == "/connect/token" && request.method == "POST") {
      auto answer = ExchangeLocked(request.body);
      answer.delay = token_delay;
      return answer;
    }
    TestHttpResponse r;
    r.status = 404;
    return r;
  }

  // The code exchange: an ID token for a code issued to this verifier.
  TestHttpResponse ExchangeLocked(std::string_view body) {
    auto f = ParseForm(body);
    auto it = codes.find(f["code"]);
    if (f["grant_type"] != "authorization_code" || it == codes.end())
      return JsonAnswer(400, boost::json::object{{"error", "invalid_grant"}});
    Grant grant = it->second;
    codes.erase(it);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    const auto& v = f["code_verifier"];
    SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(), digest);
    if (B64Url(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)) != grant.challenge ||
        f["client_id"] != grant.client_id || f["redirect_uri"] != grant.redirect_uri)
      return JsonAnswer(400, boost::json::object{{"error", "invalid_grant"},
                                                 {"error_description", "The code verifier does not match."}});
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    boost::json::object id{{"iss", Authority()},
                           {"aud", grant.client_id},
                           {"sub", grant.subject},
                           {"iat", now},
                           {"exp", now + 300}};
    if (grant.name) id["name"] = *grant.name;
    if (grant.picture) id["picture"] = *grant.picture;
    boost::json::object access{
        {"iss", Authority()}, {"aud", "admin-api"}, {"sub", grant.subject}, {"exp", now + 300}};
    return JsonAnswer(200, boost::json::object{{"access_token", Jwt(access, keys.back(), "RS256")},
                                               {"id_token", Jwt(id, keys.back(), "RS256")},
                                               {"token_type", "Bearer"},
                                               {"expires_in", 300}});
  }
};

StandInIdentity::StandInIdentity(const TestPki& pki) : impl_(std::make_unique<Impl>()) {
  impl_->keys.push_back({"key-1", MakeRsa()});
  impl_->foreign = {"key-1", MakeRsa()};
  HttpsTestServer::Options options;
  options.cert_pem = pki.ServerCertPem();
  options.key_pem = pki.ServerKeyPem();
  impl_->server = std::make_unique<HttpsTestServer>(
      options, [impl = impl_.get()](const TestHttpRequest& r) { return impl->Handle(r); });
}

StandInIdentity::~StandInIdentity() { impl_->server->Stop(); }

std::string StandInIdentity::Authority() const { return impl_->Authority(); }

void StandInIdentity::SetAccount(std::string subject, std::optional<std::string> name,
                                 std::optional<std::string> picture) {
  std::lock_guard lock(impl_->mutex);
  impl_->subject = std::move(subject);
  impl_->name = std::move(name);
  impl_->picture = std::move(picture);
}

void StandInIdentity::RotateKey() {
  std::lock_guard lock(impl_->mutex);
  impl_->keys.push_back({"key-" + std::to_string(impl_->keys.size() + 1), MakeRsa()});
}

std::string StandInIdentity::MintPlayerToken(const TokenSpec& spec) {
  std::lock_guard lock(impl_->mutex);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  boost::json::object p;
  p["iss"] = spec.issuer.value_or(impl_->Authority());
  if (spec.audiences.size() == 1) {
    p["aud"] = spec.audiences[0];
  } else {
    boost::json::array a;
    for (const auto& x : spec.audiences) a.push_back(boost::json::string(x));
    p["aud"] = a;
  }
  if (!spec.subject.empty()) p["sub"] = spec.subject;
  if (spec.name) p["name"] = *spec.name;
  if (spec.picture) p["picture"] = *spec.picture;
  if (spec.scope_as_string) {
    std::string joined;
    for (const auto& s : spec.scopes) joined += (joined.empty() ? "" : " ") + s;
    p["scope"] = joined;
  } else {
    boost::json::array a;
    for (const auto& s : spec.scopes) a.push_back(boost::json::string(s));
    p["scope"] = a;
  }
  p["iat"] = now;
  if (spec.expires_in) p["exp"] = now + spec.expires_in->count();
  if (spec.not_before) p["nbf"] = now + spec.not_before->count();
  const auto& key = spec.foreign_key ? impl_->foreign : impl_->keys.back();
  return impl_->Jwt(p, key, spec.alg.value_or("RS256"));
}

void StandInIdentity::SetTokenDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->token_delay = delay;
}

void StandInIdentity::SetKeySetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->key_set_delay = delay;
}

void StandInIdentity::SetDiscoveryDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->discovery_delay = delay;
}

std::string StandInIdentity::Authorize(const std::string& authorize_url) {
  const auto q = authorize_url.find('?');
  std::lock_guard lock(impl_->mutex);
  auto answer = impl_->AuthorizeLocked(
      q == std::string::npos ? std::string_view() : std::string_view(authorize_url).substr(q + 1));
  for (const auto& [name, value] : answer.headers)
    if (name == "Location") return value;
  return {};
}

int StandInIdentity::JwksRequests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->jwks_requests;
}

std::vector<TestHttpRequest> StandInIdentity::Requests() const { return impl_->server->Requests(); }

}  // namespace halvern::test
