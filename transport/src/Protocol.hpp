#pragma once
// Wire layout of the transport's datagrams (docs/transport-protocol.md).
#include <cstdint>
#include <cstring>
#include <span>

namespace halvern::transport::detail {

// Byte 0 of every packet: kind in bits 0-4, connection number in bits 5-6,
// fragmented flag in bit 7.
enum class PacketKind : std::uint8_t {
  Unreliable = 0,
  Channeled = 1,
  Ack = 2,
  Ping = 3,
  Pong = 4,
  ConnectRequest = 5,
  ConnectAccept = 6,
  Disconnect = 7,
  ShutdownOk = 8,
  Reject = 9,
  MtuCheck = 10,
  MtuOk = 11,
  Merged = 12,
  AckRequest = 13,  // the sender's window is filling: acknowledge now
};
inline constexpr std::uint8_t kKindCount = 14;

inline constexpr std::uint32_t kProtocolId = 0x31544C48;  // "HLT1"
inline constexpr int kWindowSize = 2048;                  // reliable window, in packets
inline constexpr int kAckBitsBytes = kWindowSize / 8;
inline constexpr int kFragmentHeaderSize = 6;  // id, part, total (16 bits each)
inline constexpr int kChanneledHeaderSize = 4;
inline constexpr int kConnectRequestHeaderSize = 1 + 4 + 8;  // header, protocol, connect time
inline constexpr int kConnectAcceptSize = 1 + 8 + 4;         // header, connect time, peer id
inline constexpr int kDisconnectHeaderSize = 1 + 8;          // header, connect time
inline constexpr int kAckHeaderSize = 1 + 1 + 2;             // header, channel, window start
inline constexpr int kAckSize =
    kAckHeaderSize + kAckBitsBytes;  // the largest ack; trailing zero bytes are left out
inline constexpr int kPingSize = 3;
inline constexpr int kMtuOkSize = 3;
inline constexpr int kAckRequestSize = 2;  // header, channel
// MTU ladder (datagram payload bytes); the first is safe everywhere.
inline constexpr int kMtuCandidates[] = {508, 1024, 1232, 1400, 1432, 1472};
inline constexpr int kMtuCount = static_cast<int>(std::size(kMtuCandidates));
inline constexpr int kInitialMtu = kMtuCandidates[0];
inline constexpr int kMaxMtu = kMtuCandidates[kMtuCount - 1];
inline constexpr int kMaxDatagram = 1500;  // receive and send buffer size

constexpr std::uint8_t MakeHeader(PacketKind kind, std::uint8_t connection_number, bool fragmented = false) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) | ((connection_number & 3) << 5) |
                                   (fragmented ? 0x80 : 0));
}
constexpr PacketKind KindOf(std::uint8_t header) { return static_cast<PacketKind>(header & 0x1F); }
constexpr std::uint8_t ConnectionNumberOf(std::uint8_t header) { return (header >> 5) & 3; }
constexpr bool IsFragmented(std::uint8_t header) { return (header & 0x80) != 0; }

// Sequence arithmetic on 16-bit numbers: the signed distance from a to b.
constexpr int SeqDiff(std::uint16_t b, std::uint16_t a) { return static_cast<std::int16_t>(b - a); }

template <class T>
inline T Load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
inline void Store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// One packet of a datagram, checked for the fixed size of its kind. The
// data of a Merged datagram is split by ForEachMerged.
struct PacketView {
  PacketKind kind;
  std::uint8_t connection_number;
  bool fragmented;
  std::span<const std::uint8_t> bytes;  // the whole packet, header included
};

// Validates the size and flags of a single packet; false for anything that
// cannot be a packet of this protocol.
bool ValidatePacket(std::span<const std::uint8_t> bytes, PacketView& out) noexcept;

// Calls f(span) for each packet inside a Merged datagram; false when the
// framing is broken (the packets before the break have been passed on).
template <class F>
bool ForEachMerged(std::span<const std::uint8_t> datagram, F&& f) {
  std::size_t pos = 1;
  while (pos < datagram.size()) {
    if (datagram.size() - pos < 2) return false;
    std::uint16_t len = Load<std::uint16_t>(datagram.data() + pos);
    pos += 2;
    if (len == 0 || len > datagram.size() - pos) return false;
    f(datagram.subspan(pos, len));
    pos += len;
  }
  return true;
}

}  // namespace halvern::transport::detail
