#pragma once
// Connection slots per client (`ClientAddressKey`: an IPv4 address or an IPv6
// /64): at most `per_address` open connections each, so one address cannot
// take every slot of the server's connection cap. A slot is held by its
// connection (handed on with it to HTTP/2) and freed when the connection
// lets it go; an address's entry is dropped when its last slot is freed, so
// the table never holds more entries than open connections. Thread-safe (one
// mutex); slots may outlive the table.
#include <cstddef>
#include <memory>
#include <string>

namespace halvern::relay::web {

class AddressSlots {
 public:
  explicit AddressSlots(std::size_t per_address);

  // A slot for the client, or null when it holds `per_address` already.
  std::shared_ptr<void> TryAcquire(const std::string& key);
  // The slots the client holds now.
  std::size_t Held(const std::string& key) const;
  std::size_t PerAddress() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halvern::relay::web
