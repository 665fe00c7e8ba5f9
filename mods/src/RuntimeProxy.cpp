/*
 * Keeps tables of assemblies, types and methods of the managed runtime and hands out numeric
 * handles to them. Control runs in that order: an assembly is loaded, a type is looked up and
 * loaded in it, then a method, whose native pointer comes from the CoreCLR host. Get calls find or
 * create an entry, and Load calls fill in its data. Reloading a changed assembly frees its types
 * and their methods, which makes their handles invalid. The factory builds a proxy that is ready
 * for use.
 */
#include "halvern/mods/RuntimeProxy.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include "halvern/mods/HostErrors.hpp"

namespace halvern::relay::server::mods {
namespace {

std::size_t HashOf(const std::optional<std::string>& s) { return s ? std::hash<std::string>{}(*s) : 0; }
std::size_t HashOf(const std::string& s) { return std::hash<std::string>{}(s); }

bool ShallowEqual(const TypeDesc& a, const TypeDesc& b) {
  return a.Assembly == b.Assembly && a.Namespace == b.Namespace && a.Name == b.Name &&
         a.IsValueType == b.IsValueType;
}

// Makes paths usable as keys: C:\mods\a.dll and C:/mods/a.dll end up as one entry. Letter case is
// left alone.
std::string Slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Swaps the extension only, so /mods/a.dll gives /mods/a.pdb.
std::string WithPdb(const std::string& path) {
  return std::filesystem::path(path).replace_extension(".pdb").string();
}

// Clears the entry's in-progress mark on every way out, so that a failed
// load is not mistaken for a load in progress later.
struct LoadingMark {
  AssemblyEntry& entry;
  ~LoadingMark() { entry.Loading = false; }
};

}  // namespace

std::size_t CoreClrRuntimeProxy::TypeKeyHash::operator()(const TypeKey& k) const {
  std::size_t h = k.Assembly;
  h = (h * 397) ^ HashOf(k.Namespace);
  h = (h * 397) ^ HashOf(k.Name);
  h = (h * 397) ^ (k.IsValueType ? 1u : 0u);
  // An absent list adds nothing to the hash, in step with GenericArgsEqual, which keeps absent and
  // empty apart.
  if (k.GenericArgs) h = (h * 397) ^ GenericArgsHash(*k.GenericArgs);
  return h;
}

bool CoreClrRuntimeProxy::TypeKeyEqual::operator()(const TypeKey& a, const TypeKey& b) const {
  return a.Assembly == b.Assembly && a.Namespace == b.Namespace && a.Name == b.Name &&
         a.IsValueType == b.IsValueType && GenericArgsEqual(a.GenericArgs, b.GenericArgs);
}

// The key has no result type, so a second request that differs only in its result finds the method
// entry made first.
std::size_t CoreClrRuntimeProxy::MethodSigHash::operator()(const MethodKey& k) const {
  std::size_t h = (std::size_t{k.Type} * 397) ^ HashOf(k.Name);
  for (const auto& g : k.GenericArgs) h = g.Hash() ^ (h * 397);
  for (const auto& p : k.Params) h = (p.Type.Hash() * 397) ^ (h * 397) ^ static_cast<std::size_t>(p.Modifier);
  return h;
}

bool CoreClrRuntimeProxy::MethodSigEqual::operator()(const MethodKey& a, const MethodKey& b) const {
  if (a.Type != b.Type || a.Name != b.Name || a.GenericArgs.size() != b.GenericArgs.size() ||
      a.Params.size() != b.Params.size())
    return false;
  for (std::size_t i = 0; i < a.GenericArgs.size(); ++i)
    if (!ShallowEqual(a.GenericArgs[i], b.GenericArgs[i])) return false;
  for (std::size_t i = 0; i < a.Params.size(); ++i)
    if (!ShallowEqual(a.Params[i].Type, b.Params[i].Type) || a.Params[i].Modifier != b.Params[i].Modifier)
      return false;
  return true;
}

CoreClrRuntimeProxy::CoreClrRuntimeProxy(std::shared_ptr<CoreClrHost> host, logging::Logger logger)
    : logger_(std::move(logger)), host_(std::move(host)) {}

// The state runs from 0, new, through 1, loaded, to 2, initialized, and does not go back.
void CoreClrRuntimeProxy::Load() {
  if (state_ != 0) throw InvalidOperationException("The runtime proxy is already loaded.");
  state_ = 1;
  logger_.Debug("CoreCLR runtime loaded");
}

void CoreClrRuntimeProxy::Init(bool /*flag*/) {
  if (state_ != 1)
    throw InvalidOperationException("The runtime proxy must be loaded, and only once initialized.");
  // Advanced before the runtime starts, so if InitializeRuntime throws, a second Init is refused
  // instead of starting the runtime twice.
  state_ = 2;
  logger_.Debug("CoreCLR runtime initialization started");
  host_->InitializeRuntime();
  logger_.Information("CoreCLR runtime initialized");
}

void CoreClrRuntimeProxy::RequireLoadedOrInitialized() const {
  if (state_ != 1 && state_ != 2) throw InvalidOperationException("The runtime proxy is not loaded.");
}

// Handles are indexes plus one, which leaves 0 to mean no handle: with three assemblies, 1 to 3
// are valid.
AssemblyEntry& CoreClrRuntimeProxy::AssemblyAt(std::uint32_t handle) {
  if (handle == 0 || handle > assemblies_.size()) throw InvalidOperationException("Invalid assembly handle.");
  return assemblies_[handle - 1];
}

TypeEntry& CoreClrRuntimeProxy::TypeAt(std::uint32_t handle) {
  // Freed types leave an empty slot behind, so a handle within range can still be invalid.
  if (handle == 0 || handle > types_.size() || !types_[handle - 1])
    throw InvalidOperationException("Invalid type handle " + std::to_string(handle) + ".");
  return *types_[handle - 1];
}

MethodEntry& CoreClrRuntimeProxy::MethodAt(std::uint32_t handle) {
  if (handle == 0 || handle > methods_.size() || !methods_[handle - 1])
    throw InvalidOperationException("Invalid method handle " + std::to_string(handle) + ".");
  return *methods_[handle - 1];
}

const AssemblyEntry& CoreClrRuntimeProxy::Assembly(AssemblyProxyHandle handle) const {
  // The cast only lets the const accessor share the range check; AssemblyAt changes nothing.
  return const_cast<CoreClrRuntimeProxy*>(this)->AssemblyAt(handle.Value);
}
// Gives nullptr where TypeAt throws, which lets callers test whether a handle is still alive
// before they free it.
const TypeEntry* CoreClrRuntimeProxy::Type(TypeProxyHandle handle) const {
  if (handle.Value == 0 || handle.Value > types_.size() || !types_[handle.Value - 1]) return nullptr;
  return &*types_[handle.Value - 1];
}
const MethodEntry* CoreClrRuntimeProxy::Method(MethodProxyHandle handle) const {
  if (handle.Value == 0 || handle.Value > methods_.size() || !methods_[handle.Value - 1]) return nullptr;
  return &*methods_[handle.Value - 1];
}

AssemblyProxyHandle CoreClrRuntimeProxy::GetAssembly(const std::string& full_name,
                                                     std::optional<bool> reload) {
  // For a known name the reload argument is ignored; the choice made by the first request stands.
  if (const auto it = assemblies_by_name_.find(full_name); it != assemblies_by_name_.end())
    return {it->second};
  AssemblyEntry entry;
  entry.Name = full_name;
  entry.Reload =
      reload ? *reload : patterns_.ShouldReloadRawName(ReloadPatternHelper::GetRawFromName(full_name));
  entry.Handle = static_cast<std::uint32_t>(assemblies_.size() + 1);
  // Both names are the same until LoadAssembly has settled the translated one.
  entry.TranslatedName = {AssemblyDesc{full_name}, AssemblyDesc{full_name}};
  assemblies_.push_back(std::move(entry));
  assemblies_by_name_[full_name] = assemblies_.back().Handle;
  return {assemblies_.back().Handle};
}

AssemblyProxyHandle CoreClrRuntimeProxy::GetAssemblyFromFile(const std::optional<std::string>& path,
                                                             const std::optional<std::string>& pdb_path,
                                                             std::optional<bool> reload) {
  if (!path) throw InvalidOperationException("An assembly file path is required.");
  const std::string normal = Slashes(*path);
  // The first request for a path also fixes its symbol path and reload flag; later arguments for
  // the same path are not looked at.
  if (const auto it = assemblies_by_path_.find(normal); it != assemblies_by_path_.end()) return {it->second};
  AssemblyEntry entry;
  entry.Path = normal;
  entry.PdbPath = pdb_path;
  entry.Reload =
      reload ? *reload : patterns_.ShouldReloadRawName(ReloadPatternHelper::GetRawFromPath(normal));
  entry.Handle = static_cast<std::uint32_t>(assemblies_.size() + 1);
  assemblies_.push_back(std::move(entry));
  assemblies_by_path_[normal] = assemblies_.back().Handle;
  return {assemblies_.back().Handle};
}

// Works on one of three cases: an entry with a file is cloned and read from the clone, a
// reloadable name that resolves to a file borrows the by-file entry's data, and any other name is
// left to the runtime. Without force, a loaded assembly is left as it is.
void CoreClrRuntimeProxy::LoadAssembly(AssemblyProxyHandle handle, bool force) {
  RequireLoadedOrInitialized();
  AssemblyEntry& entry = AssemblyAt(handle.Value);
  if (entry.Loading) return;  // a cycle through references ends here
  if (entry.Loaded && !force) {
    // Loaded without data means that an earlier attempt did not finish, so the call fails again
    // instead of retrying.
    if (entry.Data && entry.Data->Path) return;
    throw InvalidOperationException("Failed to load: " + entry.Name.value_or(entry.Path.value_or("")));
  }
  entry.Loading = true;
  // Set before the work starts, which is what makes a failed load remembered as failed.
  entry.Loaded = true;
  LoadingMark mark{entry};
  if (force && !entry.Reload)
    throw InvalidOperationException("Only a reloadable assembly can be loaded again: " +
                                    entry.Name.value_or(entry.Path.value_or("")));

  // Stays empty for a name that is not reloadable or that the patterns cannot resolve.
  std::optional<std::pair<std::string, std::string>> file;
  if (entry.Path) {
    file.emplace(*entry.Path, entry.PdbPath.value_or(""));
  } else if (entry.Reload) {
    file = patterns_.ResolveAsmNamePath(ReloadPatternHelper::GetRawFromName(*entry.Name));
  }

  if (!entry.Path && file) {
    // Known by name, found as a file: share the by-file entry's load.
    if (const auto it = assemblies_by_path_.find(Slashes(file->first)); it != assemblies_by_path_.end()) {
      if (AssemblyAt(it->second).Loading) return;
    }
    // This may append to assemblies_ while entry is still in use below, so that container must
    // keep references valid as it grows, as std::deque does.
    auto by_file = GetAssemblyFromFile(file->first, WithPdb(file->first), entry.Reload);
    if (!AssemblyAt(by_file.Value).Data) LoadAssembly(by_file, force);
    const AssemblyEntry& loaded = AssemblyAt(by_file.Value);
    // The data is copied, so the by-name entry has its own from here on.
    entry.Data = loaded.Data;
    entry.TranslatedName = loaded.TranslatedName;
    return;
  }
  if (!entry.Path) {
    if (force) throw InvalidOperationException("Cannot reload an assembly that has no file: " + *entry.Name);
    if (!entry.Data) {
      // Left to the runtime to resolve by name.
      entry.Data = CoreClrAssemblyData{*entry.Name, AssemblyName::Parse(*entry.Name).Name + ".dll"};
      entry.TranslatedName = renames_.TranslateName(*entry.Name);
    }
    return;
  }

  // A copy exists only after an earlier load, so this is reached on a forced load.
  if (entry.CopyPath) {
    std::error_code ec1, ec2;
    const auto source_time = std::filesystem::last_write_time(*entry.Path, ec1);
    const auto copy_time = std::filesystem::last_write_time(*entry.CopyPath, ec2);
    // If either time cannot be read, or both are equal, the existing copy is kept. A source
    // written at 12:10 replaces a copy from 12:05; one written at 12:00 does not.
    if (!ec1 && !ec2 && source_time > copy_time) {
      // Changed since it was copied: a fresh copy, and its types again from scratch.
      entry.CopyPath.reset();
      entry.Data.reset();
      const auto types = std::move(entry.Types);
      // A moved-from vector has no promised content, so it is emptied explicitly before new types
      // are recorded in it.
      entry.Types.clear();
      // Types freed earlier are still in the list, and FreeTypeEntry throws on a cleared handle,
      // hence the test. Callers have to ask for new type and method handles after this.
      for (auto t : types)
        if (Type(t)) FreeTypeEntry(t);
    }
  }
  // True on a first load and after the reset above; a forced load of an unchanged file skips the
  // cloning and keeps its data.
  if (!entry.Data) {
    const auto clone =
        copies_.CreateAssemblyClone(entry.Reload, *entry.Path, entry.PdbPath.value_or(""), renames_);
    if (clone.FullName.empty())
      throw InvalidOperationException("The assembly file has no name: " + *entry.Path);
    entry.CopyPath = clone.Path;
    entry.CopyPdbPath = clone.PdbPath;
    // The name comes from the clone, not from the file name, and types created later take their
    // assembly name from it.
    entry.TranslatedName = renames_.TranslateName(clone.FullName);
    std::error_code ec;
    // Made absolute so that the stored path does not depend on the working directory at the time
    // it is used.
    const auto full_path = std::filesystem::absolute(clone.Path, ec).lexically_normal().string();
    if (ec || !std::filesystem::exists(full_path, ec))
      throw FileNotFoundException("Assembly not found", full_path);
    entry.Data = CoreClrAssemblyData{entry.TranslatedName.Value.FullName, full_path};
  }
  if (!entry.Data)
    throw InvalidOperationException("Failed to load: " + entry.Path.value_or(entry.Name.value_or("")));
}

TypeProxyHandle CoreClrRuntimeProxy::GetType(AssemblyProxyHandle assembly,
                                             const std::optional<std::string>& ns,
                                             const std::optional<std::string>& name, bool is_value_type,
                                             const std::optional<std::vector<TypeDesc>>& generic_args) {
  TypeKey key{assembly.Value, ns, name, is_value_type, generic_args};
  // A known key returns its handle before any check on the assembly; the checks below guard the
  // creation of new entries.
  if (const auto it = types_by_key_.find(key); it != types_by_key_.end()) return {it->second};
  AssemblyEntry& owner = AssemblyAt(assembly.Value);
  // The descriptors below use the assembly's translated name, which is settled by loading it.
  if (!owner.Loaded)
    throw InvalidOperationException("Assembly " + owner.Name.value_or(owner.Path.value_or("")) +
                                    " is not loaded.");
  if (!name) throw InvalidOperationException("A type name is required.");
  TypeDesc given{ns,
                 name,
                 generic_args,
                 1,
                 static_cast<std::uint8_t>(is_value_type ? 1 : 0),
                 owner.TranslatedName.Given.FullName};
  // Two descriptions are kept: the one the caller gave, and one with the assembly and generic
  // arguments renamed, which is the one LoadType works from.
  TypeDesc translated = given;
  translated.Assembly = owner.TranslatedName.Value.FullName;
  if (translated.GenericArgs)
    for (auto& a : *translated.GenericArgs) a = renames_.TranslateType(a);
  TypeEntry entry;
  // Freed slots are not reused, so an old handle cannot come to mean a different type.
  entry.Handle = static_cast<std::uint32_t>(types_.size() + 1);
  entry.Assembly = assembly.Value;
  entry.Desc = {std::move(given), std::move(translated)};
  types_.push_back(std::move(entry));
  const std::uint32_t handle = types_.back()->Handle;
  types_by_key_.emplace(std::move(key), handle);
  // Recorded so that a reload of the assembly can find the types it has to free.
  owner.Types.push_back({handle});
  return {handle};
}

TypeProxyHandle CoreClrRuntimeProxy::LoadType(AssemblyProxyHandle assembly,
                                              const std::optional<std::string>& ns, std::string name,
                                              bool is_value_type,
                                              const std::optional<std::vector<TypeDesc>>& generic_args) {
  if (generic_args && !generic_args->empty()) {
    // Metadata names of generic types end in a backtick and the argument count: List with one
    // argument becomes List`1, while a name that already ends that way is left alone.
    const std::string arity = "`" + std::to_string(generic_args->size());
    if (name.size() < arity.size() || name.compare(name.size() - arity.size(), arity.size(), arity) != 0)
      name += arity;
    for (const auto& a : *generic_args) {
      if (a.Kind != 1)
        throw InvalidOperationException("Generic arguments must be named types: " + a.ToString());
      if (!a.Assembly)
        throw InvalidOperationException("A generic argument names no assembly: " + a.ToString());
      const auto arg_assembly = GetAssembly(*a.Assembly);
      LoadAssembly(arg_assembly, false);
      // Loads the argument, and through recursion its own arguments, before the outer type. The
      // handle is not needed here, since the entry stays in the tables.
      LoadType(arg_assembly, a.Namespace, a.Name.value_or(""), a.IsValueType != 0, a.GenericArgs);
    }
  }
  const auto handle = GetType(assembly, ns, name, is_value_type, generic_args);
  LoadType(handle);
  return handle;
}

void CoreClrRuntimeProxy::LoadType(TypeProxyHandle handle) {
  RequireLoadedOrInitialized();
  TypeEntry& entry = TypeAt(handle.Value);
  auto failed = [&] {
    return InvalidOperationException("Type " + entry.Desc.ToString() + " failed to load");
  };
  if (entry.Loaded) {
    // An entry marked loaded without usable data failed before, and fails the same way again.
    if (entry.Data && !entry.Data->Namespace.empty() && !entry.Data->Name.empty()) return;
    throw failed();
  }
  if (entry.Desc.Value.Kind != 1)
    throw InvalidOperationException("Only named types load: " + entry.Desc.ToString());
  if (entry.GenericDefinition) LoadType(TypeProxyHandle{entry.GenericDefinition});
  entry.Loaded = true;
  const auto& ns = entry.Desc.Value.Namespace;
  const auto& name = entry.Desc.Value.Name;
  // A type without a namespace is refused as well as one without a name.
  if (!ns || ns->empty() || !name || name->empty()) throw failed();  // stays marked loaded
  const AssemblyEntry& owner = AssemblyAt(entry.Assembly);
  if (!owner.Data) throw failed();
  // The data holds copies of the assembly's name and path, so it keeps the values from this load.
  entry.Data = CoreClrTypeData{*ns, *name, owner.Data->FullName, owner.Data->Path.value_or("")};
}

MethodProxyHandle CoreClrRuntimeProxy::GetMethod(TypeProxyHandle type, const std::string& name,
                                                 bool /*is_static*/,
                                                 const std::vector<TypeDesc>& generic_args,
                                                 const std::vector<ParamDesc>& params,
                                                 const ParamDesc& result) {
  MethodKey key{type.Value, name, generic_args, params};
  if (const auto it = methods_by_sig_.find(key); it != methods_by_sig_.end()) return {it->second};
  // Checked before TypeAt so that the message can name the method that was asked for.
  if (!type) throw InvalidOperationException("Invalid null type handle while accessing " + name);
  TypeEntry& owner = TypeAt(type.Value);
  if (!owner.Loaded) throw InvalidOperationException("Type " + owner.Desc.ToString() + " is not loaded.");

  DelegateTypeDesc given{params, generic_args, result};
  DelegateTypeDesc translated = renames_.TranslateDelegate(given);
  // Zero, which is no valid handle, stands for a void result.
  std::uint32_t result_type = 0;
  if (!result.IsVoid()) {
    // Result types are remembered by descriptor, so methods that share one load it once.
    if (const auto it = result_types_.find(result.Type); it != result_types_.end()) {
      result_type = it->second;
    } else {
      if (result.Type.Kind != 1)
        throw InvalidOperationException("A method result must be a named type: " + result.ToString());
      if (!result.Type.Assembly) throw InvalidOperationException("A method result names no assembly.");
      const auto result_assembly = GetAssembly(*result.Type.Assembly);
      LoadAssembly(result_assembly, false);
      result_type = LoadType(result_assembly, result.Type.Namespace, result.Type.Name.value_or(""),
                             result.Type.IsValueType != 0, std::nullopt)
                        .Value;
      result_types_.emplace(result.Type, result_type);
    }
  }
  MethodEntry entry;
  entry.Name = name;
  entry.Type = type.Value;
  entry.ResultType = result_type;
  entry.Signature = {std::move(given), std::move(translated)};
  methods_.push_back(std::move(entry));
  // Taken after the append, so the size already equals the one-based handle.
  const auto handle = static_cast<std::uint32_t>(methods_.size());
  methods_by_sig_.emplace(std::move(key), handle);
  // Looked up afresh because loading the result type may have appended to types_ since owner was
  // taken.
  TypeAt(type.Value).Methods.push_back({handle});
  return {handle};
}

// Its type must already have data, so LoadType comes first.
void CoreClrRuntimeProxy::LoadMethod(MethodProxyHandle handle) {
  RequireLoadedOrInitialized();
  MethodEntry& entry = MethodAt(handle.Value);
  const TypeEntry& owner = TypeAt(entry.Type);
  auto failed = [&] {
    return InvalidOperationException("Method " + entry.Name + " of type " + owner.Desc.ToString() +
                                     " failed to load");
  };
  if (entry.Loaded) {
    if (entry.FunctionPointer) return;
    throw failed();
  }
  if (!owner.Data) throw failed();
  entry.FunctionPointer = host_->GetMethodPointer(*owner.Data, entry.Name);
  // Set after the look-up, unlike for types: if the host throws, the next call tries again, but if
  // it returns null, the method stays marked and later calls fail at once.
  entry.Loaded = true;
  if (!entry.FunctionPointer) throw failed();
}

// Does not load anything itself; LoadMethod must have succeeded before.
void* CoreClrRuntimeProxy::LoadedMethodPointer(MethodProxyHandle handle) const {
  const MethodEntry* entry = Method(handle);
  if (!entry || !entry->Loaded || !entry->FunctionPointer)
    throw InvalidOperationException("Method handle " + std::to_string(handle.Value) + " is not loaded.");
  return entry->FunctionPointer;
}

// Frees what hangs on the type first, while entry can still be read; the reset below ends that
// reference.
void CoreClrRuntimeProxy::FreeTypeEntry(TypeProxyHandle handle) {
  TypeEntry& entry = TypeAt(handle.Value);
  for (auto m : entry.Methods)
    if (Method(m)) FreeMethodEntry(m);
  for (auto o : entry.Objects)
    if (o.Value && o.Value <= objects_.size() && objects_[o.Value - 1]) FreeObjectEntry(o);
  types_[handle.Value - 1].reset();
  // The keys go too, so that asking again makes a fresh entry instead of
  // finding the cleared one.
  std::erase_if(types_by_key_, [&](const auto& kv) { return kv.second == handle.Value; });
  // Without this, GetMethod would find the cleared handle and store it as the result type of a new
  // method.
  std::erase_if(result_types_, [&](const auto& kv) { return kv.second == handle.Value; });
}

void CoreClrRuntimeProxy::FreeMethodEntry(MethodProxyHandle handle) {
  // Called for its check alone: it throws on an invalid or already freed handle. The owning type's
  // list still names the method afterwards, which is why FreeTypeEntry tests before it frees.
  MethodAt(handle.Value);
  methods_[handle.Value - 1].reset();
  std::erase_if(methods_by_sig_, [&](const auto& kv) { return kv.second == handle.Value; });
}

void CoreClrRuntimeProxy::FreeObjectEntry(ObjectProxyHandle handle) {
  if (handle.Value == 0 || handle.Value > objects_.size() || !objects_[handle.Value - 1])
    throw InvalidOperationException("Invalid object handle " + std::to_string(handle.Value) + ".");
  // The slot stays, so the handles of other objects keep their positions.
  objects_[handle.Value - 1].reset();
}

std::shared_ptr<CoreClrRuntimeProxy> CoreClrRuntimeProxyFactory::CreateProxy() const {
  logger_.Debug("Creating CoreClr runtime proxy");
  auto proxy = std::make_shared<CoreClrRuntimeProxy>(host_, logger_);
  std::string base = Slashes(host_->ProgramDirectory().string());
  proxy->ReloadPatterns().SetBaseFolder(base);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The search folder is given without trailing slashes: /srv/relay/ becomes /srv/relay, while a
  // lone / is kept. The patterns are set up before the proxy is handed out, since loads by name
  // consult them.
  proxy->ReloadPatterns().AddSearchFolder(base, true);
  proxy->Load();
  // Has to follow Load, because Init accepts only the loaded state.
  proxy->Init(false);
  return proxy;
}

}  // namespace halvern::relay::server::mods
