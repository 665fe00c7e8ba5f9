/*
 * Restores a save in two passes over the same record layout, with the context carrying state
 * between them. The first pass creates an entity for each accepted record and notes its id in the
 * map, or notes the record index as skipped. The second pass reads component data into those
 * entities, so it depends on the map and skip set already being filled. Duplicates and unusable
 * components are reported as diagnostics and loading goes on, while an unresolved archetype
 * throws.
 */
#include "halvern/save/LoadSteps.hpp"

#include <string>

#include "halvern/native/Errors.hpp"
#include "halvern/save/SaveLoadContext.hpp"
#include "halvern/save/SaveReaderHelpers.hpp"

namespace halvern::relay::server::save {

using kelpie::engine::ecs::Entity;

namespace {
SaveDiagnostic LoadDiagnostic(SaveDiagnosticCode code, const api::PersistentId& id) {
  SaveDiagnostic d;
  d.Phase = SaveDiagnosticPhase::Load;
  d.Code = code;
  d.PersistentId = id;
  return d;
}
}  // namespace

void CreateEntitiesLoadStep::Execute(SaveLoadContext& context) const {
  api::saves::JsonSaveReader& reader = context.Reader();
  reader.BeginObject();
  const SaveTypeDictionary types = SaveReaderHelpers::ReadHeader(reader);
  // Archetype ids by type-table index, asked once per index.
  std::vector<std::optional<api::ArchetypeId>> archetypes(static_cast<std::size_t>(types.Count()));
  std::vector<bool> asked(archetypes.size(), false);
  SaveReaderHelpers::ReadRecords(
      reader, context, [&](std::int32_t index, const api::PersistentId& id, api::saves::JsonSaveReader& r) {
        // An id that is already live keeps its existing entity. The skip is stored by record index
        // because the id alone could not tell this record from the one that owns the entity.
        if (context.IsLive(id)) {
          context.Skipped().insert(index);
          context.Report(LoadDiagnostic(SaveDiagnosticCode::DuplicatePersistentId, id));
          SaveReaderHelpers::SkipRecordBody(r);
          return;
        }
        r.Name("archetype");
        const std::int32_t k = r.ReadInt32();
        std::optional<api::ArchetypeId> archetype;
        // The index is used on the vectors only after a name was found for it. If 500 records
        // share index 3, GetId runs once and the other 499 reuse the stored result.
        if (const std::string* name = types.NameAt(k)) {
          const auto at = static_cast<std::size_t>(k);
          if (!asked[at]) archetypes[at] = context.Archetypes().GetId(*name), asked[at] = true;
          archetype = archetypes[at];
        }
        // Reached both when the index has no name and when the name has no registered archetype.
        // Entities from earlier records are already in Created by then.
        if (!archetype)
          throw InvalidOperationException("Save references archetype index " + std::to_string(k) +
                                          ", which is not registered.");
        const Entity entity = context.Factory().Create(*archetype, id, std::nullopt);
        context.Map().insert_or_assign(id, entity);
        context.Created().push_back(entity);
        r.Name("components");
      });
  reader.EndObject();
}

void FillComponentsLoadStep::Execute(SaveLoadContext& context) const {
  api::saves::JsonSaveReader& reader = context.Reader();
  reader.BeginObject();
  const SaveTypeDictionary types = SaveReaderHelpers::ReadHeader(reader);
  SaveReaderHelpers::ReadRecords(
      reader, context, [&](std::int32_t index, const api::PersistentId& id, api::saves::JsonSaveReader& r) {
        // Matches the first pass by index, so both passes must number the records alike.
        if (context.Skipped().contains(index)) {
          SaveReaderHelpers::SkipRecordBody(r);
          return;
        }
        const auto found = context.Map().find(id);
        const Entity entity = found == context.Map().end() ? Entity() : found->second;
        r.Name("archetype");
        r.Name("components");
        r.BeginArray();
        while (r.HasMoreElements()) ReadComponent(r, types, context, id, entity);
        r.EndArray();
      });
  reader.EndObject();
}

void FillComponentsLoadStep::ReadComponent(api::saves::JsonSaveReader& reader,
                                           const SaveTypeDictionary& types, SaveLoadContext& context,
                                           const api::PersistentId& id, const Entity& entity) {
  reader.BeginObject();
  reader.Name("type");
  const std::int32_t t = reader.ReadInt32();
  reader.Name("version");
  const std::uint16_t version = reader.ReadUInt16();
  const std::string* name = types.NameAt(t);
  reader.Name("data");
  const jobs::ISavableComponentJob* job = name ? context.Jobs().TryGetJob(*name) : nullptr;
  if (job) {
    // Read takes no version argument, so the version has to be in the context before the call.
    context.SetRecordVersion(version);
    if (job->Read(entity, reader, context)) {
      context.Restored().push_back(RestoredComponent{entity, &job->Component()});
    } else {
      SaveDiagnostic d = LoadDiagnostic(SaveDiagnosticCode::ComponentNotOnArchetype, id);
      d.ComponentName = std::string(job->SaveName());
      context.Report(std::move(d));
    }
  } else {
    SaveDiagnostic d = LoadDiagnostic(SaveDiagnosticCode::UnknownComponentType, id);
    // A named type without a job is reported by name; an index without a name, say 7, is reported
    // as "#7".
    d.ComponentName = name ? *name : std::string("#").append(std::to_string(t));
    context.Report(std::move(d));
  }
  reader.EndObject();
}

}  // namespace halvern::relay::server::save
