#pragma once
// The server's view of the mod runtime: small integer handles for
// assemblies, types and methods, one table entry per handle, lazy loading of
// what a caller asks for, and calls of static methods through native
// function pointers with records passed by value. Nothing managed is held;
// everything crosses as strings, descriptors and pointers. Handles are never
// reused (value n is entry n-1; freeing clears an entry in place). Used from
// one thread at a time (start-up and the mod host initializer); no lock.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/mods/AssemblyReload.hpp"
#include "halvern/mods/CoreClrHost.hpp"
#include "halvern/mods/RuntimeDescriptors.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::mods {

template <class Tag>
struct ProxyHandle {
  std::uint32_t Value = 0;  // 0: no handle
  explicit operator bool() const noexcept { return Value != 0; }
  bool operator==(const ProxyHandle&) const = default;
};
using AssemblyProxyHandle = ProxyHandle<struct AssemblyHandleTag>;
using TypeProxyHandle = ProxyHandle<struct TypeHandleTag>;
using MethodProxyHandle = ProxyHandle<struct MethodHandleTag>;
using ObjectProxyHandle = ProxyHandle<struct ObjectHandleTag>;

struct CoreClrAssemblyData {
  std::string FullName;
  std::optional<std::string> Path;  // none until loaded
};

struct AssemblyEntry {
  std::optional<std::string> Name;  // requested by full name
  std::optional<std::string> Path;  // requested by file ("/" separators)
  std::optional<std::string> PdbPath;
  std::optional<std::string> CopyPath;  // what the runtime loads
  std::optional<std::string> CopyPdbPath;
  std::vector<TypeProxyHandle> Types;
  bool Reload = false;
  bool Loaded = false;
  bool Loading = false;
  std::uint32_t Handle = 0;
  Translated<AssemblyDesc> TranslatedName;
  std::optional<CoreClrAssemblyData> Data;
};

struct TypeEntry {
  std::vector<MethodProxyHandle> Methods;
  std::vector<ObjectProxyHandle> Objects;
  bool Loaded = false;
  std::uint32_t Handle = 0;
  std::uint32_t GenericDefinition = 0;
  std::uint32_t Assembly = 0;
  Translated<TypeDesc> Desc;
  std::optional<CoreClrTypeData> Data;
};

struct MethodEntry {
  std::string Name;
  bool Loaded = false;
  std::uint32_t Type = 0;
  std::uint32_t ResultType = 0;  // 0: no result
  Translated<DelegateTypeDesc> Signature;
  void* FunctionPointer = nullptr;
};

struct ObjectEntry {
  std::uint32_t Type = 0;
};

// The operations of the runtime proxy that the server uses.
class IRuntimeProxy {
 public:
  virtual ~IRuntimeProxy() = default;
  virtual AssemblyProxyHandle GetAssembly(const std::string& full_name, std::optional<bool> reload = {}) = 0;
  virtual AssemblyProxyHandle GetAssemblyFromFile(const std::optional<std::string>& path,
                                                  const std::optional<std::string>& pdb_path,
                                                  std::optional<bool> reload = {}) = 0;
  virtual void LoadAssembly(AssemblyProxyHandle assembly, bool force = false) = 0;
  virtual TypeProxyHandle GetType(AssemblyProxyHandle assembly, const std::optional<std::string>& ns,
                                  const std::optional<std::string>& name, bool is_value_type,
                                  const std::optional<std::vector<TypeDesc>>& generic_args) = 0;
  virtual void LoadType(TypeProxyHandle type) = 0;
  virtual TypeProxyHandle LoadType(AssemblyProxyHandle assembly, const std::optional<std::string>& ns,
                                   std::string name, bool is_value_type,
                                   const std::optional<std::vector<TypeDesc>>& generic_args) = 0;
  virtual MethodProxyHandle GetMethod(TypeProxyHandle type, const std::string& name, bool is_static,
                                      const std::vector<TypeDesc>& generic_args,
                                      const std::vector<ParamDesc>& params, const ParamDesc& result) = 0;
  virtual void LoadMethod(MethodProxyHandle method) = 0;
  virtual void FreeTypeEntry(TypeProxyHandle type) = 0;
  virtual void FreeMethodEntry(MethodProxyHandle method) = 0;
  virtual void FreeObjectEntry(ObjectProxyHandle object) = 0;
  // The native pointer of a loaded method; InvalidOperation otherwise.
  virtual void* LoadedMethodPointer(MethodProxyHandle method) const = 0;

  // Calls a loaded static method with the record by value; the callee may
  // call back into the server on this thread.
  template <class TArgs>
  void InvokeStaticMethod(MethodProxyHandle method, TArgs args) {
    reinterpret_cast<void (*)(TArgs)>(LoadedMethodPointer(method))(args);
  }
  template <class TArgs, class TResult>
  TResult InvokeStaticMethod(MethodProxyHandle method, TArgs args) {
    return reinterpret_cast<TResult (*)(TArgs)>(LoadedMethodPointer(method))(args);
  }
};

class CoreClrRuntimeProxy final : public IRuntimeProxy {
 public:
  CoreClrRuntimeProxy(std::shared_ptr<CoreClrHost> host, logging::Logger logger);

  // 0 created → 1 loaded → 2 initialized, each once.
  void Load();
  void Init(bool flag);
  int State() const noexcept { return state_; }

  AssemblyProxyHandle GetAssembly(const std::string& full_name, std::optional<bool> reload = {}) override;
  AssemblyProxyHandle GetAssemblyFromFile(const std::optional<std::string>& path,
                                          const std::optional<std::string>& pdb_path,
                                          std::optional<bool> reload = {}) override;
  void LoadAssembly(AssemblyProxyHandle assembly, bool force = false) override;
  TypeProxyHandle GetType(AssemblyProxyHandle assembly, const std::optional<std::string>& ns,
                          const std::optional<std::string>& name, bool is_value_type,
                          const std::optional<std::vector<TypeDesc>>& generic_args) override;
  void LoadType(TypeProxyHandle type) override;
  TypeProxyHandle LoadType(AssemblyProxyHandle assembly, const std::optional<std::string>& ns,
                           std::string name, bool is_value_type,
                           const std::optional<std::vector<TypeDesc>>& generic_args) override;
  MethodProxyHandle GetMethod(TypeProxyHandle type, const std::string& name, bool is_static,
                              const std::vector<TypeDesc>& generic_args, const std::vector<ParamDesc>& params,
                              const ParamDesc& result) override;
  void LoadMethod(MethodProxyHandle method) override;
  void FreeTypeEntry(TypeProxyHandle type) override;
  void FreeMethodEntry(MethodProxyHandle method) override;
  void FreeObjectEntry(ObjectProxyHandle object) override;
  void* LoadedMethodPointer(MethodProxyHandle method) const override;

  // Entries by handle; none for a freed entry. For inspection.
  const AssemblyEntry& Assembly(AssemblyProxyHandle handle) const;
  const TypeEntry* Type(TypeProxyHandle handle) const;
  const MethodEntry* Method(MethodProxyHandle handle) const;

  ReloadPatternHelper& ReloadPatterns() noexcept { return patterns_; }
  AssemblyRenameHelper& Renames() noexcept { return renames_; }
  const AssemblyCopyHelper& Copies() const noexcept { return copies_; }

 private:
  struct TypeKey {
    std::uint32_t Assembly;
    std::optional<std::string> Namespace;
    std::optional<std::string> Name;
    bool IsValueType;
    std::optional<std::vector<TypeDesc>> GenericArgs;
  };
  struct TypeKeyHash {
    std::size_t operator()(const TypeKey& k) const;
  };
  struct TypeKeyEqual {
    bool operator()(const TypeKey& a, const TypeKey& b) const;
  };
  struct MethodKey {
    std::uint32_t Type;
    std::string Name;
    std::vector<TypeDesc> GenericArgs;
    std::vector<ParamDesc> Params;
  };
  struct MethodSigHash {
    std::size_t operator()(const MethodKey& k) const;
  };
  struct MethodSigEqual {
    bool operator()(const MethodKey& a, const MethodKey& b) const;
  };

  void RequireLoadedOrInitialized() const;
  AssemblyEntry& AssemblyAt(std::uint32_t handle);
  TypeEntry& TypeAt(std::uint32_t handle);
  MethodEntry& MethodAt(std::uint32_t handle);

  logging::Logger logger_;
  ReloadPatternHelper patterns_;
  AssemblyCopyHelper copies_;
  AssemblyRenameHelper renames_;
  // Deques: entries keep their addresses while recursive loads append.
  std::deque<AssemblyEntry> assemblies_;
  std::unordered_map<std::string, std::uint32_t> assemblies_by_name_;
  std::unordered_map<std::string, std::uint32_t> assemblies_by_path_;
  std::deque<std::optional<TypeEntry>> types_;
  std::unordered_map<TypeKey, std::uint32_t, TypeKeyHash, TypeKeyEqual> types_by_key_;
  std::deque<std::optional<MethodEntry>> methods_;
  std::unordered_map<MethodKey, std::uint32_t, MethodSigHash, MethodSigEqual> methods_by_sig_;
  std::deque<std::optional<ObjectEntry>> objects_;
  std::unordered_map<TypeDesc, std::uint32_t, TypeDescHash> result_types_;
  int state_ = 0;
  std::shared_ptr<CoreClrHost> host_;
};

class CoreClrRuntimeProxyFactory {
 public:
  CoreClrRuntimeProxyFactory(std::shared_ptr<CoreClrHost> host, logging::Logger logger)
      : host_(std::move(host)), logger_(std::move(logger)) {}
  // A loaded and initialized proxy whose search folder is the program folder.
  std::shared_ptr<CoreClrRuntimeProxy> CreateProxy() const;

 private:
  std::shared_ptr<CoreClrHost> host_;
  logging::Logger logger_;
};

}  // namespace halvern::relay::server::mods
