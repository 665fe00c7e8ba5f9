#include "halvern/save/SaveWriteContext.hpp"

#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/save/ScopePartitionResolver.hpp"

namespace halvern::relay::server::save {

namespace {
constexpr std::string_view kEmptyId = "00000000000000000000000000000000";
}

void SaveWriteContext::WriteEntityRef(api::saves::ISaveWriter& writer,
                                      const kelpie::engine::ecs::Entity& entity) {
  if (entity.IsNull()) {
    writer.WriteString(kEmptyId);
    return;
  }
  if (entity == last_kept_) {
    writer.WriteString(last_kept_id_);
    return;
  }
  if (!entity.HasComponent<api::PersistentIdComponent>()) {
    SaveDiagnostic d;
    d.Phase = SaveDiagnosticPhase::Write;
    d.Code = SaveDiagnosticCode::DroppedNonPersistedReference;
    d.RuntimeEntityId = entity.Id();
    diagnostics_->Record(std::move(d));
    writer.WriteString(kEmptyId);
    return;
  }
  const api::PersistentId id = entity.GetComponent<api::PersistentIdComponent>().Id;
  const std::optional<SavePartition> target = partitions_->Resolve(entity, nullptr);
  if (target && IsReferable(partition_, *target)) {
    last_kept_ = entity;
    last_kept_id_ = id.ToString();
    writer.WriteString(last_kept_id_);
    return;
  }
  SaveDiagnostic d;
  d.Phase = SaveDiagnosticPhase::Write;
  d.Code = SaveDiagnosticCode::DroppedCrossLayerReference;
  d.PersistentId = id;
  d.RuntimeEntityId = entity.Id();
  diagnostics_->Record(std::move(d));
  writer.WriteString(kEmptyId);
}

}  // namespace halvern::relay::server::save
