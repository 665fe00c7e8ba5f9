/*
 * Checks how change records are found for an entity and how they decide whether a client's delta
 * is applied. The tracking store is built over a real entity store and looks records up there by
 * entity id. The first test covers the lookup and its two error messages; the second sends deltas
 * through the write context, which hands the tracking store and the observed time to the
 * component's read.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/ChangeTrackingStore.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "kelpie/ecs/Ecs.hpp"

using namespace halvern;
using namespace halvern::api;
using namespace halvern::api::multiplayer;
using namespace kelpie::engine::ecs;
using halvern::relay::server::conflict_resolution::ChangeTrackingStore;

namespace {
// Registers the types once per process and returns the resulting schema; the change record is a
// component of its own and needs its own registration.
const EntitySchema& Schema() {
  static std::once_flag once;
  static NativeAOT aot;
  std::call_once(once, [] {
    aot.RegisterComponent<PlayerSaveStatusComponent>()
        .RegisterComponent<PlayerSaveStatusComponent::ChangeComponent>()
        .RegisterComponent<EmptyScopeDeletionComponent>();
    SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  });
  return EntitySchemaHolder::Get();
}

class ChangeTrackingStoreTest : public ::testing::Test {
 protected:
  // Members are built in declared order, so Schema() runs before the world is constructed, and the
  // world exists before the tracking store takes it.
  ChangeTrackingStoreTest() : schema_(Schema()), tracking_(world_) {}
  const EntitySchema& schema_;
  EntityStore world_;
  ChangeTrackingStore tracking_;
};
}  // namespace

TEST_F(ChangeTrackingStoreTest, FindsTheRecordAndNamesWhatIsMissing) {
  Entity tracked =
      world_.CreateEntity(PlayerSaveStatusComponent{}, PlayerSaveStatusComponent::ChangeComponent{});
  Entity untracked = world_.CreateEntity(PlayerSaveStatusComponent{});
  // The result refers to the record inside the world, so the 5 written through it is seen again
  // when read from the entity.
  auto& record = tracking_.GetChangeComponent<PlayerSaveStatusComponent::ChangeComponent>(tracked.Id());
  record.IsCompleteLastChanged = 5;
  EXPECT_EQ(tracked.GetComponent<PlayerSaveStatusComponent::ChangeComponent>().IsCompleteLastChanged, 5u);

  try {
    tracking_.GetChangeComponent<PlayerSaveStatusComponent::ChangeComponent>(untracked.Id());
    // FAIL returns from the test and does not throw, so the handler below cannot swallow it.
    FAIL();
  } catch (const InvalidOperationException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Missing change Halvern.Api.Multiplayer.PlayerSaveStatusComponent+ChangeComponent for entity " +
                  std::to_string(untracked.Id()));
  }
  // The id is saved before the entity is deleted, for use in the loop below.
  const int deleted = untracked.Id();
  untracked.DeleteEntity();
  // No live entity: deleted, never allocated (past the node table or
  // negative) and the reserved id 0 all fail alike.
  for (const int id : {deleted, world_.NodeCount(), world_.NodeCount() + 100, -1, 0}) {
    SCOPED_TRACE(id);
    try {
      tracking_.GetChangeComponent<PlayerSaveStatusComponent::ChangeComponent>(id);
      FAIL();
    } catch (const InvalidOperationException& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid entity " + std::to_string(id));
    }
  }
}

TEST_F(ChangeTrackingStoreTest, TrackedReadsStampThroughTheWorld) {
  Entity e = world_.CreateEntity(PlayerSaveStatusComponent{}, PlayerSaveStatusComponent::ChangeComponent{});
  // Applies a client delta of IsComplete observed at the given time.
  auto apply = [&](bool value, std::uint32_t observed) {
    PlayerSaveStatusComponent incoming;
    incoming.SetIsComplete(value);
    // Marked explicitly so that the delta carries the field even when the value equals the default
    // false.
    incoming.SetIsCompleteDirty();
    transport::NetDataWriter w;
    incoming.WriteDelta(w);
    // The scope has to stay alive during the read, which takes the observed time and the tracking
    // store from it.
    auto scope = ComponentWriteContext::EnterServerApplyDelta(9, observed, &tracking_);
    transport::NetDataReader r(w);
    e.GetComponent<PlayerSaveStatusComponent>().ReadDeltaTracking(r, e.Id());
    // Holds for a dropped field too: its bytes must still be consumed, or whatever follows in the
    // packet would be misread.
    EXPECT_TRUE(r.EndOfData());
  };
  apply(true, 7);
  EXPECT_TRUE(e.GetComponent<PlayerSaveStatusComponent>().IsComplete());
  // The record takes the time at which the client observed the field, and the next deltas are
  // compared with this 7.
  EXPECT_EQ(e.GetComponent<PlayerSaveStatusComponent::ChangeComponent>().IsCompleteLastChanged, 7u);
  apply(false, 6);  // an older view of the field is dropped
  EXPECT_TRUE(e.GetComponent<PlayerSaveStatusComponent>().IsComplete());
  apply(false, 7);  // a tie is fresh
  EXPECT_FALSE(e.GetComponent<PlayerSaveStatusComponent>().IsComplete());
}
