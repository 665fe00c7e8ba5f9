#pragma once
// Passes eleven server-state events to the mods' native handlers as
// (kind, 552-byte payload). Subscribed to the server state only while at
// least one handler is registered. Handlers are added and removed from any
// thread (one lock); events are raised and handlers called on the loop
// thread, over a snapshot of the list, so a handler may unsubscribe itself.
#include <memory>
#include <mutex>
#include <vector>

#include "halvern/native/Event.hpp"
#include "halvern/replication/ModInterop.hpp"

namespace halvern::relay::server {
class ServerState;
}

namespace halvern::relay::server::mods {

namespace interop = api::multiplayer::interop;

class ServerEventForwarder {
 public:
  explicit ServerEventForwarder(ServerState& state) : state_(state) {}
  ~ServerEventForwarder();
  ServerEventForwarder(const ServerEventForwarder&) = delete;
  ServerEventForwarder& operator=(const ServerEventForwarder&) = delete;

  // Attaches on the first handler.
  void Subscribe(interop::ServerEventHandlerDelegate handler);
  // False when the handler was not subscribed; detaches after the last one.
  bool Unsubscribe(interop::ServerEventHandlerDelegate handler);
  bool IsAttached() const;
  std::size_t HandlerCount() const;

 private:
  using List = std::vector<interop::ServerEventHandlerDelegate>;
  void Attach();
  void Detach();
  void Forward(interop::ServerEventKind kind, const interop::ServerEventPayload& payload) const;

  ServerState& state_;
  mutable std::mutex mutex_;
  std::shared_ptr<const List> handlers_ = std::make_shared<const List>();
  std::vector<std::function<void()>> detach_;
};

}  // namespace halvern::relay::server::mods
