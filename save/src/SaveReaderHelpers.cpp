/*
 * Walks the outer structure of a JSON save: the header with its type names, then the entity
 * records, whose remaining fields are left to a callback. One reader is shared and only moves on,
 * so the header has to be read before the records.
 */
#include "halvern/save/SaveReaderHelpers.hpp"

#include <string>
#include <vector>

namespace halvern::relay::server::save {

SaveTypeDictionary SaveReaderHelpers::ReadHeader(api::saves::JsonSaveReader& reader) {
  reader.Name("layer");
  (void)reader.ReadByte();
  reader.Name("version");
  (void)reader.ReadUInt16();
  reader.Name("types");
  std::vector<std::string> names;
  reader.BeginArray();
  while (reader.HasMoreElements()) names.push_back(reader.ReadString());
  reader.EndArray();
  return SaveTypeDictionary::FromNames(names);
}

void SaveReaderHelpers::ReadRecords(api::saves::JsonSaveReader& reader, SaveLoadContext&,
                                    const RecordCallback& callback) {
  reader.Name("entities");
  reader.BeginArray();
  std::int32_t index = 0;
  while (reader.HasMoreElements()) {
    reader.BeginObject();
    reader.Name("id");
    const std::string text = reader.ReadString();
    // An id that does not parse becomes a default PersistentId instead of ending the walk, so the
    // callback still gets that record under its index.
    const api::PersistentId id = api::PersistentId::TryParse(text).value_or(api::PersistentId{});
    callback(index++, id, reader);
    reader.EndObject();
  }
  reader.EndArray();
}

void SaveReaderHelpers::SkipRecordBody(api::saves::JsonSaveReader& reader) {
  reader.Name("archetype");
  reader.Name("components");
}

}  // namespace halvern::relay::server::save
