#pragma once
// A connect request waiting for the application's answer. Answered once:
// Accept or Reject; later answers do nothing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"
#include "halvern/transport/NetEndPoint.hpp"
#include "halvern/transport/NetPeer.hpp"

namespace halvern::transport {

namespace detail {
class ManagerCore;
}

class ConnectionRequest : public std::enable_shared_from_this<ConnectionRequest> {
 public:
  // The application's payload, positioned after the library's request header.
  NetDataReader& Data() noexcept { return data_reader_; }
  const NetEndPoint& RemoteEndPoint() const noexcept { return remote_; }

  // Creates the peer, adds it and raises the peer-connected event (at once,
  // on this thread, with unsynced events); none when already answered.
  NetPeerPtr Accept();
  // Sends the reject packet carrying the data and drops the request; does
  // nothing when already answered. The client sees ConnectionRejected with it.
  void Reject(std::span<const std::uint8_t> data);
  void Reject(const NetDataWriter& writer) { Reject(writer.AsSpan()); }
  void Reject(const std::uint8_t* data, int start, int length);
  void Reject() { Reject(std::span<const std::uint8_t>{}); }
  bool IsAnswered() const noexcept { return answered_.load(std::memory_order_acquire); }

 private:
  friend class detail::ManagerCore;
  ConnectionRequest(const std::shared_ptr<detail::ManagerCore>& core, const NetEndPoint& remote,
                    std::int64_t connect_time, std::uint8_t connection_number,
                    std::span<const std::uint8_t> payload);
  bool TryAnswer() noexcept { return !answered_.exchange(true, std::memory_order_acq_rel); }

  std::weak_ptr<detail::ManagerCore> core_;
  NetEndPoint remote_;
  std::int64_t connect_time_;
  std::uint8_t connection_number_;
  std::vector<std::uint8_t> payload_;
  NetDataReader data_reader_;
  std::atomic<bool> answered_{false};
  std::int64_t created_us_ = 0;
};

using ConnectionRequestPtr = std::shared_ptr<ConnectionRequest>;

}  // namespace halvern::transport
