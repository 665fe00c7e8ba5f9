// The identity waiters on their own: a request's job runs off its thread and
// the request is run again; a full line answers 503 with Retry-After at
// once and logs one line for a burst; a job that stood in line past its
// wait waits on nothing. A held first job and a fake clock make it exact.
#include "halvern/web/auth/IdentityWaits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "halvern/logging/LogPipeline.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using Clock = IdentityWaits::Clock;

// A request as the waiters see it: its job reports that it started and
// whether it ran in time, then waits for `release` (if any).
struct Request {
  HttpContext context{HttpRequest{}, nullptr};
  std::promise<void> started;
  std::promise<bool> in_time;
  std::promise<void> rerun;
};

class IdentityWaitsTest : public ::testing::Test {
 protected:
  // One waiter and a line of one; the clock moves only when told.
  std::atomic<Clock::rep> now_{0};
  IdentityWaits waits_{"sign-ins", 1, 1, [this] { return Clock::time_point(Clock::duration(now_.load())); }};

  // True when the request now waits to run again, as the server hands it over.
  bool Submit(Request& r, std::shared_future<void> release = {}) {
    r.context.Request().method = "GET";
    r.context.Request().path = "/api/auth/callback";
    waits_.RunThenRerun(r.context, [&r, release](bool in_time) {
      r.started.set_value();
      if (release.valid()) release.wait();
      r.in_time.set_value(in_time);
    });
    auto start = std::exchange(r.context.Response().run_again, nullptr);
    if (!start) return false;
    start([&r] { r.rerun.set_value(); });
    return true;
  }
  void Advance(Clock::duration by) { now_ += by.count(); }
};

TEST_F(IdentityWaitsTest, AJobRunsOffTheRequestsThreadAndTheRequestRunsAgain) {
  Request r;
  ASSERT_TRUE(Submit(r));
  EXPECT_TRUE(r.in_time.get_future().get());
  EXPECT_EQ(r.rerun.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(IdentityWaitsTest, AFullLineIsAnsweredBusyAtOnceWithOneLineForTheBurst) {
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  std::promise<void> release;
  const auto held = release.get_future().share();
  Request running, queued;
  ASSERT_TRUE(Submit(running, held));
  running.started.get_future().wait();  // the waiter is busy, the line empty
  ASSERT_TRUE(Submit(queued, held));    // the line's one place
  std::vector<std::unique_ptr<Request>> refused;
  for (int i = 0; i < 5; ++i) {
    refused.push_back(std::make_unique<Request>());
    EXPECT_FALSE(Submit(*refused.back(), held));
    const auto& response = refused.back()->context.Response();
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.headers.Get("Retry-After").value_or(""), "5");
    EXPECT_NE(response.body.find("Identity.Busy"), std::string::npos);
  }
  release.set_value();
  EXPECT_TRUE(queued.in_time.get_future().get());
  // The waiter hands the request back after its job: wait for that, or it
  // would reach a request already gone.
  EXPECT_EQ(queued.rerun.get_future().wait_for(5s), std::future_status::ready);
  int lines = 0;
  for (const auto& record : capture.Records())
    lines += record.message_template.rfind("The identity service is slow to answer", 0) == 0;
  EXPECT_EQ(lines, 1);
}

// A response that an error replaced before the server took the wait over
// leaves no place of the line held.
TEST_F(IdentityWaitsTest, AWaitNeverHandedOverGivesItsPlaceBack) {
  std::promise<void> release;
  const auto held = release.get_future().share();
  Request running, dropped, after;
  ASSERT_TRUE(Submit(running, held));
  running.started.get_future().wait();
  waits_.RunThenRerun(dropped.context, [](bool) {});
  ASSERT_TRUE(dropped.context.Response().run_again);
  dropped.context.Response() = HttpResponse{};  // as the pipeline answers an error
  EXPECT_TRUE(Submit(after, held));
  release.set_value();
  EXPECT_TRUE(after.in_time.get_future().get());
  EXPECT_EQ(after.rerun.get_future().wait_for(5s), std::future_status::ready);
}

// In line exactly the wait is still in time; a tick more is late.
TEST_F(IdentityWaitsTest, AJobThatStoodInLinePastItsWaitWaitsOnNothing) {
  for (const auto& [stood, in_time] : {std::pair{IdentityWaits::kQueueWait + Clock::duration::zero(), true},
                                       std::pair{IdentityWaits::kQueueWait + Clock::duration(1), false}}) {
    std::promise<void> release;
    Request running, waiting;
    ASSERT_TRUE(Submit(running, release.get_future().share()));
    running.started.get_future().wait();
    ASSERT_TRUE(Submit(waiting));
    Advance(stood);
    release.set_value();
    EXPECT_TRUE(running.in_time.get_future().get());
    EXPECT_EQ(waiting.in_time.get_future().get(), in_time);
    // Late or not, the request runs again: its second run answers it.
    EXPECT_EQ(waiting.rerun.get_future().wait_for(5s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace halvern::relay::web
