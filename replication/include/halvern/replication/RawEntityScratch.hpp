#pragma once
// The runs of entities handed to mods (chunks of a query, scope members) go
// through one array per thread: at least 512 entries, replaced by a larger
// one when a run needs more, never shrunk, never copied. Its contents stay
// valid only until the next Rent or Fill on the same thread. No lock.
#include <cstdint>
#include <memory>
#include <span>

#include "halvern/replication/ModInterop.hpp"

namespace halvern::api::multiplayer {

class RawEntityScratch {
 public:
  static constexpr int kMinimumLength = 512;

  // The thread's array, at least `count` entries long.
  static std::span<interop::RawEntity> Rent(int count) {
    Array& a = ThreadArray();
    if (!a.data || a.length < count) {
      a.length = count > kMinimumLength ? count : kMinimumLength;
      a.data = std::make_unique<interop::RawEntity[]>(static_cast<std::size_t>(a.length));
    }
    return {a.data.get(), static_cast<std::size_t>(a.length)};
  }
  // Entry i gets entity ids[i] with the store's current revision; entries
  // from ids.size() on are left as they were.
  static std::span<interop::RawEntity> Fill(const kelpie::engine::ecs::EntityStore& store,
                                            std::span<const int> ids) {
    auto array = Rent(static_cast<int>(ids.size()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto entity = store.GetEntityById(ids[i]);
      array[i] = interop::RawEntity{entity.Id(), entity.Revision(), 0};
    }
    return array;
  }

 private:
  struct Array {
    std::unique_ptr<interop::RawEntity[]> data;
    int length = 0;
  };
  static Array& ThreadArray() {
    thread_local Array array;
    return array;
  }
};

}  // namespace halvern::api::multiplayer
