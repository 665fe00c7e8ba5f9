#pragma once
// The entity-component store.
#include "kelpie/ecs/BitSet.hpp"
#include "kelpie/ecs/Containers.hpp"
#include "kelpie/ecs/EcsErrors.hpp"
#include "kelpie/ecs/EntityStore.hpp"
#include "kelpie/ecs/Index.hpp"
#include "kelpie/ecs/Query.hpp"
#include "kelpie/ecs/Registration.hpp"
#include "kelpie/ecs/Schema.hpp"
#include "kelpie/ecs/StoreLock.hpp"
#include "kelpie/ecs/StructHeap.hpp"
#include "kelpie/ecs/Systems.hpp"
