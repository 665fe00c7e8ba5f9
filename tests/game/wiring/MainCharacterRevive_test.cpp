// A main character saved dead comes back at full health when its player
// returns, end to end through the save: the client reports its health, leaves
// (its save is written), and connects again under another player id; the
// restored character is bound to the new id (in the component and its index)
// and reaches the client with the revived health. Only a character with a
// base health and none left is revived.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TempSaveRoot.hpp"
#include "halvern/save/SaveSlot.hpp"
#include "kelpie/ecs/IndexImpl.hpp"
#include "wiring/WiringWorld.hpp"

namespace halvern::relay::server::vantor::test {
namespace {

namespace fs = std::filesystem;
using namespace relay::common::vantor::ecs::components;
using api::PlayerId;
using testing::ClientMessage;
using testing::RelayTestClient;

constexpr std::uint16_t kSnapshot = 6, kCreate = 7;

// A composed server on a save folder that outlives it.
struct SavedWorld {
  explicit SavedWorld(const halvern::testsupport::TempSaveRoot& root)
      : root(root), w({root.Setting(), {"Save:AutosaveInterval", "00:00:00"}}) {}
  const halvern::testsupport::TempSaveRoot& root;
  World w;

  PlayerId Join(RelayTestClient& client, const native::Guid& user) {
    ConnectionTicket ticket;
    EXPECT_TRUE(w.server.Get<ConnectionTicketStore>()->TryAdmit(user, ticket));
    client.Connect(w.server.Port(), ticket);
    return client.RequireWelcome().Player;
  }
  ecs::Entity MainCharacter(PlayerId player) {
    ecs::Entity found;
    EXPECT_TRUE(w.server.WaitOnLoop([&] {
      ecs::ArchetypeQuery<mp::MetadataComponent, MainCharacterComponent> q(*w.server.Get<ecs::EntityStore>());
      q.ForEachEntity([&](mp::MetadataComponent& m, MainCharacterComponent&, ecs::Entity e) {
        if (m.Owner() == player) found = e;
      });
      return !found.IsNull();
    }));
    return found;
  }
  // Leaves, and returns once the player's save is on disk and its entry gone.
  void Leave(RelayTestClient& client, PlayerId player, const native::Guid& user) {
    const fs::path file = root.Path() / save::SaveSlot::ForPlayer(user).ToString();
    client.Close();
    bool saved = false;
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !saved && std::chrono::steady_clock::now() < end;) {
      saved = fs::exists(file);
      if (!saved) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(saved);
    EXPECT_TRUE(w.server.WaitOnLoop([&] { return w.state->TryGetPlayerEntry(player) == nullptr; }));
  }
};

// The creation or snapshot that tells the client of the entity.
std::optional<ClientMessage> Announcement(RelayTestClient& client, mp::NetworkId id) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    for (const std::uint16_t code : {kCreate, kSnapshot})
      if (auto m = client.WaitMessage(code, 20ms, Announces(id))) return m;
  }
  return std::nullopt;
}

TEST(MainCharacterRevive, SavedDeadComesBackAtFullHealthBoundToTheReturningPlayer) {
  struct Case {
    const char* name;
    float hp, hp_base;
    float restored_hp;
  };
  const std::vector<Case> cases = {
      {"saved dead", 0.0f, 120.0f, 120.0f},
      {"saved below zero", -15.0f, 120.0f, 120.0f},
      {"saved wounded", 5.0f, 120.0f, 5.0f},
      {"without a base health", 0.0f, 0.0f, 0.0f},
  };
  halvern::testsupport::TempSaveRoot root;
  std::vector<native::Guid> users;
  std::vector<PlayerId> first;
  {
    // Each player reports its health, its state complete, and leaves.
    SavedWorld s(root);
    World& w = s.w;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      users.push_back(native::Guid::NewGuid());
      RelayTestClient a;
      first.push_back(s.Join(a, users.back()));
      const ecs::Entity main = s.MainCharacter(first.back());
      const mp::NetworkId id =
          w.server.OnLoop([&] { return main.GetComponent<mp::MetadataComponent>().NetId(); });
      VitalsComponent vitals;
      vitals.SetHp(c.hp);
      vitals.SetHpBase(c.hp_base);
      w.SendDelta(a, first.back(), id, vitals);
      mp::PlayerSaveStatusComponent complete;
      complete.SetIsComplete(true);
      w.SendDelta(a, first.back(), id, complete);
      ASSERT_TRUE(w.server.WaitOnLoop([&] {
        const auto& v = main.GetComponent<VitalsComponent>();
        return main.GetComponent<mp::PlayerSaveStatusComponent>().IsComplete() && v.Hp() == c.hp &&
               v.HpBase() == c.hp_base;
      }));
      s.Leave(a, first.back(), users.back());
    }
  }

  // The next server hands the ids out anew, to another player first, so each
  // returns under an id other than the one its character was saved with.
  SavedWorld s(root);
  World& w = s.w;
  RelayTestClient other;
  s.Join(other, native::Guid::NewGuid());
  const std::uint8_t vitals_id = w.server.OnLoop([&] {
    return static_cast<std::uint8_t>(
        w.server.Get<mp::NetworkedComponentRegistry>()->GetNetworkedComponentId<VitalsComponent>().Value);
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    RelayTestClient b;
    const PlayerId back = s.Join(b, users[i]);
    ASSERT_NE(back, first[i]);
    const ecs::Entity restored = s.MainCharacter(back);
    struct Seen {
      std::uint8_t source = 0;
      float hp = 0, hp_base = 0;
      PlayerId bound;
      std::vector<std::int32_t> indexed_back, indexed_first;
      mp::NetworkId id;
    };
    const Seen seen = w.server.OnLoop([&] {
      Seen r;
      r.source = restored.GetComponent<mp::PlayerSaveStateComponent>().Source();
      r.hp = restored.GetComponent<VitalsComponent>().Hp();
      r.hp_base = restored.GetComponent<VitalsComponent>().HpBase();
      r.bound = restored.GetComponent<MainCharacterComponent>().PlayerId();
      auto& index =
          ecs::IndexExtensions::ComponentIndex<MainCharacterComponent>(*w.server.Get<ecs::EntityStore>());
      for (const ecs::Entity e : index[back]) r.indexed_back.push_back(e.Id());
      for (const ecs::Entity e : index[first[i]]) r.indexed_first.push_back(e.Id());
      r.id = restored.GetComponent<mp::MetadataComponent>().NetId();
      return r;
    });
    EXPECT_EQ(seen.source, 1);  // from the save
    EXPECT_EQ(seen.hp, c.restored_hp);
    EXPECT_EQ(seen.hp_base, c.hp_base);
    EXPECT_EQ(seen.bound, back);
    EXPECT_EQ(seen.indexed_back, std::vector<std::int32_t>{restored.Id()});
    EXPECT_EQ(std::count(seen.indexed_first.begin(), seen.indexed_first.end(), restored.Id()), 0);

    // The client is told of its character with the health the server gave it.
    b.JoinArea(api::AreaId("Estmark", true));
    const auto message = Announcement(b, seen.id);
    ASSERT_TRUE(message.has_value());
    const auto sent = SectionValue<VitalsComponent>(*message, vitals_id, seen.id);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->Hp(), c.restored_hp);
    EXPECT_EQ(sent->HpBase(), c.hp_base);
    s.Leave(b, back, users[i]);
  }
}

}  // namespace
}  // namespace halvern::relay::server::vantor::test
