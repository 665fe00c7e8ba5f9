/*
 * Estimates from the bytes moved so far how long a transfer still needs. Progress takes the
 * running total and moves two marks along, TimeLeft works out a pace from them, and Closable
 * decides by it. The state is in relaxed atomics, without a lock.
 */
#include "halvern/web/http/TransferPace.hpp"

#include <algorithm>

namespace halvern::relay::web {

void TransferPace::Restart(Clock::time_point since) noexcept {
  const auto at = since.time_since_epoch().count();
  since_.store(at, std::memory_order_relaxed);
  bytes_.store(0, std::memory_order_relaxed);
  mark_bytes_.store(0, std::memory_order_relaxed);
  earlier_bytes_.store(0, std::memory_order_relaxed);
  mark_at_.store(at, std::memory_order_relaxed);
  earlier_at_.store(kNoMark, std::memory_order_relaxed);
}

void TransferPace::Progress(std::uint64_t bytes, Clock::time_point now) noexcept {
  bytes_.store(bytes, std::memory_order_relaxed);
  const auto at = now.time_since_epoch().count();
  const auto mark = mark_at_.load(std::memory_order_relaxed);
  if (at - mark < std::chrono::duration_cast<Clock::duration>(kRecent).count()) return;
  // The last mark becomes the earlier one, so the recent pace spans at least kRecent and not a
  // mere moment.
  earlier_bytes_.store(mark_bytes_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  earlier_at_.store(mark, std::memory_order_relaxed);
  mark_bytes_.store(bytes, std::memory_order_relaxed);
  mark_at_.store(at, std::memory_order_relaxed);
}

TransferPace::Clock::duration TransferPace::TimeLeft(std::uint64_t left,
                                                     Clock::time_point now) const noexcept {
  if (left == 0) return Clock::duration::zero();
  const auto bytes = bytes_.load(std::memory_order_relaxed);
  if (bytes == 0) return kFarthest;
  // Seconds a byte, the slower of since it began and since the earlier mark.
  double per_byte = std::chrono::duration<double>(now - Since()).count() / static_cast<double>(bytes);
  if (const auto at = earlier_at_.load(std::memory_order_relaxed); at != kNoMark) {
    const auto earlier = earlier_bytes_.load(std::memory_order_relaxed);
    // Nothing moved since that mark. This also keeps the unsigned subtraction below from wrapping
    // or giving a zero divisor.
    if (bytes <= earlier) return kFarthest;
    const auto span = std::chrono::duration<double>(now - Clock::time_point(Clock::duration(at))).count();
    // 1000 bytes in 10 s make 0.01 s a byte; if the last 100 took 5 s, 0.05 counts, and 200 left
    // need 10 s.
    per_byte = std::max(per_byte, span / static_cast<double>(bytes - earlier));
  }
  const double seconds = per_byte * static_cast<double>(left);
  const double farthest = std::chrono::duration<double>(kFarthest).count();
  // Written so that a NaN ends here too; the cap keeps the cast in range.
  if (!(seconds < farthest)) return kFarthest;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The earlier of the two starts counts, so a new transfer within a long run can be judged at once.
bool TransferPace::Closable(std::uint64_t left, Clock::time_point now, Clock::duration judged_after,
                            Clock::time_point run) const noexcept {
  return now - std::min(Since(), run) >= judged_after && TimeLeft(left, now) > kRetryAfter;
}

}  // namespace halvern::relay::web
