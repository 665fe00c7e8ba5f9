#pragma once
// One-use-per-admission connection tickets: the web admits a user and gets a
// ticket; a connection request resolves it and begins the user's session,
// which issues a reconnect ticket. Every operation runs under the store's
// own lock (taken inside the relay's ConnectionLock where both are held).
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/native/RankedMutex.hpp"
#include "halvern/replication/ConnectionTicket.hpp"
#include "halvern/server/network/Guid.hpp"

namespace halvern::relay::server {

using ConnectionTicket = halvern::api::multiplayer::ConnectionTicket;

// Tickets are secrets: logs carry this short fingerprint (the first 8 hex
// digits of the ticket's SHA-256), never the value.
std::string TicketFingerprint(const ConnectionTicket& ticket);
ConnectionTicket NewConnectionTicket();

// What the web side uses.
class IConnectionTicketStore {
 public:
  virtual ~IConnectionTicketStore() = default;
  virtual bool TryAdmit(const Guid& user, ConnectionTicket& ticket) = 0;
  virtual bool RevokeAdmission(const Guid& user, const ConnectionTicket& ticket) = 0;
  virtual std::vector<Guid> GetActiveUsers() const = 0;
};

class ConnectionTicketStore final : public IConnectionTicketStore {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;

  struct Slot {
    enum : std::int32_t { Admitted = 0, InSession = 1 };
    std::int32_t State = Admitted;
    ConnectionTicket Ticket;
    bool HasReconnectTicket = false;
    ConnectionTicket ReconnectTicket;
    bool Connected = false;
    TimePoint ReconnectDeadline = TimePoint::min();  // unset
  };

  explicit ConnectionTicketStore(logging::Logger logger, std::function<TimePoint()> now = {},
                                 std::chrono::seconds reconnect_window = std::chrono::seconds::zero());

  bool TryAdmit(const Guid& user, ConnectionTicket& ticket) override;
  bool RevokeAdmission(const Guid& user, const ConnectionTicket& ticket) override;
  std::vector<Guid> GetActiveUsers() const override;

  bool TryResolve(const ConnectionTicket& ticket, Guid& user) const;
  bool TryBeginSession(const ConnectionTicket& ticket, Guid& user, ConnectionTicket& reconnect_ticket);
  void OnConnectionLost(const Guid& user);
  void Release(const Guid& user);
  bool Revoke(const Guid& user);
  void RevokeAll();

  std::chrono::seconds ReconnectWindow() const noexcept { return reconnect_window_; }
  std::optional<Slot> GetSlot(const Guid& user) const;  // a copy, for diagnostics and tests

 private:
  bool Remove(const Guid& user);  // lock held

  logging::Logger logger_;
  std::function<TimePoint()> now_;
  std::chrono::seconds reconnect_window_;
  mutable native::RankedMutex mutex_{native::LockRank::kTicketStore};
  std::unordered_map<Guid, Slot> slots_;
  std::unordered_map<ConnectionTicket, Guid> tickets_;
};

}  // namespace halvern::relay::server
