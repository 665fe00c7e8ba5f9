#pragma once
// The first parts of large reliable messages whose other parts never come,
// sent on a test client's own connection and encoded by the transport's own
// packet writers: what a hostile peer makes the receiver's reassembly hold.
// The packets go straight out of the client's socket on a channel the client
// never sends on itself, so its own reliability neither resends them nor
// minds the receiver's acks for them. Each Send offers the same series again
// (sequence numbers and fragment ids from 0), as a sender whose packets were
// not acknowledged does. Needs transport/src on the include path (tests
// only). Any thread, once the connection is up.
#include <cstdint>
#include <vector>

#include "ManagerCore.hpp"
#include "Protocol.hpp"
#include "halvern/transport/NetManager.hpp"
#include "halvern/transport/NetPeer.hpp"

namespace halvern::relay::testing::hostile {

class TruncatedFragments {
 public:
  // `messages` messages of the largest size a receiver takes, cut at the
  // peer's MTU as the transport cuts them; of each, parts 0 to `parts` - 1.
  TruncatedFragments(transport::NetManager& manager, transport::NetPeerPtr peer, int messages, int parts)
      : manager_(manager), peer_(std::move(peer)), messages_(messages), parts_(parts) {
    namespace td = transport::detail;
    const int part_size = peer_->Mtu() - td::kChanneledHeaderSize - td::kFragmentHeaderSize;
    total_ =
        static_cast<std::uint16_t>((manager.Settings().MaxFragmentedMessageSize + part_size - 1) / part_size);
    packet_.assign(static_cast<std::size_t>(peer_->Mtu()), std::uint8_t{0xA5});
  }

  void Send() {
    namespace td = transport::detail;
    constexpr auto kChannel =
        static_cast<std::uint8_t>(transport::DeliveryMethod::ReliableUnordered);  // channel 0
    std::uint16_t seq = 0;
    for (int message = 0; message < messages_; ++message) {
      for (int part = 0; part < parts_; ++part, ++seq) {
        td::WriteChanneled(packet_.data(), peer_->ConnectionNumber(), true, {seq, kChannel});
        td::WriteFragment(packet_.data(),
                          {static_cast<std::uint16_t>(message), static_cast<std::uint16_t>(part), total_});
        manager_.Core().SendDirect(peer_->EndPoint(), packet_.data(), static_cast<int>(packet_.size()));
      }
    }
  }

 private:
  transport::NetManager& manager_;
  transport::NetPeerPtr peer_;
  int messages_;
  int parts_;
  std::uint16_t total_ = 0;
  std::vector<std::uint8_t> packet_;
};

}  // namespace halvern::relay::testing::hostile
