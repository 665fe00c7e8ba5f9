#pragma once
// Runs the server-side mods' tick functions once per world update, in
// "ServerSide", with the update's delta time and time. While they run the
// world loop's scheduler holds back what they schedule, so it runs after the
// world's groups. Functions are added from any thread (the mod host); the
// update runs on the loop thread and allocates nothing.
#include <memory>
#include <mutex>
#include <vector>

#include "halvern/api/PendingActionScheduler.hpp"
#include "halvern/replication/ModInterop.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::relay::server::replication {

using api::multiplayer::interop::TickSystemsDelegate;

class ServerModSystemsTickSystem final : public kelpie::engine::ecs::BaseSystem {
 public:
  ServerModSystemsTickSystem() : BaseSystem("ServerModSystemsTickSystem") {}

  // A pointer already added is refused (ArgumentException).
  void AddTickFunction(TickSystemsDelegate function);
  void SetScheduler(api::PendingActionSchedulerBase* scheduler) noexcept { scheduler_ = scheduler; }
  std::size_t Count() const;

  void OnUpdateGroup() override;

 private:
  using List = std::vector<TickSystemsDelegate>;
  mutable std::mutex mutex_;
  std::shared_ptr<const List> functions_ = std::make_shared<const List>();
  api::PendingActionSchedulerBase* scheduler_ = nullptr;
};

}  // namespace halvern::relay::server::replication
