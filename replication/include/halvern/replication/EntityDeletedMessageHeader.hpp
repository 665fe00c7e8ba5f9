#pragma once
// An EcsDeleteEntity (8) message, both directions:
//   VarUShort 8 | NetworkId (VarUShort player, VarUInt sequence)
// The whole message: the server writes nothing after the id and reads
// nothing after it. Write puts the code and the id; Read takes the id after
// the code (the message switch has read it) and throws on a short packet as
// the reader does. Plain value type: any thread.
#include "halvern/api/VarInt.hpp"
#include "halvern/replication/NetworkId.hpp"
#include "halvern/replication/RelayMessageCode.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::api::multiplayer {

struct EntityDeletedMessageHeader {
  static constexpr RelayMessageCode kCode = RelayMessageCode::EcsDeleteEntity;

  NetworkId Entity{};

  void Write(transport::NetDataWriter& writer) const {
    PutVarUShort(writer, CodeValue(kCode));
    Entity.Serialize(writer);
  }

  static EntityDeletedMessageHeader Read(transport::NetDataReader& reader) {
    return EntityDeletedMessageHeader{NetworkId::Deserialize(reader)};
  }

  friend bool operator==(const EntityDeletedMessageHeader&, const EntityDeletedMessageHeader&) = default;
};

}  // namespace halvern::api::multiplayer
