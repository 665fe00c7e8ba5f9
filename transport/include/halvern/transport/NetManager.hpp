#pragma once
// The manager of one UDP endpoint: its sockets, its peers and the threads that
// drive them. A server starts it on a port and answers connection requests; a
// client starts it on port 0 and calls Connect.
//
// Threads: one receive thread per socket reads datagrams in batches and
// handles them (with ReceiveThreads above one, several IPv4 sockets share
// the port, and the kernel keeps each peer on one of them); the logic
// thread "LogicThread" resends, acknowledges, pings, probes the MTU, times
// peers out and sends what is queued, every UpdateTime ms or at once when
// TriggerUpdate is called. With LogicThreads above one, each such thread
// (all named "LogicThread") does that for its share of the peers (by peer
// id), so a peer's packets still leave in order and its
// time-out is raised on the thread that owns it. With UnsyncedEvents the events
// are raised on those threads (and on the thread that calls Accept or a
// local disconnect); otherwise they are queued for PollEvents.
//
// Manual mode (Start with manual_mode) runs no thread at all: the owner
// drives the manager from one thread at a time with ManualReceive (what the
// receive threads do, without blocking) and ManualUpdate (what the logic
// threads do on waking), typically waiting on Sockets() with poll or epoll
// for many managers at once. Events are then raised (or queued) on the
// thread inside those calls. The other calls (Send, Connect, PollEvents,
// TriggerUpdate, disconnects, peer access) may come from any thread in
// both modes; Start and Stop from the owner's thread, never from inside an
// event.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "halvern/transport/ConnectionRequest.hpp"
#include "halvern/transport/EventBasedNetListener.hpp"
#include "halvern/transport/NetDataWriter.hpp"
#include "halvern/transport/NetEndPoint.hpp"
#include "halvern/transport/NetPeer.hpp"
#include "halvern/transport/NetSettings.hpp"
#include "halvern/transport/NetStatistics.hpp"
#include "halvern/transport/Types.hpp"

namespace halvern::transport {

namespace detail {
class ManagerCore;
}

// One message of SendBatchToPeers: its bytes (read during the call only) and
// the one peer of the batch's peers it does not go to (none when null).
struct BatchedMessage {
  std::span<const std::uint8_t> data;
  const NetPeer* except = nullptr;
};

inline constexpr std::string_view kIPv4Any = "0.0.0.0";
inline constexpr std::string_view kIPv6Any = "::";

class NetManager {
 public:
  // The listener must outlive the manager.
  explicit NetManager(EventBasedNetListener& listener, NetSettings settings = {});
  ~NetManager();  // stops (with disconnect messages) when still running
  NetManager(const NetManager&) = delete;
  NetManager& operator=(const NetManager&) = delete;

  NetSettings& Settings() noexcept;
  const NetSettings& Settings() const noexcept;
  // Cumulative counters (filled when EnableStatistics is on).
  const NetStatistics& Statistics() const noexcept;

  // Binds the sockets (IPv4 address, IPv6 address, port; 0 picks a free port)
  // and starts the logic and receive threads, or with manual_mode none.
  // False when a socket cannot be bound or the manager is already running.
  // A port outside 0..65535 throws ArgumentOutOfRangeException.
  bool Start(std::string_view address_ipv4, std::string_view address_ipv6, int port, bool manual_mode);
  bool Start(int port = 0) { return Start(kIPv4Any, kIPv6Any, port, false); }
  // Shuts every peer down (sending each a disconnect message when asked)
  // without disconnect events, closes the sockets and stops the threads.
  // Does nothing when not running.
  void Stop(bool send_disconnect_messages = true);
  bool IsRunning() const noexcept;
  // The bound port (useful after Start(0)); 0 when not running.
  int LocalPort() const noexcept;
  // The bound sockets, IPv4 then IPv6 (-1 where there is none; both -1 when
  // not running): a manual owner waits on them for datagrams.
  std::array<int, 2> Sockets() const noexcept;

  // Manual mode, on one thread at a time and never from inside an event they
  // raise (both throw InvalidOperationException then, or when the manager is
  // not running in manual mode). ManualReceive handles the datagrams waiting
  // on the sockets (a bounded number of batches per socket: a socket left
  // readable has more) and returns how many it read; it never blocks.
  // ManualUpdate runs the logic pass when one is due (every UpdateTime ms,
  // or after TriggerUpdate) and otherwise sends for the peers an ack let
  // send; it returns at once when there is neither. It returns the
  // microseconds until the next pass is due: call it again by then (and
  // after TriggerUpdate, so that what was queued leaves), since resends,
  // pings and time-outs ride on it.
  int ManualReceive();
  std::int64_t ManualUpdate();

  // Connects to a server; the writer's bytes travel in the connect request.
  // The peer is Outgoing until the server accepts (PeerConnectedEvent) or
  // the attempt fails (PeerDisconnectedEvent). Throws InvalidOperationException
  // when not running, ArgumentException for an address that does not parse.
  NetPeerPtr Connect(std::string_view address, int port, const NetDataWriter& connection_data);
  NetPeerPtr Connect(std::string_view address, int port, std::span<const std::uint8_t> connection_data);
  NetPeerPtr Connect(const NetEndPoint& target, std::span<const std::uint8_t> connection_data);

  // Dispatches up to max_events queued events (0: all) to the listener on
  // the calling thread; returns at once with UnsyncedEvents.
  void PollEvents(int max_events = 0);
  // The update event: wakes the logic threads that packets were queued for
  // since the last call, so that they leave now (in manual mode: with the
  // next ManualUpdate); a thread nothing was queued for keeps its period.
  void TriggerUpdate() noexcept;

  // One message to each of peers (a fan-out): checked and planned once,
  // then queued to each peer under its own lock. A peer it cannot go to is
  // skipped; the first such error is thrown after the others are served.
  void SendToPeers(std::span<const NetPeerPtr> peers, std::span<const std::uint8_t> data,
                   DeliveryMethod method);
  void SendToPeers(std::span<const NetPeerPtr> peers, std::span<const std::uint8_t> data,
                   std::uint8_t channel, DeliveryMethod method);
  // Several messages to the same peers, each peer getting them in order:
  // what SendToPeers for each in turn sends, byte for byte, but each peer's
  // lock is taken once for a run of messages, not once per message (a
  // relay's events to one area). Errors as SendToPeers.
  void SendBatchToPeers(std::span<const NetPeerPtr> peers, std::span<const BatchedMessage> messages,
                        DeliveryMethod method);

  // Peer access, under the peer-list read lock.
  NetPeerPtr FirstPeer() const;  // the oldest peer, none when there is none
  void ForEachPeer(const std::function<void(const NetPeerPtr&)>& action) const;
  void GetPeersNonAlloc(std::vector<NetPeerPtr>& peers, ConnectionState state) const;
  NetPeerPtr GetPeerById(int id) const;  // the peer table, indexed by peer id
  int ConnectedPeersCount() const noexcept;
  // Out-of-order and reassembly bytes held for all peers together (a peer
  // that goes gives its share back).
  std::int64_t ReceiveBufferBytes() const noexcept;

  // Local disconnects (see NetPeer::Shutdown).
  void DisconnectPeer(const NetPeerPtr& peer);
  void DisconnectPeer(const NetPeerPtr& peer, std::span<const std::uint8_t> data);
  void DisconnectPeerForce(const NetPeerPtr& peer);
  void DisconnectAll();

  detail::ManagerCore& Core() noexcept { return *core_; }

 private:
  std::shared_ptr<detail::ManagerCore> core_;
};

}  // namespace halvern::transport
