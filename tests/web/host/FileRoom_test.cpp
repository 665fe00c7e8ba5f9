// Where a full pool of descriptors finds room, by the one rule of every
// shared pool (the holder with the longest time left at its own pace): the
// table of served files takes the entry whose every reader is furthest
// behind, never one a fast reader shares, never past its bound of entries
// leaving; the ledger's full descriptors close the save answer furthest
// behind, for a caller its own shares admit only. Answers are made and fed
// here as their writers feed them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "halvern/web/http/AnswerProgress.hpp"
#include "halvern/web/http/CallerLedger.hpp"
#include "halvern/web/http/FileHold.hpp"
#include "halvern/web/http/HoldingRuns.hpp"
#include "halvern/web/http/OpenedFileTable.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = AnswerProgress::Clock;

// An answer 30 s in, that has taken `per_second` bytes a second so far and
// has `left` to go; `closed` counts its closes for room.
struct Reader {
  Reader(std::uint64_t per_second, std::uint64_t left, Clock::duration in = 30s, std::string caller = {},
         Clock::time_point now = Clock::now()) {
    answer = std::make_shared<AnswerProgress>([this] { ++closed; }, now - in);
    if (!caller.empty()) answer->SetCaller(std::make_shared<const std::string>(std::move(caller)));
    answer->Tell(
        per_second * static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(in).count()),
        left, now);
  }
  std::shared_ptr<AnswerProgress> answer;
  int closed = 0;
};

class FileRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("halvern-file-room-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The file `name` (made when missing) opened in `table` for `reader`.
  std::shared_ptr<const OpenedFile> Open(OpenedFileTable& table, const std::string& name,
                                         const Reader* reader, OpenedFileTable::Outcome* outcome = nullptr,
                                         Clock::time_point now = Clock::now()) {
    const auto path = folder_ / name;
    if (!fs::exists(path)) std::ofstream(path) << name;
    auto opening = table.BeginOpen();
    if (!opening) return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return nullptr;
    return table.Share(fd, st, path.string(), reader ? reader->answer : nullptr, outcome, now);
  }

  fs::path folder_;
};

// Capacity 5: three files, one leaving, one open under way.
TEST_F(FileRoom, AFullTableTakesTheFileWhoseEveryReaderIsFurthestBehind) {
  OpenedFileTable table(5);
  ASSERT_EQ(OpenedFileTable::Split(5).files, 3u);
  Reader slow(300, 1 << 20), fast(64 << 10, 1 << 20), medium(4096, 1 << 20), fresh(0, 1 << 20, 100ms),
      ending(300, 600);
  auto a = Open(table, "a", &slow);
  auto b_slow = Open(table, "b", &slow);
  auto b_fast = Open(table, "b", &fast);
  auto c = Open(table, "c", &medium);
  ASSERT_TRUE(a && b_slow && b_fast && c);
  EXPECT_EQ(b_slow, b_fast) << "one descriptor for both readers of b";
  EXPECT_EQ(table.Held(), 3u);

  // A reader of a file held already needs no room.
  Reader again(300, 1 << 20);
  auto c_again = Open(table, "c", &again);
  EXPECT_EQ(c_again, c);
  EXPECT_EQ(slow.closed + fast.closed + medium.closed, 0);

  // A new file: a's lone slow reader goes, not b's (a fast reader shares it).
  OpenedFileTable::Outcome outcome{};
  auto d = Open(table, "d", &fresh, &outcome);
  ASSERT_TRUE(d);
  EXPECT_EQ(outcome, OpenedFileTable::Outcome::Shared);
  EXPECT_EQ(slow.closed, 1) << "a's reader (b's slow one is the same answer)";
  EXPECT_EQ(fast.closed + medium.closed, 0);
  EXPECT_EQ(table.Held(), 3u);
  EXPECT_EQ(table.Open(), 4u) << "a's descriptor until its reader ends";
  EXPECT_EQ(table.TakenForRoom(), 1u);

  // One leaving at most: the next new file is refused until a's goes.
  Reader another(300, 1 << 20);
  EXPECT_FALSE(Open(table, "e", &another, &outcome));
  EXPECT_EQ(outcome, OpenedFileTable::Outcome::Full);
  EXPECT_EQ(medium.closed, 0);
  a.reset();
  EXPECT_EQ(table.Open(), 3u);

  // Then c's (its nearest reader is behind b's fast one); d is too new to judge.
  auto e = Open(table, "e", &another, &outcome);
  ASSERT_TRUE(e);
  EXPECT_EQ(medium.closed, 1);
  EXPECT_EQ(again.closed, 1) << "c's other reader goes with it";
  EXPECT_EQ(fast.closed + fresh.closed, 0);
  c.reset();
  c_again.reset();

  // Readers too new or too near their end are never taken: the table is
  // full of them and refuses.
  b_slow.reset();
  b_fast.reset();
  auto f = Open(table, "f", &ending);
  ASSERT_TRUE(f) << "b's place was free";
  e.reset();
  Reader newer(0, 1 << 20, 100ms);
  auto g = Open(table, "g", &newer);
  ASSERT_TRUE(g) << "e's place was free";
  EXPECT_FALSE(Open(table, "h", &another, &outcome));
  EXPECT_EQ(outcome, OpenedFileTable::Outcome::Full);
  EXPECT_EQ(ending.closed + fresh.closed + newer.closed, 0);

  // An open with no answer (a look) is never taken either, and every
  // descriptor goes with its last holder.
  d.reset();
  auto look = Open(table, "i", nullptr);
  ASSERT_TRUE(look);
  EXPECT_FALSE(Open(table, "j", &another));
  look.reset();
  f.reset();
  g.reset();
  EXPECT_EQ(table.Open(), 0u);
}

// Of the ledger's descriptors: the whole full, the save answer furthest
// behind is closed for another caller; one whose own share is full closes
// nobody.
TEST_F(FileRoom, AFullLedgerClosesTheSaveAnswerFurthestBehindForAnotherCaller) {
  // Three descriptors; an address may hold two of them.
  auto ledger = std::make_shared<CallerLedger>(3, CallerLedger::ForUploads({67, 100, 100, 100, 0}),
                                               CallerLedger::Holds::Descriptors);
  auto seat = [&](const std::string& address) {
    return std::make_shared<const AnswerSeat>(
        AnswerSeat{ledger, nullptr, ledger->NewConnection(), nullptr, address, address});
  };
  const auto first = seat("10.0.0.1"), second = seat("10.0.0.2"), third = seat("10.0.0.3");
  Reader honest(8 << 10, 16 << 20), trickle(300, 16 << 20), medium(2048, 16 << 20);
  const auto before = FileHold::ClosedForRoom();
  auto kept = FileHold::Take(first, "honest", true, honest.answer);
  auto slow = FileHold::Take(second, "slow", true, trickle.answer);
  auto mid = FileHold::Take(second, "slow", true, medium.answer);
  ASSERT_TRUE(kept && slow && mid);

  // Its own address's share is full: refused, nobody closed.
  Reader later(0, 1 << 20);
  EXPECT_FALSE(FileHold::Take(second, "slow", true, later.answer));
  EXPECT_EQ(honest.closed + trickle.closed + medium.closed, 0);

  // Another caller: the trickle is closed, refused until it has ended.
  EXPECT_FALSE(FileHold::Take(third, "other", true, later.answer));
  EXPECT_EQ(trickle.closed, 1);
  EXPECT_EQ(honest.closed + medium.closed, 0) << "the honest 8 KiB/s download is not the one closed";
  EXPECT_EQ(FileHold::ClosedForRoom(), before + 1);
  // Not twice for the same one while it ends.
  EXPECT_FALSE(FileHold::Take(third, "other", true, later.answer));
  EXPECT_EQ(trickle.closed, 1);
  EXPECT_EQ(medium.closed, 1);
  slow.reset();
  auto got = FileHold::Take(third, "other", true, later.answer);
  EXPECT_TRUE(got) << "the room the closed answer gave back";
  mid.reset();
  kept.reset();
  got.reset();
  EXPECT_EQ(ledger->Held(), 0u);
}

// A stranger that keeps opening new files takes every place its readers
// free, each too young to judge: a caller holding less than the largest
// holder less one takes that holder's entry furthest behind all the same,
// and a caller holding half the table opens no more (closing nobody).
TEST_F(FileRoom, AFewCallersCannotHoldTheServedTable) {
  OpenedFileTable table(16);
  const auto files = OpenedFileTable::Split(16).files;
  ASSERT_EQ(files, 14u);
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<std::shared_ptr<const OpenedFile>> held;
  // Two strangers fill it, every reader a tenth of a second in.
  for (std::size_t i = 0; i < files; ++i) {
    readers.push_back(std::make_unique<Reader>(300, 1 << 20, 100ms, i % 2 ? "stranger-a" : "stranger-b"));
    held.push_back(Open(table, "s" + std::to_string(i), readers.back().get()));
    ASSERT_TRUE(held.back()) << i;
  }
  // A stranger holding as many as the other is refused: nothing is judged yet.
  Reader more(300, 1 << 20, 100ms, "stranger-a");
  OpenedFileTable::Outcome outcome{};
  EXPECT_FALSE(Open(table, "more", &more, &outcome));
  EXPECT_EQ(outcome, OpenedFileTable::Outcome::Full);
  int closed = 0;
  for (const auto& r : readers) closed += r->closed;
  EXPECT_EQ(closed, 0);

  // An honest caller holding nothing gets a place at once, from a stranger.
  Reader honest(64 << 10, 1 << 20, 100ms, "honest");
  auto mine = Open(table, "panel.js", &honest, &outcome);
  ASSERT_TRUE(mine);
  EXPECT_EQ(outcome, OpenedFileTable::Outcome::Shared);
  for (const auto& r : readers) closed += r->closed;
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(honest.closed, 0);

  // One caller alone: at half the table it opens no more, and closes nobody.
  OpenedFileTable own(16);
  std::vector<std::unique_ptr<Reader>> one;
  std::vector<std::shared_ptr<const OpenedFile>> its;
  for (std::size_t i = 0; i < files; ++i) {
    one.push_back(std::make_unique<Reader>(300, 1 << 20, 30s, i < files / 2 ? "one" : "other"));
    its.push_back(Open(own, "o" + std::to_string(i), one.back().get()));
    ASSERT_TRUE(its.back());
  }
  Reader next(300, 1 << 20, 30s, "one");
  EXPECT_FALSE(Open(own, "next", &next, &outcome));
  EXPECT_EQ(outcome, OpenedFileTable::Outcome::Full);
  closed = 0;
  for (const auto& r : one) closed += r->closed;
  EXPECT_EQ(closed, 0) << "refused for its own share, it takes nobody's place";
}

// Each rule of a full table, on a table of 56 files (4 leaving, 4 opening)
// and a clock of the test's: who holds what when a newcomer opens another
// file, and whether it gets a place. Each case fails with its rule taken out.
TEST_F(FileRoom, EachRuleOfAFullTable) {
  constexpr std::size_t kCapacity = 64;
  const auto bound = OpenedFileTable::Split(kCapacity);
  ASSERT_EQ(bound.files, 56u);
  ASSERT_EQ(bound.leaving, 4u);
  const auto t0 = Clock::now();
  // Readers: young ones began at t0 and took nothing; judged ones are 30 s
  // in at 300 B/s with 1 MiB to go.
  struct Holder {
    std::string caller;
    std::size_t files;
    bool young;
  };
  struct Case {
    const char* rule;
    std::vector<Holder> holders;  // filling the table, at t0
    std::string newcomer;         // opens one more at t0 + `at`
    Clock::duration at;
    bool placed;
  };
  const Case cases[] = {
      {"a caller holding half the table opens no more, closing nobody",
       {{"a", 28, false}, {"b", 28, false}},
       "a",
       10ms,
       false},
      {"one holding less than the largest less one takes the largest's, young or not",
       {{"a", 40, true}, {"b", 16, true}},
       "c",
       10ms,
       true},
      {"only below an even share", {{"a", 22, true}, {"b", 19, true}, {"c", 15, true}}, "b", 10ms, false},
      {"a new client's first second shields its readers", {{"many", 56, true}}, "c", 900ms, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rule);
    OpenedFileTable table(kCapacity);
    std::vector<std::unique_ptr<Reader>> readers;
    std::vector<std::shared_ptr<const OpenedFile>> held;
    int n = 0;
    for (const auto& h : k.holders)
      for (std::size_t i = 0; i < h.files; ++i, ++n) {
        // "many": a caller a file.
        const auto caller = h.caller == "many" ? "m" + std::to_string(i) : h.caller;
        readers.push_back(h.young ? std::make_unique<Reader>(0, 1 << 20, 0s, caller, t0)
                                  : std::make_unique<Reader>(300, 1 << 20, 30s, caller, t0));
        held.push_back(Open(table, "f" + std::to_string(n), readers.back().get(), nullptr, t0));
        ASSERT_TRUE(held.back()) << n;
      }
    const auto now = t0 + k.at;
    Reader newcomer(0, 1 << 20, 0s, k.newcomer, now);
    OpenedFileTable::Outcome outcome{};
    const bool placed = Open(table, "new", &newcomer, &outcome, now) != nullptr;
    int closed = 0;
    for (const auto& r : readers) closed += r->closed;
    EXPECT_EQ(placed, k.placed);
    EXPECT_EQ(closed, k.placed ? 1 : 0);
  }
}

// Strangers from more addresses than the table has files, each replacing
// its reader before it is a second old: a new client is shielded for its
// first second, but a replaced reader renews nothing, so from the
// strangers' second second on an honest newcomer takes one of their places.
// A stranger whose reader was closed for room then takes nobody's place by
// pace until the retry delay has passed; one idle for `HoldingRuns::kBreak`
// begins anew.
TEST_F(FileRoom, AReaderReplacedRenewsNoFirstSecond) {
  OpenedFileTable table(64);
  const auto files = OpenedFileTable::Split(64).files;
  const auto t0 = Clock::now();
  std::vector<std::unique_ptr<Reader>> readers(files);
  std::vector<std::shared_ptr<const OpenedFile>> held(files);
  // Every 800 ms, each stranger's reader is replaced by a new one of its file.
  auto replace_all = [&](Clock::time_point now) {
    for (std::size_t i = 0; i < files; ++i) {
      held[i].reset();
      readers[i] = std::make_unique<Reader>(0, 1 << 20, 0s, "s" + std::to_string(i), now);
      held[i] = Open(table, "s" + std::to_string(i), readers[i].get(), nullptr, now);
      ASSERT_TRUE(held[i]) << i;
    }
  };
  replace_all(t0);
  OpenedFileTable::Outcome outcome{};
  Reader early(0, 1 << 20, 0s, "early", t0 + 500ms);
  EXPECT_FALSE(Open(table, "early", &early, &outcome, t0 + 500ms)) << "their first second shields them";
  EXPECT_EQ(outcome, OpenedFileTable::Outcome::Full);
  replace_all(t0 + 800ms);
  replace_all(t0 + 1600ms);
  // Every stranger's reader is 0 to 100 ms old, its run 1.7 s.
  const auto now = t0 + 1700ms;
  Reader honest(0, 1 << 20, 0s, "honest", now);
  auto mine = Open(table, "panel.js", &honest, &outcome, now);
  ASSERT_TRUE(mine) << "the honest newcomer's file";
  std::size_t taken = files;
  for (std::size_t i = 0; i < files; ++i)
    if (readers[i]->closed) taken = i;
  ASSERT_LT(taken, files);

  // The stranger closed for room, opening again at once at the full table:
  // refused, closing nobody, until the retry delay has passed.
  held[taken].reset();
  mine.reset();
  Reader filler(0, 1 << 20, 0s, "filler", now);
  auto fill = Open(table, "filler", &filler, nullptr, now);
  ASSERT_TRUE(fill) << "the places the closed reader and the honest one gave back";
  auto again = std::make_unique<Reader>(0, 1 << 20, 0s, "s" + std::to_string(taken), now + 1s);
  EXPECT_FALSE(Open(table, "again", again.get(), &outcome, now + 1s));
  EXPECT_EQ(outcome, OpenedFileTable::Outcome::Full);
  int closed = 0;
  for (const auto& r : readers) closed += r->closed;
  EXPECT_EQ(closed, 1);
  auto later = std::make_unique<Reader>(0, 1 << 20, 0s, "s" + std::to_string(taken), now + 6s);
  EXPECT_TRUE(Open(table, "again", later.get(), &outcome, now + 6s)) << "past the retry delay";
}

TEST(HoldingRuns, ARunLastsWhileHeldAndTheBreakAfter) {
  const auto t0 = HoldingRuns::Clock::now();
  HoldingRuns runs(3);
  EXPECT_EQ(runs.Begin("a", t0), t0);
  EXPECT_EQ(runs.Begin("a", t0 + 1s), t0) << "a second holder of a, in the same run";
  runs.End("a", t0 + 2s);
  runs.End("a", t0 + 3s);
  EXPECT_EQ(runs.Begin("a", t0 + 3s + HoldingRuns::kBreak - 1ms), t0) << "replaced within the break";
  runs.End("a", t0 + 4s + HoldingRuns::kBreak);
  const auto later = t0 + 4s + 2 * HoldingRuns::kBreak;
  EXPECT_EQ(runs.Begin("a", later), later) << "after the break, a new run";
  // Idle keys past their break go; past the most, the oldest idle one.
  runs.End("a", later);
  EXPECT_EQ(runs.Begin("b", later), later);
  runs.End("b", later + 1s);
  EXPECT_EQ(runs.Begin("c", later + 2s), later + 2s);
  EXPECT_EQ(runs.Keys(), 3u);
  EXPECT_EQ(runs.Begin("d", later + 3s), later + 3s);
  EXPECT_EQ(runs.Keys(), 3u) << "a, idle longest, dropped";
  EXPECT_EQ(runs.Begin("a", later + 4s), later + 4s) << "dropped: begins anew";
  EXPECT_EQ(runs.Begin("c", later + 5s), later + 2s) << "held all along";
  EXPECT_EQ(runs.Keys(), 3u) << "b dropped for a";
  // Closed for room: told by the time.
  EXPECT_FALSE(runs.ClosedSince("c", t0));
  runs.Closed("c", later + 6s);
  EXPECT_TRUE(runs.ClosedSince("c", later + 6s));
  EXPECT_FALSE(runs.ClosedSince("c", later + 7s));
  runs.Closed("unknown", later);
  EXPECT_EQ(runs.Keys(), 3u);
  runs.End("nobody", later);
}

}  // namespace
}  // namespace halvern::relay::web
