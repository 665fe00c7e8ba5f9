#include "halvern/server/world/ServerNetworkedStateSynchronizer.hpp"

#include "halvern/replication/ComponentWriteContext.hpp"
#include "halvern/replication/DeltaApplyContext.hpp"
#include "halvern/server/network/RelayProtocol.hpp"

namespace halvern::relay::server {

namespace {
namespace mp = api::multiplayer;
thread_local bool tls_applying_remote = false;

struct ApplyingRemote {
  ApplyingRemote() noexcept { tls_applying_remote = true; }
  ~ApplyingRemote() { tls_applying_remote = false; }
  ApplyingRemote(const ApplyingRemote&) = delete;
  ApplyingRemote& operator=(const ApplyingRemote&) = delete;
};
}  // namespace

ServerNetworkedStateSynchronizer::ServerNetworkedStateSynchronizer(
    RelayServer& relay, mp::NetworkedComponentJobRegistry& jobs, ServerEcsUpdateLoop& loop,
    IServerNetworkTime& time, mp::IChangeTrackingStore& change_tracking, logging::Logger logger)
    : relay_(relay),
      jobs_(jobs),
      loop_(loop),
      time_(time),
      change_tracking_(change_tracking),
      logger_(std::move(logger)) {
  // Network thread: the unread bytes are copied and the apply goes to the loop thread.
  delta_handler_ = std::make_shared<const MessageHandler>(
      [this](NetworkThreadContext&, const ServerEventHeader& header, NetDataReader& reader) {
        ServerEcsStoreBinding* binding = loop_.StoreBinding();
        if (binding == nullptr) return;
        auto& scheduler = binding->Scheduler();
        scheduler.Schedule(
            [this](kelpie::engine::ecs::CommandBuffer&, const std::shared_ptr<NetDataReader>& safe,
                   api::PlayerId sender) { ApplyDelta(*safe, sender); },
            scheduler.MakeSafe(reader), header.Sender);
      });
  relay_.AddBuiltInMessageHandler(static_cast<std::uint16_t>(RelayMessageCode::EcsDelta), delta_handler_);
}

ServerNetworkedStateSynchronizer::~ServerNetworkedStateSynchronizer() {
  relay_.RemoveBuiltInMessageHandler(static_cast<std::uint16_t>(RelayMessageCode::EcsDelta), delta_handler_);
}

bool ServerNetworkedStateSynchronizer::IsApplyingRemote() noexcept { return tls_applying_remote; }

void ServerNetworkedStateSynchronizer::ApplyDelta(transport::NetDataReader& reader, api::PlayerId sender) {
  ApplyingRemote applying;
  try {
    const std::uint32_t last_observed = reader.GetUInt();
    auto authoritative = mp::DeltaApplyContext::WithAuthoritativeSender(sender);
    auto context = mp::ComponentWriteContext::EnterServerApplyDelta(time_.GetCurrentTime(), last_observed,
                                                                    &change_tracking_);
    jobs_.ApplyDelta(reader);
  } catch (const std::exception& error) {
    Refused(sender, error);
  }
}

void ServerNetworkedStateSynchronizer::Refused(api::PlayerId sender, const std::exception& error) {
  logging::LimitedLog(logger_, refusal_limiter_, sender.Value())
      .Warning("Dropping delta from client {Sender}: {Reason}", sender, std::string_view(error.what()));
}

}  // namespace halvern::relay::server
