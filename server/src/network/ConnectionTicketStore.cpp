/*
 * Issues the tickets by which users connect and reconnect, and tracks each user's session. slots_
 * maps a user to its state and tickets_ maps a ticket back to its user; both change together under
 * mutex_, so each ticket in the index belongs to a slot. A user is admitted with TryAdmit, turns
 * the ticket into a session with TryBeginSession, and after a lost connection is kept a place
 * until the deadline.
 */
#include "halvern/server/network/ConnectionTicketStore.hpp"

#include <openssl/sha.h>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server {

std::string TicketFingerprint(const ConnectionTicket& ticket) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(ticket.Bytes.data(), ticket.Bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  // Four digest bytes give eight hex characters, enough to match log lines without writing the
  // ticket itself; a byte of 0xA7 becomes "a7".
  for (int i = 0; i < 4; ++i) {
    s.push_back(kHex[digest[i] >> 4]);
    s.push_back(kHex[digest[i] & 15]);
  }
  return s;
}

ConnectionTicket NewConnectionTicket() {
  ConnectionTicket t;
  t.Bytes = Guid::NewGuid().Bytes();
  return t;
}

ConnectionTicketStore::ConnectionTicketStore(logging::Logger logger, std::function<TimePoint()> now,
                                             std::chrono::seconds reconnect_window)
    : logger_(std::move(logger)), now_(std::move(now)), reconnect_window_(reconnect_window) {
  if (!now_) now_ = [] { return Clock::now(); };
}

// The caller must hold mutex_. The index entries go first because the slot being erased is what
// names them.
bool ConnectionTicketStore::Remove(const Guid& user) {
  auto it = slots_.find(user);
  if (it == slots_.end()) return false;
  tickets_.erase(it->second.Ticket);
  if (it->second.HasReconnectTicket) tickets_.erase(it->second.ReconnectTicket);
  slots_.erase(it);
  return true;
}

bool ConnectionTicketStore::TryAdmit(const Guid& user, ConnectionTicket& ticket) {
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(user);
    // Refuses a user who is connected or still inside the reconnect window. One who was merely
    // admitted, or whose window has passed, gets a new ticket, and the old tickets stop working.
    if (it != slots_.end() && it->second.State == Slot::InSession &&
        (it->second.Connected || now_() < it->second.ReconnectDeadline)) {
      ticket = {};
      return false;
    }
    Remove(user);
    ticket = NewConnectionTicket();
    Slot slot;
    slot.Ticket = ticket;
    slots_[user] = slot;
    tickets_[ticket] = user;
  }
  logger_.Debug("Admitted user {UserGuid} with connection ticket {Ticket}", user, TicketFingerprint(ticket));
  return true;
}

bool ConnectionTicketStore::RevokeAdmission(const Guid& user, const ConnectionTicket& ticket) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(user);
  // The ticket must match too, so a late revoke for an earlier admission can't cancel a newer one,
  // and a session that has begun is left alone.
  if (it == slots_.end() || it->second.State != Slot::Admitted || !(it->second.Ticket == ticket))
    return false;
  return Remove(user);
}

std::vector<Guid> ConnectionTicketStore::GetActiveUsers() const {
  std::lock_guard lock(mutex_);
  std::vector<Guid> users;
  users.reserve(slots_.size());
  for (const auto& [user, slot] : slots_) users.push_back(user);
  return users;
}

bool ConnectionTicketStore::TryResolve(const ConnectionTicket& ticket, Guid& user) const {
  std::lock_guard lock(mutex_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) {
    user = {};
    return false;
  }
  user = it->second;
  return true;
}

bool ConnectionTicketStore::TryBeginSession(const ConnectionTicket& ticket, Guid& user,
                                            ConnectionTicket& reconnect_ticket) {
  {
    std::lock_guard lock(mutex_);
    auto it = tickets_.find(ticket);
    if (it == tickets_.end()) {
      user = {};
      reconnect_ticket = {};
      return false;
    }
    user = it->second;
    // at() finds the slot because both maps are updated under the same lock.
    Slot& slot = slots_.at(user);
    // A slot in session accepts two tickets: the one last used and its successor. Say A began the
    // session and B was issued. Using B retires A, makes B current and issues C; using A again
    // retires B instead and issues C, so a client that never received B can still return.
    if (slot.HasReconnectTicket) {
      if (slot.ReconnectTicket == ticket) {
        tickets_.erase(slot.Ticket);
        slot.Ticket = ticket;
      } else {
        tickets_.erase(slot.ReconnectTicket);
      }
    }
    reconnect_ticket = NewConnectionTicket();
    slot.State = Slot::InSession;
    slot.HasReconnectTicket = true;
    slot.ReconnectTicket = reconnect_ticket;
    slot.Connected = true;
    tickets_[reconnect_ticket] = user;
  }
  logger_.Debug("User {UserGuid} connected with ticket {Ticket}, reconnects with {ReconnectTicket}", user,
                TicketFingerprint(ticket), TicketFingerprint(reconnect_ticket));
  return true;
}

void ConnectionTicketStore::OnConnectionLost(const Guid& user) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(user);
  if (it == slots_.end()) return;
  auto now = now_();
  auto window = std::chrono::duration_cast<Clock::duration>(reconnect_window_);
  // Tests the range before adding, since an overflow in the sum would be undefined. A negative
  // window is checked against the lower limit instead. Throwing here leaves the slot unchanged.
  if (window.count() < 0 ? now < TimePoint::min() - window : now > TimePoint::max() - window)
    throw ArgumentOutOfRangeException(
        "t", "The added or subtracted value results in an un-representable DateTime.");
  it->second.Connected = false;
  it->second.ReconnectDeadline = now + window;
}

void ConnectionTicketStore::Release(const Guid& user) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(user);
  if (it == slots_.end()) return;
  it->second.Connected = false;
  // No time is earlier than the minimum, so TryAdmit accepts the user again at once. The slot and
  // its tickets stay until then.
  it->second.ReconnectDeadline = TimePoint::min();
}

bool ConnectionTicketStore::Revoke(const Guid& user) {
  bool removed;
  {
    std::lock_guard lock(mutex_);
    removed = Remove(user);
  }
  if (removed) logger_.Debug("Revoked the connection tickets of user {UserGuid}", user);
  return removed;
}

void ConnectionTicketStore::RevokeAll() {
  std::lock_guard lock(mutex_);
  slots_.clear();
  tickets_.clear();
}

std::optional<ConnectionTicketStore::Slot> ConnectionTicketStore::GetSlot(const Guid& user) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(user);
  if (it == slots_.end()) return std::nullopt;
  // Returns a copy, so the caller can read it without the lock.
  return it->second;
}

}  // namespace halvern::relay::server
