#pragma once
// A command buffer: component, tag and deletion changes recorded by one
// thread at a time and applied, in recording order, by Playback under the
// store's write lock (refused inside a walk, with nothing applied).
// Commands for entities that are gone by then are skipped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "kelpie/ecs/EntityStore.hpp"

namespace kelpie::engine::ecs {

class CommandBuffer {
 public:
  explicit CommandBuffer(EntityStore& store) : store_(&store) {}

  template <class T>
  void AddComponent(int id, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>, "recorded values are copied as bytes");
    std::size_t offset = Stash(&value, sizeof(T));
    Record(Command{Kind::AddComponent, id, StructInfo<T>::Index(), {}, offset, &ApplyAdd<T>});
  }
  template <class T>
  void RemoveComponent(int id) {
    Record(Command{Kind::RemoveComponent, id, StructInfo<T>::Index(), {}, 0, &ApplyRemove<T>});
  }
  template <class T>
  void AddTag(int id) {
    ChangeTag(id, TagInfo<T>::Index(), 1);
  }
  template <class T>
  void RemoveTag(int id) {
    ChangeTag(id, TagInfo<T>::Index(), 0);
  }
  // change: 0 removes, 1 adds the tag.
  void ChangeTag(int id, int tag_index, int change);
  void AddTags(int id, const Tags& tags);
  void RemoveTags(int id, const Tags& tags);
  void DeleteEntity(int id);

  int Count() const noexcept { return static_cast<int>(commands_.size()); }
  bool ReuseBuffer() const noexcept { return reuse_buffer_; }
  void SetReuseBuffer(bool reuse) noexcept { reuse_buffer_ = reuse; }
  // Applies and clears; a pooled buffer not marked for reuse goes back to the pool.
  void Playback();
  void Clear() noexcept;
  bool IsReturned() const noexcept { return returned_; }
  void MarkTaken() noexcept { returned_ = false; }
  void MarkReturned() noexcept { returned_ = true; }
  void SetPooled(bool pooled) noexcept { pooled_ = pooled; }

 private:
  enum class Kind : std::uint8_t { AddComponent, RemoveComponent, AddTags, RemoveTags, DeleteEntity };
  struct Command {
    Kind kind;
    int id;
    int index;
    Tags tags;
    std::size_t offset;
    void (*apply)(EntityStore& store, int id, const std::byte* value);
  };
  template <class T>
  static void ApplyAdd(EntityStore& store, int id, const std::byte* bytes) {
    T value;
    std::memcpy(static_cast<void*>(&value), bytes, sizeof(T));
    store.AddComponent<T>(id, value);
  }
  template <class T>
  static void ApplyRemove(EntityStore& store, int id, const std::byte*) {
    store.RemoveComponent<T>(id);
  }
  std::size_t Stash(const void* value, std::size_t size);
  void Record(Command command);

  EntityStore* store_;
  std::vector<Command> commands_;
  std::vector<std::byte> values_;
  bool reuse_buffer_ = false;
  bool returned_ = false;
  bool pooled_ = false;
};

}  // namespace kelpie::engine::ecs
