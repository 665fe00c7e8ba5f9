#pragma once
// The game's form ids as component fields hold them, and the id rules of
// form and reference ids. Values only: any thread.
#include <cstdint>
#include <functional>
#include <string>

#include "halvern/replication/NetworkId.hpp"
#include "halvern/replication/Saves.hpp"

namespace halvern::relay::common::vantor {

// The game's 32-bit form id; the top byte is the mod index. 4 bytes
// little-endian on the wire, a JSON number in saves.
struct FormId {
  std::uint32_t Value = 0;

  static constexpr int kMinWireSize = 4;
  constexpr FormId() noexcept = default;
  constexpr explicit FormId(std::uint32_t value) noexcept : Value(value) {}
  constexpr operator std::uint32_t() const noexcept { return Value; }
  friend constexpr bool operator==(FormId, FormId) = default;
  std::size_t GetHashCode() const noexcept { return Value; }

  void Serialize(transport::NetDataWriter& w) const { w.Put(Value); }
  void Deserialize(transport::NetDataReader& r) { Value = r.GetUInt(); }
  void WriteSave(api::saves::ISaveWriter& w, api::saves::ISaveWriteContext&) const { w.WriteUInt64(Value); }
  void ReadSave(api::saves::ISaveReader& r, api::saves::ISaveLoadContext&) { Value = r.ReadUInt32(); }
};

// A form id with the network id of the entity that stands for the form (all
// zero when there is none). Saves keep the form id alone; reading a save
// leaves the network id as it was.
struct NetworkFormId {
  vantor::FormId FormId{};
  api::multiplayer::NetworkId FormEntityNetId{};

  static constexpr int kMinWireSize = 6;
  constexpr NetworkFormId() noexcept = default;
  constexpr NetworkFormId(vantor::FormId form) noexcept : FormId(form) {}  // NOLINT: implicit by design
  constexpr NetworkFormId(vantor::FormId form, api::multiplayer::NetworkId entity) noexcept
      : FormId(form), FormEntityNetId(entity) {}
  friend bool operator==(const NetworkFormId&, const NetworkFormId&) = default;
  std::size_t GetHashCode() const noexcept {
    return (static_cast<std::size_t>(FormId.Value) * 397) ^
           (static_cast<std::size_t>(FormEntityNetId.Sequence) * 31) ^ FormEntityNetId.Player.Value();
  }
  // "NetworkFormId[<network id>]" when the form has an entity, else
  // "NetworkFormId[<form id as 8 upper-case hex digits>]".
  std::string ToString() const;

  void Serialize(transport::NetDataWriter& w) const {
    FormId.Serialize(w);
    FormEntityNetId.Serialize(w);
  }
  void Deserialize(transport::NetDataReader& r) {
    FormId.Deserialize(r);
    FormEntityNetId = api::multiplayer::NetworkId::Deserialize(r);
  }
  void WriteSave(api::saves::ISaveWriter& w, api::saves::ISaveWriteContext& c) const {
    FormId.WriteSave(w, c);
  }
  void ReadSave(api::saves::ISaveReader& r, api::saves::ISaveLoadContext& c) { FormId.ReadSave(r, c); }
};

struct VantorFormIds {
  static constexpr std::uint32_t Gold = 0x0000000F;
  // Top-byte mask and value of the records created at run time.
  static constexpr std::uint32_t RuntimeModIndex = 0xFF000000;
  static constexpr bool IsDynamic(std::uint32_t form_id) noexcept {
    return (form_id & RuntimeModIndex) == RuntimeModIndex;
  }
};

struct VantorRefIds {
  // First reference id of the range the server hands out.
  static constexpr std::uint32_t ServerAssignedFirst = 0xFFF00000;
  static constexpr bool IsServerAssigned(std::uint32_t ref_id) noexcept {
    return ref_id >= ServerAssignedFirst;
  }
};

}  // namespace halvern::relay::common::vantor

template <>
struct std::hash<halvern::relay::common::vantor::FormId> {
  std::size_t operator()(halvern::relay::common::vantor::FormId id) const noexcept {
    return id.GetHashCode();
  }
};
template <>
struct std::hash<halvern::relay::common::vantor::NetworkFormId> {
  std::size_t operator()(const halvern::relay::common::vantor::NetworkFormId& id) const noexcept {
    return id.GetHashCode();
  }
};
