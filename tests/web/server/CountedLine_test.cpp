// The server's line of counts: at most one line a period, every event
// counted in exactly one line, and a count that no later event comes to
// write written once the period is over (the timer's turn), or at the stop.
#include "halvern/web/http/CountedLine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FakeClock.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;

struct Line {
  CountedLine::Counts counts;
  std::string source;
};

// A line on a fake clock whose timer turns the test runs by hand.
class CountedLineTest : public ::testing::Test {
 protected:
  struct Turn {
    CountedLine::Clock::time_point at;
    std::function<void()> task;
  };
  std::shared_ptr<CountedLine> Make() {
    return CountedLine::Make(
        [this](const CountedLine::Counts& counts, std::string_view source) {
          written_.push_back({counts, std::string(source)});
        },
        [this](CountedLine::Clock::duration delay, std::function<void()> task) {
          turns_.push_back({clock_.Now() + delay, std::move(task)});
        },
        1s, clock_.Fn());
  }
  // Moves the clock on and runs the timer turns then due.
  void Advance(CountedLine::Clock::duration by) {
    clock_.Advance(by);
    for (bool ran = true; ran;) {
      ran = false;
      for (std::size_t i = 0; i < turns_.size(); ++i) {
        if (turns_[i].at > clock_.Now()) continue;
        auto task = std::move(turns_[i].task);
        turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(i));
        task();
        ran = true;
        break;
      }
    }
  }
  std::uint64_t Total(std::size_t kind) const {
    std::uint64_t n = 0;
    for (const auto& l : written_) n += l.counts[kind];
    return n;
  }

  testsupport::FakeClock clock_;
  std::vector<Line> written_;
  std::vector<Turn> turns_;
};

TEST_F(CountedLineTest, ACountNoLaterEventComesToWriteIsWrittenOnceThePeriodIsOver) {
  auto line = Make();
  line->Add(0, "10.0.0.1");
  ASSERT_EQ(written_.size(), 1u);  // the first goes at once
  line->Add(1, "10.0.0.2");
  line->Add(1, "10.0.0.3");
  EXPECT_EQ(written_.size(), 1u);
  ASSERT_EQ(turns_.size(), 1u);  // one turn asked, however many wait
  Advance(999ms);
  EXPECT_EQ(written_.size(), 1u);
  Advance(1ms);
  ASSERT_EQ(written_.size(), 2u);
  EXPECT_EQ(written_[1].counts, (CountedLine::Counts{0, 2, 0}));
  EXPECT_EQ(written_[1].source, "10.0.0.3");  // the last event's
  // Nothing left: no further turn, nothing more written.
  EXPECT_TRUE(turns_.empty());
  Advance(10s);
  EXPECT_EQ(written_.size(), 2u);
}

TEST_F(CountedLineTest, EventsThroughManyPeriodsAreEachCountedOnceAtALineAPeriod) {
  auto line = Make();
  // Three events every 300 ms for six seconds, of each kind in turn.
  std::uint64_t added[CountedLine::kKinds] = {};
  for (int i = 0; i < 60; ++i) {
    line->Add(static_cast<std::size_t>(i % 3), "10.0.0." + std::to_string(i));
    ++added[i % 3];
    if (i % 3 == 2) Advance(300ms);
  }
  Advance(2s);
  for (std::size_t kind = 0; kind < CountedLine::kKinds; ++kind) EXPECT_EQ(Total(kind), added[kind]);
  EXPECT_LE(written_.size(), 9u);  // 6.3 s at one line a second
  EXPECT_GE(written_.size(), 6u);
}

TEST_F(CountedLineTest, TheStopWritesWhatWaitsAndAsksNoMoreTurns) {
  auto line = Make();
  line->Add(2, "10.0.0.1");
  line->Add(2, "10.0.0.2");
  ASSERT_EQ(written_.size(), 1u);
  line->Stop();
  ASSERT_EQ(written_.size(), 2u);
  EXPECT_EQ(written_[1].counts, (CountedLine::Counts{0, 0, 1}));
  Advance(2s);  // the turn asked before the stop writes nothing more
  EXPECT_EQ(written_.size(), 2u);
  // A line gone before its turn: the turn does nothing.
  auto other = Make();
  other->Add(0, "a");
  other->Add(0, "b");
  other.reset();
  Advance(2s);
  EXPECT_EQ(written_.size(), 3u);
}

}  // namespace
}  // namespace halvern::relay::web
