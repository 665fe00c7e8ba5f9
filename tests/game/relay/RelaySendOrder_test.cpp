// The composed server's sends to a player keep the order the server decided
// them in, whichever thread decided them: a player's last relayed events
// reach every receiver before the notice that the player left. And a
// reliable relayed event is never lost: when the relay's queue is full a
// sender holding at least an even share of it is disconnected (no other
// player), with one log line.
//
// The relay's send path is held while the test lines messages up, so the
// order seen at the receivers does not depend on thread timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "composedserver/ComposedServer.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/server/network/RelayServer.hpp"

namespace halvern::relay::server {
namespace {

using namespace std::chrono_literals;
using relay::testing::ComposedServer;
using relay::testing::ComposedServerOptions;
using relay::testing::RelayTestClient;
using RelayCode = api::multiplayer::RelayMessageCode;

constexpr std::uint16_t kEventCode = 70;
const api::AreaId kArea("Estmark", true);

// What one client received, in arrival order: the code, the player the
// message is about (a relayed event's sender, a notice's player), and the
// event's number or the notice's flag.
struct Received {
  std::uint16_t code = 0;
  PlayerId player;
  int value = 0;
};

// The client is the last member: it is destroyed first, so its threads stop
// before the list they write goes.
struct Player {
  PlayerId id;
  std::mutex mutex;
  std::vector<Received> received;
  RelayTestClient client;

  Player() {
    client.OnMessage = [this](std::span<const std::uint8_t> bytes) {
      transport::NetDataReader r(bytes);
      Received got;
      got.code = api::GetVarUShort(r);
      const bool relayed = got.code == kEventCode;
      const bool notice = got.code == static_cast<std::uint16_t>(RelayCode::OtherPlayerAreaEvent) ||
                          got.code == static_cast<std::uint16_t>(RelayCode::OtherPlayerConnectionEvent);
      if (!relayed && !notice) return;
      got.player = PlayerId::Deserialize(r);
      if (relayed) {
        r.GetByte();  // the target
        got.value = r.GetByte() | (r.GetByte() << 8);
      } else {
        got.value = r.GetByte();
      }
      std::lock_guard lock(mutex);
      received.push_back(got);
    };
  }
  std::vector<Received> Snapshot() {
    std::lock_guard lock(mutex);
    return received;
  }
  void SendEvents(int count, DeliveryMethod method = DeliveryMethod::ReliableOrdered) {
    for (int i = 0; i < count; ++i) {
      const std::uint8_t number[] = {static_cast<std::uint8_t>(i & 0xFF), static_cast<std::uint8_t>(i >> 8)};
      client.SendCustomEvent(kEventCode, RelayEventTarget::AreaOfInterestOthers, number, method);
    }
  }
};

bool IsQueueFullLine(const logging::MemorySink::Record& r, const char* what) {
  return r.level == logging::LogLevel::Warning && r.message.find("Relay queue full") != std::string::npos &&
         r.message.find(what) != std::string::npos;
}

struct Area {
  explicit Area(int players, ComposedServerOptions options = {}) : server(std::move(options)) {
    relay = server.Get<RelayServer>();
    for (int i = 0; i < players; ++i) {
      auto p = std::make_unique<Player>();
      p->id = server.Join(p->client);
      p->client.JoinArea(kArea);
      if (!p->client.WaitMessage(RelayCode::AreaEvent)) throw std::runtime_error("no area answer");
      this->players.push_back(std::move(p));
    }
    // Everyone has seen everyone join before the test begins.
    for (auto& p : this->players)
      if (!WaitFor(*p, [&](const std::vector<Received>& got) {
            return Count(got, static_cast<std::uint16_t>(RelayCode::OtherPlayerAreaEvent)) >=
                   static_cast<int>(this->players.size()) - 1 - Index(*p);
          }))
        throw std::runtime_error("no join notices");
  }
  ~Area() { relay->HoldSends(false); }

  int Index(const Player& p) const {
    for (std::size_t i = 0; i < players.size(); ++i)
      if (players[i].get() == &p) return static_cast<int>(i);
    return -1;
  }
  static int Count(const std::vector<Received>& got, std::uint16_t code) {
    int n = 0;
    for (const auto& r : got) n += r.code == code ? 1 : 0;
    return n;
  }
  template <class Pred>
  static bool WaitFor(Player& p, Pred pred, std::chrono::milliseconds timeout = 10s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (pred(p.Snapshot())) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred(p.Snapshot());
  }
  // Polls the relay's view of the players until pred holds.
  template <class Pred>
  bool WaitForContext(Pred pred, std::chrono::milliseconds timeout = 10s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      {
        StateLock lock = relay->LockState();
        if (pred(relay->Context())) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Sends a set of active cells behind what the player sent before and
  // waits until the relay has it: everything before it has been handled.
  bool Barrier(Player& p) {
    const api::CellId cell("3,4", true);
    p.client.SetActiveCells(std::span<const api::CellId>(&cell, 1));
    return WaitForContext([&](const NetworkThreadContext& c) {
      auto it = c.ActiveCellsOfPlayer.find(p.id);
      return it != c.ActiveCellsOfPlayer.end() && !it->second.empty();
    });
  }
  bool WaitForLog(const char* what) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      for (const auto& r : server.Logs())
        if (IsQueueFullLine(r, what)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  bool Gone(PlayerId id) {
    return WaitForContext([&](const NetworkThreadContext& c) { return !c.PeersByPlayer.contains(id); });
  }

  ComposedServer server;
  std::shared_ptr<RelayServer> relay;
  std::vector<std::unique_ptr<Player>> players;
};

// The receiver got all `events` of `sender` in order, every one of them
// before any notice that the sender left; the number of such notices (-1
// after the first fault, which is reported).
int CheckEventsBeforeLeft(const std::vector<Received>& got, PlayerId sender, int events) {
  int next = 0;
  int notices = 0;
  for (const auto& r : got) {
    if (r.player != sender) continue;
    if (r.code != kEventCode) {
      notices += r.value == 0 ? 1 : 0;
      continue;
    }
    if (notices > 0 || r.value != next) {
      ADD_FAILURE() << "event " << r.value << " of " << sender.Value() << " came after "
                    << (notices > 0 ? "the left notice" : "a later event");
      return -1;
    }
    ++next;
  }
  EXPECT_EQ(next, events) << "events of " << sender.Value() << " missing";
  return notices;
}

TEST(RelaySendOrder, ASendersLastEventsReachEveryReceiverBeforeItLeaves) {
  struct Case {
    const char* name;
    bool disconnects;  // else it leaves the area by request
    int notices;       // left notices about the sender at each receiver
  };
  // Leaving by disconnect sends both the area's and the connection's notice.
  const Case cases[] = {{"leaves the area", false, 1}, {"disconnects", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kEvents = 100;
    // Receivers spread over every send worker.
    Area area(8);
    Player& sender = *area.players[0];
    area.relay->HoldSends(true);
    sender.SendEvents(kEvents);
    if (c.disconnects) {
      ASSERT_TRUE(area.Barrier(sender));
      sender.client.Close();
      ASSERT_TRUE(area.Gone(sender.id));
    } else {
      sender.client.LeaveArea();
      ASSERT_TRUE(area.WaitForContext([&](const NetworkThreadContext& ctx) {
        auto it = ctx.AreaOfPlayer.find(sender.id);
        return it != ctx.AreaOfPlayer.end() && !it->second;
      }));
    }
    EXPECT_GE(area.relay->WaitingSends(), kEvents);
    area.relay->HoldSends(false);
    for (std::size_t i = 1; i < area.players.size(); ++i) {
      SCOPED_TRACE(i);
      Player& receiver = *area.players[i];
      ASSERT_TRUE(Area::WaitFor(receiver, [&](const std::vector<Received>& got) {
        int notices = 0;
        for (const auto& r : got) notices += r.player == sender.id && r.code != kEventCode && r.value == 0;
        return notices == c.notices;
      }));
      EXPECT_EQ(CheckEventsBeforeLeft(receiver.Snapshot(), sender.id, kEvents), c.notices);
    }
  }
}

TEST(RelaySendOrder, AFullRelayQueueDisconnectsASenderHoldingItsShareAndNoOneElse) {
  ComposedServerOptions options;
  options.capture_logs = logging::LogLevel::Warning;
  // The relay limit lets a player send a second's worth of events at once.
  constexpr int kBurst = 240;
  constexpr int kFilling = RelayServer::kMaxWaitingRelayedEvents / kBurst;  // players that fill the queue
  constexpr int kRoom = RelayServer::kMaxWaitingRelayedEvents - kFilling * kBurst;
  constexpr int kLight = kRoom + 14;  // more than the room left, far less than a share
  static_assert(kRoom > 0 && kRoom < kBurst);
  Area area(kFilling + 1, options);
  area.relay->HoldSends(true);
  for (int i = 0; i < kFilling; ++i) {
    area.players[static_cast<std::size_t>(i)]->SendEvents(kBurst);
    ASSERT_TRUE(area.Barrier(*area.players[static_cast<std::size_t>(i)]));
  }
  // A player that sends a few events into the full queue holds less than an
  // even share: they are all taken, past the bound.
  Player& light = *area.players.back();
  light.SendEvents(kLight);
  ASSERT_TRUE(area.Barrier(light));
  EXPECT_TRUE(light.client.IsConnected());

  // One that holds its share finds the queue full: a reliable event cannot
  // be dropped, so that sender goes.
  std::this_thread::sleep_for(20ms);  // the relay limit gives the players a few events back
  Player& heavy = *area.players[0];
  heavy.SendEvents(1);
  ASSERT_TRUE(area.Gone(heavy.id));
  ASSERT_TRUE(heavy.client.WaitDisconnect());

  // An unreliable event may be lost: dropped, and its sender stays.
  Player& second = *area.players[1];
  const std::uint8_t one[] = {1};
  second.client.SendCustomEvent(kEventCode + 1, RelayEventTarget::AreaOfInterestOthers, one,
                                DeliveryMethod::Unreliable);
  ASSERT_TRUE(area.WaitForLog("unreliable"));

  area.relay->HoldSends(false);
  for (int r = 1; r <= kFilling; ++r) {
    SCOPED_TRACE(r);
    Player& receiver = *area.players[static_cast<std::size_t>(r)];
    const int expected = r == kFilling ? kFilling * kBurst : (kFilling - 1) * kBurst + kLight;
    ASSERT_TRUE(Area::WaitFor(receiver, [&](const std::vector<Received>& got) {
      for (const auto& m : got)
        if (m.player == heavy.id &&
            m.code == static_cast<std::uint16_t>(RelayCode::OtherPlayerConnectionEvent))
          return true;
      return false;
    }));
    ASSERT_TRUE(Area::WaitFor(receiver, [&](const std::vector<Received>& got) {
      return Area::Count(got, kEventCode) == expected;
    })) << Area::Count(receiver.Snapshot(), kEventCode);
    const auto got = receiver.Snapshot();
    for (int s = 1; s < kFilling; ++s) {
      if (s != r) {
        EXPECT_EQ(CheckEventsBeforeLeft(got, area.players[static_cast<std::size_t>(s)]->id, kBurst), 0);
      }
    }
    if (r != kFilling) {
      EXPECT_EQ(CheckEventsBeforeLeft(got, light.id, kLight), 0);
    }
    EXPECT_EQ(CheckEventsBeforeLeft(got, heavy.id, kBurst), 2);
    EXPECT_TRUE(receiver.client.IsConnected());
  }
  EXPECT_TRUE(area.players[2]->client.NoMessage(kEventCode + 1, 50ms));
  const auto logs = area.server.Logs();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const auto& r) { return IsQueueFullLine(r, "disconnected"); }),
            1);
  EXPECT_EQ(
      std::count_if(logs.begin(), logs.end(), [](const auto& r) { return IsQueueFullLine(r, "unreliable"); }),
      1);
}

}  // namespace
}  // namespace halvern::relay::server
