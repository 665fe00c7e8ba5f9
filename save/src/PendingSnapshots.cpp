#include "halvern/save/AsyncSaveManager.hpp"

namespace halvern::relay::server::save {

using Entry = PendingSnapshots::Entry;

Entry PendingSnapshots::Add(Entry entry) {
  std::lock_guard lock(mutex_);
  auto& slot_entry = pending_[entry.Slot()];
  return std::exchange(slot_entry, std::move(entry));
}

void PendingSnapshots::Restore(const Entry& entry, Entry previous) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(entry.Slot());
  if (it == pending_.end() || it->second.Identity() != entry.Identity()) return;
  if (previous)
    it->second = std::move(previous);
  else
    pending_.erase(it);
}

void PendingSnapshots::Written(const Entry& entry) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(entry.Slot());
  if (it != pending_.end() && it->second.Identity() == entry.Identity()) pending_.erase(it);
}

Entry PendingSnapshots::Forget(const SaveSlot& slot) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(slot);
  if (it == pending_.end()) return {};
  Entry previous = std::move(it->second);
  pending_.erase(it);
  return previous;
}

Entry PendingSnapshots::Find(const SaveSlot& slot) const {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(slot);
  return it == pending_.end() ? Entry{} : it->second;
}

std::vector<Entry> PendingSnapshots::Entries() const {
  std::lock_guard lock(mutex_);
  std::vector<Entry> entries;
  entries.reserve(pending_.size());
  for (const auto& [slot, entry] : pending_) entries.push_back(entry);
  return entries;
}

bool PendingSnapshots::IsPending(const Entry& entry) const {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(entry.Slot());
  return it != pending_.end() && it->second.Identity() == entry.Identity();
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
