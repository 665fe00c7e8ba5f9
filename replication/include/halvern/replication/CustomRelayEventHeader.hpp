#pragma once
#include <cstdint>

#include "halvern/api/PlayerId.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/transport/NetDataReader.hpp"

namespace halvern::api::multiplayer {

// The decoded head of a custom relay event (codes 13 and up).
struct CustomRelayEventHeader {
  std::uint64_t Reserved = 0;  // left zero; nothing reads it
  std::uint16_t EventCode = 0;
  std::uint8_t Target = 0;
  PlayerId Sender{};

  friend bool operator==(const CustomRelayEventHeader&, const CustomRelayEventHeader&) = default;
};

// Reads the sender (VarUShort) and the target byte that follow the message code.
inline CustomRelayEventHeader GetCustomRelayEventHeader(transport::NetDataReader& reader,
                                                        std::uint16_t event_code) {
  CustomRelayEventHeader header;
  header.EventCode = event_code;
  header.Sender = PlayerId(GetVarUShort(reader));
  header.Target = reader.GetByte();
  return header;
}

}  // namespace halvern::api::multiplayer
