#pragma once
// The save manager: one worker thread carries out queued jobs (write, group
// write and the builds of its snapshots, backup promotion) strictly in queue
// order; slot removals wait and go together, in the commit of the next world
// group after its writes, or as one commit ahead of the first job that
// touches one of their slots, or at the end of the drain (see DeleteSlotJob);
// a world save's documents are built there, off the loop thread; each slot's file work runs
// under that slot's lock, taken after the map lock is released (a group takes
// its slots' locks in stem order). The pending lock and the slot-map lock are
// held only for a map operation. States: 0 not started, 1 running, 2
// stopping, 3 stopped; jobs are refused from 2 on. Stop drains the whole
// queue while the worker makes progress, and gives up only once a whole
// Save:ShutdownDrainTimeout passes without one step of it (a slot built,
// packed, written or renamed) and without a flush to disk running (one flush
// is waited for up to Save:ShutdownFlushTimeout): a stalled disk; that
// worker then goes on in the background (it owns what it uses). Lost saves are named in one line. A slot of a
// world save that cannot be built or written stays pending and does not hold back the others; a save still
// pending at stop is logged and reported as an exit loss (host::process::ReportExitFailure), so the program
// ends non-zero.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "halvern/logging/Log.hpp"
#include "halvern/save/ISaveManager.hpp"
#include "halvern/save/ISaveStore.hpp"
#include "halvern/save/SaveOptions.hpp"
#include "halvern/server/host/ServiceCollection.hpp"

namespace halvern::relay::server::save {

// The newest unwritten snapshot of each slot, finished or still to be built.
// Entries are retired by identity, so an older snapshot's completion never
// retires a newer one.
class PendingSnapshots {
 public:
  struct Entry {
    SaveSnapshotPtr Snapshot;
    SnapshotBuildPtr Build;  // set instead of Snapshot while still to be built

    explicit operator bool() const noexcept { return Snapshot || Build; }
    const void* Identity() const noexcept {
      return Build ? static_cast<const void*>(Build.get()) : static_cast<const void*>(Snapshot.get());
    }
    const SaveSlot& Slot() const noexcept { return Build ? Build->Slot() : Snapshot->Slot; }
    // The snapshot, built first when still to be built (may throw).
    SaveSnapshotPtr Get() const { return Build ? Build->Get() : Snapshot; }
  };
  // Makes `entry` the slot's pending one; returns the previous (or none).
  Entry Add(Entry entry);
  // If `entry` is still the slot's pending one, puts `previous` back (or removes the entry).
  void Restore(const Entry& entry, Entry previous);
  // If `entry` is still the slot's pending one, removes it.
  void Written(const Entry& entry);
  // Removes the slot's entry whatever it holds; returns it (or none).
  Entry Forget(const SaveSlot& slot);
  Entry Find(const SaveSlot& slot) const;
  std::vector<SaveSlot> Slots() const;
  // Every pending entry, and whether this very entry is still its slot's.
  std::vector<Entry> Entries() const;
  bool IsPending(const Entry& entry) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<SaveSlot, Entry> pending_;
};

// One lock per slot while someone holds or waits for it: a slot's entry goes
// with its last holder, so the table does not keep one per player ever saved.
class SlotLocks {
  struct Entry {
    std::mutex mutex;
    int users = 0;  // holders and waiters, under the table's mutex
  };

 public:
  // The slot's lock, held until the lease goes.
  class Lease {
   public:
    Lease(SlotLocks& owner, const SaveSlot& slot);
    ~Lease();
    Lease(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;

   private:
    SlotLocks* owner_;
    // The table's element: elements stay put when the table rehashes.
    std::pair<const SaveSlot, std::unique_ptr<Entry>>* entry_;
  };
  // Waits for the slot's lock.
  Lease Lock(const SaveSlot& slot) { return Lease(*this, slot); }
  // The slots with an entry now.
  std::size_t Count();

 private:
  std::mutex mutex_;
  std::unordered_map<SaveSlot, std::unique_ptr<Entry>> locks_;
};

class AsyncSaveManager final : public ISaveManager, public host::IHostedService {
 public:
  enum State : int { NotStarted = 0, Running = 1, Stopping = 2, Stopped = 3 };

  // A write that keeps failing is logged at most once per kFailureLogPeriod
  // (with the count left out); `clock` stands in for the steady clock in tests.
  static constexpr std::chrono::seconds kFailureLogPeriod{60};
  using FailureClock = std::function<std::chrono::steady_clock::time_point()>;
  AsyncSaveManager(std::shared_ptr<ISaveStore> store, const SaveOptions& options, FailureClock clock = {});
  ~AsyncSaveManager() override;
  AsyncSaveManager(const AsyncSaveManager&) = delete;
  AsyncSaveManager& operator=(const AsyncSaveManager&) = delete;

  void EnqueueWrite(SaveSnapshotPtr snapshot) override;
  void EnqueueWriteGroup(std::vector<SaveSnapshotPtr> snapshots) override;
  void EnqueueBuildGroup(std::vector<SnapshotBuildPtr> builds) override;
  void EnqueueJob(SaveJob job) override;
  void EnqueueWrittenNotice(WrittenNotice done) override;
  // Has the slot's files removed (with the other removals, see
  // DeleteSlotJob). From here until that ran, the slot reads as empty and is
  // not listed, unless a later write is pending.
  void EnqueueDelete(const SaveSlot& slot);
  SaveSnapshotPtr Read(SaveSource source, const SaveSlot& slot) override;
  std::vector<SaveSlot> ListSlots() override;
  void ReportUndecodable(SaveSource source, const SaveSlot& slot) override;

  // Starts the worker; a second start (also after a stop) throws
  // "AsyncSaveManager can only be started once.".
  void Start() override;
  // Refuses further jobs and waits for the queue to drain while the worker
  // makes progress; gives up after a drain time-out without any (0: does not
  // wait; -1 ms: no limit; below -1 ms or above 4294967294 ms throws). A
  // flush running in the store is progress until it has run for the flush
  // time-out (-1 ms: no limit).
  void Stop() override;

  State CurrentState() const noexcept;
  // The slots whose lock someone holds or waits for now.
  std::size_t HeldSlotLocks() const;

  struct Core;

 private:
  void EnqueueGroup(std::vector<PendingSnapshots::Entry> entries, WriteGroupJob job);

  // How much longer a flush that began then may run before the stop gives
  // up on it (Save:ShutdownFlushTimeout; max() for no limit).
  std::chrono::milliseconds FlushTimeLeft(std::chrono::steady_clock::time_point began) const;

  std::shared_ptr<Core> core_;
  std::thread worker_;
  TimeSpan drain_timeout_;
  TimeSpan flush_timeout_;
};

}  // namespace halvern::relay::server::save
