#pragma once
// How server replication hands packets to the network. Loop thread. The
// relay's form sends at once when called on the relay scheduler's thread
// with no hold active; otherwise it queues the send with its own copy of the
// packet and the recipient list, never the caller's writer (the senders
// rewrite their writers as soon as a call returns).
#include <cstdint>
#include <optional>
#include <vector>

#include "halvern/api/PlayerId.hpp"
#include "halvern/transport/NetDataWriter.hpp"
#include "halvern/transport/NetManager.hpp"

namespace halvern::relay::server {
class RelayServer;
}

namespace halvern::relay::server::replication {

using api::PlayerId;
using transport::DeliveryMethod;
using transport::NetDataWriter;

class IReplicationSender {
 public:
  virtual ~IReplicationSender() = default;
  virtual void SendToOne(PlayerId player, const NetDataWriter& packet, DeliveryMethod method) = 0;
  // Every listed player but `except`.
  virtual void SendToMany(const std::vector<PlayerId>& players, std::optional<PlayerId> except,
                          const NetDataWriter& packet, DeliveryMethod method) = 0;
  // The largest packet for the method; none for no limit.
  virtual std::optional<std::int32_t> MaxPacketSize(DeliveryMethod method) const = 0;
};

class RelayReplicationSender final : public IReplicationSender {
 public:
  explicit RelayReplicationSender(RelayServer& relay) : relay_(relay) {}
  void SendToOne(PlayerId player, const NetDataWriter& packet, DeliveryMethod method) override;
  void SendToMany(const std::vector<PlayerId>& players, std::optional<PlayerId> except,
                  const NetDataWriter& packet, DeliveryMethod method) override;
  std::optional<std::int32_t> MaxPacketSize(DeliveryMethod method) const override;

 private:
  bool SendsNow() const;
  RelayServer& relay_;
};

}  // namespace halvern::relay::server::replication
