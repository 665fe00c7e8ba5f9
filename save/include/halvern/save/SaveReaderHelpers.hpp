#pragma once
// The reading steps both load steps share: the document header (its type
// table), the walk over the entity records and the skip of a record's body.
// A missing member is the reader's KeyNotFoundException, a wrong kind its
// InvalidOperationException, a number out of range its FormatException.
#include <cstdint>
#include <functional>

#include "halvern/api/PersistentId.hpp"
#include "halvern/replication/Saves.hpp"
#include "halvern/save/SaveTypeDictionary.hpp"

namespace halvern::relay::server::save {

class SaveLoadContext;

struct SaveReaderHelpers {
  using RecordCallback = std::function<void(std::int32_t index, const api::PersistentId& id,
                                            api::saves::JsonSaveReader& reader)>;

  // "layer" and "version" (read, not used) and the "types" table.
  static SaveTypeDictionary ReadHeader(api::saves::JsonSaveReader& reader);
  // Calls `callback` inside each record of "entities", with its index and its
  // "id" (the empty id when it is not 32 hexadecimal digits).
  static void ReadRecords(api::saves::JsonSaveReader& reader, SaveLoadContext& context,
                          const RecordCallback& callback);
  // Checks "archetype" and "components" and leaves the reader on "components".
  static void SkipRecordBody(api::saves::JsonSaveReader& reader);
};

}  // namespace halvern::relay::server::save
