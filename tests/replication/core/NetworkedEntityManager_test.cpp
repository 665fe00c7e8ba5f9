/*
 * These tests drive the entity manager through its whole cycle: creating entities locally or from
 * a peer's header, finding them by network id, moving them between scopes and deleting them. Each
 * test builds its own TestWorld, so sequence numbers start afresh and expected ids can be written
 * out as literals. Two signals carry the results: the LocallyCreatedEntityTag marks an entity that
 * still has to be announced, and the delete event tells that a known entity must be retracted. The
 * tests remove the tag by hand where an announcement would have happened, because the outcome of a
 * later move depends on it.
 */
#include "halvern/replication/NetworkedEntityManager.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "CoreTestWorld.hpp"
#include "halvern/logging/LogPipeline.hpp"

namespace halvern::api::multiplayer {
namespace {

using test::kAreaScope;
using test::kCellScope;
using test::kServerScope;
using test::kThing;
using test::TestWorld;

// Keeps the ids of raised delete events in the order they arrive, so tests can check both count
// and sequence. The handler captures this, so a log must stay at one address while it is
// subscribed. Declare it after the world: it is then destroyed before the manager it listens to.
struct DeleteLog {
  std::vector<NetworkId> ids;
  halvern::EventToken token;
  explicit DeleteLog(NetworkedEntityManager& m) {
    token = m.OnEntityDelete().Add([this](NetworkId id, Entity e) {
      // Raised while the entity can still be read.
      EXPECT_TRUE(e.HasComponent<MetadataComponent>());
      ids.push_back(id);
    });
  }
};

TEST(NetworkedEntityManager, LocalCreationDrawsSequentialServerIdsAndMarksForAnnouncement) {
  TestWorld world;
  auto& m = world.Manager();
  auto first = m.CreateNetworkedEntity(kThing, nullptr, std::nullopt, std::nullopt);
  // The owner does not enter into the id: this entity belongs to player 5, yet its id is still the
  // server's next one, sequence 2.
  auto second = m.CreateNetworkedEntity(kThing, nullptr, std::nullopt, PlayerId(5));
  EXPECT_EQ(first.id.ToString(), "NetId[PlayerId.Server, 1]");
  EXPECT_EQ(second.id, NetworkId(2, PlayerId::Server));

  const auto& meta = second.entity.GetComponent<MetadataComponent>();
  EXPECT_EQ(meta.NetId(), second.id);
  EXPECT_EQ(meta.Archetype(), kThing);
  EXPECT_EQ(meta.Owner(), PlayerId(5));  // an explicit owner stays
  EXPECT_EQ(first.entity.GetComponent<MetadataComponent>().Owner(), PlayerId::Server);
  EXPECT_TRUE(first.entity.HasTag<LocallyCreatedEntityTag>());
  // No scope was passed, and that is stored as a missing InScopeComponent rather than as a
  // component with a null scope.
  EXPECT_FALSE(first.entity.HasComponent<InScopeComponent>());
  EXPECT_EQ(world.CreatedLocally(), 2);

  Entity area = world.Scope(kAreaScope);
  Entity in_area = world.Thing(area);
  EXPECT_EQ(in_area.GetComponent<InScopeComponent>().Scope, area);
}

TEST(NetworkedEntityManager, InitRunsAfterTheHeaderAndUnknownArchetypeFails) {
  TestWorld world;
  // The callback receives the batch that creates the entity, so the extra component is already
  // there when the call returns.
  auto created = world.Manager().CreateNetworkedEntity(
      kThing, [](CreateEntityBatch& b) { b.Add(EmptyScopeDeletionComponent{}); }, std::nullopt, std::nullopt);
  EXPECT_TRUE(created.entity.HasComponent<EmptyScopeDeletionComponent>());
  EXPECT_THROW(world.Manager().CreateNetworkedEntity(ArchetypeId(99), nullptr, std::nullopt, std::nullopt),
               ArgumentException);
}

TEST(NetworkedEntityManager, RemoteCreationKeepsThePeersIdAndRefusesADuplicate) {
  TestWorld world;
  auto& m = world.Manager();
  // Sequence 17 was drawn by player 3, so taking it over must leave the local counter at 0.
  const MetadataComponent announced(NetworkId(17, PlayerId(3)), kThing, PlayerId(3));
  auto entity = m.CreateRemoteNetworkedEntity(announced, std::nullopt);
  ASSERT_TRUE(entity.has_value());
  EXPECT_FALSE(entity->HasTag<LocallyCreatedEntityTag>());
  EXPECT_EQ(world.CreatedLocally(), 0);
  EXPECT_EQ(m.LastSequence(), 0u);  // no id drawn

  Entity found;
  ASSERT_TRUE(m.TryGetEntityByNetworkId(NetworkId(17, PlayerId(3)), found));
  EXPECT_EQ(found, *entity);

  // The same id again, under another archetype: refused with a warning, the first stays.
  const MetadataComponent duplicate(NetworkId(17, PlayerId(3)), kAreaScope, PlayerId(4));
  // Capturing starts only after the first creation, so the single record expected below belongs to
  // the refused duplicate.
  logging::ScopedLogCapture capture;
  EXPECT_FALSE(m.CreateRemoteNetworkedEntity(duplicate, std::nullopt).has_value());
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::LogLevel::Warning);
  EXPECT_EQ(records[0].message_template,
            "Network entity {NetId} already exists as entity {EntityId}; refused the remote {Archetype}");
  // Taken after the refusal, this count shows that a lookup neither adds nor removes entities.
  const int count_before_lookup = world.Store().Count();
  ASSERT_TRUE(m.TryGetEntityByNetworkId(NetworkId(17, PlayerId(3)), found));
  EXPECT_EQ(found, *entity);
  // The duplicate named player 4 as owner. Still reading 3 shows that the refusal did not
  // overwrite the first header.
  EXPECT_EQ(found.GetComponent<MetadataComponent>().Owner(), PlayerId(3));
  EXPECT_EQ(world.Store().Count(), count_before_lookup);
}

TEST(NetworkedEntityManager, LookupMissesUnknownDeletedAndStaleIds) {
  TestWorld world;
  auto& m = world.Manager();
  auto created = m.CreateNetworkedEntity(kThing, nullptr, std::nullopt, std::nullopt);
  Entity found;
  EXPECT_FALSE(m.TryGetEntityByNetworkId(NetworkId(99, PlayerId::Server), found));
  // A miss must leave the out parameter null, so a caller that ignores the result does not hold
  // some other entity.
  EXPECT_TRUE(found.IsNull());

  ASSERT_TRUE(m.TryDeleteEntity(created.entity.Id()));
  EXPECT_FALSE(m.TryGetEntityByNetworkId(created.id, found));

  // A new entity may reuse the store id; the old handle stays stale and the
  // old network id is never handed out again.
  auto next = m.CreateNetworkedEntity(kThing, nullptr, std::nullopt, std::nullopt);
  // Deleting sequence 1 does not give it back: the counter moves on to 2.
  EXPECT_EQ(next.id, NetworkId(2, PlayerId::Server));
  EXPECT_TRUE(created.entity.IsNull());
  // Ids that match no entity, negative or far too high, give false instead of an exception.
  EXPECT_FALSE(m.TryDeleteEntity(-1));
  EXPECT_FALSE(m.TryDeleteEntity(12345));
}

TEST(NetworkedEntityManager, SeveralEntitiesUnderOneIdAreReportedNotReturned) {
  TestWorld world;
  auto& m = world.Manager();
  // Only an outside writer can make this; creation does not.
  Entity a = world.Thing(std::nullopt);
  Entity b = world.Thing(std::nullopt);
  // Copied by value so that the argument does not refer into the store while AddComponent writes
  // to it. Afterwards both entities carry the id of the first.
  const MetadataComponent copy = a.GetComponent<MetadataComponent>();
  b.AddComponent(copy);
  Entity found;
  logging::ScopedLogCapture capture;
  // With two matches there is no right answer, so the lookup returns neither, leaves the result
  // null and logs one error.
  EXPECT_FALSE(m.TryGetEntityByNetworkId(a.GetComponent<MetadataComponent>().NetId(), found));
  EXPECT_TRUE(found.IsNull());
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::LogLevel::Error);
  EXPECT_EQ(records[0].message_template,
            "Multiple entities found with NetworkId {NetId}. This should not happen.");
}

TEST(NetworkedEntityManager, MovesBetweenScopesAnnounceAndRetract) {
  TestWorld world;
  auto& m = world.Manager();
  DeleteLog log(m);
  Entity area = world.Scope(kAreaScope);
  Entity hidden = world.Scope(kServerScope);
  Entity thing = world.Thing(area);
  const NetworkId id = thing.GetComponent<MetadataComponent>().NetId();

  // Not announced yet: no event either way.
  m.MoveToScope(thing, hidden);
  // The creation tag was still set when the entity moved, so no peer had been told of it and there
  // was nothing to retract.
  EXPECT_TRUE(log.ids.empty());
  // The tag stays from creation; a server-only scope adds none but removes none.
  thing.RemoveTag<LocallyCreatedEntityTag>();

  m.MoveToScope(thing, area);
  EXPECT_TRUE(log.ids.empty());  // the server-only scope had no players that knew it
  EXPECT_TRUE(thing.HasTag<LocallyCreatedEntityTag>());
  // Stands in for the announcement step. From here on the entity counts as known to the players in
  // the area.
  thing.RemoveTag<LocallyCreatedEntityTag>();  // announced

  // Entering a server-only scope hides an announced entity from its players, so the delete event
  // is raised although the entity lives on under the same id.
  m.MoveToScope(thing, hidden);
  EXPECT_EQ(log.ids, std::vector<NetworkId>{id});
  EXPECT_FALSE(thing.HasTag<LocallyCreatedEntityTag>());
  EXPECT_EQ(thing.GetComponent<InScopeComponent>().Scope, hidden);
  EXPECT_EQ(thing.GetComponent<MetadataComponent>().NetId(), id);  // keeps its id

  // The same scope again: nothing.
  m.MoveToScope(thing, hidden);
  EXPECT_EQ(log.ids.size(), 1u);

  // Out of every scope: into the world, announced there.
  m.MoveToScope(thing, area);
  thing.RemoveTag<LocallyCreatedEntityTag>();
  // Leaving the area for the world does both things at once: the area's players get a retraction,
  // the second event, and the tag is set so that the world hears of it anew.
  m.MoveToScope(thing, std::nullopt);
  EXPECT_EQ(log.ids.size(), 2u);
  EXPECT_FALSE(thing.HasComponent<InScopeComponent>());
  EXPECT_TRUE(thing.HasTag<LocallyCreatedEntityTag>());
}

TEST(NetworkedEntityManager, RefusedMovesChangeNothing) {
  TestWorld world;
  auto& m = world.Manager();
  Entity area = world.Scope(kAreaScope);
  Entity other = world.Scope(kAreaScope);
  Entity thing = world.Thing(area);
  Entity not_scope = world.Thing(std::nullopt);
  // A try block is used instead of EXPECT_THROW because the message text is checked too. FAIL
  // leaves the test if the move is accepted.
  try {
    m.MoveToScope(area, other);
    FAIL() << "no error";
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "Scope entities cannot change scope.");
  }
  try {
    m.MoveToScope(thing, not_scope);
    FAIL() << "no error";
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "Target is not a scope entity.");
  }
  // Both refusals come before any change, so the entity is still linked to its first scope.
  EXPECT_EQ(thing.GetComponent<InScopeComponent>().Scope, area);
  ASSERT_TRUE(m.TryDeleteEntity(not_scope.Id()));
  EXPECT_ANY_THROW(m.MoveToScope(not_scope, area));  // stale handle
}

TEST(NetworkedEntityManager, DeleteHeldByTakesCellsAndTheirEntitiesDeepestFirst) {
  TestWorld world;
  auto& m = world.Manager();
  DeleteLog log(m);
  Entity area = world.Scope(kAreaScope);
  Entity cell = world.Scope(kCellScope, area);
  Entity in_cell = world.Thing(cell);
  Entity in_area = world.Thing(area);
  auto id = [](Entity e) { return e.GetComponent<MetadataComponent>().NetId(); };
  // The ids are read now because the entities cannot be asked once they are deleted.
  const std::vector<NetworkId> expected = {id(in_area), id(in_cell), id(cell)};

  // A scope entity is the server's: refused.
  EXPECT_FALSE(m.TryDeleteEntity(area.Id()));
  EXPECT_TRUE(area.IsAlive());
  EXPECT_TRUE(NetworkedEntityManager::Holds(area));

  std::vector<Entity> found;
  // The root is entered as visited beforehand, so the walk does not collect it: three entities are
  // found, not four.
  std::unordered_set<std::int32_t> visited{area.Id()};
  NetworkedEntityManager::Collect(area, found, visited);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], in_area);  // links through InScopeComponent come first
  EXPECT_EQ(found[1], in_cell);  // then the cell's own dependants before the cell
  EXPECT_EQ(found[2], cell);

  // Empties the scope but keeps the scope entity itself. Events follow the order of Collect, so
  // the cell goes only after the entity inside it.
  m.DeleteHeldBy(area);
  EXPECT_TRUE(area.IsAlive());
  EXPECT_TRUE(in_cell.IsNull() && cell.IsNull() && in_area.IsNull());
  EXPECT_EQ(log.ids, expected);
  EXPECT_FALSE(NetworkedEntityManager::Holds(area));
  m.DeleteHeldBy(area);  // nothing held: nothing happens
  EXPECT_EQ(log.ids.size(), 3u);
}

TEST(NetworkedEntityManager, SilentDeletionsRaiseNothing) {
  TestWorld world;
  auto& m = world.Manager();
  DeleteLog log(m);
  Entity a = world.Thing(std::nullopt);
  Entity b = world.Thing(std::nullopt);
  const NetworkId a_id = a.GetComponent<MetadataComponent>().NetId();
  const Entity both[] = {a, b};
  // The second argument silences the events only: the entities are still deleted and their ids can
  // no longer be found.
  m.DeleteEntities(both, true);
  EXPECT_TRUE(log.ids.empty());
  Entity found;
  EXPECT_FALSE(m.TryGetEntityByNetworkId(a_id, found));
  EXPECT_TRUE(a.IsNull() && b.IsNull());

  Entity c = world.Thing(std::nullopt);
  const Entity one[] = {c};
  m.DeleteEntities(one, false);
  EXPECT_EQ(log.ids.size(), 1u);

  // A whole scope goes silently too.
  Entity area = world.Scope(kAreaScope);
  world.Thing(area);
  // Removes the area together with the entity it holds. The log stays at the one event from the
  // deletion above.
  m.DeleteScopeEntity(area);
  EXPECT_EQ(log.ids.size(), 1u);
  EXPECT_TRUE(area.IsNull());
  Entity thing = world.Thing(std::nullopt);
  EXPECT_THROW(m.DeleteScopeEntity(thing), InvalidOperationException);
}

TEST(NetworkedEntityManager, EntitiesWithoutHeaderAreIgnoredOnDelete) {
  TestWorld world;
  DeleteLog log(world.Manager());
  // Created directly in the store, so it has no MetadataComponent and hence no network id to
  // report. The deletion still succeeds, but without an event.
  Entity plain = world.Store().CreateEntity(EmptyScopeDeletionComponent{});
  ASSERT_TRUE(world.Manager().TryDeleteEntity(plain.Id()));
  EXPECT_TRUE(log.ids.empty());
}

}  // namespace
}  // namespace halvern::api::multiplayer
