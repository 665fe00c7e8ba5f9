/*
 * Writes and reads the game's message payloads as a bare sequence of fields. No name, tag or
 * version goes with a field, so each Deserialize must read the same types in the same order as its
 * Serialize wrote them. Lists go through PutList and GetList, which put an element count before
 * the elements and call each element's own pair, so payloads can nest, as leveled lists do with
 * their entries.
 */
#include "halvern/game/GamePayloads.hpp"

#include <string>

#include "halvern/api/VarInt.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/Quantization.hpp"

namespace halvern::relay::common::vantor {
namespace {

using api::multiplayer::VectorSerializationExtensions;
using transport::NetDataReader;
using transport::NetDataWriter;

void PutVector(NetDataWriter& w, const numerics::Vector3& v) {
  VectorSerializationExtensions::Serialize(w, v);
}
numerics::Vector3 GetVector(NetDataReader& r) { return VectorSerializationExtensions::DeserializeVector3(r); }

template <class T>
void PutList(NetDataWriter& w, const std::vector<T>& list) {
  // Signed 32 bits to match GetInt in GetList; an empty list is just a zero count.
  w.Put(static_cast<std::int32_t>(list.size()));
  for (const T& e : list) e.Serialize(w);
}

// A new list, read whole. The count may promise no more elements than the
// bytes left can hold, so a hostile count never sizes an allocation.
template <class T>
std::vector<T> GetList(NetDataReader& r, int min_element_size) {
  const std::int32_t count = r.GetInt();
  // Must come before the cast to size_t below, which would turn -1 into a huge capacity for
  // reserve.
  if (count < 0) throw ArgumentOutOfRangeException("capacity", "Non-negative number required.");
  // Dividing avoids the overflow that count times element size could reach. The count itself is
  // already consumed here: with 100 bytes left and 28 per element, 100 / 28 allows 3, so a count
  // of 4 throws. The minimum must be above zero and no larger than the smallest written element,
  // or valid lists are refused.
  if (count > r.AvailableBytes() / min_element_size)
    throw InvalidDataException("A list count of " + std::to_string(count) + " exceeds the " +
                               std::to_string(r.AvailableBytes()) + " bytes left in the message");
  std::vector<T> list;
  list.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) list.emplace_back().Deserialize(r);
  return list;
}

}  // namespace

void DiscoveredSpawner::Serialize(NetDataWriter& w) const {
  w.Put(RefId);
  w.Put(BaseId);
  PutVector(w, Position);
  w.Put(Rotation);
  w.Put(LevelOffset);
}
void DiscoveredSpawner::Deserialize(NetDataReader& r) {
  RefId = r.GetUInt();
  BaseId = r.GetUInt();
  Position = GetVector(r);
  Rotation = r.GetFloat();
  LevelOffset = r.GetInt();
}

void DiscoveredCellSpawnersData::Serialize(NetDataWriter& w) const {
  w.Put(static_cast<std::uint8_t>(CellKind));
  w.Put(CellX);
  w.Put(CellY);
  PutList(w, Spawners);
}
void DiscoveredCellSpawnersData::Deserialize(NetDataReader& r) {
  CellKind = static_cast<ParentCellKind>(r.GetByte());
  CellX = r.GetInt();
  CellY = r.GetInt();
  // 28 is one spawner's full size: two ids of 4 bytes, a position of 12, rotation 4 and level
  // offset 4. Change it together with the fields.
  Spawners = GetList<DiscoveredSpawner>(r, 28);
}

void LeveledListEntryData::Serialize(NetDataWriter& w) const {
  w.Put(Level);
  w.Put(Count);
  w.Put(Form);
  w.Put(static_cast<std::uint8_t>(Kind));
}
void LeveledListEntryData::Deserialize(NetDataReader& r) {
  Level = r.GetUShort();
  Count = r.GetUShort();
  Form = r.GetUInt();
  Kind = static_cast<FormType>(r.GetByte());
}

void LeveledListData::Serialize(NetDataWriter& w) const {
  w.Put(FormId);
  w.Put(ChanceNone);
  w.Put(Flags);
  w.Put(Template);
  PutList(w, Entries);
}
void LeveledListData::Deserialize(NetDataReader& r) {
  FormId = r.GetUInt();
  ChanceNone = r.GetByte();
  Flags = r.GetByte();
  Template = r.GetUInt();
  // One entry takes 2 + 2 + 4 + 1 = 9 bytes.
  Entries = GetList<LeveledListEntryData>(r, 9);
}

void DiscoveredLeveledListsData::Serialize(NetDataWriter& w) const { PutList(w, Lists); }
// 14 is a list without entries: form 4, two single bytes, template 4 and the entry count 4. A list
// with entries is longer, so this is a lower bound, not a size.
void DiscoveredLeveledListsData::Deserialize(NetDataReader& r) { Lists = GetList<LeveledListData>(r, 14); }

void DiscoveredActor::Serialize(NetDataWriter& w) const {
  w.Put(RefId);
  w.Put(BaseId);
  PutVector(w, Position);
}
void DiscoveredActor::Deserialize(NetDataReader& r) {
  RefId = r.GetUInt();
  BaseId = r.GetUInt();
  Position = GetVector(r);
}

void DiscoveredCellActorsData::Serialize(NetDataWriter& w) const {
  // Four bytes here, unlike the single byte for Kind in LeveledListEntryData; the reader takes an
  // int to match and keeps its low byte.
  w.Put(static_cast<std::int32_t>(FormType));
  PutList(w, Actors);
}
void DiscoveredCellActorsData::Deserialize(NetDataReader& r) {
  FormType = static_cast<vantor::FormType>(static_cast<std::uint8_t>(r.GetInt()));
  Actors = GetList<DiscoveredActor>(r, 20);
}

void ItemStackData::Serialize(NetDataWriter& w) const {
  BaseId.Serialize(w);
  w.Put(Count);
  w.Put(Durability);
  w.Put(Charge);
  Poison.Serialize(w);
}
void ItemStackData::Deserialize(NetDataReader& r) {
  BaseId.Deserialize(r);
  Count = r.GetInt();
  Durability = r.GetFloat();
  Charge = r.GetFloat();
  Poison.Deserialize(r);
}

void ItemHolder::Serialize(NetDataWriter& w) const {
  w.Put(static_cast<std::uint8_t>(Kind));
  w.Put(RefId);
  api::PutVarUShort(w, Player.Value());
}
void ItemHolder::Deserialize(NetDataReader& r) {
  Kind = static_cast<ItemHolderKind>(r.GetByte());
  RefId = r.GetUInt();
  Player = api::PlayerId(api::GetVarUShort(r));
}

void ItemPlacement::Serialize(NetDataWriter& w) const {
  Cell.Area().Serialize(w);
  Cell.Cell().Serialize(w);
  PutVector(w, Position);
  w.Put(Rotation);
}
void ItemPlacement::Deserialize(NetDataReader& r) {
  // Read into locals first: as arguments of one FullCellId call the two reads could run in either
  // order, since C++ leaves argument order open.
  const api::AreaId area = api::AreaId::Deserialize(r);
  const api::CellId cell = api::CellId::Deserialize(r);
  Cell = api::FullCellId(area, cell);
  Position = GetVector(r);
  Rotation = r.GetFloat();
}

void ScriptVariablesData::Serialize(NetDataWriter& w) const {
  PutList(w, Variables);
  w.Put(RollIndex);
}
void ScriptVariablesData::Deserialize(NetDataReader& r) {
  Variables = GetList<ScriptVariable>(r, 12);
  RollIndex = r.GetUInt();
}

void SummonRequestData::Serialize(NetDataWriter& w) const {
  w.Put(RequestId);
  w.Put(BaseId);
  PutVector(w, Position);
  w.Put(Rotation);
  w.Put(Level);
  w.Put(static_cast<std::uint8_t>(Expires ? 1 : 0));
  w.Put(RemainingSeconds);
}
void SummonRequestData::Deserialize(NetDataReader& r) {
  RequestId = r.GetUInt();
  BaseId = r.GetUInt();
  Position = GetVector(r);
  Rotation = r.GetFloat();
  Level = r.GetUShort();
  // Only 1 reads as true; any other byte gives false.
  Expires = r.GetByte() == 1;
  RemainingSeconds = r.GetFloat();
}

}  // namespace halvern::relay::common::vantor
