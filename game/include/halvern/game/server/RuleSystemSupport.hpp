#pragma once
// What the game's rule systems share: the cell an entity is in, player-list
// tests, the log limiter's clock taken from a system's millisecond clock (so
// tests drive both), enumeration names for log lines (converted only when the
// line is written) and the containment of one entity's work: an error for
// one entity is logged through the limiter and the walk goes on with the
// next. Loop thread.
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "halvern/api/PlayerId.hpp"
#include "halvern/game/EnumText.hpp"
#include "halvern/game/server/CoarseMonotonicClock.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server::vantor {

inline bool Holds(const std::vector<api::PlayerId>& players, api::PlayerId player) {
  return std::find(players.begin(), players.end(), player) != players.end();
}

// The cell scope the entity belongs to, or null when it is in no cell scope.
inline const api::multiplayer::CellScopeComponent* CellScopeOf(const kelpie::engine::ecs::Entity& entity) {
  if (!entity.HasComponent<api::multiplayer::InScopeComponent>()) return nullptr;
  const auto& scope = entity.GetComponent<api::multiplayer::InScopeComponent>().Scope;
  if (!scope.IsAlive() || !scope.HasComponent<api::multiplayer::CellScopeComponent>()) return nullptr;
  return &scope.GetComponent<api::multiplayer::CellScopeComponent>();
}

// A log limiter whose seconds are the system's clock's.
inline logging::LogRateLimiter::Clock LimiterClock(const MillisecondClock& clock) {
  return [&clock] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock())); };
}

// A game enumeration's member name in a log line (the number when it has none).
template <class E>
struct EnumName {
  E value;
};
template <class E>
logging::LogValue ToLogValue(const EnumName<E>& name) {
  return logging::LogScalar{relay::common::vantor::ToString(name.value)};
}

// Runs one entity's work; an error is one limited line for the entity's owner.
template <class F>
void ContainEntity(const logging::Logger& logger, logging::LogRateLimiter& limiter,
                   const api::multiplayer::MetadataComponent& metadata, std::string_view system, F&& work) {
  try {
    work();
  } catch (const std::exception& error) {
    logging::LimitedLog(logger, limiter, metadata.Owner().Value())
        .Error("{System} skipped entity {NetId} owned by {Owner}: {Error}", system, metadata.NetId(),
               metadata.Owner(), std::string_view(error.what()));
  }
}

}  // namespace halvern::relay::server::vantor
