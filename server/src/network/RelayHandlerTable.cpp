// The handler table: built-in and server RPC handlers by message code, copied
// on change so the switch calls a snapshot without holding the table's lock.
#include "halvern/server/network/RelayServer.hpp"

#include <algorithm>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server {

void RelayServer::RequireBuiltIn(std::uint16_t code) {
  if (code > kMaxBuiltInEvent)
    throw ArgumentOutOfRangeException("eventCode", "Built-in codes end at MaxBuiltInEvent.");
}

void RelayServer::RequireCustom(std::uint16_t code) {
  if (code < kMinAnyCustomEvent)
    throw ArgumentOutOfRangeException("eventCode", "Mod codes start at MinAnyCustomEvent.");
}

namespace {
using HandlerList = std::vector<MessageHandlerPtr>;
}

// Handler lists are copied on change, so the switch calls a snapshot.
void RelayServer::Combine(std::uint16_t code, const MessageHandlerPtr& handler) {
  // A published list is not edited in place, because a receive may be walking it without the lock.
  // A call already under way finishes on the old list, so a handler just removed can still run
  // once more. Adding the same handler twice lists it twice, and it is called twice.
  auto next = std::make_shared<HandlerList>();
  if (auto it = message_handlers_.find(code); it != message_handlers_.end()) *next = *it->second;
  next->push_back(handler);
  message_handlers_[code] = std::move(next);
}

bool RelayServer::Remove(std::uint16_t code, const MessageHandlerPtr& handler) {
  auto it = message_handlers_.find(code);
  if (it == message_handlers_.end()) return false;
  auto next = std::make_shared<HandlerList>(*it->second);
  auto pos = std::find(next->rbegin(), next->rend(), handler);  // the latest registration goes first
  if (pos == next->rend()) return false;
  // base() of a reverse iterator points one past its element, hence the std::next. With [A, B, A]
  // and A to remove, pos is at index 2, std::next(pos).base() is index 2 as well, and [A, B] is
  // left.
  next->erase(std::next(pos).base());
  // No empty list is stored here, so HandleMessage takes a missing entry to mean that nobody
  // handles the code.
  if (next->empty())
    message_handlers_.erase(it);
  else
    it->second = std::move(next);
  return true;
}

void RelayServer::AddBuiltInMessageHandler(std::uint16_t code, const MessageHandlerPtr& handler) {
  RequireBuiltIn(code);
  std::unique_lock lock(handlers_mutex_);
  Combine(code, handler);
}

void RelayServer::RemoveBuiltInMessageHandler(std::uint16_t code, const MessageHandlerPtr& handler) {
  RequireBuiltIn(code);
  std::unique_lock lock(handlers_mutex_);
  Remove(code, handler);
}

void RelayServer::AddServerRpcMessageHandler(std::uint16_t code, const ServerRpcHandlerPtr& handler) {
  RequireCustom(code);
  std::unique_lock lock(handlers_mutex_);
  // One wrapper serves every code of a handler, since Remove compares pointers and would not find
  // a freshly made one. The wrapper also holds the handler, so the address used as key cannot be
  // reused while the entry stands.
  auto& [wrapper, count] = rpc_wrappers_[handler.get()];
  if (!wrapper) {
    ServerRpcHandlerPtr inner = handler;
    wrapper =
        std::make_shared<const MessageHandler>([inner](NetworkThreadContext&, const ServerEventHeader& header,
                                                       NetDataReader& reader) { (*inner)(header, reader); });
  }
  ++count;
  // RemoveServerRpcMessageHandler leaves this mark, so a code whose last handler is gone is logged
  // as unhandled and not relayed to players.
  server_rpc_codes_[code] = true;
  Combine(code, wrapper);
}

void RelayServer::RemoveServerRpcMessageHandler(std::uint16_t code, const ServerRpcHandlerPtr& handler) {
  RequireCustom(code);
  std::unique_lock lock(handlers_mutex_);
  auto w = rpc_wrappers_.find(handler.get());
  // The count falls only when a registration was really taken out, so a wrong code cannot drop a
  // wrapper still in use.
  if (w == rpc_wrappers_.end() || !Remove(code, w->second.first)) return;
  if (--w->second.second == 0) rpc_wrappers_.erase(w);
}

// Counts the registrations of the handler over all its codes, not the wrappers, of which it has at
// most one.
int RelayServer::RpcWrapperCount(const ServerRpcHandlerPtr& handler) const {
  std::shared_lock lock(handlers_mutex_);
  auto w = rpc_wrappers_.find(handler.get());
  return w == rpc_wrappers_.end() ? 0 : w->second.second;
}

}  // namespace halvern::relay::server
