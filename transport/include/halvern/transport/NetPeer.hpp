#pragma once
// One remote end of a connection. Peers are created by the manager (an
// accepted request on a server, Connect on a client) and shared with the
// application; every operation is safe from any thread.
#include <cstdint>
#include <memory>
#include <span>

#include "halvern/transport/NetDataWriter.hpp"
#include "halvern/transport/NetEndPoint.hpp"
#include "halvern/transport/Types.hpp"

namespace halvern::transport {

class NetManager;
namespace detail {
struct PeerState;
class ManagerCore;
}  // namespace detail

class NetPeer : public std::enable_shared_from_this<NetPeer> {
 public:
  ~NetPeer();
  NetPeer(const NetPeer&) = delete;
  NetPeer& operator=(const NetPeer&) = delete;

  // Signed 32-bit, reused after the peer is gone.
  int Id() const noexcept { return id_; }
  const NetEndPoint& EndPoint() const noexcept { return end_point_; }
  // The manager that made the peer; valid while that manager lives.
  NetManager& Manager() const noexcept;
  ConnectionState State() const noexcept;
  // The 2-bit connection number this connection's packets carry.
  std::uint8_t ConnectionNumber() const noexcept;
  // Identifies the connection (chosen by the connecting side).
  std::int64_t ConnectTime() const noexcept;

  // Largest datagram payload to this peer, raised by MTU discovery.
  int Mtu() const noexcept;
  // Largest message that fits one packet of the method.
  int GetMaxSinglePacketSize(DeliveryMethod method) const noexcept { return Mtu() - HeaderSize(method); }
  // Half the smoothed round-trip time, and the round-trip time itself, in ms.
  int Ping() const noexcept;
  int RoundTripTime() const noexcept;
  // Milliseconds since anything was last received from the peer.
  std::int64_t TimeSinceLastPacket() const noexcept;

  // Sends the writer's bytes 0..Length on channel 0 (or the given channel).
  void Send(const NetDataWriter& writer, DeliveryMethod method);
  void Send(const NetDataWriter& writer, std::uint8_t channel, DeliveryMethod method);
  void Send(std::span<const std::uint8_t> data, DeliveryMethod method);
  void Send(std::span<const std::uint8_t> data, std::uint8_t channel, DeliveryMethod method);
  // Queues data[start, start+length) for sending. Reliable ordered and
  // unordered messages larger than one packet are fragmented; the other
  // methods throw TooBigPacketException for them. Dropped when the peer is
  // not connected. The bytes are copied; the caller may reuse its buffer.
  void SendInternal(const std::uint8_t* data, int start, int length, std::uint8_t channel,
                    DeliveryMethod method);

  // Graceful disconnect: the remote side sees RemoteConnectionClose with the data.
  void Disconnect();
  void Disconnect(const NetDataWriter& writer);
  void Disconnect(std::span<const std::uint8_t> data);

  // The local disconnect (kicks and drops): starts a graceful disconnect
  // carrying data[start, start+length) in the disconnect packet, or with force
  // forgets the peer without a packet. When the peer had been connected the
  // connected-peer count drops by one. When something was shut down the
  // disconnect event is raised with DisconnectPeerCalled (at once, on this
  // thread, with unsynced events). A peer already shutting down gives None.
  ShutdownResult Shutdown(const std::uint8_t* data, int start, int length, bool force);

  // Reliable messages queued or in flight, per channel and ordering.
  int GetPacketsCountInReliableQueue(std::uint8_t channel, bool ordered) const;

 private:
  friend class detail::ManagerCore;
  NetPeer(const std::shared_ptr<detail::ManagerCore>& core, int id, const NetEndPoint& end_point);

  std::weak_ptr<detail::ManagerCore> core_;  // peers may outlive their manager
  NetManager* manager_;
  const int id_;
  const NetEndPoint end_point_;
  std::unique_ptr<detail::PeerState> state_;
};

using NetPeerPtr = std::shared_ptr<NetPeer>;

}  // namespace halvern::transport
