#pragma once
// Plain descriptors by which the server names things of the mod runtime:
// assemblies by full name, types (named, pointer, array) with their generic
// arguments, parameters with their modifier, and method signatures. Compared
// by content; their text forms are the runtime's. Translated<T> pairs what a
// caller gave with its form under the names of reloaded copies. Values only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvern::relay::server::mods {

struct AssemblyDesc {
  std::string FullName;
  std::string ToString() const { return FullName; }
  bool operator==(const AssemblyDesc&) const = default;
};

enum class TypeKind : std::int32_t { Named = 1, Pointer = 2, Array = 3 };

struct TypeDesc {
  std::optional<std::string> Namespace;
  std::optional<std::string> Name;
  std::optional<std::vector<TypeDesc>> GenericArgs;  // kinds 2 and 3: the element first
  std::int32_t Kind = 1;
  std::uint8_t IsValueType = 0;
  std::optional<std::string> Assembly;

  // Throws ArgumentOutOfRangeException for an unknown kind.
  std::string ToString() const;
  // Same kind, assembly, namespace, name and value-type flag, and generic
  // arguments equal one level deep (GenericArgsEqual).
  bool operator==(const TypeDesc& other) const;
  std::size_t Hash() const;
};

// Argument lists compared element by element on assembly, namespace, name and
// value-type flag only; both absent is equal, one absent is not.
bool GenericArgsEqual(const std::optional<std::vector<TypeDesc>>& a,
                      const std::optional<std::vector<TypeDesc>>& b);
std::size_t GenericArgsHash(const std::vector<TypeDesc>& args);

enum class ParamModDesc : std::int32_t { None = 0, In = 1, Out = 2, Ref = 3 };

struct ParamDesc {
  ParamModDesc Modifier = ParamModDesc::None;
  TypeDesc Type;

  // No namespace, name or assembly and not a value type.
  bool IsVoid() const noexcept;
  std::string ToString() const;
  bool operator==(const ParamDesc& other) const;
};

struct DelegateTypeDesc {
  std::vector<ParamDesc> Params;
  std::vector<TypeDesc> GenericArgs;
  ParamDesc Result;
  std::string ToString() const;
};

template <class T>
struct Translated {
  T Given;
  T Value;
  std::string ToString() const { return Value.ToString(); }
};

struct TypeDescHash {
  std::size_t operator()(const TypeDesc& t) const { return t.Hash(); }
};

}  // namespace halvern::relay::server::mods
