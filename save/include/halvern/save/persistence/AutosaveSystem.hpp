#pragma once
// The periodic world save, run by the root system group on the loop thread.
// Due one period after construction; a stalled loop saves once when it
// resumes and the missed due times are not replayed.
#include <cstdint>
#include <functional>

#include "halvern/logging/Log.hpp"
#include "halvern/save/SaveOptions.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::relay::server::save::persistence {

class SaveSynchronizer;

class AutosaveSystem final : public kelpie::engine::ecs::BaseSystem {
 public:
  // Monotonic nanoseconds.
  using Clock = std::function<std::int64_t()>;
  static std::int64_t SteadyNanoseconds();

  AutosaveSystem(SaveSynchronizer& synchronizer, TimeSpan interval, Clock clock, logging::Logger logger);

  void OnUpdateGroup() override { Update(); }
  void Update();
  bool IsDue();
  std::int64_t NextDue() const noexcept { return next_due_; }

 private:
  std::function<void(const char*)> save_all_;
  Clock clock_;
  logging::Logger logger_;
  std::int64_t period_;
  std::int64_t next_due_;
};

}  // namespace halvern::relay::server::save::persistence
