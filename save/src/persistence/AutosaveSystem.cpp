#include "halvern/save/persistence/AutosaveSystem.hpp"

#include <chrono>
#include <limits>

#include "halvern/save/persistence/SaveSynchronizer.hpp"

namespace halvern::relay::server::save::persistence {

std::int64_t AutosaveSystem::SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {
std::int64_t PeriodOf(TimeSpan interval) {
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(interval)
          .count();
  if (ticks <= 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t ns = ticks > kMax / 100 ? kMax : ticks * 100;
  return ns < 1 ? 1 : ns;
}
}  // namespace

AutosaveSystem::AutosaveSystem(SaveSynchronizer& synchronizer, TimeSpan interval, Clock clock,
                               logging::Logger logger)
    : BaseSystem("AutosaveSystem"),
      save_all_([&synchronizer](const char* reason) { synchronizer.SaveAll(reason); }),
      clock_(clock ? std::move(clock) : Clock(&SteadyNanoseconds)),
      logger_(std::move(logger)),
      period_(PeriodOf(interval)) {
  const std::int64_t now = clock_();
  next_due_ = period_ > std::numeric_limits<std::int64_t>::max() - now
                  ? std::numeric_limits<std::int64_t>::max()
                  : now + period_;
}

bool AutosaveSystem::IsDue() {
  if (period_ <= 0) return false;
  const std::int64_t now = clock_();
  if (now < next_due_) return false;
  const std::int64_t missed = (now - next_due_) / period_;
  next_due_ += period_ * (missed + 1);
  return true;
}

void AutosaveSystem::Update() {
  if (!IsDue()) return;
  try {
    save_all_("autosave");
  } catch (const std::exception& ex) {
    logger_.Error(ex, "Autosave failed.");
  }
}

}  // namespace halvern::relay::server::save::persistence
