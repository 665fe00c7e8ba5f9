/*
 * Gathers counts by kind and writes them together, so a burst gives one line a period. Add and Due
 * both end in Settle, which decides under the lock whether to write now or ask for a timer turn.
 * Stop writes what is left without waiting for the period, and no turn is asked for after it.
 */
#include "halvern/web/http/CountedLine.hpp"

#include <algorithm>

namespace halvern::relay::web {

std::shared_ptr<CountedLine> CountedLine::Make(Write write, Later later, Clock::duration period,
                                               std::function<Clock::time_point()> now) {
  return std::make_shared<CountedLine>(Private{}, std::move(write), std::move(later), period, std::move(now));
}

CountedLine::CountedLine(Private, Write write, Later later, Clock::duration period,
                         std::function<Clock::time_point()> now)
    : write_(std::move(write)), later_(std::move(later)), period_(period), now_(std::move(now)) {}

bool CountedLine::TakeLocked(Counts& counts, std::string& source, Clock::time_point now) {
  if (std::all_of(counts_.begin(), counts_.end(), [](std::uint64_t n) { return n == 0; })) return false;
  counts = counts_;
  counts_ = {};
  source = last_source_;
  next_line_ = now + period_;
  return true;
}

void CountedLine::AskTimer(Clock::duration delay) {
  later_(delay, [weak = weak_from_this()] {
    // A pending turn does not keep this object alive; once it is gone, the turn does nothing.
    if (auto self = weak.lock()) self->Due();
  });
}

void CountedLine::Settle(std::unique_lock<std::mutex> lock) {
  Counts counts{};
  std::string last;
  bool write = false, ask = false;
  Clock::duration delay{};
  const auto now = Now();
  if (now >= next_line_) {
    write = TakeLocked(counts, last, now);
  } else if (!timer_asked_ && !stopped_ && later_ &&
             std::any_of(counts_.begin(), counts_.end(), [](std::uint64_t n) { return n != 0; })) {
    timer_asked_ = ask = true;
    // With a period of 1 s, a line written at 0 and an Add at 300 ms ask for a turn in 700 ms.
    delay = next_line_ - now;
  }
  // Unlocked first, so a callback that comes back to this object does not deadlock.
  lock.unlock();
  if (write) write_(counts, last);
  if (ask) AskTimer(delay);
}

void CountedLine::Add(std::size_t kind, std::string_view source) {
  std::unique_lock lock(mutex_);
  // A kind out of range is counted in the last one.
  ++counts_[std::min(kind, kKinds - 1)];
  last_source_.assign(source);
  Settle(std::move(lock));
}

void CountedLine::Due() {
  std::unique_lock lock(mutex_);
  // Cleared before Settle, which could otherwise not ask for another turn.
  timer_asked_ = false;
  if (stopped_) return;
  Settle(std::move(lock));  // woken early: a turn for the rest of the period
}

void CountedLine::Stop() {
  Counts counts{};
  std::string last;
  bool write = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    write = TakeLocked(counts, last, Now());
  }
  if (write) write_(counts, last);
}

}  // namespace halvern::relay::web
