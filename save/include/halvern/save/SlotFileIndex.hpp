#pragma once
// Which files of each slot the file save store may have on disk (primary,
// backup, temp, restore temp), and how many slots with any of them each
// folder holds. Kept as a superset of the disk: a file's bit is set before
// the file is made and cleared once it is gone, and a slot with no bit left
// is dropped; so a removal unlinks only names that can exist, and knows when
// it left its folder without a slot. Filled from a walk of the root at the
// store's start; a file put there by hand later is seen from the next start.
// Any thread: one mutex, held for a map operation.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "halvern/save/SaveSlot.hpp"

namespace halvern::relay::server::save {

class SlotFileIndex {
 public:
  // A slot's files, as bits.
  enum File : std::uint8_t { kPrimary = 1, kBackup = 2, kTemp = 4, kRestoreTemp = 8 };
  static constexpr std::uint8_t kEvery = kPrimary | kBackup | kTemp | kRestoreTemp;

  // The slot may have `files` from now on.
  void Add(const SaveSlot& slot, std::uint8_t files);
  // The slot's `files` are gone. True when that dropped the last slot of
  // the slot's folder.
  bool Drop(const SaveSlot& slot, std::uint8_t files);
  // The files the slot may have; 0 for none.
  std::uint8_t Of(const SaveSlot& slot) const;
  // A primary or a backup: the slot may be read.
  bool MayRead(const SaveSlot& slot) const { return (Of(slot) & (kPrimary | kBackup)) != 0; }
  // Every slot's files at once (the walk of the root).
  void Reset(std::unordered_map<SaveSlot, std::uint8_t> files);
  // The folder of a stem's files, relative to the root ("world/cells/a"
  // for "world/cells/a/c").
  static std::string FolderOfStem(std::string_view stem);

 private:
  static std::string FolderOf(const SaveSlot& slot) { return FolderOfStem(slot.Stem()); }

  mutable std::mutex mutex_;
  std::unordered_map<SaveSlot, std::uint8_t> files_;
  std::unordered_map<std::string, std::size_t> slots_in_folder_;
};

}  // namespace halvern::relay::server::save
