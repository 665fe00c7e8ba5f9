// What answers of a save hold of the disk once it is replaced under them:
// the whole budget counts a replaced version once, however many callers
// read it, and each caller's own shares hold it once, however many of its
// answers read it and whether the store's replacement or the hold's own
// look found it; the version's bytes go back with its last reader. When an
// upload needs the room, the version whose reader is furthest behind gives
// its bytes back and every reader of it is closed, whoever's (judged from
// its start), never one a reader of which cannot be closed or whose
// readers are all within the retry delay of their end; what closing would
// give back is counted as the version's bytes once.
#include "halvern/web/http/FileHold.hpp"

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

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = FileHold::Clock;

class FileHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("halvern-filehold-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path Save(const std::string& name) const { return folder_ / name; }
  // Writes `bytes` bytes as the save at `path`, over the one there (a rename, as the store does).
  void Write(const fs::path& path, std::size_t bytes) {
    const auto beside = path.string() + ".new";
    std::ofstream(beside, std::ios::binary) << std::string(bytes, static_cast<char>('a' + ++version_));
    fs::rename(beside, path);
  }
  static std::shared_ptr<const OpenedFile> Open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    return std::make_shared<const OpenedFile>(fd, static_cast<std::uint64_t>(st.st_size), st.st_mtime,
                                              fs::canonical(path).string());
  }
  // One connection's seat from `address`.
  std::shared_ptr<const AnswerSeat> Seat(const std::string& address) const {
    return std::make_shared<const AnswerSeat>(
        AnswerSeat{nullptr, disk_, nullptr, disk_->NewConnection(), address, address});
  }
  // What the own shares of `account` (none: the anonymous) at `address`
  // hold, as the most bytes they have room for tells (a share: 25,000).
  std::uint64_t OwnHeld(const std::string& account, const std::string& address) const {
    const auto connection = disk_->NewConnection();
    const CallerLedger::Caller caller{account, !account.empty(), false};
    std::uint64_t low = 0, high = kShare + 1;  // room for low, none for high
    while (high - low > 1) {
      const auto mid = low + (high - low) / 2;
      (disk_->CallerHasRoom(connection, address, caller, mid) ? low : high) = mid;
    }
    return kShare - low;
  }

  // A download of the save at `path` by `account` from `address`: its hold,
  // the file it opened and its answer's progress.
  struct Download {
    std::shared_ptr<AnswerProgress> answer;
    std::shared_ptr<FileHold> hold;
    std::shared_ptr<const OpenedFile> file;
    int closed = 0;
  };
  std::unique_ptr<Download> Start(const fs::path& path, const std::string& account,
                                  const std::string& address, bool with_answer = true) {
    auto d = std::make_unique<Download>();
    if (with_answer) {
      auto* self = d.get();
      d->answer = std::make_shared<AnswerProgress>([self] { ++self->closed; }, now_);
    }
    d->hold = FileHold::Take(Seat(address), account, !account.empty(), d->answer);
    d->file = Open(path);
    return d;
  }

  static constexpr std::uint64_t kShare = 25'000;
  fs::path folder_;
  int version_ = 0;
  Clock::time_point now_{};
  std::shared_ptr<CallerLedger> disk_ = std::make_shared<CallerLedger>(
      100'000, CallerLedger::ForUploads(CallerLedger::Shares{}), CallerLedger::Holds::Disk);
};

TEST_F(FileHoldTest, AVersionReplacedBetweenItsOpeningAndItsChargeIsChargedByTheHoldItself) {
  const auto save = Save("player.sav");
  Write(save, 1000);
  auto d = Start(save, "user:1", "10.0.0.1");
  ASSERT_TRUE(d->hold);
  // The store replaces the save before the hold is found by path: its
  // replacement sees no reader.
  Write(save, 2000);
  FileHold::Replaced(save);
  EXPECT_EQ(disk_->Held(), 0u);
  d->hold->Holds(*d->file);
  EXPECT_EQ(disk_->Held(), 1000u) << "the version opened, replaced before its charge";
  d.reset();
  EXPECT_EQ(disk_->Held(), 0u);
  // Not replaced: nothing to charge.
  auto now = Start(save, "user:1", "10.0.0.1");
  now->hold->Holds(*now->file);
  EXPECT_EQ(disk_->Held(), 0u);
}

TEST_F(FileHoldTest, AVersionIsInTheWholeBudgetOnceAndInEachCallersSharesOnce) {
  // How the replacement is found: by the store (held before it) or by the hold itself (after).
  enum Seen { kStore, kItself };
  struct Case {
    const char* name;
    const char* account[2];
    const char* address[2];
    Seen seen[2];
    std::uint64_t own[2];  // what each reader's own shares hold of it
  };
  // clang-format off
  const Case cases[] = {
      {"one account, both held", {"user:1", "user:1"}, {"10.0.0.1", "10.0.0.1"}, {kStore, kStore}, {1000, 1000}},
      {"one account, one held after", {"user:1", "user:1"}, {"10.0.0.1", "10.0.0.1"}, {kStore, kItself}, {1000, 1000}},
      {"one account, both held after", {"user:1", "user:1"}, {"10.0.0.1", "10.0.0.1"}, {kItself, kItself}, {1000, 1000}},
      {"one account, two addresses", {"user:1", "user:1"}, {"10.0.0.1", "10.0.0.2"}, {kStore, kItself}, {1000, 1000}},
      {"no account, one address", {"", ""}, {"10.0.0.1", "10.0.0.1"}, {kItself, kStore}, {1000, 1000}},
      {"two accounts, one address", {"user:1", "user:2"}, {"10.0.0.1", "10.0.0.1"}, {kStore, kStore}, {2000, 2000}},
      {"two accounts, two addresses", {"user:1", "user:2"}, {"10.0.0.1", "10.0.0.2"}, {kStore, kItself}, {1000, 1000}},
      {"no account, two addresses", {"", ""}, {"10.0.0.1", "10.0.0.2"}, {kStore, kItself}, {1000, 1000}},
  };
  // clang-format on
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto save = Save("player.sav");
    Write(save, 1000);
    std::unique_ptr<Download> d[2];
    for (int i = 0; i < 2; ++i) {
      d[i] = Start(save, k.account[i], k.address[i]);
      ASSERT_TRUE(d[i]->hold);
      if (k.seen[i] == kStore) d[i]->hold->Holds(*d[i]->file);
    }
    Write(save, 500);
    FileHold::Replaced(save);
    for (int i = 0; i < 2; ++i)
      if (k.seen[i] == kItself) d[i]->hold->Holds(*d[i]->file);
    EXPECT_EQ(disk_->Held(), 1000u) << "on disk once";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(OwnHeld(k.account[i], k.address[i]), k.own[i]) << i;
    // A replacement again charges nothing more for the versions charged.
    Write(save, 700);
    FileHold::Replaced(save);
    EXPECT_EQ(disk_->Held(), 1000u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(OwnHeld(k.account[i], k.address[i]), k.own[i]) << i;
    d[0].reset();
    EXPECT_EQ(disk_->Held(), 1000u) << "the other's answer still reads its version";
    EXPECT_EQ(OwnHeld(k.account[1], k.address[1]), 1000u);
    d[1].reset();
    EXPECT_EQ(disk_->Held(), 0u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(OwnHeld(k.account[i], k.address[i]), 0u) << i;
  }
}

// Many callers' readers of one version: it is room of its bytes once, and
// only while every reader of it, whoever's, can be closed; given back, it
// leaves every one of those callers' shares at once and closes them all.
TEST_F(FileHoldTest, AVersionManyCallersReadIsRoomOfItsBytesOnce) {
  constexpr int kCallers = 24;
  const auto save = Save("world.sav");
  Write(save, 1000);
  std::vector<std::unique_ptr<Download>> d;
  for (int i = 0; i < kCallers; ++i) {
    d.push_back(Start(save, "user:" + std::to_string(i), "10.0.2." + std::to_string(i)));
    d.back()->hold->Holds(*d.back()->file);
  }
  Write(save, 1000);
  FileHold::Replaced(save);
  EXPECT_EQ(disk_->Held(), 1000u);
  EXPECT_EQ(OwnHeld("user:0", "10.0.2.0"), 1000u);
  now_ += 2s;
  EXPECT_EQ(FileHold::Closable(*disk_, now_), 1000u) << "its bytes once";
  {
    // One more caller whose request carried no answer's progress: not
    // closable, so no room at all.
    auto blind = Start(save, "user:99", "10.0.3.1", false);
    blind->file = d[0]->file;
    blind->hold->Holds(*blind->file);
    EXPECT_EQ(disk_->Held(), 1000u);
    EXPECT_EQ(FileHold::Closable(*disk_, now_), 0u);
    EXPECT_EQ(FileHold::GiveBack(*disk_, 1, now_).versions, 0u);
  }
  const auto given = FileHold::GiveBack(*disk_, 1, now_);
  EXPECT_EQ(given.versions, 1u);
  EXPECT_EQ(given.bytes, 1000u);
  EXPECT_EQ(disk_->Held(), 0u);
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(d[i]->closed, 1) << i;
    EXPECT_EQ(OwnHeld("user:" + std::to_string(i), "10.0.2." + std::to_string(i)), 0u) << i;
  }
  d.clear();
  EXPECT_EQ(disk_->Held(), 0u);
}

TEST_F(FileHoldTest, RoomIsGivenBackByTheVersionWhoseReaderIsFurthestBehind) {
  // Four callers' versions of 1,000 bytes, each replaced under its reader.
  // Two seconds in: one has taken nothing, one 20 B/s (45 s left), one
  // 400 B/s (0.5 s left: done before a refused client is back), and one
  // read by a request that carried no answer's progress.
  std::vector<std::unique_ptr<Download>> d;
  for (int i = 0; i < 4; ++i) {
    const auto save = Save("player" + std::to_string(i) + ".sav");
    Write(save, 1000);
    d.push_back(Start(save, "user:" + std::to_string(i), "10.0.0." + std::to_string(i), i != 3));
    d.back()->hold->Holds(*d.back()->file);
    Write(save, 1000);
    FileHold::Replaced(save);
  }
  EXPECT_EQ(disk_->Held(), 4000u);
  now_ += 2s;
  d[1]->answer->Tell(40, 960, now_);
  d[2]->answer->Tell(800, 200, now_);
  EXPECT_EQ(FileHold::Closable(*disk_, now_), 2000u) << "the silent one and the slow one";
  // Another server's budget holds none of these.
  const CallerLedger other(100'000, CallerLedger::ForUploads(CallerLedger::Shares{}),
                           CallerLedger::Holds::Disk);
  EXPECT_EQ(FileHold::Closable(other, now_), 0u);
  EXPECT_EQ(FileHold::GiveBack(other, 1, now_).versions, 0u);

  auto given = FileHold::GiveBack(*disk_, 1, now_);
  EXPECT_EQ(given.versions, 1u);
  EXPECT_EQ(given.bytes, 1000u);
  EXPECT_EQ(d[0]->closed, 1) << "nothing taken lately: furthest behind";
  EXPECT_EQ(d[1]->closed, 0);
  EXPECT_EQ(disk_->Held(), 3000u);
  // More than the rest could give: the slow one goes, the others stay.
  given = FileHold::GiveBack(*disk_, 3000, now_);
  EXPECT_EQ(given.versions, 1u);
  EXPECT_EQ(d[1]->closed, 1);
  EXPECT_EQ(d[2]->closed, 0);
  EXPECT_EQ(disk_->Held(), 2000u);
  EXPECT_EQ(FileHold::Closable(*disk_, now_), 0u);
  // Those given back hold nothing more as they end; the others give theirs.
  d[0].reset();
  d[1].reset();
  EXPECT_EQ(disk_->Held(), 2000u);
  d.clear();
  EXPECT_EQ(disk_->Held(), 0u);
}

TEST_F(FileHoldTest, AVersionIsGivenBackWholeWithEveryReaderClosed) {
  // One caller's three answers of one version: one in its first second, one
  // without an answer's progress, one silent for two seconds.
  const auto save = Save("player.sav");
  Write(save, 1000);
  auto silent = Start(save, "user:1", "10.0.0.1");
  silent->hold->Holds(*silent->file);
  Write(save, 1000);
  FileHold::Replaced(save);
  now_ += 2s;
  // Not one that the hold without an answer reads too: it could not be closed.
  {
    auto blind = Start(Save("player.sav"), "user:1", "10.0.0.1", false);
    blind->file = silent->file;
    blind->hold->Holds(*blind->file);
    EXPECT_EQ(disk_->Held(), 1000u);
    EXPECT_EQ(FileHold::Closable(*disk_, now_), 0u);
    EXPECT_EQ(FileHold::GiveBack(*disk_, 1000, now_).versions, 0u);
    EXPECT_EQ(silent->closed, 0);
  }
  auto young = Start(save, "user:1", "10.0.0.1");
  young->file = silent->file;
  young->hold->Holds(*young->file);
  EXPECT_EQ(disk_->Held(), 1000u) << "charged once";
  // Judged by the reader furthest behind; both closed.
  EXPECT_EQ(FileHold::Closable(*disk_, now_), 1000u);
  EXPECT_EQ(FileHold::GiveBack(*disk_, 1000, now_).versions, 1u);
  EXPECT_EQ(silent->closed, 1);
  EXPECT_EQ(young->closed, 1);
  EXPECT_EQ(disk_->Held(), 0u);
  // Taken once: not again.
  EXPECT_EQ(FileHold::GiveBack(*disk_, 1000, now_).versions, 0u);
  EXPECT_EQ(silent->closed, 1);
  silent.reset();
  young.reset();
  EXPECT_EQ(disk_->Held(), 0u);
  // Its readers are judged from their start: a version that one began to
  // read just now is given back; one whose reader is within the retry
  // delay of its end stays.
  auto fresh = Start(save, "user:1", "10.0.0.1");
  fresh->hold->Holds(*fresh->file);
  Write(save, 1000);
  FileHold::Replaced(save);
  const auto other = Save("other.sav");
  Write(other, 1000);
  auto ending = Start(other, "user:2", "10.0.0.2");
  ending->hold->Holds(*ending->file);
  Write(other, 1000);
  FileHold::Replaced(other);
  ending->answer->Tell(990, 10, now_ + 100ms);
  EXPECT_EQ(FileHold::Closable(*disk_, now_ + 100ms), 1000u);
  EXPECT_EQ(FileHold::GiveBack(*disk_, 2000, now_ + 100ms).versions, 1u);
  EXPECT_EQ(fresh->closed, 1);
  EXPECT_EQ(ending->closed, 0);
}

TEST_F(FileHoldTest, ADownloadIsRefusedOnlyForItsOwnShares) {
  // Others' uploads fill the whole budget: a download of a caller holding
  // nothing is taken. One whose own account's share is full is not.
  std::vector<CallerLedger::Reservation> others(4);
  for (int i = 0; i < 4; ++i) {
    const auto address = "10.0.1." + std::to_string(i);
    ASSERT_EQ(disk_->Admit(others[i], disk_->NewConnection(), address,
                           {"user:" + std::to_string(10 + i), true, true}, 25'000, 25'000, address),
              CallerLedger::Verdict::Admitted);
    ASSERT_TRUE(disk_->Reserve(others[i], 25'000, address));
  }
  EXPECT_EQ(disk_->Held(), disk_->Capacity());
  EXPECT_TRUE(FileHold::Take(Seat("10.0.0.1"), "user:1", true));
  EXPECT_TRUE(FileHold::Take(Seat("10.0.0.2"), "key", true));
  EXPECT_FALSE(FileHold::Take(Seat("10.0.0.3"), "user:10", true)) << "its own account's share is full";
  EXPECT_FALSE(FileHold::Take(Seat("10.0.1.1"), "key", true)) << "its own address's share is full";
}

}  // namespace
}  // namespace halvern::relay::web
