// Loggers and the process-wide pipeline. A logger caches its category's
// minimum level together with the pipeline generation it was computed for,
// so a disabled call costs two atomic loads and a compare.
#include "halvern/logging/Log.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <typeinfo>

#include "LogWriter.hpp"
#include "halvern/logging/InformationAsDebug.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/native/RankedMutex.hpp"

namespace halvern::logging {

namespace {

// One above Fatal, so the comparison in IsEnabled fails for every level up to Fatal.
constexpr std::uint8_t kOff = static_cast<std::uint8_t>(LogLevel::Fatal) + 1;

// Starts at 1 while a logger's own generation starts at 0, so its first check computes the
// minimum.
std::atomic<std::uint32_t> g_generation{1};

struct Pipeline {
  LogConfiguration config;
  LogLevel lowest_sink = LogLevel::Fatal;
  bool has_sinks = false;
  // Per sink: its index among the writer's text outputs, or -1 (called directly).
  std::vector<int> line_index;
  std::unique_ptr<LogWriter> writer;  // when there are text outputs
  native::RankedMutex flush_mutex{native::LockRank::kLogFlush};
  std::condition_variable_any flush_wake;
  std::jthread flusher;  // last: stopped and joined before the sinks go

  // Gives each text output a number for the writer. Sinks of text, other and text kinds get
  // line_index 0, -1, 1; a null sink also gets -1, which keeps line_index parallel to
  // config.sinks.
  explicit Pipeline(LogConfiguration c) : config(std::move(c)) {
    for (const auto& s : config.sinks) {
      if (!s.sink) continue;
      has_sinks = true;
      lowest_sink = std::min(lowest_sink, s.minimum_level);
    }
    std::vector<LineSink*> lines;
    for (const auto& s : config.sinks) {
      auto* line = dynamic_cast<LineSink*>(s.sink.get());
      line_index.push_back(line ? static_cast<int>(lines.size()) : -1);
      if (line) lines.push_back(line);
    }
    if (!lines.empty()) writer = std::make_unique<LogWriter>(std::move(lines), config.writer);
    if (config.flush_interval && has_sinks) {
      flusher = std::jthread([this](std::stop_token stop) {
        std::unique_lock lock(flush_mutex);
        while (!stop.stop_requested()) {
          // The predicate is constantly false, so the wait ends on the interval or on a stop
          // request, and a spurious wake-up does not cause an early flush.
          flush_wake.wait_for(lock, stop, *config.flush_interval, [] { return false; });
          if (stop.stop_requested()) break;
          FlushSinks();
        }
      });
    }
  }
  // The periodic flusher is joined first, then the writer drains its ring, and the last flush
  // pushes out what that drain wrote.
  ~Pipeline() {
    if (flusher.joinable()) {
      flusher.request_stop();
      flusher.join();
    }
    if (writer) writer->Stop();
    FlushSinks();
    if (writer && writer->Forked()) static_cast<void>(writer.release());  // left as it is: see Forked
  }

  // Drains the ring before flushing, so lines queued earlier reach their sinks first. A throwing
  // sink is skipped and the rest are still flushed.
  void FlushSinks() noexcept {
    if (writer) writer->Drain();
    for (const auto& s : config.sinks) {
      if (!s.sink) continue;
      try {
        s.sink->Flush();
      } catch (...) {
      }
    }
  }

  // The stricter of the category's minimum and the most permissive sink: a category at Debug with
  // sinks at Warning and Error gives Warning, as nothing would accept less.
  std::uint8_t MinimumFor(std::string_view category) const noexcept {
    if (!has_sinks) return kOff;
    auto level = std::max(MinimumLevelFor(config, category), lowest_sink);
    return static_cast<std::uint8_t>(level);
  }
};

std::atomic<std::shared_ptr<Pipeline>>& PipelineSlot();

// At exit the queued lines are written and the writer stops: lines logged
// later (objects torn down at exit) are written at once.
void StopWriterAtExit() {
  const auto pipeline = PipelineSlot().load(std::memory_order_acquire);
  if (pipeline->writer) pipeline->writer->Stop();
}

// Never destroyed: objects torn down at exit may still log.
std::atomic<std::shared_ptr<Pipeline>>& PipelineSlot() {
  static auto* slot = [] {
    auto* s =
        new std::atomic<std::shared_ptr<Pipeline>>(std::make_shared<Pipeline>(DefaultLogConfiguration()));
    std::atexit(StopWriterAtExit);
    return s;
  }();
  return *slot;
}

std::shared_ptr<Pipeline> LoadPipeline() { return PipelineSlot().load(std::memory_order_acquire); }

// The exchange comes before the increment: a logger that sees the new generation then also loads
// the new pipeline. In the other order it could cache the old minimum under the new generation and
// keep it.
void InstallPipeline(std::shared_ptr<Pipeline> next) {
  auto previous = PipelineSlot().exchange(std::move(next), std::memory_order_acq_rel);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  previous.reset();  // flushed by its destructor once no call holds it
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

struct Logger::State {
  std::string category;
  // Kept here because a property list stores the address of the value, which must stay valid while
  // the event is handled.
  LogValue source_context;
  mutable std::atomic<std::uint32_t> generation{0};
  mutable std::atomic<std::uint8_t> minimum{kOff};

  explicit State(std::string_view c) : category(c), source_context(std::string(c)) {}

  // Recomputes the minimum when the pipeline has been replaced since the last check. The
  // generation is read before the pipeline, so a swap in between leaves an older number stored and
  // the next call computes again.
  std::uint8_t Minimum() const noexcept {
    const auto current = g_generation.load(std::memory_order_acquire);
    if (generation.load(std::memory_order_acquire) != current) {
      minimum.store(LoadPipeline()->MinimumFor(category), std::memory_order_relaxed);
      generation.store(current, std::memory_order_release);
    }
    return minimum.load(std::memory_order_relaxed);
  }
};

Logger::Logger(std::string_view category) : state_(std::make_shared<State>(category)) {}

const std::string& Logger::Category() const {
  static const std::string empty;
  return state_ ? state_->category : empty;
}

bool Logger::IsEnabled(LogLevel level) const noexcept {
  return state_ && static_cast<std::uint8_t>(level) >= state_->Minimum();
}

namespace {
// InformationAsDebug guards alive on this thread.
thread_local int information_as_debug = 0;
}  // namespace

InformationAsDebug::InformationAsDebug() noexcept { ++information_as_debug; }
InformationAsDebug::~InformationAsDebug() { --information_as_debug; }

// Needs a logger with state. Exceptions from binding, filters or enrichers end in the outer catch
// and drop the event, so logging does not throw into the caller.
void Logger::Dispatch(LogLevel level, const std::exception* ex, std::string_view tmpl,
                      std::span<const LogValue> args) const noexcept {
  if (level == LogLevel::Information && information_as_debug > 0) {
    level = LogLevel::Debug;
    // The lowered level may be below the minimum, so it is checked again.
    if (!IsEnabled(level)) return;
  }
  try {
    // One reference held for the whole call keeps the sinks and writer alive even if another
    // thread installs a new pipeline meanwhile.
    const auto pipeline = LoadPipeline();
    const auto& config = pipeline->config;
    std::vector<LogProperty> properties;
    properties.reserve(args.size() + 2 + config.enrichers.size());
    BindProperties(tmpl, args, properties);
    LogPropertyList list(properties);
    if (!state_->category.empty()) list.AddIfAbsent("SourceContext", state_->source_context);

    LogEvent event;
    event.timestamp = std::chrono::system_clock::now();
    event.utc_offset = LocalUtcOffset(event.timestamp);
    event.level = level;
    event.category = state_->category;
    event.message_template = tmpl;
    event.arguments = args;
    if (ex) event.exception = DescribeException(*ex);
    event.properties = properties;

    // Filters run before the enrichers and so do not see what those add; one match drops the event
    // for all sinks.
    for (const auto& filter : config.exclude)
      if (filter && filter(event)) return;
    for (const auto& enricher : config.enrichers) {
      if (!enricher) continue;
      enricher->Enrich(event, list);
      event.properties = properties;
    }
    std::string spare;  // used only at exit: see RenderLine
    for (std::size_t i = 0; i < config.sinks.size(); ++i) {
      const auto& s = config.sinks[i];
      if (!s.sink || level < s.minimum_level) continue;
      try {
        // Text outputs go through the writer, where Warning and above are written before Submit
        // returns; other sinks are called on this thread.
        if (const int line = pipeline->line_index[i]; line >= 0)
          pipeline->writer->Submit(static_cast<std::size_t>(line), event.timestamp,
                                   RenderLine(static_cast<const LineSink&>(*s.sink), event, spare),
                                   level >= LogLevel::Warning);
        else
          s.sink->Emit(event);
      } catch (...) {
        // One failing output must not take the others or the caller down.
      }
    }
  } catch (...) {
  }
}

// Calls with equal categories share one state, and with it the cached minimum. The mutex and map
// are never destroyed, so this still works during exit.
Logger GetLogger(std::string_view category) {
  static auto* mutex = new std::mutex;
  static auto* loggers = new std::map<std::string, Logger, std::less<>>;
  std::lock_guard lock(*mutex);
  auto it = loggers->find(category);
  if (it == loggers->end()) it = loggers->emplace(std::string(category), Logger(category)).first;
  return it->second;
}

LogValue ToLogValue(const native::Guid& v) { return LogScalar{v.ToString()}; }

// Follows nested exceptions recursively: an outer error wrapping an inner one gives its type and
// text, then ---> and the inner type and text.
std::string DescribeException(const std::exception& ex) {
  std::string text = Demangle(typeid(ex).name());
  text += ": ";
  text += ex.what();
  try {
    std::rethrow_if_nested(ex);
  } catch (const std::exception& inner) {
    text += "\n ---> ";
    text += DescribeException(inner);
  } catch (...) {
    text += "\n ---> unknown exception";
  }
  return text;
}

bool LogPropertyList::Contains(std::string_view name) const noexcept {
  return std::any_of(properties_.begin(), properties_.end(),
                     [&](const LogProperty& p) { return p.name == name; });
}

// The first value for a name stays. Only its address is stored, so it must outlive the list's use.
void LogPropertyList::AddIfAbsent(std::string_view name, const LogValue& value) {
  if (!Contains(name)) properties_.push_back(LogProperty{name, &value});
}

void PropertyEnricher::Enrich(const LogEvent&, LogPropertyList& properties) const {
  properties.AddIfAbsent(name_, value_);
}

// The longest matching prefix wins, and of equal ones the later. With App at Warning and App.Db at
// Debug, App.Db.Pool gets Debug, App.Web gets Warning and Apple keeps the default, because a match
// must end at a dot or the end of the category.
LogLevel MinimumLevelFor(const LogConfiguration& config, std::string_view category) noexcept {
  LogLevel level = config.minimum_level;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [prefix, min] : config.overrides) {
    const bool matches = category.size() >= prefix.size() &&
                         category.compare(0, prefix.size(), prefix) == 0 &&
                         (category.size() == prefix.size() || category[prefix.size()] == '.');
    if (matches && (!found || prefix.size() >= best)) {
      found = true;
      best = prefix.size();
      level = min;
    }
  }
  return level;
}

void ConfigureLogging(LogConfiguration config) {
  InstallPipeline(std::make_shared<Pipeline>(std::move(config)));
}

LogConfiguration CurrentLogConfiguration() { return LoadPipeline()->config; }

void FlushLogging() noexcept { LoadPipeline()->FlushSinks(); }

LogWriterCounters CurrentLogWriterCounters() noexcept {
  const auto pipeline = LoadPipeline();
  return pipeline->writer ? pipeline->writer->Counters() : LogWriterCounters{};
}

// If building the replacement throws, the current pipeline stays installed.
void CloseAndFlushLogging() noexcept {
  try {
    InstallPipeline(std::make_shared<Pipeline>(LogConfiguration{}));
  } catch (...) {
  }
}

LogConfiguration DefaultLogConfiguration() {
  LogConfiguration config;
  config.sinks.push_back({std::make_shared<ConsoleSink>(
                              "[{Timestamp:HH:mm:ss} {Level:u3}] {Message:lj}{NewLine}{Exception}", stderr),
                          LogLevel::Verbose});
  return config;
}

}  // namespace halvern::logging
