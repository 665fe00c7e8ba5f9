// The store's per-tick update over the real world store: the tick order, the
// thread the world belongs to, and work carried in from other threads.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvern/api/Store.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/InternedStrings.hpp"
#include "halvern/server/host/ConfigurationExtensions.hpp"
#include "halvern/server/host/WorldServices.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "host/LoopTestSupport.hpp"

namespace halvern::relay::server {
namespace {

namespace ecs = kelpie::engine::ecs;
using api::multiplayer::EmptyScopeDeletionComponent;
using api::multiplayer::ServerInternedStringIndex;
using namespace std::chrono_literals;

using test::CurrentThreadName;
using test::kLoopOsName;
using test::WaitUntil;

// A root-group system noting each run: where, when, with which tick and
// whether the watched entity had its component yet.
class ProbeSystem final : public ecs::BaseSystem {
 public:
  // One entry per run. The component flag is read while the systems run, so it tells whether
  // playback had already happened in that tick.
  struct Run {
    std::string thread;
    bool on_owner_thread;
    std::int64_t at;
    float delta;
    bool entity_has_component;
  };
  // Give it the same clock as the loop: the gaps between the recorded `at` values are compared
  // with the loop's minimum interval between systems runs.
  ProbeSystem(api::Store& store, std::function<std::int64_t()> now)
      : BaseSystem("ProbeSystem"), store_(store), now_(std::move(now)) {}

  // Called on whichever thread updates the root group, so the owner check is made here and not in
  // the test body. The values are gathered before the lock is taken, which keeps the store lookup
  // outside it. With no watched entity the lookup is skipped and the flag is false.
  void OnUpdateGroup() override {
    Run run{CurrentThreadName(), store_.OwnerThread() == api::CurrentThread(), now_(), Tick().deltaTime,
            watched_ != 0 &&
                store_.EntityStore().GetEntityById(watched_).HasComponent<EmptyScopeDeletionComponent>()};
    std::lock_guard lock(mutex_);
    runs_.push_back(run);
  }
  void Watch(int entity_id) { watched_ = entity_id; }
  // Returns a copy made under the lock, so a test can poll and iterate it while the loop thread
  // keeps appending.
  std::vector<Run> Runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  api::Store& store_;
  std::function<std::int64_t()> now_;
  // Zero means that no entity is watched. It is atomic because the test thread sets it and the
  // loop thread reads it.
  std::atomic<int> watched_{0};
  mutable std::mutex mutex_;
  std::vector<Run> runs_;
};

// The world as the server composes it, with the loop's clock given.
struct StoreWorld {
  explicit StoreWorld(std::function<std::int64_t()> now = MonotonicTicks)
      : loop(
            store, [this](std::int64_t) { ++ecs_updates; }, logging::Logger(), now),
        probe(store.RootSystem().Add<ProbeSystem>(store, now)) {}

  // The member order matters: the store is built on the entities, the loop on the store, and the
  // probe is added to the store's root system last. Destruction runs the other way, so the loop
  // goes before the store and the counter its callback uses.
  WorldSchema schema;
  ecs::EntityStore entities;
  api::Store store{entities};
  std::atomic<int> ecs_updates{0};
  ServerEcsUpdateLoop loop;
  ProbeSystem& probe;

  // The pointer is not checked, which holds here because this loop is built from a store.
  ServerEcsStoreBinding& Binding() { return *loop.StoreBinding(); }
  // Records the component from a thread other than the loop's, through the
  // command-buffer scheduler.
  void AddComponentFromAnotherThread(int entity_id) {
    // The join makes the call synchronous: when it returns the action has been scheduled, and the
    // references captured by the lambda are no longer in use.
    std::thread([&, entity_id] {
      Binding().Scheduler().Schedule(
          [](ecs::CommandBuffer& buffer, int id) { buffer.AddComponent(id, EmptyScopeDeletionComponent{}); },
          entity_id);
    }).join();
  }
};

// Steps the loop by hand on the test's own thread, which therefore becomes the owner of the world.
// Four ticks give three systems runs, and the entity's component is absent, present and absent
// again in them.
TEST(ServerEcsUpdateLoopStoreTest, TickPlaysBackThenRunsSystemsThenQueuedActions) {
  std::int64_t now = 5'000'000;
  // The clock lambda reads `now` by reference, so adding to the variable moves the time for both
  // the loop and the probe. Units are 100 ns: 83,333 is 8.3333 ms and 10,000 is 1 ms.
  StoreWorld w([&] { return now; });
  const int id = w.entities.CreateEntity().Id();
  w.probe.Watch(id);
  // Taken before the start, because starting makes the binding's index the current one; the last
  // check of the test expects this one back.
  ServerInternedStringIndex* before = ServerInternedStringIndex::Current();

  w.loop.OnServerStarting();
  EXPECT_EQ(w.store.OwnerThread(), api::CurrentThread());
  EXPECT_EQ(w.Binding().Scheduler().OwnerThread(), api::CurrentThread());
  EXPECT_EQ(ServerInternedStringIndex::Current(), &w.Binding().InternedStrings());
  EXPECT_EQ(w.Binding().InternedStrings().Capacity(), 65'536);

  // Queued from elsewhere: recorded into the buffer at the end of the next
  // tick, played back at the start of the one after, before its systems.
  w.AddComponentFromAnotherThread(id);
  EXPECT_TRUE(w.Binding().Scheduler().HasQueuedActions());
  now += 83'333;
  // First tick: the buffer is still empty at playback, the systems run without the component, and
  // then the queued action records its command, which leaves a count of 1.
  w.loop.OnServerUpdate();
  EXPECT_FALSE(w.Binding().Scheduler().HasQueuedActions());
  EXPECT_EQ(w.Binding().CommandBuffer().Count(), 1);
  now += 83'333;
  // Second tick: playback empties the buffer and adds the component before the systems run, so the
  // second probe entry sees it.
  w.loop.OnServerUpdate();
  EXPECT_EQ(w.Binding().CommandBuffer().Count(), 0);

  // On the loop's own thread the action records at once.
  w.Binding().Scheduler().Schedule(
      [](ecs::CommandBuffer& buffer, int e) { buffer.RemoveComponent<EmptyScopeDeletionComponent>(e); }, id);
  now += 10'000;  // a catch-up tick 1 ms later: played back, no systems
  // Only 10,000 units have passed since the last systems run, less than the 20,000 needed.
  // Playback does not depend on that interval, so the component is gone although the probe notes
  // nothing.
  w.loop.OnServerUpdate();
  EXPECT_FALSE(w.entities.GetEntityById(id).HasComponent<EmptyScopeDeletionComponent>());
  now += 10'000;  // exactly 2 ms since the last systems run
  // 10,000 + 10,000 = 20,000 units, so reaching the minimum exactly is enough. The delta covers
  // the skipped tick as well: 0.002 s.
  w.loop.OnServerUpdate();

  auto runs = w.probe.Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_FALSE(runs[0].entity_has_component);
  EXPECT_TRUE(runs[1].entity_has_component);
  EXPECT_FALSE(runs[2].entity_has_component);
  EXPECT_FLOAT_EQ(runs[0].delta, 0.0083333f);
  EXPECT_FLOAT_EQ(runs[1].delta, 0.0083333f);
  EXPECT_FLOAT_EQ(runs[2].delta, 0.002f);  // both short intervals
  EXPECT_EQ(w.ecs_updates.load(), 3);

  // The buffer stays the loop's after playback: a second round works too.
  w.Binding().Scheduler().Schedule([](ecs::CommandBuffer& buffer, int e) { buffer.DeleteEntity(e); }, id);
  // The clock has not moved since the last tick, yet playback still runs and deletes the entity.
  w.loop.OnServerUpdate();
  EXPECT_FALSE(w.entities.GetEntityById(id).IsAlive());

  w.loop.OnServerStopped();
  EXPECT_FALSE(w.store.OwnerThread());
  EXPECT_FALSE(w.Binding().Scheduler().OwnerThread());
  EXPECT_EQ(ServerInternedStringIndex::Current(), before);
}

// A system's exception leaves the update before the queued actions are run. The update is still
// counted, and the action stays in the queue.
TEST(ServerEcsUpdateLoopStoreTest, FailingSystemSkipsTheQueuedActionsOfThatTick) {
  std::int64_t now = 5'000'000;
  StoreWorld w([&] { return now; });
  struct Failing final : ecs::BaseSystem {
    Failing() : BaseSystem("Failing") {}
    void OnUpdateGroup() override { throw InvalidOperationException("system failed"); }
  };
  w.store.RootSystem().Add<Failing>();
  const int id = w.entities.CreateEntity().Id();
  w.loop.OnServerStarting();
  w.AddComponentFromAnotherThread(id);
  // A full period is past the minimum interval, so the systems do run and the throw is reached.
  now += 83'333;
  EXPECT_THROW(w.loop.OnServerUpdate(), InvalidOperationException);
  EXPECT_EQ(w.ecs_updates.load(), 1);
  EXPECT_TRUE(w.Binding().Scheduler().HasQueuedActions());
  w.loop.OnServerStopped();
}

// Uses the real loop thread and the real clock. The entity is created and the handlers are added
// before the start, while the world does not yet belong to the loop thread.
TEST(ServerEcsUpdateLoopStoreTest, WorldBelongsToTheLoopThreadWhileTheLoopRuns) {
  StoreWorld w;
  const int id = w.entities.CreateEntity().Id();
  w.probe.Watch(id);
  auto server = std::make_shared<LoopOnlyRelayServer>(7777, logging::Logger());
  // The server knows nothing of the world, so its three events are forwarded by hand. The stopped
  // event is raised on the thread that stops the host, here the test's thread.
  server->OnServerStarting.Add([&](const std::stop_token&) { w.loop.OnServerStarting(); });
  server->OnServerUpdate.Add([&] { w.loop.OnServerUpdate(); });
  server->OnServerStopped.Add([&] { w.loop.OnServerStopped(); });
  std::string added_on;
  // Raised during playback. The string has no lock, so it is read only after the host has stopped.
  w.entities.OnComponentAdded.Add([&](const ecs::ComponentChanged&) { added_on = CurrentThreadName(); });

  // The stopping thread's own interned index is left as it was.
  ServerInternedStringIndex mine(16, logging::Logger());
  // Returns the index it replaces, which is put back at the end, before `mine` goes out of scope.
  ServerInternedStringIndex* before = ServerInternedStringIndex::SetCurrent(&mine);

  RelayServerLoopHost host(server, logging::Logger());
  host.Start();
  ASSERT_TRUE(WaitUntil([&] { return !w.probe.Runs().empty(); }));
  w.AddComponentFromAnotherThread(id);
  // Waits for the whole path of the action: queue, buffer, playback, and a systems run that sees
  // the component.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto runs = w.probe.Runs();
        return runs.size() >= 4 && runs.back().entity_has_component;
      },
      3000ms));
  host.StopAsync();

  auto runs = w.probe.Runs();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].thread, kLoopOsName);
    EXPECT_TRUE(runs[i].on_owner_thread);
    if (i > 0) {
      EXPECT_GE(runs[i].at - runs[i - 1].at, ServerEcsUpdateLoop::kMinSystemsInterval);
    }
  }
  EXPECT_EQ(added_on, kLoopOsName);
  // Ticks too short for the systems are not counted, so the counter matches the probe's entries.
  EXPECT_EQ(w.ecs_updates.load(), static_cast<int>(runs.size()));
  EXPECT_FALSE(w.store.OwnerThread());
  EXPECT_EQ(ServerInternedStringIndex::Current(), &mine);
  ServerInternedStringIndex::SetCurrent(before);
}

// The same ownership checks on a world put together by the service registration, with no handler
// wired in the test.
TEST(ServerEcsUpdateLoopStoreTest, ComposedServerRunsTheWorldOnItsLoopThread) {
  host::ConfigurationBuilder builder;
  builder.Add(
      std::make_unique<host::MemoryConfigurationSource>(std::vector<std::pair<std::string, std::string>>{
          {"Server:Port", std::to_string(test::FreeUdpPort())}}));
  host::ServiceCollection services;
  ConfigurationExtensions::ConfigureServerOptions(services, builder.Build());
  ConfigurationExtensions::ConfigureRelayServer(services);
  host::ServiceProvider provider(std::move(services));
  ConfigurationExtensions::CreateEagerServices(provider);

  auto store = provider.GetRequiredService<api::Store>();
  // Added before the host starts, while no other thread is using the root system.
  auto& probe = store->RootSystem().Add<ProbeSystem>(*store, MonotonicTicks);
  {
    // The inner scope ends the host before the final checks and before the provider that owns the
    // services.
    RelayServerLoopHost host(provider.GetRequiredService<IRelayServerLoop>(), logging::Logger());
    host.Start();
    ASSERT_TRUE(WaitUntil([&] { return probe.Runs().size() >= 2; }));
    host.StopAsync();
    EXPECT_NO_THROW(host.Stopped().get());
  }
  for (const auto& run : probe.Runs()) {
    EXPECT_EQ(run.thread, kLoopOsName);
    EXPECT_TRUE(run.on_owner_thread);
  }
  EXPECT_FALSE(store->OwnerThread());
}

// The loop over a port another process holds: the transport never starts,
// so the world is never bound to the loop thread and must be left alone.
TEST(ServerEcsUpdateLoopStoreTest, PortInUseLogsTheFailureOnceAndTicksQuietly) {
  // Keeps the port taken until the end of the test, so the bind fails for the whole run of the
  // loop.
  test::HeldUdpPort held;
  logging::ScopedLogCapture capture;
  host::ConfigurationBuilder builder;
  builder.Add(std::make_unique<host::MemoryConfigurationSource>(
      std::vector<std::pair<std::string, std::string>>{{"Server:Port", std::to_string(held.Port())}}));
  host::ServiceCollection services;
  ConfigurationExtensions::ConfigureServerOptions(services, builder.Build());
  ConfigurationExtensions::ConfigureRelayServer(services);
  host::ServiceProvider provider(std::move(services));
  // Counted ahead of the world's handler, whatever that one does.
  auto server = provider.GetRequiredService<RelayServer>();
  std::atomic<int> ticks{0};
  server->OnServerUpdate.Add([&](NetworkThreadContext&) { ++ticks; });
  ConfigurationExtensions::CreateEagerServices(provider);
  {
    RelayServerLoopHost host(provider.GetRequiredService<IRelayServerLoop>(), logging::Logger());
    host.Start();
    // Thirty ticks of 8.3333 ms are about 250 ms, time enough for a failure repeated on each tick
    // to show in the log.
    ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= 30; }, 5000ms));
    // The server counts as running, and keeps ticking, even though its port could not be bound.
    EXPECT_TRUE(server->IsRunning());
    host.StopAsync();
    EXPECT_NO_THROW(host.Stopped().get());
  }
  int failures = 0, errors = 0;
  for (const auto& r : capture.Records()) {
    // The bind failure is counted in both totals. An exception logged from the world's handler
    // would raise only the second.
    if (r.message_template == "Failed to start server on port {Port}: {Reason}") ++failures;
    if (r.level >= logging::LogLevel::Error) ++errors;
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(errors, 1) << "only the bind failure is an error";
}

}  // namespace
}  // namespace halvern::relay::server
