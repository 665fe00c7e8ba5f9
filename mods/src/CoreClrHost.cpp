#include "halvern/mods/CoreClrHost.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "halvern/mods/AssemblyName.hpp"
#include "halvern/mods/HostErrors.hpp"

namespace halvern::relay::server::mods {
namespace {

// The resolver's C entry points and the kind-5 runtime delegate.
using InitializeForRuntimeConfigFn = std::int32_t (*)(const char* runtime_config_path, const void* parameters,
                                                      void** host_context_handle);
using GetRuntimeDelegateFn = std::int32_t (*)(void* host_context_handle, std::int32_t type, void** delegate);
using CloseFn = std::int32_t (*)(void* host_context_handle);
using LoadAssemblyAndGetFunctionPointerFn = std::int32_t (*)(const char* assembly_path, const char* type_name,
                                                             const char* method_name,
                                                             const char* delegate_type_name, void* reserved,
                                                             void** delegate);

constexpr std::int32_t kLoadAssemblyAndGetFunctionPointer = 5;
// Tells the runtime that the method is callable from native code.
const char* const kUnmanagedCallersOnlyMethod = reinterpret_cast<const char*>(~std::uintptr_t{0});

// Written once when the runtime has started; never cleared in production.
LoadAssemblyAndGetFunctionPointerFn g_entry_point = nullptr;

// A NUL-terminated UTF-8 copy on the process heap, freed after the call.
struct NativeString {
  explicit NativeString(std::string_view s) : text(static_cast<char*>(std::malloc(s.size() + 1))) {
    if (!text) throw std::bad_alloc();
    std::memcpy(text, s.data(), s.size());
    text[s.size()] = '\0';
  }
  ~NativeString() { std::free(text); }
  NativeString(const NativeString&) = delete;
  NativeString& operator=(const NativeString&) = delete;
  char* text;
};

std::string Join(std::string_view left, std::string_view right) {
  if (left.empty()) return std::string(right);
  std::string out(left);
  if (out.back() != '/') out += '/';
  out += right;
  return out;
}

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}
bool IsFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A dotted version of two to four numeric parts; missing parts sort first.
struct FolderVersion {
  std::int64_t parts[4] = {0, 0, -1, -1};
  auto operator<=>(const FolderVersion&) const = default;
};

FolderVersion ParseFolderVersion(std::string_view name) {
  FolderVersion v;
  std::int64_t parsed[4] = {-1, -1, -1, -1};
  int count = 0;
  std::size_t i = 0;
  while (true) {
    std::int64_t value = 0;
    std::size_t digits = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
      value = value * 10 + (name[i] - '0');
      if (value > 0x7FFFFFFF) return {};
      ++i;
      ++digits;
    }
    if (digits == 0 || count == 4) return {};
    parsed[count++] = value;
    if (i == name.size()) break;
    if (name[i] != '.') return {};
    ++i;
  }
  if (count < 2) return {};
  std::copy(parsed, parsed + 4, v.parts);
  return v;
}

std::string HexUpper(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%X", value);
  return buffer;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

void* Export(void* library, const char* name, const std::string& path) {
  dlerror();
  void* symbol = dlsym(library, name);
  if (!symbol)
    throw EntryPointNotFoundException("Unable to find an entry point named '" + std::string(name) +
                                      "' in shared library '" + path + "'.");
  return symbol;
}

}  // namespace

std::string CoreClrTypeData::CoreClrFullName() const {
  return Namespace + "." + Name + ", " + AssemblyName::Parse(AssemblyFullName).Name;
}

CoreClrHost::CoreClrHost(logging::Logger logger, std::filesystem::path program_directory)
    : logger_(std::move(logger)), program_directory_(std::move(program_directory)) {
  InitializeRuntime();
}

std::vector<std::string> CoreClrHost::EnumerateCandidateRoots() const {
  const char* home = std::getenv("HOME");
  return {"/usr/lib/dotnet", "/usr/lib64/dotnet", "/usr/share/dotnet", Join(home ? home : "", ".dotnet")};
}

std::string CoreClrHost::GetDotnetRoot() const {
  if (const char* root = std::getenv("DOTNET_ROOT"); root && *root) {
    logger_.Debug("Using .NET root from DOTNET_ROOT: {Root}", std::string(root));
    return root;
  }
  const auto candidates = EnumerateCandidateRoots();
  for (const auto& root : candidates) {
    if (IsDirectory(Join(Join(root, "host"), "fxr"))) {
      logger_.Debug("Found .NET root at {Root}", root);
      return root;
    }
  }
  throw DirectoryNotFoundException(MissingRuntimeText(candidates));
}

std::string CoreClrHost::MissingRuntimeText(const std::vector<std::string>& candidates) {
  std::string looked;
  for (const auto& c : candidates) looked += (looked.empty() ? "" : ", ") + c;
  return "Cannot locate a .NET installation containing host/fxr, which is required to run server-side mods. "
         "Looked in: " +
         looked + ". Install the .NET 10 runtime, or set DOTNET_ROOT to the directory that contains it.";
}

std::optional<std::string> CoreClrHost::LocateFailure() {
  if (const char* root = std::getenv("DOTNET_ROOT"); root && *root) return std::nullopt;
  const char* home = std::getenv("HOME");
  const std::vector<std::string> candidates{"/usr/lib/dotnet", "/usr/lib64/dotnet", "/usr/share/dotnet",
                                            Join(home ? home : "", ".dotnet")};
  for (const auto& root : candidates)
    if (IsDirectory(Join(Join(root, "host"), "fxr"))) return std::nullopt;
  return MissingRuntimeText(candidates);
}

std::string CoreClrHost::GetHostFxrPath() const {
  const std::string root = GetDotnetRoot();
  const std::string fxr = Join(Join(root, "host"), "fxr");
  if (!IsDirectory(fxr))
    throw DirectoryNotFoundException(
        "No hostfxr directory at: " + fxr + ". The .NET installation at '" + root +
        "' is incomplete; install the .NET 10 runtime, or point DOTNET_ROOT at a "
        "complete installation.");
  std::vector<std::pair<FolderVersion, std::string>> folders;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fxr, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    const std::string name = it->path().filename().string();
    folders.emplace_back(ParseFolderVersion(name), Join(fxr, name));
  }
  if (folders.empty()) throw DirectoryNotFoundException("No hostfxr version directories found.");
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  const std::string library = Join(folders.front().second, "libhostfxr.so");
  if (!IsFile(library))
    throw FileNotFoundException("libhostfxr.so not found at expected location: " + library, library);
  return library;
}

void CoreClrHost::InitializeRuntime() {
  if (g_entry_point) return;
  const std::string library = GetHostFxrPath();
  const std::string config = Join(program_directory_.string(), "runtimeconfig.json");
  if (!IsFile(library)) throw FileNotFoundException("hostfxr not found", library);
  if (!IsFile(config)) throw FileNotFoundException("Runtime config not found", config);

  // The resolver stays loaded for the life of the process.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = dlerror();
    throw DllNotFoundException(error ? error : "Unable to load shared library '" + library + "'.");
  }
  auto initialize = reinterpret_cast<InitializeForRuntimeConfigFn>(
      Export(handle, "hostfxr_initialize_for_runtime_config", library));
  auto get_delegate =
      reinterpret_cast<GetRuntimeDelegateFn>(Export(handle, "hostfxr_get_runtime_delegate", library));
  auto close = reinterpret_cast<CloseFn>(Export(handle, "hostfxr_close", library));

  void* context = nullptr;
  std::int32_t rc = 0;
  {
    NativeString config_text(config);
    rc = initialize(config_text.text, nullptr, &context);
  }
  if (rc != 0 || !context) {
    // The success variants (1, 2) hand out a context too; it is not kept.
    if (context) close(context);
    throw Exception("Failed to initialize CoreCLR. Error code: " + std::to_string(rc));
  }
  void* entry = nullptr;
  rc = get_delegate(context, kLoadAssemblyAndGetFunctionPointer, &entry);
  close(context);
  if (rc != 0 || !entry)
    throw Exception("Failed to get load_assembly delegate. Error code: " + std::to_string(rc));
  g_entry_point = reinterpret_cast<LoadAssemblyAndGetFunctionPointerFn>(entry);
}

void* CoreClrHost::GetMethodPointer(const CoreClrTypeData& type, std::string_view method_name) const {
  if (!g_entry_point) throw InvalidOperationException("You must call InitializeRuntime first.");
  const std::string method = ReplaceAll(std::string(method_name), "Managed", "Unmanaged");
  const std::string type_name = type.CoreClrFullName();
  logger_.Debug("Loading method from assembly {Assembly}", type.AssemblyPath);
  logger_.Debug("Type string is {TypeName}", type_name);
  logger_.Debug("Method name is {MethodName}", method);
  void* pointer = nullptr;
  std::int32_t rc = 0;
  {
    NativeString path_text(type.AssemblyPath), type_text(type_name), method_text(method);
    rc = g_entry_point(path_text.text, type_text.text, method_text.text, kUnmanagedCallersOnlyMethod, nullptr,
                       &pointer);
  }
  if (rc != 0 || !pointer)
    throw Exception("Failed to get function pointer for " + type.Name + "." + method + ". Error code: 0x" +
                    HexUpper(static_cast<std::uint32_t>(rc)));
  return pointer;
}

void CoreClrHost::ForgetRuntimeForTests() noexcept { g_entry_point = nullptr; }

}  // namespace halvern::relay::server::mods
