#include "halvern/server/world/replication/ReplicationSender.hpp"

#include <memory>

#include "halvern/server/network/RelayServer.hpp"

namespace halvern::relay::server::replication {

namespace {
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

void RelayReplicationSender::SendToOne(PlayerId player, const NetDataWriter& packet, DeliveryMethod method) {
  if (SendsNow()) {
    relay_.SendToOne(player, packet, method);
    return;
  }
  relay_.GetScheduler().Schedule(
      [relay = &relay_](NetworkThreadContext&, PlayerId p, const std::shared_ptr<const NetDataWriter>& copy,
                        DeliveryMethod m) { relay->SendToOne(p, *copy, m); },
      player, Copy(packet), method);
}

void RelayReplicationSender::SendToMany(const std::vector<PlayerId>& players, std::optional<PlayerId> except,
                                        const NetDataWriter& packet, DeliveryMethod method) {
  if (SendsNow()) {
    if (except)
      relay_.SendToAllExcept(players, *except, packet, method);
    else
      relay_.SendToAll(players, packet, method);
    return;
  }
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
