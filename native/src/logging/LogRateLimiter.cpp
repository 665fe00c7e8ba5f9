/*
 * Lets through about one call per period for each pair of source and kind and counts those held
 * back, in a table whose size is fixed at construction. TryPass hashes the pair to a home slot,
 * searches a few slots from there, and otherwise claims a reusable one or shares the home slot's
 * budget. Slots are locked one at a time, so what the search saw is checked again before a claim.
 */
#include "halvern/logging/LogRateLimiter.hpp"

#include <bit>
#include <thread>

namespace halvern::logging {

namespace {

constexpr std::size_t kProbe = 4;          // slots looked at per check
constexpr std::int64_t kStaleFactor = 60;  // a slot idle this many periods is reused even with a count

std::uint64_t Mix(std::uint64_t source, std::uint64_t kind) noexcept {
  std::uint64_t h = source * 0x9E3779B97F4A7C15ull ^ (kind + 0x632BE59BD9B4E019ull + (source << 6));
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return h;
}

}  // namespace

struct LogRateLimiter::SlotGuard {
  explicit SlotGuard(Slot& s) noexcept : slot(s) {
    while (slot.busy.exchange(true, std::memory_order_acquire)) {
      while (slot.busy.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  ~SlotGuard() { slot.busy.store(false, std::memory_order_release); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  Slot& slot;
};

// The slot count is rounded up to a power of two so that a mask can replace a modulo: 100 gives
// 128 slots and mask 127.
LogRateLimiter::LogRateLimiter(std::chrono::steady_clock::duration period, std::size_t slots, Clock clock)
    : period_(period.count()),
      mask_(std::bit_ceil(std::max<std::size_t>(slots, kProbe)) - 1),
      slots_(std::make_unique<Slot[]>(mask_ + 1)),
      clock_(std::move(clock)) {}

std::int64_t LogRateLimiter::Now() const noexcept {
  return (clock_ ? clock_() : std::chrono::steady_clock::now()).time_since_epoch().count();
}

// An idle slot with a count is kept longer, so its source can still report the lines left out at
// its next pass.
bool LogRateLimiter::Reclaimable(const Slot& slot, std::int64_t now) const noexcept {
  if (!slot.used) return true;
  const std::int64_t idle = now - slot.last_pass;
  return (idle >= period_ && slot.left_out == 0) || idle >= kStaleFactor * period_;
}

bool LogRateLimiter::Pass(Slot& slot, std::int64_t now, std::uint64_t& left_out) const noexcept {
  if (now - slot.last_pass < period_) {
    ++slot.left_out;
    return false;
  }
  left_out = slot.left_out;
  slot.left_out = 0;
  slot.last_pass = now;
  return true;
}

bool LogRateLimiter::TryPass(std::uint64_t source, std::uint64_t kind, std::uint64_t& left_out) noexcept {
  left_out = 0;
  const std::int64_t now = Now();
  const std::size_t home = Mix(source, kind) & mask_;
  std::size_t candidate = mask_ + 1;
  for (std::size_t i = 0; i < kProbe; ++i) {
    Slot& slot = slots_[(home + i) & mask_];
    SlotGuard guard(slot);
    // A match returns before any candidate is claimed, so a pair already in the probed range does
    // not take a second slot.
    if (slot.used && slot.source == source && slot.kind == kind) return Pass(slot, now, left_out);
    if (candidate > mask_ && Reclaimable(slot, now)) candidate = (home + i) & mask_;
  }
  if (candidate <= mask_) {
    Slot& slot = slots_[candidate];
    SlotGuard guard(slot);
    if (Reclaimable(slot, now)) {
      slot.used = true;
      slot.source = source;
      slot.kind = kind;
      slot.left_out = 0;
      slot.last_pass = now;
      return true;
    }
    // Another thread may have claimed the slot for this same pair since the search.
    if (slot.source == source && slot.kind == kind) return Pass(slot, now, left_out);
  }
  // Every slot near home is busy with other recent sources: share home's
  // budget, so the table bounds the lines per period whatever the sources.
  Slot& slot = slots_[home];
  SlotGuard guard(slot);
  return Pass(slot, now, left_out);
}

}  // namespace halvern::logging
