#pragma once
// An EcsChangeScope (11) message, server to client:
//   VarUShort 11 | entity NetworkId | new scope entity's NetworkId
// The whole message: told to a player who sees both the old and the new
// scope, so the entity moves without a deletion and a creation. Write puts
// the code and both ids; Read takes the ids after the code and throws on a
// short packet as the reader does. Plain value type: any thread.
#include "halvern/api/VarInt.hpp"
#include "halvern/replication/NetworkId.hpp"
#include "halvern/replication/RelayMessageCode.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::api::multiplayer {

struct ScopeChangedMessageHeader {
  static constexpr RelayMessageCode kCode = RelayMessageCode::EcsChangeScope;

  NetworkId Entity{};
  NetworkId Scope{};

  void Write(transport::NetDataWriter& writer) const {
    PutVarUShort(writer, CodeValue(kCode));
    Entity.Serialize(writer);
    Scope.Serialize(writer);
  }

  static ScopeChangedMessageHeader Read(transport::NetDataReader& reader) {
    ScopeChangedMessageHeader message;
    message.Entity = NetworkId::Deserialize(reader);
    message.Scope = NetworkId::Deserialize(reader);
    return message;
  }

  friend bool operator==(const ScopeChangedMessageHeader&, const ScopeChangedMessageHeader&) = default;
};

}  // namespace halvern::api::multiplayer
