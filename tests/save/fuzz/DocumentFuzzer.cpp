// Feeds arbitrary bytes to the save-document readers: the metadata parser,
// which refuses with an invalid-data error, and the JSON save reader, which
// refuses text with a syntax error and is then walked like a loader would,
// every operation failing only with the reader's documented kinds.
#include <boost/json/src.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/Saves.hpp"
#include "halvern/save/SaveMetadata.hpp"

namespace {

using halvern::api::saves::JsonSaveReader;

void Check(const std::exception& e) {
  if (std::strlen(e.what()) == 0) std::abort();
}

// Reads the current value by its own shape, down to a bounded depth.
void Walk(JsonSaveReader& reader, int depth) {
  if (depth > 70) return;
  try {
    reader.ReadString();
    return;
  } catch (const halvern::InvalidOperationException& e) {
    Check(e);
  }
  try {
    reader.ReadInt32();
    reader.ReadByte();
  } catch (const halvern::InvalidOperationException& e) {
    Check(e);
  } catch (const halvern::FormatException& e) {
    Check(e);
  }
  try {
    reader.ReadDouble();
    reader.ReadSingle();
  } catch (const halvern::InvalidOperationException& e) {
    Check(e);
  } catch (const halvern::FormatException& e) {
    Check(e);
  }
  try {
    reader.BeginArray();
    int n = 0;
    while (reader.HasMoreElements() && n++ < 64) Walk(reader, depth + 1);
    reader.EndArray();
    return;
  } catch (const halvern::InvalidOperationException& e) {
    Check(e);
  }
  reader.BeginObject();
  for (const char* name : {"Version", "Entities", "Id", "a", ""}) {
    try {
      if (reader.TryName(name)) Walk(reader, depth + 1);
      reader.Name(name);
    } catch (const halvern::InvalidOperationException& e) {
      Check(e);
    } catch (const halvern::KeyNotFoundException& e) {
      Check(e);
    }
  }
  reader.EndObject();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvern::relay::server::save;
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    auto metadata = SaveMetadata::FromJson(bytes);
    if (metadata.Version != 1) std::abort();
  } catch (const halvern::InvalidDataException& e) {
    Check(e);
  }
  try {
    JsonSaveReader reader(bytes);
    Walk(reader, 0);
  } catch (const halvern::api::saves::JsonSyntaxException& e) {
    Check(e);
  }
  return 0;
}
