/*
 * Seals session tickets into cookie text with AES-256-GCM and opens them again, under a key kept
 * in a file in the data folder. A ticket becomes JSON, is encrypted, and travels as base64url of
 * nonce, ciphertext and tag in that order; opening reverses this and yields nullopt for a value it
 * cannot accept. Cipher contexts and opened tickets are cached per thread, so neither needs a
 * lock, and both caches recognise a key by its process-wide id instead of its bytes. Expiry is
 * carried in the ticket but not enforced here.
 */
#include "halvern/web/auth/SessionProtector.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <memory>
#include <unordered_map>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::web {
namespace {

// Authenticated with each ticket but not stored in it. Sealing and opening must use the same text,
// so changing it makes all earlier cookies fail the tag check.
constexpr std::string_view kPurpose = "halvern_session.v1";
// 12 bytes is GCM's default nonce length in OpenSSL, which is why no call sets it; a different
// length would need one.
constexpr std::size_t kNonce = 12, kTag = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Counts from 1 because a `key_id` of 0 marks a cache that holds no key yet.
std::atomic<std::uint64_t> g_next_key_id{1};

// A cipher context of this thread for one direction, holding the key schedule
// of the key it was last set up with: a seal or an opening under the same key
// sets only the nonce, instead of fetching the cipher and expanding the key
// each time. Freeing the context at thread exit cleanses the schedule.
struct ThreadCipher {
  CipherCtx ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
  std::uint64_t key_id = 0;
};

// The thread's context for `encrypt`, keyed with `key` and given `nonce`, or
// null on failure. A caller that fails later clears `key_id`, so the next call
// sets the context up afresh.
ThreadCipher* ThreadContext(bool encrypt, std::uint64_t key_id, const unsigned char* key,
                            const unsigned char* nonce) {
  // One context for each direction, so sealing does not disturb the key schedule set up for
  // opening.
  static thread_local ThreadCipher seal, open;
  ThreadCipher& c = encrypt ? seal : open;
  if (!c.ctx) return nullptr;
  auto init = encrypt ? &EVP_EncryptInit_ex : &EVP_DecryptInit_ex;
  if (c.key_id != key_id) {
    // Cleared before the attempt, so a failed setup is not taken for a keyed context next time.
    c.key_id = 0;
    if (init(c.ctx.get(), EVP_aes_256_gcm(), nullptr, key, nullptr) != 1) return nullptr;
    c.key_id = key_id;
  }
  // Null for cipher and key keeps both as they are and replaces only the nonce.
  if (init(c.ctx.get(), nullptr, nullptr, nullptr, nonce) != 1) {
    c.key_id = 0;
    return nullptr;
  }
  return &c;
}

// Fractions of a second are dropped, so a ticket's times come back from the cookie in whole
// seconds.
std::int64_t ToUnix(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
std::chrono::system_clock::time_point FromUnix(std::int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

// The tickets this thread has opened under one key, by cookie value: the same
// cookie on every request of a session is opened once. Only values that
// passed the tag check are kept, so a client cannot fill it with its own; it
// is emptied when full or when another key is used. What the caller checks
// afterwards (expiry, the security stamp) is checked on every request still.
struct OpenedTickets {
  struct ValueHash {
    using is_transparent = void;
    // Hashing a view, together with `is_transparent`, lets `find` take the cookie value without
    // building a string for it.
    std::size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
  };
  struct SameValue {
    using is_transparent = void;
    // The time taken does not depend on where two values of equal length first differ.
    bool operator()(std::string_view a, std::string_view b) const noexcept {
      return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    }
  };
  static constexpr std::size_t kCapacity = 256;
  std::uint64_t key_id = 0;
  std::unordered_map<std::string, SessionTicket, ValueHash, SameValue> tickets;
};
OpenedTickets& ThreadTickets(std::uint64_t key_id) {
  static thread_local OpenedTickets opened;
  // Since each protector loaded or created gets its own id, two of them used in turn on one thread
  // empty this cache at each switch, even if their keys are equal.
  if (opened.key_id != key_id) {
    opened.tickets.clear();
    opened.key_id = key_id;
  }
  return opened;
}

}  // namespace

std::string SecureRandomBytes(std::size_t count) {
  std::string out(count, '\0');
  // Throwing keeps the zero-filled buffer from being used as a key, nonce or state.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw InvalidOperationException("The secure random generator failed.");
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Room for the padded length, though no padding is written: 32 bytes reserve 44 characters and
  // fill 43.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four groups of 6: `Man` is 0x4D616E, giving the indexes
    // 19, 22, 5 and 46, or `TWFu`.
    std::uint32_t v =
        (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters, the last 4 bits being zero: `M` becomes `TQ`. Two
  // bytes give three characters with 2 zero bits. The decoder insists on those zeros.
  if (bytes.size() - i == 1) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A single character beyond a group of four carries 6 bits, too few for a byte, so no encoder
  // produces this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Bits already written out are not cleared; they move up and fall off the unsigned 32-bit
    // value. At most 12 bits are pending at a time, so none still needed is lost.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero (one canonical form per value).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Relaxed order is enough, as the id only has to be unique and publishes no other data.
SessionProtector::SessionProtector(const Key& key)
    : key_(key), key_id_(g_next_key_id.fetch_add(1, std::memory_order_relaxed)) {}

SessionProtector SessionProtector::LoadOrCreate(const std::filesystem::path& data_folder) {
  std::filesystem::create_directories(data_folder);
  const auto path = data_folder / std::string(kKeyFileName);
  Key key{};
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file of the wrong size is an error and is left in place; replacing it with a new key would
    // invalidate the cookies sealed under the old one.
    if (bytes.size() != key.size())
      throw InvalidOperationException("The session key file " + path.string() +
                                      " does not hold a 256-bit key.");
    std::memcpy(key.data(), bytes.data(), key.size());
    ::chmod(path.c_str(), 0600);
    return SessionProtector(key);
  }
  const std::string bytes = SecureRandomBytes(key.size());
  std::memcpy(key.data(), bytes.data(), key.size());
  // Written under another name and then renamed, so the final name does not show a half-written
  // key. The same folder keeps the rename within one file system, and the process id keeps two
  // processes off each other's temporary file.
  const auto temp = data_folder / (std::string(kKeyFileName) + ".tmp" + std::to_string(::getpid()));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw IOException("Cannot write the session key file " + temp.string() + ".");
  // A short write counts as failure, and the data is synced before the rename so that the final
  // name does not refer to bytes still unwritten.
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw IOException("Cannot write the session key file " + path.string() + ".");
  }
  return SessionProtector(key);
}

std::string SessionProtector::Protect(const SessionTicket& ticket) const {
  boost::json::array claims;
  for (const auto& c : ticket.identity.claims)
    claims.push_back(boost::json::array{c.type.c_str(), c.value.c_str()});
  boost::json::object doc;
  // `Open` reads these one-letter keys and the type and value pairs by position, so a change here
  // makes cookies already handed out unreadable unless both forms are accepted there.
  doc["t"] = ticket.identity.authentication_type;
  doc["c"] = std::move(claims);
  doc["i"] = ToUnix(ticket.issued);
  doc["e"] = ToUnix(ticket.expires);
  const std::string plain = boost::json::serialize(doc);

  // A fresh nonce for each seal is essential: GCM loses its protection if one repeats under the
  // same key. It also makes the same ticket seal to a different value each time.
  std::string out = SecureRandomBytes(kNonce);
  // GCM ciphertext is as long as the plain text, so the total size is known now. Resizing has to
  // come before `o` is taken, as it may move the buffer.
  out.resize(kNonce + plain.size() + kTag);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  ThreadCipher* cipher = ThreadContext(true, key_id_, key_.data(), o);
  EVP_CIPHER_CTX* ctx = cipher != nullptr ? cipher->ctx.get() : nullptr;
  int len = 0;
  // The order is fixed by GCM: the purpose first, with a null output marking it as authenticated
  // only, then the text, then the final step, and only after that can the tag be read.
  if (ctx == nullptr ||
      EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kPurpose.data()),
                        static_cast<int>(kPurpose.size())) != 1 ||
      EVP_EncryptUpdate(ctx, o + kNonce, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, o + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, o + kNonce + plain.size()) != 1) {
    if (cipher != nullptr) cipher->key_id = 0;
    throw InvalidOperationException("Sealing the session ticket failed.");
  }
  return Base64UrlEncode(out);
}

std::optional<SessionTicket> SessionProtector::Unprotect(std::string_view value) const {
  // Bounds the work and the cache entry for one cookie: 16384 characters decode to at most 12288
  // bytes.
  if (value.size() > 16384) return std::nullopt;
  OpenedTickets& opened = ThreadTickets(key_id_);
  // A hit skips decryption but not the caller's duties: the copy returned may be of a ticket that
  // has expired since it was cached.
  if (auto it = opened.tickets.find(value); it != opened.tickets.end()) return it->second;
  auto ticket = Open(value);
  if (ticket) {
    // The whole cache is dropped at 256 entries instead of tracking which was used last; a dropped
    // ticket is simply decrypted again on its next use.
    if (opened.tickets.size() >= OpenedTickets::kCapacity) opened.tickets.clear();
    opened.tickets.emplace(std::string(value), *ticket);
  }
  return ticket;
}

std::optional<SessionTicket> SessionProtector::Open(std::string_view value) const {
  auto raw = Base64UrlDecode(value);
  // Nonce and tag alone take 28 bytes. The check also keeps the subtraction for `body` from
  // wrapping around.
  if (!raw || raw->size() < kNonce + kTag) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  const std::size_t body = raw->size() - kNonce - kTag;
  std::string plain(body, '\0');
  unsigned char tag[kTag];
  std::memcpy(tag, in + kNonce + body, kTag);
  ThreadCipher* cipher = ThreadContext(false, key_id_, key_.data(), in);
  EVP_CIPHER_CTX* ctx = cipher != nullptr ? cipher->ctx.get() : nullptr;
  int len = 0;
  // The tag must be set before the final step, which is what verifies it. Until that succeeds the
  // bytes in `plain` are unauthenticated, so they are parsed only after this block.
  if (ctx == nullptr ||
      EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kPurpose.data()),
                        static_cast<int>(kPurpose.size())) != 1 ||
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, in + kNonce,
                        static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
    // A refused value (a wrong tag above all) leaves the context to be set up afresh.
    if (cipher != nullptr) cipher->key_id = 0;
    return std::nullopt;
  }
  try {
    // A parse error, a missing key or a value of another kind throws, and the handler below turns
    // it into nullopt, so a ticket is returned complete or not at all.
    auto doc = boost::json::parse(plain).as_object();
    SessionTicket ticket;
    ticket.identity.authentication_type = std::string(doc.at("t").as_string());
    for (const auto& c : doc.at("c").as_array()) {
      const auto& pair = c.as_array();
      ticket.identity.claims.push_back(
          Claim{std::string(pair.at(0).as_string()), std::string(pair.at(1).as_string())});
    }
    ticket.issued = FromUnix(doc.at("i").as_int64());
    ticket.expires = FromUnix(doc.at("e").as_int64());
    return ticket;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace halvern::relay::web
