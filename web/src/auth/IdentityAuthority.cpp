/*
 * Checks RS256, RS384 and RS512 tokens against the issuer and signing keys that the identity
 * service publishes. GetMetadata supplies the issuer and the address of the key set, RefreshKeys
 * loads that set, and both keep their results with fetch and failure times under one mutex that is
 * not held during HTTP calls. Validate may fetch, and does so again for an unknown key id;
 * TryValidateCached works from memory and returns nothing when only a fetch could decide. Both
 * finish in CheckToken, outside the lock.
 */
#include "halvern/web/auth/IdentityAuthority.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <boost/json.hpp>

#include "CurlTransfer.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/web/auth/SessionProtector.hpp"

namespace halvern::relay::web {
namespace {

namespace detail = server::masterapi::api::detail;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Builds a public key from the raw big-endian modulus and exponent. Any failing step yields an
// empty pointer, which RefreshKeys takes as a reason to skip the entry.
PKey RsaFromJwk(const std::string& n, const std::string& e) {
  PKey none(nullptr, &EVP_PKEY_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr),
      &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr),
      &BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      &OSSL_PARAM_BLD_free);
  if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
    return none;
  // The builder refers to the two numbers until this call copies them, so bn_n and bn_e have to
  // live at least this long.
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return none;
  return PKey(key, &EVP_PKEY_free);
}

// Also serves as the list of accepted algorithms. RefreshKeys drops keys for which this is null,
// so CheckToken can count on a digest for every stored key.
const EVP_MD* DigestOf(std::string_view alg) {
  if (alg == "RS256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

// A missing member and one of another type look the same to the caller. Comparing the empty result
// with a text is unequal, so the checks that use != refuse both.
std::optional<std::string> StringMember(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

std::optional<std::int64_t> NumberMember(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end()) return std::nullopt;
  const auto& v = it->value();
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.as_uint64(), INT64_MAX));
  if (v.is_double()) return static_cast<std::int64_t>(v.as_double());
  return std::nullopt;
}

// Strings go in without their JSON quotes; other values keep their JSON form, so true becomes
// "true" and {"a":1} stays as it is.
std::string ClaimText(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return boost::json::serialize(v);
}

}  // namespace

struct IdentityAuthority::Key {
  PKey pkey{nullptr, &EVP_PKEY_free};
  // The algorithm from the key set; CheckToken verifies with this one, not with the one the token
  // asks for.
  std::string alg;
};

std::string_view TokenFailureName(TokenFailure failure) {
  switch (failure) {
    case TokenFailure::None:
      return "None";
    case TokenFailure::Malformed:
      return "SecurityTokenMalformed";
    case TokenFailure::Expired:
      return "SecurityTokenExpired";
    case TokenFailure::NotYetValid:
      return "SecurityTokenNotYetValid";
    case TokenFailure::NoExpiration:
      return "SecurityTokenNoExpiration";
    case TokenFailure::InvalidIssuer:
      return "SecurityTokenInvalidIssuer";
    case TokenFailure::InvalidAudience:
      return "SecurityTokenInvalidAudience";
    case TokenFailure::KeyNotFound:
      return "SecurityTokenSignatureKeyNotFound";
    case TokenFailure::InvalidSignature:
      return "SecurityTokenInvalidSignature";
    case TokenFailure::NotChecked:
      return "NotChecked";
    case TokenFailure::MetadataUnavailable:
      return "InvalidOperation";
  }
  return "Unknown";
}

IdentityHttp MakeIdentityHttp(IdentityClientOptions options) {
  // Taken out before the lambda copies the options, because it is applied once, to the finished
  // function, and not on each request.
  auto wrap = std::move(options.wrap);
  IdentityHttp http = [options](const IdentityHttpRequest& request) {
    detail::HttpCall call;
    call.method = request.method;
    call.url = request.url;
    call.headers = request.headers;
    call.body = request.body;
    call.timeout = options.timeout;
    call.ca_file = options.ca_file;
    // Answers are limited to 1,048,576 bytes.
    call.max_answer_bytes = 1 << 20;
    auto answer = detail::Transfer(call, request.stop);
    return IdentityHttpAnswer{answer.status, std::move(answer.body)};
  };
  return wrap ? wrap(std::move(http)) : http;
}

IdentityAuthority::IdentityAuthority(std::string authority, IdentityHttp http, Clock clock)
    : authority_(std::move(authority)), http_(std::move(http)), clock_(std::move(clock)) {}
IdentityAuthority::~IdentityAuthority() = default;

bool IdentityAuthority::IsHttps() const noexcept {
  return authority_.size() > 8 && EqualsIgnoreCase(std::string_view(authority_).substr(0, 8), "https://");
}

std::chrono::system_clock::time_point IdentityAuthority::Now() const {
  // Cache ages, backoffs and token times all read this clock, so a supplied clock governs them
  // together.
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

namespace {

// Whether a failure at `failed` still holds back the next fetch.
bool InBackoff(const std::optional<std::chrono::system_clock::time_point>& failed,
               std::chrono::system_clock::time_point now) {
  // If the clock was set back to before the failure, the difference is negative and would count as
  // recent; the last test ends the backoff in that case.
  return failed && now - *failed < IdentityAuthority::kFetchBackoff && now >= *failed;
}

}  // namespace

// A fresh call passes over the cached copy but still respects the backoff. A failed fetch leaves
// the cached copy alone, so ordinary calls keep using it until its lifetime ends.
std::optional<IdentityAuthority::Metadata> IdentityAuthority::GetMetadata(bool fresh, std::stop_token stop) {
  {
    // The lock ends with this block, so a slow service does not hold up callers that the cache can
    // answer.
    std::lock_guard lock(mutex_);
    if (!fresh && metadata_ && Now() - metadata_time_ < kMetadataLifetime) return metadata_;
    if (InBackoff(metadata_failed_, Now())) return std::nullopt;
  }
  if (!IsHttps()) return std::nullopt;
  auto fetch = [&]() -> std::optional<Metadata> {
    try {
      auto answer = http_({"GET", authority_ + "/.well-known/openid-configuration", {}, {}, stop});
      if (answer.status != 200) return std::nullopt;
      // Both parse and as_object throw on an unsuitable answer; the catch turns that into a failed
      // fetch like any other.
      auto doc = boost::json::parse(answer.body).as_object();
      auto issuer = StringMember(doc, "issuer");
      auto jwks = StringMember(doc, "jwks_uri");
      if (!issuer || !jwks) return std::nullopt;
      return Metadata{*issuer, *jwks};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto m = fetch();
  // Returning before the failure time is set means that a caller's stop does not put other callers
  // into backoff.
  if (!m && stop.stop_requested()) return std::nullopt;  // stopped, not failed
  std::lock_guard lock(mutex_);
  if (!m) {
    metadata_failed_ = Now();
    return std::nullopt;
  }
  metadata_ = m;
  metadata_time_ = Now();
  metadata_failed_.reset();
  return m;
}

// For an unforced call true means that a key set is in hand; for a forced one it means that the
// latest fetch also succeeded. Validate uses the difference to tell an unknown key from an
// unreachable service.
bool IdentityAuthority::RefreshKeys(const Metadata& metadata, bool forced, std::stop_token stop) {
  {
    std::unique_lock lock(mutex_);
    // A set in hand answers an unforced call at once, fetch or not.
    if (keys_loaded_ && !forced) return true;
    // A fetch under way answers this call too: it waits for that fetch
    // (which has the client's time-out) and takes what it brought.
    if (keys_fetching_) {
      // The wait gives up the lock while it sleeps and returns the state of the condition, so
      // false here means that the stop came first.
      if (!keys_fetched_.wait(lock, stop, [this] { return !keys_fetching_; })) return false;  // stopped
      return keys_loaded_ && (!forced || !keys_failed_);
    }
    const auto now = Now();
    // Within the minute a forced call fetches nothing: the set is as fresh
    // as the last fetch, which may have failed.
    if (keys_loaded_ && (!forced || now - keys_time_ < kKeyRefreshInterval)) return !forced || !keys_failed_;
    // The backoff applies while no set has ever been loaded; after that the refresh interval alone
    // spaces the fetches.
    if (!keys_loaded_ && InBackoff(keys_failed_, now)) return false;
    // Claim the refresh slot before fetching, so concurrent misses fetch once.
    keys_time_ = now;
    keys_fetching_ = true;
  }
  // Whatever the fetch ends in, the calls waiting for it go on.
  struct Fetched {
    IdentityAuthority& self;
    ~Fetched() {
      {
        std::lock_guard lock(self.mutex_);
        // Cleared under the mutex, so that a waiter cannot test the old value and then miss the
        // notification.
        self.keys_fetching_ = false;
      }
      self.keys_fetched_.notify_all();
    }
  };
  // The new set is built apart from keys_, so the old one keeps serving meanwhile. An unsuitable
  // entry is skipped on its own, while a document without a "keys" array fails the whole fetch.
  auto fetch = [&]() -> std::optional<std::map<std::string, std::shared_ptr<const Key>>> {
    try {
      auto answer = http_({"GET", metadata.jwks_uri, {}, {}, stop});
      if (answer.status != 200) return std::nullopt;
      auto doc = boost::json::parse(answer.body).as_object();
      std::map<std::string, std::shared_ptr<const Key>> keys;
      for (const auto& entry : doc.at("keys").as_array()) {
        if (!entry.is_object()) continue;
        const auto& jwk = entry.as_object();
        if (StringMember(jwk, "kty") != "RSA") continue;
        // A key that states no use is accepted; one that states another use than signing is not.
        if (auto use = StringMember(jwk, "use"); use && *use != "sig") continue;
        // A key without an id is stored under the same default that ParseToken gives a token
        // without one, so the two find each other.
        auto kid = StringMember(jwk, "kid").value_or("");
        auto n = StringMember(jwk, "n");
        auto e = StringMember(jwk, "e");
        if (!n || !e) continue;
        auto nb = Base64UrlDecode(*n);
        auto eb = Base64UrlDecode(*e);
        if (!nb || !eb) continue;
        auto key = std::make_shared<Key>();
        key->alg = StringMember(jwk, "alg").value_or("RS256");
        if (!DigestOf(key->alg)) continue;
        key->pkey = RsaFromJwk(*nb, *eb);
        // RSA keys shorter than 2048 bits are left out, and tokens naming them end as key not
        // found.
        if (!key->pkey || EVP_PKEY_get_bits(key->pkey.get()) < 2048) continue;
        keys[kid] = std::move(key);
      }
      return keys;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  // Must be declared before the lock below. Locals are destroyed in reverse order, so the mutex is
  // free again when this destructor locks it; the other way round the thread would block on
  // itself.
  const Fetched fetched{*this};
  auto keys = fetch();
  if (!keys && stop.stop_requested()) return false;  // stopped, not failed
  std::lock_guard lock(mutex_);
  if (!keys) {
    // keys_ stays as it was, so tokens signed with keys already known can still be checked while
    // the service is failing.
    keys_failed_ = Now();
    return false;
  }
  keys_ = std::move(*keys);
  keys_loaded_ = true;
  keys_failed_.reset();
  return true;
}

bool IdentityAuthority::Refresh(bool fresh, std::stop_token stop) {
  auto metadata = GetMetadata(fresh, stop);
  // The key fetch is forced, but within the refresh interval it reports on the last fetch without
  // making a new one.
  return metadata && !stop.stop_requested() && RefreshKeys(*metadata, true, stop);
}

std::shared_ptr<const IdentityAuthority::Key> IdentityAuthority::FindKey(const std::string& kid) {
  // The caller gets a share of the key, which keeps it alive if a refresh replaces the map right
  // after the lock is released.
  std::lock_guard lock(mutex_);
  auto it = keys_.find(kid);
  return it == keys_.end() ? nullptr : it->second;
}

namespace {

// A token split into its parts, its signature not yet checked.
struct ParsedToken {
  boost::json::object header;
  boost::json::object payload;
  std::string payload_text;
  std::string signature;
  // A view into the token passed to ParseToken, so that text must outlive this struct.
  std::string_view signed_part;
  std::string kid;
};

std::optional<ParsedToken> ParseToken(std::string_view token) {
  // Oversized tokens are turned away before any decoding or parsing.
  if (token.size() > 16384) return std::nullopt;
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots are required. For "a.b.c" they stand at 1 and 3, the parts are "a", "b" and
  // "c", and the signed part is "a.b".
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return std::nullopt;
  auto header_text = Base64UrlDecode(token.substr(0, dot1));
  auto payload_text = Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = Base64UrlDecode(token.substr(dot2 + 1));
  if (!header_text || !payload_text || !signature) return std::nullopt;
  ParsedToken parsed;
  try {
    parsed.header = boost::json::parse(*header_text).as_object();
    parsed.payload = boost::json::parse(*payload_text).as_object();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  parsed.payload_text = std::move(*payload_text);
  parsed.signature = std::move(*signature);
  parsed.signed_part = token.substr(0, dot2);
  parsed.kid = StringMember(parsed.header, "kid").value_or("");
  return parsed;
}

// Everything after the key is found: the algorithm, the signature, issuer,
// audience and the times.
TokenValidation CheckToken(ParsedToken& parsed, EVP_PKEY* pkey, const std::string& alg,
                           const std::string& expected_issuer, std::string_view audience,
                           std::chrono::system_clock::time_point now_time) {
  // Claims and payload are filled in after the last check, so a failed result carries the failure
  // without any content from the token.
  TokenValidation result;
  auto fail = [&](TokenFailure f) {
    result.failure = f;
    return result;
  };
  // The key decides the algorithm; the header must agree with it.
  if (StringMember(parsed.header, "alg") != alg) return fail(TokenFailure::InvalidSignature);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // OpenSSL reports a mismatch as 0 and other errors as 0 or a negative number, so anything but 1
  // is a refusal.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, DigestOf(alg), nullptr, pkey) != 1 ||
      EVP_DigestVerify(
          md.get(), reinterpret_cast<const unsigned char*>(parsed.signature.data()), parsed.signature.size(),
          reinterpret_cast<const unsigned char*>(parsed.signed_part.data()), parsed.signed_part.size()) != 1)
    return fail(TokenFailure::InvalidSignature);

  const auto& payload = parsed.payload;
  if (StringMember(payload, "iss") != expected_issuer) return fail(TokenFailure::InvalidIssuer);
  bool audience_ok = false;
  // The audience may be a single string or an array; in an array one matching entry is enough, and
  // entries that are not strings are passed over.
  if (auto it = payload.find("aud"); it != payload.end()) {
    if (it->value().is_string()) audience_ok = it->value().as_string() == audience;
    if (it->value().is_array())
      for (const auto& a : it->value().as_array())
        if (a.is_string() && a.as_string() == audience) audience_ok = true;
  }
  if (!audience_ok) return fail(TokenFailure::InvalidAudience);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(now_time.time_since_epoch()).count();
  auto exp = NumberMember(payload, "exp");
  if (!exp) return fail(TokenFailure::NoExpiration);
  // The skew widens the window at both ends. With exp 1000 and a skew of S seconds, the token
  // still passes at 1000 + S and is refused a second later. An expiry is required, a start time is
  // optional.
  if (*exp + IdentityAuthority::kClockSkew.count() < now) return fail(TokenFailure::Expired);
  if (auto nbf = NumberMember(payload, "nbf"); nbf && *nbf - IdentityAuthority::kClockSkew.count() > now)
    return fail(TokenFailure::NotYetValid);

  for (const auto& [name, value] : payload) {
    if (value.is_array()) {
      // An array becomes one claim per element under the same name: "roles": ["a","b"] gives two
      // "roles" claims, and an empty array gives none.
      for (const auto& v : value.as_array()) result.claims.push_back(Claim{std::string(name), ClaimText(v)});
    } else {
      result.claims.push_back(Claim{std::string(name), ClaimText(value)});
    }
  }
  result.payload = std::move(parsed.payload_text);
  return result;
}

}  // namespace

TokenValidation IdentityAuthority::Validate(std::string_view token, std::string_view audience,
                                            std::optional<std::string_view> issuer) {
  // Parsed before anything else, so a malformed token causes no request to the service.
  auto parsed = ParseToken(token);
  if (!parsed) return TokenValidation{TokenFailure::Malformed, {}, {}};
  auto metadata = GetMetadata();
  // Unforced, so a set already loaded is used whatever its age; the forced refresh comes only when
  // the key id is not in it.
  if (!metadata || !RefreshKeys(*metadata, false))
    return TokenValidation{TokenFailure::MetadataUnavailable, {}, {}};
  auto key = FindKey(parsed->kid);
  if (!key) {
    // Not found only in a set the service gave: one that could not be had may hold it.
    const bool fresh = RefreshKeys(*metadata, true);
    key = FindKey(parsed->kid);
    if (!key)
      return TokenValidation{fresh ? TokenFailure::KeyNotFound : TokenFailure::MetadataUnavailable, {}, {}};
  }
  // A caller's issuer replaces the published one for this check; the keys still come from the same
  // key set.
  const std::string expected_issuer = issuer ? std::string(*issuer) : metadata->issuer;
  return CheckToken(*parsed, key->pkey.get(), key->alg, expected_issuer, audience, Now());
}

// An empty result means undecided, not refused: the answer needs a fetch. A malformed token gets
// its final answer here because no fetch could change it.
std::optional<TokenValidation> IdentityAuthority::TryValidateCached(std::string_view token,
                                                                    std::string_view audience,
                                                                    std::optional<std::string_view> issuer) {
  auto parsed = ParseToken(token);
  if (!parsed) return TokenValidation{TokenFailure::Malformed, {}, {}};
  std::shared_ptr<const Key> key;
  std::string expected_issuer;
  {
    // One lock covers metadata and keys, so both belong to the same moment. The key and the issuer
    // are copied out, which lets the costly signature check run without the lock.
    std::lock_guard lock(mutex_);
    // Exactly what Validate would take without a fetch.
    if (!metadata_ || Now() - metadata_time_ >= kMetadataLifetime || !keys_loaded_) return std::nullopt;
    auto it = keys_.find(parsed->kid);
    if (it == keys_.end()) {
      // Validate refetches the key set at most once a minute: within it, an
      // unknown key id is not found, fetch or not. Said here, such a token
      // (a made-up key id) takes no place in the line of token checks. Not
      // while the minute's fetch is under way or failed: the key may be in
      // the set it brings, or in the next.
      if (!keys_fetching_ && !keys_failed_ && Now() - keys_time_ < kKeyRefreshInterval)
        return TokenValidation{TokenFailure::KeyNotFound, {}, {}};
      return std::nullopt;
    }
    key = it->second;
    expected_issuer = issuer ? std::string(*issuer) : metadata_->issuer;
  }
  return CheckToken(*parsed, key->pkey.get(), key->alg, expected_issuer, audience, Now());
}

}  // namespace halvern::relay::web
