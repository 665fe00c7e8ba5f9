// The server's system groups contain a failing system; the mod tick system
// calls the mods' functions under a hold of the world's scheduler; the
// network time system counts world updates.
#include <gtest/gtest.h>

#include "ReplicationTestWorld.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/server/world/replication/SendNetworkTimeSystem.hpp"
#include "halvern/server/world/replication/ServerModSystemsTickSystem.hpp"
#include "halvern/server/world/replication/ServerSystemGroup.hpp"

namespace halvern::relay::server::replication::test {
namespace {

// Fails in both phases of an update, so the group has to contain the playback as well as the
// update itself.
struct Throwing final : ecs::BaseSystem {
  Throwing() : BaseSystem("Throwing") {}
  void OnUpdateGroup() override { throw InvalidOperationException("broken"); }
  void PlaybackCommandBuffers() override { throw InvalidOperationException("broken playback"); }
};
// Counts through references, so the counters must stay alive for as long as the root is updated.
struct Counting final : ecs::BaseSystem {
  explicit Counting(int& updates, int& playbacks)
      : BaseSystem("Counting"), updates_(updates), playbacks_(playbacks) {}
  void OnUpdateGroup() override { ++updates_; }
  void PlaybackCommandBuffers() override { ++playbacks_; }
  int& updates_;
  int& playbacks_;
};

// One counter sits behind the failing system in the same group and another behind the group in the
// root. Both must reach 100, so a failure ends neither the rest of the group nor the rest of the
// update.
TEST(ServerSystemGroup, AFailingSystemLeavesTheOthersRunningAndLogsOncePerSecond) {
  logging::ScopedLogCapture capture(logging::LogLevel::Information);
  ecs::SystemRoot root;
  auto& group = root.Add<ServerSystemGroup>("Send", logging::GetLogger("Test"));
  group.Add<Throwing>();
  int updates = 0, playbacks = 0;
  group.Add<Counting>(updates, playbacks);
  int after = 0, after_playbacks = 0;
  root.Add<Counting>(after, after_playbacks);
  for (int i = 0; i < 100; ++i) root.Update(ecs::UpdateTick{});
  EXPECT_EQ(updates, 100);
  EXPECT_EQ(playbacks, 100);
  EXPECT_EQ(after, 100);
  int lines = 0;
  // Matches the start of the message template, before the system's name is filled in.
  for (const auto& r : capture.Records())
    if (r.message_template.starts_with("System {System} failed")) ++lines;
  EXPECT_EQ(lines, 1);  // the same system's repeats wait a second
}

// The tick functions are plain functions with no state of their own, so they report through these
// globals.
int g_calls = 0;
float g_delta = 0, g_time = 0;
int g_hold = -1;
api::PendingActionSchedulerBase* g_scheduler = nullptr;
void Tick(float delta, float time) {
  ++g_calls;
  g_delta = delta;
  g_time = time;
  // Read during the call, as the hold is gone once the update returns; -1 means that no scheduler
  // was set.
  g_hold = g_scheduler ? g_scheduler->HoldCount() : -1;
}
void OtherTick(float, float) { ++g_calls; }

TEST(ServerModSystemsTick, CallsEachFunctionWithTheGroupsTimingUnderAHold) {
  ecs::SystemRoot root;
  auto& group = root.Add<ServerSystemGroup>("ServerSide", logging::GetLogger("Test"));
  auto& tick = group.Add<ServerModSystemsTickSystem>();
  // Nothing registered, no scheduler: nothing called, no hold.
  root.Update(ecs::UpdateTick{0.25f, 3.0f});
  EXPECT_EQ(g_calls, 0);

  int context = 0;
  api::PendingActionScheduler<int> scheduler(context, logging::GetLogger("Test"));
  scheduler.BindToCurrentThread();
  g_scheduler = &scheduler;
  tick.SetScheduler(&scheduler);
  tick.AddTickFunction(&Tick);
  tick.AddTickFunction(&OtherTick);
  // A function can be registered once only. The refused attempt adds nothing, so the update below
  // makes two calls and not three.
  EXPECT_THROW(tick.AddTickFunction(&Tick), ArgumentException);
  root.Update(ecs::UpdateTick{0.25f, 3.0f});
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(g_delta, 0.25f);
  EXPECT_EQ(g_time, 3.0f);
  EXPECT_EQ(g_hold, 1);
  // The hold was 1 inside the call and is 0 again here, so the system releases what it takes.
  EXPECT_EQ(scheduler.HoldCount(), 0);
  // The scheduler is a local, so the global pointer is cleared before it goes out of scope.
  g_scheduler = nullptr;
}

TEST(SendNetworkTime, CountsWorldUpdates) {
  ServerNetworkTime time;
  ecs::SystemRoot root;
  root.Add<SendNetworkTimeSystem>(time);
  for (std::uint32_t i = 0; i < 3; ++i) {
    // The time is read before the update: it starts at 0 and goes up by one per update, whatever
    // timing the tick carries.
    EXPECT_EQ(time.GetCurrentTime(), i);
    root.Update(ecs::UpdateTick{});
  }
}

}  // namespace
}  // namespace halvern::relay::server::replication::test
