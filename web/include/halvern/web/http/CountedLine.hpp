#pragma once
// A log line of counts for a whole server, written at most once a period:
// the events between two lines are counted, and the next line carries the
// counts and names the source of the last event. A count that no later
// event comes to write is written by the server's timer once the period
// since the last line is over, so a count never waits for an event that
// may not come. Stop writes what is still counted and ends the timer's use.
// Threads: any (one mutex; an event is a request cut or refused, rare by
// nature, so the mutex is never hot). The line is written outside the
// mutex, on the thread of the event or of the timer.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace halvern::relay::web {

class CountedLine : public std::enable_shared_from_this<CountedLine> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kKinds = 3;
  using Counts = std::array<std::uint64_t, kKinds>;
  // Writes one line: the counts of each kind since the last, and the source
  // of the last event.
  using Write = std::function<void(const Counts& counts, std::string_view last_source)>;
  // Runs `task` once `delay` has passed, on one of the server's threads.
  using Later = std::function<void(Clock::duration delay, std::function<void()> task)>;

  // `now`: the clock the period is judged by (empty: steady_clock).
  static std::shared_ptr<CountedLine> Make(Write write, Later later,
                                           Clock::duration period = std::chrono::seconds(1),
                                           std::function<Clock::time_point()> now = {});
  CountedLine(const CountedLine&) = delete;
  CountedLine& operator=(const CountedLine&) = delete;

  // One event of `kind` (below kKinds) from `source`: written now when the
  // period since the last line is over, else counted for the next line,
  // which the timer writes if no event comes first.
  void Add(std::size_t kind, std::string_view source);
  // Writes what is counted, period or not, and asks the timer no more.
  void Stop();

 private:
  struct Private {};

 public:
  CountedLine(Private, Write write, Later later, Clock::duration period,
              std::function<Clock::time_point()> now);

 private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  // Asks the timer for a turn once `delay` has passed.
  void AskTimer(Clock::duration delay);
  // The timer's turn: the counts if the period is over, else a later turn.
  void Due();
  // With the mutex held by `lock`: writes the line when the period is over,
  // else asks the timer once for the rest of it; the line and the ask go
  // out after the mutex is let go.
  void Settle(std::unique_lock<std::mutex> lock);
  // Takes the counts for a line (under the mutex); false when there are none.
  bool TakeLocked(Counts& counts, std::string& source, Clock::time_point now);

  const Write write_;
  const Later later_;
  const Clock::duration period_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  Counts counts_{};
  std::string last_source_;
  Clock::time_point next_line_{};  // the earliest the next line may go
  bool timer_asked_ = false;
  bool stopped_ = false;
};

}  // namespace halvern::relay::web
