/*
 * Turns a span of entities into one document object holding the layer, a version, a table of type
 * names and the entities themselves. A first pass builds one layout for each distinct pair of
 * world archetype and component set, filling the name table on the way. A second pass drops the
 * entities that got no layout and records a diagnostic for each. Only then does writing start,
 * because the table comes before the entities, which refer to its names by number.
 */
#include "halvern/save/EntitySaveWriter.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/save/SaveTape.hpp"
#include "halvern/save/SaveWriteContext.hpp"
#include "halvern/save/ScopePartitionResolver.hpp"
#include "kelpie/ecs/Ecs.hpp"

namespace halvern::relay::server::save {

namespace ecs = kelpie::engine::ecs;

namespace {
// The exact component set of an entity of one world archetype.
struct LayoutKey {
  std::uint8_t archetype;
  // Compared by address, so two entities share a key only when GetArchetype returns the same
  // object for both. The key does not own it.
  const ecs::Archetype* components;
  friend bool operator==(const LayoutKey&, const LayoutKey&) = default;
};
struct LayoutKeyHash {
  std::size_t operator()(const LayoutKey& k) const noexcept {
    // A collision costs only an extra comparison, since equality checks both members. With the
    // same components, archetypes 3 and 4 give hashes that differ by 1.
    return std::hash<const void*>{}(k.components) * 31u + k.archetype;
  }
};
}  // namespace

EntitySaveWriter::Result EntitySaveWriter::Write(api::saves::ISaveWriter& writer,
                                                 std::span<const EntityToSave> entities,
                                                 const SavePartition& partition) {
  return WriteDocument(writer, entities, partition);
}

EntitySaveWriter::Result EntitySaveWriter::Write(SaveTape& writer, std::span<const EntityToSave> entities,
                                                 const SavePartition& partition) {
  return WriteDocument(writer, entities, partition);
}

// Both Write overloads end here, so the two kinds of writer receive the same sequence of calls and
// the document keeps one shape.
template <class Writer>
EntitySaveWriter::Result EntitySaveWriter::WriteDocument(Writer& writer,
                                                         std::span<const EntityToSave> entities,
                                                         const SavePartition& partition) {
  SaveDiagnosticCollector diagnostics;
  SaveWriteContext context(diagnostics, *partitions_, partition);
  SaveTypeDictionary types;
  std::vector<std::int32_t> layout_of;
  // Has to finish before the "types" array is written: a name added later would get a number that
  // the array does not hold.
  const std::vector<ArchetypeLayout> layouts = BuildArchetypeLayouts(entities, types, layout_of);
  const std::vector<std::int32_t> chosen = SelectWritable(entities, layout_of, diagnostics);

  writer.BeginObject();
  writer.Name("layer");
  writer.WriteUInt64(static_cast<std::uint8_t>(partition.Layer));
  writer.Name("version");
  writer.WriteUInt64(kContentVersion);
  writer.Name("types");
  writer.BeginArray();
  for (const std::string& name : types.Names()) writer.WriteString(name);
  writer.EndArray();
  writer.Name("entities");
  writer.BeginArray();
  for (const std::int32_t i : chosen) {
    const auto at = static_cast<std::size_t>(i);
    // The layout index is never -1 here, because SelectWritable keeps only entities that have a
    // layout.
    WriteEntity(writer, context, entities[at], layouts[static_cast<std::size_t>(layout_of[at])]);
  }
  writer.EndArray();
  writer.EndObject();
  // Read after the entity loop, so that whatever was recorded through the context during it is
  // included. The count covers written entities only: 5 given with 1 unnamed gives 4.
  return Result{diagnostics.Diagnostics(), static_cast<std::int32_t>(chosen.size())};
}

// Sets layout_of to one layout index per entity, or -1 for an entity whose archetype has no name.
// Entities with keys A, A, B, A give 0, 0, 1, 0: the first A and the B build layouts, the second A
// matches the previous key, and the last A is found in the map.
std::vector<EntitySaveWriter::ArchetypeLayout> EntitySaveWriter::BuildArchetypeLayouts(
    std::span<const EntityToSave> entities, SaveTypeDictionary& types,
    std::vector<std::int32_t>& layout_of) const {
  std::vector<ArchetypeLayout> layouts;
  std::unordered_map<LayoutKey, std::int32_t, LayoutKeyHash> decided;
  // Archetype names by id: absent when not asked yet, empty optional when unnamed.
  std::unordered_map<std::uint8_t, std::optional<std::string>> names;
  layout_of.assign(entities.size(), -1);
  LayoutKey last{0, nullptr};
  std::int32_t last_layout = -1;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    const EntityToSave& item = entities[i];
    const LayoutKey key{item.Archetype.Value(), &item.Entity.GetArchetype()};
    // Runs of equal keys skip the hash look-up. The index test keeps the placeholder key from
    // matching before any layout exists.
    if (last_layout >= 0 && key == last) {
      layout_of[i] = last_layout;
      continue;
    }
    if (const auto found = decided.find(key); found != decided.end()) {
      layout_of[i] = last_layout = found->second;
      last = key;
      continue;
    }
    auto name = names.find(key.archetype);
    if (name == names.end()) name = names.emplace(key.archetype, archetypes_->GetName(item.Archetype)).first;
    // Leaves the -1 set above and does not touch the previous key, so a run of equal keys goes on
    // after an unnamed entity.
    if (!name->second) continue;  // unnamed: reported by SelectWritable
    ArchetypeLayout layout;
    layout.ArchetypeIndex = types.AddName(*name->second);
    for (const jobs::ISavableComponentJob* job : jobs_->Jobs()) {
      // The first entity with a key answers for all later ones, which have the same component set.
      if (!job->Has(item.Entity)) continue;
      layout.Entries.push_back(job);
      // Grows in step with Entries: WriteEntity reads both lists with the same index.
      layout.EntryIndices.push_back(types.AddName(job->SaveName()));
    }
    const auto index = static_cast<std::int32_t>(layouts.size());
    layouts.push_back(std::move(layout));
    decided.emplace(key, index);
    layout_of[i] = last_layout = index;
    last = key;
  }
  return layouts;
}

// Returns positions in the input, in input order. A layout_of of 0, -1, 1 gives 0 and 2, plus one
// diagnostic for position 1.
std::vector<std::int32_t> EntitySaveWriter::SelectWritable(std::span<const EntityToSave> entities,
                                                           std::span<const std::int32_t> layout_of,
                                                           SaveDiagnosticCollector& diagnostics) const {
  std::vector<std::int32_t> chosen;
  chosen.reserve(entities.size());
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (layout_of[i] >= 0) {
      chosen.push_back(static_cast<std::int32_t>(i));
      continue;
    }
    const ecs::Entity& entity = entities[i].Entity;
    SaveDiagnostic d;
    d.Phase = SaveDiagnosticPhase::Write;
    d.Code = SaveDiagnosticCode::UnnamedArchetype;
    // An entity without a persistent id is still reported here, by its runtime id alone;
    // WriteEntity would throw for it.
    if (entity.HasComponent<api::PersistentIdComponent>())
      d.PersistentId = entity.GetComponent<api::PersistentIdComponent>().Id;
    d.RuntimeEntityId = entity.Id();
    diagnostics.Record(std::move(d));
  }
  return chosen;
}

template <class Writer>
void EntitySaveWriter::WriteEntity(Writer& writer, SaveWriteContext& context, const EntityToSave& item,
                                   const ArchetypeLayout& layout) const {
  const ecs::Entity& entity = item.Entity;
  // Checked before the entity's object is begun. The exception ends the whole document, unlike an
  // unnamed archetype, which costs only its own entity.
  if (!entity.HasComponent<api::PersistentIdComponent>())
    throw InvalidOperationException("Entity " + std::to_string(entity.Id()) +
                                    " has no PersistentIdComponent; only persisted entities are savable.");
  writer.BeginObject();
  writer.Name("id");
  char id[halvern::native::Guid::kMaxTextSize];
  const char* id_end = entity.GetComponent<api::PersistentIdComponent>().Id.Guid().WriteText(id, 'N');
  // The length comes from the returned end pointer, so no terminator is needed in the buffer.
  writer.WriteString({id, static_cast<std::size_t>(id_end - id)});
  writer.Name("archetype");
  writer.WriteInt64(layout.ArchetypeIndex);
  writer.Name("components");
  writer.BeginArray();
  for (std::size_t i = 0; i < layout.Entries.size(); ++i) {
    const jobs::ISavableComponentJob& job = *layout.Entries[i];
    writer.BeginObject();
    writer.Name("type");
    writer.WriteInt64(layout.EntryIndices[i]);
    writer.Name("version");
    writer.WriteUInt64(job.Version());
    writer.Name("data");
    job.TryWrite(entity, writer, context);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
}

}  // namespace halvern::relay::server::save
