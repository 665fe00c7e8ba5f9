#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>

#include "halvern/logging/LogPipeline.hpp"

namespace {
// Run once by the next sync of this program, while it syncs.
std::atomic<std::function<void()>*> g_while_syncing{nullptr};
}  // namespace

// Every fsync of this program comes here first, so a test can act while a
// sink's flush is under way.
extern "C" int fsync(int fd) {
  if (auto* hook = g_while_syncing.exchange(nullptr)) (*hook)();
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace halvern::logging {
namespace {

namespace fs = std::filesystem;

class RollingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    dir_ = fs::temp_directory_path() / ("halvern-rolling-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  RollingFileOptions Options(std::uint64_t limit, int retained) {
    RollingFileOptions o;
    o.path = dir_ / "logs" / "server-.log";
    o.output_template = "{Message:lj}{NewLine}";
    o.file_size_limit = limit;
    o.retained_file_count = retained;
    return o;
  }

  // A 10-byte line ("event NNN\n") stamped at noon UTC of the given day.
  void Write(RollingFileSink& sink, unsigned day, int n) {
    using namespace std::chrono;
    const LogValue value = static_cast<std::int64_t>(n);
    const LogProperty props[] = {{"N", &value}};
    LogEvent e;
    e.timestamp = sys_days{year{2025} / January / day} + hours{12};
    e.message_template = "event {N:D3}";
    e.properties = props;
    sink.Emit(e);
  }

  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& f : fs::directory_iterator(dir_ / "logs")) names.insert(f.path().filename().string());
    return names;
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / "logs" / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_F(RollingFileTest, RollsBySizeThenByDayAndKeepsTheNewestFiles) {
  RollingFileSink sink(Options(25, 3));
  for (int i = 1; i <= 4; ++i) Write(sink, 30, i);  // 3 lines reach 25 bytes, the 4th starts _001
  EXPECT_EQ(Read("server-20250130.log"), "event 001\nevent 002\nevent 003\n");
  EXPECT_EQ(Read("server-20250130_001.log"), "event 004\n");
  EXPECT_EQ(sink.CurrentPath().filename(), "server-20250130_001.log");

  Write(sink, 31, 5);
  Write(sink, 30, 55);  // late event of the day before: no going back
  EXPECT_EQ(Read("server-20250131.log"), "event 005\nevent 055\n");
  EXPECT_EQ(Files(),
            (std::set<std::string>{"server-20250130.log", "server-20250130_001.log", "server-20250131.log"}));

  for (int i = 6; i <= 7; ++i) Write(sink, 31, i);  // fills the 31st's first file, then _001
  EXPECT_EQ(Files(), (std::set<std::string>{"server-20250130_001.log", "server-20250131.log",
                                            "server-20250131_001.log"}));
  EXPECT_EQ(Read("server-20250131_001.log"), "event 007\n");
}

// Flush syncs on its own handle: a line written while it syncs waits for
// neither the disk nor the flush, and the open file stays open, locked and
// written to, before any event, right after a flush and across a roll.
TEST_F(RollingFileTest, FlushKeepsTheOpenFileWrittenAndLocked) {
  RollingFileSink sink(Options(25, 0));
  sink.Flush();  // nothing open yet
  Write(sink, 30, 1);
  std::future<void> written;  // outlives the sync: a waiting write ends after it
  std::function<void()> while_syncing = [&] {
    written = std::async(std::launch::async, [&] { Write(sink, 30, 2); });
    // Generous: only a write waiting for the flush's end runs out.
    EXPECT_EQ(written.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a line written during the sync waited for it";
  };
  g_while_syncing = &while_syncing;
  sink.Flush();
  g_while_syncing = nullptr;
  ASSERT_TRUE(written.valid()) << "the flush did not sync";
  written.get();
  {
    RollingFileSink other(Options(25, 0));  // the open file is still locked: it moves on to _001
    Write(other, 30, 90);
    EXPECT_EQ(other.CurrentPath().filename(), "server-20250130_001.log");
  }
  Write(sink, 30, 3);  // reaches 25 bytes
  Write(sink, 30, 4);  // rolls to the day's latest file, free again
  sink.Flush();
  Write(sink, 30, 5);
  EXPECT_EQ(Read("server-20250130.log"), "event 001\nevent 002\nevent 003\n");
  EXPECT_EQ(Read("server-20250130_001.log"), "event 090\nevent 004\nevent 005\n");
}

TEST_F(RollingFileTest, ReopensTheDaysLatestFileAndSkipsLockedOnes) {
  {
    RollingFileSink first(Options(1000, 0));
    Write(first, 30, 1);
  }
  RollingFileSink again(Options(1000, 0));
  Write(again, 30, 2);
  EXPECT_EQ(Read("server-20250130.log"), "event 001\nevent 002\n");

  // Another writer holds that file: the next sequence is used instead.
  RollingFileSink other(Options(1000, 0));
  Write(other, 30, 3);
  EXPECT_EQ(other.CurrentPath().filename(), "server-20250130_001.log");
  EXPECT_EQ(Read("server-20250130_001.log"), "event 003\n");
}

TEST_F(RollingFileTest, IgnoresFilesOfOtherNamesWhenRetaining) {
  fs::create_directories(dir_ / "logs");
  std::ofstream(dir_ / "logs" / "last-exit.txt") << "x";
  std::ofstream(dir_ / "logs" / "server-2025013.log") << "x";  // not a date
  std::ofstream(dir_ / "logs" / "server-20240101.log") << "old";
  RollingFileSink sink(Options(1000, 1));
  Write(sink, 30, 1);
  EXPECT_EQ(Files(), (std::set<std::string>{"last-exit.txt", "server-2025013.log", "server-20250130.log"}));
}

}  // namespace
}  // namespace halvern::logging
