/*
 * Sorts a packet by its header byte and checks that it is long enough for the fixed fields of its
 * kind, so the Read functions can load them without bounds checks. Kinds with a fixed layout need
 * an exact size, those with trailing data a minimum. The values in those fields are not examined.
 */
#include "Protocol.hpp"

namespace halvern::transport::detail {

bool ValidatePacket(std::span<const std::uint8_t> bytes, PacketView& out) noexcept {
  if (bytes.empty()) return false;
  std::uint8_t header = bytes[0];
  std::uint8_t kind = header & 0x1F;
  if (kind >= kKindCount) return false;
  // out is filled before the size checks, so its contents count only when the result is true.
  out.kind = static_cast<PacketKind>(kind);
  out.connection_number = ConnectionNumberOf(header);
  out.fragmented = IsFragmented(header);
  out.bytes = bytes;
  std::size_t n = bytes.size();
  if (out.fragmented && out.kind != PacketKind::Channeled) return false;
  switch (out.kind) {
    case PacketKind::Unreliable:
      return true;
    case PacketKind::Channeled:
      // At least 4 bytes, or 4 + 6 = 10 with a fragment header.
      return n >= static_cast<std::size_t>(kChanneledHeaderSize + (out.fragmented ? kFragmentHeaderSize : 0));
    case PacketKind::Ack:
      // From 4 bytes, when no bits follow, to 4 + 256 = 260.
      return n >= static_cast<std::size_t>(kAckHeaderSize) && n <= static_cast<std::size_t>(kAckSize);
    case PacketKind::Ping:
    case PacketKind::Pong:
      return n == static_cast<std::size_t>(kPingSize);
    case PacketKind::ConnectRequest:
      return n >= static_cast<std::size_t>(kConnectRequestHeaderSize);
    case PacketKind::ConnectAccept:
      return n == static_cast<std::size_t>(kConnectAcceptSize);
    case PacketKind::Disconnect:
    case PacketKind::Reject:
      return n >= static_cast<std::size_t>(kDisconnectHeaderSize);
    case PacketKind::ShutdownOk:
      return n == 1;
    case PacketKind::MtuCheck:
      return n >= 3;
    case PacketKind::MtuOk:
      return n == static_cast<std::size_t>(kMtuOkSize);
    case PacketKind::Merged:
      return n >= 3;
    case PacketKind::AckRequest:
      return n == static_cast<std::size_t>(kAckRequestSize);
  }
  return false;
}

}  // namespace halvern::transport::detail
