/*
 * Lets the entity store use component heaps that a mod allocates and runs itself.
 * ModHeapCallbacksFor records one Bridge per call and returns callbacks whose context points at
 * it. The store's create call asks the mod for a heap and hands back its Self pointer as an
 * integer handle; the other callbacks turn that handle back into the pointer and forward to the
 * mod's functions, which are taken from the first heap and shared by all later ones.
 */
#include "halvern/replication/ModHeapBridge.hpp"

#include <deque>
#include <mutex>

#include "halvern/native/Errors.hpp"

namespace halvern::api::multiplayer {

namespace {

struct Bridge {
  std::string name;
  interop::AllocHeapDelegate alloc = nullptr;
  interop::ModHeapPointers functions{};  // of the first heap; Self unused
  bool has_functions = false;
};

std::mutex& BridgesMutex() {
  static std::mutex mutex;
  return mutex;
}
// Deque: bridges keep their addresses while others are added.
std::deque<Bridge>& Bridges() {
  static std::deque<Bridge> bridges;
  return bridges;
}

Bridge& Of(void* context) { return *static_cast<Bridge*>(context); }
// Reverses the cast at the end of Create; going through intptr_t keeps the pointer's bits intact.
void* SelfOf(std::int64_t handle) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(handle)); }

// Self is left out on purpose, as it differs from heap to heap.
bool SameFunctions(const interop::ModHeapPointers& a, const interop::ModHeapPointers& b) {
  return a.Count == b.Count && a.Resize == b.Resize && a.Move == b.Move && a.CopyTo == b.CopyTo &&
         a.SetDefault == b.SetDefault && a.ClearRange == b.ClearRange;
}

std::int64_t Create(void* context, int /*struct_index*/, int capacity) {
  Bridge& bridge = Of(context);
  // Zeroed, so a field the mod does not fill in stays null and is caught by the check below.
  interop::ModHeapPointers heap{};
  bridge.alloc(capacity, &heap);
  if (heap.Self == nullptr || !heap.Count || !heap.Resize || !heap.Move || !heap.CopyTo || !heap.SetDefault ||
      !heap.ClearRange)
    throw InvalidOperationException("Mod component '" + bridge.name +
                                    "' answered a heap request with an incomplete heap record: it needs a "
                                    "handle and all six heap functions.");
  if (!bridge.has_functions) {
    // Recorded only after the completeness check, so the forwarders never see a partial set.
    bridge.functions = heap;
    bridge.has_functions = true;
  } else if (!SameFunctions(bridge.functions, heap)) {
    // The forwarders call the first heap's functions for every handle, so a heap with different
    // functions would be run by code not meant for it.
    throw InvalidOperationException("Mod component '" + bridge.name +
                                    "' answered a heap request with other heap functions than before; every "
                                    "heap of one component must share them.");
  }
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(heap.Self));
}
// This and the forwarders below need bridge.functions, which the first successful Create fills in.
// A handle comes only from Create, so they must not be called before it.
int Count(void* context, std::int64_t handle) { return Of(context).functions.Count(SelfOf(handle)); }
void Resize(void* context, std::int64_t handle, int capacity, int count) {
  Of(context).functions.Resize(SelfOf(handle), capacity, count);
}
void Move(void* context, std::int64_t handle, int from, int to) {
  Of(context).functions.Move(SelfOf(handle), from, to);
}
void CopyTo(void* context, std::int64_t handle, int source, std::int64_t target_handle, int target) {
  // Both handles are passed to one bridge's function, so source and target must be heaps of the
  // same component.
  Of(context).functions.CopyTo(SelfOf(handle), source, SelfOf(target_handle), target);
}
void SetDefault(void* context, std::int64_t handle, int index) {
  Of(context).functions.SetDefault(SelfOf(handle), index);
}
void ClearRange(void* context, std::int64_t handle, int start, int count) {
  Of(context).functions.ClearRange(SelfOf(handle), start, count);
}

}  // namespace

kelpie::engine::ecs::ModHeapCallbacks ModHeapCallbacksFor(const std::string& type_full_name,
                                                          const interop::ModComponentInfo& info) {
  // Refused before a bridge is added, so a failed call leaves nothing behind.
  if (info.AllocHeap == nullptr)
    throw ArgumentException("Mod component '" + type_full_name +
                                "' has no heap allocation function, so the store could never hold it.",
                            "info");
  // Held because registrations from several threads would otherwise grow the one shared deque at
  // once.
  std::lock_guard lock(BridgesMutex());
  Bridge& bridge = Bridges().emplace_back();
  bridge.name = type_full_name;
  bridge.alloc = info.AllocHeap;
  kelpie::engine::ecs::ModHeapCallbacks callbacks;
  callbacks.create = &Create;
  callbacks.count = &Count;
  callbacks.resize = &Resize;
  callbacks.move = &Move;
  callbacks.copy_to = &CopyTo;
  callbacks.set_default = &SetDefault;
  callbacks.clear_range = &ClearRange;
  // Bridges are never removed, so this pointer stays good for as long as the deque exists.
  callbacks.context = &bridge;
  return callbacks;
}

}  // namespace halvern::api::multiplayer
