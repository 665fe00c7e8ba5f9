#pragma once
// The head of an EcsInternedStrings (12) message, server to client:
//   VarUShort 12 | VarUInt first id | VarUInt entry count | entries...
// Entry k is the NativeString256 wire form of the string with table index
// FromId + k (an interned field's wire id is that index plus one). Write puts
// the code and the fields, WriteFields the fields alone (the index writes its
// range that way); Read takes the fields after the code and throws on a short
// packet as the reader does. Plain value type: any thread.
#include <cstdint>

#include "halvern/api/VarInt.hpp"
#include "halvern/replication/RelayMessageCode.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::api::multiplayer {

struct InternedStringsMessageHeader {
  static constexpr RelayMessageCode kCode = RelayMessageCode::EcsInternedStrings;

  std::uint32_t FromId = 0;
  std::uint32_t Count = 0;

  void Write(transport::NetDataWriter& writer) const {
    PutVarUShort(writer, CodeValue(kCode));
    WriteFields(writer);
  }
  void WriteFields(transport::NetDataWriter& writer) const {
    PutVarUInt(writer, FromId);
    PutVarUInt(writer, Count);
  }

  static InternedStringsMessageHeader Read(transport::NetDataReader& reader) {
    InternedStringsMessageHeader header;
    header.FromId = GetVarUInt(reader);
    header.Count = GetVarUInt(reader);
    return header;
  }

  friend bool operator==(const InternedStringsMessageHeader&, const InternedStringsMessageHeader&) = default;
};

}  // namespace halvern::api::multiplayer
