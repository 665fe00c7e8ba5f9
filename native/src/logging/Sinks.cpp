// Outputs. Text lines are rendered with our own templates; the console
// writes them through stdio under spdlog's console lock, the rolling file
// through its own POSIX handle.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/console_globals.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "halvern/logging/LogPipeline.hpp"

namespace halvern::logging {

// A sink's buffers are its own, under its lock, never the calling thread's:
// the writer drains at exit on the main thread, whose thread-local objects are
// destroyed by then.
struct ConsoleSink::Impl {
  OutputTemplate tmpl;
  std::FILE* stream;
  std::string joined;  // under the console lock
};

ConsoleSink::ConsoleSink(std::string_view output_template, std::FILE* stream)
    : impl_(std::make_unique<Impl>(Impl{OutputTemplate(output_template), stream, {}})) {}

ConsoleSink::~ConsoleSink() = default;

void ConsoleSink::Render(const LogEvent& event, std::string& out) const { impl_->tmpl.Render(event, out); }

// spdlog's console lock: its own stream sinks never split our lines.
void ConsoleSink::Write(std::span<const LogLine> lines) {
  if (lines.empty() || !impl_->stream) return;
  std::lock_guard lock(spdlog::details::console_mutex::mutex());
  std::string_view text = lines[0].text;
  if (lines.size() > 1) {
    impl_->joined.clear();
    for (const auto& line : lines) impl_->joined += line.text;
    text = impl_->joined;
  }
  std::fwrite(text.data(), 1, text.size(), impl_->stream);
  std::fflush(impl_->stream);
}

void ConsoleSink::Flush() {
  if (!impl_->stream) return;
  std::lock_guard lock(spdlog::details::console_mutex::mutex());
  std::fflush(impl_->stream);
}

// The rolling file.
struct RollingFileSink::Impl {
  struct Name {
    int date = 0;      // yyyymmdd
    int sequence = 0;  // 0: no suffix
  };

  std::mutex mutex;  // the handle, the name and the size
  RollingFileOptions options;
  OutputTemplate tmpl;
  std::filesystem::path directory;
  std::string stem;  // "server-"
  std::string extension;
  int fd = -1;
  Name current;
  std::uint64_t size = 0;
  std::filesystem::path current_path;
  std::string run;  // the lines of one write, under mutex
  // While no file can be opened every event fails; stderr hears of it once,
  // then at most once a minute of event time, with the count lost meanwhile.
  static constexpr std::chrono::seconds kErrorReportInterval{60};
  std::optional<std::chrono::system_clock::time_point> last_error_report;
  std::uint64_t unwritten = 0;

  explicit Impl(RollingFileOptions o) : options(std::move(o)), tmpl(options.output_template) {
    directory = options.path.parent_path();
    stem = options.path.stem().string();
    extension = options.path.extension().string();
  }
  ~Impl() { Close(); }

  std::filesystem::path PathFor(const Name& n) const {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, n.date);
    std::string name = stem + std::string(buf, r.ptr);
    if (n.sequence > 0) {
      char seq[16];
      std::snprintf(seq, sizeof seq, "_%03d", n.sequence);
      name += seq;
    }
    return directory / (name + extension);
  }

  std::optional<Name> Parse(const std::string& file) const {
    if (file.size() < stem.size() + 8 + extension.size() || file.compare(0, stem.size(), stem) != 0 ||
        file.compare(file.size() - extension.size(), extension.size(), extension) != 0)
      return std::nullopt;
    std::string_view middle(file.data() + stem.size(), file.size() - stem.size() - extension.size());
    auto digits = [](std::string_view s) {
      return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    Name n;
    if (!digits(middle.substr(0, 8))) return std::nullopt;
    std::from_chars(middle.data(), middle.data() + 8, n.date);
    auto rest = middle.substr(8);
    if (rest.empty()) return n;
    if (rest[0] != '_' || rest.size() < 4 || !digits(rest.substr(1)) || rest.size() > 10) return std::nullopt;
    std::from_chars(rest.data() + 1, rest.data() + rest.size(), n.sequence);
    return n;
  }

  std::vector<std::pair<Name, std::filesystem::path>> Existing() const {
    std::vector<std::pair<Name, std::filesystem::path>> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory.empty() ? "." : directory, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (auto n = Parse(it->path().filename().string())) files.emplace_back(*n, it->path());
    }
    return files;
  }

  void Close() {
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
      fd = -1;
    }
  }

  // One lost event; `what` goes to stderr when a report is due.
  void ReportFailure(std::chrono::system_clock::time_point at, const std::string& what) {
    ++unwritten;
    // A clock set back by more than the interval starts a new one.
    const bool due = !last_error_report || at >= *last_error_report + kErrorReportInterval ||
                     at + kErrorReportInterval < *last_error_report;
    if (!due) return;
    if (last_error_report)
      std::fprintf(stderr, "%s (%llu events were not written since the last report)\n", what.c_str(),
                   static_cast<unsigned long long>(unwritten));
    else
      std::fprintf(stderr, "%s\n", what.c_str());
    last_error_report = at;
    unwritten = 0;
  }

  // Opens the day's latest file (or a later one when min_sequence asks),
  // moving on past files another process holds locked. On failure, `error`
  // says why.
  bool Open(int date, int min_sequence, std::string& error) {
    Close();
    std::error_code ec;
    if (!directory.empty()) std::filesystem::create_directories(directory, ec);
    int sequence = min_sequence;
    for (const auto& [n, path] : Existing())
      if (n.date == date) sequence = std::max(sequence, n.sequence);
    for (int attempt = 0; attempt < 3; ++attempt, ++sequence) {
      const Name name{date, sequence};
      const auto path = PathFor(name);
      const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (f < 0) {
        error = "Cannot open log file " + path.string() + ": " + std::strerror(errno);
        return false;
      }
      if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
        ::close(f);
        continue;
      }
      struct stat st {};
      ::fstat(f, &st);
      fd = f;
      current = name;
      size = static_cast<std::uint64_t>(st.st_size);
      current_path = path;
      ApplyRetention();
      return true;
    }
    error = "Cannot open a log file for " + options.path.string() + ": every candidate is locked";
    return false;
  }

  void ApplyRetention() {
    if (options.retained_file_count <= 0) return;
    auto files = Existing();
    std::erase_if(files, [&](const auto& f) { return f.second.filename() == current_path.filename(); });
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
      return a.first.date != b.first.date ? a.first.date > b.first.date : a.first.sequence > b.first.sequence;
    });
    std::error_code ec;
    for (std::size_t i = static_cast<std::size_t>(options.retained_file_count - 1); i < files.size(); ++i)
      std::filesystem::remove(files[i].second, ec);
  }

  static int LocalDate(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto local = time_point_cast<seconds>(time) + LocalUtcOffset(time);
    const year_month_day ymd{floor<days>(local)};
    return static_cast<int>(ymd.year()) * 10000 + static_cast<int>(static_cast<unsigned>(ymd.month())) * 100 +
           static_cast<int>(static_cast<unsigned>(ymd.day()));
  }

  // Lines go out in runs, one write per run: a run ends where a line must
  // open the next file. Only forward: an event stamped just before midnight
  // but written after the day's roll stays in the new file rather than
  // reopening the old one.
  void WriteLocked(std::span<const LogLine> lines) {
    run.clear();
    for (const auto& line : lines) {
      const int date = LocalDate(line.timestamp);
      const bool next_day = fd < 0 || date > current.date;
      if (next_day || size + run.size() >= options.file_size_limit) {
        WriteAll(run);
        run.clear();
        std::string error;
        if (next_day ? !Open(date, 0, error)
                     : size >= options.file_size_limit && !Open(date, current.sequence + 1, error)) {
          ReportFailure(line.timestamp, error);
          continue;
        }
      }
      run += line.text;
    }
    WriteAll(run);
  }

  void WriteAll(std::string_view text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0 && fd >= 0) {
      const auto n = ::write(fd, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
      size += static_cast<std::uint64_t>(n);
    }
  }

  void Write(std::span<const LogLine> lines) {
    std::lock_guard lock(mutex);
    WriteLocked(lines);
  }

  // The sync runs on a duplicate of the handle outside the lock: a line
  // written meanwhile waits for neither the disk nor the journal, and a roll
  // may close the sink's own handle meanwhile. What was written before the
  // sync started is on disk when it returns.
  void SyncToDisk() {
    int f = -1;
    {
      std::lock_guard lock(mutex);
      if (fd >= 0) f = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    if (f < 0) return;
    ::fsync(f);
    ::close(f);
  }

  std::filesystem::path Current() {
    std::lock_guard lock(mutex);
    return current_path;
  }
};

RollingFileSink::RollingFileSink(RollingFileOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

RollingFileSink::~RollingFileSink() = default;

void RollingFileSink::Render(const LogEvent& event, std::string& out) const {
  impl_->tmpl.Render(event, out);
}

void RollingFileSink::Write(std::span<const LogLine> lines) { impl_->Write(lines); }

void RollingFileSink::Flush() { impl_->SyncToDisk(); }

std::filesystem::path RollingFileSink::CurrentPath() const { return impl_->Current(); }

const LogValue* MemorySink::Record::Find(std::string_view name) const noexcept {
  for (const auto& [n, v] : properties)
    if (n == name) return &v;
  return nullptr;
}

void MemorySink::Emit(const LogEvent& event) {
  Record r;
  r.timestamp = event.timestamp;
  r.level = event.level;
  r.category = std::string(event.category);
  r.message_template = std::string(event.message_template);
  r.message = RenderMessage(event);
  r.exception = event.exception;
  for (const auto& p : event.properties) r.properties.emplace_back(std::string(p.name), *p.value);
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(r));
}

std::vector<MemorySink::Record> MemorySink::Records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void MemorySink::Clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedLogCapture::ScopedLogCapture(LogLevel minimum_level)
    : sink_(std::make_shared<MemorySink>()), previous_(CurrentLogConfiguration()) {
  LogConfiguration config;
  config.minimum_level = minimum_level;
  config.sinks.push_back({sink_, LogLevel::Verbose});
  ConfigureLogging(std::move(config));
}

ScopedLogCapture::~ScopedLogCapture() { ConfigureLogging(std::move(previous_)); }

}  // namespace halvern::logging
