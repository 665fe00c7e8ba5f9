#pragma once
// The game's form ids as component fields hold them.
#include <cstdint>

#include "halvern/replication/NetworkId.hpp"
#include "halvern/replication/Saves.hpp"

namespace halvern::relay::common::vantor {

// The game's 32-bit form id: 4 bytes on the wire, a number in saves.
struct FormId {
  std::uint32_t Value = 0;
  static constexpr int kMinWireSize = 4;
  friend constexpr bool operator==(FormId, FormId) = default;
  void Serialize(transport::NetDataWriter& w) const { w.Put(Value); }
  void Deserialize(transport::NetDataReader& r) { Value = r.GetUInt(); }
  void WriteSave(api::saves::ISaveWriter& w, api::saves::ISaveWriteContext&) const { w.WriteUInt64(Value); }
  void ReadSave(api::saves::ISaveReader& r, api::saves::ISaveLoadContext&) { Value = r.ReadUInt32(); }
};

// A form id with the network id of the entity that stands for the form. Saves
// keep the form id alone; reading a save leaves the network id as it was.
struct NetworkFormId {
  FormId Form{};
  api::multiplayer::NetworkId FormEntityNetId{};
  static constexpr int kMinWireSize = 6;
  friend constexpr bool operator==(const NetworkFormId&, const NetworkFormId&) = default;
  void Serialize(transport::NetDataWriter& w) const {
    Form.Serialize(w);
    FormEntityNetId.Serialize(w);
  }
  void Deserialize(transport::NetDataReader& r) {
    Form.Deserialize(r);
    FormEntityNetId = api::multiplayer::NetworkId::Deserialize(r);
  }
  void WriteSave(api::saves::ISaveWriter& w, api::saves::ISaveWriteContext& c) const { Form.WriteSave(w, c); }
  void ReadSave(api::saves::ISaveReader& r, api::saves::ISaveLoadContext& c) { Form.ReadSave(r, c); }
};

}  // namespace halvern::relay::common::vantor
