// The rolling file when its folder cannot be written: the failure reaches
// stderr once, then at most once a minute of event time, not once per event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "halvern/logging/LogPipeline.hpp"

namespace halvern::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends stderr to a file for as long as it lives.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() {
    Restore();
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

std::size_t CountLines(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(RollingFileErrorsTest, UnwritableFolderIsReportedOnceAMinuteAtMost) {
  const fs::path dir = fs::temp_directory_path() / ("halvern-rolling-errors-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // A plain file where the folder should be: no process can write below it,
  // whatever its rights (the tests may run as root).
  std::ofstream(dir / "logs") << "not a folder";
  RollingFileOptions options;
  options.path = dir / "logs" / "server-.log";
  options.output_template = "{Message:lj}{NewLine}";
  RollingFileSink sink(options);

  const auto start = std::chrono::sys_days{std::chrono::year{2025} / 1 / 10} + 12h;
  auto emit = [&](std::chrono::system_clock::duration at) {
    LogEvent e;
    e.timestamp = start + at;
    e.message_template = "event";
    sink.Emit(e);
  };
  std::string text;
  {
    StderrCapture capture(dir / "stderr.txt");
    for (int i = 0; i < 100; ++i) emit(i * 10ms);  // one second of busy logging
    emit(59s);
    emit(60s);  // a minute after the first report
    emit(61s);
    emit(125s);
    text = capture.Text();
  }
  EXPECT_EQ(CountLines(text, "Cannot open log file"), 3u) << text;
  EXPECT_NE(text.find((dir / "logs").string()), std::string::npos) << text;
  // A later report says how many events it could not write meanwhile.
  EXPECT_NE(text.find("101 events were not written"), std::string::npos) << text;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halvern::logging
