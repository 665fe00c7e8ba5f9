/*
 * Writes a save's metadata as JSON and reads it back with checks. WriteSave and ReadSave use the
 * same field names in the same order, and ReadSave takes the values as they come. FromJson then
 * turns parse errors into InvalidDataException and tests version, format and layer, in that order.
 */
#include "halvern/save/SaveMetadata.hpp"

#include <exception>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::save {

using api::saves::SaveLayer;

namespace {
void WriteText(api::saves::ISaveWriter& writer, std::string_view name,
               const std::optional<std::string>& text) {
  writer.Name(name);
  // Missing text is written as an explicit null, so the field name is present either way.
  if (text)
    writer.WriteString(*text);
  else
    writer.WriteNull();
}
}  // namespace

void SaveMetadata::WriteSave(api::saves::ISaveWriter& writer, api::saves::ISaveWriteContext&) const {
  writer.BeginObject();
  writer.Name("Version");
  writer.WriteInt64(Version);
  writer.Name("Format");
  writer.WriteUInt64(static_cast<std::uint8_t>(Format));
  writer.Name("Layer");
  writer.WriteInt64(static_cast<std::int32_t>(Layer));
  WriteText(writer, "SavedAtUtc", SavedAtUtc);
  WriteText(writer, "AppVersion", AppVersion);
  WriteText(writer, "DisplayName", DisplayName);
  writer.Name("EntityCount");
  writer.WriteInt64(EntityCount);
  writer.EndObject();
}

void SaveMetadata::ReadSave(api::saves::ISaveReader& reader, api::saves::ISaveLoadContext&) {
  reader.BeginObject();
  // A field that is absent leaves the member as it was, which for FromJson means its default.
  if (reader.TryName("Version")) Version = reader.ReadInt32();
  // The cast accepts any byte, known format or not; FromJson does the checking.
  if (reader.TryName("Format")) Format = static_cast<SaveFormatId>(reader.ReadByte());
  if (reader.TryName("Layer")) Layer = static_cast<SaveLayer>(reader.ReadInt32());
  if (reader.TryName("SavedAtUtc")) SavedAtUtc = reader.ReadString();
  if (reader.TryName("AppVersion")) AppVersion = reader.ReadString();
  if (reader.TryName("DisplayName")) DisplayName = reader.ReadString();
  if (reader.TryName("EntityCount")) EntityCount = reader.ReadInt32();
  reader.EndObject();
}

std::vector<std::uint8_t> SaveMetadata::ToJson() const {
  SaveMetadata copy = *this;
  // Stamped on a copy, so the output says version 1 whatever this object holds, and the object
  // stays unchanged.
  copy.Version = 1;
  api::saves::JsonSaveWriter writer(true);
  NoEntityRefsContext context;
  copy.WriteSave(writer, context);
  return writer.ToBytes();
}

SaveMetadata SaveMetadata::FromJson(std::span<const std::uint8_t> json) {
  SaveMetadata metadata;
  try {
    api::saves::JsonSaveReader reader(json);
    NoEntityRefsContext context;
    metadata.ReadSave(reader, context);
  } catch (const api::saves::JsonSyntaxException&) {
    // Nesting keeps the reader's own exception, with its detail, inside the one type that callers
    // have to handle.
    std::throw_with_nested(InvalidDataException("Save metadata is malformed."));
  } catch (const FormatException&) {
    std::throw_with_nested(InvalidDataException("Save metadata is malformed."));
  } catch (const InvalidOperationException&) {
    std::throw_with_nested(InvalidDataException("Save metadata is malformed."));
  }
  // Checked first, as the other fields can be judged just for a known version. Version 2 is
  // reported as too new, while 0 or -1 falls through to the unsupported case.
  if (metadata.Version > 1) throw SaveVersionTooNewException(metadata.Version);
  if (metadata.Version != 1)
    throw InvalidDataException("Unsupported save metadata version " + std::to_string(metadata.Version) +
                               "; this build reads version 1.");
  // A number above the newest known format gets its own exception; an undefined one below it is
  // plain bad data.
  if (metadata.Format > kNewestSaveFormat) throw SaveFormatTooNewException(metadata.Format);
  if (!IsDefined(metadata.Format))
    throw InvalidDataException("Save metadata names an unknown format " +
                               std::to_string(static_cast<int>(metadata.Format)) + ".");
  const auto layer = static_cast<std::int32_t>(metadata.Layer);
  // Compared as an integer because the cast in ReadSave lets any 32-bit number into the enum.
  if (layer < 0 || layer > 3)
    throw InvalidDataException("Save metadata names an unknown layer " + std::to_string(layer) + ".");
  return metadata;
}

}  // namespace halvern::relay::server::save
