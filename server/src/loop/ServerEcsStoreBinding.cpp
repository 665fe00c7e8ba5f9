#include "halvern/server/loop/ServerEcsStoreBinding.hpp"

namespace halvern::relay::server {

ServerEcsStoreBinding::ServerEcsStoreBinding(api::Store& store, logging::Logger logger)
    : store_(store),
      buffer_(store.EntityStore().GetCommandBuffer()),
      scheduler_(buffer_, logger),
      interned_(kInternedStringCapacity, logger) {
  // Played back every tick, so it must stay ours after each playback.
  buffer_.SetReuseBuffer(true);
}

ServerEcsStoreBinding::~ServerEcsStoreBinding() { store_.EntityStore().ReturnCommandBuffer(buffer_); }

void ServerEcsStoreBinding::BindToCurrentThread() {
  scheduler_.BindToCurrentThread();
  store_.SetOwnerThread(api::CurrentThread());
  // The loop's own changes then skip the store-wide lock while no other
  // thread walks or changes the store.
  auto& entities = store_.EntityStore();
  if (!entities.GetStoreLock().IsHeldByCurrentThread()) entities.BindOwnerThread();
  if (!index_installed_) {
    previous_index_ = api::multiplayer::ServerInternedStringIndex::SetCurrent(&interned_);
    index_thread_ = api::CurrentThread();
    index_installed_ = true;
  }
}

void ServerEcsStoreBinding::Unbind() {
  scheduler_.SetOwnerThread(api::ThreadRef{});
  store_.SetOwnerThread(api::ThreadRef{});
  store_.EntityStore().UnbindOwnerThread();
  if (index_installed_) {
    if (api::CurrentThread() == index_thread_)
      api::multiplayer::ServerInternedStringIndex::SetCurrent(previous_index_);
    index_installed_ = false;
  }
}

void ServerEcsStoreBinding::UpdateRootSystems(float delta_seconds, float time_seconds) {
  store_.RootSystem().Update(kelpie::engine::ecs::UpdateTick{delta_seconds, time_seconds});
}

}  // namespace halvern::relay::server
