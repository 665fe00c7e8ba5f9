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

// ---- Typed contents per packet kind. Read* take a packet that passed
// ValidatePacket (so its fixed part is there); Write* fill a buffer of at
// least the packet's size and return the bytes written (the header part for
// kinds that carry data after it).

// Unreliable: header, data.
inline int WriteUnreliable(std::uint8_t* p, std::uint8_t connection_number) noexcept {
  p[0] = MakeHeader(PacketKind::Unreliable, connection_number);
  return 1;
}

// Channeled: header, sequence u16, channel byte, [fragment header], data.
inline constexpr int kSequenceOffset = 1;
inline constexpr int kChannelOffset = 3;
struct ChanneledHeader {
  std::uint16_t sequence;
  std::uint8_t channel;
};
inline ChanneledHeader ReadChanneled(const std::uint8_t* p) noexcept {
  return {Load<std::uint16_t>(p + kSequenceOffset), p[kChannelOffset]};
}
inline int WriteChanneled(std::uint8_t* p, std::uint8_t connection_number, bool fragmented,
                          ChanneledHeader h) noexcept {
  p[0] = MakeHeader(PacketKind::Channeled, connection_number, fragmented);
  Store<std::uint16_t>(p + kSequenceOffset, h.sequence);
  p[kChannelOffset] = h.channel;
  return kChanneledHeaderSize;
}
// The sequence is stamped when the packet enters the window.
inline void WriteSequence(std::uint8_t* p, std::uint16_t sequence) noexcept {
  Store<std::uint16_t>(p + kSequenceOffset, sequence);
}
struct FragmentHeader {
  std::uint16_t id;
  std::uint16_t part;
  std::uint16_t total;
};
inline FragmentHeader ReadFragment(const std::uint8_t* p) noexcept {
  const std::uint8_t* f = p + kChanneledHeaderSize;
  return {Load<std::uint16_t>(f), Load<std::uint16_t>(f + 2), Load<std::uint16_t>(f + 4)};
}
inline int WriteFragment(std::uint8_t* p, FragmentHeader h) noexcept {
  std::uint8_t* f = p + kChanneledHeaderSize;
  Store<std::uint16_t>(f, h.id);
  Store<std::uint16_t>(f + 2, h.part);
  Store<std::uint16_t>(f + 4, h.total);
  return kChanneledHeaderSize + kFragmentHeaderSize;
}

// Ack: header, channel byte, window start u16, bits (trailing zero bytes left out).
struct AckFields {
  std::uint8_t channel;
  std::uint16_t window_start;
  std::span<const std::uint8_t> bits;
};
inline AckFields ReadAck(std::span<const std::uint8_t> p) noexcept {
  return {p[1], Load<std::uint16_t>(p.data() + 2), p.subspan(kAckHeaderSize)};
}
// The bits go after the header, at AckBits(p).
inline int WriteAckHeader(std::uint8_t* p, std::uint8_t connection_number, std::uint8_t channel,
                          std::uint16_t window_start) noexcept {
  p[0] = MakeHeader(PacketKind::Ack, connection_number);
  p[1] = channel;
  Store<std::uint16_t>(p + 2, window_start);
  return kAckHeaderSize;
}
inline std::uint8_t* AckBits(std::uint8_t* p) noexcept { return p + kAckHeaderSize; }

// AckRequest: header, channel byte.
inline std::uint8_t ReadAckRequest(const std::uint8_t* p) noexcept { return p[1]; }
inline int WriteAckRequest(std::uint8_t* p, std::uint8_t connection_number, std::uint8_t channel) noexcept {
  p[0] = MakeHeader(PacketKind::AckRequest, connection_number);
  p[1] = channel;
  return kAckRequestSize;
}

// Ping and Pong: header, sequence u16.
inline std::uint16_t ReadPingSequence(const std::uint8_t* p) noexcept { return Load<std::uint16_t>(p + 1); }
inline int WritePing(std::uint8_t* p, PacketKind kind, std::uint8_t connection_number,
                     std::uint16_t sequence) noexcept {
  p[0] = MakeHeader(kind, connection_number);
  Store<std::uint16_t>(p + 1, sequence);
  return kPingSize;
}

// MtuCheck (padded to the probed size) and MtuOk: header, size u16.
inline int ReadMtuSize(const std::uint8_t* p) noexcept { return Load<std::uint16_t>(p + 1); }
// For MtuCheck the caller pads the packet to size bytes.
inline int WriteMtu(std::uint8_t* p, PacketKind kind, std::uint8_t connection_number, int size) noexcept {
  p[0] = MakeHeader(kind, connection_number);
  Store<std::uint16_t>(p + 1, static_cast<std::uint16_t>(size));
  return kMtuOkSize;
}

// ConnectRequest: header, protocol id u32, connect time i64, application payload.
struct ConnectRequestFields {
  std::uint32_t protocol;
  std::int64_t connect_time;
};
inline ConnectRequestFields ReadConnectRequest(const std::uint8_t* p) noexcept {
  return {Load<std::uint32_t>(p + 1), Load<std::int64_t>(p + 5)};
}
inline int WriteConnectRequest(std::uint8_t* p, std::uint8_t connection_number,
                               std::int64_t connect_time) noexcept {
  p[0] = MakeHeader(PacketKind::ConnectRequest, connection_number);
  Store<std::uint32_t>(p + 1, kProtocolId);
  Store<std::int64_t>(p + 5, connect_time);
  return kConnectRequestHeaderSize;
}

// ConnectAccept: header, connect time i64, peer id i32.
struct ConnectAcceptFields {
  std::int64_t connect_time;
  std::int32_t peer_id;
};
inline ConnectAcceptFields ReadConnectAccept(const std::uint8_t* p) noexcept {
  return {Load<std::int64_t>(p + 1), Load<std::int32_t>(p + 9)};
}
inline int WriteConnectAccept(std::uint8_t* p, std::uint8_t connection_number,
                              ConnectAcceptFields f) noexcept {
  p[0] = MakeHeader(PacketKind::ConnectAccept, connection_number);
  Store<std::int64_t>(p + 1, f.connect_time);
  Store<std::int32_t>(p + 9, f.peer_id);
  return kConnectAcceptSize;
}

// Disconnect and Reject: header, connect time i64, application data.
inline std::int64_t ReadConnectTime(const std::uint8_t* p) noexcept { return Load<std::int64_t>(p + 1); }
inline int WriteDisconnect(std::uint8_t* p, PacketKind kind, std::uint8_t connection_number,
                           std::int64_t connect_time) noexcept {
  p[0] = MakeHeader(kind, connection_number);
  Store<std::int64_t>(p + 1, connect_time);
  return kDisconnectHeaderSize;
}

// Merged: header, then (length u16, packet)*.
inline constexpr int kMergedHeaderSize = 1;
inline constexpr int kMergedLengthSize = 2;
inline int WriteMergedLength(std::uint8_t* p, int length) noexcept {
  Store<std::uint16_t>(p, static_cast<std::uint16_t>(length));
  return kMergedLengthSize;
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
