#pragma once
// The per-tick update of the world store, run by the network server's
// events on the loop thread.
#include <cstdint>
#include <functional>
#include <memory>

#include "halvern/api/Store.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/server/loop/MonotonicTicks.hpp"
#include "halvern/server/loop/ServerEcsStoreBinding.hpp"

namespace halvern::relay::server {

// The per-tick update of the world store: plays back the command buffer, runs
// the root system group when at least 2 ms have passed, then the world's
// queued actions. Before the starting event (a server whose port could not be
// bound never raises it) a tick does nothing.
class ServerEcsUpdateLoop {
 public:
  struct World {
    std::function<void()> BindToCurrentThread;  // scheduler, store owner, interned index
    std::function<void()> Unbind;
    std::function<void()> PlaybackCommandBuffer;
    std::function<void(float delta_seconds, float time_seconds)> UpdateRootSystems;
    std::function<void()> RunQueuedActions;
    // Counts one systems run and its duration in 100 ns units.
    std::function<void(std::int64_t)> RecordEcsUpdate;
  };
  static constexpr std::int64_t kMinSystemsInterval = 20'000;  // 2 ms in 100 ns units

  explicit ServerEcsUpdateLoop(World world, std::function<std::int64_t()> monotonic_ticks = MonotonicTicks);
  // Over the world store: the hooks are the binding's.
  ServerEcsUpdateLoop(api::Store& store, std::function<void(std::int64_t)> record_ecs_update,
                      logging::Logger logger, std::function<std::int64_t()> monotonic_ticks = MonotonicTicks);

  void OnServerStarting();
  void OnServerUpdate();
  void OnServerStopped();

  // Present when made over the world store.
  ServerEcsStoreBinding* StoreBinding() noexcept { return binding_.get(); }
  // Counts the started ticks' updates (loop thread): the key of a per-update budget.
  std::uint64_t UpdateNumber() const noexcept { return updates_; }

 private:
  std::unique_ptr<ServerEcsStoreBinding> binding_;
  World world_;
  std::function<std::int64_t()> now_;
  std::int64_t last_update_;
  std::int64_t clock_started_ = 0;
  std::int64_t clock_elapsed_ = 0;
  bool clock_running_ = false;
  bool bound_ = false;
  std::uint64_t updates_ = 0;
};

}  // namespace halvern::relay::server
