#pragma once
// Where the reporting finds its files and how it reaches the master server:
// the folder holding "data" (the server's id), "branding" (the icon) and
// "mods" (the program's folder in production), the trust anchors (empty: the
// system store) and the time-outs of a telemetry request and an icon upload.
// Registered by the composition; a later registration (tests) wins.
#include <chrono>
#include <filesystem>
#include <string>

namespace halvern::relay::server {

struct MasterServerReportingSetup {
  std::filesystem::path program_folder;
  std::string ca_file;
  std::chrono::milliseconds telemetry_timeout{10'000};
  std::chrono::milliseconds icon_timeout{30'000};
};

}  // namespace halvern::relay::server
