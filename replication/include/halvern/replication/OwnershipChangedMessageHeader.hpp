#pragma once
// The head of an EcsChangeOwnership (9) message, server to client:
//   VarUShort 9 | VarUShort new owner (0: the server) | NetworkIds...
// The ids of the entities that owner now holds follow to the end of the
// packet, at least one, each in its wire form (PutNetworkId; read them with
// TryGetNetworkId until it stops). There is no count. Write puts the code and
// the owner; Read takes the owner after the code and throws on a short packet
// as the reader does. Plain value type: any thread.
#include "halvern/api/PlayerId.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/replication/RelayMessageCode.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::api::multiplayer {

struct OwnershipChangedMessageHeader {
  static constexpr RelayMessageCode kCode = RelayMessageCode::EcsChangeOwnership;

  PlayerId NewOwner{};

  void Write(transport::NetDataWriter& writer) const {
    PutVarUShort(writer, CodeValue(kCode));
    PutVarUShort(writer, NewOwner.Value());
  }

  static OwnershipChangedMessageHeader Read(transport::NetDataReader& reader) {
    return OwnershipChangedMessageHeader{PlayerId(GetVarUShort(reader))};
  }

  friend bool operator==(const OwnershipChangedMessageHeader&,
                         const OwnershipChangedMessageHeader&) = default;
};

}  // namespace halvern::api::multiplayer
