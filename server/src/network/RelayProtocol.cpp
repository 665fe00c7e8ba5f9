/*
 * Writes and reads the options a client connects with in one shared field order, ticket length,
 * ticket bytes, mode byte, then variable-length player id, so a change to either method needs the
 * same change in the other.
 */
#include "halvern/server/network/RelayProtocol.hpp"

#include "halvern/api/VarInt.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::relay::server {

void RelayConnectionOptions::Serialize(transport::NetDataWriter& writer) const {
  writer.Put(static_cast<std::uint16_t>(Ticket.Bytes.size()));
  writer.Put(std::span<const std::uint8_t>(Ticket.Bytes));
  writer.Put(static_cast<std::uint8_t>(Mode));
  api::PutVarUShort(writer, Player.Value());
}

RelayConnectionOptions RelayConnectionOptions::Deserialize(transport::NetDataReader& reader) {
  RelayConnectionOptions options;
  std::uint16_t length = reader.GetUShort();
  // The prefix must equal the ticket's own size, since the read below fills that whole buffer; any
  // other length throws before a ticket byte is consumed.
  if (length != options.Ticket.Bytes.size())
    throw ArgumentException("Byte array for Guid must be exactly 16 bytes long.", "b");
  reader.GetBytes(options.Ticket.Bytes);
  options.Mode = static_cast<PlayerIdMode>(reader.GetByte());
  options.Player = PlayerId(api::GetVarUShort(reader));
  return options;
}

}  // namespace halvern::relay::server
