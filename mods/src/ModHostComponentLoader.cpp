/*
 * Starts the managed mod host so that mods can declare their components, and takes those
 * declarations back through plain function pointers. The entries receive no object, so they find
 * the loader through one process-wide slot that the constructor fills and the destructor clears.
 * LoadModComponents hands the pointers to the host; a component declaration that fails meanwhile
 * is stored and rethrown after the managed call returns.
 */
#include "halvern/mods/ModHostComponentLoader.hpp"

#include "halvern/mods/PluginHostAbi.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::mods {

namespace {
std::atomic<ModHostComponentLoader*>& CurrentSlot() {
  static std::atomic<ModHostComponentLoader*> slot{nullptr};
  return slot;
}
}  // namespace

ModHostComponentLoader::ModHostComponentLoader(IRuntimeProxy& proxy, ModArchetypeExtensions& extensions,
                                               logging::Logger logger, std::filesystem::path program_folder)
    : proxy_(proxy),
      extensions_(extensions),
      logger_(std::move(logger)),
      program_folder_(std::move(program_folder)) {
  plugin_host_ = LoadModHost();
  // Published only after the load, because a throwing constructor gets no destructor call that
  // could clear the slot again.
  CurrentSlot().store(this, std::memory_order_release);
}

ModHostComponentLoader::~ModHostComponentLoader() {
  // The exchange overwrites its first argument when it fails, so it needs a local copy. If a newer
  // loader has taken the slot since, the comparison fails and that loader stays current.
  ModHostComponentLoader* self = this;
  CurrentSlot().compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

ModHostComponentLoader* ModHostComponentLoader::Current() noexcept {
  return CurrentSlot().load(std::memory_order_acquire);
}

AssemblyProxyHandle ModHostComponentLoader::LoadModHost() {
  const std::filesystem::path path = program_folder_ / kPluginHostFile;
  std::filesystem::path symbols = path;
  symbols.replace_extension("pdb");
  const AssemblyProxyHandle handle = proxy_.GetAssemblyFromFile(path.string(), symbols.string());
  proxy_.LoadAssembly(handle, false);
  return handle;
}

void ModHostComponentLoader::SetIdLookup(IdLookup lookup) {
  // Swapped in whole as a shared pointer: an entry that already took the old look-up keeps it
  // alive until its call ends.
  std::atomic_store(&id_lookup_, std::make_shared<const IdLookup>(std::move(lookup)));
}

void ModHostComponentLoader::LoadModComponents() {
  const TypeProxyHandle type =
      proxy_.LoadType(plugin_host_, std::string(kPluginHostNamespace), "ModHost", false, std::nullopt);
  const ParamDesc parameter{ParamModDesc::None, TypeDesc{"Halvern.Relay.Server.Sdk.Interop", "AotInitParams",
                                                         std::nullopt, 1, 1, std::string(kSdkAssemblyName)}};
  const MethodProxyHandle method =
      proxy_.GetMethod(type, "InitializeAotManaged", true, {}, {parameter}, ParamDesc{});
  proxy_.LoadMethod(method);
  AotInitParams parameters{};
  parameters.RegisterModComponent = &RegisterModComponentEntry;
  parameters.GetComponentIdByName = &GetComponentIdByNameEntry;
  parameters.AddArchetypeExtension = &AddArchetypeExtensionEntry;
  failure_ = nullptr;
  logger_.Debug("Initializing mod host AOT");
  proxy_.InvokeStaticMethod<AotInitParams>(method, parameters);
  logger_.Debug("Initialized mod host AOT");
  // A declaration that failed inside the mod's call fails the start here,
  // on the server's side of the boundary.
  if (failure_) {
    std::exception_ptr failure = failure_;
    // Cleared before the rethrow, which leaves the function and skips OnComplete.
    failure_ = nullptr;
    std::rethrow_exception(failure);
  }
  OnComplete.Raise();
}

// Returns -1 on every path, so the outcome travels through failure_ and not through the result.
// Being noexcept, it has to catch everything, or the process would terminate.
std::int32_t ModHostComponentLoader::RegisterModComponentEntry(
    interop::ModComponentInfo info, native::NativeString256 type_full_name) noexcept {
  ModHostComponentLoader* self = Current();
  if (self == nullptr) return -1;
  try {
    self->OnRegisterComponent.Raise(type_full_name.ToManaged(), info);
  } catch (const std::exception& ex) {
    // Keeps the first failure; later ones in the same start are neither stored nor logged.
    if (!self->failure_) {
      self->logger_.Error(ex, "A mod component declaration failed: {Message}", std::string(ex.what()));
      self->failure_ = std::current_exception();
    }
  } catch (...) {
    if (!self->failure_) self->failure_ = std::current_exception();
  }
  return -1;
}

// Answers -1 when there is no loader, no look-up is set, the look-up is an empty function, or it
// throws.
std::int32_t ModHostComponentLoader::GetComponentIdByNameEntry(native::NativeString256 type_name) noexcept {
  ModHostComponentLoader* self = Current();
  if (self == nullptr) return -1;
  try {
    const std::shared_ptr<const IdLookup> lookup = std::atomic_load(&self->id_lookup_);
    if (!lookup || !*lookup) return -1;
    return (*lookup)(type_name.ToManaged());
  } catch (const std::exception& ex) {
    self->logger_.Error(ex, "A mod's component id look-up failed: {Message}", std::string(ex.what()));
    return -1;
  } catch (...) {
    return -1;
  }
}

// Unlike a component declaration, a refused extension is logged but does not fail the start.
void ModHostComponentLoader::AddArchetypeExtensionEntry(native::NativeString256 shape,
                                                        native::NativeString256 component) noexcept {
  ModHostComponentLoader* self = Current();
  if (self == nullptr) return;
  try {
    self->extensions_.Add(shape.ToManaged(), component.ToManaged());
  } catch (const std::exception& ex) {
    self->logger_.Error(ex, "A mod's archetype extension was refused: {Message}", std::string(ex.what()));
  } catch (...) {
  }
}

}  // namespace halvern::relay::server::mods
