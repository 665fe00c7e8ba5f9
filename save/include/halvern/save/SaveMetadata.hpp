#pragma once
// metadata.json: what a save is (version, content format, layer, time, server
// version, display name, entity count). ToJson always writes version 1;
// FromJson refuses anything else with InvalidDataException. Stateless
// conversions, any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"
#include "halvern/replication/Saves.hpp"
#include "halvern/save/SaveFormat.hpp"

namespace halvern::relay::server::save {

// metadata.json of a newer server ("Version" above 1): invalid data to this
// build, but not to be passed over for an older source, whose load would
// let the next save replace the newer file (the save service ends the load).
class SaveVersionTooNewException : public InvalidDataException {
 public:
  explicit SaveVersionTooNewException(std::int32_t version)
      : InvalidDataException("Unsupported save metadata version " + std::to_string(version) +
                             "; this build reads version 1."),
        version_(version) {}
  std::int32_t Version() const noexcept { return version_; }

 private:
  std::int32_t version_;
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
