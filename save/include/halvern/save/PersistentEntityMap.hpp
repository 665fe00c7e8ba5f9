#pragma once
// The entities one load created, by the persistent id of their record. One
// decode, loop thread.
#include <unordered_map>

#include "halvern/api/PersistentId.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server::save {

using PersistentEntityMap = std::unordered_map<api::PersistentId, kelpie::engine::ecs::Entity>;

}  // namespace halvern::relay::server::save
