#pragma once
// Payloads of the game's remote calls between clients, relayed by the
// server without reading them: what a client found in a loaded cell, item
// transfers and placements, script variables, summon requests. Fixed-width
// little-endian values; a list is an int32 count, then its elements. Reading
// fails on data that ends early or a count the remaining bytes cannot hold;
// the record may then be partly filled. Values only: any thread.
#include <cstdint>
#include <vector>

#include "halvern/api/FullCellId.hpp"
#include "halvern/api/PlayerId.hpp"
#include "halvern/game/FormIds.hpp"
#include "halvern/game/FormType.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/game/GameEnums.hpp"
#include "halvern/replication/Vectors.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::relay::common::vantor {

// clang-format off
#define HALVERN_VANTOR_ITEM_HOLDER_KIND(X) X(None, 0) X(Player, 1) X(Actor, 2) X(Container, 3) X(World, 4)
HALVERN_VANTOR_ENUM(ItemHolderKind, std::uint8_t, false, HALVERN_VANTOR_ITEM_HOLDER_KIND)
#undef HALVERN_VANTOR_ITEM_HOLDER_KIND

#define HALVERN_VANTOR_ITEM_TRANSFER_CAUSE(X) \
  X(Pickup, 0) X(Drop, 1) X(Container, 2) X(Trade, 3) X(Pickpocket, 4) X(Harvest, 5)
HALVERN_VANTOR_ENUM(ItemTransferCause, std::uint8_t, false, HALVERN_VANTOR_ITEM_TRANSFER_CAUSE)
#undef HALVERN_VANTOR_ITEM_TRANSFER_CAUSE

#define HALVERN_VANTOR_DOOR_TRANSITION(X) X(Open, 0) X(Close, 1)
HALVERN_VANTOR_ENUM(DoorTransition, std::uint8_t, false, HALVERN_VANTOR_DOOR_TRANSITION)
#undef HALVERN_VANTOR_DOOR_TRANSITION

#define HALVERN_VANTOR_DOOR_TRANSITION_SOURCE(X) X(Activation, 0) X(Script, 1)
HALVERN_VANTOR_ENUM(DoorTransitionSource, std::uint8_t, false, HALVERN_VANTOR_DOOR_TRANSITION_SOURCE)
#undef HALVERN_VANTOR_DOOR_TRANSITION_SOURCE

#define HALVERN_VANTOR_LOCK_CHANGE_SOURCE(X) X(Lockpick, 0) X(Key, 1) X(Spell, 2) X(Script, 3) X(Engine, 4)
HALVERN_VANTOR_ENUM(LockChangeSource, std::uint8_t, false, HALVERN_VANTOR_LOCK_CHANGE_SOURCE)
#undef HALVERN_VANTOR_LOCK_CHANGE_SOURCE

#define HALVERN_VANTOR_SCRIPT_EVENT_KIND(X) \
  X(Activation, 0) X(TriggerEntered, 1) X(TriggerLeft, 2) X(Hit, 3) X(HitWith, 4) X(ButtonChosen, 5) \
  X(DialogueResult, 6)
HALVERN_VANTOR_ENUM(ScriptEventKind, std::uint8_t, false, HALVERN_VANTOR_SCRIPT_EVENT_KIND)
#undef HALVERN_VANTOR_SCRIPT_EVENT_KIND
// clang-format on

using ScriptVariable = ecs::components::ScriptVariable;

// 28 bytes.
struct DiscoveredSpawner {
  std::uint32_t RefId = 0;
  std::uint32_t BaseId = 0;
  numerics::Vector3 Position{};
  float Rotation = 0;
  std::int32_t LevelOffset = 0;
  friend bool operator==(const DiscoveredSpawner&, const DiscoveredSpawner&) = default;
  void Serialize(transport::NetDataWriter& writer) const;
  void Deserialize(transport::NetDataReader& reader);
};

struct DiscoveredCellSpawnersData {
  ParentCellKind CellKind = ParentCellKind::Unknown;
  std::int32_t CellX = 0;
  std::int32_t CellY = 0;
  std::vector<DiscoveredSpawner> Spawners;
  friend bool operator==(const DiscoveredCellSpawnersData&, const DiscoveredCellSpawnersData&) = default;
  void Serialize(transport::NetDataWriter& writer) const;
  void Deserialize(transport::NetDataReader& reader);
};

// 9 bytes.
struct LeveledListEntryData {
  std::uint16_t Level = 0;
  std::uint16_t Count = 0;
  std::uint32_t Form = 0;
  FormType Kind = FormType::None;
  friend bool operator==(const LeveledListEntryData&, const LeveledListEntryData&) = default;
  void Serialize(transport::NetDataWriter& writer) const;
  void Deserialize(transport::NetDataReader& reader);
};

struct LeveledListData {
  // Bits of Flags.
  static constexpr std::uint8_t CalcAllLevelsFlag = 1;
  static constexpr std::uint8_t CalcEachCountFlag = 2;

  std::uint32_t FormId = 0;
  std::uint8_t ChanceNone = 0;
  std::uint8_t Flags = 0;
  std::uint32_t Template = 0;
  std::vector<LeveledListEntryData> Entries;
  friend bool operator==(const LeveledListData&, const LeveledListData&) = default;
  void Serialize(transport::NetDataWriter& writer) const;
  void Deserialize(transport::NetDataReader& reader);
};

struct DiscoveredLeveledListsData {
  std::vector<LeveledListData> Lists;
  friend bool operator==(const DiscoveredLeveledListsData&, const DiscoveredLeveledListsData&) = default;
  void Serialize(transport::NetDataWriter& writer) const;
  void Deserialize(transport::NetDataReader& reader);
};

// 20 bytes.
struct DiscoveredActor {
  std::uint32_t RefId = 0;
  std::uint32_t BaseId = 0;
  numerics::Vector3 Position{};
  DiscoveredActor() = default;
  DiscoveredActor(std::uint32_t ref_id, std::uint32_t base_id, const numerics::Vector3& position)
      : RefId(ref_id), BaseId(base_id), Position(position) {}
  friend bool operator==(const DiscoveredActor&, const DiscoveredActor&) = default;
  void Serialize(transport::NetDataWriter& writer) const;
  void Deserialize(transport::NetDataReader& reader);
};

// The form type travels widened to four bytes; reading keeps the low byte.
struct DiscoveredCellActorsData {
  vantor::FormType FormType = vantor::FormType::None;
  std::vector<DiscoveredActor> Actors;
  DiscoveredCellActorsData() = default;
  DiscoveredCellActorsData(vantor::FormType form_type, std::vector<DiscoveredActor> actors)
      : FormType(form_type), Actors(std::move(actors)) {}
  friend bool operator==(const DiscoveredCellActorsData&, const DiscoveredCellActorsData&) = default;
  void Serialize(transport::NetDataWriter& writer) const;
  void Deserialize(transport::NetDataReader& reader);
};

struct ItemStackData {
  NetworkFormId BaseId{};
  std::int32_t Count = 0;
  float Durability = 0;
  float Charge = 0;
  NetworkFormId Poison{};
  friend bool operator==(const ItemStackData&, const ItemStackData&) = default;
  void Serialize(transport::NetDataWriter& writer) const;
  void Deserialize(transport::NetDataReader& reader);
};

// Kind u8, RefId u32, Player as a VarUShort.
struct ItemHolder {
  ItemHolderKind Kind = ItemHolderKind::None;
  std::uint32_t RefId = 0;
  api::PlayerId Player{};
  static ItemHolder OfPlayer(api::PlayerId player) { return {ItemHolderKind::Player, 0, player}; }
  static ItemHolder Of(ItemHolderKind kind, std::uint32_t ref_id) { return {kind, ref_id, api::PlayerId()}; }
  friend bool operator==(const ItemHolder&, const ItemHolder&) = default;
  void Serialize(transport::NetDataWriter& writer) const;
  void Deserialize(transport::NetDataReader& reader);
};

// The cell as its area and cell native strings, then position and rotation.
struct ItemPlacement {
  api::FullCellId Cell{};
  numerics::Vector3 Position{};
  float Rotation = 0;
  friend bool operator==(const ItemPlacement&, const ItemPlacement&) = default;
  void Serialize(transport::NetDataWriter& writer) const;
  void Deserialize(transport::NetDataReader& reader);
};

struct ScriptVariablesData {
  std::vector<ScriptVariable> Variables;
  std::uint32_t RollIndex = 0;
  friend bool operator==(const ScriptVariablesData&, const ScriptVariablesData&) = default;
  void Serialize(transport::NetDataWriter& writer) const;
  void Deserialize(transport::NetDataReader& reader);
};

// 31 bytes; Expires reads as true only for the byte 1.
struct SummonRequestData {
  std::uint32_t RequestId = 0;
  std::uint32_t BaseId = 0;
  numerics::Vector3 Position{};
  float Rotation = 0;
  std::uint16_t Level = 0;
  bool Expires = false;
  float RemainingSeconds = 0;
  friend bool operator==(const SummonRequestData&, const SummonRequestData&) = default;
  void Serialize(transport::NetDataWriter& writer) const;
  void Deserialize(transport::NetDataReader& reader);
};

}  // namespace halvern::relay::common::vantor
