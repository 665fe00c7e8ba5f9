#include "halvern/mods/AssemblyReload.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::mods {
namespace {

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string WithExtension(const std::string& path, const char* extension) {
  return std::filesystem::path(path).replace_extension(extension).string();
}

std::vector<std::string> DistinctReferences(const AssemblyImage& image) {
  std::vector<std::string> out;
  for (const auto& r : image.References()) {
    auto name = r.FullName();
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

// Eight letters or digits, a dot and three more.
std::string RandomFileName() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz012345";
  unsigned char bytes[11];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw InvalidOperationException("No random bytes for a copy folder.");
  std::string out;
  for (int i = 0; i < 11; ++i) {
    if (i == 8) out += '.';
    out += kAlphabet[bytes[i] & 31];
  }
  return out;
}

void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw IOException("Could not write '" + path.string() + "'.");
}

}  // namespace

std::string ReloadPatternHelper::GetRawFromName(std::string_view full_name) {
  const auto bracket = full_name.rfind(']');
  const std::size_t from = bracket == std::string_view::npos ? 0 : bracket + 1;
  const auto comma = full_name.find(',', from);
  if (comma == std::string_view::npos)
    throw ArgumentOutOfRangeException("fullName",
                                      "'" + std::string(full_name) + "' is not a full assembly name.");
  return std::string(full_name.substr(0, comma));
}

std::string ReloadPatternHelper::GetRawFromPath(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file.size() >= 4 && file.substr(file.size() - 4) == ".dll") file.remove_suffix(4);
  return std::string(file);
}

bool ReloadPatternHelper::ShouldReloadRawName(std::string_view raw_name) const {
  bool reload = default_reload_;
  const std::string raw(raw_name);
  for (const auto& [pattern, flag] : patterns_)
    if (std::regex_search(raw, pattern)) reload = flag;
  return reload;
}

std::optional<std::pair<std::string, std::string>> ReloadPatternHelper::ResolveAsmNamePath(
    std::string_view raw_name) const {
  for (const auto& [folder, enabled] : search_folders_) {
    if (!enabled) continue;
    const std::string candidate = folder + "/" + std::string(raw_name) + ".dll";
    if (Exists(candidate)) return std::make_pair(candidate, WithExtension(candidate, ".pdb"));
  }
  return std::nullopt;
}

Translated<AssemblyDesc> AssemblyRenameHelper::TranslateName(std::string_view full_name) const {
  std::string last(full_name);
  // A chain never loops: every copy gets a fresh name; the bound guards a hand-made table.
  for (std::size_t steps = 0; steps <= table_.size(); ++steps) {
    const auto it = table_.find(last);
    if (it == table_.end()) break;
    last = it->second;
  }
  return {AssemblyDesc{std::string(full_name)}, AssemblyDesc{last}};
}

AssemblyName AssemblyRenameHelper::TranslateReference(const AssemblyName& reference) const {
  if (reference.Name.empty()) throw InvalidOperationException("An assembly reference has no full name.");
  const auto full = reference.FullName();
  if (!table_.contains(full)) return reference;
  return AssemblyName::Parse(TranslateName(full).Value.FullName);
}

TypeDesc AssemblyRenameHelper::TranslateType(const TypeDesc& type) const {
  switch (type.Kind) {
    case 1: {
      if (!type.Name) throw InvalidOperationException("A named type descriptor has no name.");
      TypeDesc out = type;
      if (type.Assembly) out.Assembly = TranslateName(*type.Assembly).Value.FullName;
      if (type.GenericArgs)
        for (auto& a : *out.GenericArgs) a = TranslateType(a);
      return out;
    }
    case 2:
    case 3: {
      if (!type.GenericArgs || type.GenericArgs->empty())
        throw InvalidOperationException("A pointer or array type descriptor has no element type.");
      TypeDesc out;
      out.Kind = type.Kind;
      out.IsValueType = 1;
      out.GenericArgs = std::vector<TypeDesc>{TranslateType(type.GenericArgs->front())};
      if (type.Kind == 3) {
        out.Namespace = "System";
        out.Name = "Array";
        out.Assembly = std::string(kCoreLibraryFullName);
      }
      return out;
    }
    default:
      throw ArgumentOutOfRangeException("Kind",
                                        "Unknown type descriptor kind " + std::to_string(type.Kind) + ".");
  }
}

ParamDesc AssemblyRenameHelper::TranslateParam(const ParamDesc& param) const {
  if (param.IsVoid()) return param;
  return {param.Modifier, TranslateType(param.Type)};
}

DelegateTypeDesc AssemblyRenameHelper::TranslateDelegate(const DelegateTypeDesc& signature) const {
  DelegateTypeDesc out;
  for (const auto& p : signature.Params) out.Params.push_back(TranslateParam(p));
  for (const auto& g : signature.GenericArgs) out.GenericArgs.push_back(TranslateType(g));
  out.Result = TranslateParam(signature.Result);
  return out;
}

AssemblyClone AssemblyCopyHelper::CreateAssemblyClone(bool reload, const std::string& path,
                                                      const std::string& pdb_path,
                                                      AssemblyRenameHelper& renames) {
  if (reload) return CreateAssemblyCloneForReload(path, pdb_path, renames);
  const auto image = AssemblyImage::ReadFile(path);
  return {path, pdb_path, image.Name().FullName(), DistinctReferences(image)};
}

AssemblyClone AssemblyCopyHelper::CreateAssemblyCloneForReload(const std::string& path,
                                                               const std::string& /*pdb_path*/,
                                                               AssemblyRenameHelper& renames) {
  const auto temp = std::filesystem::temp_directory_path();
  if (random_name_.empty()) {
    const std::string name = RandomFileName();
    std::filesystem::create_directories(temp / name);
    random_name_ = name;
    copy_folder_ = temp / name;
  }
  // The staging file: a fresh temp file holding the source's bytes.
  std::string staging = (temp / "halvern-XXXXXX").string();
  const int fd = mkstemp(staging.data());
  if (fd < 0) throw IOException("Could not create a temporary file.");
  close(fd);
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } remove_staging{staging};
  std::filesystem::copy_file(path, staging, std::filesystem::copy_options::overwrite_existing);

  // Copies carry no symbols: the staging step never makes a symbols file.
  const auto copy_path = (copy_folder_ / std::filesystem::path(path).filename()).replace_extension(".dll");
  const auto image = AssemblyImage::ReadFile(staging);
  AssemblyClone clone{copy_path.string(), WithExtension(copy_path.string(), ".pdb"), image.Name().FullName(),
                      DistinctReferences(image)};
  AssemblyName renamed;
  renamed.Name = image.Name().Name + "__" + random_name_;
  renamed.Version = image.Name().Version;
  const auto bytes =
      image.WriteRenamed(renamed, [&](const AssemblyName& reference) -> std::optional<AssemblyName> {
        auto translated = renames.TranslateReference(reference);
        if (translated == reference) return std::nullopt;
        return translated;
      });
  WriteFile(copy_path, bytes);
  renames.Record(clone.FullName, renamed.FullName());
  return clone;
}

}  // namespace halvern::relay::server::mods
