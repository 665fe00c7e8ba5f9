#pragma once
// How server replication hands packets to the network. Loop thread. The
// relay's form sends at once when called on the relay scheduler's thread
// with no hold active; otherwise it queues the send with its own copy of the
// packet and the recipient list, never the caller's writer (the senders
// rewrite their writers as soon as a call returns). Sent at once, a packet
// is queued to its peers without waking the transport: the loop wakes it
// once at the end of the tick, so the transport's pass does not fight the
// update for the peers' locks while an update queues thousands of packets.
#include <cstdint>
#include <optional>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"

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
  explicit RelayReplicationSender(
      RelayServer& relay, logging::Logger logger = logging::GetLogger("Halvern.Relay.Server.Replication"))
      : relay_(relay), logger_(std::move(logger)) {}
  void SendToOne(PlayerId player, const NetDataWriter& packet, DeliveryMethod method) override;
  void SendToMany(const std::vector<PlayerId>& players, std::optional<PlayerId> except,
                  const NetDataWriter& packet, DeliveryMethod method) override;
  std::optional<std::int32_t> MaxPacketSize(DeliveryMethod method) const override;

 private:
  bool SendsNow() const;
  void QueueNow(const std::vector<PlayerId>& players, std::optional<PlayerId> except,
                const NetDataWriter& packet, DeliveryMethod method);

  RelayServer& relay_;
  logging::Logger logger_;
  logging::LogRateLimiter limiter_;
  std::vector<transport::NetPeerPtr> targets_;  // reused, loop thread
  std::vector<PlayerId> one_;
};

}  // namespace halvern::relay::server::replication
