#pragma once
// Turns a mod component's description into the store's heap callbacks: the
// store asks for a heap, the bridge calls the mod's AllocHeap, which fills a
// ModHeapPointers; the heap's handle is the record's Self and every later
// operation calls the record's functions with it. One bridge per mod
// component, made while the schema is built (start-up thread), kept for the
// process (the schema keeps pointing at it).
#include <string>

#include "halvern/replication/ModInterop.hpp"
#include "kelpie/ecs/Schema.hpp"

namespace halvern::api::multiplayer {

// Refuses a description without AllocHeap (the store could never give the
// component a heap).
kelpie::engine::ecs::ModHeapCallbacks ModHeapCallbacksFor(const std::string& type_full_name,
                                                          const interop::ModComponentInfo& info);

}  // namespace halvern::api::multiplayer
