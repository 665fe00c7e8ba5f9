#pragma once
// The small value types of the transport: delivery methods, disconnect
// reasons, connection states and what a disconnect event carries.
#include <cstdint>
#include <string>
#include <string_view>

#include "halvern/logging/Log.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/transport/NetDataReader.hpp"

namespace halvern::transport {

// One byte on the wire (the low two bits of the channel byte for the four
// channelled methods).
enum class DeliveryMethod : std::uint8_t {
  ReliableUnordered = 0,
  Sequenced = 1,
  ReliableOrdered = 2,
  ReliableSequenced = 3,
  Unreliable = 4,
};

constexpr std::string_view ToString(DeliveryMethod method) noexcept {
  switch (method) {
    case DeliveryMethod::ReliableUnordered:
      return "ReliableUnordered";
    case DeliveryMethod::Sequenced:
      return "Sequenced";
    case DeliveryMethod::ReliableOrdered:
      return "ReliableOrdered";
    case DeliveryMethod::ReliableSequenced:
      return "ReliableSequenced";
    case DeliveryMethod::Unreliable:
      return "Unreliable";
  }
  return "Unknown";
}
inline logging::LogValue ToLogValue(DeliveryMethod method) { return std::string(ToString(method)); }

constexpr bool IsReliable(DeliveryMethod method) noexcept {
  return method == DeliveryMethod::ReliableUnordered || method == DeliveryMethod::ReliableOrdered ||
         method == DeliveryMethod::ReliableSequenced;
}

// Header bytes a packet of the method carries before the application's data.
inline constexpr int kUnreliableHeaderSize = 1;
inline constexpr int kChanneledHeaderSize = 4;
constexpr int HeaderSize(DeliveryMethod method) noexcept {
  return method == DeliveryMethod::Unreliable ? kUnreliableHeaderSize : kChanneledHeaderSize;
}

// Why a peer went away. A 32-bit enumeration, values 0 to 11 in this order.
enum class DisconnectReason : std::int32_t {
  ConnectionFailed = 0,
  Timeout = 1,
  HostUnreachable = 2,
  NetworkUnreachable = 3,
  RemoteConnectionClose = 4,
  DisconnectPeerCalled = 5,
  ConnectionRejected = 6,
  InvalidProtocol = 7,
  UnknownHost = 8,
  Reconnect = 9,
  PeerToPeerConnection = 10,
  PeerNotFound = 11,
};

constexpr std::string_view ToString(DisconnectReason reason) noexcept {
  switch (reason) {
    case DisconnectReason::ConnectionFailed:
      return "ConnectionFailed";
    case DisconnectReason::Timeout:
      return "Timeout";
    case DisconnectReason::HostUnreachable:
      return "HostUnreachable";
    case DisconnectReason::NetworkUnreachable:
      return "NetworkUnreachable";
    case DisconnectReason::RemoteConnectionClose:
      return "RemoteConnectionClose";
    case DisconnectReason::DisconnectPeerCalled:
      return "DisconnectPeerCalled";
    case DisconnectReason::ConnectionRejected:
      return "ConnectionRejected";
    case DisconnectReason::InvalidProtocol:
      return "InvalidProtocol";
    case DisconnectReason::UnknownHost:
      return "UnknownHost";
    case DisconnectReason::Reconnect:
      return "Reconnect";
    case DisconnectReason::PeerToPeerConnection:
      return "PeerToPeerConnection";
    case DisconnectReason::PeerNotFound:
      return "PeerNotFound";
  }
  return "Unknown";
}
inline logging::LogValue ToLogValue(DisconnectReason reason) { return std::string(ToString(reason)); }

// Peer states; a flag set so that GetPeersNonAlloc can ask for several.
enum class ConnectionState : std::uint8_t {
  Outgoing = 1 << 1,  // a client peer waiting for the server's accept
  Connected = 1 << 2,
  ShutdownRequested = 1 << 3,  // disconnect sent, waiting for its acknowledgement
  Disconnected = 1 << 4,
  Any = Outgoing | Connected | ShutdownRequested,
};
constexpr ConnectionState operator|(ConnectionState a, ConnectionState b) noexcept {
  return static_cast<ConnectionState>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool HasAny(ConnectionState set, ConnectionState state) noexcept {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(state)) != 0;
}

// What a disconnect event carries. AdditionalData reads the data of the
// remote side's disconnect or reject packet (empty otherwise); it is valid
// only while the handler runs.
struct DisconnectInfo {
  DisconnectReason Reason = DisconnectReason::ConnectionFailed;
  int SocketErrorCode = 0;  // errno of the failed socket operation, 0 when none
  NetDataReader AdditionalData;
};

// Result of NetPeer::Shutdown.
enum class ShutdownResult : std::uint8_t {
  None,          // nothing to shut down (already shutting down or gone)
  Success,       // shut down; the peer had not been connected
  WasConnected,  // shut down; the peer had been connected
};

// A send the peer cannot take: a payload larger than one packet for a method
// that is never fragmented.
class TooBigPacketException : public InvalidOperationException {
 public:
  explicit TooBigPacketException(const std::string& message) : InvalidOperationException(message) {}
};

}  // namespace halvern::transport
