// The spawner's hand-written save form: camel-case keys, every key required,
// the state checked against its enumeration, changes applied through the setters.
#include <string>

#include "halvern/game/GameComponents.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::relay::common::vantor::ecs::components {
namespace {
constexpr std::string_view kAreaKey = "area";
constexpr std::string_view kLevelOffsetKey = "levelOffset";
constexpr std::string_view kStateKey = "state";
}  // namespace

void SpawnerStateComponent::WriteSave(api::saves::ISaveWriter& writer, api::saves::ISaveWriteContext&) const {
  writer.BeginObject();
  writer.Name(kAreaKey);
  writer.WriteString(area_.Name().ToManaged());
  writer.Name(kLevelOffsetKey);
  writer.WriteInt64(level_offset_);
  writer.Name(kStateKey);
  writer.WriteUInt64(static_cast<std::uint8_t>(state_));
  writer.EndObject();
}

void SpawnerStateComponent::ReadSave(api::saves::ISaveReader& reader, api::saves::ISaveLoadContext&) {
  reader.BeginObject();
  reader.Name(kAreaKey);
  // The game builds its area ids in UTF-16 form.
  const api::AreaId area(reader.ReadString(), true);
  reader.Name(kLevelOffsetKey);
  const std::int32_t level_offset = reader.ReadInt32();
  reader.Name(kStateKey);
  const std::uint8_t state = reader.ReadByte();
  reader.EndObject();
  if (state > static_cast<std::uint8_t>(SpawnState::Spawned))
    throw InvalidDataException("Spawner state " + std::to_string(state) + " is not a known SpawnState.");
  SetArea(area);
  SetLevelOffset(level_offset);
  SetState(static_cast<SpawnState>(state));
}

}  // namespace halvern::relay::common::vantor::ecs::components
