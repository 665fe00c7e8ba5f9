// The uploads in flight make room in a full disk budget for a head: the
// one furthest behind (the longest time left at its own rate) gives its
// room back first, none before it has arrived a second, none that would be
// done within the Retry-After, none whose body is whole, and none while
// the budget has the room anyway, and none when all those judged together
// could not make the room. One sent mostly at once and then trickled is
// judged by its trickle. The replaced versions that downloads still read
// give their room before any upload, the one whose reader is furthest
// behind first.
#include "halvern/web/http/UploadsInFlight.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;

class UploadsInFlightTest : public ::testing::Test {
 protected:
  // An upload of `bytes` holding its room; `closed` counts its refusals.
  std::shared_ptr<UploadsInFlight::Upload> Add(std::uint64_t bytes, int& closed) {
    CallerLedger::Reservation room;
    const auto address = "10.0.0." + std::to_string(++next_);
    EXPECT_EQ(
        budget_->Admit(room, budget_->NewConnection(), address, {{}, true, true}, bytes, bytes, address),
        CallerLedger::Verdict::Admitted);
    EXPECT_TRUE(budget_->Reserve(room, bytes, address));
    return uploads_->Add(
        std::move(room), bytes, [&closed] { ++closed; }, address);
  }

  std::shared_ptr<CallerLedger> budget_ = std::make_shared<CallerLedger>(
      3000, CallerLedger::Shares{100, 100, 100, 100, 0}, CallerLedger::Holds::Disk);
  UploadsInFlight::Clock::time_point now_{};
  std::shared_ptr<UploadsInFlight> uploads_ =
      std::make_shared<UploadsInFlight>(budget_, [this] { return now_; });
  int next_ = 0;
};

TEST_F(UploadsInFlightTest, TheUploadFurthestBehindGivesItsRoomFirst) {
  int nearly_done = 0, slow = 0, silent = 0;
  auto a = Add(1000, nearly_done), b = Add(1000, slow), c = Add(1000, silent);
  a->Progress(900);
  b->Progress(100);
  EXPECT_EQ(uploads_->MakeRoom(1000), 0u) << "judged only after a second";
  now_ += 999ms;
  EXPECT_EQ(uploads_->MakeRoom(1000), 0u);
  now_ += 1ms;
  // Nothing came of the silent one: furthest behind.
  EXPECT_EQ(uploads_->MakeRoom(1000), 1u);
  EXPECT_EQ(silent, 1);
  EXPECT_TRUE(c->TakenForRoom());
  EXPECT_EQ(budget_->Held(), 2000u);
  EXPECT_EQ(uploads_->MakeRoom(1000), 0u) << "the room is there now";
  // Room the slow one alone cannot make (the nearly done one, 0.1 s
  // left, is never closed): nobody is closed for it.
  EXPECT_EQ(uploads_->MakeRoom(3000), 0u);
  EXPECT_EQ(slow, 0);
  EXPECT_EQ(budget_->Held(), 2000u);
  // Room it can make: the slow one (9 s left) gives it.
  EXPECT_EQ(uploads_->MakeRoom(2000), 1u);
  EXPECT_EQ(slow, 1);
  EXPECT_EQ(nearly_done, 0);
  EXPECT_FALSE(a->TakenForRoom());
  EXPECT_EQ(budget_->Held(), 1000u);
  EXPECT_EQ(uploads_->ClosedForRoom(), 2u);
  // Those taken hold nothing more when they end; the rest give theirs back.
  c.reset();
  EXPECT_EQ(budget_->Held(), 1000u);
  a.reset();
  EXPECT_EQ(budget_->Held(), 0u);
}

TEST_F(UploadsInFlightTest, OneDueWithinTheRetryAfterOrWholeIsNeverTaken) {
  // After a second, 6000 of 36000 bytes: 5 s left; 5990: just past 5 s.
  struct Case {
    std::uint64_t received;
    bool done;
    bool taken;
  };
  for (const auto& k : {Case{6000, false, false}, Case{5990, false, true}, Case{10, true, false}}) {
    SCOPED_TRACE(std::to_string(k.received) + (k.done ? ", whole" : ""));
    budget_ = std::make_shared<CallerLedger>(36000, CallerLedger::Shares{100, 100, 100, 100, 0},
                                             CallerLedger::Holds::Disk);
    uploads_ = std::make_shared<UploadsInFlight>(budget_, [this] { return now_; });
    int closed = 0;
    const auto upload = Add(36000, closed);
    upload->Progress(k.received);
    if (k.done) upload->Done();
    now_ += 1s;
    EXPECT_EQ(uploads_->MakeRoom(1), k.taken ? 1u : 0u);
    EXPECT_EQ(closed, k.taken ? 1 : 0);
    EXPECT_EQ(budget_->Held(), k.taken ? 0u : 36000u);
  }
}

TEST_F(UploadsInFlightTest, ABodySentMostlyAtOnceThenTrickledIsJudgedByItsTrickle) {
  budget_ = std::make_shared<CallerLedger>(200'000, CallerLedger::Shares{100, 100, 100, 100, 0},
                                           CallerLedger::Holds::Disk);
  uploads_ = std::make_shared<UploadsInFlight>(budget_, [this] { return now_; });
  int front_closed = 0, steady_closed = 0;
  const auto front = Add(100'000, front_closed), steady = Add(100'000, steady_closed);
  front->Progress(90'000);
  for (int second = 1; second <= 30; ++second) {
    now_ += 1s;
    front->Progress(90'000 + 100 * second);
    steady->Progress(2'000 * second);
  }
  // The front-loaded one: 3,100 B/s since its head (2.3 s left), 100 B/s
  // of late (70 s left); the steady one: 2,000 B/s (20 s left).
  EXPECT_EQ(uploads_->MakeRoom(100'000), 1u);
  EXPECT_EQ(front_closed, 1);
  EXPECT_EQ(steady_closed, 0);
}

// A save of `bytes` at `path` read by an answer whose progress is
// `answer`, then replaced under it: its caller (one of its own) holds the
// version in `budget`.
struct ReadVersion {
  ReadVersion(const std::filesystem::path& path, std::uint64_t bytes, std::shared_ptr<CallerLedger> budget,
              std::shared_ptr<AnswerProgress> progress, const std::string& caller)
      : answer(std::move(progress)) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'o');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    file = std::make_shared<const OpenedFile>(fd, bytes, 0, std::filesystem::canonical(path).string());
    hold = FileHold::Take(std::make_shared<const AnswerSeat>(
                              AnswerSeat{nullptr, budget, nullptr, budget->NewConnection(), caller, caller}),
                          caller, true, answer);
    hold->Holds(*file);
    std::ofstream(path.string() + ".new", std::ios::binary) << "new";
    std::filesystem::rename(path.string() + ".new", path);
    FileHold::Replaced(path);
  }
  std::shared_ptr<AnswerProgress> answer;
  std::shared_ptr<const OpenedFile> file;
  std::shared_ptr<FileHold> hold;
};

class RoomFromVersionsTest : public UploadsInFlightTest {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("halvern-room-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // A version of `bytes` replaced under a reader that had taken `taken` of
  // it by now; `closed` counts its closes.
  std::unique_ptr<ReadVersion> Read(std::uint64_t bytes, std::uint64_t taken, int& closed) {
    auto answer = std::make_shared<AnswerProgress>([&closed] { ++closed; }, now_);
    answer->Tell(taken, bytes - taken, now_);
    const auto name = "v" + std::to_string(++next_);
    return std::make_unique<ReadVersion>(folder_ / (name + ".sav"), bytes, budget_, answer, name);
  }
  std::filesystem::path folder_;
};

TEST_F(RoomFromVersionsTest, ReplacedVersionsStillReadGiveTheirRoomBeforeAnyUpload) {
  // A silent upload (furthest behind of all), a version read at 100 B/s
  // and one read at 10 B/s, a second in.
  int upload_closed = 0, steady_closed = 0, slow_closed = 0;
  const auto upload = Add(1000, upload_closed);
  auto steady = Read(1000, 0, steady_closed), slow = Read(1000, 0, slow_closed);
  EXPECT_EQ(budget_->Held(), 3000u);
  now_ += 1s;
  steady->answer->Tell(100, 900, now_);
  slow->answer->Tell(10, 990, now_);
  EXPECT_EQ(uploads_->MakeRoom(1000), 1u);
  EXPECT_EQ(slow_closed, 1) << "the version whose reader is furthest behind";
  EXPECT_EQ(steady_closed, 0);
  EXPECT_EQ(upload_closed, 0);
  EXPECT_EQ(budget_->Held(), 2000u);
  EXPECT_EQ(uploads_->VersionsGivenBack(), 1u);
  // The other version before the upload, however far behind that is.
  EXPECT_EQ(uploads_->MakeRoom(2000), 1u);
  EXPECT_EQ(steady_closed, 1);
  EXPECT_EQ(upload_closed, 0);
  EXPECT_EQ(uploads_->MakeRoom(3000), 1u);
  EXPECT_EQ(upload_closed, 1);
  EXPECT_EQ(budget_->Held(), 0u);
  EXPECT_EQ(uploads_->VersionsGivenBack(), 2u);
  EXPECT_EQ(uploads_->ClosedForRoom(), 1u);
}

TEST_F(RoomFromVersionsTest, NobodyIsClosedForRoomTheirClosingWouldNotMake) {
  // Two closable holders of 1,000 each (a silent upload, a version read at
  // 10 B/s) and an upload nearly done (never closed): room for 3,000 more
  // cannot be made, for 2,000 it can.
  int silent_closed = 0, done_closed = 0, version_closed = 0;
  const auto silent = Add(1000, silent_closed), nearly_done = Add(1000, done_closed);
  auto version = Read(1000, 0, version_closed);
  now_ += 1s;
  nearly_done->Progress(999);
  version->answer->Tell(10, 990, now_);
  EXPECT_EQ(uploads_->MakeRoom(3000), 0u);
  EXPECT_EQ(silent_closed + done_closed + version_closed, 0);
  EXPECT_FALSE(silent->TakenForRoom());
  EXPECT_EQ(budget_->Held(), 3000u);
  EXPECT_EQ(uploads_->MakeRoom(2000), 2u);
  EXPECT_EQ(version_closed, 1);
  EXPECT_EQ(silent_closed, 1);
  EXPECT_EQ(done_closed, 0);
  EXPECT_EQ(budget_->Held(), 1000u);
}

}  // namespace
}  // namespace halvern::relay::web
