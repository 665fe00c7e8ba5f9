#pragma once
// The head of an EcsCreateEntity (7) message, both directions:
//   VarUShort 7 | scope NetworkId (VarUShort player, VarUInt sequence; the
//   zero id 00 00 for the world) | int32 LE entity count | headers... | sections...
// The header is the code and the scope; the count opens the body, since a
// writer may learn it only after writing the records (it then rewrites it in
// place). Write puts the code and the scope; Read takes the scope after the
// code (the message switch has read it) and throws on a short packet as the
// reader does. Plain value type: any thread.
#include "halvern/api/VarInt.hpp"
#include "halvern/replication/NetworkId.hpp"
#include "halvern/replication/RelayMessageCode.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::api::multiplayer {

struct EntityCreatedMessageHeader {
  static constexpr RelayMessageCode kCode = RelayMessageCode::EcsCreateEntity;

  NetworkId Scope{};

  void Write(transport::NetDataWriter& writer) const {
    PutVarUShort(writer, CodeValue(kCode));
    Scope.Serialize(writer);
  }

  static EntityCreatedMessageHeader Read(transport::NetDataReader& reader) {
    return EntityCreatedMessageHeader{NetworkId::Deserialize(reader)};
  }

  friend bool operator==(const EntityCreatedMessageHeader&, const EntityCreatedMessageHeader&) = default;
};

}  // namespace halvern::api::multiplayer
