#pragma once
// The admin terminal's view of the log: a ring of the newest entries and live
// subscribers, each with its own bounded queue that drops its oldest entry
// when full. Emit never waits and takes no lock on the ring.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/server/logging/DropOldestQueue.hpp"

namespace halvern::relay::server {

// A point in time with the UTC offset it was stamped in.
struct LogEntryTimestamp {
  std::chrono::system_clock::time_point Time;
  std::chrono::seconds Offset{0};
  bool operator==(const LogEntryTimestamp&) const = default;
  std::string ToString() const;  // "01/31/2025 10:05:09 +01:00"
};

// One log event as the admin terminal shows it.
struct LogEntry {
  LogEntryTimestamp Timestamp;
  std::string Level;    // "DBG", "INF", "WRN", "ERR", "FTL"
  std::string Message;  // rendered with text values quoted, truncated
  std::optional<std::string> Exception;
  std::optional<std::string> SourceContext;

  bool operator==(const LogEntry&) const = default;
  // "LogEntry { Timestamp = ..., Level = ..., Message = ..., Exception = ..., SourceContext = ... }"
  std::string ToString() const;
};

class AdminPanelLogBuffer final : public logging::LogSink {
 public:
  using Channel = DropOldestQueue<LogEntry>;
  struct Subscription {
    std::shared_ptr<Channel> Reader;
    native::Guid Id;
  };

  static constexpr std::size_t kMaxTextLength = 8192;  // UTF-16 code units

  explicit AdminPanelLogBuffer(std::int32_t ring_capacity = 1000, std::int32_t subscriber_capacity = 1024);
  ~AdminPanelLogBuffer() override;

  void Emit(const logging::LogEvent& event) override;
  // The ring, oldest first.
  std::vector<LogEntry> GetHistory() const;
  Subscription Subscribe();
  void Unsubscribe(const native::Guid& id);
  // Empties the ring (the terminal's clear); subscriptions stay.
  void Clear();
  std::size_t SubscriberCount() const;

  static std::string ShortLevel(logging::LogLevel level);
  // Over 8,192 UTF-16 code units: the first 8,192 (never half a character)
  // and "… [truncated]".
  static std::string Truncate(std::string_view text);

 private:
  using SubscriberList = std::vector<std::pair<native::Guid, std::shared_ptr<Channel>>>;
  void RemoveSubscriber(const native::Guid& id, bool complete);

  const std::int32_t ring_capacity_;
  const std::int32_t subscriber_capacity_;
  // Whole entries are published by swapping pointers, so a reader never sees
  // parts of two events.
  std::unique_ptr<std::atomic<std::shared_ptr<const LogEntry>>[]> ring_;
  std::atomic<std::int64_t> written_{0};
  // Copy-on-write: Emit reads a snapshot; changes are serialised by the mutex.
  std::atomic<std::shared_ptr<const SubscriberList>> subscribers_;
  std::mutex subscribers_mutex_;
};

}  // namespace halvern::relay::server
