#include "halvern/save/SnapshotBuild.hpp"

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::save {

SaveSnapshotPtr SnapshotBuild::Get() {
  std::lock_guard lock(mutex_);
  if (build_) {
    try {
      snapshot_ = build_();
      if (!snapshot_) error_ = "the build made no snapshot";
    } catch (const std::exception& ex) {
      error_ = ex.what();
    }
    build_ = nullptr;
  }
  if (!snapshot_)
    throw InvalidDataException("The save of " + slot_.ToString() + " could not be built: " + error_);
  return snapshot_;
}

}  // namespace halvern::relay::server::save
