#pragma once
// The host of the mod runtime: finds the installation (DOTNET_ROOT, then the
// fixed folders), loads its resolver library's three exports, starts the
// runtime once per process from "runtimeconfig.json" in the program folder
// and turns (assembly, type, method) into a native function pointer.
// Start-up runs on the composing thread; the entry point is written once,
// before any lookup, and only read afterwards (no lock). Failures throw with
// the texts operators see.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/logging/Log.hpp"

namespace halvern::relay::server::mods {

// What a method lookup needs of a type.
struct CoreClrTypeData {
  std::string Namespace;
  std::string Name;
  std::string AssemblyFullName;
  std::string AssemblyPath;

  // "Namespace.Name, SimpleAssemblyName" (the "." stays for an empty namespace).
  std::string CoreClrFullName() const;
  bool operator==(const CoreClrTypeData&) const = default;
};

class CoreClrHost {
 public:
  // Starts the runtime at once. program_directory holds "runtimeconfig.json";
  // the composition passes the executable's folder.
  CoreClrHost(logging::Logger logger, std::filesystem::path program_directory);

  std::string GetDotnetRoot() const;
  std::string GetHostFxrPath() const;
  void InitializeRuntime();
  // The pointer of the static method named like method_name with every
  // "Managed" replaced by "Unmanaged"; never null.
  void* GetMethodPointer(const CoreClrTypeData& type, std::string_view method_name) const;
  std::vector<std::string> EnumerateCandidateRoots() const;
  // The text the start would fail with when no installation is found (no
  // runtime is started); none when one is.
  static std::optional<std::string> LocateFailure();
  static std::string MissingRuntimeText(const std::vector<std::string>& candidates);

  const std::filesystem::path& ProgramDirectory() const noexcept { return program_directory_; }

  // Forgets the started runtime, so that tests can start stand-ins with
  // other configurations in one process. The runtime itself stays loaded.
  static void ForgetRuntimeForTests() noexcept;

 private:
  logging::Logger logger_;
  std::filesystem::path program_directory_;
};

}  // namespace halvern::relay::server::mods
