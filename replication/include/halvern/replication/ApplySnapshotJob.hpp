#pragma once
// Applies one snapshot section of T (the registry has read its id byte): an
// unsigned 32-bit entry count, then per entry a NetworkId and T's full form.
// An entry for an id without an entity is read and dropped; an entity that
// has T takes the values through T's tracked reader (an indexed T by copy
// and store-back, so its value index follows); an entity without T gets a
// new T read from zero. No ownership test: who may send snapshots is the
// caller's business, and SnapshotApplyContext may narrow it.
//
// Untrusted input: a section is applied whole or not at all. A count the
// remaining bytes cannot hold is refused before any entry is read; then every
// entry is decoded into a throw-away value before the first is applied, so a
// section that claims more entries than it holds, or a malformed one, changes
// nothing.
#include <cstdint>
#include <string>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/SnapshotApplyContext.hpp"

namespace halvern::api::multiplayer {

template <class T>
class ApplySnapshotJob final : public IReaderJob {
 public:
  static constexpr bool IsIndexedComponent = job_detail::kIsIndexedComponent<T>;
  static constexpr bool IsServerAuthoritative = job_detail::ServerAuthoritativeOf<T>();

  explicit ApplySnapshotJob(INetworkedEntityManager& entity_manager) : entity_manager_(entity_manager) {}

  void Execute(transport::NetDataReader& reader) override {
    const std::uint32_t count = reader.GetUInt();
    if (count > static_cast<std::uint32_t>(reader.AvailableBytes() / job_detail::kMinEntryBytes)) {
      throw InvalidDataException("A snapshot entry count of " + std::to_string(count) + " exceeds the " +
                                 std::to_string(reader.AvailableBytes()) + " bytes left in the message");
    }
    T& scratch = job_detail::ThreadScratch<T, ApplySnapshotJob>();
    const int first = reader.Position();
    for (std::uint32_t i = 0; i < count; ++i) {
      NetworkId::Deserialize(reader);
      scratch.Deserialize(reader);
    }
    reader.SetPosition(first);
    for (std::uint32_t i = 0; i < count; ++i) {
      const NetworkId id = NetworkId::Deserialize(reader);
      const int body = reader.Position();
      scratch.Deserialize(reader);
      Entity entity;
      if (!entity_manager_.TryGetEntityByNetworkId(id, entity)) continue;
      // A client's creation: only its own new entities, never a server-authoritative type.
      if (SnapshotApplyContext::Limited() &&
          (IsServerAuthoritative || !SnapshotApplyContext::Allows(entity.Id())))
        continue;
      const int end = reader.Position();
      reader.SetPosition(body);
      Apply(entity, reader);
      reader.SetPosition(end);
    }
  }

 private:
  static void Apply(const Entity& entity, transport::NetDataReader& reader) {
    if (entity.HasComponent<T>()) {
      if constexpr (IsIndexedComponent) {
        T copy = entity.GetComponent<T>();
        copy.DeserializeTracking(reader, entity.Id());
        kelpie::engine::ecs::EntityExtensions::Set(entity, copy);
      } else {
        entity.GetComponent<T>().DeserializeTracking(reader, entity.Id());
      }
      return;
    }
    T value{};
    try {
      value.Deserialize(reader);
      entity.AddComponent<T>(value);
    } catch (...) {
      job_detail::DisposeValue(value);  // the store did not take it
      throw;
    }
  }

  INetworkedEntityManager& entity_manager_;
};

}  // namespace halvern::api::multiplayer
