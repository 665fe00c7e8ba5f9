// ServerState over the shipped composition (not started): connect,
// disconnect, join, leave and cell work, their events and orders, the
// mended faults (cells of a disconnecting player, cells of a deleted area, a
// connect that fails half way), and the thread rule (events from other
// threads wait for the owner thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "WorldTestSupport.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/server/network/PlayerApiBindings.hpp"
#include "halvern/server/world/ServerNetworkedEntityState.hpp"

namespace halvern::relay::server {
namespace {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using testing::ComposedWorld;

// Two areas with different names, so a test can empty or delete one and check that the other is
// untouched.
const AreaId kArea("Nordal", false);
const AreaId kOther("Saltholme", false);
CellId Cell(const char* name) { return CellId(name, false); }

// Counts the captured records whose level equals the given one and whose message contains the text
// anywhere. A Warning with the right text adds nothing when Error is asked for, so a count also
// checks the level.
int CountLines(const logging::ScopedLogCapture& capture, logging::LogLevel level, const std::string& text) {
  int n = 0;
  for (const auto& r : capture.Records())
    if (r.level == level && r.message.find(text) != std::string::npos) ++n;
  return n;
}

// Records the world state's events as one line each, in order.
struct EventLog {
  // The lambdas hold this, so a log must stay at the address where it was built for as long as the
  // state may raise events. It hears only what is raised after it is built, which is why tests
  // build it after the setup they don't want in the expected lines.
  explicit EventLog(ServerState& s) {
    // The line names the player and not the entity, so a connect that makes three entities gives
    // three equal lines.
    s.OnPlayerEntityCreated.Add([this](const ecs::Entity&, const PlayerConnectContext& c) {
      lines.push_back("entity " + c.Player.ToString());
    });
    s.OnPlayerConnected.Add(
        [this](PlayerId p, const ecs::Entity&) { lines.push_back("connected " + p.ToString()); });
    s.OnPlayerDisconnected.Add([this](PlayerId p, const ecs::Entity&, transport::DisconnectReason) {
      lines.push_back("disconnected " + p.ToString());
    });
    s.OnAreaCreated.Add(
        [this](const AreaId& a, const ecs::Entity&) { lines.push_back("area+ " + a.ToString()); });
    s.OnAreaDeleted.Add(
        [this](const AreaId& a, const ecs::Entity&) { lines.push_back("area- " + a.ToString()); });
    // The join and leave lines leave out the area. Which area is meant shows only from the area+
    // and area- lines around them.
    s.OnPlayerJoinedArea.Add(
        [this](PlayerId p, const AreaId&) { lines.push_back("joined " + p.ToString()); });
    s.OnPlayerLeavingArea.Add(
        [this](PlayerId p, const AreaId&) { lines.push_back("leaving " + p.ToString()); });
    s.OnPlayerLeftArea.Add([this](PlayerId p, const AreaId&) { lines.push_back("left " + p.ToString()); });
    // Only the cell's own part of the full id is written, so cells of the same name in two areas
    // would read alike.
    s.OnCellCreated.Add(
        [this](const FullCellId& c, const ecs::Entity&) { lines.push_back("cell+ " + c.Cell().ToString()); });
    s.OnCellDeleted.Add(
        [this](const FullCellId& c, const ecs::Entity&) { lines.push_back("cell- " + c.Cell().ToString()); });
    s.OnPlayerActivatedCell.Add([this](PlayerId p, const FullCellId& c) {
      lines.push_back("on " + p.ToString() + " " + c.Cell().ToString());
    });
    s.OnPlayerDeactivatedCell.Add([this](PlayerId p, const FullCellId& c) {
      lines.push_back("off " + p.ToString() + " " + c.Cell().ToString());
    });
  }
  // Hands over the lines and leaves the list empty, so each call returns just the events since the
  // call before it. Tests use this to check one step at a time.
  std::vector<std::string> Take() { return std::exchange(lines, {}); }
  std::vector<std::string> lines;
};

// Builds the player's part of an expected line with the same ToString the log uses, so the
// expectations don't depend on how an id is printed.
std::string P(int id) { return PlayerId(static_cast<std::uint16_t>(id)).ToString(); }
std::string C(const char* name) { return Cell(name).ToString(); }

// A player template that adds one entity of the Player archetype's cousin,
// then optionally fails.
class CountingTemplate final : public IPlayerTemplate {
 public:
  // Keeps a reference to the caller's vector, which must outlive the template. Several templates
  // share one vector, and its order is then the order in which they ran.
  CountingTemplate(std::vector<std::string>& order, std::string name, bool fail)
      : order_(order), name_(std::move(name)), fail_(fail) {}
  // The name is recorded and the entity added before the throw, so a failing template fails after
  // it has done work that the connect must undo.
  void Create(PlayerTemplateBuilder& builder) override {
    order_.push_back(name_);
    builder.Add(*archetype);
    if (fail_) throw InvalidOperationException("template " + name_ + " failed");
  }
  // Empty until the test sets it, because archetype ids can be read only from a composed world and
  // the template is registered before that. It must be set before Create runs, which dereferences
  // it unchecked.
  std::optional<api::ArchetypeId> archetype;

 private:
  std::vector<std::string>& order_;
  std::string name_;
  bool fail_;
};

TEST(ServerState, ConnectMakesTheScopeEntityAndRunsEveryTemplateInOrder) {
  std::vector<std::string> order;
  // The test keeps its own pointers to the templates it registers, so that it can still set their
  // archetypes once the world exists.
  auto first = std::make_shared<CountingTemplate>(order, "first", false);
  auto second = std::make_shared<CountingTemplate>(order, "second", false);
  ComposedWorld w([&](host::ServiceCollection& s) {
    s.AddInstance<IPlayerTemplate>(first);
    s.AddInstance<IPlayerTemplate>(second);
  });
  first->archetype = second->archetype = w.Get<mp::DefaultWorldArchetypeRegistration>()->Id();
  ServerState& state = w.State();
  // Subscribed before the connect, so the entity events raised in the middle of it are seen too.
  EventLog events(state);
  const native::Guid user = native::Guid::NewGuid();

  ASSERT_TRUE(state.ConnectWork(PlayerId(3), user));

  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  // One OnPlayerEntityCreated per entity (scope entity and two), then connected.
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"entity " + P(3), "entity " + P(3), "entity " + P(3),
                                                     "connected " + P(3)}));
  const auto* entry = state.TryGetPlayerEntry(PlayerId(3));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->UserGuid, user);
  // A connect alone puts the player in no area; that takes a JoinWork.
  EXPECT_FALSE(entry->Area.has_value());
  const auto& meta = entry->ScopeEntity.GetComponent<mp::MetadataComponent>();
  // The scope entity has the player archetype, while the two template entities have the world
  // archetype. That difference is what tells them apart in a player's set of entities.
  EXPECT_EQ(meta.Archetype(), w.Get<mp::DefaultPlayerArchetypeRegistration>()->Id());
  EXPECT_EQ(meta.Owner(), PlayerId(3));
  // The entry holds the network id of its scope entity as well, and the two must agree.
  EXPECT_EQ(entry->NetworkId, meta.NetId());
  EXPECT_EQ(entry->ScopeEntity.GetComponent<mp::PlayerScopeComponent>().Player(), PlayerId(3));
  EXPECT_TRUE(entry->ScopeEntity.GetComponent<mp::PlayerScopeComponent>().IsPlayerDirty());
  EXPECT_EQ(state.ConnectedPlayers(), std::vector<PlayerId>{PlayerId(3)});
  // The templates' entities belong to the player's save and are the player's.
  int marked = 0;
  // The query matches on components alone, so it finds the scope entity along with the template
  // entities. The scope entity is skipped by comparing handles.
  w.Entities().Query<mp::PlayerSaveStateComponent, mp::MetadataComponent>().ForEachEntity(
      [&](mp::PlayerSaveStateComponent& save, mp::MetadataComponent& meta, ecs::Entity e) {
        if (e == entry->ScopeEntity) return;  // the game's Player archetype carries one of its own
        EXPECT_EQ(save.Player(), PlayerId(3));
        EXPECT_EQ(meta.Owner(), PlayerId(3));
        ++marked;
      });
  // Without this count the test would pass if the query matched nothing, since the checks inside
  // the lambda would not run.
  EXPECT_EQ(marked, 2);
}

// Stands in for a save: it returns whatever entities the test put in it and keeps the contexts it
// was asked with, so the test can check both how often and for whom it was asked.
class SavedPlayer final : public IPlayerEntityProvider {
 public:
  std::vector<ecs::Entity> GetEntities(const PlayerConnectContext& context) override {
    asked.push_back(context);
    return saved;
  }
  std::vector<ecs::Entity> saved;
  std::vector<PlayerConnectContext> asked;
};

TEST(ServerState, ASavedPlayerGetsItsEntitiesBackAndNoTemplateRuns) {
  std::vector<std::string> order;
  auto templ = std::make_shared<CountingTemplate>(order, "t", false);
  auto saved = std::make_shared<SavedPlayer>();
  ComposedWorld w([&](host::ServiceCollection& s) {
    s.AddInstance<IPlayerTemplate>(templ);
    s.AddInstance<IPlayerEntityProvider>(saved);
  });
  // Both ids are needed to build a save that mixes an ordinary entity with the player's scope
  // entity.
  const auto player_archetype = w.Get<mp::DefaultPlayerArchetypeRegistration>()->Id();
  const auto world_archetype = w.Get<mp::DefaultWorldArchetypeRegistration>()->Id();
  // The save holds another entity first, then the player scope entity.
  saved->saved = {w.Manager().CreateNetworkedEntity(world_archetype, {}, std::nullopt, PlayerId(4)).entity,
                  w.Manager().CreateNetworkedEntity(player_archetype, {}, std::nullopt, PlayerId(4)).entity};
  ServerState& state = w.State();
  const native::Guid user = native::Guid::NewGuid();

  ASSERT_TRUE(state.ConnectWork(PlayerId(4), user));

  // The template is registered, so an empty order means it was passed over because the save
  // returned entities.
  EXPECT_TRUE(order.empty());
  ASSERT_EQ(saved->asked.size(), 1u);
  // Compares the whole context by value: the player, the user's guid and the server scope handed
  // to the provider.
  EXPECT_EQ(saved->asked[0], (PlayerConnectContext{PlayerId(4), user, state.ServerScope()}));
  ASSERT_NE(state.TryGetPlayerEntry(PlayerId(4)), nullptr);
  // The scope entity is the second of the two saved ones. Taking the first entity of the save as
  // the scope would fail here.
  EXPECT_EQ(state.TryGetPlayerEntry(PlayerId(4))->ScopeEntity, saved->saved[1]);
}

class WrongScopeTemplate final : public IPlayerScopeTemplate {
 public:
  // Takes a reference to the pointer, not its value, because the template is registered while the
  // world is still being built. The pointer is read only in Create, so it must be set before the
  // first connect.
  explicit WrongScopeTemplate(ComposedWorld*& w) : w_(w) {}
  // Makes a real entity with the right owner but the world archetype. The connect therefore has
  // something to reject and also something to delete.
  ecs::Entity Create(const PlayerConnectContext& c) override {
    return w_->Manager()
        .CreateNetworkedEntity(w_->Get<mp::DefaultWorldArchetypeRegistration>()->Id(), {}, std::nullopt,
                               c.Player)
        .entity;
  }

 private:
  ComposedWorld*& w_;
};

// A connect that fails leaves nothing behind: the entities it made are
// deleted, one Error is logged, the player has no entry and is refused (its
// later disconnect and area events are quiet).
TEST(ServerState, AFailedConnectIsUndoneLoggedOnceAndRefused) {
  // One case fails at the scope entity, the other in the second template, when the scope entity
  // and the first template's entity have already been asked for. Both must end in the same state.
  struct Case {
    const char* name;
    bool wrong_scope;
    bool template_fails;
    const char* error;
  };
  const Case cases[] = {
      {"scope template of another archetype", true, false,
       "The player scope template must create the player archetype."},
      {"second template throws", false, true, "template second failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> order;
    auto first = std::make_shared<CountingTemplate>(order, "first", false);
    auto second = std::make_shared<CountingTemplate>(order, "second", c.template_fails);
    // Null while the world is being composed and set straight after; the registered template sees
    // the change through its reference.
    ComposedWorld* self = nullptr;
    ComposedWorld w([&](host::ServiceCollection& s) {
      if (c.wrong_scope) s.AddInstance<IPlayerScopeTemplate>(std::make_shared<WrongScopeTemplate>(self));
      s.AddInstance<IPlayerTemplate>(first);
      s.AddInstance<IPlayerTemplate>(second);
    });
    self = &w;
    first->archetype = second->archetype = w.Get<mp::DefaultWorldArchetypeRegistration>()->Id();
    ServerState& state = w.State();
    // Makes sure the server scope exists before entities are counted. If the connect were the
    // first to ask for it, that entity would stay and the count would not return to its starting
    // value.
    state.ServerScope();
    const int before = w.EntityCount();
    EventLog events(state);
    logging::ScopedLogCapture capture;

    EXPECT_FALSE(state.ConnectWork(PlayerId(5), native::Guid::NewGuid()));

    EXPECT_EQ(w.EntityCount(), before);
    EXPECT_EQ(state.TryGetPlayerEntry(PlayerId(5)), nullptr);
    EXPECT_TRUE(state.ConnectedPlayers().empty());
    int errors = 0;
    for (const auto& r : capture.Records()) {
      // Only errors are counted, and the cause is looked for in the record's exception text, not
      // in its message.
      if (r.level != logging::LogLevel::Error) continue;
      ++errors;
      EXPECT_NE(r.exception.find(c.error), std::string::npos) << r.exception;
    }
    EXPECT_EQ(errors, 1);
    // Entity lines may appear, since entities were made before the failure. The search for
    // "connected" also finds "disconnected", so neither a connect nor a disconnect may have been
    // announced.
    for (const auto& line : events.Take()) EXPECT_EQ(line.find("connected"), std::string::npos) << line;

    // The network server's events for the refused player change nothing.
    state.JoinWork(PlayerId(5), kArea);
    // The state remembers that this player was refused. For a player it has not heard of, the same
    // two calls throw KeyNotFoundException, as DuplicateScopesAndMissingEntriesAreRefused checks.
    state.DisconnectWork(PlayerId(5), transport::DisconnectReason::DisconnectPeerCalled);
    EXPECT_EQ(state.TryGetAreaEntry(kArea), nullptr);
    // The capture has been running since before the connect, so one error in total means the join
    // and the disconnect logged none.
    EXPECT_EQ(CountLines(capture, logging::LogLevel::Error, ""), 1);
  }
}

TEST(ServerState, AReconnectWithALiveEntryKeepsEverything) {
  ComposedWorld w;
  ServerState& state = w.State();
  const native::Guid user = native::Guid::NewGuid();
  ASSERT_TRUE(state.ConnectWork(PlayerId(2), user));
  // Taken before the second connect, to prove that the entry's scope entity is kept and not
  // replaced by a new one.
  const ecs::Entity scope = state.TryGetPlayerEntry(PlayerId(2))->ScopeEntity;
  const int entities = w.EntityCount();
  std::vector<ecs::Entity> connected;
  // Added after the first connect, so the vector holds only what the second one raises.
  state.OnPlayerConnected.Add([&](PlayerId, const ecs::Entity& e) { connected.push_back(e); });
  logging::ScopedLogCapture capture;

  ASSERT_TRUE(state.ConnectWork(PlayerId(2), user));

  // A reconnect is still announced, once, and with the scope entity from the first connect.
  EXPECT_EQ(connected, std::vector<ecs::Entity>{scope});
  EXPECT_EQ(w.EntityCount(), entities);
  EXPECT_EQ(CountLines(capture, logging::LogLevel::Warning, "reconnected while its session is live"), 1);
}

TEST(ServerState, JoinAndLeaveOrderTheirEventsAndTheMasterFollows) {
  ComposedWorld w;
  ServerState& state = w.State();
  state.ConnectWork(PlayerId(1), native::Guid::NewGuid());
  state.ConnectWork(PlayerId(2), native::Guid::NewGuid());
  // Built after both connects, so their lines are not among the expected ones.
  EventLog events(state);
  // What the leaving subscribers see: still in the area.
  std::vector<bool> in_area_while_leaving;
  state.OnPlayerLeavingArea.Add(
      [&](PlayerId p, const AreaId& a) { in_area_while_leaving.push_back(state.IsInArea(p, a)); });

  state.JoinWork(PlayerId(1), kArea);
  state.JoinWork(PlayerId(2), kArea);
  const auto* area = state.TryGetAreaEntry(kArea);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->Players, (std::vector<PlayerId>{PlayerId(1), PlayerId(2)}));
  EXPECT_EQ(area->ScopeEntity.GetComponent<mp::AreaScopeComponent>().Area(), kArea);
  // The first player to join becomes the area's master, and the second join leaves that as it is.
  EXPECT_EQ(area->ScopeEntity.GetComponent<mp::AreaScopeComponent>().Master(), PlayerId(1));
  EXPECT_EQ(state.TryGetPlayerEntry(PlayerId(2))->Area, kArea);
  // Two joins but a single area+ line: the first join creates the area before its player is
  // announced as joined, and the second finds it there.
  EXPECT_EQ(events.Take(),
            (std::vector<std::string>{"area+ " + kArea.ToString(), "joined " + P(1), "joined " + P(2)}));

  // Player 1 is the master and goes first. The area still holds player 2, so it stays, no area-
  // line appears and the master passes to player 2.
  state.LeaveWork(PlayerId(1), kArea);
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"leaving " + P(1), "left " + P(1)}));
  EXPECT_EQ(state.TryGetAreaEntry(kArea)->ScopeEntity.GetComponent<mp::AreaScopeComponent>().Master(),
            PlayerId(2));
  EXPECT_FALSE(state.TryGetPlayerEntry(PlayerId(1))->Area.has_value());

  // The handle is copied while the area still exists; after the last leave the entry is gone and
  // only this copy can show that the entity was deleted.
  const ecs::Entity scope = state.TryGetAreaEntry(kArea)->ScopeEntity;
  state.LeaveWork(PlayerId(2), kArea);
  // The area is deleted only after its last player has been announced as left, so subscribers to
  // the leave events can still look it up.
  EXPECT_EQ(events.Take(),
            (std::vector<std::string>{"leaving " + P(2), "left " + P(2), "area- " + kArea.ToString()}));
  EXPECT_EQ(state.TryGetAreaEntry(kArea), nullptr);
  EXPECT_TRUE(state.AreaIds().empty());
  EXPECT_TRUE(scope.IsNull());
  // One value for each of the two leaves. Both are true, so the player is taken out of the area
  // after the leaving event and not before it.
  EXPECT_EQ(in_area_while_leaving, (std::vector<bool>{true, true}));
}

TEST(ServerState, CellWorkActivatesBeforeItDeactivatesAndNeverTwice) {
  ComposedWorld w;
  ServerState& state = w.State();
  state.ConnectWork(PlayerId(1), native::Guid::NewGuid());
  state.JoinWork(PlayerId(1), kArea);
  EventLog events(state);
  const CellId a = Cell("a"), b = Cell("b"), c = Cell("c");

  const CellId first[] = {a, b};
  // The second argument lists the cells to deactivate, the third the cells to activate.
  state.CellWork(PlayerId(1), {}, first);
  // Cells are handled one at a time: each is created and then activated before the next one is
  // looked at, so the lines come in pairs.
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"cell+ " + C("a"), "on " + P(1) + " " + C("a"),
                                                     "cell+ " + C("b"), "on " + P(1) + " " + C("b")}));
  const auto* cell = state.TryGetCellEntry(FullCellId(kArea, a));
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->ScopeEntity.GetComponent<mp::CellScopeComponent>().Cell(), FullCellId(kArea, a));
  EXPECT_EQ(cell->ScopeEntity.GetComponent<mp::CellScopeComponent>().Master(), PlayerId(1));
  // A cell's scope entity points at the scope entity of its area, which ties the two together in
  // the entity world.
  EXPECT_EQ(cell->ScopeEntity.GetComponent<mp::InParentAreaScopeComponent>().Area,
            state.TryGetAreaEntry(kArea)->ScopeEntity);

  // b stays, a repeated activation is none, a goes, c comes (before a goes);
  // a cell the player never had active raises no deactivation.
  const CellId second[] = {b, c, b};
  // b stands in both lists, and the activation wins: it stays active and gets neither an on nor an
  // off line.
  const CellId dropped[] = {a, b, Cell("never")};
  state.CellWork(PlayerId(1), dropped, second);
  // From {a, b} active, c is created and switched on first, then a is switched off. Player 1 was
  // the only one in a, so the empty cell is deleted at once.
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"cell+ " + C("c"), "on " + P(1) + " " + C("c"),
                                                     "off " + P(1) + " " + C("a"), "cell- " + C("a")}));
  // The player's own list does have an order: b has been active longest, and c was added behind
  // it.
  EXPECT_EQ(state.ActiveCellsOf(PlayerId(1)),
            (std::vector<FullCellId>{FullCellId(kArea, b), FullCellId(kArea, c)}));
  // The list keeps no order of its own.
  std::vector<std::string> listed;
  for (const FullCellId& id : state.CellIds()) listed.push_back(id.Cell().ToString());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{C("b"), C("c")}));
}

TEST(ServerState, CellWorkOfAPlayerInNoAreaLogsOneErrorAndChangesNothing) {
  ComposedWorld w;
  ServerState& state = w.State();
  state.ConnectWork(PlayerId(1), native::Guid::NewGuid());
  logging::ScopedLogCapture capture;
  const CellId cells[] = {Cell("a")};
  state.CellWork(PlayerId(1), {}, cells);
  // Player 9 has not connected at all. Unlike a join, cell work for an unknown player is logged
  // and ignored instead of throwing.
  state.CellWork(PlayerId(9), {}, cells);
  // One line for each of the two players: the limit on repeated lines does not merge those of
  // different players.
  EXPECT_EQ(
      CountLines(capture, logging::LogLevel::Error, "changed active cells but is not in any area, ignoring"),
      2);
  EXPECT_TRUE(state.CellIds().empty());
}

// Fault: a disconnecting player stayed in its cells' player lists, so the
// cells never emptied and their master could stay with a player who is gone.
TEST(ServerState, ADisconnectLeavesItsCellsAndAreaBeforeItIsAnnounced) {
  ComposedWorld w;
  ServerState& state = w.State();
  for (int p : {1, 2}) {
    state.ConnectWork(PlayerId(static_cast<std::uint16_t>(p)), native::Guid::NewGuid());
    state.JoinWork(PlayerId(static_cast<std::uint16_t>(p)), kArea);
  }
  // Player 1 is alone in a and shares b with player 2, so one disconnect covers both a cell that
  // empties and a cell that lives on.
  const CellId shared[] = {Cell("a"), Cell("b")};
  const CellId own[] = {Cell("b")};
  state.CellWork(PlayerId(1), {}, shared);
  state.CellWork(PlayerId(2), {}, own);
  EventLog events(state);
  std::vector<PlayerId> cell_b_players_at_disconnect;
  // Reads b's player list at the moment the disconnect is announced. Checking the list only after
  // the call could not show that the clean-up came first.
  state.OnPlayerDisconnected.Add([&](PlayerId, const ecs::Entity&, transport::DisconnectReason) {
    cell_b_players_at_disconnect = state.TryGetCellEntry(FullCellId(kArea, Cell("b")))->Players;
  });
  const ecs::Entity scope = state.TryGetPlayerEntry(PlayerId(1))->ScopeEntity;

  // Player 1 goes without the network server's leave (or its cells' change).
  state.DisconnectWork(PlayerId(1), transport::DisconnectReason::Timeout);

  // a loses its only player and is deleted. b and the area still hold player 2, so there is no
  // cell- line for b and no area- line. The disconnect comes last, after the cells and the area
  // have been left.
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"off " + P(1) + " " + C("a"), "cell- " + C("a"),
                                                     "off " + P(1) + " " + C("b"), "leaving " + P(1),
                                                     "left " + P(1), "disconnected " + P(1)}));
  EXPECT_EQ(cell_b_players_at_disconnect, std::vector<PlayerId>{PlayerId(2)});
  const auto* b = state.TryGetCellEntry(FullCellId(kArea, Cell("b")));
  // Player 1 was first into both b and the area and so their master; player 2 must have taken over
  // both.
  EXPECT_EQ(b->ScopeEntity.GetComponent<mp::CellScopeComponent>().Master(), PlayerId(2));
  EXPECT_EQ(state.TryGetAreaEntry(kArea)->ScopeEntity.GetComponent<mp::AreaScopeComponent>().Master(),
            PlayerId(2));
  EXPECT_EQ(state.TryGetPlayerEntry(PlayerId(1)), nullptr);
  EXPECT_EQ(state.ConnectedPlayers(), std::vector<PlayerId>{PlayerId(2)});
  EXPECT_TRUE(scope.IsNull());
}

// Fault: deleting an area left its cells' entries pointing at deleted entities.
TEST(ServerState, DeletingAnAreaRemovesItsCellsToo) {
  ComposedWorld w;
  ServerState& state = w.State();
  state.ConnectWork(PlayerId(1), native::Guid::NewGuid());
  state.JoinWork(PlayerId(1), kArea);
  state.JoinWork(PlayerId(1), kOther);  // the network server never does this; the tables allow it
  const CellId cells[] = {Cell("kept"), Cell("dropped")};
  // The cells are created under kOther, the area joined last, as the lookup of the kept cell below
  // shows.
  state.CellWork(PlayerId(1), {}, cells);
  // The kept cell survives being empty; the area does not.
  const ecs::Entity kept = state.TryGetCellEntry(FullCellId(kOther, Cell("kept")))->ScopeEntity;
  // A local copy of the component is changed and then added back to the entity. Set to true, it
  // holds the cell back from deletion when its last player goes, whatever its name suggests.
  auto keep = kept.GetComponent<mp::EmptyScopeDeletionComponent>();
  keep.SetEnabled(true);
  kept.AddComponent(keep);
  // Empties both cells. The one called dropped is deleted here, before the event log is built, so
  // it has no line in the expected events.
  state.CellWork(PlayerId(1), cells, {});
  ASSERT_NE(state.TryGetCellEntry(FullCellId(kOther, Cell("kept"))), nullptr);
  EventLog events(state);

  state.LeaveWork(PlayerId(1), kOther);

  // The area- line comes before the cell- line, so a subscriber to OnAreaDeleted is told of the
  // area before it hears about the cells that go with it.
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"leaving " + P(1), "left " + P(1),
                                                     "area- " + kOther.ToString(), "cell- " + C("kept")}));
  EXPECT_EQ(state.TryGetCellEntry(FullCellId(kOther, Cell("kept"))), nullptr);
  EXPECT_TRUE(state.CellIds().empty());
  EXPECT_TRUE(kept.IsNull());
  // The player joined kArea and did not leave it, so deleting kOther must not touch it.
  EXPECT_NE(state.TryGetAreaEntry(kArea), nullptr);
}

// A join the world cannot make (an area without a name has no scope and no
// save slot) records nothing, and the player's leave and disconnect still
// take it whole.
TEST(ServerState, AJoinThatCannotBeMadeLeavesThePlayerWhole) {
  ComposedWorld w;
  ServerState& state = w.State();
  state.ConnectWork(PlayerId(3), native::Guid::NewGuid());
  const std::size_t areas = state.Areas().size();
  logging::ScopedLogCapture capture;
  EXPECT_NO_THROW(state.JoinWork(PlayerId(3), AreaId()));
  EXPECT_FALSE(state.TryGetPlayerEntry(PlayerId(3))->Area.has_value());
  EXPECT_EQ(state.Areas().size(), areas);
  EXPECT_EQ(CountLines(capture, logging::LogLevel::Warning, "an area without a name"), 1);
  const CellId nameless[] = {CellId()};
  // The player is put in a real area first, so that the cell work is turned down for the nameless
  // cell and not for want of an area.
  state.JoinWork(PlayerId(3), kArea);
  state.CellWork(PlayerId(3), {}, nameless);
  EXPECT_TRUE(state.ActiveCellsOf(PlayerId(3)).empty());
  // A leave that names another area than the player's own changes nothing, so the player is still
  // in kArea afterwards.
  EXPECT_NO_THROW(state.LeaveWork(PlayerId(3), AreaId()));
  EXPECT_TRUE(state.IsInArea(PlayerId(3), kArea));
  EXPECT_NO_THROW(state.DisconnectWork(PlayerId(3), transport::DisconnectReason::Timeout));
  EXPECT_EQ(state.TryGetPlayerEntry(PlayerId(3)), nullptr);
  EXPECT_TRUE(state.ConnectedPlayers().empty());
  EXPECT_FALSE(state.IsInArea(PlayerId(3), kArea));
  // The nameless area and cell are turned down without an error, and neither the leave nor the
  // disconnect after them logs one.
  EXPECT_EQ(CountLines(capture, logging::LogLevel::Error, ""), 0);
}

TEST(ServerState, DuplicateScopesAndMissingEntriesAreRefused) {
  ComposedWorld w;
  ServerState& state = w.State();
  // Creates the area directly, with no player in it; it still counts as existing for the calls
  // below.
  state.CreateAreaScopeEntity(kArea);
  // A try block in place of EXPECT_THROW, so the message can be compared word for word.
  // ADD_FAILURE catches the case where nothing is thrown.
  try {
    state.CreateAreaScopeEntity(kArea);
    ADD_FAILURE();
  } catch (const InvalidOperationException& ex) {
    EXPECT_EQ(std::string(ex.what()),
              "Area entity for " + kArea.ToString() + " already exists. Cannot create a duplicate.");
  }
  const FullCellId cell(kArea, Cell("a"));
  state.CreateCellScopeEntity(cell);
  // Two different causes give the same message: the first cell exists already, and the second
  // names kOther, which was not created.
  for (const FullCellId& bad : {cell, FullCellId(kOther, Cell("a"))}) {
    try {
      state.CreateCellScopeEntity(bad);
      ADD_FAILURE();
    } catch (const InvalidOperationException& ex) {
      EXPECT_EQ(std::string(ex.what()),
                "Cell entity for " + bad.ToString() +
                    " already exists or parent area does not exist. Cannot create a duplicate.");
    }
  }
  // Player 7 has neither connected nor been refused, so both calls throw. Once connected, a leave
  // of the wrong area is merely ignored.
  EXPECT_THROW(state.JoinWork(PlayerId(7), kArea), KeyNotFoundException);
  EXPECT_THROW(state.DisconnectWork(PlayerId(7), transport::DisconnectReason::Timeout), KeyNotFoundException);
  state.ConnectWork(PlayerId(7), native::Guid::NewGuid());
  // A leave of an area the player is not in changes nothing.
  EXPECT_NO_THROW(state.LeaveWork(PlayerId(7), kOther));
  EXPECT_FALSE(state.TryGetPlayerEntry(PlayerId(7))->Area.has_value());
}

TEST(ServerState, SendToGlobalOthersWarnsOnlyForAPlayerWhoIsNotConnected) {
  ComposedWorld w;
  ServerState& state = w.State();
  logging::ScopedLogCapture capture;
  transport::NetDataWriter packet;
  packet.Put(std::uint8_t{1});
  // The server's own id has no peer to leave out, yet it is a proper sender, so no warning is due.
  // Player 8 is just not connected and gets one.
  state.SendToGlobalOthers(PlayerId::Server, packet, DeliveryMethod::ReliableOrdered);
  EXPECT_EQ(CountLines(capture, logging::LogLevel::Warning, "Peer ID not found"), 0);
  state.SendToGlobalOthers(PlayerId(8), packet, DeliveryMethod::ReliableOrdered);
  EXPECT_EQ(
      CountLines(capture, logging::LogLevel::Warning, "Peer ID not found for PlayerId[8], sending to all"),
      1);
}

// Events from the transport's threads only queue: the work runs on the
// owner thread, in the order of the events, whatever their kinds.
TEST(ServerState, NetworkEventsFromOtherThreadsWaitForTheOwnerThreadInOrder) {
  ComposedWorld w;
  ServerState& state = w.State();
  // Makes this thread the owner, so that whatever the transport thread raises has to be queued.
  w.Binding().BindToCurrentThread();
  EventLog events(state);
  RelayServer& relay = w.Relay();
  const CellId cells[] = {Cell("a")};
  std::thread transport([&] {
    // The relay's state lock is held across all seven raises, and its context is used only under
    // it.
    auto lock = relay.LockState();
    NetworkThreadContext& context = relay.Context();
    relay.OnPlayerConnected.Raise(context, PlayerId(1), native::Guid::NewGuid());
    relay.OnPlayerJoinedArea.Raise(context, PlayerId(1), kArea);
    // The cell is switched on here and off in the next raise. If the works ran out of order, for
    // instance grouped by kind, the on and off lines below would not come out as expected.
    relay.OnActiveCellsChanged.Raise(context, PlayerId(1), std::span<const CellId>(),
                                     std::span<const CellId>(cells));
    relay.OnActiveCellsChanged.Raise(context, PlayerId(1), std::span<const CellId>(cells),
                                     std::span<const CellId>());
    relay.OnPlayerLeftArea.Raise(context, PlayerId(1), kArea);
    relay.OnPlayerJoinedArea.Raise(context, PlayerId(1), kOther);
    relay.OnPlayerDisconnected.Raise(context, PlayerId(1), native::Guid(),
                                     transport::DisconnectReason::Timeout);
  });
  transport.join();
  // Read after the join, so the other thread has finished and the empty list means that no work
  // ran on it.
  EXPECT_TRUE(events.lines.empty());
  // One queued work for each raise: a connect, two joins, two cell changes, a leave and a
  // disconnect.
  EXPECT_EQ(state.QueuedWorkCount(), 7u);

  w.Binding().RunQueuedActions();

  // The last leave was not raised by anyone. The player is still in kOther when the disconnect
  // runs, so the disconnect itself produces the leaving, left and area- lines before it is
  // announced.
  EXPECT_EQ(events.Take(),
            (std::vector<std::string>{"entity " + P(1), "connected " + P(1), "area+ " + kArea.ToString(),
                                      "joined " + P(1), "cell+ " + C("a"), "on " + P(1) + " " + C("a"),
                                      "off " + P(1) + " " + C("a"), "cell- " + C("a"), "leaving " + P(1),
                                      "left " + P(1), "area- " + kArea.ToString(),
                                      "area+ " + kOther.ToString(), "joined " + P(1), "leaving " + P(1),
                                      "left " + P(1), "area- " + kOther.ToString(), "disconnected " + P(1)}));
  EXPECT_EQ(state.QueuedWorkCount(), 0u);
  w.Binding().Unbind();
}

// An event raised by a subscriber while a work runs waits for that work.
TEST(ServerState, AnEventRaisedInsideAWorkRunsAfterIt) {
  ComposedWorld w;
  ServerState& state = w.State();
  RelayServer& relay = w.Relay();
  std::vector<std::string> order;
  // The raise sits between two entries. Had the join run at once, "joined" would stand between
  // "connected" and "connected done".
  state.OnPlayerConnected.Add([&](PlayerId p, const ecs::Entity&) {
    order.push_back("connected");
    if (p == PlayerId(1)) relay.OnPlayerJoinedArea.Raise(relay.Context(), p, kArea);
    order.push_back("connected done");
  });
  state.OnPlayerJoinedArea.Add([&](PlayerId, const AreaId&) { order.push_back("joined"); });
  relay.OnPlayerConnected.Raise(relay.Context(), PlayerId(1), native::Guid::NewGuid());
  // Raised under the network lock, the work waits for the loop's queued actions.
  EXPECT_TRUE(order.empty());
  // A single call runs the connect and also the join that was queued while the connect was
  // running.
  w.Binding().RunQueuedActions();
  EXPECT_EQ(order, (std::vector<std::string>{"connected", "connected done", "joined"}));
}

TEST(ServerState, TheServerScopeIsMadeOnceAndOnlyOnTheOwnerThread) {
  ComposedWorld w;
  ServerState& state = w.State();
  const ecs::Entity scope = state.ServerScope();
  EXPECT_TRUE(scope.HasTag<mp::ScopeEntityTag>());
  EXPECT_TRUE(scope.HasTag<mp::ServerScopeTag>());
  // Later calls return the entity made by the first one.
  EXPECT_EQ(state.ServerScope(), scope);
  // Before this, the scope was reached with no owner bound. Once a thread is bound, calls from
  // others are turned away.
  w.Binding().BindToCurrentThread();
  bool refused = false;
  std::thread other([&] {
    try {
      state.ServerScope();
    } catch (const InvalidOperationException&) {
      // Written by the other thread and read only after join(), which orders the two, so a plain
      // bool is enough.
      refused = true;
    }
  });
  other.join();
  EXPECT_TRUE(refused);
  w.Binding().Unbind();
}

TEST(ServerState, PlayerBindingsAndEntityStateReadTheTables) {
  ComposedWorld w;
  ServerState& state = w.State();
  // Connected out of numerical order on purpose, so the result below shows join order and not
  // sorted ids.
  for (int p : {3, 1, 2}) {
    state.ConnectWork(PlayerId(static_cast<std::uint16_t>(p)), native::Guid::NewGuid());
    state.JoinWork(PlayerId(static_cast<std::uint16_t>(p)), kArea);
  }
  auto& bindings = *w.Get<PlayerApiBindings>();
  std::uint16_t buffer[3] = {0, 0, 0};
  // The buffer has room for two but the area holds three. The call returns the number needed and
  // leaves the buffer as it was, so a caller can ask again with enough room.
  EXPECT_EQ(bindings.GetAreaPlayers(buffer, 2, kArea), 3);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(bindings.GetAreaPlayers(buffer, 3, kArea), 3);
  EXPECT_EQ(std::vector<std::uint16_t>(buffer, buffer + 3), (std::vector<std::uint16_t>{3, 1, 2}));
  // A cell that does not exist counts as having no players and is no error.
  EXPECT_EQ(bindings.GetCellPlayers(buffer, 3, FullCellId(kArea, Cell("x"))), 0);

  auto& entity_state = *w.Get<ServerNetworkedEntityState>();
  const auto archetype = w.Get<mp::DefaultWorldArchetypeRegistration>()->Id();
  auto made = entity_state.CreateNetworkedPlayerEntity(archetype, PlayerId(1));
  ASSERT_TRUE(made.has_value());
  // An entity made for a player is placed in that player's scope entity.
  EXPECT_EQ(made->GetComponent<mp::InScopeComponent>().Scope,
            state.TryGetPlayerEntry(PlayerId(1))->ScopeEntity);
  logging::ScopedLogCapture capture;
  // For a player without an entry the result is empty and a warning is logged; nothing is thrown.
  EXPECT_FALSE(entity_state.CreateNetworkedPlayerEntity(archetype, PlayerId(9)).has_value());
  EXPECT_EQ(
      CountLines(
          capture, logging::LogLevel::Warning,
          "Attempted to create a networked entity for player PlayerId[9] but the player does not exist."),
      1);
}

TEST(PlayerConnectContext, PrintsItsMembersInOrderAndComparesByValue) {
  ComposedWorld w;
  const ecs::Entity scope = w.State().ServerScope();
  // The 'D' format is the 32 digits in hyphenated groups. The result is dereferenced at once, so
  // the literal must be a valid guid of that form.
  const native::Guid user = *native::Guid::TryParseExact("0f8fad5b-d9cb-469f-a165-70867728950e", 'D');
  const PlayerConnectContext c{PlayerId(12), user, scope};
  EXPECT_EQ(c.ToString(),
            "PlayerConnectContext { Player = PlayerId[12], UserGuid = 0f8fad5b-d9cb-469f-a165-70867728950e, "
            "ServerScope = " +
                scope.ToString() + " }");
  EXPECT_EQ(c, (PlayerConnectContext{PlayerId(12), user, scope}));
  // Equal contexts must have equal hashes, or they could not serve as keys in an unordered
  // container.
  EXPECT_EQ(std::hash<PlayerConnectContext>{}(c), std::hash<PlayerConnectContext>{}(PlayerConnectContext{c}));
  EXPECT_FALSE(c == (PlayerConnectContext{PlayerId(13), user, scope}));
}

}  // namespace
}  // namespace halvern::relay::server

namespace halvern::relay::server {
namespace {

// A client names areas and cells freely, and a retained scope never goes:
// the world's tables stop at their bounds, and what a client causes is
// logged about once a second.
TEST(ServerState, ClientsCannotGrowTheWorldWithoutBoundOrFloodTheLog) {
  // With retention on, areas stay when they empty, so the table can really fill up.
  ComposedWorld w([](host::ServiceCollection& s) {
    s.AddInstance(std::make_shared<ScopeRetentionOptions>(ScopeRetentionOptions{true}));
  });
  ServerState& state = w.State();
  state.ConnectWork(PlayerId(1), native::Guid::NewGuid());
  logging::ScopedLogCapture capture;
  const CellId cells[] = {Cell("a")};
  // Fifty equal mistakes from one player give a single line. The loop has to finish well within
  // the time the limit covers for that to hold.
  for (int i = 0; i < 50; ++i) state.CellWork(PlayerId(1), {}, cells);
  EXPECT_EQ(CountLines(capture, logging::LogLevel::Error, "changed active cells but is not in any area"), 1);

  // Starts from the current size, so the table ends at exactly kMaxAreas. It is empty at first
  // here, which makes the first name "area 0", the area joined at the end.
  for (std::size_t i = state.Areas().size(); i < ServerState::kMaxAreas; ++i)
    state.CreateAreaScopeEntity(AreaId("area " + std::to_string(i), false));
  const AreaId one_more("one more", false);
  // The refusal is not thrown to the caller: the table keeps its size and the player remains in no
  // area.
  state.JoinWork(PlayerId(1), one_more);
  state.JoinWork(PlayerId(1), AreaId("and another", false));
  EXPECT_EQ(state.Areas().size(), ServerState::kMaxAreas);
  EXPECT_FALSE(state.TryGetPlayerEntry(PlayerId(1))->Area.has_value());
  // One line for both refusals, with the count and who holds the table.
  EXPECT_EQ(CountLines(capture, logging::LogLevel::Warning, "areas, as many as it may; 1 refused"), 1);
  // The line is written at the first refusal, hence "1 refused". The second is only counted and
  // adds no line of its own.
  EXPECT_EQ(CountLines(capture, logging::LogLevel::Warning, "refused"), 1);
  // A known area still takes the player.
  state.JoinWork(PlayerId(1), AreaId("area 0", false));
  EXPECT_TRUE(state.IsInArea(PlayerId(1), AreaId("area 0", false)));
}

// Many players may meet a full table: one line a minute at most, with the
// count of refusals and the accounts whose players made the most of it.
TEST(ServerState, AFullTableIsLoggedOnceAMinuteNamingWhoFilledIt) {
  ComposedWorld w([](host::ServiceCollection& s) {
    s.AddInstance(std::make_shared<ScopeRetentionOptions>(ScopeRetentionOptions{true}));
  });
  ServerState& state = w.State();
  const native::Guid filler = native::Guid::NewGuid();
  state.ConnectWork(PlayerId(1), filler);
  state.ConnectWork(PlayerId(2), native::Guid::NewGuid());
  // Stops three short of the bound, leaving just enough room for the areas player 1 is about to
  // ask for.
  for (std::size_t i = state.Areas().size(); i < ServerState::kMaxAreas - 3; ++i)
    state.CreateAreaScopeEntity(AreaId("area " + std::to_string(i), false));
  RelayServer& relay = w.Relay();
  NetworkThreadContext& context = relay.Context();
  // Player 1's own areas, as the network server raises its joins.
  for (int i = 0; i < 3; ++i)
    relay.OnPlayerJoinedArea.Raise(context, PlayerId(1), AreaId("mine " + std::to_string(i), false));
  w.Binding().RunQueuedActions();
  ASSERT_EQ(state.Areas().size(), ServerState::kMaxAreas);
  // Counts the scopes created by this player's own joins. Those made directly in the loop above
  // belong to no player and are not in the number.
  EXPECT_EQ(state.HeldScopesOf(PlayerId(1)), 3);
  // Starts after the table is full, so only what the refused joins cause is captured.
  logging::ScopedLogCapture capture;
  for (int i = 0; i < 5; ++i)
    relay.OnPlayerJoinedArea.Raise(context, PlayerId(2), AreaId("late " + std::to_string(i), false));
  w.Binding().RunQueuedActions();
  EXPECT_EQ(state.Areas().size(), ServerState::kMaxAreas);
  EXPECT_FALSE(state.TryGetPlayerEntry(PlayerId(2))->Area.has_value());
  // Five joins are refused, but the line comes at the first one and so reports 1.
  EXPECT_EQ(CountLines(capture, logging::LogLevel::Warning, "as many as it may; 1 refused"), 1);
  // The line gives the account of the player who made the most areas with their number, here
  // player 1's three, and not the account of player 2, who was refused.
  EXPECT_EQ(CountLines(capture, logging::LogLevel::Warning, filler.ToString() + " (3)"), 1);
  EXPECT_EQ(CountLines(capture, logging::LogLevel::Warning, "as many as it may"), 1);
}

TEST(ServerState, ScopesAPlayerAsksForAreLoggedAboutOnceASecond) {
  ComposedWorld w;
  ServerState& state = w.State();
  state.ConnectWork(PlayerId(1), native::Guid::NewGuid());
  RelayServer& relay = w.Relay();
  NetworkThreadContext& context = relay.Context();
  // Asks for Information explicitly, since the lines counted below are of that level.
  logging::ScopedLogCapture capture(logging::LogLevel::Information);
  // As the network server raises them for a client hopping between areas.
  for (int i = 0; i < 30; ++i) {
    // A new name each time, so each round creates an area and a cell and then deletes both when
    // the player goes: sixty scopes for the one line expected below.
    const AreaId area("hop " + std::to_string(i), false);
    const CellId cells[] = {Cell("c")};
    relay.OnPlayerJoinedArea.Raise(context, PlayerId(1), area);
    relay.OnActiveCellsChanged.Raise(context, PlayerId(1), std::span<const CellId>(),
                                     std::span<const CellId>(cells));
    relay.OnActiveCellsChanged.Raise(context, PlayerId(1), std::span<const CellId>(cells),
                                     std::span<const CellId>());
    relay.OnPlayerLeftArea.Raise(context, PlayerId(1), area);
  }
  w.Binding().RunQueuedActions();
  EXPECT_TRUE(state.AreaIds().empty());
  // One line for the player's areas and cells together (one kind).
  EXPECT_EQ(CountLines(capture, logging::LogLevel::Information, "is new: created and seeded in"), 1);
  // The server's own scopes are all logged.
  state.CreateAreaScopeEntity(AreaId("server's", false));
  // Two areas created directly, in quick succession, give two more lines, which takes the count
  // from 1 to 3. The limit covers only scopes that a player asked for.
  state.CreateAreaScopeEntity(AreaId("server's too", false));
  EXPECT_EQ(CountLines(capture, logging::LogLevel::Information, "is new: created and seeded in"), 3);
}

}  // namespace
}  // namespace halvern::relay::server
