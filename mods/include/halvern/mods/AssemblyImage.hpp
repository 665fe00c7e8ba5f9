#pragma once
// An ECMA-335 assembly file read into memory: its identity, its assembly
// references and its type and method definitions, and a writer that emits a
// copy under another identity with its references replaced. Every offset and
// index of the file is checked; a truncated or malformed file throws
// BadImageFormatException. A read image is immutable and may be shared
// between threads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/mods/AssemblyName.hpp"

namespace halvern::relay::server::mods {

struct MethodDefinition {
  std::string Name;
  std::uint16_t Flags = 0;
  bool IsStatic() const noexcept { return (Flags & 0x0010) != 0; }
  // Carries System.Runtime.InteropServices.UnmanagedCallersOnlyAttribute.
  bool UnmanagedCallersOnly = false;
};

struct TypeDefinition {
  std::string Namespace;
  std::string Name;
  std::uint32_t Flags = 0;
  std::vector<MethodDefinition> Methods;
  const MethodDefinition* FindMethod(std::string_view name) const noexcept;
};

class AssemblyImage {
 public:
  static AssemblyImage Read(std::vector<std::uint8_t> bytes);
  static AssemblyImage ReadFile(const std::filesystem::path& path);

  const AssemblyName& Name() const noexcept { return name_; }
  // In table order, duplicates kept.
  const std::vector<AssemblyName>& References() const noexcept { return references_; }
  // Top-level types in table order (the module's "<Module>" type first).
  const std::vector<TypeDefinition>& Types() const noexcept { return types_; }
  const TypeDefinition* FindType(std::string_view ns, std::string_view name) const noexcept;

  // The bytes of a copy named new_name (culture and public key as given:
  // empty drops them) whose references are replaced by what translate
  // returns for them (nothing keeps a reference). The copy carries no
  // strong-name signature, debug directory or certificate.
  using ReferenceTranslator = std::function<std::optional<AssemblyName>(const AssemblyName&)>;
  std::vector<std::uint8_t> WriteRenamed(const AssemblyName& new_name,
                                         const ReferenceTranslator& translate) const;

  struct Layout;  // the decoded file, shared by the reader and the writer

 private:
  std::shared_ptr<const Layout> layout_;
  AssemblyName name_;
  std::vector<AssemblyName> references_;
  std::vector<TypeDefinition> types_;
};

}  // namespace halvern::relay::server::mods
