#pragma once
// The hosted service that connects the server to the server-side mods: it
// loads the plugin host assembly when made, and at start builds the callback
// table, merges the mods' archetype extensions, calls the plugin host's
// "InitializeManaged" once (its callbacks run inline on this thread: the
// world scheduler is not yet bound) and installs what it returns: the tick
// function, the creation and deletion hooks and the seeders. Start runs on
// the host's start thread before the relay loop; the hooks then run on the
// loop thread. The table stays valid until the initializer is released.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/mods/ModHostCallbacks.hpp"
#include "halvern/mods/RuntimeProxy.hpp"
#include "halvern/server/host/ServiceCollection.hpp"

namespace halvern::relay::server::mods {

class ModEntityTree;
class ServerEventForwarder;

struct ModHostOptions {
  // How long a world-thread entry called off the loop thread waits.
  std::chrono::milliseconds WorldWait{60'000};
};

class ModHostInitializer final : public host::IHostedService {
 public:
  ModHostInitializer(host::ServiceProvider& services, std::filesystem::path program_directory,
                     ModHostOptions options, logging::Logger logger);
  ~ModHostInitializer() override;

  void Start() override { InitializeModHost(); }
  void Stop() override {}

  void InitializeModHost();
  // The table as handed to the plugin host (empty before start).
  const HostInitParams& Table() const noexcept { return table_; }
  // The state behind the table (null before start).
  ModHostCallbacks* Callbacks() noexcept { return callbacks_.get(); }
  // Shape name to archetype: the four core shapes, then the shape bindings
  // in container order (a later binding of a shape wins).
  std::function<std::optional<api::ArchetypeId>(const std::string&)> Bound();

 private:
  host::ServiceProvider& services_;
  std::filesystem::path program_directory_;
  ModHostOptions options_;
  logging::Logger logger_;
  std::shared_ptr<IRuntimeProxy> proxy_;
  AssemblyProxyHandle assembly_{};
  std::unique_ptr<ModEntityTree> tree_;
  std::unique_ptr<ModHostCallbacks> callbacks_;
  HostInitParams table_{};
  std::vector<std::function<void()>> unhook_;
  std::vector<std::shared_ptr<void>> keep_;
};

}  // namespace halvern::relay::server::mods
