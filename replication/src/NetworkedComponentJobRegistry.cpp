/*
 * Holds the jobs that write and read networked components, in tables indexed by the one-byte
 * component id. Registrations fill the tables during construction, after which no job can be
 * added. WriteSnapshot finds the matching entities once and writes sections in the order their
 * writers were registered; ApplySnapshot reads id and section in turn until the data ends, and
 * ApplyDelta handles one component. Bad input is logged and ends the read with false, and hooks
 * run after data has been applied.
 */
#include "halvern/replication/NetworkedComponentJobRegistry.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/ClientInputLog.hpp"
#include "halvern/replication/SnapshotEntities.hpp"
#include "kelpie/ecs/Archetype.hpp"
#include "kelpie/ecs/Query.hpp"

namespace halvern::api::multiplayer {

namespace {
const std::string kCollectionModified = "Collection was modified; enumeration operation may not execute.";

// The ids read by the snapshot run in progress on this thread.
struct SnapshotIds {
  std::vector<NetworkedComponentId> ids;
  // Raised at the start of every ApplySnapshot on this thread, which is how the outer run notices
  // that a hook started another one and replaced the ids.
  std::uint64_t version = 0;
  // Room for one section of each possible one-byte id; repeated ids can still make the list grow.
  SnapshotIds() { ids.reserve(256); }
};
SnapshotIds& ThreadSnapshotIds() {
  thread_local SnapshotIds ids;
  return ids;
}

// This thread's found entities, kept for their room; a snapshot written
// while another is (from inside a writer) finds into its own.
class ScratchEntities {
 public:
  // Claims the thread's kept entities if they are free, and otherwise allocates its own.
  ScratchEntities() : kept_(Kept()), own_(kept_.in_use ? std::make_unique<SnapshotEntities>() : nullptr) {
    if (!own_) kept_.in_use = true;
  }
  ~ScratchEntities() {
    // Only the instance that made the claim gives it up. When an inner snapshot ends, the kept
    // entities stay marked as in use for the outer one.
    if (!own_) kept_.in_use = false;
  }
  // A copy would release the same claim a second time.
  ScratchEntities(const ScratchEntities&) = delete;
  ScratchEntities& operator=(const ScratchEntities&) = delete;
  SnapshotEntities& Get() noexcept { return own_ ? *own_ : kept_.entities; }

 private:
  struct KeptEntities {
    SnapshotEntities entities;
    bool in_use = false;
  };
  static KeptEntities& Kept() {
    thread_local KeptEntities kept;
    return kept;
  }
  // Must stay declared before own_: members are initialised in declaration order, and own_ is
  // chosen by looking at kept_.in_use.
  KeptEntities& kept_;
  std::unique_ptr<SnapshotEntities> own_;
};
}  // namespace

logging::Logger NetworkedComponentJobRegistry::DefaultLogger() {
  return logging::GetLogger("Halvern.Api.Multiplayer.ECS.Registry.NetworkedComponentJobRegistry");
}

NetworkedComponentJobRegistry::NetworkedComponentJobRegistry(
    NetworkedComponentRegistry& registry, std::span<INetworkedComponentJobRegistration* const> registrations,
    logging::Logger logger)
    : logger_(std::move(logger)) {
  for (INetworkedComponentJobRegistration* registration : registrations) {
    if (registration) registration->Register(registry, *this);
  }
  // From here on Add refuses every job, so the writer lists keep their length and can be matched
  // by the array allocated next.
  constructed_ = true;
  // Atomics cannot be copied or moved, so they live in a plain array sized once rather than in a
  // growing vector.
  writer_indexes_ = std::make_unique<std::atomic<int>[]>(writer_order_.size());
  for (std::size_t i = 0; i < writer_order_.size(); ++i)
    writer_indexes_[i].store(kUnresolved, std::memory_order_relaxed);
  // A compiled type missing from every instance list would otherwise only
  // show up as "no reader job" once a client sends it.
  for (int id = 0; id < registry.Count(); ++id) {
    const NetworkedComponentId component_id(static_cast<std::uint8_t>(id));
    const TypeDescriptor* type = registry.TypeOf(component_id);
    // TypeOf returns null for mod components, so only compiled types are reported here.
    if (type && !delta_jobs_[component_id.Value]) {
      logger_.Warning("No jobs registered for networked component {ComponentType} with ID {Id}", type->name,
                      component_id);
    }
  }
}

// The checks run before the slot is touched, so a refused job leaves the table as it was. Each id
// takes one job per table.
template <class J>
void NetworkedComponentJobRegistry::Add(std::array<std::unique_ptr<J>, 256>& map, NetworkedComponentId id,
                                        std::unique_ptr<J> job) {
  if (constructed_) {
    throw InvalidOperationException(
        "NetworkedComponentJobRegistry finished construction, so no job can be added for " + id.ToString() +
        ".");
  }
  if (!job) throw ArgumentNullException("job");
  auto& slot = map[id.Value];
  if (slot)
    throw ArgumentException("An item with the same key has already been added. Key: " + id.ToString());
  slot = std::move(job);
}

void NetworkedComponentJobRegistry::AddDeltaJob(NetworkedComponentId id, std::unique_ptr<IReaderJob> job) {
  Add(delta_jobs_, id, std::move(job));
}
void NetworkedComponentJobRegistry::AddSnapshotReader(NetworkedComponentId id,
                                                      std::unique_ptr<IReaderJob> job) {
  Add(snapshot_readers_, id, std::move(job));
}
void NetworkedComponentJobRegistry::AddSnapshotWriter(NetworkedComponentId id,
                                                      std::unique_ptr<ISnapshotWriterJob> job,
                                                      StructIndexOf component) {
  // Looked up before the job is moved away. The raw pointer stays valid because the table keeps
  // owning the same object and a filled slot is never replaced.
  ISnapshotSectionWriter* section = dynamic_cast<ISnapshotSectionWriter*>(job.get());
  // Comes before the three push_backs, so if it throws, writer_order_, writer_types_ and
  // section_writers_ remain parallel: one position in each describes the same writer.
  Add(snapshot_writers_, id, std::move(job));
  writer_order_.push_back(id);
  writer_types_.push_back(component);
  // Without a component function the writer is always run through Execute, even if it could write
  // sections.
  section_writers_.push_back(component != nullptr ? section : nullptr);
}

// Hooks are not tied to construction: they can be set later, and a second one for the same id
// replaces the first.
void NetworkedComponentJobRegistry::SetAfterSnapshotHook(NetworkedComponentId id,
                                                         std::function<void()> hook) {
  after_snapshot_hooks_[id.Value] = std::move(hook);
}
void NetworkedComponentJobRegistry::SetAfterDeltaHook(NetworkedComponentId id, std::function<void()> hook) {
  after_delta_hooks_[id.Value] = std::move(hook);
}

void NetworkedComponentJobRegistry::WriteSnapshot(kelpie::engine::ecs::EntityStore& store,
                                                  const std::shared_ptr<QueryFilter>& filter,
                                                  std::optional<Entity> entity,
                                                  transport::NetDataWriter& writer) {
  // Passes an empty callback, so nobody is told which entities were found.
  WriteSnapshot(store, filter, entity, writer, FoundEntities());
}

void NetworkedComponentJobRegistry::WriteSnapshot(kelpie::engine::ecs::EntityStore& store,
                                                  const std::shared_ptr<QueryFilter>& filter,
                                                  std::optional<Entity> entity,
                                                  transport::NetDataWriter& writer,
                                                  const FoundEntities& found_entities) {
  // The rows stay put while the sections are written from one finding.
  kelpie::engine::ecs::QueryLoopGuard loop(store, true);
  // The writers that walk a query of their own share the value conditions' matches.
  std::optional<kelpie::engine::ecs::SharedConditionMatches> shared;
  ScratchEntities scratch;
  // Reused memory may still hold an earlier snapshot's entities, so both branches below reset it:
  // Find for this filter, or Clear when there is none.
  SnapshotEntities& found = scratch.Get();
  if (filter) {
    filter->Freeze();
    // Made before Find and kept until the function returns, so that the search and every section
    // writer fall within its lifetime.
    shared.emplace(*filter);
    found.Find(store, *filter);
  } else {
    found.Clear();
  }
  // Called once, before any section is written. Without a filter it receives an empty result.
  if (found_entities) found_entities(found);
  // A type the explicit entity lacks (and no found entity has) has no section.
  const kelpie::engine::ecs::Archetype* entity_archetype =
      entity && entity->IsAlive() ? &entity->GetArchetype() : nullptr;
  // An explicit entity that is not alive has no archetype to ask, so no section is left out on its
  // account.
  const bool entity_unknown = entity && entity_archetype == nullptr;
  for (std::size_t i = 0; i < writer_order_.size(); ++i) {
    ISnapshotSectionWriter* section = section_writers_[i];
    if (writer_types_[i] != nullptr) {
      // Applies only to writers tied to a component; the others run even with neither filter nor
      // entity.
      if (!filter && !entity) continue;  // nobody to write
      const int type = WriterTypeIndex(i);
      const bool entity_has =
          entity_unknown || (entity_archetype != nullptr && entity_archetype->Heap(type) != nullptr);
      // Skipped only when neither source has the type. If the entity lacks it but one found entity
      // has it, the section is still written.
      if (!entity_has && (!filter || !found.AnyHas(type))) continue;
    }
    if (section != nullptr)
      section->WriteSection(found, entity, writer);
    else
      snapshot_writers_[writer_order_[i].Value]->Execute(store, filter, entity, writer);
  }
}

// Resolves a writer's struct index on first use and keeps it. Threads that race here call the same
// function and each store its answer; relaxed order is enough because the number publishes no
// other data.
int NetworkedComponentJobRegistry::WriterTypeIndex(std::size_t i) const {
  int type = writer_indexes_[i].load(std::memory_order_relaxed);
  if (type == kUnresolved) {
    type = writer_types_[i] != nullptr ? writer_types_[i]() : kNoType;
    writer_indexes_[i].store(type, std::memory_order_relaxed);
  }
  return type;
}

bool NetworkedComponentJobRegistry::ApplyDelta(transport::NetDataReader& reader) {
  NetworkedComponentId id;
  try {
    // Has its own try because a failed read of the id must also end in false instead of an
    // exception.
    id = NetworkedComponentId(reader.GetByte());
  } catch (const std::exception& ex) {
    ClientInputLog(logger_, input_log_limiter_)
        .Warning("Dropped the rest of a malformed delta packet for {Id} at byte {Position}: {Error}", id,
                 reader.Position(), std::string(ex.what()));
    return false;
  }
  return ApplyDelta(id, reader);
}

bool NetworkedComponentJobRegistry::ApplyDelta(NetworkedComponentId id, transport::NetDataReader& reader) {
  try {
    IReaderJob* job = delta_jobs_[id.Value].get();
    if (!job) {
      ClientInputLog(logger_, input_log_limiter_)
          .Error("No reader job registered for component ID: {Id}", id);
      return false;
    }
    // The job reads straight from the shared reader, so afterwards the reader stands just behind
    // this component's data.
    job->Execute(reader);
  } catch (const std::exception& ex) {
    // Client input: the packet ends here; entries before it stay applied.
    ClientInputLog(logger_, input_log_limiter_)
        .Warning("Dropped the rest of a malformed delta packet for {Id} at byte {Position}: {Error}", id,
                 reader.Position(), std::string(ex.what()));
    return false;
  }
  // Outside the try, so an exception from a hook reaches the caller and is not logged as malformed
  // input. The component's own hook runs before DeltaApplied.
  if (const auto& hook = after_delta_hooks_[id.Value]) hook();
  if (DeltaApplied) DeltaApplied(id);
  return true;
}

bool NetworkedComponentJobRegistry::ApplySnapshot(transport::NetDataReader& reader) {
  SnapshotIds& read = ThreadSnapshotIds();
  read.ids.clear();
  ++read.version;
  bool complete = true;
  NetworkedComponentId id;
  try {
    while (!reader.EndOfData()) {
      id = NetworkedComponentId(reader.GetByte());
      // Noted before the job runs, so an id without a reader is in the list too, and its hook
      // still runs below.
      read.ids.push_back(id);
      IReaderJob* job = snapshot_readers_[id.Value].get();
      if (!job) {
        ClientInputLog(logger_, input_log_limiter_)
            .Error("No snapshot reader job registered for component ID: {Id}", id);
        complete = false;
        // Sections carry no length, so only a section's own reader can find its end. After an
        // unknown id nothing more can be read, but what came before it stays applied and still
        // gets its hooks.
        break;
      }
      job->Execute(reader);
    }
  } catch (const std::exception& ex) {
    ClientInputLog(logger_, input_log_limiter_)
        .Warning("Dropped the rest of a malformed snapshot at section {Id}, byte {Position}: {Error}", id,
                 reader.Position(), std::string(ex.what()));
    // Sections already read stay applied, but neither SnapshotApplied nor the hooks run.
    return false;
  }
  if (SnapshotApplied) SnapshotApplied();
  const std::uint64_t version = read.version;
  // Hooks wait until every section is in, so they see the whole snapshot. They run in the order
  // the sections arrived, and an id that came twice runs its hook twice.
  for (std::size_t i = 0; i < read.ids.size(); ++i) {
    if (const auto& hook = after_snapshot_hooks_[read.ids[i].Value]) hook();
    // Tested after each hook, before the next id is read, because a nested ApplySnapshot has
    // cleared and refilled this same list.
    if (read.version != version) throw InvalidOperationException(kCollectionModified);
  }
  return complete;
}

}  // namespace halvern::api::multiplayer
