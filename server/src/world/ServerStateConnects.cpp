// A player's connect (its entities, undone when a step fails) and its
// disconnect (whatever it left behind goes, then the player).
#include <algorithm>
#include <utility>

#include "ServerStateSupport.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server {

namespace {
namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
}  // namespace

using state_detail::NetIdOf;

bool ServerState::ConnectWork(PlayerId player, const native::Guid& user) {
  if (const PlayerEntry* entry = players_.Find(player)) {
    logger_.Warning("{Player} reconnected while its session is live; keeping its entities.", player);
    SendWholeInternedStrings(player);
    FlushInternedStrings();
    OnPlayerConnected.Raise(player, entry->ScopeEntity);
    return true;
  }
  players_.Unrefuse(player);
  FlushInternedStrings();
  SendWholeInternedStrings(player);

  // Everything the connect makes is recorded, so that a failure undoes it.
  std::vector<ecs::Entity> made;
  connect_made_ = &made;
  try {
    const PlayerConnectContext context{player, user, ServerScope()};
    std::vector<ecs::Entity> entities = CreatePlayerEntities(context);
    connect_made_ = nullptr;
    // The player scope entity: the one of the Player archetype.
    auto scope = std::find_if(entities.begin(), entities.end(), [&](const ecs::Entity& e) {
      return !e.IsNull() && e.HasComponent<mp::MetadataComponent>() &&
             e.GetComponent<mp::MetadataComponent>().Archetype() == player_archetype_;
    });
    if (scope == entities.end()) throw InvalidOperationException("Sequence contains no matching element");
    const ecs::Entity player_scope = *scope;
    mp::PlayerScopeComponent value = player_scope.GetComponent<mp::PlayerScopeComponent>();
    value.SetPlayer(player);
    player_scope.AddComponent(value);
    players_.Add(PlayerEntry{player, player_scope, NetIdOf(player_scope), std::nullopt, user});
  } catch (const std::exception& ex) {
    connect_made_ = nullptr;
    players_.Remove(player);
    Unmake(made);
    logger_.Error(
        ex, "The connect of player {PlayerId} failed; what it made is removed and the player is refused",
        player);
    players_.Refuse(player);
    relay_.KickPlayer(user, DisconnectedReason::Unknown);
    return false;
  }
  OnPlayerConnected.Raise(player, players_.At(player).ScopeEntity);
  return true;
}

void ServerState::Unmake(const std::vector<ecs::Entity>& made) {
  // Newest first, so that what an entity holds goes before it.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (it->IsNull() || (server_scope_ && *it == *server_scope_)) continue;
    try {
      if (it->HasTag<mp::ScopeEntityTag>()) {
        manager_.DeleteScopeEntity(*it);
      } else {
        const ecs::Entity one[] = {*it};
        manager_.DeleteEntities(one, true);
      }
    } catch (const std::exception&) {
      // Already gone with what held it.
    }
  }
}

ecs::Entity ServerState::Undoable(const std::function<ecs::Entity()>& provide) {
  // Within a connect its own record takes the entities too.
  std::vector<ecs::Entity> made;
  std::vector<ecs::Entity>* const outer = connect_made_;
  connect_made_ = &made;
  try {
    const ecs::Entity scope = provide();
    connect_made_ = outer;
    if (outer) outer->insert(outer->end(), made.begin(), made.end());
    return scope;
  } catch (...) {
    connect_made_ = outer;
    Unmake(made);
    throw;
  }
}

std::vector<ecs::Entity> ServerState::CreatePlayerEntities(const PlayerConnectContext& context) {
  std::vector<ecs::Entity> entities = player_entities_.GetEntities(context);
  if (entities.empty()) entities = FromTemplates(context);
  for (const ecs::Entity& entity : entities) OnPlayerEntityCreated.Raise(entity, context);
  return entities;
}

std::vector<ecs::Entity> ServerState::FromTemplates(const PlayerConnectContext& context) {
  const ecs::Entity scope = player_scope_template_.Create(context);
  if (scope.IsNull() || !scope.HasComponent<mp::MetadataComponent>() ||
      scope.GetComponent<mp::MetadataComponent>().Archetype() != player_archetype_)
    throw InvalidOperationException("The player scope template must create the player archetype.");
  PlayerTemplateBuilder builder(manager_, context, scope);
  for (const auto& t : player_templates_) t->Create(builder);
  return std::move(builder.Entities());
}

void ServerState::DisconnectWork(PlayerId player, transport::DisconnectReason reason) {
  if (!players_.Contains(player)) {
    // A refused connect left nothing behind.
    if (players_.Unrefuse(player)) {
      intake_.NoteDeparted(player);
      return;
    }
    throw PlayerTable::Unknown(player);
  }
  // Whatever fails on the way, the player goes: a step that throws is
  // logged and the next one runs.
  auto step = [&](std::string_view what, const auto& run) {
    try {
      run();
    } catch (const std::exception& ex) {
      InputLog(player).Error(ex, "The disconnect of player {PlayerId} could not {Step}; it goes on", player,
                             what);
    }
  };
  // Normally the network server has already taken the player out of its
  // cells and area; whatever is left goes now, in that order, before the
  // disconnect is announced, so no scope keeps a player who is gone.
  step("leave its cells", [&] {
    DeactivateAllCells(player);
    for (const FullCellId& cell : ActiveCellsOf(player)) DeactivateCell(player, cell);
  });
  step("leave its area", [&] {
    if (auto area = players_.At(player).Area) LeaveWork(player, *area);
  });
  step("release what it made", [&] { ReleaseLeftovers(player); });

  const PlayerEntry entry = players_.At(player);
  step("announce its disconnect", [&] { OnPlayerDisconnected.Raise(player, entry.ScopeEntity, reason); });
  players_.Remove(player);
  active_.Forget(player);
  paces_.Forget(player);
  refused_joins_.Forget(player);
  intake_.NoteDeparted(player);
  step("delete its scope entity", [&] {
    if (!entry.ScopeEntity.IsNull()) manager_.DeleteScopeEntity(entry.ScopeEntity);
  });
}

void ServerState::ReleaseLeftovers(PlayerId player) {
  const auto account = AccountOf(player);
  if (!account) return;
  ScopeMakers::Share* share = makers_.FindShare(*account);
  if (share == nullptr) return;
  share->online = false;
  share->over = false;
  // The empty scopes it made that emptied while they still held something.
  ReleaseEmptyCells(std::nullopt, *account);
  std::vector<AreaId> areas;
  makers_.Areas().ForEachOf(*account, [&](const AreaId& area) { areas.push_back(area); });
  for (const AreaId& area : areas) {
    auto it = areas_.find(area);
    if (it != areas_.end() && it->second.Players.empty() && IsReleasable(true, it->second.ScopeEntity))
      ReleaseArea(it->first, it->second.ScopeEntity);
  }
  // What stays (queued releases until they run, scopes that hold something)
  // keeps counting against the account, across its reconnects.
  makers_.ForgetIfEmpty(*account);
}

}  // namespace halvern::relay::server
