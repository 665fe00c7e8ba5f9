#pragma once
// The delta sender of one networked mod component, in the synchronizer's
// "Send" group beside the built-in senders and over their routing core
// (DeltaSendRouter: scopes in order, recipients per packet). Per scope and
// owner it asks the mod for each entity's change (0 bytes: unchanged) and
// writes EcsDelta packets with the built-in header; the others get every
// change, the owner only those made through the mod API. Every owner is
// served (no 32-player limit). With a packet size limit the records are
// split between packets, and a record that fits none goes alone, reliable.
// Loop thread; writers and the scratch buffer are per thread.
#include <cstdint>
#include <optional>
#include <vector>

#include "halvern/mods/UnifiedComponentRegistry.hpp"
#include "halvern/replication/CachedScopeQueries.hpp"
#include "halvern/replication/NetworkedComponentId.hpp"
#include "halvern/replication/QueryCacheHelper.hpp"
#include "halvern/server/world/replication/DeltaSendRouter.hpp"
#include "kelpie/ecs/Query.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::relay::server::mods {

class SendModComponentDeltaSystem final : public kelpie::engine::ecs::BaseSystem,
                                          public api::multiplayer::ICachedScopeQueries {
 public:
  using ScopeQuery = kelpie::engine::ecs::ArchetypeQuery<api::multiplayer::MetadataComponent>;

  SendModComponentDeltaSystem(kelpie::engine::ecs::EntityStore& store, replication::DeltaSendRouter& router,
                              api::multiplayer::NetworkedComponentId id, transport::DeliveryMethod delivery,
                              UnifiedComponentRegistry::Entry entry, std::string name);

  void OnUpdateGroup() override;
  api::multiplayer::NetworkedComponentId ComponentId() const noexcept { return id_; }
  std::size_t CachedScopeQueries() const noexcept override {
    return static_cast<std::size_t>(scope_queries_.Count());
  }

 private:
  void CollectOwners();
  void SendScope(const api::multiplayer::SendContext& context);
  void SendForOwner(ScopeQuery& query, api::PlayerId owner, const api::multiplayer::SendContext& context,
                    std::optional<std::int32_t> limit);
  void Flush(transport::NetDataWriter& packet, const api::multiplayer::SendContext& context,
             api::PlayerId owner, bool to_owner);
  void ResetWriter(transport::NetDataWriter& writer) const;
  std::unique_ptr<ScopeQuery> MakeScopeQuery(const api::multiplayer::SendContext& context) const;

  kelpie::engine::ecs::EntityStore& store_;
  replication::DeltaSendRouter& router_;
  api::multiplayer::NetworkedComponentId id_;
  transport::DeliveryMethod delivery_;
  UnifiedComponentRegistry::Entry entry_;
  ScopeQuery all_;
  api::multiplayer::QueryCacheHelper<api::multiplayer::SendContext, kelpie::engine::ecs::Entity, ScopeQuery>
      scope_queries_;
  std::vector<api::PlayerId> owners_;
  std::vector<std::uint64_t> seen_;  // bit per player id of owners_
};

}  // namespace halvern::relay::server::mods
