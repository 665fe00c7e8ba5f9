// The text outputs' writer thread and ring.
#include "LogWriter.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace halvern::logging {

namespace {

// At exit a thread's own objects are destroyed before the exit handlers and
// the static objects' destructors run, and those may still log: the flag,
// trivially destructible and so never destroyed, says the buffer is gone.
thread_local constinit bool t_render_buffer_gone = false;

struct RenderBuffer {
  std::string text;
  RenderBuffer() = default;
  RenderBuffer(const RenderBuffer&) = delete;
  RenderBuffer& operator=(const RenderBuffer&) = delete;
  ~RenderBuffer() { t_render_buffer_gone = true; }
};

}  // namespace

std::string_view RenderLine(const LineSink& sink, const LogEvent& event, std::string& spare) {
  std::string* out = &spare;
  if (!t_render_buffer_gone) {
    thread_local RenderBuffer buffer;
    out = &buffer.text;
  }
  out->clear();
  sink.Render(event, *out);
  return *out;
}

void LineSink::Emit(const LogEvent& event) {
  std::string spare;
  const LogLine line{event.timestamp, RenderLine(*this, event, spare)};
  Write(std::span<const LogLine>(&line, 1));
}

LogWriter::LogWriter(std::vector<LineSink*> sinks, const LogWriterOptions& options)
    : sinks_(std::move(sinks)),
      batches_(sinks_.size()),
      capacity_(std::max<std::size_t>(options.ring_slots, 1)),
      interval_(options.interval),
      slots_(std::make_unique<Slot[]>(capacity_)) {
  for (auto& batch : batches_) batch.reserve(capacity_ + 1);
  if (options.thread) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
    pthread_setname_np(thread_.native_handle(), "log-writer");  // named before the pipeline is in use
  }
}

LogWriter::~LogWriter() { Stop(); }

void LogWriter::Submit(std::size_t sink, std::chrono::system_clock::time_point timestamp,
                       std::string_view text, bool now) noexcept {
  if (!now) {
    if (text.size() > kSlotBytes) {
      too_long_.fetch_add(1, std::memory_order_relaxed);
    } else {
      std::unique_lock lock(ring_mutex_);
      if (!stopping_ && count_ < capacity_) {
        Slot& slot = slots_[(head_ + count_) % capacity_];
        slot.timestamp = timestamp;
        slot.sink = static_cast<std::uint32_t>(sink);
        slot.length = static_cast<std::uint32_t>(text.size());
        std::memcpy(slot.text, text.data(), text.size());
        const bool half_full = ++count_ == std::max<std::size_t>(capacity_ / 2, 1);
        lock.unlock();
        queued_.fetch_add(1, std::memory_order_relaxed);
        if (half_full) wake_.notify_one();
        return;
      }
      if (!stopping_) ring_full_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::lock_guard write(write_mutex_);
  DrainLocked();
  const LogLine line{timestamp, text};
  WriteTo(sink, std::span<const LogLine>(&line, 1));
}

void LogWriter::Drain() noexcept {
  std::lock_guard write(write_mutex_);
  DrainLocked();
}

void LogWriter::DrainLocked() noexcept {
  std::size_t head = 0, count = 0;
  {
    std::lock_guard lock(ring_mutex_);
    head = head_;
    count = count_;
  }
  if (count == 0) return;
  // Producers only fill slots past head + count, so these stay put until released.
  for (std::size_t i = 0; i < count; ++i) {
    const Slot& slot = slots_[(head + i) % capacity_];
    batches_[slot.sink].push_back(LogLine{slot.timestamp, std::string_view(slot.text, slot.length)});
  }
  for (std::size_t s = 0; s < batches_.size(); ++s) {
    if (batches_[s].empty()) continue;
    WriteTo(s, batches_[s]);
    batches_[s].clear();
  }
  std::lock_guard lock(ring_mutex_);
  head_ = (head_ + count) % capacity_;
  count_ -= count;
}

void LogWriter::WriteTo(std::size_t sink, std::span<const LogLine> lines) noexcept {
  try {
    sinks_[sink]->Write(lines);
  } catch (...) {
    // One failing output must not take the others or the caller down.
  }
}

void LogWriter::Stop() noexcept {
  {
    std::lock_guard lock(ring_mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    if (Forked()) {
      thread_.detach();  // a forked child has no writer thread to join
    } else {
      thread_.request_stop();
      thread_.join();
    }
  }
  Drain();
}

LogWriterCounters LogWriter::Counters() const noexcept {
  return {queued_.load(std::memory_order_relaxed), ring_full_.load(std::memory_order_relaxed),
          too_long_.load(std::memory_order_relaxed)};
}

void LogWriter::Run(std::stop_token stop) {
  const std::size_t half = std::max<std::size_t>(capacity_ / 2, 1);
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(ring_mutex_);
      wake_.wait_for(lock, stop, interval_, [&] { return count_ >= half; });
    }
    Drain();
  }
}

}  // namespace halvern::logging
