#include "halvern/save/SlotFileIndex.hpp"

namespace halvern::relay::server::save {

std::string SlotFileIndex::FolderOfStem(std::string_view stem) {
  const std::size_t slash = stem.rfind('/');
  return std::string(stem.substr(0, slash == std::string_view::npos ? 0 : slash));
}

void SlotFileIndex::Add(const SaveSlot& slot, std::uint8_t files) {
  if (files == 0) return;
  std::lock_guard lock(mutex_);
  auto [it, added] = files_.try_emplace(slot, std::uint8_t{0});
  it->second |= files;
  // Each slot's folder name is made once, when the slot comes in.
  if (added) ++slots_in_folder_[FolderOf(slot)];
}

bool SlotFileIndex::Drop(const SaveSlot& slot, std::uint8_t files) {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(slot);
  if (it == files_.end()) return false;
  it->second &= static_cast<std::uint8_t>(~files);
  if (it->second != 0) return false;
  files_.erase(it);
  const auto folder = slots_in_folder_.find(FolderOf(slot));
  if (folder == slots_in_folder_.end() || --folder->second > 0) return false;
  slots_in_folder_.erase(folder);
  return true;
}

std::uint8_t SlotFileIndex::Of(const SaveSlot& slot) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(slot);
  return it == files_.end() ? 0 : it->second;
}

void SlotFileIndex::Reset(std::unordered_map<SaveSlot, std::uint8_t> files) {
  std::erase_if(files, [](const auto& entry) { return entry.second == 0; });
  std::unordered_map<std::string, std::size_t> folders;
  for (const auto& entry : files) ++folders[FolderOf(entry.first)];
  std::lock_guard lock(mutex_);
  files_ = std::move(files);
  slots_in_folder_ = std::move(folders);
}

}  // namespace halvern::relay::server::save
