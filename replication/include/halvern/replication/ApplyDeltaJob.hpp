#pragma once
// Applies the entries of one delta packet of T (the caller has read the
// message code, the time and the component id). Entries run to the end of
// the message, each a NetworkId and T's delta body; the list ends when fewer
// than two bytes remain.
//
// With an authoritative sender (a client's packet) an entry is applied only
// to an entity that sender owns, and never to a server-authoritative T.
// Without one every entry for an existing entity is applied. Entries for the
// local player's entities move their dirty bits into the changed-from-API
// mask, so the change is not sent on as a network change. A non-indexed T
// missing on its entity ends the packet; an indexed T is added.
//
// Untrusted input: each body is first decoded into a throw-away value, so a
// malformed entry fails before its entity changes; a client's packet logs at
// most one line, limited per sender (ClientInputLog.hpp).
#include <cstdint>
#include <optional>

#include "halvern/replication/ClientInputLog.hpp"
#include "halvern/replication/DeltaApplyContext.hpp"
#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/PredictionDeltaHooks.hpp"

namespace halvern::api::multiplayer {

template <class T>
class ApplyDeltaJob final : public IReaderJob {
 public:
  static constexpr bool IsServerAuthoritative = job_detail::ServerAuthoritativeOf<T>();
  static constexpr bool IsIndexedComponent = job_detail::kIsIndexedComponent<T>;

  ApplyDeltaJob(INetworkedEntityManager& entity_manager, const IPlayerIdProvider& player_id_provider,
                const PredictionDeltaHooksFor<T>& hooks, logging::Logger logger)
      : entity_manager_(entity_manager),
        player_id_provider_(player_id_provider),
        hooks_(hooks),
        logger_(std::move(logger)) {}

  void Execute(transport::NetDataReader& reader) override {
    const std::optional<PlayerId> sender = DeltaApplyContext::AuthoritativeSender();
    const PlayerId local = player_id_provider_.GetPlayerId();
    T& scratch = job_detail::ThreadScratch<T, ApplyDeltaJob>();
    NetworkId id;
    bool refused_logged = false;
    while (TryGetNetworkId(reader, id)) {
      const int body = reader.Position();
      scratch.ReadDelta(reader);
      Entity entity;
      if (!entity_manager_.TryGetEntityByNetworkId(id, entity)) continue;
      const PlayerId owner = entity.GetComponent<MetadataComponent>().Owner();
      if (sender) {
        if (owner != *sender) continue;
        if constexpr (IsServerAuthoritative) {
          // One line per packet, and those limited per sender.
          if (!refused_logged) {
            ClientInputLog(logger_).Warning(
                "Dropping delta for server-authoritative {Component} entity {NetId} from client {Sender}",
                DescriptorOf<T>().name, logging::LogScalar{id.ToString()}, *sender);
            refused_logged = true;
          }
          continue;
        }
      }
      if constexpr (!IsIndexedComponent) {
        if (!entity.HasComponent<T>()) {
          ClientInputLog(logger_).Warning(
              "Dropping delta for {Component} entity {NetId}: no such component on the target entity",
              DescriptorOf<T>().name, logging::LogScalar{id.ToString()});
          return;
        }
      }
      const int end = reader.Position();
      reader.SetPosition(body);
      Apply(entity, owner == local, reader);
      reader.SetPosition(end);
    }
  }

 private:
  // The owner's own change: what the read marked dirty becomes an API change.
  static void MoveToApiMask(T& value, bool owned_locally) noexcept {
    if (!owned_locally) return;
    value.MarkChangedFromApi();
    value.ClearDirty();
  }

  void Apply(const Entity& entity, bool owned_locally, transport::NetDataReader& reader) const {
    const std::int32_t entity_id = entity.Id();
    if constexpr (!IsIndexedComponent) {
      T& stored = entity.GetComponent<T>();
      if (hooks_.BeforeApply) hooks_.BeforeApply(entity_id, stored);
      stored.ReadDeltaTracking(reader, entity_id);
      MoveToApiMask(stored, owned_locally);
      if (hooks_.AfterApply) hooks_.AfterApply(entity_id, stored);
    } else if (entity.HasComponent<T>()) {
      if (hooks_.BeforeApply) hooks_.BeforeApply(entity_id, entity.GetComponent<T>());
      T copy = entity.GetComponent<T>();
      copy.ReadDeltaTracking(reader, entity_id);
      MoveToApiMask(copy, owned_locally);
      kelpie::engine::ecs::EntityExtensions::Set(entity, copy);
      if (hooks_.AfterApply) hooks_.AfterApply(entity_id, entity.GetComponent<T>());
    } else {
      T value{};
      try {
        value.ReadDeltaTracking(reader, entity_id);
        MoveToApiMask(value, owned_locally);
        kelpie::engine::ecs::EntityExtensions::Add(entity, value);
      } catch (...) {
        job_detail::DisposeValue(value);
        throw;
      }
    }
  }

  INetworkedEntityManager& entity_manager_;
  const IPlayerIdProvider& player_id_provider_;
  const PredictionDeltaHooksFor<T>& hooks_;
  logging::Logger logger_;
};

}  // namespace halvern::api::multiplayer
