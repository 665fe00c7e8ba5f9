#pragma once
// Datagrams on their way out: packets to one peer are merged up to its MTU
// and a batch leaves by sendmmsg. Each library thread owns its Sender; no
// lock is taken here. Without sockets the datagrams go to the core's sink.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <vector>

#include "OutPacket.hpp"
#include "Protocol.hpp"
#include "halvern/transport/NetEndPoint.hpp"

namespace halvern::transport::detail {

class ManagerCore;

// Datagrams on their way out of one socket, merged per peer and sent by sendmmsg.
class SendBatch {
 public:
  static constexpr int kMax = 64;
  explicit SendBatch(ManagerCore& core) : core_(core), items_(kMax) {}
  void SetSocket(int fd) noexcept { fd_ = fd; }
  void Begin(const NetEndPoint& to, int mtu) noexcept {
    to_ = &to;
    mtu_ = mtu;
    open_ = -1;
  }
  void Add(const std::uint8_t* bytes, int length, bool mergeable = true) {
    Add(bytes, length, nullptr, 0, mergeable);
  }
  // One packet in two parts: its header, then its bytes.
  void Add(const std::uint8_t* head, int head_length, const std::uint8_t* bytes, int length,
           bool mergeable = true);
  void Flush();
  // Whether a packet of length bytes fits without a flush, keeping a few
  // datagrams spare for acks and requests: data stops there, so the
  // syscall is never made under a peer's lock.
  bool HasRoom(int length) const noexcept;
  // Past where data stops: flush before taking the next peer's lock.
  bool NearlyFull() const noexcept { return count_ >= kMax - kSpare; }
  static constexpr int kSpare = 8;  // datagrams kept for acks, pings and requests

 private:
  struct Item {
    std::array<std::uint8_t, kMaxDatagram + 8> buf;
    int len = 0;
    bool merged = false;
    NetEndPoint to;
  };
  ManagerCore& core_;
  int fd_ = -1;
  std::vector<Item> items_;
  int count_ = 0;
  int open_ = -1;  // the datagram that can take more packets for the current peer
  const NetEndPoint* to_ = nullptr;
  int mtu_ = kInitialMtu;
  std::array<mmsghdr, kMax * 2> msgs_{};
  std::array<iovec, kMax * 2> iovs_{};
};

// Both sockets' batches; Begin picks the one of the peer's address family.
class Sender {
 public:
  explicit Sender(ManagerCore& core) : v4_(core), v6_(core) {}
  void SetSockets(int fd4, int fd6) noexcept {
    v4_.SetSocket(fd4);
    v6_.SetSocket(fd6);
  }
  void Begin(const NetEndPoint& to, int mtu) noexcept {
    current_ = to.IsIPv6() ? &v6_ : &v4_;
    current_->Begin(to, mtu);
  }
  void Add(const std::uint8_t* bytes, int length, bool mergeable = true) {
    current_->Add(bytes, length, mergeable);
  }
  void Add(const OutPacket& packet) {
    current_->Add(packet.header.data(), packet.header_size, packet.Data(), packet.length);
  }
  void Flush() {
    v4_.Flush();
    v6_.Flush();
  }
  bool HasRoom(int length) const noexcept { return current_->HasRoom(length); }
  // Sends what is batched when either batch is past where data stops, so
  // that the next peer's pass starts with room (called outside peer locks).
  void MakeRoom() {
    if (v4_.NearlyFull()) v4_.Flush();
    if (v6_.NearlyFull()) v6_.Flush();
  }

 private:
  SendBatch v4_;
  SendBatch v6_;
  SendBatch* current_ = &v4_;
};

}  // namespace halvern::transport::detail
