#pragma once
// The hostile players' attacks on the world thread, one driver per kind, for
// the hostile-player suite and the attack benchmark. A driver sends from one
// test client for a bounded time (it stops early once the server dropped
// it) and touches nothing else. Add an attack as a row of WorldAttacks().
// One test thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/CellId.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/RelayMessageCode.hpp"
#include "halvern/server/world/PlayerShareOptions.hpp"
#include "hostile/TruncatedFragments.hpp"
#include "relayclient/RelayTestClient.hpp"

namespace halvern::relay::testing::hostile {

namespace mp = api::multiplayer;

// What an attack may use of the world it attacks.
struct AttackTarget {
  RelayTestClient& attacker;
  api::PlayerId player;
  // The area the good players are in, and its scope entity's network id.
  api::AreaId good_area;
  mp::NetworkId good_area_id;
  // An archetype clients may create.
  api::ArchetypeId creatable;
  std::chrono::milliseconds duration;
  // Closes the attacker's connection and connects it again as the same
  // user, once the server let go of the old session.
  std::function<void()> reconnect;
  // The attack's further connections (WorldAttack::connections), each an
  // ordinary player of its own, welcomed before the attack starts and
  // closed by the caller after it.
  std::vector<RelayTestClient*> others;
};

struct WorldAttack {
  const char* name;
  std::function<void(AttackTarget&)> drive;
  // The connections it uses, the attacker's included.
  int connections = 1;
  // The attack makes the server's transport hold what many peers sent at
  // once (more than one peer may make it hold).
  bool fills_receive_buffers = false;
};

// `count` distinct cell ids starting at `first`.
inline std::vector<api::CellId> Cells(int first, int count) {
  std::vector<api::CellId> cells;
  cells.reserve(static_cast<std::size_t>(count));
  for (int i = first; i < first + count; ++i)
    cells.emplace_back(std::to_string(i / 1000) + "," + std::to_string(i % 1000), true);
  return cells;
}

// One creation of `count` entities of the attacker's own id space into `scope`.
inline transport::NetDataWriter CreationPacket(mp::NetworkId scope, std::uint32_t first, int count,
                                               api::ArchetypeId archetype, api::PlayerId owner) {
  transport::NetDataWriter w(true, 64);
  api::PutVarUShort(w, mp::CodeValue(mp::RelayMessageCode::EcsCreateEntity));
  scope.Serialize(w);
  w.Put(static_cast<std::int32_t>(count));
  for (int i = 0; i < count; ++i)
    mp::MetadataComponent(mp::NetworkId(first + static_cast<std::uint32_t>(i), owner), archetype, owner)
        .Serialize(w);
  return w;
}

// Runs `step(i)` until the time is up or the attacker was dropped.
inline void Repeat(AttackTarget& t, std::chrono::milliseconds pause, const std::function<void(int)>& step) {
  const auto end = std::chrono::steady_clock::now() + t.duration;
  for (int i = 0; std::chrono::steady_clock::now() < end && t.attacker.IsConnected(); ++i) {
    step(i);
    std::this_thread::sleep_for(pause);
  }
}

inline std::vector<WorldAttack> WorldAttacks() {
  using namespace std::chrono_literals;
  static const int kPerMessage = server::PlayerShareOptions{}.MaxCreationsPerMessage();
  static constexpr int kCellsPerMessage = server::PlayerShareOptions{}.MaxActiveCellsPerMessage;
  static const api::AreaId kJunk("Junk", true);
  return {
      // One message naming far more cells than a game has loaded.
      {"oversized active cells",
       [](AttackTarget& t) {
         t.attacker.JoinArea(kJunk);
         const auto cells = Cells(0, 8'000);
         Repeat(t, 100ms, [&](int) { t.attacker.SetActiveCells(cells); });
       }},
      // Full cell lists of new cells, as long as one may be, as fast as the
      // client can send them.
      {"active cells flood",
       [](AttackTarget& t) {
         t.attacker.JoinArea(kJunk);
         Repeat(t, 1ms,
                [&](int i) { t.attacker.SetActiveCells(Cells(i * kCellsPerMessage, kCellsPerMessage)); });
       }},
      // A join of a new area per message.
      {"area request flood",
       [](AttackTarget& t) {
         Repeat(t, 1ms, [&](int i) { t.attacker.JoinArea(api::AreaId("Junk" + std::to_string(i), true)); });
       }},
      // New cells at a pace under the request rate, each set replacing the
      // last: the tables would fill with empty retained cells.
      {"scope churn",
       [](AttackTarget& t) {
         t.attacker.JoinArea(kJunk);
         Repeat(t, 100ms, [&](int i) { t.attacker.SetActiveCells(Cells(i * 6, 6)); });
       }},
      // Creations in the good players' area as fast as the client can send
      // them, each message as large as one may be.
      {"creation flood",
       [](AttackTarget& t) {
         t.attacker.JoinArea(t.good_area);
         std::this_thread::sleep_for(100ms);
         Repeat(t, 1ms, [&](int i) {
           t.attacker.Send(CreationPacket(t.good_area_id,
                                          10'000u + static_cast<std::uint32_t>(i) * kPerMessage, kPerMessage,
                                          t.creatable, t.player));
         });
       }},
      // Creations up to the share, then a reconnect for a fresh one, again.
      {"creations across reconnects",
       [](AttackTarget& t) {
         const auto end = std::chrono::steady_clock::now() + t.duration;
         std::uint32_t next = 10'000;
         for (int round = 0; round < 3 && std::chrono::steady_clock::now() < end; ++round) {
           if (round > 0) t.reconnect();
           t.attacker.JoinArea(t.good_area);
           std::this_thread::sleep_for(100ms);
           const auto round_end = std::chrono::steady_clock::now() + t.duration / 4;
           while (std::chrono::steady_clock::now() < round_end && t.attacker.IsConnected()) {
             t.attacker.Send(CreationPacket(t.good_area_id, next, kPerMessage, t.creatable, t.player));
             next += static_cast<std::uint32_t>(kPerMessage);
             std::this_thread::sleep_for(5ms);
           }
         }
       }},
      // 20 peers, each holding the first parts of as many of the largest
      // messages as a peer may have open, offered again and again: the
      // whole server's reassembly stays within its bound and is given back
      // as they leave.
      {"never-completing fragments from many peers",
       [](AttackTarget& t) {
         constexpr int kMessages = 128, kParts = 4;
         std::vector<TruncatedFragments> series;
         for (RelayTestClient* peer : t.others)
           series.emplace_back(peer->Manager(), peer->Manager().FirstPeer(), kMessages, kParts);
         series.emplace_back(t.attacker.Manager(), t.attacker.Manager().FirstPeer(), kMessages, kParts);
         Repeat(t, 500ms, [&](int) {
           for (TruncatedFragments& s : series) s.Send();
         });
       },
       20, true},
  };
}

}  // namespace halvern::relay::testing::hostile
