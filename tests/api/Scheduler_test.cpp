#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "halvern/api/PendingActionScheduler.hpp"
#include "halvern/api/PumpedSynchronizationContext.hpp"
#include "halvern/logging/LogPipeline.hpp"

namespace halvern::api {
namespace {

struct Ctx {
  std::vector<std::string> log;
};

struct SchedulerFixture : ::testing::Test {
  Ctx ctx;
  PendingActionScheduler<Ctx> scheduler{ctx, logging::Logger()};
  PendingActionUpdater updater{scheduler};

  // Runs f on a fresh thread and waits for it.
  template <class F>
  void OnOtherThread(F&& f) {
    std::thread t(std::forward<F>(f));
    t.join();
  }
};

void Record(Ctx& c, std::string what, int n) { c.log.push_back(what + std::to_string(n)); }

TEST_F(SchedulerFixture, InlineOnOwnerThreadQueuedFromOthersAndDuringAHold) {
  struct Case {
    const char* name;
    bool other_thread;
    bool hold;
    bool inline_expected;
  };
  for (const Case& c : std::vector<Case>{{"owner", false, false, true},
                                         {"owner with hold", false, true, false},
                                         {"other thread", true, false, false}}) {
    ctx.log.clear();
    if (c.hold) scheduler.BeginHold();
    auto schedule = [&] { scheduler.Schedule(&Record, std::string("a"), 1); };
    if (c.other_thread) {
      OnOtherThread(schedule);
    } else {
      schedule();
    }
    EXPECT_EQ(ctx.log.size(), c.inline_expected ? 1u : 0u) << c.name;
    EXPECT_EQ(scheduler.HasQueuedActions(), !c.inline_expected) << c.name;
    updater.Update();
    if (c.hold) {
      EXPECT_TRUE(ctx.log.empty()) << "a hold also stops the update";
      scheduler.EndHold();
      updater.Update();
    }
    EXPECT_EQ(ctx.log, std::vector<std::string>{"a1"}) << c.name;
  }
  EXPECT_THROW(scheduler.EndHold(), InvalidOperationException);
}

TEST_F(SchedulerFixture, InlineScheduleRunsQueuedActionsFirstAndPassesErrors) {
  OnOtherThread([&] { scheduler.Schedule(&Record, std::string("queued"), 1); });
  scheduler.Schedule(&Record, std::string("inline"), 2);
  EXPECT_EQ(ctx.log, (std::vector<std::string>{"queued1", "inline2"}));
  EXPECT_THROW(scheduler.Schedule([](Ctx&) { throw InvalidDataException("boom"); }), InvalidDataException);
}

TEST_F(SchedulerFixture, GroupsRunInOrderOfFirstUseAndFailuresDoNotStopOthers) {
  auto other = [](Ctx& c, int n) {
    if (n == 0) throw InvalidOperationException("bad");
    c.log.push_back("other" + std::to_string(n));
  };
  OnOtherThread([&] {
    scheduler.Schedule(&Record, std::string("r"), 1);
    scheduler.Schedule(other, 0);
    scheduler.Schedule(other, 5);
    scheduler.Schedule(&Record, std::string("r"), 2);
  });
  logging::ScopedLogCapture capture;
  PendingActionScheduler<Ctx> logged(ctx, logging::GetLogger("Test.Scheduler"));
  OnOtherThread([&] { logged.Schedule(other, 0); });
  PendingActionUpdater(logged).Update();
  auto records = capture.Sink().Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::LogLevel::Error);
  EXPECT_EQ(records[0].message_template, "Error while updating pending action group {GroupName}");
  EXPECT_NE(records[0].exception.find("bad"), std::string::npos);
  updater.Update();
  // Record's group was used first, so both of its actions run before the other group.
  EXPECT_EQ(ctx.log, (std::vector<std::string>{"r1", "r2", "other5"}));
  EXPECT_FALSE(scheduler.HasQueuedActions());
}

TEST_F(SchedulerFixture, ConcurrentProducersLoseNothingAndKeepTheirOrder) {
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);
  auto note = [&seen](Ctx&, int thread, int n) { seen[thread].push_back(n); };
  std::atomic<int> finished{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) scheduler.Schedule(note, t, n);
      ++finished;
    });
  }
  while (finished < kThreads) updater.Update();
  for (auto& p : producers) p.join();
  updater.Update();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    for (int n = 0; n < kEach; ++n) EXPECT_EQ(seen[t][n], n);
  }
}

TEST_F(SchedulerFixture, EnsureThreadAndBinding) {
  EXPECT_NO_THROW(scheduler.EnsureThread());
  std::string message;
  OnOtherThread([&] {
    try {
      scheduler.EnsureThread();
    } catch (const InvalidOperationException& e) {
      message = e.what();
    }
  });
  const std::string prefix =
      "This call should be made from the thread that created the scheduler. Expected: " +
      DescribeThread(CurrentThread()) + ", Actual: ";
  EXPECT_EQ(message.substr(0, prefix.size()), prefix);
  EXPECT_GT(message.size(), prefix.size());

  scheduler.SetOwnerThread(ThreadRef{});  // unbound: no thread check, inline everywhere
  OnOtherThread([&] {
    scheduler.EnsureThread();
    scheduler.Schedule(&Record, std::string("u"), 1);
  });
  EXPECT_EQ(ctx.log, std::vector<std::string>{"u1"});
}

TEST_F(SchedulerFixture, UpdateOffTheOwnerThreadIsRefused) {
  OnOtherThread([&] { EXPECT_THROW(updater.Update(), InvalidOperationException); });
}

TEST_F(SchedulerFixture, MakeSafeCopiesTheWrittenBytesOffTheOwnerThread) {
  transport::NetDataWriter writer(true, 64);
  writer.Put(std::uint32_t{0xAABBCCDD});
  EXPECT_EQ(scheduler.MakeSafe(writer).get(), &writer);

  std::shared_ptr<transport::NetDataWriter> copy;
  OnOtherThread([&] { copy = scheduler.MakeSafe(writer); });
  ASSERT_NE(copy.get(), &writer);
  EXPECT_EQ(copy->Length(), 4);
  EXPECT_EQ(copy->Capacity(), 4);
  EXPECT_TRUE(copy->AutoResize());
  EXPECT_EQ(copy->CopyData(), writer.CopyData());
  writer.Reset();
  writer.Put(std::uint32_t{1});
  EXPECT_EQ(copy->CopyData(), (std::vector<std::uint8_t>{0xDD, 0xCC, 0xBB, 0xAA}));  // unaffected

  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
  transport::NetDataReader reader(bytes);
  reader.GetByte();
  EXPECT_EQ(scheduler.MakeSafe(reader).get(), &reader);
  std::shared_ptr<transport::NetDataReader> safe;
  OnOtherThread([&] { safe = scheduler.MakeSafe(reader); });
  ASSERT_NE(safe.get(), &reader);
  EXPECT_EQ(safe->GetRemainingBytes(), (std::vector<std::uint8_t>{2, 3, 4}));
  EXPECT_EQ(reader.Position(), 1);
}

TEST_F(SchedulerFixture, RunSynchronouslyInlineQueuedAndTimedOut) {
  EXPECT_EQ(scheduler.RunSynchronously(
                1000, [](Ctx&, int a) { return a * 2; }, 21),
            42);

  std::atomic<bool> stop{false};
  std::thread owner_loop;
  int result = 0;
  std::thread caller([&] {
    result = scheduler.RunSynchronously(
        10000,
        [](Ctx& c, int a) {
          c.log.push_back("ran");
          return a + 1;
        },
        1);
    stop = true;
  });
  while (!stop) {
    updater.Update();
    std::this_thread::yield();
  }
  caller.join();
  EXPECT_EQ(result, 2);
  EXPECT_EQ(ctx.log, std::vector<std::string>{"ran"});

  std::string message;
  OnOtherThread([&] {
    try {
      scheduler.RunSynchronously(1, [](Ctx&) { throw InvalidDataException("late"); });
    } catch (const TimeoutException& e) {
      message = e.what();
    }
  });
  EXPECT_EQ(message,
            "Timed out after 1 ms waiting for a scheduled action to be executed by the scheduler thread (" +
                DescribeThread(CurrentThread()) + ")");
  EXPECT_NO_THROW(updater.Update());  // the late call still runs; its error has no one to reach
}

TEST_F(SchedulerFixture, RunSynchronouslyPassesErrorsToTheCaller) {
  std::thread caller;
  std::atomic<bool> done{false};
  bool caught = false;
  caller = std::thread([&] {
    try {
      scheduler.RunSynchronously(10000, [](Ctx&) { throw InvalidDataException("bad"); });
    } catch (const InvalidDataException&) {
      caught = true;
    }
    done = true;
  });
  while (!done) {
    updater.Update();
    std::this_thread::yield();
  }
  caller.join();
  EXPECT_TRUE(caught);
}

TEST(PumpedSynchronizationContextTest, CallbacksRunOnlyWhenPumpedOldestFirst) {
  PumpedSynchronizationContext context{logging::Logger()};
  std::vector<int> seen;
  context.Post([&] { seen.push_back(1); });
  context.Send([&] { seen.push_back(2); });
  context.Post([&] { throw InvalidOperationException("dropped"); });
  context.Post([&] {
    EXPECT_EQ(SynchronizationContext::Current(), &context);
    context.Post([&] { seen.push_back(4); });  // waits for the next pump
    seen.push_back(3);
  });
  EXPECT_TRUE(seen.empty());
  logging::ScopedLogCapture capture;
  context.Pump();
  EXPECT_TRUE(capture.Sink().Records().empty()) << "the context was made with a discarding logger";
  PumpedSynchronizationContext logged{logging::GetLogger("Test.Pumped")};
  logged.Post([] { throw InvalidOperationException("dropped"); });
  logged.Pump();
  ASSERT_EQ(capture.Sink().Records().size(), 1u);
  EXPECT_EQ(capture.Sink().Records()[0].level, logging::LogLevel::Error);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(SynchronizationContext::Current(), nullptr);
  context.Pump();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

TEST(PumpedSynchronizationContextTest, StartInstallsAndRestoresTheContext) {
  PumpedSynchronizationContext context{logging::Logger()};
  SynchronizationContext* inside = nullptr;
  context.Start([&] { inside = SynchronizationContext::Current(); });
  EXPECT_EQ(inside, &context);
  EXPECT_EQ(SynchronizationContext::Current(), nullptr);
  EXPECT_THROW(context.Start(nullptr), ArgumentNullException);
  EXPECT_THROW(context.Start([] { throw IOException("x"); }), IOException);
  EXPECT_EQ(SynchronizationContext::Current(), nullptr);
}

TEST(PumpedSynchronizationContextTest, ASecondPumpThreadIsRefused) {
  PumpedSynchronizationContext context{logging::Logger()};
  context.Pump();  // binds this thread
  const int bound = CurrentThread().number;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string message;
    int other = 0;
    std::thread t([&] {
      other = CurrentThread().number;
      try {
        if (attempt == 0) {
          context.Pump();
        } else {
          context.Start([] {});
        }
      } catch (const InvalidOperationException& e) {
        message = e.what();
      }
    });
    t.join();
    EXPECT_EQ(message, "This context is already pumped by thread " + std::to_string(bound) +
                           " and must be pumped by exactly one thread; thread " + std::to_string(other) +
                           " tried to pump it too. Create a separate context for that thread.");
  }
  EXPECT_NO_THROW(context.Pump());
}

}  // namespace
}  // namespace halvern::api
