#pragma once
// The writer of a pipeline's text outputs: a bounded ring of preallocated
// slots filled by logging threads and drained, in order, by one named thread
// ("log-writer") that hands each output its lines in one Write per batch.
// Threads: Submit from any thread; ring_mutex_ guards the slots' indices and
// is held only to copy a line in or out of the ring's bookkeeping;
// write_mutex_ (taken before ring_mutex_) serialises every Write, so a caller
// that writes itself drains what is queued ahead of it first and order per
// output holds. Slots leave the ring only after their lines are written.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/RankedMutex.hpp"

namespace halvern::logging {

// Renders into a per-thread buffer reused across calls, valid until the
// thread's next render; into `spare` once that buffer is gone (at exit).
std::string_view RenderLine(const LineSink& sink, const LogEvent& event, std::string& spare);

class LogWriter {
 public:
  static constexpr std::size_t kSlotBytes = 512;

  // The sinks are not owned: they outlive the writer.
  LogWriter(std::vector<LineSink*> sinks, const LogWriterOptions& options);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues `text` for sinks[sink], or writes it before returning when `now`,
  // the ring is full, the line is longer than a slot or the writer stopped.
  void Submit(std::size_t sink, std::chrono::system_clock::time_point timestamp, std::string_view text,
              bool now) noexcept;
  // Writes everything queued before the call.
  void Drain() noexcept;
  // Stops and joins the thread, then drains; later lines are written at once.
  void Stop() noexcept;
  LogWriterCounters Counters() const noexcept;
  // In a forked child the thread was never ours: its wait state was copied
  // with the memory, so the writer must not be destroyed there (tearing down
  // the condition variable would wait for that thread forever).
  bool Forked() const noexcept { return ::getpid() != owner_; }

 private:
  struct Slot {
    std::chrono::system_clock::time_point timestamp;
    std::uint32_t sink = 0;
    std::uint32_t length = 0;
    char text[kSlotBytes];
  };

  void DrainLocked() noexcept;  // write_mutex_ held
  void WriteTo(std::size_t sink, std::span<const LogLine> lines) noexcept;
  void Run(std::stop_token stop);

  std::vector<LineSink*> sinks_;
  std::vector<std::vector<LogLine>> batches_;  // per sink, under write_mutex_
  const std::size_t capacity_;
  const std::chrono::milliseconds interval_;
  std::unique_ptr<Slot[]> slots_;

  native::RankedMutex write_mutex_{native::LockRank::kLogWrite};
  native::RankedMutex ring_mutex_{native::LockRank::kLogRing};
  std::condition_variable_any wake_;
  std::size_t head_ = 0;   // under ring_mutex_
  std::size_t count_ = 0;  // under ring_mutex_
  bool stopping_ = false;  // under ring_mutex_

  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> ring_full_{0};
  std::atomic<std::uint64_t> too_long_{0};
  const pid_t owner_ = ::getpid();  // the process whose thread writes

  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace halvern::logging
