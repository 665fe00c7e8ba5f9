#pragma once
// The process-wide pipeline behind every Logger: minimum levels (a default
// and per-category overrides matched by dotted prefix, the longest winning),
// filters, enrichers and sinks. ConfigureLogging swaps the whole pipeline at
// once; loggers made earlier pick the new levels up on their next call.
// Text outputs (LineSink: console, rolling file) are written by the
// pipeline's writer thread: the caller renders the line and queues it; a
// Warning or worse, a full ring, a line longer than a slot and any line while
// the pipeline closes are written before the call returns, after whatever was
// queued ahead of them. Other outputs are called on the logging thread.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/MessageTemplate.hpp"

namespace halvern::logging {

// An output. Emit may run on several threads at once; each sink guards its
// own state. Sinks must not log through the pipeline themselves.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Emit(const LogEvent& event) = 0;
  virtual void Flush() {}
};

// A finished line of a text output.
struct LogLine {
  std::chrono::system_clock::time_point timestamp;
  std::string_view text;
};

// A text output: Render runs on the logging thread, Write gets finished lines
// in the order they were logged (one call per batch). Within a pipeline,
// Writes of one sink never overlap; used on its own (Emit) the sink guards
// its state for calls from several threads.
class LineSink : public LogSink {
 public:
  virtual void Render(const LogEvent& event, std::string& out) const = 0;
  virtual void Write(std::span<const LogLine> lines) = 0;
  // Renders and writes now.
  void Emit(const LogEvent& event) override;
};

// The writer thread of a pipeline with text outputs.
struct LogWriterOptions {
  std::size_t ring_slots = 1024;  // queued lines of up to 512 bytes each
  // The writer wakes this often, or as soon as the ring is half full.
  std::chrono::milliseconds interval{20};
  bool thread = true;  // false: lines wait for a flush, a full ring or a Warning (tests)
};

// What the current pipeline's text lines took. A line counts once per output.
struct LogWriterCounters {
  std::uint64_t queued = 0;     // handed to the writer
  std::uint64_t ring_full = 0;  // written by the caller: the ring had no free slot
  std::uint64_t too_long = 0;   // written by the caller: longer than a slot
};

// The properties of an event being built; enrichers add to it.
class LogPropertyList {
 public:
  explicit LogPropertyList(std::vector<LogProperty>& properties) : properties_(properties) {}
  bool Contains(std::string_view name) const noexcept;
  // The value must outlive the event (enrichers keep their own values).
  void AddIfAbsent(std::string_view name, const LogValue& value);

 private:
  std::vector<LogProperty>& properties_;
};

class LogEventEnricher {
 public:
  virtual ~LogEventEnricher() = default;
  virtual void Enrich(const LogEvent& event, LogPropertyList& properties) const = 0;
};

// A fixed property added to every event that lacks it.
class PropertyEnricher final : public LogEventEnricher {
 public:
  PropertyEnricher(std::string name, LogValue value) : name_(std::move(name)), value_(std::move(value)) {}
  void Enrich(const LogEvent& event, LogPropertyList& properties) const override;

 private:
  std::string name_;
  LogValue value_;
};

struct SinkRegistration {
  std::shared_ptr<LogSink> sink;
  LogLevel minimum_level = LogLevel::Verbose;  // the sink's own restriction
};

struct LogConfiguration {
  LogLevel minimum_level = LogLevel::Information;
  // Category prefix ("Microsoft.AspNetCore") -> minimum level.
  std::vector<std::pair<std::string, LogLevel>> overrides;
  // An event for which any of these returns true is dropped.
  std::vector<std::function<bool(const LogEvent&)>> exclude;
  std::vector<std::shared_ptr<const LogEventEnricher>> enrichers;
  std::vector<SinkRegistration> sinks;
  // When set, every sink is flushed at this interval from a thread of the pipeline.
  std::optional<std::chrono::milliseconds> flush_interval;
  LogWriterOptions writer;
};

// The minimum level a category gets under a configuration.
LogLevel MinimumLevelFor(const LogConfiguration& config, std::string_view category) noexcept;

// Installs a new pipeline. The previous one is flushed once no call uses it.
void ConfigureLogging(LogConfiguration config);
// The configuration now in force (a copy: sinks are shared).
LogConfiguration CurrentLogConfiguration();
// Writes the queued lines, then flushes every sink of the current pipeline.
void FlushLogging() noexcept;
// Writes the queued lines, flushes and closes the pipeline; later events are
// dropped until the next ConfigureLogging.
void CloseAndFlushLogging() noexcept;
// The current pipeline's counters (zero without text outputs).
LogWriterCounters CurrentLogWriterCounters() noexcept;

// Before any configuration: console on standard error from Information up.
LogConfiguration DefaultLogConfiguration();

// Console and stream output: one rendered line per event; a batch is one
// write and one stdio flush, under spdlog's console lock.
class ConsoleSink final : public LineSink {
 public:
  // stream is stdout, stderr or any open FILE* (not owned).
  ConsoleSink(std::string_view output_template, std::FILE* stream);
  ~ConsoleSink() override;
  void Render(const LogEvent& event, std::string& out) const override;
  void Write(std::span<const LogLine> lines) override;
  void Flush() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct RollingFileOptions {
  // "logs/server-.log": the date (yyyyMMdd, local date of the event) goes
  // before the extension, "_NNN" after it when a day has several files.
  std::filesystem::path path;
  std::string output_template;
  std::uint64_t file_size_limit = 1ull << 30;  // a file that reaches it is followed by a new one
  int retained_file_count = 31;                // 0 keeps all
};

// Rolls daily and by size; writes each event straight to the file (no user
// buffer), holds an exclusive lock on the open file, Flush syncs it to disk
// without holding the sink's lock, so Emit never waits for a flush (a roll
// still syncs the file it closes, once per day or size limit). A batch is one
// write per file it lands in.
class RollingFileSink final : public LineSink {
 public:
  explicit RollingFileSink(RollingFileOptions options);
  ~RollingFileSink() override;
  void Render(const LogEvent& event, std::string& out) const override;
  void Write(std::span<const LogLine> lines) override;
  void Flush() override;
  // The file now being written, empty before the first event.
  std::filesystem::path CurrentPath() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// An in-memory output: keeps copies of events (tests and in-process views).
class MemorySink final : public LogSink {
 public:
  struct Record {
    std::chrono::system_clock::time_point timestamp;
    LogLevel level = LogLevel::Information;
    std::string category;
    std::string message_template;
    std::string message;  // rendered in the default form (text values quoted)
    std::string exception;
    std::vector<std::pair<std::string, LogValue>> properties;
    const LogValue* Find(std::string_view name) const noexcept;
  };
  void Emit(const LogEvent& event) override;
  std::vector<Record> Records() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Swaps in a pipeline that sends everything (Verbose up) to a MemorySink and
// restores the previous pipeline when it goes away. For tests.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(LogLevel minimum_level = LogLevel::Verbose);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  MemorySink& Sink() { return *sink_; }
  std::vector<MemorySink::Record> Records() const { return sink_->Records(); }

 private:
  std::shared_ptr<MemorySink> sink_;
  LogConfiguration previous_;
};

}  // namespace halvern::logging
