#include "halvern/save/AsyncSaveManager.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <unordered_set>
#include <variant>

#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/save/SaveArchive.hpp"
#include "halvern/save/SaveStoreHelpers.hpp"
#include "halvern/server/host/Host.hpp"

namespace halvern::relay::server::save {

namespace {

const SaveSlot& SlotOf(const SaveJob& job) {
  struct Visitor {
    const SaveSlot& operator()(const WriteJob& j) const { return j.Slot; }
    const SaveSlot& operator()(const PromoteBackupJob& j) const { return j.Slot; }
    const SaveSlot& operator()(const DeleteSlotJob& j) const { return j.Slot; }
    // A world save's group ends with its global slot.
    const SaveSlot& operator()(const WriteGroupJob& j) const {
      return j.Builds.empty() ? j.Snapshots.back()->Slot : j.Builds.back()->Slot();
    }
  };
  return std::visit(Visitor{}, job);
}

const char* NameOf(const SaveJob& job) {
  static constexpr const char* kNames[] = {"WriteJob", "WriteGroupJob", "PromoteBackupJob", "DeleteSlotJob"};
  return kNames[job.index()];
}

// A notice queued behind jobs: the entries pending when it was queued.
struct Notice {
  std::vector<PendingSnapshots::Entry> watched;
  ISaveManager::WrittenNotice done;
};
// Removals committed on their own (no world group took them).
struct RemovalGroup {
  std::vector<SaveSlot> slots;
};
using QueuedItem = std::variant<SaveJob, Notice, RemovalGroup>;

// Whether the job writes or promotes one of `slots`.
bool Touches(const SaveJob& job, const std::unordered_set<SaveSlot>& slots) {
  if (const auto* group = std::get_if<WriteGroupJob>(&job)) {
    for (const auto& s : group->Snapshots)
      if (slots.contains(s->Slot)) return true;
    for (const auto& b : group->Builds)
      if (slots.contains(b->Slot())) return true;
    return false;
  }
  return slots.contains(SlotOf(job));
}

// Each stem made once, not once a comparison.
void SortByStem(std::vector<SaveSlot>& slots) {
  std::vector<std::pair<std::string, SaveSlot>> keyed;
  keyed.reserve(slots.size());
  for (auto& slot : slots) keyed.emplace_back(slot.Stem(), std::move(slot));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) slots[i] = std::move(keyed[i].second);
}

// "the save of X was not written" or "the saves of N slots (X, Y and K
// more) were not written", then `rest`.
std::string NotWritten(std::span<const SaveSlot> slots, std::string_view rest) {
  std::string text = slots.size() == 1 ? "the save of " + slots.front().ToString() + " was not written"
                                       : "the saves of " + std::to_string(slots.size()) + " slots (" +
                                             NameSlots(slots) + ") were not written";
  return text += rest;
}

}  // namespace

// Everything the worker touches, shared with it so that a worker left
// draining after a timed-out stop never outlives what it uses.
struct AsyncSaveManager::Core {
  std::shared_ptr<ISaveStore> store;
  CompressionLevel compression = CompressionLevel::Fastest;
  logging::Logger logger = logging::GetLogger("Halvern.Relay.Server.Save.AsyncSaveManager");
  PendingSnapshots pending;
  SlotLocks locks;
  std::atomic<int> state{NotStarted};
  // Bumped by the worker at every step of its jobs (a slot built, packed,
  // written or renamed): a stop waits while it moves.
  std::atomic<std::uint64_t> progress{0};
  void Step() noexcept { progress.fetch_add(1, std::memory_order_relaxed); }
  // A write that keeps failing (a full disk) is logged once, then at most
  // once a period with the count of the failures left out.
  std::unique_ptr<logging::LogRateLimiter> failures;

  // Slots with a queued DeleteSlotJob, and how many.
  mutable std::mutex deleting_mutex;
  std::unordered_map<SaveSlot, int> deleting;
  bool IsDeleting(const SaveSlot& slot) const {
    std::lock_guard lock(deleting_mutex);
    return deleting.contains(slot);
  }
  void Deleted(const SaveSlot& slot) {
    std::lock_guard lock(deleting_mutex);
    auto it = deleting.find(slot);
    if (it != deleting.end() && --it->second <= 0) deleting.erase(it);
  }

  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<QueuedItem> queue;
  bool completed = false;
  // Removals not yet queued (under queue_mutex), each slot once: they go in
  // the commit of the next world group, after its writes; as a commit of
  // their own ahead of the first job or notice that touches one of their
  // slots (a notice touches all); or at the end of the drain. One by one,
  // each was a folder flush: a stop that removed 65,536 slots flushed for
  // minutes on a busy disk before its world save.
  std::vector<SaveSlot> removals;
  std::unordered_set<SaveSlot> removal_slots;

  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::exception_ptr failure;

  void Offer(SaveJob job) {
    // The slot's text only for a refusal: an enqueue on the loop thread
    // builds no string.
    OfferDescribed(std::move(job), [](const QueuedItem& item) {
      return "save operation for " + SlotOf(std::get<SaveJob>(item)).ToString();
    });
  }

  void OfferItem(QueuedItem item, const std::string& what) {
    OfferDescribed(std::move(item), [&](const QueuedItem&) { return what; });
  }

  template <class Describe>
  void OfferDescribed(QueuedItem item, const Describe& describe) {
    const auto what = [&] { return describe(item); };
    Refuse(what);
    {
      std::lock_guard lock(queue_mutex);
      RefuseCompleted(what);
      PlaceRemovals(item);
      queue.push_back(std::move(item));
    }
    queue_cv.notify_one();
  }

  template <class Describe>
  void Refuse(const Describe& what) const {
    if (state.load() >= Stopping)
      throw InvalidOperationException("Cannot enqueue " + what() + ": AsyncSaveManager is stopping/stopped.");
  }
  // Under queue_mutex.
  template <class Describe>
  void RefuseCompleted(const Describe& what) const {
    if (completed)
      throw InvalidOperationException("Cannot enqueue " + what() +
                                      ": AsyncSaveManager is already completed.");
  }

  // Under queue_mutex, before `item` is queued: a world group that writes
  // none of the waiting removals' slots takes them into its commit; anything
  // else that touches one of them has them queued ahead of it, so that every
  // job still runs after the removals queued before it.
  void PlaceRemovals(QueuedItem& item) {
    if (removals.empty()) return;
    auto* job = std::get_if<SaveJob>(&item);
    if (job != nullptr && !Touches(*job, removal_slots)) {
      if (auto* group = std::get_if<WriteGroupJob>(job)) group->Removals = TakeRemovals();
      return;
    }
    queue.push_back(RemovalGroup{TakeRemovals()});
  }

  // Under queue_mutex.
  std::vector<SaveSlot> TakeRemovals() {
    removal_slots.clear();
    return std::exchange(removals, {});
  }

  // Adds the slot to the waiting removals; false when it is among them already.
  bool Defer(const SaveSlot& slot) {
    const auto what = [&] { return "save operation for " + slot.ToString(); };
    Refuse(what);
    std::lock_guard lock(queue_mutex);
    RefuseCompleted(what);
    if (!removal_slots.insert(slot).second) return false;
    removals.push_back(slot);
    return true;
  }

  void RunNotice(const Notice& notice) {
    std::vector<SaveSlot> unwritten;
    for (const auto& entry : notice.watched)
      if (pending.IsPending(entry)) unwritten.push_back(entry.Slot());
    std::sort(unwritten.begin(), unwritten.end(),
              [](const SaveSlot& a, const SaveSlot& b) { return a.Stem() < b.Stem(); });
    try {
      notice.done(unwritten);
    } catch (const std::exception& ex) {
      logger.Error(ex, "A save notice failed.");
    }
  }

  void Complete() {
    {
      std::lock_guard lock(queue_mutex);
      completed = true;
    }
    queue_cv.notify_all();
  }

  void Drain() {
    try {
      for (;;) {
        std::unique_lock lock(queue_mutex);
        queue_cv.wait(lock, [&] { return !queue.empty() || completed; });
        QueuedItem item{RemovalGroup{}};
        if (!queue.empty()) {
          item = std::move(queue.front());
          queue.pop_front();
        } else if (!removals.empty()) {
          item = RemovalGroup{TakeRemovals()};  // the drain's end: no world group comes
        } else {
          break;
        }
        lock.unlock();
        if (const auto* job = std::get_if<SaveJob>(&item))
          Run(*job);
        else if (const auto* notice = std::get_if<Notice>(&item))
          RunNotice(*notice);
        else
          RunRemovals(std::get<RemovalGroup>(item).slots);
        Step();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(done_mutex);
      done = true;
    }
    done_cv.notify_all();
  }

  // The printed names of the slots of `items`, a step each.
  template <class Items, class SlotOfItem>
  std::vector<std::string> Names(const Items& items, const SlotOfItem& slot_of) {
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const auto& item : items) {
      names.push_back(slot_of(item)->ToString());
      Step();
    }
    return names;
  }

  // One limited line for the slots of a write job that were not written.
  void ReportWriteFailure(const SaveJob& job, const std::vector<std::string>& slots,
                          const std::string& error) {
    const std::string names = NameSlots(slots);
    const IOException cause(error);
    logging::WriteLimited(*failures, 0, logger, logging::LogLevel::Error, &cause,
                          "Save operation {Operation} for {Slot} failed.", logging::LogScalar{NameOf(job)},
                          logging::LogScalar{names});
  }

  void Run(const SaveJob& job) {
    try {
      if (const auto* write = std::get_if<WriteJob>(&job)) {
        RunWrite(job, *write);
      } else if (const auto* group = std::get_if<WriteGroupJob>(&job)) {
        RunGroup(job, *group);
      } else if (const auto* remove = std::get_if<DeleteSlotJob>(&job)) {
        RunRemovals({remove->Slot});
      } else {
        const auto& promote = std::get<PromoteBackupJob>(job);
        const SlotLocks::Lease slot_lock = locks.Lock(promote.Slot);
        store->PromoteBackup(promote.Slot);
      }
    } catch (const std::exception& ex) {
      logger.Error(ex, "Save operation {Operation} for {Slot} failed.", logging::LogScalar{NameOf(job)},
                   logging::LogScalar{SlotOf(job).ToString()});
    }
  }

  // Every slot's lock, in stem order; only this thread takes more than one.
  // Each slot's stem and lock is a step: for a world of 65,536 cells each of
  // these passes takes a while.
  std::vector<SlotLocks::Lease> LockAll(std::span<const SaveSlot* const> slots) {
    std::vector<std::pair<std::string, const SaveSlot*>> order;
    order.reserve(slots.size());
    for (const SaveSlot* slot : slots) {
      order.emplace_back(slot->Stem(), slot);
      Step();
    }
    // Tens of thousands of slots take a while to sort: each look is progress.
    std::sort(order.begin(), order.end(), [this](const auto& a, const auto& b) {
      Step();
      return a.first < b.first;
    });
    std::vector<SlotLocks::Lease> held;
    held.reserve(order.size());
    for (const auto& [stem, slot] : order) {
      held.push_back(locks.Lock(*slot));
      Step();
    }
    return held;
  }
  void UnlockAll(std::vector<SlotLocks::Lease>& held) {
    for (; !held.empty(); Step()) held.pop_back();
  }

  // The slots leave the deleting set whatever the commit did: a failed
  // removal leaves the slot readable from its files, as before it.
  struct Removed {
    Core& core;
    std::span<const SaveSlot> slots;
    ~Removed() {
      for (const SaveSlot& slot : slots) core.Deleted(slot);
    }
  };

  void RunRemovals(const std::vector<SaveSlot>& slots) {
    const Removed removed{*this, slots};
    CommitRemovals(slots);
  }

  // The removals in a commit of their own; a slot that fails is named.
  void CommitRemovals(std::span<const SaveSlot> slots) {
    std::vector<SlotWriteFailure> failed;
    try {
      std::vector<const SaveSlot*> of;
      of.reserve(slots.size());
      for (const SaveSlot& slot : slots) of.push_back(&slot);
      auto held = LockAll(of);
      failed = store->CommitGroup({}, slots, [this] { Step(); });
      UnlockAll(held);
    } catch (const std::exception& ex) {
      logger.Error(ex, "Save operation {Operation} for {Slot} failed.", logging::LogScalar{"DeleteSlotJob"},
                   logging::LogScalar{NameSlots(slots)});
      return;
    }
    if (failed.empty()) return;
    const IOException cause(failed.front().Error);
    logger.Error(
        cause, "Save operation {Operation} for {Slot} failed.", logging::LogScalar{"DeleteSlotJob"},
        logging::LogScalar{NameSlots(Names(failed, [](const SlotWriteFailure& f) { return &f.Slot; }))});
  }

  void RunWrite(const SaveJob& job, const WriteJob& write) {
    try {
      // Deflate before the lock, so reads of the slot wait only for the disk.
      const auto bytes = SaveArchive::Pack(write.Snapshot->Metadata, write.Snapshot->Content, compression);
      const SlotLocks::Lease slot_lock = locks.Lock(write.Slot);
      store->Write(write.Slot, bytes);
    } catch (const std::exception& ex) {
      ReportWriteFailure(job, {write.Slot.ToString()}, ex.what());
      return;  // the snapshot stays pending
    }
    pending.Written({write.Snapshot, nullptr});
    logger.Debug("Saved {Entities} entities to {Slot}.", write.Snapshot->Entities,
                 logging::LogScalar{write.Slot.ToString()});
  }

  // The snapshots of a group (built first when still to be built) and the
  // pending entries they retire once written. A slot that fails to build is
  // reported and left out; it stays pending.
  void BuildGroup(const SaveJob& job, const WriteGroupJob& group, std::vector<SaveSnapshotPtr>& snapshots,
                  std::vector<PendingSnapshots::Entry>& entries) {
    if (group.Builds.empty()) {
      snapshots = group.Snapshots;
      for (const auto& s : snapshots) entries.push_back({s, nullptr});
      return;
    }
    std::vector<std::string> unbuilt;
    std::string error;
    for (const auto& build : group.Builds) {
      try {
        snapshots.push_back(build->Get());
        entries.push_back({nullptr, build});
        Step();
      } catch (const std::exception& ex) {
        unbuilt.push_back(build->Slot().ToString());
        if (error.empty()) error = ex.what();
      }
    }
    if (!unbuilt.empty()) ReportWriteFailure(job, unbuilt, error);
  }

  void RunGroup(const SaveJob& job, const WriteGroupJob& group) {
    const Removed removed{*this, group.Removals};
    std::vector<SaveSnapshotPtr> snapshots;
    std::vector<PendingSnapshots::Entry> entries;
    BuildGroup(job, group, snapshots, entries);
    if (snapshots.empty() && group.Removals.empty()) return;
    std::vector<SlotWriteFailure> failed;
    try {
      std::vector<std::vector<std::uint8_t>> packed;
      packed.reserve(snapshots.size());
      for (const auto& s : snapshots) {
        packed.push_back(SaveArchive::Pack(s->Metadata, s->Content, compression));
        Step();
      }
      std::vector<SlotArchive> archives;
      for (std::size_t i = 0; i < packed.size(); ++i) archives.push_back({snapshots[i]->Slot, packed[i]});
      // The removals' slots are none of the written ones (PlaceRemovals).
      std::vector<const SaveSlot*> slots;
      slots.reserve(snapshots.size() + group.Removals.size());
      for (const auto& s : snapshots) slots.push_back(&s->Slot);
      for (const auto& slot : group.Removals) slots.push_back(&slot);
      auto held = LockAll(slots);
      // The world first, then the removals: both in one commit.
      failed = store->CommitGroup(archives, group.Removals, [this] { Step(); });
      UnlockAll(held);
    } catch (const std::exception& ex) {
      if (snapshots.empty()) {
        ReportWriteFailure(job, Names(group.Removals, [](const SaveSlot& s) { return &s; }), ex.what());
        return;
      }
      ReportWriteFailure(job, Names(snapshots, [](const SaveSnapshotPtr& s) { return &s->Slot; }), ex.what());
      // Every snapshot stays pending. The removals' scopes are gone and ask
      // for them no more: they go now, on their own, ahead of what was
      // queued after them.
      if (!group.Removals.empty()) CommitRemovals(group.Removals);
      return;
    }
    if (!failed.empty())
      ReportWriteFailure(job, Names(failed, [](const SlotWriteFailure& f) { return &f.Slot; }),
                         failed.front().Error);
    // A set, not a search per slot: a full disk fails every slot of a
    // world save of 65,536 cells.
    std::unordered_set<SaveSlot> lost;
    lost.reserve(failed.size());
    for (const auto& f : failed) {
      lost.insert(f.Slot);
      Step();
    }
    std::int64_t entities = 0;
    std::size_t written = 0;
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
      const SaveSnapshotPtr& s = snapshots[i];
      Step();
      if (lost.contains(s->Slot)) continue;  // stays pending, its last good file kept
      pending.Written(entries[i]);
      entities += s->Entities;
      ++written;
      logger.Debug("Saved {Entities} entities to {Slot}.", s->Entities,
                   logging::LogScalar{s->Slot.ToString()});
    }
    if (written > 0) logger.Information("Saved {Entities} entities to {Slots} slots.", entities, written);
  }

  // One line and one exit failure for the slots still pending, however many.
  void ReportUnwritten(std::string_view one, std::string_view many, std::string_view exit_rest) {
    auto slots = pending.Slots();
    if (slots.empty()) return;
    SortByStem(slots);
    if (slots.size() == 1)
      logger.Error(one, logging::LogScalar{slots.front().ToString()});
    else
      logger.Error(many, slots.size(), logging::LogScalar{NameSlots(slots)});
    host::process::ReportExitFailure(NotWritten(slots, exit_rest));
  }

  void LogNeverWritten() {
    ReportUnwritten("The last save of {Slot} never reached disk and is lost on exit.",
                    "The last saves of {Count} slots never reached disk and are lost on exit: {Slots}.", "");
  }
};

AsyncSaveManager::AsyncSaveManager(std::shared_ptr<ISaveStore> store, const SaveOptions& options,
                                   FailureClock clock)
    : core_(std::make_shared<Core>()),
      drain_timeout_(options.ShutdownDrainTimeout),
      flush_timeout_(options.ShutdownFlushTimeout) {
  if (!store) throw ArgumentNullException("store");
  core_->failures = std::make_unique<logging::LogRateLimiter>(kFailureLogPeriod, 1, std::move(clock));
  core_->store = std::move(store);
  core_->compression = options.Compression;
}

// A manager destroyed without a stop finishes its queue first; after a stop
// that timed out the worker was already let go.
AsyncSaveManager::~AsyncSaveManager() {
  core_->Complete();
  if (worker_.joinable()) worker_.join();
}

AsyncSaveManager::State AsyncSaveManager::CurrentState() const noexcept {
  return static_cast<State>(core_->state.load());
}

std::size_t AsyncSaveManager::HeldSlotLocks() const { return core_->locks.Count(); }

void AsyncSaveManager::EnqueueWrite(SaveSnapshotPtr snapshot) {
  if (!snapshot) throw ArgumentNullException("snapshot");
  const PendingSnapshots::Entry entry{snapshot, nullptr};
  auto previous = core_->pending.Add(entry);
  try {
    core_->Offer(WriteJob{snapshot->Slot, snapshot});
  } catch (...) {
    core_->pending.Restore(entry, std::move(previous));
    throw;
  }
}

void AsyncSaveManager::EnqueueWriteGroup(std::vector<SaveSnapshotPtr> snapshots) {
  std::vector<PendingSnapshots::Entry> entries;
  for (const auto& s : snapshots) {
    if (!s) throw ArgumentNullException("snapshots");
    entries.push_back({s, nullptr});
  }
  EnqueueGroup(std::move(entries), WriteGroupJob{std::move(snapshots), {}, {}});
}

void AsyncSaveManager::EnqueueBuildGroup(std::vector<SnapshotBuildPtr> builds) {
  std::vector<PendingSnapshots::Entry> entries;
  for (const auto& b : builds) {
    if (!b) throw ArgumentNullException("snapshots");
    entries.push_back({nullptr, b});
  }
  EnqueueGroup(std::move(entries), WriteGroupJob{{}, std::move(builds), {}});
}

void AsyncSaveManager::EnqueueGroup(std::vector<PendingSnapshots::Entry> entries, WriteGroupJob job) {
  if (entries.empty()) throw ArgumentException("A save group holds at least one snapshot.", "snapshots");
  // A set, not a pairwise check: a world save holds up to 73,729 slots.
  std::unordered_set<SaveSlot> seen;
  seen.reserve(entries.size());
  for (const auto& e : entries)
    if (!seen.insert(e.Slot()).second)
      throw ArgumentException("The slot " + e.Slot().ToString() + " appears twice in one group.",
                              "snapshots");
  std::vector<PendingSnapshots::Entry> previous;
  previous.reserve(entries.size());
  for (const auto& e : entries) previous.push_back(core_->pending.Add(e));
  try {
    core_->Offer(std::move(job));
  } catch (...) {
    for (std::size_t i = entries.size(); i-- > 0;) core_->pending.Restore(entries[i], std::move(previous[i]));
    throw;
  }
}

void AsyncSaveManager::EnqueueJob(SaveJob job) {
  if (auto* write = std::get_if<WriteJob>(&job)) return EnqueueWrite(write->Snapshot);
  if (auto* group = std::get_if<WriteGroupJob>(&job)) {
    if (!group->Builds.empty()) return EnqueueBuildGroup(std::move(group->Builds));
    return EnqueueWriteGroup(std::move(group->Snapshots));
  }
  if (auto* remove = std::get_if<DeleteSlotJob>(&job)) return EnqueueDelete(remove->Slot);
  core_->Offer(std::move(job));
}

void AsyncSaveManager::EnqueueWrittenNotice(WrittenNotice done) {
  if (!done) throw ArgumentNullException("done");
  core_->OfferItem(Notice{core_->pending.Entries(), std::move(done)}, "a save notice");
}

void AsyncSaveManager::EnqueueDelete(const SaveSlot& slot) {
  // Nothing queued, no delete in flight and no file: nothing to delete. (A
  // write leaves its pending entry only once the store knows its file, and
  // an earlier delete that took the entry stays in flight until it has run.)
  if (!core_->pending.Find(slot) && !core_->IsDeleting(slot) && !core_->store->MayHold(slot)) return;
  {
    std::lock_guard lock(core_->deleting_mutex);
    ++core_->deleting[slot];
  }
  // The write queued before still runs; the removal after it removes its files.
  auto previous = core_->pending.Forget(slot);
  bool added = false;
  try {
    added = core_->Defer(slot);
  } catch (...) {
    if (previous) core_->pending.Add(std::move(previous));
    core_->Deleted(slot);
    throw;
  }
  // Waiting for its removal already (nothing was queued for it since): one
  // removal, one count.
  if (!added) core_->Deleted(slot);
}

SaveSnapshotPtr AsyncSaveManager::Read(SaveSource source, const SaveSlot& slot) {
  if (source == SaveSource::Pending) return core_->pending.Find(slot).Get();
  if (core_->IsDeleting(slot)) return nullptr;
  // A slot never saved takes no lock (a write that has not made its file yet
  // is read as not yet written).
  if (!core_->store->MayHold(slot)) return nullptr;
  const SlotLocks::Lease lock = core_->locks.Lock(slot);
  try {
    return SaveStoreHelpers::Read(*core_->store, source, slot);
  } catch (...) {
    if (source == SaveSource::Primary) core_->store->MarkPrimaryUnreadable(slot);
    throw;
  }
}

std::vector<SaveSlot> AsyncSaveManager::ListSlots() {
  const auto pending = core_->pending.Slots();
  auto slots = SaveStoreHelpers::List(*core_->store, pending);
  const std::unordered_set<SaveSlot> waiting(pending.begin(), pending.end());
  std::erase_if(slots,
                [&](const SaveSlot& slot) { return core_->IsDeleting(slot) && !waiting.contains(slot); });
  return slots;
}

void AsyncSaveManager::ReportUndecodable(SaveSource source, const SaveSlot& slot) {
  if (source == SaveSource::Primary) core_->store->MarkPrimaryUnreadable(slot);
}

void AsyncSaveManager::Start() {
  int expected = NotStarted;
  if (!core_->state.compare_exchange_strong(expected, Running))
    throw InvalidOperationException("AsyncSaveManager can only be started once.");
  worker_ = std::thread([core = core_] {
    pthread_setname_np(pthread_self(), "save-writer");
    core->Drain();
  });
}

std::chrono::milliseconds AsyncSaveManager::FlushTimeLeft(std::chrono::steady_clock::time_point began) const {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(flush_timeout_);
  if (limit.count() < 0) return std::chrono::milliseconds::max();
  return limit -
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
}

void AsyncSaveManager::Stop() {
  int current = core_->state.load();
  do {
    if (current == Stopped) return;
  } while (!core_->state.compare_exchange_weak(current, Stopping));
  core_->Complete();
  if (!worker_.joinable()) {
    core_->state.store(Stopped);
    core_->LogNeverWritten();
    return;
  }
  struct MarkStopped {
    std::atomic<int>& state;
    ~MarkStopped() { state.store(Stopped); }
  } mark{core_->state};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(drain_timeout_).count();
  if (ms < -1 || ms > 4294967294LL)
    throw ArgumentOutOfRangeException("timeout",
                                      "The timeout must be -1 ms (no limit) or 0 to 4294967294 ms.");
  // The limit is on a stalled writer, not on the drain: however many slots
  // the stop's save has, it is waited for while the worker makes progress,
  // and while one flush to disk runs, for up to its own time-out (a flush
  // also waits for every other program's writes to that disk).
  bool drained;
  std::optional<std::chrono::steady_clock::time_point> flush;
  {
    std::unique_lock lock(core_->done_mutex);
    if (ms == -1) {
      core_->done_cv.wait(lock, [&] { return core_->done; });
      drained = true;
    } else {
      const std::chrono::milliseconds timeout(ms);
      auto wait = timeout;
      std::uint64_t seen = core_->progress.load();
      std::optional<std::chrono::steady_clock::time_point> flush_seen = core_->store->FlushRunningSince();
      for (;;) {
        drained = core_->done_cv.wait_for(lock, wait, [&] { return core_->done; });
        if (drained || ms == 0) break;
        const std::uint64_t now = core_->progress.load();
        flush = core_->store->FlushRunningSince();
        const auto left = flush ? FlushTimeLeft(*flush) : timeout;
        // A flush that began or ended since the last look is a step too.
        const bool moved = now != seen || flush != flush_seen || (flush && left.count() > 0);
        if (!moved) break;
        seen = now;
        flush_seen = flush;
        // A running flush is given up on when its own time-out ends.
        wait = std::clamp(left, std::chrono::milliseconds(1), timeout);
      }
    }
  }
  if (!drained) {
    core_->logger.Error(
        "Save manager did not drain within {Timeout}; some queued saves may not have been flushed.",
        logging::LogScalar{host::binder::FormatTimeSpan(drain_timeout_)});
    if (flush)
      core_->logger.Error("A flush to disk was still running after {FlushTimeout}.",
                          logging::LogScalar{host::binder::FormatTimeSpan(flush_timeout_)});
    // The worker may still finish some, but nothing waits for it now.
    core_->ReportUnwritten("The save of {Slot} was not written before the drain time-out.",
                           "The saves of {Count} slots were not written before the drain time-out: {Slots}.",
                           " before the drain time-out");
    worker_.detach();  // it goes on writing for as long as the process lives
    return;
  }
  worker_.join();
  if (core_->failure) std::rethrow_exception(core_->failure);
  core_->LogNeverWritten();
}

}  // namespace halvern::relay::server::save
