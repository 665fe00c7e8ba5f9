#pragma once
// Content formats of content.json: SaveFormatId names one, ISaveFormat makes
// its writer and reader, JsonSaveFormat is the only one (indented JSON).
// SaveFormatRegistry maps ids to formats; filled once at construction, then
// read-only from any thread.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/replication/Saves.hpp"

namespace halvern::relay::server::save {

enum class SaveFormatId : std::uint8_t { Json = 1 };
// The highest format this build knows; a higher one is a newer server's.
inline constexpr SaveFormatId kNewestSaveFormat = SaveFormatId::Json;

// The member name; a value with no member as its number.
std::string ToString(SaveFormatId id);
bool IsDefined(SaveFormatId id) noexcept;

class ISaveFormat {
 public:
  virtual ~ISaveFormat() = default;
  virtual SaveFormatId Id() const noexcept = 0;
  // The implementation's type name, for the registry's errors.
  virtual std::string_view TypeName() const noexcept = 0;
  // A writer for one content document; ToBytes() gives the document.
  virtual std::unique_ptr<api::saves::JsonSaveWriter> CreateWriter() const = 0;
  // Parses the whole document; the bytes must outlive the reader. Throws
  // JsonSyntaxException on text that does not parse.
  virtual std::unique_ptr<api::saves::JsonSaveReader> CreateReader(
      std::span<const std::uint8_t> content) const = 0;
};

class JsonSaveFormat final : public ISaveFormat {
 public:
  SaveFormatId Id() const noexcept override { return SaveFormatId::Json; }
  std::string_view TypeName() const noexcept override { return "JsonSaveFormat"; }
  std::unique_ptr<api::saves::JsonSaveWriter> CreateWriter() const override;
  std::unique_ptr<api::saves::JsonSaveReader> CreateReader(
      std::span<const std::uint8_t> content) const override;
};

class SaveFormatRegistry {
 public:
  // Throws InvalidOperationException for an id registered twice and for an empty list.
  explicit SaveFormatRegistry(std::vector<std::shared_ptr<const ISaveFormat>> formats);
  // Throws InvalidOperationException when `id` is not registered.
  const ISaveFormat& Get(SaveFormatId id) const;
  // None when `id` is not registered.
  const ISaveFormat* TryGet(SaveFormatId id) const noexcept;

 private:
  std::vector<std::shared_ptr<const ISaveFormat>> formats_;
};

}  // namespace halvern::relay::server::save
