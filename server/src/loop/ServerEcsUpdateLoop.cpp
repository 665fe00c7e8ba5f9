/*
 * Advances the ECS world from the server's start, update and stop events. The World callbacks
 * either come from the caller or are wired to a ServerEcsStoreBinding that this object owns, and
 * empty ones are skipped. Starting binds the world to the current thread, updates work only while
 * it is bound, and stopping unbinds it.
 */
#include "halvern/server/loop/ServerEcsUpdateLoop.hpp"

namespace halvern::relay::server {

ServerEcsUpdateLoop::ServerEcsUpdateLoop(World world, std::function<std::int64_t()> monotonic_ticks)
    : world_(std::move(world)), now_(std::move(monotonic_ticks)), last_update_(now_()) {}

ServerEcsUpdateLoop::ServerEcsUpdateLoop(api::Store& store,
                                         std::function<void(std::int64_t)> record_ecs_update,
                                         logging::Logger logger,
                                         std::function<std::int64_t()> monotonic_ticks)
    : binding_(std::make_unique<ServerEcsStoreBinding>(store, std::move(logger))),
      now_(std::move(monotonic_ticks)),
      last_update_(now_()) {
  // The callbacks hold the raw pointer, so they must not be called once binding_ is gone.
  ServerEcsStoreBinding* b = binding_.get();
  world_.BindToCurrentThread = [b] { b->BindToCurrentThread(); };
  world_.Unbind = [b] { b->Unbind(); };
  world_.PlaybackCommandBuffer = [b] { b->PlaybackCommandBuffer(); };
  world_.UpdateRootSystems = [b](float dt, float t) { b->UpdateRootSystems(dt, t); };
  world_.RunQueuedActions = [b] { b->RunQueuedActions(); };
  world_.RecordEcsUpdate = std::move(record_ecs_update);
}

void ServerEcsUpdateLoop::OnServerStarting() {
  if (world_.BindToCurrentThread) world_.BindToCurrentThread();
  // Set only after binding succeeded; if the callback throws, later updates stay idle.
  bound_ = true;
  if (!clock_running_) {
    clock_running_ = true;
    clock_started_ = now_();
  }
  // Restarting the interval here keeps time spent stopped out of the first delta.
  last_update_ = now_();
}

void ServerEcsUpdateLoop::OnServerUpdate() {
  // Not started (the transport could not bind): the world belongs to no
  // thread yet, so there is nothing this tick may touch.
  if (!bound_) return;
  ++updates_;
  if (world_.PlaybackCommandBuffer) world_.PlaybackCommandBuffer();
  std::int64_t now = now_();
  std::int64_t elapsed = now - last_update_;
  // A shorter interval skips the systems but leaves last_update_ alone, so the time carries over
  // into the next delta. Command playback and queued actions still run on each update.
  if (elapsed >= kMinSystemsInterval) {
    last_update_ = now;
    std::int64_t start = now_();
    // World time excludes pauses: after 3 s of running and a stop of any length, a restart
    // continues from 3 s.
    std::int64_t world_time = clock_elapsed_ + (clock_running_ ? start - clock_started_ : 0);
    struct Record {
      ServerEcsUpdateLoop& self;
      std::int64_t start;
      // A destructor does the recording so that the duration is reported even when a root system
      // throws.
      ~Record() {
        if (self.world_.RecordEcsUpdate) self.world_.RecordEcsUpdate(self.now_() - start);
      }
    } record{*this, start};
    if (world_.UpdateRootSystems)
      world_.UpdateRootSystems(static_cast<float>(static_cast<double>(elapsed) / 10'000'000.0),
                               static_cast<float>(static_cast<double>(world_time) / 10'000'000.0));
  }
  if (world_.RunQueuedActions) world_.RunQueuedActions();
}

void ServerEcsUpdateLoop::OnServerStopped() {
  if (clock_running_) {
    // Banks this run's time, which the next start adds to.
    clock_elapsed_ += now_() - clock_started_;
    clock_running_ = false;
  }
  if (bound_) {
    bound_ = false;
    if (world_.Unbind) world_.Unbind();
  }
}

}  // namespace halvern::relay::server
