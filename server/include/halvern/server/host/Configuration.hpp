#pragma once
// Layered key/value configuration. Keys are "Section:Key" paths compared
// without regard to letter case; sources are consulted newest first, so a
// later source wins for the same key.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::host {

// Case-insensitive ordering for configuration keys (ASCII folding).
struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

// A flat map of one source. A key with no value (JSON null) is present but
// empty: it hides nothing from older sources.
using ConfigurationData = std::map<std::string, std::optional<std::string>, KeyLess>;

class IConfigurationSource {
 public:
  virtual ~IConfigurationSource() = default;
  // Loads the source; failures (a required file missing, bad JSON) throw.
  virtual ConfigurationData Load() const = 0;
  // Where this source's value of `key` comes from, for error messages:
  // "the file '...'", "the environment variable ...".
  virtual std::string Describe(std::string_view key) const = 0;
};

// One source as a ready map (the in-memory source, and tests); `origin`
// says where the pairs come from.
class MemoryConfigurationSource final : public IConfigurationSource {
 public:
  explicit MemoryConfigurationSource(std::vector<std::pair<std::string, std::string>> pairs,
                                     std::string origin = "the in-memory settings");
  ConfigurationData Load() const override;
  std::string Describe(std::string_view key) const override;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::string origin_;
};

// A JSON file: objects become sections, array items get their index as key.
class JsonFileConfigurationSource final : public IConfigurationSource {
 public:
  JsonFileConfigurationSource(std::filesystem::path path, bool optional);
  ConfigurationData Load() const override;
  std::string Describe(std::string_view key) const override;
  // Parses JSON text; `origin` names the file in errors.
  static ConfigurationData Parse(std::string_view text, const std::string& origin);

 private:
  std::filesystem::path path_;
  bool optional_;
};

// Environment variables starting with `prefix` (compared ignoring case),
// the prefix removed and "__" read as the section separator.
class EnvironmentConfigurationSource final : public IConfigurationSource {
 public:
  // `environment` is an environ-style array ("NAME=value"), null-terminated.
  EnvironmentConfigurationSource(std::string prefix, const char* const* environment);
  ConfigurationData Load() const override;
  // Names the variable, as it was spelled, that supplied `key`.
  std::string Describe(std::string_view key) const override;

 private:
  // Each variable's key, value and name, in environment order.
  struct Entry {
    std::string key, value, name;
  };
  std::vector<Entry> Entries() const;

  std::string prefix_;
  std::vector<std::string> entries_;
};

// Command-line pairs: "--Key=value", "--Key value", "/Key=value", "/Key value"
// and "Key=value". An argument of another form is ignored.
class CommandLineConfigurationSource final : public IConfigurationSource {
 public:
  explicit CommandLineConfigurationSource(std::vector<std::string> args);
  ConfigurationData Load() const override;
  // Quotes the argument (and its value, when given apart) that supplied `key`.
  std::string Describe(std::string_view key) const override;
  // The arguments of another form, which set nothing (a lone "--hlep").
  std::vector<std::string> Ignored() const;

 private:
  struct Entry {
    std::string key, value, text;
  };
  std::vector<Entry> Entries(std::vector<std::string>* ignored = nullptr) const;

  std::vector<std::string> args_;
};

class Configuration;

// A view of the configuration below one path ("" for the root).
class ConfigurationSection {
 public:
  ConfigurationSection(std::shared_ptr<const Configuration> root, std::string path);
  const std::string& Path() const noexcept { return path_; }
  // The value at `key` below this section, none when absent or null.
  std::optional<std::string> Get(std::string_view key) const;
  // Where the value at `key` comes from; none when absent or not known.
  std::optional<std::string> OriginOf(std::string_view key) const;
  ConfigurationSection GetSection(std::string_view key) const;
  std::string PathOf(std::string_view key) const;

 private:
  std::shared_ptr<const Configuration> root_;
  std::string path_;
};

// Where each key's value came from, as IConfigurationSource::Describe says.
using ConfigurationOrigins = std::map<std::string, std::string, KeyLess>;

// The merged result of all sources, fixed when built.
class Configuration : public std::enable_shared_from_this<Configuration> {
 public:
  explicit Configuration(ConfigurationData data, ConfigurationOrigins origins = {})
      : data_(std::move(data)), origins_(std::move(origins)) {}
  std::optional<std::string> Get(std::string_view path) const;
  std::optional<std::string> OriginOf(std::string_view path) const;
  ConfigurationSection GetSection(std::string_view path) const;
  const ConfigurationData& Data() const noexcept { return data_; }

 private:
  ConfigurationData data_;
  ConfigurationOrigins origins_;
};

class ConfigurationBuilder {
 public:
  ConfigurationBuilder& Add(std::unique_ptr<IConfigurationSource> source);
  // Loads every source in order (later ones win) and merges them.
  std::shared_ptr<const Configuration> Build() const;

 private:
  std::vector<std::unique_ptr<IConfigurationSource>> sources_;
};

// Conversions of the binder. A present value that does not convert fails
// with InvalidOperationException naming the key's path, the target type and
// where the value comes from.
namespace binder {
std::optional<std::int32_t> GetInt32(const ConfigurationSection& section, std::string_view key);
std::optional<bool> GetBool(const ConfigurationSection& section, std::string_view key);
std::optional<std::string> GetString(const ConfigurationSection& section, std::string_view key);
// An enumeration read by member name (ignoring case) or by number.
std::optional<std::int64_t> GetEnum(const ConfigurationSection& section, std::string_view key,
                                    std::string_view type_name,
                                    std::initializer_list<std::pair<std::string_view, std::int64_t>> members);
[[noreturn]] void ThrowConversionError(const ConfigurationSection& section, std::string_view key,
                                       std::string_view type_name);
// As ThrowConversionError, with the value itself in the message: "Failed to
// convert configuration value '<value>' at '<path>' to type '<type>'." (for
// settings that are never secret).
[[noreturn]] void ThrowValueConversionError(const ConfigurationSection& section, std::string_view key,
                                            std::string_view type_name);

// A time span in ticks of 100 ns.
using TimeSpan = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
// "[-][d.]hh:mm[:ss[.fffffff]]" or a whole number of days, white space around
// allowed; hours 0-23, minutes and seconds 0-59, at most seven fraction digits.
std::optional<TimeSpan> TryParseTimeSpan(std::string_view text);
// "[-][d.]hh:mm:ss[.fffffff]", the fraction only when non-zero ("00:00:30").
std::string FormatTimeSpan(TimeSpan span);
// A non-empty value parsed with TryParseTimeSpan; a bad one throws
// ThrowValueConversionError with `type_name`.
std::optional<TimeSpan> GetTimeSpan(const ConfigurationSection& section, std::string_view key,
                                    std::string_view type_name);
}  // namespace binder

}  // namespace halvern::relay::server::host
