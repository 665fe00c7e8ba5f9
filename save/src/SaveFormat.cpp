/*
 * Creates the JSON writer and reader, and keeps the registry that finds a save format by its id.
 * The registry is filled in its constructor, which refuses an empty list and repeated ids, so an
 * id leads to at most one format.
 */
#include "halvern/save/SaveFormat.hpp"

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::save {

std::unique_ptr<api::saves::JsonSaveWriter> JsonSaveFormat::CreateWriter() const {
  return std::make_unique<api::saves::JsonSaveWriter>(true);
}

std::unique_ptr<api::saves::JsonSaveReader> JsonSaveFormat::CreateReader(
    std::span<const std::uint8_t> content) const {
  return std::make_unique<api::saves::JsonSaveReader>(content);
}

SaveFormatRegistry::SaveFormatRegistry(std::vector<std::shared_ptr<const ISaveFormat>> formats) {
  for (auto& format : formats) {
    // Looks among the formats accepted so far: with ids 1, 2, 1 the third is refused, and the
    // message names both types.
    if (const auto* taken = TryGet(format->Id()))
      throw InvalidOperationException("Save format " + ToString(format->Id()) + " is registered twice (" +
                                      std::string(taken->TypeName()) + " and " +
                                      std::string(format->TypeName()) + ").");
    formats_.push_back(std::move(format));
  }
  if (formats_.empty()) throw InvalidOperationException("No save formats are registered.");
}

// Null means unknown, for callers that can cope; Get throws instead. The registry shares ownership
// of the format returned.
const ISaveFormat* SaveFormatRegistry::TryGet(SaveFormatId id) const noexcept {
  for (const auto& format : formats_)
    if (format->Id() == id) return format.get();
  return nullptr;
}

const ISaveFormat& SaveFormatRegistry::Get(SaveFormatId id) const {
  if (const auto* format = TryGet(id)) return *format;
  throw InvalidOperationException(
      "Save format " + ToString(id) +
      " is not registered; either it is not enabled in this build or a file needs a "
      "format this build does not have.");
}

}  // namespace halvern::relay::server::save
