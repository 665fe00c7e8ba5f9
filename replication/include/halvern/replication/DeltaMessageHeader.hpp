#pragma once
// The head of an EcsDelta (5) message, both directions:
//   VarUShort 5 | int32 LE network time | component id byte | entries...
// The entries (NetworkId, then the type's delta body) run to the end of the
// packet. A server packet carries the server's time; a client's carries the
// server time it last observed. Write puts the code and the fields; Read takes
// the fields after the code (the message switch has read it) and throws on a
// short packet as the reader does; TryPeek reads a whole payload without
// throwing. Plain value type, no state: any thread.
#include <cstdint>
#include <optional>
#include <span>

#include "halvern/api/VarInt.hpp"
#include "halvern/replication/NetworkedComponentId.hpp"
#include "halvern/replication/RelayMessageCode.hpp"
#include "halvern/replication/RelayMessageHead.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::api::multiplayer {

struct DeltaMessageHeader {
  static constexpr RelayMessageCode kCode = RelayMessageCode::EcsDelta;
  // Time and component id, after the code.
  static constexpr std::size_t kFieldBytes = 5;

  std::uint32_t NetworkTime = 0;
  NetworkedComponentId ComponentId{};

  void Write(transport::NetDataWriter& writer) const {
    PutVarUShort(writer, CodeValue(kCode));
    writer.Put(static_cast<std::int32_t>(NetworkTime));
    writer.Put(ComponentId.Value);
  }

  static DeltaMessageHeader Read(transport::NetDataReader& reader) {
    DeltaMessageHeader header;
    header.NetworkTime = reader.GetUInt();
    header.ComponentId = NetworkedComponentId(reader.GetByte());
    return header;
  }

  // The header of a whole payload (code included) whose code is already
  // known to be EcsDelta; none when the payload is too short to carry it.
  static std::optional<DeltaMessageHeader> TryPeek(std::span<const std::uint8_t> payload,
                                                   const RelayMessageHead& head) noexcept {
    if (payload.size() < head.CodeBytes + kFieldBytes) return std::nullopt;
    const std::uint8_t* at = payload.data() + head.CodeBytes;
    DeltaMessageHeader header;
    header.NetworkTime = static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
                         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
    header.ComponentId = NetworkedComponentId(at[4]);
    return header;
  }

  friend bool operator==(const DeltaMessageHeader&, const DeltaMessageHeader&) = default;
};

}  // namespace halvern::api::multiplayer
