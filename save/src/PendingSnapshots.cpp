#include "halvern/save/AsyncSaveManager.hpp"

namespace halvern::relay::server::save {

SaveSnapshotPtr PendingSnapshots::Add(const SaveSnapshotPtr& snapshot) {
  std::lock_guard lock(mutex_);
  auto& entry = pending_[snapshot->Slot];
  return std::exchange(entry, snapshot);
}

void PendingSnapshots::Restore(const SaveSnapshotPtr& snapshot, const SaveSnapshotPtr& previous) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(snapshot->Slot);
  if (it == pending_.end() || it->second != snapshot) return;
  if (previous)
    it->second = previous;
  else
    pending_.erase(it);
}

void PendingSnapshots::Written(const SaveSnapshotPtr& snapshot) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(snapshot->Slot);
  if (it != pending_.end() && it->second == snapshot) pending_.erase(it);
}

SaveSnapshotPtr PendingSnapshots::Forget(const SaveSlot& slot) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(slot);
  if (it == pending_.end()) return nullptr;
  SaveSnapshotPtr previous = std::move(it->second);
  pending_.erase(it);
  return previous;
}

SaveSnapshotPtr PendingSnapshots::Find(const SaveSlot& slot) const {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(slot);
  return it == pending_.end() ? nullptr : it->second;
}

std::vector<SaveSlot> PendingSnapshots::Slots() const {
  std::lock_guard lock(mutex_);
  std::vector<SaveSlot> slots;
  slots.reserve(pending_.size());
  for (const auto& [slot, snapshot] : pending_) slots.push_back(slot);
  return slots;
}

std::mutex& SlotLocks::Get(const SaveSlot& slot) {
  std::lock_guard lock(mutex_);
  auto& entry = locks_[slot];
  if (!entry) entry = std::make_unique<std::mutex>();
  return *entry;
}

}  // namespace halvern::relay::server::save
