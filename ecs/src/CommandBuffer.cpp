/*
 * Records entity changes as commands, with component values as raw bytes in one shared array, and
 * applies them to the store in recorded order on Playback. A buffer handed back to the store
 * refuses further recording and playback.
 */
#include "kelpie/ecs/CommandBuffer.hpp"

#include <cstring>

namespace kelpie::engine::ecs {

namespace {
[[noreturn]] void ThrowReturnedBuffer() {
  throw halvern::InvalidOperationException(
      "CommandBuffer - a buffer given back to the store after Playback() cannot be used. Set ReuseBuffer to "
      "keep "
      "using it.");
}
}  // namespace

std::size_t CommandBuffer::Stash(const void* value, std::size_t size) {
  if (returned_) ThrowReturnedBuffer();
  std::size_t offset = values_.size();
  values_.resize(offset + size);
  std::memcpy(values_.data() + offset, value, size);
  // An offset rather than a pointer, because a later Stash may reallocate values_.
  return offset;
}

void CommandBuffer::Record(Command command) {
  if (returned_) ThrowReturnedBuffer();
  commands_.push_back(command);
}

// A change of 0 removes the tag; any other value adds it.
void CommandBuffer::ChangeTag(int id, int tag_index, int change) {
  Record(Command{change == 0 ? Kind::RemoveTags : Kind::AddTags, id, tag_index, Tags::Of(tag_index), 0,
                 nullptr});
}
void CommandBuffer::AddTags(int id, const Tags& tags) {
  Record(Command{Kind::AddTags, id, 0, tags, 0, nullptr});
}
void CommandBuffer::RemoveTags(int id, const Tags& tags) {
  Record(Command{Kind::RemoveTags, id, 0, tags, 0, nullptr});
}
void CommandBuffer::DeleteEntity(int id) { Record(Command{Kind::DeleteEntity, id, 0, {}, 0, nullptr}); }

void CommandBuffer::Clear() noexcept {
  commands_.clear();
  values_.clear();
}

void CommandBuffer::Playback() {
  if (returned_) ThrowReturnedBuffer();
  EntityStore& store = *store_;
  {
    // Taken outside the try, so a refusal leaves the commands recorded.
    auto guard = store.BeginStructuralChange();  // nothing is applied when refused
    try {
      // Nothing called from this loop may record into the same buffer, as that would invalidate
      // the iteration.
      for (const Command& c : commands_) {
        // Tested right before each command, since earlier ones may have changed the node. Commands
        // for an id without an archetype are skipped silently.
        if (c.id <= 0 || c.id >= store.NodeCount() || store.GetNode(c.id).archetype == nullptr) continue;
        switch (c.kind) {
          case Kind::AddComponent:
          case Kind::RemoveComponent:
            c.apply(store, c.id, values_.data() + c.offset);
            break;
          case Kind::AddTags:
            store.AddTags(c.id, c.tags);
            break;
          case Kind::RemoveTags:
            store.RemoveTags(c.id, c.tags);
            break;
          case Kind::DeleteEntity:
            store.DeleteEntity(c.id);
            break;
        }
      }
    } catch (...) {
      // Commands already applied are not undone here; the remaining ones are dropped.
      Clear();
      throw;
    }
    Clear();
  }
  // Runs after the guard's scope has ended.
  if (pooled_ && !reuse_buffer_) store.ReturnCommandBuffer(*this);
}

}  // namespace kelpie::engine::ecs
