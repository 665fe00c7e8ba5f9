#pragma once
// Loading assemblies through renamed copies, so that a changed file can be
// loaded again beside the old one: ReloadPatternHelper decides which raw
// names reload and finds a named assembly's file in the search folders;
// AssemblyRenameHelper keeps the table from an assembly's full name to its
// copy's and translates names and descriptors through it; AssemblyCopyHelper
// writes the copies to a folder of this process under the temp folder. Used
// by the runtime proxy from one thread at a time; no locks.
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/mods/AssemblyImage.hpp"
#include "halvern/mods/RuntimeDescriptors.hpp"

namespace halvern::relay::server::mods {

// The full name of the runtime's core library, the assembly of array types.
inline constexpr std::string_view kCoreLibraryFullName =
    "System.Private.CoreLib, Version=10.0.0.0, Culture=neutral, PublicKeyToken=7cec85d7bea7798e";

class ReloadPatternHelper {
 public:
  // The text before the first "," after the last "]"; ArgumentOutOfRange
  // without such a comma.
  static std::string GetRawFromName(std::string_view full_name);
  // The file name after the last "/" or "\", without a final ".dll".
  static std::string GetRawFromPath(std::string_view path);

  void AddPattern(std::regex pattern, bool reload) { patterns_.emplace_back(std::move(pattern), reload); }
  void SetBaseFolder(std::string folder) { base_folder_ = std::move(folder); }
  const std::string& BaseFolder() const noexcept { return base_folder_; }
  void AddSearchFolder(std::string folder, bool enabled) {
    search_folders_.emplace_back(std::move(folder), enabled);
  }

  // The default, then every matching pattern in order: the last match wins.
  bool ShouldReloadRawName(std::string_view raw_name) const;
  // The first "<folder>/<raw>.dll" that exists, with its ".pdb" beside it.
  std::optional<std::pair<std::string, std::string>> ResolveAsmNamePath(std::string_view raw_name) const;

 private:
  std::vector<std::pair<std::regex, bool>> patterns_;
  std::string base_folder_;
  std::vector<std::pair<std::string, bool>> search_folders_;
  bool default_reload_ = false;
};

class AssemblyRenameHelper {
 public:
  // The end of the chain of renames from full_name (itself without one).
  Translated<AssemblyDesc> TranslateName(std::string_view full_name) const;
  AssemblyName TranslateReference(const AssemblyName& reference) const;
  TypeDesc TranslateType(const TypeDesc& type) const;
  ParamDesc TranslateParam(const ParamDesc& param) const;
  DelegateTypeDesc TranslateDelegate(const DelegateTypeDesc& signature) const;

  void Record(const std::string& from, const std::string& to) { table_[from] = to; }
  const std::map<std::string, std::string>& Table() const noexcept { return table_; }

 private:
  std::map<std::string, std::string> table_;
};

// What the runtime loads for an assembly file.
struct AssemblyClone {
  std::string Path;
  std::string PdbPath;
  std::string FullName;                 // as read from the source
  std::vector<std::string> References;  // distinct full names, in table order
};

class AssemblyCopyHelper {
 public:
  // Without reload the file itself (read for its names); with reload a copy.
  AssemblyClone CreateAssemblyClone(bool reload, const std::string& path, const std::string& pdb_path,
                                    AssemblyRenameHelper& renames);
  // A copy named "<simple name>__<random name>" with the source's version, no
  // culture or public key, its references translated; recorded in renames.
  AssemblyClone CreateAssemblyCloneForReload(const std::string& path, const std::string& pdb_path,
                                             AssemblyRenameHelper& renames);

  const std::string& RandomName() const noexcept { return random_name_; }
  const std::filesystem::path& CopyFolder() const noexcept { return copy_folder_; }

 private:
  std::string random_name_;
  std::filesystem::path copy_folder_;
};

}  // namespace halvern::relay::server::mods
