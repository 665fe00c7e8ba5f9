#pragma once
// Takes the mods' component declarations before the store's schema exists:
// loads the plugin host assembly (on construction), calls its schema-time
// entry with three C callbacks and reports every declaration through
// OnRegisterComponent, then OnComplete. The callbacks come back on the
// calling thread inside that call; the id look-up may also come later from
// any thread. No exception crosses into the mod runtime: a failure inside a
// callback is logged once and answered by value, and a failed declaration is
// raised on the server's side when the entry returns.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "halvern/logging/Log.hpp"
#include "halvern/mods/ModArchetypeExtensions.hpp"
#include "halvern/mods/RuntimeProxy.hpp"
#include "halvern/native/Event.hpp"
#include "halvern/replication/ModInterop.hpp"

namespace halvern::relay::server::mods {

namespace interop = api::multiplayer::interop;

inline constexpr const char* kPluginHostFile = "Halvern.Relay.Server.PluginHost.dll";
inline constexpr const char* kPluginHostNamespace = "Halvern.Relay.Server.PluginHost";
inline constexpr const char* kSdkAssemblyName =
    "Halvern.Relay.Server.Sdk, Version=1.0.0.0, Culture=neutral, PublicKeyToken=ee6665a76bcc7a0b";

class ModHostComponentLoader {
 public:
  using IdLookup = std::function<std::int32_t(const std::string& type_name)>;

  // Loads the plugin host from `program_folder`; one loader per process at a time.
  ModHostComponentLoader(IRuntimeProxy& proxy, ModArchetypeExtensions& extensions, logging::Logger logger,
                         std::filesystem::path program_folder);
  ~ModHostComponentLoader();
  ModHostComponentLoader(const ModHostComponentLoader&) = delete;
  ModHostComponentLoader& operator=(const ModHostComponentLoader&) = delete;

  AssemblyProxyHandle PluginHost() const noexcept { return plugin_host_; }
  // Runs the plugin host's component declarations once.
  void LoadModComponents();
  // Installed by the mod host initializer (the unified registry's FindId).
  void SetIdLookup(IdLookup lookup);

  Event<const std::string&, const interop::ModComponentInfo&> OnRegisterComponent;
  Event<> OnComplete;

 private:
  static std::int32_t RegisterModComponentEntry(interop::ModComponentInfo info,
                                                native::NativeString256 type_full_name) noexcept;
  static std::int32_t GetComponentIdByNameEntry(native::NativeString256 type_name) noexcept;
  static void AddArchetypeExtensionEntry(native::NativeString256 shape,
                                         native::NativeString256 component) noexcept;
  static ModHostComponentLoader* Current() noexcept;

  AssemblyProxyHandle LoadModHost();

  IRuntimeProxy& proxy_;
  ModArchetypeExtensions& extensions_;
  logging::Logger logger_;
  std::filesystem::path program_folder_;
  AssemblyProxyHandle plugin_host_;
  std::shared_ptr<const IdLookup> id_lookup_;  // read with atomic loads
  std::exception_ptr failure_;                 // the first failed declaration of a call
};

}  // namespace halvern::relay::server::mods
