#pragma once
// A benchmark's composed server logging as the program ships (its levels and
// rolling file) into a scratch folder of its own, without the console, so
// that the server pays for its own lines and the figures stay readable. When
// the folder goes, nothing logs any more until the next server configures
// it. One benchmark thread.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "TempFolder.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/server/logging/RelayLogging.hpp"

namespace halvern::bench {

class ServerLogFolder {
 public:
  explicit ServerLogFolder(std::string_view kind) : folder_(kind) {}
  ~ServerLogFolder() { logging::ConfigureLogging(logging::LogConfiguration{}); }
  ServerLogFolder(const ServerLogFolder&) = delete;
  ServerLogFolder& operator=(const ServerLogFolder&) = delete;

  // Options for a server (built after this folder, gone before it).
  relay::testing::ComposedServerOptions Options() const {
    relay::testing::ComposedServerOptions options;
    options.after = [folder = folder_.Path()](relay::server::host::ServiceCollection&) {
      relay::server::LoggingSetup setup;
      setup.log_directory = folder;
      setup.console = nullptr;
      relay::server::ConfigureRelayLogging(setup);
    };
    return options;
  }
  // What the log files hold now, written lines flushed first.
  double KiB() const {
    relay::server::FlushRelayLogging();
    std::error_code ec;
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Path(), ec))
      if (entry.is_regular_file(ec)) bytes += entry.file_size(ec);
    return static_cast<double>(bytes) / 1024.0;
  }

 private:
  testsupport::TempFolder folder_;
};

}  // namespace halvern::bench
