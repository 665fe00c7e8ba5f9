/*
 * Runs queued groups of actions on the thread that constructed the scheduler. Update, BeginHold
 * and EndHold throw on any other thread, and Update does nothing while a hold is open. The
 * MakeSafe overloads prepare a writer or reader for deferred use: the owner thread gets the
 * caller's object back, other threads get a copy. The group list and the reset of the queued count
 * are guarded by mutex_.
 */
#include "halvern/api/PendingActionScheduler.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace halvern::api {

namespace detail {
std::string DemangledTypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  // With a null buffer argument __cxa_demangle allocates the result with malloc, so it must be
  // released with free; on failure name is null, which free accepts.
  std::free(name);
  return out;
}
}  // namespace detail

PendingActionSchedulerBase::PendingActionSchedulerBase(logging::Logger logger)
    : logger_(std::move(logger)), owner_(CurrentThread().number) {}

void PendingActionSchedulerBase::EnsureThread() const {
  if (IsOnOwnerThread()) return;
  throw InvalidOperationException(
      "This call should be made from the thread that created the scheduler. Expected: " +
      DescribeThread(OwnerThread()) + ", Actual: " + DescribeThread(CurrentThread()));
}

// On the owner thread the result points at the caller's writer and does not keep it alive, so it
// must not outlast that writer.
std::shared_ptr<transport::NetDataWriter> PendingActionSchedulerBase::MakeSafe(
    transport::NetDataWriter& writer) const {
  // Aliasing an empty owner gives a non-owning pointer without allocating.
  if (IsOnOwnerThread()) return std::shared_ptr<transport::NetDataWriter>(std::shared_ptr<void>(), &writer);
  return std::make_shared<transport::NetDataWriter>(
      transport::NetDataWriter::FromBytes(writer.AsSpan(), true));
}

std::shared_ptr<transport::NetDataReader> PendingActionSchedulerBase::MakeSafe(
    transport::NetDataReader& reader) const {
  if (IsOnOwnerThread()) return std::shared_ptr<transport::NetDataReader>(std::shared_ptr<void>(), &reader);
  return CopyOf(reader);
}

// Bytes and reader live in one allocation, and the returned pointer shares ownership of the whole
// Copy. The reader's source therefore stays alive as long as the reader is in use.
std::shared_ptr<transport::NetDataReader> PendingActionSchedulerBase::CopyOf(
    transport::NetDataReader& reader) {
  struct Copy {
    std::vector<std::uint8_t> bytes;
    transport::NetDataReader reader;
  };
  auto copy = std::make_shared<Copy>();
  auto remaining = reader.Remaining();
  copy->bytes.assign(remaining.begin(), remaining.end());
  // Must follow the assign: filling the vector later could reallocate it under the reader.
  copy->reader.SetSource(copy->bytes);
  return std::shared_ptr<transport::NetDataReader>(copy, &copy->reader);
}

// Holds nest: after two calls, Update stays blocked until EndHold has run twice.
void PendingActionSchedulerBase::BeginHold() {
  EnsureThread();
  hold_count_.fetch_add(1, std::memory_order_acq_rel);
}

void PendingActionSchedulerBase::EndHold() {
  EnsureThread();
  if (hold_count_.load(std::memory_order_acquire) <= 0)
    throw InvalidOperationException("No hold in progress");
  hold_count_.fetch_sub(1, std::memory_order_acq_rel);
}

TimeoutException PendingActionSchedulerBase::MakeTimeoutException(int timeout_ms) const {
  return TimeoutException("Timed out after " + std::to_string(timeout_ms) +
                          " ms waiting for a scheduled action to be executed by the scheduler thread (" +
                          DescribeThread(OwnerThread()) + ")");
}

void PendingActionSchedulerBase::LogGroupFailure(const ActionGroupBase& group, const std::exception* ex) {
  if (ex) {
    logger_.Error(*ex, "Error while updating pending action group {GroupName}", group.Name());
  } else {
    logger_.Error("Error while updating pending action group {GroupName}", group.Name());
  }
}

void PendingActionSchedulerBase::Update() {
  EnsureThread();
  // The updating_ test turns an Update called from within a running action into a no-op.
  if (updating_ || HoldCount() > 0 || !HasQueuedActions()) return;
  updating_ = true;
  // Clears the flag even if a group throws; otherwise each later Update would return at once.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{updating_};
  std::size_t group_count;
  {
    std::lock_guard lock(mutex_);
    // All groups are taken under a single lock before the first one runs, and the count drops to
    // zero in the same step.
    for (auto& group : groups_) group->Take();
    queued_count_.store(0, std::memory_order_release);
    group_count = groups_.size();
  }
  // Groups are only ever appended, so the first group_count stay put; the
  // pointer is re-read under the lock because the vector may grow meanwhile.
  for (std::size_t i = 0; i < group_count; ++i) {
    ActionGroupBase* group;
    {
      std::lock_guard lock(mutex_);
      group = groups_[i].get();
    }
    // Runs without mutex_ held, so the actions can use operations that lock it.
    group->RunTaken(*this);
  }
}

}  // namespace halvern::api
