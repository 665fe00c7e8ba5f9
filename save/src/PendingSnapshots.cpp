/*
 * Keeps at most one pending entry per save slot behind one mutex, and lends out a mutex per slot
 * through SlotLocks. Add puts in a slot's newest entry and returns the one it displaced, which
 * Restore can put back; Written drops an entry from the map. Restore, Written and IsPending
 * compare identities under the lock, so a call about a displaced entry leaves the newer one alone.
 */
#include "halvern/save/AsyncSaveManager.hpp"

#include <utility>

namespace halvern::relay::server::save {

using Entry = PendingSnapshots::Entry;

Entry PendingSnapshots::Add(Entry entry) {
  std::lock_guard lock(mutex_);
  auto& slot_entry = pending_[entry.Slot()];
  // operator[] has just made an empty entry if the slot had none, so an empty return value tells
  // Restore to erase the slot again.
  return std::exchange(slot_entry, std::move(entry));
}

void PendingSnapshots::Restore(const Entry& entry, Entry previous) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(entry.Slot());
  // Another thread may have added a newer entry since the Add being undone; that one stays and
  // `previous` is dropped.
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

// An element stays while it has users: only its last user erases it.
SlotLocks::Lease::Lease(SlotLocks& owner, const SaveSlot& slot) : owner_(&owner) {
  {
    std::lock_guard lock(owner.mutex_);
    // The pointer is used after mutex_ is released, so the map must keep its elements in place
    // while other slots come and go.
    entry_ = &*owner.locks_.try_emplace(slot).first;
    if (!entry_->second) entry_->second = std::make_unique<Entry>();
    // Counted before waiting on the slot's mutex; otherwise the current holder could erase the
    // element under the waiter.
    ++entry_->second->users;
  }
  // Taken outside mutex_, so a wait for one slot does not hold up leases on others.
  entry_->second->mutex.lock();
}

SlotLocks::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}

SlotLocks::Lease::~Lease() {
  if (!owner_) return;
  // Unlock comes before the count drops, since the erase below destroys this mutex.
  entry_->second->mutex.unlock();
  std::lock_guard lock(owner_->mutex_);
  if (--entry_->second->users == 0) owner_->locks_.erase(owner_->locks_.find(entry_->first));
}

std::size_t SlotLocks::Count() {
  std::lock_guard lock(mutex_);
  return locks_.size();
}

}  // namespace halvern::relay::server::save
