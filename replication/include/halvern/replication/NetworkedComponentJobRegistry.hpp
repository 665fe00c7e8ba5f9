#pragma once
// Per networked component id, the three jobs that move that component type
// between the store and the wire: the delta job (entries of one delta
// packet), the snapshot reader (one snapshot section) and the snapshot writer.
// Filled once by the job registrations while it is constructed; read-only
// afterwards. Loop thread only.
//
// Input from clients is untrusted: a malformed packet or section ends that
// message with one log line. Every entry is decoded into a throw-away value
// before it touches an entity, so an entity is never left half-applied.
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "halvern/api/IJob.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/native/Allocator.hpp"
#include "halvern/replication/NetworkedComponentId.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/SendEntityCreatedSystem.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"
#include "kelpie/ecs/Index.hpp"

namespace halvern::api::multiplayer {

class NetworkedComponentJobRegistry;

using IReaderJob = api::ecs::jobs::IJob<transport::NetDataReader&>;
using ISnapshotWriterJob =
    api::ecs::jobs::IJob<kelpie::engine::ecs::EntityStore&, const std::shared_ptr<QueryFilter>&,
                         std::optional<Entity>, transport::NetDataWriter&>;

class SnapshotEntities;

// A snapshot writer whose section reads only the entities a snapshot finds
// once for all of its sections (SnapshotEntities), plus the explicit entity.
class ISnapshotSectionWriter {
 public:
  virtual ~ISnapshotSectionWriter() = default;
  virtual void WriteSection(const SnapshotEntities& found, std::optional<Entity> entity,
                            transport::NetDataWriter& writer) = 0;
};

// Adds jobs to the job registry: visits the networked component registry
// and files what it makes for each component it handles.
class INetworkedComponentJobRegistration {
 public:
  virtual ~INetworkedComponentJobRegistration() = default;
  virtual void Register(NetworkedComponentRegistry& registry, NetworkedComponentJobRegistry& jobs) = 0;
};

class NetworkedComponentJobRegistry final : public INetworkedSnapshotWriter {
 public:
  // Runs the registrations in order; a second job under one id fails the construction.
  NetworkedComponentJobRegistry(NetworkedComponentRegistry& registry,
                                std::span<INetworkedComponentJobRegistration* const> registrations,
                                logging::Logger logger = DefaultLogger());
  NetworkedComponentJobRegistry(const NetworkedComponentJobRegistry&) = delete;
  NetworkedComponentJobRegistry& operator=(const NetworkedComponentJobRegistry&) = delete;

  // Only while the registrations run.
  void AddDeltaJob(NetworkedComponentId id, std::unique_ptr<IReaderJob> job);
  void AddSnapshotReader(NetworkedComponentId id, std::unique_ptr<IReaderJob> job);
  // The store type a writer reads (its struct index, looked up when first
  // needed); a writer without one runs for every snapshot.
  using StructIndexOf = int (*)();
  // `component`: the type whose holders alone the writer writes, so the
  // snapshot of one entity alone (no filter) passes over the writers of the
  // types it lacks, whose sections would be empty.
  void AddSnapshotWriter(NetworkedComponentId id, std::unique_ptr<ISnapshotWriterJob> job,
                         StructIndexOf component = nullptr);

  // Freezes the filter, then each writer appends its section (or nothing), in
  // registration order. The filter's entities are found once, and the
  // writers of types none of them (nor the explicit entity) has are passed over.
  void WriteSnapshot(kelpie::engine::ecs::EntityStore& store, const std::shared_ptr<QueryFilter>& filter,
                     std::optional<Entity> entity, transport::NetDataWriter& writer) override;
  void WriteSnapshot(kelpie::engine::ecs::EntityStore& store, const std::shared_ptr<QueryFilter>& filter,
                     std::optional<Entity> entity, transport::NetDataWriter& writer,
                     const FoundEntities& found) override;
  // One delta packet, read from its component id on (the caller read the
  // code and time). False when it was refused or malformed; the hooks then do not run.
  bool ApplyDelta(transport::NetDataReader& reader);
  // The same, the caller having read the whole header (DeltaMessageHeader):
  // the reader stands at the first entry.
  bool ApplyDelta(NetworkedComponentId id, transport::NetDataReader& reader);
  // The snapshot sections that fill the rest of the reader. False when a
  // section was unknown or malformed; the rest of the reader is then dropped.
  bool ApplySnapshot(transport::NetDataReader& reader);

  // Optional notifications; this registry only invokes them.
  std::function<void()> SnapshotApplied;
  std::function<void(NetworkedComponentId)> DeltaApplied;
  void SetAfterSnapshotHook(NetworkedComponentId id, std::function<void()> hook);
  void SetAfterDeltaHook(NetworkedComponentId id, std::function<void()> hook);

  IReaderJob* FindDeltaJob(NetworkedComponentId id) const noexcept { return delta_jobs_[id.Value].get(); }
  IReaderJob* FindSnapshotReader(NetworkedComponentId id) const noexcept {
    return snapshot_readers_[id.Value].get();
  }
  ISnapshotWriterJob* FindSnapshotWriter(NetworkedComponentId id) const noexcept {
    return snapshot_writers_[id.Value].get();
  }
  // Ids of the writers in the order they run.
  std::span<const NetworkedComponentId> WriterOrder() const noexcept { return writer_order_; }

  static logging::Logger DefaultLogger();

 private:
  template <class J>
  void Add(std::array<std::unique_ptr<J>, 256>& map, NetworkedComponentId id, std::unique_ptr<J> job);

  logging::Logger logger_;
  logging::LogRateLimiter input_log_limiter_;  // a client packet's lines, per sender
  std::array<std::unique_ptr<IReaderJob>, 256> delta_jobs_;
  std::array<std::unique_ptr<IReaderJob>, 256> snapshot_readers_;
  std::array<std::unique_ptr<ISnapshotWriterJob>, 256> snapshot_writers_;
  std::vector<NetworkedComponentId> writer_order_;
  std::vector<StructIndexOf> writer_types_;               // beside writer_order_
  std::vector<ISnapshotSectionWriter*> section_writers_;  // beside writer_order_; null: Execute
  // Beside writer_order_: the struct index of writer_types_, looked up once
  // (kUnresolved until then, kNoType without a type); one array a snapshot reads through.
  static constexpr int kUnresolved = -2;
  static constexpr int kNoType = -1;
  std::unique_ptr<std::atomic<int>[]> writer_indexes_;
  int WriterTypeIndex(std::size_t i) const;
  std::array<std::function<void()>, 256> after_snapshot_hooks_;
  std::array<std::function<void()>, 256> after_delta_hooks_;
  bool constructed_ = false;
};

namespace job_detail {

template <class T>
inline constexpr bool kIsIndexedComponent = kelpie::engine::ecs::IndexedComponent<T>;

template <class T>
constexpr bool ServerAuthoritativeOf() {
  if constexpr (requires { T::kServerAuthoritative; })
    return T::kServerAuthoritative;
  else
    return false;
}

// Logs the first failure to dispose a T (a client can cause it, so only once per type).
template <class T>
void LogDisposeFailureOnce(const char* error) noexcept {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true, std::memory_order_relaxed)) return;
  try {
    std::string name = "component";
    if constexpr (requires { T::kTypeName; }) name = std::string(T::kTypeName);
    NetworkedComponentJobRegistry::DefaultLogger().Warning("Disposing a {Component} value failed: {Error}",
                                                           name, std::string(error));
  } catch (...) {  // logging must not end the thread
  }
}

// Frees what a component value owns (its containers); a value that owns nothing is left alone.
// Dispose() frees every container that was created and then throws for one
// never created (a value decoded part way), so nothing is left to retry.
template <class T>
void DisposeValue(T& value) noexcept {
  if constexpr (requires { value.Dispose(); }) {
    try {
      value.Dispose();
    } catch (const std::exception& e) {
      LogDisposeFailureOnce<T>(e.what());
    } catch (...) {
      LogDisposeFailureOnce<T>("unknown error");
    }
  }
}

// A per-thread throw-away value of T per use (Tag), with its containers
// created up front (by Init or by the allocator constructor) and freed with the thread.
template <class T, class Tag>
T& ThreadScratch() {
  struct Holder {
    T value = Make();
    static T Make() {
      if constexpr (std::is_constructible_v<T, native::AllocatorKind>) {
        return T(native::AllocatorKind::Default);
      } else {
        T made{};
        if constexpr (requires { made.Init(native::AllocatorKind::Default); })
          made.Init(native::AllocatorKind::Default);
        return made;
      }
    }
    ~Holder() { DisposeValue(value); }
  };
  thread_local Holder holder;
  return holder.value;
}

// The bytes left cannot hold more entries than this.
inline constexpr int kMinEntryBytes = 2;

}  // namespace job_detail

}  // namespace halvern::api::multiplayer
