#pragma once
// The settings of the save subsystem, bound once from the section "Save"
// (config.json, RELAY_Save__<Key>, the command line). Readers take the values
// when they are constructed; the configuration is not reloaded.
#include <string>

#include "halvern/save/CompressionLevel.hpp"
#include "halvern/save/SaveFormat.hpp"
#include "halvern/server/host/Configuration.hpp"

namespace halvern::relay::server::save {

using TimeSpan = host::binder::TimeSpan;

struct SaveOptions {
  std::string RootPath = "saves";
  SaveFormatId Format = SaveFormatId::Json;
  CompressionLevel Compression = CompressionLevel::Fastest;
  TimeSpan AutosaveInterval = std::chrono::minutes(5);  // zero or less: no autosave
  // How long the stop waits for a writer without progress.
  TimeSpan ShutdownDrainTimeout = std::chrono::seconds(30);
  // How long the stop waits for one flush to disk still running (a flush
  // waits for every other program's writes to that disk); past it, the
  // writer counts as stalled like any other.
  TimeSpan ShutdownFlushTimeout = std::chrono::minutes(2);
  bool SegmentBackups = false;

  // A present RootPath is taken as it is (also empty); the other keys only
  // when non-empty. A value that does not convert throws
  // InvalidOperationException: "Failed to convert configuration value '<v>'
  // at 'Save:<Key>' to type '<type>'." and where the value comes from.
  static SaveOptions Bind(const host::Configuration& configuration);
};

}  // namespace halvern::relay::server::save
