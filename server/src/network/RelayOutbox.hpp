#pragma once
// Private to the network server: the packets a handler collects under the
// network-state lock, posted to the ordered send path before the lock is let
// go (RelayServer::Post), and the disconnects, run once it is released
// (RelayServer::Flush), so no inline disconnect runs inside the hold (the
// contract in RelayServer.hpp). Outboxes come from a per-thread pool: nested handlers get
// their own and steady state allocates nothing.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "halvern/api/VarInt.hpp"
#include "halvern/server/network/RelayServer.hpp"

namespace halvern::relay::server {

class RelayServer::Outbox {
 public:
  struct Message {
    std::vector<std::uint8_t> bytes;
    std::vector<NetPeerPtr> peers;
    DeliveryMethod method = DeliveryMethod::ReliableOrdered;
    bool all_peers = false;  // every connected peer of the manager
    bool trigger = true;
  };

  Message& Add(std::span<const std::uint8_t> bytes, DeliveryMethod method) {
    if (used_ == messages_.size()) messages_.emplace_back();
    Message& m = messages_[used_++];
    m.bytes.assign(bytes.begin(), bytes.end());
    m.peers.clear();
    m.method = method;
    m.all_peers = false;
    m.trigger = true;
    return m;
  }
  Message& Add(const NetDataWriter& writer) { return Add(writer.AsSpan(), DeliveryMethod::ReliableOrdered); }

  std::span<Message> Messages() { return {messages_.data(), used_}; }
  std::vector<NetPeerPtr>& Disconnects() { return disconnects_; }
  std::vector<NetPeerPtr>& Scratch() { return scratch_; }
  void ClearMessages() {
    for (std::size_t i = 0; i < used_; ++i) messages_[i].peers.clear();
    used_ = 0;
  }
  void Clear() {
    ClearMessages();
    disconnects_.clear();
    scratch_.clear();
  }

  // A per-thread pool, so that nested handlers (a send that raises a
  // disconnect) each get their own outbox and steady state allocates nothing.
  class Lease {
   public:
    Lease() {
      auto& pool = Pool();
      if (pool.empty()) {
        box_ = std::make_unique<Outbox>();
      } else {
        box_ = std::move(pool.back());
        pool.pop_back();
      }
    }
    ~Lease() {
      box_->Clear();
      Pool().push_back(std::move(box_));
    }
    Outbox& operator*() { return *box_; }

   private:
    static std::vector<std::unique_ptr<Outbox>>& Pool() {
      thread_local std::vector<std::unique_ptr<Outbox>> pool;
      return pool;
    }
    std::unique_ptr<Outbox> box_;
  };

 private:
  std::vector<Message> messages_;
  std::size_t used_ = 0;
  std::vector<NetPeerPtr> disconnects_;
  std::vector<NetPeerPtr> scratch_;
};

namespace detail {

// A fresh packet of the code (growable, 64 bytes to start).
inline NetDataWriter NewPacket(RelayMessageCode code) {
  NetDataWriter w(true, 64);
  api::PutVarUShort(w, static_cast<std::uint16_t>(code));
  return w;
}

template <class T>
bool Contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}
template <class T>
void Erase(std::vector<T>& v, const T& x) {
  v.erase(std::remove(v.begin(), v.end(), x), v.end());
}

}  // namespace detail
}  // namespace halvern::relay::server
