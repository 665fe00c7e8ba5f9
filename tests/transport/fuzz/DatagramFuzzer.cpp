// Feeds arbitrary datagrams from a few addresses into a manager that has no
// sockets, with logic passes and application sends between them. Input
// records: [op u8][length u16][datagram]; op bits 0-1 pick the source
// address, bit 2 runs a logic pass (bits 4-7: how far time moves on), bit 3
// makes the application send the datagram's bytes to every peer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ManagerCore.hpp"

namespace halvern::transport {
namespace {

int FuzzOne(const std::uint8_t* data, std::size_t size) {
  using namespace detail;
  EventBasedNetListener listener;
  NetSettings settings;
  settings.UnsyncedEvents = true;
  settings.ChannelsCount = 2;
  settings.MaxFragmentedMessageSize = 128 * 1024;
  settings.MaxPeerReceiveBufferBytes = 256 * 1024;
  settings.MaxPendingConnectionRequests = 3;
  // The payload's first byte picks the answer: 0xEE rejects and sends back up to 16 bytes of the
  // payload, 0xDD returns without deciding, and anything else, an empty payload included, accepts.
  // Undecided requests are what the small pending limit above is there to meet.
  listener.ConnectionRequestEvent.Add([](const ConnectionRequestPtr& request) {
    auto& reader = request->Data();
    if (reader.AvailableBytes() > 0 && reader.PeekByte() == 0xEE) {
      request->Reject(reader.Remaining().subspan(0, std::min<std::size_t>(reader.Remaining().size(), 16)));
    } else if (reader.AvailableBytes() == 0 || reader.PeekByte() != 0xDD) {
      request->Accept();
    }
  });
  std::uint64_t checksum = 0;
  // A message starting with 0x42 is answered from inside the receive handler, so sending is also
  // exercised while a datagram is being processed. The echo is cut to 64 bytes.
  listener.NetworkReceiveEvent.Add([&checksum](const NetPeerPtr& peer, NetPacketReader& reader,
                                               std::uint8_t channel, DeliveryMethod method) {
    for (auto b : reader.Remaining()) checksum += b;
    if (reader.AvailableBytes() > 0 && reader.PeekByte() == 0x42) {
      peer->Send(reader.Remaining().subspan(0, std::min<std::size_t>(reader.Remaining().size(), 64)), channel,
                 method);
    }
  });
  listener.PeerDisconnectedEvent.Add([&checksum](const NetPeerPtr&, const DisconnectInfo& info) {
    checksum += static_cast<std::uint64_t>(info.Reason) +
                static_cast<std::uint64_t>(info.AdditionalData.UserDataSize());
  });
  // Declared after the listener and the checksum, so it is destroyed before them and the handlers'
  // references stay valid while it shuts down.
  NetManager manager(listener, settings);
  ManagerCore& core = manager.Core();
  core.StartWithoutSockets();
  ThreadContext ctx(core);
  const NetEndPoint sources[4] = {*NetEndPoint::Parse("127.0.0.1", 40001),
                                  *NetEndPoint::Parse("127.0.0.1", 40002),
                                  *NetEndPoint::Parse("127.0.0.2", 40001), *NetEndPoint::Parse("::1", 40001)};
  std::int64_t now = NowUs();
  std::vector<NetPeerPtr> peers;
  std::size_t pos = 0;
  // A record needs its three header bytes; one or two bytes left at the end are ignored.
  while (pos + 3 <= size) {
    std::uint8_t op = data[pos];
    // Low byte first: 0x34 0x12 gives 0x1234, or 4660 bytes.
    std::size_t length = static_cast<std::size_t>(data[pos + 1] | (data[pos + 2] << 8));
    pos += 3;
    // A length past the end of the input takes what is left. One above kMaxDatagram is cut, and
    // the bytes after the cut are read as the next record.
    length = std::min({length, size - pos, static_cast<std::size_t>(kMaxDatagram)});
    std::span<const std::uint8_t> datagram(data + pos, length);
    pos += length;
    core.ProcessDatagram(ctx, sources[op & 3], datagram);
    core.FinishBatch(ctx);
    if (op & 8) {
      manager.GetPeersNonAlloc(peers, ConnectionState::Any);
      for (auto& p : peers) {
        try {
          // Bit 7 gives channel 0 or 1, matching ChannelsCount, and bits 4-7 modulo 5 give the
          // method: op 0x98 sends on channel 1 with method 9 % 5 = 4. A message too big for its
          // method is expected input, hence the catch.
          p->Send(datagram, static_cast<std::uint8_t>(op >> 7), static_cast<DeliveryMethod>((op >> 4) % 5));
        } catch (const TooBigPacketException&) {
        }
      }
    }
    if (op & 4) {
      // Steps of 50 ms, from 0 to 750 ms: op 0x34 moves time on by 150 ms. Zero runs a pass with
      // the clock unchanged.
      now += (op >> 4) * 50'000;
      core.RunLogicOnce(ctx, now);
    }
  }
  return checksum == 0xFFFFFFFFFFFFFFFFull;  // keeps the checksum live
}

}  // namespace
}  // namespace halvern::transport

namespace halvern::transport::detail {
void ReportHandlerError(const std::exception*) noexcept {}
void ReportBacklogDisconnect(int, std::int64_t) noexcept {}
}  // namespace halvern::transport::detail

// libFuzzer calls this repeatedly in one process; each call builds its own listener and manager,
// so an input does not depend on the peers left by an earlier one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvern::transport::FuzzOne(data, size);
  return 0;
}
