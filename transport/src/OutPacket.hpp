#pragma once
// One peer's copy of an outgoing message packet: its own header (kind and
// connection number, sequence and channel, fragment) and a share of the
// message's bytes, which every peer of a fan-out holds once. The header is
// stamped per peer (the sequence when the packet enters the window) and the
// datagram is header then bytes. Guarded like the queue that holds it (the
// peer's lock); the shared bytes are never written after queueing.
#include <array>
#include <cstdint>

#include "PacketPool.hpp"
#include "Protocol.hpp"

namespace halvern::transport::detail {

struct OutPacket {
  SharedPacket body;
  // This packet's bytes within the body (a fragment's share), kept here so
  // that writing the packet reads nothing of the body's record, whose
  // reference count the threads of a fan-out and of its acks keep writing.
  const std::uint8_t* data = nullptr;
  int length = 0;
  std::uint8_t header_size = 0;
  std::array<std::uint8_t, kChanneledHeaderSize + kFragmentHeaderSize> header{};

  explicit operator bool() const noexcept { return static_cast<bool>(body); }
  void Reset() noexcept { body.Reset(); }
  int Size() const noexcept { return header_size + length; }
  const std::uint8_t* Data() const noexcept { return data; }
  // What the peer's send caps count for it: a packet of its own of that
  // size, as if the body were not shared.
  std::int64_t Footprint() const noexcept { return Packet::FootprintOf(Size()); }
};

}  // namespace halvern::transport::detail
