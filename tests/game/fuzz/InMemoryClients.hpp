#pragma once
// Game clients of a server whose transport runs without sockets, linked to it
// in memory: every datagram either side sends waits in a queue until Pump
// hands it over, as the receive threads would, and runs both sides' logic
// passes, all on the calling thread. One fake clock drives both sides and
// stands still, so nothing is resent or timed out behind the caller's back.
// Any thread may send into the queues (the server's workers do); Pump,
// Connect, Send and Close from one thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ManagerCore.hpp"
#include "halvern/transport/EventBasedNetListener.hpp"
#include "halvern/transport/NetManager.hpp"

namespace halvern::relay::testing {

class InMemoryClients {
 public:
  // Takes the server's transport before it starts: its clock and its output.
  InMemoryClients(transport::NetManager& server, int clients) : server_(server.Core()) {
    server_address_ = *transport::NetEndPoint::Parse("127.0.0.1", 7777);
    server_.UseClock(&clock_);
    server_.SetSink([this](const transport::NetEndPoint& to, std::span<const std::uint8_t> d) {
      Queue(to, server_address_, d);
    });
    server_.StartWithoutSockets();
    server_ctx_ = std::make_unique<transport::detail::ThreadContext>(server_);
    for (int i = 0; i < clients; ++i) {
      auto c = std::make_unique<Client>();
      c->address = *transport::NetEndPoint::Parse("127.0.1." + std::to_string(i + 1), 40000);
      transport::NetSettings s;
      s.UnsyncedEvents = true;
      s.MtuDiscovery = false;
      s.MtuOverride = 1024;
      c->manager = std::make_unique<transport::NetManager>(c->listener, s);
      Client* raw = c.get();
      c->listener.PeerConnectedEvent.Add([raw](const transport::NetPeerPtr&) { raw->connected = true; });
      c->listener.PeerDisconnectedEvent.Add(
          [raw](const transport::NetPeerPtr&, const transport::DisconnectInfo&) { raw->connected = false; });
      auto& core = c->manager->Core();
      core.UseClock(&clock_);
      core.SetSink([this, raw](const transport::NetEndPoint& to, std::span<const std::uint8_t> d) {
        Queue(to, raw->address, d);
      });
      core.StartWithoutSockets();
      c->ctx = std::make_unique<transport::detail::ThreadContext>(core);
      clients_.push_back(std::move(c));
    }
  }
  ~InMemoryClients() {
    for (auto& c : clients_) c->manager->Stop(false);
  }
  InMemoryClients(const InMemoryClients&) = delete;
  InMemoryClients& operator=(const InMemoryClients&) = delete;

  // Sends the connection request; Pump delivers it and the answer.
  void Connect(int client, std::span<const std::uint8_t> payload) {
    Client& c = *clients_[static_cast<std::size_t>(client)];
    c.peer = c.manager->Connect(server_address_, payload);
  }
  bool IsConnected(int client) const { return clients_[static_cast<std::size_t>(client)]->connected; }
  // Queues the message (false when the transport refuses it: too big for
  // the method, or not connected).
  bool Send(int client, std::span<const std::uint8_t> message, transport::DeliveryMethod method) {
    Client& c = *clients_[static_cast<std::size_t>(client)];
    if (!c.peer || !c.connected) return false;
    try {
      c.peer->Send(message, method);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
  // Closes the client's connection (the server sees the client leave).
  void Close(int client) {
    Client& c = *clients_[static_cast<std::size_t>(client)];
    if (c.peer) c.manager->DisconnectPeer(c.peer);
    c.peer = nullptr;
  }

  // Logic passes of every side and the delivery of what they sent, until
  // nothing is in flight (at most `rounds` times).
  void Pump(int rounds = 16) {
    for (int round = 0; round < rounds; ++round) {
      const std::int64_t now = clock_.load();
      server_.RunLogicOnce(*server_ctx_, now);
      for (auto& c : clients_) c->manager->Core().RunLogicOnce(*c->ctx, now);
      std::vector<Datagram> due;
      {
        std::lock_guard lock(mutex_);
        due.swap(queue_);
      }
      if (due.empty()) return;
      for (auto& d : due) {
        if (d.to == server_address_) {
          server_.ProcessDatagram(*server_ctx_, d.from, d.bytes);
          server_.FinishBatch(*server_ctx_);
          continue;
        }
        for (auto& c : clients_) {
          if (d.to != c->address) continue;
          c->manager->Core().ProcessDatagram(*c->ctx, d.from, d.bytes);
          c->manager->Core().FinishBatch(*c->ctx);
        }
      }
    }
  }

 private:
  struct Client {
    transport::EventBasedNetListener listener;
    std::unique_ptr<transport::NetManager> manager;
    std::unique_ptr<transport::detail::ThreadContext> ctx;
    transport::NetEndPoint address;
    transport::NetPeerPtr peer;
    std::atomic<bool> connected{false};
  };
  struct Datagram {
    transport::NetEndPoint to;
    transport::NetEndPoint from;
    std::vector<std::uint8_t> bytes;
  };

  void Queue(const transport::NetEndPoint& to, const transport::NetEndPoint& from,
             std::span<const std::uint8_t> d) {
    std::lock_guard lock(mutex_);
    queue_.push_back({to, from, std::vector<std::uint8_t>(d.begin(), d.end())});
  }

  transport::detail::ManagerCore& server_;
  std::unique_ptr<transport::detail::ThreadContext> server_ctx_;
  transport::NetEndPoint server_address_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::atomic<std::int64_t> clock_{1'000'000'000};
  std::mutex mutex_;
  std::vector<Datagram> queue_;
};

}  // namespace halvern::relay::testing
