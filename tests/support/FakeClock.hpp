#pragma once
// A steady clock that moves only when the test moves it. Any thread may read
// it (the code under test often reads from its own thread); the test thread
// sets and advances it. `Fn` gives a reader for code that takes its clock as
// a function; the FakeClock must outlive every reader.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace halvern::testsupport {

class FakeClock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FakeClock(Clock::duration start = std::chrono::seconds(1)) : ticks_(start.count()) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Clock::time_point Now() const { return Clock::time_point(Clock::duration(ticks_.load())); }
  // Nanoseconds since the clock's zero, for code that counts in nanoseconds.
  std::int64_t NowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  }
  void Advance(Clock::duration by) { ticks_ += by.count(); }
  std::function<Clock::time_point()> Fn() const {
    return [this] { return Now(); };
  }

 private:
  std::atomic<Clock::rep> ticks_;
};

}  // namespace halvern::testsupport
