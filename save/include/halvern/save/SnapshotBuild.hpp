#pragma once
// A slot's snapshot still to be built from what a save captured on the loop
// thread. Built once: by the save worker, or by the first reader of the
// slot's pending save when that comes first (a load right after the save); a
// caller that finds the build running waits for it. The build function is
// dropped once run, which frees what it captured. A failed build keeps its
// message and throws it, as InvalidDataException, from every Get. Any thread.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "halvern/save/SaveSnapshot.hpp"

namespace halvern::relay::server::save {

class SnapshotBuild {
 public:
  // Returns the finished snapshot of `slot`; may throw.
  using Build = std::function<SaveSnapshotPtr()>;
  SnapshotBuild(SaveSlot slot, Build build) : slot_(std::move(slot)), build_(std::move(build)) {}
  SnapshotBuild(const SnapshotBuild&) = delete;
  SnapshotBuild& operator=(const SnapshotBuild&) = delete;

  const SaveSlot& Slot() const noexcept { return slot_; }
  SaveSnapshotPtr Get();

 private:
  const SaveSlot slot_;
  std::mutex mutex_;
  Build build_;
  SaveSnapshotPtr snapshot_;
  std::string error_;
};

using SnapshotBuildPtr = std::shared_ptr<SnapshotBuild>;

}  // namespace halvern::relay::server::save
