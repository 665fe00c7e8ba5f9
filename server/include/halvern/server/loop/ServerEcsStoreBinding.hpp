#pragma once
// The loop thread's hold on the world store; bound and unbound on the
// loop thread.
#include <cstdint>

#include "halvern/api/PendingActionScheduler.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/replication/InternedStrings.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server {

// The loop's hold on the world store: the command buffer played back each
// tick, the scheduler that carries work from other threads into that buffer
// (its actions run on the loop thread with the buffer), and the loop's
// interned-string index. The entity store must outlive it.
class ServerEcsStoreBinding {
 public:
  static constexpr std::int32_t kInternedStringCapacity = 65'536;
  using CommandBufferScheduler = api::PendingActionScheduler<kelpie::engine::ecs::CommandBuffer>;

  ServerEcsStoreBinding(api::Store& store, logging::Logger logger);
  ~ServerEcsStoreBinding();
  ServerEcsStoreBinding(const ServerEcsStoreBinding&) = delete;
  ServerEcsStoreBinding& operator=(const ServerEcsStoreBinding&) = delete;

  api::Store& Store() noexcept { return store_; }
  kelpie::engine::ecs::CommandBuffer& CommandBuffer() noexcept { return buffer_; }
  CommandBufferScheduler& Scheduler() noexcept { return scheduler_; }
  api::multiplayer::ServerInternedStringIndex& InternedStrings() noexcept { return interned_; }

  // Scheduler, store owner and interned index go to the calling thread.
  void BindToCurrentThread();
  // The scheduler and the store no longer check threads. The previous
  // interned index goes back only on the thread that installed ours: another
  // thread's slot was never changed.
  void Unbind();
  void PlaybackCommandBuffer() { buffer_.Playback(); }
  void UpdateRootSystems(float delta_seconds, float time_seconds);
  void RunQueuedActions() { api::PendingActionUpdater(scheduler_).Update(); }

 private:
  api::Store& store_;
  kelpie::engine::ecs::CommandBuffer& buffer_;
  CommandBufferScheduler scheduler_;
  api::multiplayer::ServerInternedStringIndex interned_;
  api::multiplayer::ServerInternedStringIndex* previous_index_ = nullptr;
  api::ThreadRef index_thread_;
  bool index_installed_ = false;
};

}  // namespace halvern::relay::server
