// Feeds relay messages to the composed server (BuildProgram with the game
// module) as the transport hands them over from connected players: through
// the message switch, the real handler table and the world's handlers, with
// the loop ticking only when the input asks. After each input the players
// leave, the world settles, and neither the network's tables nor the
// world's may still hold them.
//
// Input records: [op u8][length u16 LE][message]; op bits 0-2 pick the
// delivery method (mod 5), bit 3 sends from the second player, bit 4 runs
// two ticks of the loop after the message. A player the server dropped
// connects again for its next message. The seeds come from
// MakeRelaySwitchCorpus; the repro- inputs beside them once broke an
// invariant.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "InMemoryClients.hpp"
#include "fuzz/FuzzedGameServer.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/replication/RelayMessageCode.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::testing {
namespace {

namespace mp = api::multiplayer;
using server::PlayerId;

constexpr int kPlayers = 2;
constexpr transport::DeliveryMethod kMethods[] = {
    transport::DeliveryMethod::ReliableOrdered, transport::DeliveryMethod::ReliableUnordered,
    transport::DeliveryMethod::Unreliable, transport::DeliveryMethod::Sequenced,
    transport::DeliveryMethod::ReliableSequenced};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "relay switch fuzzer: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

class FuzzServer {
 public:
  FuzzServer()
      : server_([this](server::RelayServer& relay) { clients_.emplace(relay.Manager(), kPlayers); }),
        relay_(server_.Get<server::RelayServer>()),
        tickets_(server_.Get<server::ConnectionTicketStore>()),
        state_(server_.Get<server::ServerState>()) {
    for (auto& user : users_) user = native::Guid::NewGuid();
  }

  void Stop() { server_.Stop(); }

  void Run(const std::uint8_t* data, std::size_t size) {
    std::size_t pos = 0;
    while (pos + 3 <= size) {
      const std::uint8_t op = data[pos];
      std::size_t length = static_cast<std::size_t>(data[pos + 1] | (data[pos + 2] << 8));
      pos += 3;
      length = std::min(length, size - pos);
      const int player = (op >> 3) & 1;
      const std::span<const std::uint8_t> message(data + pos, length);
      if (EnsureConnected(player)) clients_->Send(player, message, kMethods[(op & 7) % 5]);
      pos += length;
      clients_->Pump();
      if (op & 0x10) Tick(2);
    }
    Tick(2);
    for (int p = 0; p < kPlayers; ++p) clients_->Close(p);
    clients_->Pump();
    Tick(4);
    CheckLeft();
    // The users' sessions end with the input, so the next one admits them anew.
    for (const auto& user : users_) tickets_->Release(user);
  }

 private:
  void Tick(int ticks) {
    server_.Loop().Step(ticks);
    clients_->Pump();
  }

  bool EnsureConnected(int player) {
    if (clients_->IsConnected(player)) return true;
    const auto& user = users_[player];
    server::ConnectionTicket ticket;
    if (!tickets_->TryAdmit(user, ticket)) {
      tickets_->Release(user);
      if (!tickets_->TryAdmit(user, ticket)) return false;
    }
    server::RelayConnectionOptions request;
    request.Ticket = ticket;
    transport::NetDataWriter w;
    request.Serialize(w);
    clients_->Connect(player, w.AsSpan());
    for (int i = 0; i < 8 && !clients_->IsConnected(player); ++i) Tick(1);
    Tick(1);  // the world takes the player in
    return clients_->IsConnected(player);
  }

  // Neither the network server nor the world keeps anything
  // of a player that left.
  void CheckLeft() {
    std::vector<PlayerId> left;
    for (const auto& user : users_)
      if (auto player = relay_->Peers().PlayerOfUser(user)) left.push_back(*player);
    {
      auto lock = relay_->LockState();
      const auto& ctx = relay_->Context();
      for (PlayerId p : left) {
        const std::string who = "player " + std::to_string(p.Value());
        if (ctx.PeersByPlayer.contains(p)) Fail(who + " left but still has a peer");
        if (std::find(ctx.ConnectedPlayers.begin(), ctx.ConnectedPlayers.end(), p) !=
            ctx.ConnectedPlayers.end())
          Fail(who + " left but is still connected");
        if (auto it = ctx.AreaOfPlayer.find(p); it != ctx.AreaOfPlayer.end() && it->second)
          Fail(who + " left but is still in an area");
        for (const auto& [area, members] : ctx.PlayersInArea)
          if (std::find(members.begin(), members.end(), p) != members.end())
            Fail(who + " left but is still listed in an area");
        if (auto it = ctx.ActiveCellsOfPlayer.find(p);
            it != ctx.ActiveCellsOfPlayer.end() && !it->second.empty())
          Fail(who + " left but still has active cells");
        if (relay_->Peers().PeerOfPlayer(p)) Fail(who + " left but the peer manager still pairs it");
      }
    }
    server_.Loop().OnLoop([&] {
      for (PlayerId p : left) {
        const std::string who = "player " + std::to_string(p.Value());
        const auto& connected = state_->ConnectedPlayers();
        if (std::find(connected.begin(), connected.end(), p) != connected.end())
          Fail(who + " left but the world still counts it connected");
        if (state_->TryGetPlayerEntry(p) != nullptr) Fail(who + " left but the world still has its entry");
        for (const auto& [area, entry] : state_->Areas())
          if (std::find(entry.Players.begin(), entry.Players.end(), p) != entry.Players.end())
            Fail(who + " left but the world still lists it in an area");
      }
    });
  }

  std::optional<InMemoryClients> clients_;  // first: the server's transport sends into it to the end
  FuzzedGameServer server_;
  std::shared_ptr<server::RelayServer> relay_;
  std::shared_ptr<server::ConnectionTicketStore> tickets_;
  std::shared_ptr<server::ServerState> state_;
  native::Guid users_[kPlayers];
};

FuzzServer& Server() {
  // Built once per process; stopped at exit, before the process's logging
  // and allocators go.
  static std::unique_ptr<FuzzServer> server = std::make_unique<FuzzServer>();
  static const bool stop_at_exit = std::atexit([] { Server().Stop(); }) == 0;
  (void)stop_at_exit;
  return *server;
}

}  // namespace
}  // namespace halvern::relay::testing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvern::relay::testing::Server().Run(data, size);
  return 0;
}
