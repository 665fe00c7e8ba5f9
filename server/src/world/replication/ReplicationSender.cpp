/*
 * Sends packets to players through the relay, in one of two ways. On the scheduler's owner thread
 * with no hold in place, QueueNow looks up the peers and sends at once. Otherwise a copy of the
 * packet goes to the scheduler with the recipients, and the relay sends it when that call runs.
 */
#include "halvern/server/world/replication/ReplicationSender.hpp"

#include <memory>

#include "halvern/server/network/RelayServer.hpp"

namespace halvern::relay::server::replication {

namespace {
// A scheduled call runs after the caller may have reused its packet, so it needs bytes of its own;
// the shared pointer keeps them until the call is done.
std::shared_ptr<const NetDataWriter> Copy(const NetDataWriter& packet) {
  auto copy = std::make_shared<NetDataWriter>(true, packet.Length());
  copy->Put(packet.AsSpan());
  return copy;
}
}  // namespace

bool RelayReplicationSender::SendsNow() const {
  auto& scheduler = relay_.GetScheduler();
  return scheduler.IsOnOwnerThread() && scheduler.HoldCount() <= 0;
}

// A player without a peer is logged and skipped, and the others are still served: for players 4, 7
// and 9, with 7 excepted and 9 without a peer, only 4 is a target.
void RelayReplicationSender::QueueNow(const std::vector<PlayerId>& players, std::optional<PlayerId> except,
                                      const NetDataWriter& packet, DeliveryMethod method) {
  targets_.clear();
  StateLock lock = relay_.LockState();
  const auto& peers = relay_.Context().PeersByPlayer;
  for (const PlayerId player : players) {
    if (except && player == *except) continue;
    auto it = peers.find(player);
    if (it == peers.end() || !it->second) {
      logging::LimitedLog(logger_, limiter_, player.Value())
          .Warning("Cannot send message to player {PlayerId}, peer ID not found", player);
      continue;
    }
    targets_.push_back(it->second);
  }
  // Posted after the lock, which the receive thread waits for on every
  // message; the loop's own packets keep their order on the send path.
  lock.Unlock();
  relay_.SendToPeers(targets_, packet.AsSpan(), method, false);
  targets_.clear();  // the peers are not held past the send
}

void RelayReplicationSender::SendToOne(PlayerId player, const NetDataWriter& packet, DeliveryMethod method) {
  if (SendsNow()) {
    // A member list is reused, so a single send takes the same path as many without a new list
    // each time.
    one_.assign(1, player);
    QueueNow(one_, std::nullopt, packet, method);
    return;
  }
  // The call captures the relay and not this sender, so it does not need the sender to exist when
  // it runs.
  relay_.GetScheduler().Schedule(
      [relay = &relay_](NetworkThreadContext&, PlayerId p, const std::shared_ptr<const NetDataWriter>& copy,
                        DeliveryMethod m) { relay->SendToOne(p, *copy, m); },
      player, Copy(packet), method);
}

void RelayReplicationSender::SendToMany(const std::vector<PlayerId>& players, std::optional<PlayerId> except,
                                        const NetDataWriter& packet, DeliveryMethod method) {
  if (SendsNow()) {
    QueueNow(players, except, packet, method);
    return;
  }
  // The exception travels as an optional, so one scheduled call serves both forms of the relay's
  // send.
  relay_.GetScheduler().Schedule(
      [relay = &relay_](NetworkThreadContext&, const std::vector<PlayerId>& list, std::optional<PlayerId> but,
                        const std::shared_ptr<const NetDataWriter>& copy, DeliveryMethod m) {
        if (but)
          relay->SendToAllExcept(list, *but, *copy, m);
        else
          relay->SendToAll(list, *copy, m);
      },
      players, except, Copy(packet), method);
}

std::optional<std::int32_t> RelayReplicationSender::MaxPacketSize(DeliveryMethod method) const {
  return relay_.GetMaxPacketSize(method);
}

}  // namespace halvern::relay::server::replication
