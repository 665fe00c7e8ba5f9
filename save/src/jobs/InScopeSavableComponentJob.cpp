#include "halvern/save/jobs/InScopeSavableComponentJob.hpp"

#include "halvern/native/Errors.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/save/SaveLoadContext.hpp"
#include "halvern/save/SaveWriteContext.hpp"
#include "halvern/save/ScopePartitionResolver.hpp"

namespace halvern::relay::server::save::jobs {

namespace mp = api::multiplayer;
using api::saves::SaveLayer;
using kelpie::engine::ecs::Entity;

const TypeDescriptor& InScopeSavableComponentJob::Component() const {
  return DescriptorOf<mp::InScopeComponent>();
}

bool InScopeSavableComponentJob::Has(const Entity& entity) const {
  return entity.HasComponent<mp::MetadataComponent>();
}

bool InScopeSavableComponentJob::SavesAsNew(const Entity& entity) const {
  return !entity.HasComponent<mp::InScopeComponent>();
}

bool InScopeSavableComponentJob::TryWrite(const Entity& entity, api::saves::ISaveWriter& writer,
                                          SaveWriteContext& context) const {
  writer.BeginObject();
  writer.Name("kind");
  if (!entity.HasComponent<mp::InScopeComponent>()) {
    writer.WriteString("global");
  } else {
    const Entity scope = entity.GetComponent<mp::InScopeComponent>().Scope;
    bool as_entity = context.Partition().Layer != SaveLayer::Player;
    if (!as_entity && !scope.IsNull()) {
      const std::optional<SavePartition> resolved = context.Partitions().Resolve(scope, nullptr);
      as_entity = resolved && *resolved == context.Partition();
    }
    if (as_entity) {
      writer.WriteString("entity");
      writer.Name("ref");
      context.WriteEntityRef(writer, scope);
    } else {
      writer.WriteString("server");
    }
  }
  writer.EndObject();
  return true;
}

bool InScopeSavableComponentJob::Read(const Entity& entity, api::saves::JsonSaveReader& reader,
                                      SaveLoadContext& context) const {
  reader.BeginObject();
  reader.Name("kind");
  const std::string kind = reader.ReadString();
  std::optional<Entity> scope;
  if (kind == "server") {
    scope = context.Options().Parent;
  } else if (kind == "entity") {
    reader.Name("ref");
    const Entity target = context.ReadEntityRef(reader);
    if (!target.IsNull()) scope = target;
  }
  reader.EndObject();
  if (scope && !scope->IsNull()) {
    try {
      manager_->MoveToScope(entity, scope);
    } catch (const InvalidOperationException&) {
      SaveDiagnostic d;
      d.Phase = SaveDiagnosticPhase::Load;
      d.Code = SaveDiagnosticCode::InvalidSavedScope;
      if (entity.HasComponent<api::PersistentIdComponent>())
        d.PersistentId = entity.GetComponent<api::PersistentIdComponent>().Id;
      d.RuntimeEntityId = entity.Id();
      d.ComponentName = std::string(kSaveName);
      context.Report(std::move(d));
    }
  }
  return true;
}

}  // namespace halvern::relay::server::save::jobs
