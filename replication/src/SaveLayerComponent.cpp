/*
 * Saves a component's layer as a number in a one-field JSON object and restores it.
 */
#include "halvern/replication/SaveLayerComponent.hpp"

namespace halvern::api::saves {

std::string ToString(SaveLayer layer) {
  switch (layer) {
    case SaveLayer::Global:
      return "Global";
    case SaveLayer::Player:
      return "Player";
    case SaveLayer::Area:
      return "Area";
    case SaveLayer::Cell:
      return "Cell";
  }
  // Reached by values without a named layer, which ReadSave can produce from any stored integer.
  return std::to_string(static_cast<std::int32_t>(layer));
}

void SaveLayerComponent::WriteSave(ISaveWriter& writer, ISaveWriteContext&) const {
  writer.BeginObject();
  writer.Name("Layer");
  writer.WriteInt64(static_cast<std::int32_t>(Layer));
  writer.EndObject();
}

void SaveLayerComponent::ReadSave(ISaveReader& reader, ISaveLoadContext&) {
  reader.BeginObject();
  // When the field is absent, Layer keeps its present value.
  if (reader.TryName("Layer")) Layer = static_cast<SaveLayer>(reader.ReadInt32());
  reader.EndObject();
}

}  // namespace halvern::api::saves
