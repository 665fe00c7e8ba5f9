#pragma once
// One event on its way to the listener: raised at once (unsynced events) or
// queued for PollEvents. A received message either owns its packet or points
// into the receive buffer, valid until the batch's events are out.
#include <cstdint>

#include "PacketPool.hpp"
#include "halvern/transport/ConnectionRequest.hpp"
#include "halvern/transport/NetPeer.hpp"
#include "halvern/transport/Types.hpp"

namespace halvern::transport::detail {

struct NetEvent {
  enum class Type : std::uint8_t { Request, Connect, Disconnect, Receive };
  Type type = Type::Receive;
  NetPeerPtr peer;
  ConnectionRequestPtr request;
  PacketPtr packet;  // message or disconnect data
  // Or bytes in the receive buffer, valid until the batch's events are out.
  const std::uint8_t* raw = nullptr;
  int raw_size = 0;
  int offset = 0;
  std::uint8_t channel = 0;
  DeliveryMethod method = DeliveryMethod::Unreliable;
  DisconnectReason reason = DisconnectReason::ConnectionFailed;
  int socket_error = 0;
};

}  // namespace halvern::transport::detail
