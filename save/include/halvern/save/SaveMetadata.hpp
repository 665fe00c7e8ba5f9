#pragma once
// metadata.json: what a save is (version, content format, layer, time, server
// version, display name, entity count). ToJson always writes version 1;
// FromJson refuses anything else with InvalidDataException. Stateless
// conversions, any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"
#include "halvern/replication/Saves.hpp"
#include "halvern/save/SaveFormat.hpp"

namespace halvern::relay::server::save {

// metadata.json of a newer server (a "Version" or a "Format" above the
// newest this build reads): invalid data to this build, but not to be passed
// over for an older source, whose load would let the next save replace the
// newer file (the save service ends the load). `Member()` is the metadata
// member ("version" or "format"), `Newest()` what this build reads.
class SaveTooNewException : public InvalidDataException {
 public:
  SaveTooNewException(std::string message, std::string_view member, std::int32_t value, std::int32_t newest)
      : InvalidDataException(std::move(message)),
        member_(std::string(member)),
        value_(value),
        newest_(newest) {}
  std::string_view Member() const noexcept { return member_; }
  std::int32_t Value() const noexcept { return value_; }
  std::int32_t Newest() const noexcept { return newest_; }

 private:
  std::string member_;
  std::int32_t value_;
  std::int32_t newest_;
};

class SaveVersionTooNewException : public SaveTooNewException {
 public:
  explicit SaveVersionTooNewException(std::int32_t version)
      : SaveTooNewException(
            "Unsupported save metadata version " + std::to_string(version) + "; this build reads version 1.",
            "version", version, 1) {}
  std::int32_t Version() const noexcept { return Value(); }
};

// A content format numbered above every format this build knows.
class SaveFormatTooNewException : public SaveTooNewException {
 public:
  explicit SaveFormatTooNewException(SaveFormatId format)
      : SaveTooNewException(
            "Save metadata names an unknown format " + std::to_string(static_cast<int>(format)) + ".",
            "format", static_cast<int>(format), static_cast<int>(kNewestSaveFormat)) {}
};

struct SaveMetadata {
  std::int32_t Version = 0;
  SaveFormatId Format{};
  api::saves::SaveLayer Layer = api::saves::SaveLayer::Global;
  std::optional<std::string> SavedAtUtc;
  std::optional<std::string> AppVersion;
  std::optional<std::string> DisplayName;
  std::int32_t EntityCount = 0;

  // The save context of the metadata's own members: it holds no entity references.
  class NoEntityRefsContext final : public api::saves::ISaveWriteContext,
                                    public api::saves::ISaveLoadContext {};

  // The indented document with "Version" 1.
  std::vector<std::uint8_t> ToJson() const;
  // "Save metadata is malformed." (syntax, wrong kind, bad number), then the
  // version, format and layer checks.
  static SaveMetadata FromJson(std::span<const std::uint8_t> json);

  void WriteSave(api::saves::ISaveWriter& writer, api::saves::ISaveWriteContext& context) const;
  void ReadSave(api::saves::ISaveReader& reader, api::saves::ISaveLoadContext& context);

  friend bool operator==(const SaveMetadata&, const SaveMetadata&) = default;
};

}  // namespace halvern::relay::server::save
