// The capture crew: every index of a run is worked exactly once, run after
// run, with or without helpers, and Run returns only when all are done.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "halvern/save/SaveCaptureCrew.hpp"

namespace halvern::relay::server::save::test {
namespace {

TEST(SaveCaptureCrewTest, EveryIndexIsWorkedOnceAndDoneWhenRunReturns) {
  for (const unsigned helpers : {0u, 1u, 3u}) {
    SaveCaptureCrew crew(helpers);
    for (const std::size_t count : {0u, 1u, 2u, 7u, 300u}) {
      for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(::testing::Message() << helpers << " helpers, " << count << " items, run " << run);
        auto worked = std::make_unique<std::atomic<int>[]>(count + 1);
        crew.Run(count, [&](std::size_t i) {
          if (i % 3 == 0) std::this_thread::yield();
          worked[i].fetch_add(1);
        });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(worked[i].load(), 1) << "index " << i;
      }
    }
  }
}

TEST(SaveCaptureCrewTest, WithoutHelpersEverythingRunsOnTheCaller) {
  SaveCaptureCrew crew(0);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on(10);
  crew.Run(ran_on.size(), [&](std::size_t i) { ran_on[i] = std::this_thread::get_id(); });
  for (const std::thread::id id : ran_on) EXPECT_EQ(id, caller);
  EXPECT_LE(SaveCaptureCrew::DefaultHelpers(), 3u);
}

}  // namespace
}  // namespace halvern::relay::server::save::test
