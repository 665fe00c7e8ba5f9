#pragma once
// A virtual link between two managers started without sockets: A (the
// server) and B (the client). Every datagram either sends goes into a queue
// with a one-way delay; a loss and reorder table, a path MTU and a seeded
// random loss decide its fate. One fake clock drives both sides, and each
// step of it delivers what is due and runs both logic passes, so virtual
// seconds run in real milliseconds, deterministically and without sleeps.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "ManagerCore.hpp"
#include "TransportTestSupport.hpp"

namespace halvern::transport::testing {

enum class Way : std::uint8_t { AtoB = 0, BtoA = 1 };

// One row of the loss and reorder table: datagrams [first, last] of a way
// (counted from 0 in send order) are dropped, or held back by extra_us so
// that later ones overtake them.
struct LinkRule {
  Way way;
  int first = 0;
  int last = INT_MAX;
  bool drop = true;
  std::int64_t extra_us = 0;
};

class VirtualLink {
 public:
  struct Side {
    EventBasedNetListener listener;
    std::unique_ptr<NetManager> manager;
    std::unique_ptr<detail::ThreadContext> ctx;
    NetEndPoint address;
    std::function<void(ConnectionRequest&)> on_request;  // default: accept
    std::vector<std::vector<std::uint8_t>> requests;
    std::vector<NetPeerPtr> connected;
    std::vector<Disconnected> disconnected;
    std::vector<Received> received;
    std::vector<std::int64_t> disconnected_at_us;
    detail::ManagerCore& Core() { return manager->Core(); }
  };

  static NetSettings DefaultSettings() {
    NetSettings s;
    s.UnsyncedEvents = true;
    s.EnableStatistics = true;
    return s;
  }

  explicit VirtualLink(NetSettings a_settings = DefaultSettings(), NetSettings b_settings = DefaultSettings())
      : b_settings_(b_settings) {
    a.address = *NetEndPoint::Parse("10.0.0.1", 7777);
    b.address = *NetEndPoint::Parse("10.0.0.2", 5555);
    Build(a, a_settings, Way::AtoB);
    Build(b, b_settings, Way::BtoA);
  }
  ~VirtualLink() {
    a.manager->Stop(false);
    b.manager->Stop(false);
  }

  // B starts over on the same address (a new client process).
  void RestartB() {
    b.manager->Stop(false);
    b.ctx.reset();
    b.manager.reset();
    b.connected.clear();
    Build(b, b_settings_, Way::BtoA);
  }

  std::int64_t Now() const { return clock_.load(); }

  // One step of the clock: due datagrams are delivered, then both logic passes run.
  void Step(std::int64_t us = 1000) {
    clock_ += us;
    Deliver();
    a.Core().RunLogicOnce(*a.ctx, Now());
    b.Core().RunLogicOnce(*b.ctx, Now());
  }
  void RunFor(std::int64_t ms) {
    for (std::int64_t end = Now() + ms * 1000; Now() < end;) Step();
  }
  // Steps until pred holds or max_ms of virtual time have passed.
  bool RunUntil(const std::function<bool()>& pred, std::int64_t max_ms = 10'000) {
    for (std::int64_t end = Now() + max_ms * 1000; Now() < end;) {
      if (pred()) return true;
      Step();
    }
    return pred();
  }

  // B connects to A; the client's peer once both sides see the connection.
  NetPeerPtr Connect(std::vector<std::uint8_t> payload = {}) {
    auto peer = b.manager->Connect(a.address, payload);
    bool ok = RunUntil([&] { return !b.connected.empty() && !a.connected.empty(); });
    return ok ? peer : nullptr;
  }

  // A datagram as if B's address had sent it to A.
  void InjectToA(std::vector<std::uint8_t> datagram) {
    queue_.push_back({Now(), order_++, Way::BtoA, std::move(datagram)});
  }

  // Link conditions.
  std::vector<LinkRule> table;
  std::int64_t one_way_us = 5'000;
  int path_mtu = 1500;   // larger datagrams are dropped
  int loss_percent = 0;  // seeded, on top of the table
  std::function<bool(Way, std::span<const std::uint8_t>)> drop_if;
  std::function<void(Way, std::span<const std::uint8_t>)> on_sent;  // every datagram handed to the link
  std::int64_t sent[2] = {0, 0};
  std::int64_t dropped[2] = {0, 0};

  Side a, b;

 private:
  struct InFlight {
    std::int64_t due_us;
    std::uint64_t order;
    Way way;
    std::vector<std::uint8_t> bytes;
  };

  void Build(Side& side, NetSettings settings, Way out) {
    side.manager = std::make_unique<NetManager>(side.listener, settings);
    side.ctx = std::make_unique<detail::ThreadContext>(side.Core());
    side.listener.ClearAll();
    side.listener.ConnectionRequestEvent.Add([&side](const ConnectionRequestPtr& r) {
      side.requests.push_back(r->Data().GetRemainingBytes());
      if (side.on_request) {
        side.on_request(*r);
      } else {
        r->Accept();
      }
    });
    side.listener.PeerConnectedEvent.Add([&side](const NetPeerPtr& p) { side.connected.push_back(p); });
    side.listener.PeerDisconnectedEvent.Add([this, &side](const NetPeerPtr& p, const DisconnectInfo& info) {
      NetDataReader data = info.AdditionalData;
      side.disconnected.push_back(
          {p->Id(), info.Reason, data.IsNull() ? std::vector<std::uint8_t>{} : data.GetRemainingBytes()});
      side.disconnected_at_us.push_back(Now());
    });
    side.listener.NetworkReceiveEvent.Add(
        [&side](const NetPeerPtr& p, NetPacketReader& reader, std::uint8_t channel, DeliveryMethod method) {
          side.received.push_back({p->Id(), reader.GetRemainingBytes(), channel, method});
        });
    side.Core().UseClock(&clock_);
    const NetEndPoint target = out == Way::AtoB ? b.address : a.address;
    side.Core().SetSink([this, out, target](const NetEndPoint& to, std::span<const std::uint8_t> d) {
      if (to != target) return;
      Send(out, d);
    });
    side.Core().StartWithoutSockets();
  }

  void Send(Way way, std::span<const std::uint8_t> d) {
    int index = static_cast<int>(sent[static_cast<int>(way)]++);
    if (on_sent) on_sent(way, d);
    std::int64_t delay = one_way_us;
    bool drop = static_cast<int>(d.size()) > path_mtu || (drop_if && drop_if(way, d)) ||
                (loss_percent > 0 && static_cast<int>(rng_() % 100) < loss_percent);
    for (const auto& r : table) {
      if (r.way != way || index < r.first || index > r.last) continue;
      if (r.drop) {
        drop = true;
      } else {
        delay += r.extra_us;
      }
    }
    if (drop) {
      ++dropped[static_cast<int>(way)];
      return;
    }
    queue_.push_back({Now() + delay, order_++, way, std::vector<std::uint8_t>(d.begin(), d.end())});
  }

  void Deliver() {
    std::vector<InFlight> due;
    std::vector<InFlight> later;
    for (auto& f : queue_) (f.due_us > Now() ? later : due).push_back(std::move(f));
    queue_.swap(later);
    std::sort(due.begin(), due.end(), [](const InFlight& x, const InFlight& y) {
      return x.due_us != y.due_us ? x.due_us < y.due_us : x.order < y.order;
    });
    bool touched[2] = {false, false};
    for (auto& f : due) {
      Side& to = f.way == Way::AtoB ? b : a;
      const NetEndPoint& from = f.way == Way::AtoB ? a.address : b.address;
      to.Core().ProcessDatagram(*to.ctx, from, f.bytes);
      touched[f.way == Way::AtoB ? 1 : 0] = true;
    }
    if (touched[0]) a.Core().FinishBatch(*a.ctx);
    if (touched[1]) b.Core().FinishBatch(*b.ctx);
  }

  NetSettings b_settings_;
  std::atomic<std::int64_t> clock_{1'000'000'000};
  std::vector<InFlight> queue_;
  std::uint64_t order_ = 0;
  std::mt19937 rng_{12345};
};

}  // namespace halvern::transport::testing
