#pragma once
// The session cookie's ticket and its protection. A ticket (the identity's
// claims, issue and expiry times) is written as JSON and sealed with
// AES-256-GCM (OpenSSL) under a 256-bit key: a fresh 96-bit nonce per seal,
// the purpose as associated data, the value base64url (nonce, ciphertext,
// tag). The key is made from the secure generator on first start and kept in
// the data folder ("session.key", mode 0600, written to a temporary file and
// renamed into place); there is no built-in key. A key file of the wrong size
// fails the start. Any thread: the key never changes after construction. Each
// thread keeps one cipher context per direction with the key schedule of the
// protector it served last (told apart by an id each key gets at
// construction, which copies share), and the last tickets it opened under
// that key by cookie value, so a session's cookie is opened once per thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web {

struct SessionTicket {
  ClaimsIdentity identity;
  std::chrono::system_clock::time_point issued{};
  std::chrono::system_clock::time_point expires{};
};

class SessionProtector {
 public:
  using Key = std::array<std::uint8_t, 32>;
  static constexpr std::string_view kKeyFileName = "session.key";

  explicit SessionProtector(const Key& key);
  // Reads the key of the data folder, or makes and stores a new one.
  static SessionProtector LoadOrCreate(const std::filesystem::path& data_folder);

  std::string Protect(const SessionTicket& ticket) const;
  // None for anything that was not sealed under this key (or is malformed).
  std::optional<SessionTicket> Unprotect(std::string_view value) const;

 private:
  std::optional<SessionTicket> Open(std::string_view value) const;

  Key key_;
  std::uint64_t key_id_;
};

std::string Base64UrlEncode(std::string_view bytes);
std::optional<std::string> Base64UrlDecode(std::string_view text);
// `count` bytes from the secure generator.
std::string SecureRandomBytes(std::size_t count);

}  // namespace halvern::relay::web
