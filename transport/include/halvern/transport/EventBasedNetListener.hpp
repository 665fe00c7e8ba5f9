#pragma once
// The listener whose four events carry everything the manager reports.
// Subscribe with Add (which returns a token) and detach with Remove, from any
// thread.
#include <cstdint>

#include "halvern/native/Event.hpp"
#include "halvern/transport/ConnectionRequest.hpp"
#include "halvern/transport/NetPacketReader.hpp"
#include "halvern/transport/NetPeer.hpp"
#include "halvern/transport/Types.hpp"

namespace halvern::transport {

class EventBasedNetListener {
 public:
  Event<const ConnectionRequestPtr&> ConnectionRequestEvent;
  Event<const NetPeerPtr&> PeerConnectedEvent;
  Event<const NetPeerPtr&, const DisconnectInfo&> PeerDisconnectedEvent;
  // peer, reader (positioned at the message), channel, delivery method
  Event<const NetPeerPtr&, NetPacketReader&, std::uint8_t, DeliveryMethod> NetworkReceiveEvent;

  // Detach every handler of every event.
  void ClearAll() {
    ConnectionRequestEvent.Clear();
    PeerConnectedEvent.Clear();
    PeerDisconnectedEvent.Clear();
    NetworkReceiveEvent.Clear();
  }
};

}  // namespace halvern::transport
