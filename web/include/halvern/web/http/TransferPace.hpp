#pragma once
// The pace of one transfer that holds a place in a shared pool (an upload's
// body holding upload disk, an answer its client takes holding a table
// place or a descriptor), for the one rule that makes room when a pool is
// full: the holder with the longest time left at its own pace gives its
// place (`FurthestBehind`). Its pace is the slower of its rate since it
// began and its rate over the last 10 to 20 s, so a transfer that came in a
// burst and then trickles is judged by its trickle, and one that brought
// nothing over that span is as far behind as anything. Never judged in its
// first second (`kJudgedAfter`; a pool whose holders are the least loss
// may judge them at once: the readers of replaced versions), counted from
// its client's run of holding when the pool knows one (`HoldingRuns`: a
// holder replaced renews no second), nor with less than `kRetryAfter`
// left: it gives its place back before a refused client tries again.
// Threads: Progress and Restart on the transfer's thread; TimeLeft from any
// (relaxed atomics: a look from another thread may see a mark half moved,
// which misjudges one look by at most one span).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace halvern::relay::web {

class TransferPace {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a transfer runs before it is judged for room.
  static constexpr std::chrono::milliseconds kJudgedAfter{1000};
  // The span its recent rate is judged over (this to twice this).
  static constexpr std::chrono::seconds kRecent{10};
  // What a refused client is told to wait: a holder closer to its end than
  // this gives its place back sooner than closing it would.
  static constexpr std::chrono::seconds kRetryAfter{5};
  // As far behind as anything (nothing came lately, or a day or more left).
  static constexpr Clock::duration kFarthest = std::chrono::hours(24);

  explicit TransferPace(Clock::time_point since = Clock::now()) noexcept { Restart(since); }

  // A new transfer begins at `since` (a connection's next answer).
  void Restart(Clock::time_point since) noexcept;
  // What it has brought in all, as of `now`.
  void Progress(std::uint64_t bytes, Clock::time_point now) noexcept;

  // The time it would still take for `left` more bytes at its pace, as of
  // `now`; kFarthest when nothing came lately or it would take a day.
  Clock::duration TimeLeft(std::uint64_t left, Clock::time_point now) const noexcept;
  // Judged for room: `judged_after` in (a second) since it began, or since
  // `run` when that is earlier (its client's run of holding), and more than
  // kRetryAfter left.
  bool Closable(std::uint64_t left, Clock::time_point now, Clock::duration judged_after = kJudgedAfter,
                Clock::time_point run = Clock::time_point::max()) const noexcept;

  Clock::time_point Since() const noexcept {
    return Clock::time_point(Clock::duration(since_.load(std::memory_order_relaxed)));
  }
  std::uint64_t Bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }

 private:
  static constexpr auto kNoMark = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> since_{0};
  std::atomic<std::uint64_t> bytes_{0};
  // What had come at the last two marks, taken at least kRecent apart (the
  // earlier one none at first).
  std::atomic<std::uint64_t> mark_bytes_{0}, earlier_bytes_{0};
  std::atomic<Clock::rep> mark_at_{0}, earlier_at_{kNoMark};
};

// The rule's choice among candidates: keeps the one with the longest time
// left, of those closable. Use: `FurthestBehind pick(now); for (...)
// pick.Consider(&holder, holder.pace, left, holder.run); if (pick.Chosen())
// ...`.
template <class Holder>
class FurthestBehind {
 public:
  // `judged_after`: how long a holder runs before it is judged.
  explicit FurthestBehind(TransferPace::Clock::time_point now,
                          TransferPace::Clock::duration judged_after = TransferPace::kJudgedAfter) noexcept
      : now_(now), judged_after_(judged_after) {}
  // `run`: when its client's run of holding began (none: its own start).
  void Consider(Holder* holder, const TransferPace& pace, std::uint64_t left,
                TransferPace::Clock::time_point run = TransferPace::Clock::time_point::max()) noexcept {
    if (!pace.Closable(left, now_, judged_after_, run)) return;
    if (const auto time_left = pace.TimeLeft(left, now_); !chosen_ || time_left > most_) {
      chosen_ = holder;
      most_ = time_left;
    }
  }
  Holder* Chosen() const noexcept { return chosen_; }
  TransferPace::Clock::duration TimeLeft() const noexcept { return most_; }

 private:
  TransferPace::Clock::time_point now_;
  TransferPace::Clock::duration judged_after_;
  Holder* chosen_ = nullptr;
  TransferPace::Clock::duration most_{};
};

}  // namespace halvern::relay::web
