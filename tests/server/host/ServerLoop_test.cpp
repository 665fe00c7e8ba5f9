/*
 * Tests the loop at three levels. A real host thread first drives a server without a network, to
 * check threads, stopping and failures. The world update is then stepped by hand on a fake clock
 * with recording callbacks, which shows the call order and the time deltas. Last, the host drives
 * the real network server, including one whose port is taken. In the threaded tests, handlers are
 * added before Start, and plain variables written on the loop thread are read after StopAsync.
 */
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/host/RelayServerLoop.hpp"

#include "halvern/logging/LogPipeline.hpp"
#include "host/LoopTestSupport.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace halvern::relay::server {
namespace {

using namespace std::chrono_literals;

using test::CurrentThreadName;
using test::kLoopOsName;
using test::WaitUntil;

// Compares the template and not the rendered message, so the port and other values do not matter.
// The match is exact, placeholders included.
std::vector<logging::MemorySink::Record> WithTemplate(const logging::ScopedLogCapture& capture,
                                                      std::string_view message_template) {
  std::vector<logging::MemorySink::Record> out;
  for (auto& r : capture.Records())
    if (r.message_template == message_template) out.push_back(r);
  return out;
}

// Puts a network-free server under a real host and counts its ticks and recorded durations. The
// callbacks are set in the constructor, before a test can start the loop thread.
struct LoopFixture {
  std::shared_ptr<LoopOnlyRelayServer> server =
      std::make_shared<LoopOnlyRelayServer>(7777, logging::GetLogger("Halvern.Relay.Server.RelayServer"));
  RelayServerLoopHost host{server, logging::GetLogger("RelayServer")};
  std::atomic<int> ticks{0};
  std::atomic<int> durations{0};
  LoopFixture() {
    server->RecordLoopTick = [this] { ++ticks; };
    server->RecordTickDuration = [this](std::int64_t d) {
      EXPECT_GE(d, 0);
      ++durations;
    };
  }
};

// Follows one normal life of the loop: starting and updates run on the loop thread, while the
// stopped event is raised on the caller's.
TEST(RelayServerLoopHostTest, RunsTicksOnTheLoopThreadAndStopsCleanly) {
  LoopFixture f;
  std::string starting_thread, update_thread, stopped_thread;
  std::atomic<bool> started{false};
  f.server->OnServerStarting.Add([&](const std::stop_token&) { starting_thread = CurrentThreadName(); });
  f.server->OnServerStarted.Add([&] { started = true; });
  f.server->OnServerUpdate.Add([&] {
    // Written by the first tick alone; later ticks leave the string as it is.
    if (update_thread.empty()) update_thread = CurrentThreadName();
  });
  f.server->OnServerStopped.Add([&] { stopped_thread = CurrentThreadName(); });
  // Work posted from another thread runs on the loop thread at the next pump.
  std::atomic<bool> posted_ran_on_loop{false};
  // Posted before the thread exists, so the context has to hold the work until the loop first
  // pumps it.
  f.host.Context().Post([&] { posted_ran_on_loop = CurrentThreadName() == kLoopOsName; });

  f.host.Start();
  // A second start is refused, and the loop already running goes on.
  EXPECT_THROW(f.host.Start(), InvalidOperationException);
  ASSERT_TRUE(WaitUntil([&] { return f.ticks.load() >= 3; }));
  EXPECT_TRUE(started.load());
  f.host.StopAsync();

  EXPECT_EQ(starting_thread, kLoopOsName);
  EXPECT_EQ(update_thread, kLoopOsName);
  EXPECT_EQ(stopped_thread, CurrentThreadName());  // the stopping thread
  EXPECT_TRUE(posted_ran_on_loop.load());
  // A zero wait shows that the future is already complete when StopAsync returns.
  EXPECT_EQ(f.host.Stopped().wait_for(0s), std::future_status::ready);
  EXPECT_NO_THROW(f.host.Stopped().get());
  EXPECT_FALSE(f.server->IsRunning());
  int after = f.ticks.load();
  // 20 ms is more than two periods of 8.3333 ms, so a loop still alive would have moved the
  // counter. The durations must equal the ticks, one for each.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.ticks.load(), after);
  EXPECT_EQ(f.durations.load(), after);
}

// Stops the host while a tick is asleep in its handler. The stopped event may come only after that
// tick has finished, and no tick may follow it.
TEST(RelayServerLoopHostTest, StopWaitsForTheTickInProgress) {
  LoopFixture f;
  std::atomic<bool> in_tick{false}, tick_done{false}, stopped{false};
  std::atomic<bool> tick_after_stop{false};
  f.server->OnServerUpdate.Add([&] {
    if (stopped) tick_after_stop = true;
    // Only the first tick is slow; later ones just check whether the stop has already run.
    if (tick_done) return;
    in_tick = true;
    // Longer than a period, to give StopAsync time to be called while the tick is still in
    // progress.
    std::this_thread::sleep_for(30ms);
    tick_done = true;
  });
  f.server->OnServerStopped.Add([&] {
    EXPECT_TRUE(tick_done.load());  // the tick had finished before the stop ran
    stopped = true;
  });
  f.host.Start();
  ASSERT_TRUE(WaitUntil([&] { return in_tick.load(); }));
  f.host.StopAsync();
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(tick_after_stop.load());
}

// A handler's exception ends its own tick and is logged, and the loop goes on to the next. The
// stop leaves no fault in the future.
TEST(RelayServerLoopHostTest, FailingUpdateHandlerKeepsTheLoopRunning) {
  logging::ScopedLogCapture capture;
  LoopFixture f;
  std::atomic<int> calls{0};
  f.server->OnServerUpdate.Add([&] {
    ++calls;
    throw InvalidOperationException("tick failed");
  });
  f.host.Start();
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 3; }));
  f.host.StopAsync();
  EXPECT_NO_THROW(f.host.Stopped().get());
  EXPECT_GE(f.durations.load(), 3);  // recorded after failed ticks too
  // One Error line per failed tick, with the failure.
  auto errors = WithTemplate(capture, "Unhandled exception in server polling thread");
  // Compared after the stop, when neither number can change any more.
  EXPECT_EQ(static_cast<int>(errors.size()), calls.load());
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].level, logging::LogLevel::Error);
  EXPECT_NE(errors[0].exception.find("tick failed"), std::string::npos);
  // The loop's start line names the period and how it waits.
  auto running =
      WithTemplate(capture, "Running server on port {Port}, ticking every {TickMs:F2} ms by {WaitMethod}");
  ASSERT_EQ(running.size(), 1u);
  ASSERT_NE(running[0].Find("WaitMethod"), nullptr);
  EXPECT_EQ(std::get<std::string>(*running[0].Find("WaitMethod")), "clock_nanosleep");
  EXPECT_DOUBLE_EQ(std::get<double>(*running[0].Find("TickMs")), 8.3333);
}

// A failure before the first tick is different from a failing tick: it ends the loop, is stored in
// the future and calls OnFaulted.
TEST(RelayServerLoopHostTest, FailingStartHandlerFaultsTheLoop) {
  logging::ScopedLogCapture capture;
  LoopFixture f;
  std::atomic<bool> faulted{false};
  f.host.OnFaulted = [&](std::exception_ptr) { faulted = true; };
  f.server->OnServerStarting.Add([](const std::stop_token&) { throw InvalidOperationException("no start"); });
  f.host.Start();
  // The thread ends by itself here, so the test waits on the future and does not call StopAsync
  // first.
  ASSERT_EQ(f.host.Stopped().wait_for(2s), std::future_status::ready);
  EXPECT_THROW(f.host.Stopped().get(), InvalidOperationException);
  EXPECT_TRUE(faulted.load());
  EXPECT_EQ(f.ticks.load(), 0);
  EXPECT_EQ(WithTemplate(capture, "Relay server loop faulted").size(), 1u);
  f.host.StopAsync();  // still safe; joins the ended thread
}

// The stopped event belongs to a loop that was started; without a start it is not raised.
TEST(RelayServerLoopHostTest, StopOfANeverStartedLoopDoesNothing) {
  LoopFixture f;
  bool stopped = false;
  f.server->OnServerStopped.Add([&] { stopped = true; });
  f.host.StopAsync();
  EXPECT_FALSE(stopped);
}

// A clock in 100 ns units that the test moves.
struct FakeTicks {
  std::int64_t now = 1'000'000;
};

// Three ticks of 83,333, 10,000 and 83,333 units. The systems run in the first and third, while
// playback and queued actions run in all three.
TEST(ServerEcsUpdateLoopTest, SystemsRunOnlyAfterTwoMillisecondsAndDeltaCoversBothIntervals) {
  FakeTicks clock;
  std::vector<std::string> calls;
  std::vector<float> deltas, times;
  int ecs_updates = 0;
  // The world is given as callbacks, so the order of calls can be recorded without a store.
  ServerEcsUpdateLoop::World world;
  world.BindToCurrentThread = [&] { calls.push_back("bind"); };
  world.Unbind = [&] { calls.push_back("unbind"); };
  world.PlaybackCommandBuffer = [&] { calls.push_back("playback"); };
  // The first value is the time since the systems last ran, the second the time since the loop
  // started.
  world.UpdateRootSystems = [&](float dt, float t) {
    calls.push_back("systems");
    deltas.push_back(dt);
    times.push_back(t);
  };
  world.RunQueuedActions = [&] { calls.push_back("actions"); };
  world.RecordEcsUpdate = [&](std::int64_t) { ++ecs_updates; };
  ServerEcsUpdateLoop loop(world, [&] { return clock.now; });

  loop.OnServerStarting();
  clock.now += 83'333;  // a regular tick
  loop.OnServerUpdate();
  clock.now += 10'000;  // a catch-up tick 1 ms later: no systems
  loop.OnServerUpdate();
  clock.now += 83'333;
  // The skipped tick's time is carried over: 10,000 + 83,333 = 93,333 units, or 0.0093333 s. The
  // total is 176,666 units, or 0.0176666 s.
  loop.OnServerUpdate();
  loop.OnServerStopped();
  loop.OnServerStopped();  // unbinds once

  EXPECT_EQ(calls, (std::vector<std::string>{"bind", "playback", "systems", "actions", "playback", "actions",
                                             "playback", "systems", "actions", "unbind"}));
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_FLOAT_EQ(deltas[0], 0.0083333f);
  EXPECT_FLOAT_EQ(deltas[1], 0.0093333f);  // both intervals
  EXPECT_FLOAT_EQ(times[1], 0.0176666f);
  EXPECT_EQ(ecs_updates, 2);
}

// The other callbacks stay empty, so this also relies on the loop skipping those that are not set.
TEST(ServerEcsUpdateLoopTest, FailingSystemsSkipTheActionsButAreCounted) {
  FakeTicks clock;
  int updates = 0, actions = 0;
  ServerEcsUpdateLoop::World world;
  world.UpdateRootSystems = [](float, float) { throw InvalidOperationException("system failed"); };
  world.RunQueuedActions = [&] { ++actions; };
  world.RecordEcsUpdate = [&](std::int64_t) { ++updates; };
  ServerEcsUpdateLoop loop(world, [&] { return clock.now; });
  loop.OnServerStarting();
  // 3 ms, past the 2 ms minimum, so the failing systems are reached.
  clock.now += 30'000;
  EXPECT_THROW(loop.OnServerUpdate(), InvalidOperationException);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(actions, 0);
}

TEST(ServerNetworkTimeTest, CountsFromZero) {
  ServerNetworkTime time;
  EXPECT_EQ(time.GetCurrentTime(), 0u);
  time.Advance();
  time.Advance();
  // The read-only interface shows the same counter, not a copy of its own.
  const INetworkTime& view = time;
  EXPECT_EQ(view.GetCurrentTime(), 2u);
}

}  // namespace
}  // namespace halvern::relay::server

#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/NetworkMetrics.hpp"
#include "halvern/server/network/PeerManager.hpp"
#include "halvern/server/network/RelayServer.hpp"

namespace halvern::relay::server {
namespace {

// The real server with its collaborators, declared in the order they are needed: the server is
// given the peers, tickets and metrics, the loop the server, and the host the loop. Destruction
// therefore starts with the host.
struct RealServer {
  PeerManager peers{logging::Logger()};
  ConnectionTicketStore tickets{logging::Logger()};
  NetworkMetricsCollector metrics{
      std::make_shared<ServerComponentNameResolver>(std::span<const std::pair<std::uint8_t, std::string>>()),
      std::make_shared<SystemMetricsClock>(), logging::Logger()};
  std::shared_ptr<RelayServer> server;
  std::shared_ptr<RelayServerLoop> loop;
  RelayServerLoopHost host;

  // Port 0 picks a free port.
  explicit RealServer(int port = 0, std::function<std::int64_t()> now = MonotonicTicks)
      : server(std::make_shared<RelayServer>(RelayServerOptions{.Port = port}, peers, tickets, metrics,
                                             logging::GetLogger("Halvern.Relay.Server.RelayServer"))),
        loop(std::make_shared<RelayServerLoop>(server, std::move(now))),
        host(loop, logging::Logger()) {}
};

// The network server goes through the same host as the one without a network, and its handlers
// must run on the same named thread.
TEST(RelayServerLoopTest, NetworkServerTicksOnTheLoopAndStops) {
  std::atomic<int> updates{0};
  std::string starting_thread;  // both outlive the server, whose loop writes them
  RealServer r;
  r.server->OnServerStarting.Add([&] { starting_thread = CurrentThreadName(); });
  r.server->OnServerUpdate.Add([&](NetworkThreadContext&) { ++updates; });
  r.host.Start();
  ASSERT_TRUE(WaitUntil([&] { return updates.load() >= 3; }));
  EXPECT_TRUE(r.server->IsRunning());
  EXPECT_EQ(starting_thread, kLoopOsName);
  r.host.StopAsync();
  EXPECT_FALSE(r.server->IsRunning());
  EXPECT_NO_THROW(r.host.Stopped().get());
}

TEST(RelayServerLoopTest, StopRightAfterStartLeavesNothingRunning) {
  // The stop races with the new thread, so each pass may meet the start at a different point. The
  // result must be the same: not running, and no fault.
  for (int i = 0; i < 5; ++i) {
    RealServer r;
    r.host.Start();
    r.host.StopAsync();
    EXPECT_FALSE(r.server->IsRunning());
    EXPECT_NO_THROW(r.host.Stopped().get());
  }
}

// The exception is held in the future and rethrown by get, so it does not escape from the thread.
// StopAsync can still be called afterwards.
TEST(RelayServerLoopTest, FailingStartHandlerFaultsWithoutEndingTheProcess) {
  RealServer r;
  r.server->OnServerStarting.Add([] { throw InvalidOperationException("handler failed"); });
  r.host.Start();
  ASSERT_EQ(r.host.Stopped().wait_for(5s), std::future_status::ready);
  EXPECT_THROW(r.host.Stopped().get(), InvalidOperationException);
  r.host.StopAsync();
}

TEST(RelayServerLoopTest, PortInUseRepeatsTheFailureAtMostOnceAMinute) {
  test::HeldUdpPort held;
  logging::ScopedLogCapture capture;
  // Atomic because the test moves the clock while the loop thread reads it.
  std::atomic<std::int64_t> now{10'000'000};
  RealServer r(held.Port(), [&] { return now.load(); });
  std::atomic<int> ticks{0};
  r.server->OnServerUpdate.Add([&](NetworkThreadContext&) { ++ticks; });
  // Returns the number of start failures and of other errors. Anything at Error or above with
  // another template counts as a reminder, so an unexpected error upsets the pair too.
  auto failures = [&] {
    int start = 0, reminders = 0;
    for (const auto& rec : capture.Records()) {
      if (rec.level < logging::LogLevel::Error) continue;
      if (rec.message_template == "Failed to start server on port {Port}: {Reason}")
        ++start;
      else
        ++reminders;
    }
    return std::pair{start, reminders};
  };
  // Lets the loop run a few ticks at the clock's present reading.
  auto run_ticks = [&] {
    // The tick in progress may have read the clock before it was moved. Waiting for three more
    // ensures that whole ticks have run at the new time.
    int until = ticks.load() + 3;
    ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= until; }));
  };

  r.host.Start();
  run_ticks();
  EXPECT_EQ(failures(), (std::pair{1, 0}));
  // One unit short of the interval, so no reminder is due yet.
  now += RelayServerLoop::kSocketReminderInterval - 1;
  run_ticks();
  EXPECT_EQ(failures(), (std::pair{1, 0}));
  // Now exactly one interval has passed, and that is enough for the first reminder.
  now += 1;
  run_ticks();
  EXPECT_EQ(failures(), (std::pair{1, 1}));
  // The interval counts again from the last reminder: half of it brings nothing, and the second
  // half brings the next one.
  now += RelayServerLoop::kSocketReminderInterval / 2;
  run_ticks();
  EXPECT_EQ(failures(), (std::pair{1, 1}));
  now += RelayServerLoop::kSocketReminderInterval / 2;
  run_ticks();
  EXPECT_EQ(failures(), (std::pair{1, 2}));
  r.host.StopAsync();
  EXPECT_NO_THROW(r.host.Stopped().get());
  auto records = capture.Records();
  // Takes the first reminder, whose rendered message must name the port.
  auto reminder = std::find_if(records.begin(), records.end(), [](const auto& rec) {
    return rec.level == logging::LogLevel::Error &&
           rec.message_template != "Failed to start server on port {Port}: {Reason}";
  });
  ASSERT_NE(reminder, records.end());
  EXPECT_NE(reminder->message.find(std::to_string(held.Port())), std::string::npos) << reminder->message;
}

}  // namespace
}  // namespace halvern::relay::server
