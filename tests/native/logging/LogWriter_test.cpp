// Text outputs written through the pipeline's writer: order, the full ring,
// lines written before the call returns, drains on flush, close, swap and exit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvern/logging/LogPipeline.hpp"

namespace halvern::logging {
namespace {

namespace fs = std::filesystem;

// Keeps every written line with the thread that wrote it and the size of each Write.
class RecordingSink final : public LineSink {
 public:
  struct Written {
    std::string text;
    std::thread::id thread;
  };
  void Render(const LogEvent& event, std::string& out) const override { tmpl_.Render(event, out); }
  void Write(std::span<const LogLine> lines) override {
    std::lock_guard lock(mutex_);
    batches_.push_back(lines.size());
    for (const auto& line : lines) lines_.push_back({std::string(line.text), std::this_thread::get_id()});
    written_.notify_all();
  }
  std::vector<Written> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (auto& l : Lines()) texts.push_back(l.text);
    return texts;
  }
  std::vector<std::size_t> Batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  // Waits (generously bounded, never expected to run out) for `count` lines.
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, std::chrono::seconds(30), [&] { return lines_.size() >= count; });
  }

 private:
  OutputTemplate tmpl_{"{Message:lj}{NewLine}"};
  mutable std::mutex mutex_;
  std::condition_variable written_;
  std::vector<Written> lines_;
  std::vector<std::size_t> batches_;
};

std::vector<std::string> Numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i < to; ++i) lines.push_back(prefix + std::to_string(i) + "\n");
  return lines;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int WriterThreads() {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    if (ReadAll(task.path() / "comm") == "log-writer\n") ++count;
  return count;
}

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = CurrentLogConfiguration(); }
  void TearDown() override { ConfigureLogging(previous_); }

  // A pipeline into `sink` alone; without a thread, lines wait for a caller to write them.
  void Configure(std::shared_ptr<LineSink> sink, std::size_t ring_slots, bool thread) {
    LogConfiguration config;
    config.minimum_level = LogLevel::Verbose;
    config.sinks.push_back({std::move(sink), LogLevel::Verbose});
    config.writer.ring_slots = ring_slots;
    config.writer.thread = thread;
    config.writer.interval = std::chrono::milliseconds(1);
    ConfigureLogging(std::move(config));
  }

  const Logger log_ = GetLogger("Halvern.Tests.Writer");
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  LogConfiguration previous_;
};

TEST_F(LogWriterTest, TwoThreadsKeepTheirOrderInOneOutput) {
  // A tiny ring: queued lines, full-ring writes and Warnings all interleave.
  Configure(sink_, 4, true);
  constexpr int kLines = 3000;
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (const char* name : {"Estmark", "Nordal"}) {
    threads.emplace_back([&, name] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        if (i % 97 == 0)
          log_.Warning("{Name} {I}", LogScalar{name}, i);
        else
          log_.Information("{Name} {I}", LogScalar{name}, i);
      }
    });
  }
  go = true;
  threads.clear();
  FlushLogging();

  std::vector<std::string> estmark, nordal;
  for (const auto& line : sink_->Texts()) (line.starts_with("Estmark") ? estmark : nordal).push_back(line);
  EXPECT_EQ(estmark, Numbered("Estmark ", 0, kLines));
  EXPECT_EQ(nordal, Numbered("Nordal ", 0, kLines));
}

TEST_F(LogWriterTest, AFullRingIsWrittenByTheCallerInOrderAndLosesNothing) {
  Configure(sink_, 3, false);
  for (int i = 0; i < 10; ++i) log_.Information("line {I}", i);
  // 0-2 queued, 3 found the ring full: the caller wrote 0-2 (one batch), then 3.
  EXPECT_EQ(sink_->Texts(), Numbered("line ", 0, 8));
  EXPECT_EQ(sink_->Batches(), (std::vector<std::size_t>{3, 1, 3, 1}));
  for (const auto& line : sink_->Lines()) EXPECT_EQ(line.thread, std::this_thread::get_id());

  // A line longer than a slot is written at once, after what is queued.
  const std::string long_text(600, 'x');
  log_.Information("{Text}", LogScalar{long_text});
  auto expected = Numbered("line ", 0, 10);
  expected.push_back(long_text + "\n");
  EXPECT_EQ(sink_->Texts(), expected);

  const auto counters = CurrentLogWriterCounters();
  EXPECT_EQ(counters.queued, 8u);
  EXPECT_EQ(counters.ring_full, 2u);
  EXPECT_EQ(counters.too_long, 1u);
}

TEST_F(LogWriterTest, WarningsAndWorseAreOnTheOutputWhenTheCallReturns) {
  const auto dir = fs::temp_directory_path() / ("halvern-writer-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Case {
    LogLevel level;
    bool written_at_once;
  };
  const Case cases[] = {{LogLevel::Verbose, false}, {LogLevel::Debug, false}, {LogLevel::Information, false},
                        {LogLevel::Warning, true},  {LogLevel::Error, true},  {LogLevel::Fatal, true}};
  int n = 0;
  for (const auto& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    auto file = std::make_shared<RollingFileSink>(
        RollingFileOptions{dir / ("case" + std::to_string(n++) + "-.log"), "{Message:lj}{NewLine}"});
    LogConfiguration config;
    config.minimum_level = LogLevel::Verbose;
    config.sinks = {{sink, LogLevel::Verbose}, {file, LogLevel::Verbose}};
    config.writer.thread = false;
    ConfigureLogging(std::move(config));

    log_.Information("queued first");
    log_.Write(c.level, nullptr, "the line");
    const std::vector<std::string> both{"queued first\n", "the line\n"};
    const auto lines = sink->Lines();
    if (c.written_at_once) {
      ASSERT_EQ(sink->Texts(), both) << static_cast<int>(c.level);
      EXPECT_EQ(lines[1].thread, std::this_thread::get_id());
      EXPECT_EQ(ReadAll(file->CurrentPath()), "queued first\nthe line\n");
    } else {
      EXPECT_TRUE(lines.empty()) << static_cast<int>(c.level);
      FlushLogging();
      EXPECT_EQ(sink->Texts(), both);
      EXPECT_EQ(ReadAll(file->CurrentPath()), "queued first\nthe line\n");
    }
  }
  ConfigureLogging(previous_);
  fs::remove_all(dir);
}

TEST_F(LogWriterTest, FlushCloseAndSwapWriteWhatIsQueued) {
  Configure(sink_, 64, false);
  log_.Information("before flush");
  EXPECT_TRUE(sink_->Lines().empty());
  FlushLogging();
  EXPECT_EQ(sink_->Texts(), (std::vector<std::string>{"before flush\n"}));

  log_.Information("before swap");
  auto other = std::make_shared<RecordingSink>();
  Configure(other, 64, false);
  EXPECT_EQ(sink_->Texts(), (std::vector<std::string>{"before flush\n", "before swap\n"}));

  log_.Information("before close");
  EXPECT_TRUE(other->Lines().empty());
  CloseAndFlushLogging();
  EXPECT_EQ(other->Texts(), (std::vector<std::string>{"before close\n"}));
}

TEST_F(LogWriterTest, TheWriterThreadWritesOnItsOwnAndGoesWithItsPipeline) {
  ScopedLogCapture capture;  // no text output: no writer
  EXPECT_EQ(WriterThreads(), 0);
  Configure(sink_, 64, true);
  EXPECT_EQ(WriterThreads(), 1);
  log_.Information("by the writer");
  ASSERT_TRUE(sink_->WaitFor(1));
  EXPECT_NE(sink_->Lines()[0].thread, std::this_thread::get_id());
  Configure(std::make_shared<RecordingSink>(), 64, true);
  EXPECT_EQ(WriterThreads(), 1);  // the old one was joined
  CloseAndFlushLogging();
  EXPECT_EQ(WriterThreads(), 0);
}

TEST_F(LogWriterTest, AForkedChildClosesWithoutTheParentsThread) {
  const auto dir = fs::temp_directory_path() / ("halvern-writer-fork-" + std::to_string(getpid()));
  fs::remove_all(dir);
  LogConfiguration config;
  config.sinks = {
      {std::make_shared<RollingFileSink>(RollingFileOptions{dir / "fork-.log", "{Message:lj}{NewLine}"}),
       LogLevel::Verbose}};
  ConfigureLogging(std::move(config));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);  // a join of the parent's thread would hang: fail instead
    log_.Information("from the child");
    CloseAndFlushLogging();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  std::string text;
  for (const auto& f : fs::directory_iterator(dir)) text += ReadAll(f.path());
  EXPECT_EQ(text, "from the child\n");
  fs::remove_all(dir);
}

[[noreturn]] void LogAndExit(const fs::path& path) {
  LogConfiguration config;
  config.sinks = {{std::make_shared<RollingFileSink>(RollingFileOptions{path, "{Message:lj}{NewLine}"}),
                   LogLevel::Verbose}};
  config.writer.thread = false;  // only the exit writes it
  ConfigureLogging(std::move(config));
  GetLogger("Halvern.Tests.Writer").Information("queued at exit");
  std::exit(0);
}

TEST_F(LogWriterTest, QueuedLinesAreWrittenAtExit) {
  // The child is a new process of this binary: the folder is named without the pid.
  const auto dir = fs::current_path() / "halvern-writer-exit";
  fs::remove_all(dir);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LogAndExit(dir / "exit-.log"), ::testing::ExitedWithCode(0), "");
  std::string text;
  for (const auto& f : fs::directory_iterator(dir)) text += ReadAll(f.path());
  EXPECT_EQ(text, "queued at exit\n");
  fs::remove_all(dir);
}

// Logs from its destructor, as objects torn down at exit do.
struct LogsWhenTornDown {
  ~LogsWhenTornDown() { GetLogger("Halvern.Tests.Writer").Information("torn down at exit"); }
};

// The main thread writes a joined batch itself, queues more and exits: the
// exit drain and the destructor's line run after the main thread's
// thread-local objects were destroyed, so nothing they use may be one.
[[noreturn]] void DrainQueueAndExit(const fs::path& dir) {
  ::alarm(30);
  std::FILE* console = std::fopen((dir / "console.txt").c_str(), "w");
  LogConfiguration config;
  config.sinks = {
      {std::make_shared<ConsoleSink>("{Message:lj}{NewLine}", console), LogLevel::Verbose},
      {std::make_shared<RollingFileSink>(RollingFileOptions{dir / "file-.log", "{Message:lj}{NewLine}"}),
       LogLevel::Verbose}};
  config.writer.thread = false;  // the main thread drains
  ConfigureLogging(std::move(config));
  const auto log = GetLogger("Halvern.Tests.Writer");
  const std::string pad(400, 'x');  // buffers well past the small-string size
  for (int i = 0; i < 8; ++i) log.Information("drained {N} {Pad}", i, pad);
  FlushLogging();
  for (int i = 0; i < 8; ++i) log.Information("queued {N} {Pad}", i, pad);
  static const LogsWhenTornDown torn_down;
  std::exit(0);
}

// The child is this program started again (fork, then exec): a fork alone
// would copy the parent's logging threads' locks as they stood, held or not.
constexpr const char* kExitDrainDir = "HALVERN_TEST_EXIT_DRAIN_DIR";

TEST_F(LogWriterTest, TheExitDrainUsesNothingTheMainThreadDestroyed) {
  if (const char* child_dir = std::getenv(kExitDrainDir)) DrainQueueAndExit(child_dir);
  std::string expected;
  for (const char* what : {"drained", "queued"})
    for (int i = 0; i < 8; ++i)
      expected += std::string(what) + " " + std::to_string(i) + " " + std::string(400, 'x') + "\n";
  expected += "torn down at exit\n";
  // A use of freed memory corrupts the heap only now and then without the
  // sanitizers: enough runs show it.
  constexpr int kRuns = 40;
  const auto root = fs::temp_directory_path() / ("halvern-writer-exit-" + std::to_string(getpid()));
  for (int run = 0; run < kRuns; ++run) {
    const auto dir = root / std::to_string(run);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv(kExitDrainDir, dir.c_str(), 1);
      const std::string filter = "--gtest_filter=LogWriterTest.TheExitDrainUsesNothingTheMainThreadDestroyed";
      ::execl("/proc/self/exe", "tests_native_logging", filter.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << ": wait status " << status;
    EXPECT_EQ(ReadAll(dir / "console.txt"), expected) << "run " << run;
    std::string file;
    for (const auto& f : fs::directory_iterator(dir))
      if (f.path().filename() != "console.txt") file += ReadAll(f.path());
    EXPECT_EQ(file, expected) << "run " << run;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace halvern::logging
