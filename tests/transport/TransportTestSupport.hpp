#pragma once
// Loopback fixtures for the transport tests: a manager with recorded events.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvern/transport/NetManager.hpp"

namespace halvern::transport::testing {

struct Received {
  int peer_id;
  std::vector<std::uint8_t> data;
  std::uint8_t channel;
  DeliveryMethod method;
};

struct Disconnected {
  int peer_id;
  DisconnectReason reason;
  std::vector<std::uint8_t> data;
};

// A started manager whose events are recorded (raised unsynced, on the
// library's threads). on_request decides about connection requests.
class Node {
 public:
  explicit Node(NetSettings settings = DefaultSettings(), bool start = true) : manager(listener, settings) {
    listener.ConnectionRequestEvent.Add([this](const ConnectionRequestPtr& request) {
      {
        std::lock_guard lock(mutex);
        requests.push_back(request->Data().GetRemainingBytes());
      }
      if (on_request) {
        on_request(*request);
      } else {
        request->Accept();
      }
    });
    listener.PeerConnectedEvent.Add([this](const NetPeerPtr& peer) {
      std::lock_guard lock(mutex);
      connected.push_back(peer);
    });
    listener.PeerDisconnectedEvent.Add([this](const NetPeerPtr& peer, const DisconnectInfo& info) {
      NetDataReader data = info.AdditionalData;
      std::lock_guard lock(mutex);
      disconnected.push_back(
          {peer->Id(), info.Reason, data.IsNull() ? std::vector<std::uint8_t>{} : data.GetRemainingBytes()});
    });
    listener.NetworkReceiveEvent.Add(
        [this](const NetPeerPtr& peer, NetPacketReader& reader, std::uint8_t channel, DeliveryMethod method) {
          std::lock_guard lock(mutex);
          received.push_back({peer->Id(), reader.GetRemainingBytes(), channel, method});
        });
    if (start && !manager.Start(0)) throw std::runtime_error("could not start");
  }

  // The library's threads write the records: stop them before the records go.
  ~Node() { manager.Stop(); }

  static NetSettings DefaultSettings() {
    NetSettings s;
    s.UnsyncedEvents = true;
    s.AutoRecycle = true;
    s.EnableStatistics = true;
    s.UpdateTime = 2;
    return s;
  }

  // Waits until pred holds, checking under the lock; the time-out only
  // bounds a failing test (sanitizer builds on a busy machine are slow).
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (pred()) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::size_t ReceivedCount() {
    std::lock_guard lock(mutex);
    return received.size();
  }

  EventBasedNetListener listener;
  NetManager manager;
  std::function<void(ConnectionRequest&)> on_request;
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> requests;
  std::vector<NetPeerPtr> connected;
  std::vector<Disconnected> disconnected;
  std::vector<Received> received;
};

inline std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Connects client to server and waits until both sides see this connection
// (a server that already has peers must count one more).
inline NetPeerPtr ConnectPair(Node& client, Node& server, std::vector<std::uint8_t> payload = {}) {
  std::size_t server_had = 0;
  {
    std::lock_guard lock(server.mutex);
    server_had = server.connected.size();
  }
  auto peer = client.manager.Connect("127.0.0.1", server.manager.LocalPort(), payload);
  bool ok = client.WaitFor([&] { return !client.connected.empty(); }) &&
            server.WaitFor([&] { return server.connected.size() > server_had; });
  return ok ? peer : nullptr;
}

}  // namespace halvern::transport::testing
