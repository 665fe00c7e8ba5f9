#pragma once
// Scratch folders for mod hosting tests: a temporary directory removed at
// the end, an environment variable restored at the end, and file helpers;
// the stand-in install and the stand-in plugin host's own exports.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvern/mods/CoreClrHost.hpp"

namespace halvern::relay::server::mods::testing {

inline const std::filesystem::path kFixtures = HALVERN_MODS_FIXTURES;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("halvern-mods-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  explicit ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  void Set(const std::string& value) { setenv(name_.c_str(), value.c_str(), 1); }
  void Unset() { unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void CopyInto(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// A stand-in install root (DOTNET_ROOT set to it) and a program folder with
// the runtime configuration, the plugin host assembly, its SDK and its twin.
class StandInInstall {
 public:
  StandInInstall() {
    dotnet_root_.Set((temp_.Path() / "dotnet").string());
    CopyInto(HALVERN_STANDIN_HOSTFXR, temp_.Path() / "dotnet/host/fxr/10.0.1/libhostfxr.so");
    WriteText(
        Program() / "runtimeconfig.json",
        R"({"runtimeOptions": {"tfm": "net10.0", "framework": {"name": "Microsoft.NETCore.App", "version": "10.0.0"}}})");
    for (const char* f : {"Halvern.Relay.Server.PluginHost.dll", "Halvern.Relay.Server.Sdk.dll"})
      CopyInto(kFixtures / f, Program() / f);
    CopyInto(HALVERN_STANDIN_PLUGINHOST, Program() / "Halvern.Relay.Server.PluginHost.so");
  }
  std::filesystem::path Program() const { return temp_.Path() / "program"; }
  const std::filesystem::path& Scratch() const { return temp_.Path(); }

 private:
  TempDir temp_;
  ScopedEnv dotnet_root_{"DOTNET_ROOT"};
};

// The StandIn_* exports of the plugin host twin the server loaded, as the
// mod's own code reaches them.
class StandInExports {
 public:
  explicit StandInExports(const std::filesystem::path& library)
      : handle_(::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    if (handle_ == nullptr) throw std::runtime_error("the plugin host twin is not loaded");
  }
  ~StandInExports() { ::dlclose(handle_); }
  StandInExports(const StandInExports&) = delete;
  StandInExports& operator=(const StandInExports&) = delete;
  template <class F>
  void Bind(F& f, const char* name) {
    f = reinterpret_cast<F>(::dlsym(handle_, name));
    if (f == nullptr) throw std::runtime_error(std::string("missing ") + name);
  }

 private:
  void* handle_;
};

// The stand-in's "host" set (a tick, hooks, a seeder) over a fresh install,
// a composed server on it and the mod's exports; one per process, since the
// store's schema is made once. Gone in the reverse order.
template <class Server, class Mod>
struct StandInHost {
  StandInHost() {
    scenario.Set("host");
    CoreClrHost::ForgetRuntimeForTests();
    server = std::make_unique<Server>(install.Program());
    mod = std::make_unique<Mod>(install.Program() / "Halvern.Relay.Server.PluginHost.so");
  }
  ScopedEnv scenario{"HALVERN_STANDIN_MODS"};
  StandInInstall install;
  std::unique_ptr<Server> server;
  std::unique_ptr<Mod> mod;
};

}  // namespace halvern::relay::server::mods::testing
