// A stand-in for the runtime's resolver library, for machines without the
// runtime. It exports the resolver's three entries; its kind-5 delegate
// checks the requested type and method in the assembly's own metadata (a
// static method marked callable from native code) and then returns the
// matching export of the assembly's native twin, "<assembly>.so" beside it,
// named "<Namespace_with_underscores>_<Type>_<Method>".
//
// The runtime configuration's "configProperties" may force results, for
// tests of the host's failure paths: "StandIn.Initialize",
// "StandIn.GetDelegate" and "StandIn.LoadAssembly" take a result code
// (decimal or 0x-hexadecimal) or "null" (success with a null output).
#include <dlfcn.h>

#include <boost/json.hpp>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "halvern/mods/AssemblyImage.hpp"
#include "halvern/mods/HostErrors.hpp"

namespace {

using halvern::relay::server::mods::AssemblyImage;
using halvern::relay::server::mods::BadImageFormatException;
using halvern::relay::server::mods::FileNotFoundException;

// Result codes, as the runtime reports them.
constexpr std::int32_t Code(std::uint32_t v) { return static_cast<std::int32_t>(v); }
constexpr std::int32_t kInvalidArgFailure = Code(0x80008081);
constexpr std::int32_t kInvalidConfigFile = Code(0x80008093);
constexpr std::int32_t kHostInvalidState = Code(0x800080A3);
constexpr std::int32_t kInvalidArg = Code(0x80070057);
constexpr std::int32_t kFileNotFound = Code(0x80070002);
constexpr std::int32_t kBadImageFormat = Code(0x8007000B);
constexpr std::int32_t kModuleNotFound = Code(0x8007007E);
constexpr std::int32_t kProcNotFound = Code(0x8007007F);
constexpr std::int32_t kNameMismatch = Code(0x80131040);
constexpr std::int32_t kMissingMethod = Code(0x80131513);
constexpr std::int32_t kTypeLoad = Code(0x80131522);
constexpr std::int32_t kInvalidProgram = Code(0x8013153A);

// A forced result: a code, or success with a null output.
struct Forced {
  std::int32_t code = 0;
  bool null_output = false;
};

struct Settings {
  std::optional<Forced> initialize, get_delegate, load_assembly;
};

struct Context {
  Settings settings;
};

// The settings of the context whose delegate was handed out last.
Settings g_active;

std::optional<Forced> ReadForced(const boost::json::object& properties, const char* key) {
  const auto* value = properties.if_contains(key);
  if (!value) return std::nullopt;
  if (value->is_int64()) return Forced{static_cast<std::int32_t>(value->as_int64())};
  if (!value->is_string()) return std::nullopt;
  const std::string text(value->as_string());
  if (text == "null") return Forced{0, true};
  return Forced{static_cast<std::int32_t>(std::stoul(text, nullptr, 0))};
}

bool ReadSettings(const char* path, Settings& settings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  const auto document = boost::json::parse(text, ec);
  if (ec || !document.is_object()) return false;
  const auto* options = document.as_object().if_contains("runtimeOptions");
  if (!options || !options->is_object()) return false;
  if (const auto* props = options->as_object().if_contains("configProperties"); props && props->is_object()) {
    try {
      settings.initialize = ReadForced(props->as_object(), "StandIn.Initialize");
      settings.get_delegate = ReadForced(props->as_object(), "StandIn.GetDelegate");
      settings.load_assembly = ReadForced(props->as_object(), "StandIn.LoadAssembly");
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

std::string TwinSymbol(std::string_view type_full, std::string_view method) {
  std::string symbol(type_full);
  for (auto& c : symbol)
    if (c == '.' || c == '+') c = '_';
  return symbol + "_" + std::string(method);
}

std::int32_t LoadAssemblyAndGetFunctionPointer(const char* assembly_path, const char* type_name,
                                               const char* method_name, const char* delegate_type_name,
                                               void* reserved, void** delegate) noexcept {
  if (!delegate) return kInvalidArg;
  *delegate = nullptr;
  if (g_active.load_assembly) {
    if (!g_active.load_assembly->null_output) return g_active.load_assembly->code;
    return 0;
  }
  // Only methods callable from native code are supported here.
  if (!assembly_path || !type_name || !method_name || reserved ||
      delegate_type_name != reinterpret_cast<const char*>(~std::uintptr_t{0}))
    return kInvalidArg;
  try {
    const auto image = AssemblyImage::ReadFile(assembly_path);
    const std::string_view qualified(type_name);
    const auto comma = qualified.find(',');
    if (comma == std::string_view::npos) return kTypeLoad;
    const std::string_view type_full = qualified.substr(0, comma);
    std::string_view assembly = qualified.substr(comma + 1);
    while (!assembly.empty() && assembly.front() == ' ') assembly.remove_prefix(1);
    if (assembly != image.Name().Name) return kNameMismatch;
    const auto dot = type_full.rfind('.');
    const std::string_view ns = dot == std::string_view::npos ? std::string_view{} : type_full.substr(0, dot);
    const std::string_view name = dot == std::string_view::npos ? type_full : type_full.substr(dot + 1);
    const auto* type = image.FindType(ns, name);
    if (!type) return kTypeLoad;
    const auto* method = type->FindMethod(method_name);
    if (!method) return kMissingMethod;
    if (!method->IsStatic() || !method->UnmanagedCallersOnly) return kInvalidProgram;

    std::string twin(assembly_path);
    if (twin.size() > 4 && twin.compare(twin.size() - 4, 4, ".dll") == 0) twin.resize(twin.size() - 4);
    twin += ".so";
    void* library = dlopen(twin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return kModuleNotFound;
    void* entry = dlsym(library, TwinSymbol(type_full, method_name).c_str());
    if (!entry) return kProcNotFound;
    *delegate = entry;
    return 0;
  } catch (const FileNotFoundException&) {
    return kFileNotFound;
  } catch (const BadImageFormatException&) {
    return kBadImageFormat;
  } catch (...) {
    return kBadImageFormat;
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t hostfxr_initialize_for_runtime_config(
    const char* runtime_config_path, const void* /*parameters*/, void** host_context_handle) noexcept {
  if (!host_context_handle || !runtime_config_path) return kInvalidArgFailure;
  *host_context_handle = nullptr;
  Settings settings;
  if (!ReadSettings(runtime_config_path, settings)) return kInvalidConfigFile;
  if (settings.initialize) {
    const auto forced = *settings.initialize;
    // The documented success variants hand out a context.
    if (forced.code == 1 || forced.code == 2) *host_context_handle = new Context{settings};
    return forced.null_output ? 0 : forced.code;
  }
  *host_context_handle = new Context{settings};
  return 0;
}

__attribute__((visibility("default"))) std::int32_t hostfxr_get_runtime_delegate(void* host_context_handle,
                                                                                 std::int32_t type,
                                                                                 void** delegate) noexcept {
  if (!host_context_handle || !delegate) return kInvalidArgFailure;
  *delegate = nullptr;
  const auto& settings = static_cast<Context*>(host_context_handle)->settings;
  if (settings.get_delegate) return settings.get_delegate->null_output ? 0 : settings.get_delegate->code;
  if (type != 5) return kHostInvalidState;
  g_active = settings;
  *delegate = reinterpret_cast<void*>(&LoadAssemblyAndGetFunctionPointer);
  return 0;
}

__attribute__((visibility("default"))) std::int32_t hostfxr_close(void* host_context_handle) noexcept {
  if (!host_context_handle) return kInvalidArgFailure;
  delete static_cast<Context*>(host_context_handle);
  return 0;
}

}  // extern "C"
