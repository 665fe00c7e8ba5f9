#include "halvern/server/world/ServerState.hpp"

#include <algorithm>
#include <utility>

#include "halvern/api/VarInt.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/RelayMessageCode.hpp"

namespace halvern::relay::server {

namespace {
namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;

template <class T>
bool EraseFirst(std::vector<T>& list, const T& value) {
  auto it = std::find(list.begin(), list.end(), value);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

template <class T>
bool Contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

KeyNotFoundException MissingKey(const std::string& key) {
  return KeyNotFoundException("The given key '" + key + "' was not present in the dictionary.");
}

// A composed text as a template that has no placeholders.
std::string Literal(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    out.push_back(ch);
    if (ch == '{' || ch == '}') out.push_back(ch);
  }
  return out;
}

mp::NetworkId NetIdOf(const ecs::Entity& entity) {
  return entity.GetComponent<mp::MetadataComponent>().NetId();
}
}  // namespace

// One network event, copied off the raising thread.
struct ServerState::Work {
  enum class Kind : std::uint8_t { Connect, Disconnect, Join, Leave, Cells };
  Kind kind = Kind::Connect;
  PlayerId player;
  native::Guid user;
  transport::DisconnectReason reason = transport::DisconnectReason::ConnectionFailed;
  AreaId area;
  std::vector<CellId> previous;
  std::vector<CellId> current;
};

ServerState::ServerState(RelayServer& relay, mp::INetworkedEntityManager& manager, ServerEcsUpdateLoop& loop,
                         const mp::DefaultAreaArchetypeRegistration& area_archetype,
                         const mp::DefaultPlayerArchetypeRegistration& player_archetype,
                         const mp::DefaultCellArchetypeRegistration& cell_archetype,
                         ecs::EntityStore& entities, IPlayerEntityProvider& player_entities,
                         ScopeLifecycleSynchronizer& scopes, IPlayerScopeTemplate& player_scope_template,
                         std::vector<std::shared_ptr<IPlayerTemplate>> player_templates,
                         ScopeRetentionOptions retention, logging::Logger logger)
    : relay_(relay),
      manager_(manager),
      loop_(loop),
      entities_(entities),
      player_entities_(player_entities),
      scopes_(scopes),
      player_scope_template_(player_scope_template),
      player_templates_(std::move(player_templates)),
      retain_empty_scopes_(retention.RetainEmptyScopes),
      logger_(std::move(logger)),
      area_archetype_(area_archetype.Id()),
      player_archetype_(player_archetype.Id()),
      cell_archetype_(cell_archetype.Id()) {
  if (loop_.StoreBinding() == nullptr)
    throw InvalidOperationException("The world state needs the update loop over the world store.");
  // Transport threads: copy, queue, hand the drain to the loop.
  relay_tokens_.push_back(
      relay_.OnPlayerConnected.Add([this](NetworkThreadContext&, PlayerId p, const Guid& u) {
        Work w;
        w.kind = Work::Kind::Connect;
        w.player = p;
        w.user = u;
        Enqueue(std::move(w));
      }));
  relay_tokens_.push_back(relay_.OnPlayerDisconnected.Add(
      [this](NetworkThreadContext&, PlayerId p, const Guid&, transport::DisconnectReason r) {
        Work w;
        w.kind = Work::Kind::Disconnect;
        w.player = p;
        w.reason = r;
        Enqueue(std::move(w));
      }));
  relay_tokens_.push_back(
      relay_.OnPlayerJoinedArea.Add([this](NetworkThreadContext&, PlayerId p, const AreaId& a) {
        Work w;
        w.kind = Work::Kind::Join;
        w.player = p;
        w.area = a;
        Enqueue(std::move(w));
      }));
  relay_tokens_.push_back(
      relay_.OnPlayerLeftArea.Add([this](NetworkThreadContext&, PlayerId p, const AreaId& a) {
        Work w;
        w.kind = Work::Kind::Leave;
        w.player = p;
        w.area = a;
        Enqueue(std::move(w));
      }));
  relay_tokens_.push_back(relay_.OnActiveCellsChanged.Add([this](NetworkThreadContext&, PlayerId p,
                                                                 std::span<const CellId> previous,
                                                                 std::span<const CellId> current) {
    Work w;
    w.kind = Work::Kind::Cells;
    w.player = p;
    w.previous.assign(previous.begin(), previous.end());
    w.current.assign(current.begin(), current.end());
    Enqueue(std::move(w));
  }));
  // The welcome's next sequence follows every entity that carries a player's id.
  created_token_ = entities_.OnEntityCreate.Add([this](ecs::Entity entity) {
    if (!entity.HasComponent<mp::MetadataComponent>()) return;
    const mp::NetworkId id = entity.GetComponent<mp::MetadataComponent>().NetId();
    if (id.Player != PlayerId::Server) relay_.RecordEntitySequence(id);
    if (connect_made_) connect_made_->push_back(entity);
  });
}

ServerState::~ServerState() {
  entities_.OnEntityCreate.Remove(created_token_);
  // In reverse order of subscription.
  relay_.OnActiveCellsChanged.Remove(relay_tokens_[4]);
  relay_.OnPlayerLeftArea.Remove(relay_tokens_[3]);
  relay_.OnPlayerJoinedArea.Remove(relay_tokens_[2]);
  relay_.OnPlayerDisconnected.Remove(relay_tokens_[1]);
  relay_.OnPlayerConnected.Remove(relay_tokens_[0]);
  connected_.clear();
  PublishPlayerCount();
  area_ids_.clear();
  cell_ids_.clear();
  players_.clear();
  areas_.clear();
  cells_.clear();
}

ServerEcsStoreBinding& ServerState::Binding() const { return *loop_.StoreBinding(); }

// ---- the queue -----------------------------------------------------------------------

void ServerState::Enqueue(Work work) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(work));
    schedule = !drain_scheduled_;
    drain_scheduled_ = true;
  }
  // On the loop thread outside a hold the drain runs here; elsewhere it waits
  // for the loop's queued actions. Either way the work runs on the loop thread.
  // A drain still queued when the state is gone does nothing.
  if (schedule)
    Binding().Scheduler().Schedule([this, alive = std::weak_ptr<int>(alive_)](ecs::CommandBuffer&) {
      if (alive.lock()) RunQueuedWork();
    });
}

void ServerState::RunQueuedWork() {
  // An event raised by the work itself queues behind it.
  if (running_work_) return;
  running_work_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{running_work_};
  for (;;) {
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) {
        drain_scheduled_ = false;
        return;
      }
      taken_.swap(queue_);
    }
    for (const Work& w : taken_) RunWork(w);
    taken_.clear();
  }
}

std::size_t ServerState::QueuedWorkCount() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

void ServerState::RunWork(const Work& w) {
  try {
    switch (w.kind) {
      case Work::Kind::Connect:
        ConnectWork(w.player, w.user);
        break;
      case Work::Kind::Disconnect:
        DisconnectWork(w.player, w.reason);
        break;
      case Work::Kind::Join:
        cause_ = w.player;
        JoinWork(w.player, w.area);
        break;
      case Work::Kind::Leave:
        LeaveWork(w.player, w.area);
        break;
      case Work::Kind::Cells:
        cause_ = w.player;
        CellWork(w.player, w.previous, w.current);
        break;
    }
    cause_.reset();
  } catch (const std::exception& ex) {
    cause_.reset();
    // A client's messages can bring this about: limited per player.
    InputLog(w.player).Error(ex, "The world could not handle a network event of player {PlayerId}", w.player);
  }
}

// ---- scopes --------------------------------------------------------------------------

ecs::Entity ServerState::ServerScope() {
  Binding().Scheduler().EnsureThread();
  if (server_scope_ && !server_scope_->IsNull()) return *server_scope_;
  ecs::Entity scope = entities_.CreateEntity();
  scope.AddTag<mp::ScopeEntityTag>();
  scope.AddTag<mp::ServerScopeTag>();
  server_scope_ = scope;
  return scope;
}

ServerState::TryCreateResult<ServerState::AreaEntry> ServerState::TryCreateAreaScopeEntity(
    const AreaId& area) {
  if (auto it = areas_.find(area); it != areas_.end()) return {false, &it->second};
  const ecs::Entity scope = scopes_.ProvideArea(area, cause_);
  area_ids_.push_back(area);
  AreaEntry entry{{}, area, scope, NetIdOf(scope)};
  const AreaEntry* added = &areas_.insert_or_assign(area, std::move(entry)).first->second;
  OnAreaCreated.Raise(area, scope);
  return {true, added};
}

ecs::Entity ServerState::CreateAreaScopeEntity(const AreaId& area) {
  auto result = TryCreateAreaScopeEntity(area);
  if (!result.Created)
    throw InvalidOperationException("Area entity for " + area.ToString() +
                                    " already exists. Cannot create a duplicate.");
  return result.Entry->ScopeEntity;
}

ServerState::TryCreateResult<ServerState::CellEntry> ServerState::TryCreateCellScopeEntity(
    const FullCellId& cell) {
  if (auto it = cells_.find(cell); it != cells_.end()) return {false, &it->second};
  auto area = areas_.find(cell.Area());
  if (area == areas_.end()) return {false, nullptr};
  const ecs::Entity scope = scopes_.ProvideCell(cell, area->second.ScopeEntity, cause_);
  cell_ids_.push_back(cell);
  CellEntry entry{{}, cell, scope, NetIdOf(scope)};
  const CellEntry* added = &cells_.insert_or_assign(cell, std::move(entry)).first->second;
  OnCellCreated.Raise(cell, scope);
  return {true, added};
}

ecs::Entity ServerState::CreateCellScopeEntity(const FullCellId& cell) {
  auto result = TryCreateCellScopeEntity(cell);
  if (!result.Created)
    throw InvalidOperationException(
        "Cell entity for " + cell.ToString() +
        " already exists or parent area does not exist. Cannot create a duplicate.");
  return result.Entry->ScopeEntity;
}

bool ServerState::IsRetained(const ecs::Entity& scope) const {
  if (retain_empty_scopes_) return true;
  if (scope.IsNull()) throw ecs::Entity::EntityNullException(scope);
  return scope.HasComponent<mp::EmptyScopeDeletionComponent>() &&
         scope.GetComponent<mp::EmptyScopeDeletionComponent>().Enabled();
}

void ServerState::DeleteCell(const FullCellId& cell) {
  auto it = cells_.find(cell);
  if (it == cells_.end()) return;
  const ecs::Entity scope = it->second.ScopeEntity;
  OnCellDeleted.Raise(cell, scope);
  cells_.erase(cell);
  EraseFirst(cell_ids_, cell);
  if (!scope.IsNull()) manager_.DeleteScopeEntity(scope);
}

void ServerState::DeleteArea(const AreaId& area) {
  auto it = areas_.find(area);
  if (it == areas_.end()) return;
  const ecs::Entity scope = it->second.ScopeEntity;
  OnAreaDeleted.Raise(area, scope);
  // The area's cells go with it: their scope entities hang off the area's.
  std::vector<FullCellId> cells;
  for (const FullCellId& cell : cell_ids_)
    if (cell.Area() == area) cells.push_back(cell);
  for (const FullCellId& cell : cells) {
    auto c = cells_.find(cell);
    if (c == cells_.end()) continue;
    const ecs::Entity cell_scope = c->second.ScopeEntity;
    OnCellDeleted.Raise(cell, cell_scope);
    cells_.erase(cell);
    EraseFirst(cell_ids_, cell);
  }
  areas_.erase(area);
  EraseFirst(area_ids_, area);
  if (!scope.IsNull()) manager_.DeleteScopeEntity(scope);
}

void ServerState::DeactivateCell(PlayerId player, const FullCellId& cell) {
  OnPlayerDeactivatedCell.Raise(player, cell);
  auto it = cells_.find(cell);
  if (it == cells_.end()) return;
  EraseFirst(it->second.Players, player);
  if (!it->second.Players.empty()) return;
  if (IsRetained(it->second.ScopeEntity)) return;
  DeleteCell(cell);
}

// ---- sends ---------------------------------------------------------------------------

void ServerState::FlushInternedStrings() {
  auto& index = Binding().InternedStrings();
  if (index.SentCount() >= index.Count()) return;
  interned_writer_.Reset();
  index.WriteMessage(interned_writer_, index.SentCount());
  index.SetSentCount(index.Count());
  relay_.SendToAll(connected_, interned_writer_, DeliveryMethod::ReliableOrdered);
}

void ServerState::SendWholeInternedStrings(PlayerId player) {
  auto& index = Binding().InternedStrings();
  interned_writer_.Reset();
  index.WriteMessage(interned_writer_, 0);
  relay_.SendToOne(player, interned_writer_, DeliveryMethod::ReliableOrdered);
}

void ServerState::SendToGlobalOthers(PlayerId sender, const NetDataWriter& packet, DeliveryMethod method) {
  FlushInternedStrings();
  if (sender != PlayerId::Server && !Contains(connected_, sender))
    logger_.Warning("Peer ID not found for {PlayerId}, sending to all", sender);
  relay_.SendToAllExcept(connected_, sender, packet, method);
}

void ServerState::RaiseCellMasterChanged(const FullCellId& cell, PlayerId master) {
  OnCellMasterChanged.Raise(cell, master);
}

void ServerState::RaiseWorldEntityCreated(const ecs::Entity& world) {
  world_ = world;
  OnWorldEntityCreated.Raise(world);
}

// ---- lookups -------------------------------------------------------------------------

const ServerState::PlayerEntry* ServerState::TryGetPlayerEntry(PlayerId player) const {
  auto it = players_.find(player);
  return it == players_.end() ? nullptr : &it->second;
}

const ServerState::PlayerEntry* ServerState::TryGetPlayerEntryByPeer(int peer_id) const {
  auto player = relay_.Peers().PlayerOfPeer(peer_id);
  return player ? TryGetPlayerEntry(*player) : nullptr;
}

const ServerState::AreaEntry* ServerState::TryGetAreaEntry(const AreaId& area) const {
  auto it = areas_.find(area);
  return it == areas_.end() ? nullptr : &it->second;
}

const ServerState::CellEntry* ServerState::TryGetCellEntry(const FullCellId& cell) const {
  auto it = cells_.find(cell);
  return it == cells_.end() ? nullptr : &it->second;
}

std::vector<FullCellId> ServerState::ActiveCellsOf(PlayerId player) const {
  std::vector<FullCellId> out;
  for (const FullCellId& cell : cell_ids_) {
    auto it = cells_.find(cell);
    if (it != cells_.end() && Contains(it->second.Players, player)) out.push_back(cell);
  }
  return out;
}

bool ServerState::IsInArea(PlayerId player, const AreaId& area) const {
  const AreaEntry* entry = TryGetAreaEntry(area);
  return entry && Contains(entry->Players, player);
}

bool ServerState::HasCellActive(PlayerId player, const FullCellId& cell) const {
  const CellEntry* entry = TryGetCellEntry(cell);
  return entry && Contains(entry->Players, player);
}

const std::vector<PlayerId>* ServerState::AreaPlayers(const AreaId& area) {
  const AreaEntry* entry = TryGetAreaEntry(area);
  return entry ? &entry->Players : nullptr;
}

const std::vector<PlayerId>* ServerState::CellPlayers(const FullCellId& cell) {
  const CellEntry* entry = TryGetCellEntry(cell);
  return entry ? &entry->Players : nullptr;
}

std::optional<IScopeMasterState::AreaEntry> ServerState::FindArea(const AreaId& area) {
  auto it = areas_.find(area);
  if (it == areas_.end() || it->second.ScopeEntity.IsNull()) return std::nullopt;
  return IScopeMasterState::AreaEntry{&it->second.Players,
                                      &it->second.ScopeEntity.GetComponent<mp::AreaScopeComponent>()};
}

std::optional<IScopeMasterState::CellEntry> ServerState::FindCell(const FullCellId& cell) {
  auto it = cells_.find(cell);
  if (it == cells_.end() || it->second.ScopeEntity.IsNull()) return std::nullopt;
  return IScopeMasterState::CellEntry{&it->second.Players,
                                      &it->second.ScopeEntity.GetComponent<mp::CellScopeComponent>()};
}

void ServerState::ForEachCell(
    const std::function<void(const FullCellId&, const IScopeMasterState::CellEntry&)>& visit) {
  // The cell list's order; a copy, so that a visitor may change the tables.
  const std::vector<FullCellId> cells = cell_ids_;
  for (const FullCellId& cell : cells) {
    if (auto entry = FindCell(cell)) visit(cell, *entry);
  }
}

// ---- the work ------------------------------------------------------------------------

bool ServerState::ConnectWork(PlayerId player, const native::Guid& user) {
  if (auto it = players_.find(player); it != players_.end()) {
    logger_.Warning("{Player} reconnected while its session is live; keeping its entities.", player);
    SendWholeInternedStrings(player);
    FlushInternedStrings();
    OnPlayerConnected.Raise(player, it->second.ScopeEntity);
    return true;
  }
  refused_.erase(player);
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
    connected_.push_back(player);
    PublishPlayerCount();
    players_.insert_or_assign(player,
                              PlayerEntry{player, player_scope, NetIdOf(player_scope), std::nullopt, user});
  } catch (const std::exception& ex) {
    connect_made_ = nullptr;
    if (EraseFirst(connected_, player)) players_.erase(player);
    PublishPlayerCount();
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
    logger_.Error(
        ex, "The connect of player {PlayerId} failed; what it made is removed and the player is refused",
        player);
    refused_.insert(player);
    relay_.KickPlayer(user, DisconnectedReason::Unknown);
    return false;
  }
  OnPlayerConnected.Raise(player, players_.at(player).ScopeEntity);
  return true;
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
  auto it = players_.find(player);
  if (it == players_.end()) {
    // A refused connect left nothing behind.
    if (refused_.erase(player) > 0) return;
    throw MissingKey(player.ToString());
  }
  // Normally the network server has already taken the player out of its
  // cells and area; whatever is left goes now, in that order, before the
  // disconnect is announced, so no scope keeps a player who is gone.
  for (const FullCellId& cell : ActiveCellsOf(player)) DeactivateCell(player, cell);
  if (auto area = players_.at(player).Area) LeaveWork(player, *area);

  const PlayerEntry entry = players_.at(player);
  OnPlayerDisconnected.Raise(player, entry.ScopeEntity, reason);
  players_.erase(player);
  EraseFirst(connected_, player);
  PublishPlayerCount();
  if (!entry.ScopeEntity.IsNull()) manager_.DeleteScopeEntity(entry.ScopeEntity);
}

void ServerState::JoinWork(PlayerId player, const AreaId& area) {
  auto it = players_.find(player);
  if (it == players_.end()) {
    if (refused_.contains(player)) return;
    throw MissingKey(player.ToString());
  }
  if (!areas_.contains(area) && areas_.size() >= kMaxAreas) {
    InputLog(player).Warning(
        "Player {PlayerId} joined area {AreaId}, but the world already holds {Count} areas; the join is "
        "ignored",
        player, area, areas_.size());
    return;
  }
  it->second.Area = area;
  TryCreateAreaScopeEntity(area);
  areas_.at(area).Players.push_back(player);
  OnPlayerJoinedArea.Raise(player, area);
}

void ServerState::LeaveWork(PlayerId player, const AreaId& area) {
  auto p = players_.find(player);
  if (p == players_.end()) {
    if (refused_.contains(player)) return;
    throw MissingKey(player.ToString());
  }
  if (!areas_.contains(area)) throw MissingKey(area.ToString());
  OnPlayerLeavingArea.Raise(player, area);
  OnPlayerLeftArea.Raise(player, area);
  if (auto again = players_.find(player); again != players_.end()) again->second.Area.reset();
  auto a = areas_.find(area);
  if (a == areas_.end()) return;
  EraseFirst(a->second.Players, player);
  if (!a->second.Players.empty()) return;
  if (IsRetained(a->second.ScopeEntity)) return;
  DeleteArea(area);
}

void ServerState::CellWork(PlayerId player, std::span<const CellId> previous,
                           std::span<const CellId> current) {
  auto p = players_.find(player);
  if (p == players_.end() || !p->second.Area) {
    if (refused_.contains(player)) return;
    InputLog(player).Error("Player {PlayerId} changed active cells but is not in any area, ignoring", player);
    return;
  }
  const AreaId area = *p->second.Area;
  for (const CellId& c : current) {
    const FullCellId cell(area, c);
    if (!cells_.contains(cell) && cells_.size() >= kMaxCells) {
      InputLog(player).Warning(
          "Player {PlayerId} activated cell {CellId}, but the world already holds {Count} cells; ignoring it",
          player, cell, cells_.size());
      continue;
    }
    if (!TryCreateCellScopeEntity(cell).Entry) {
      // Composed text; limited by a fixed kind, since the text varies.
      static constexpr std::string_view kKind = "activate cell without area entry";
      std::uint64_t left_out = 0;
      if (logger_.IsEnabled(logging::LogLevel::Error) &&
          input_log_limiter_.TryPass(player.Value(), logging::KindOf(kKind), left_out)) {
        std::string text = "Player " + player.ToString() + " tried to activate cell " + c.ToString() +
                           " in area " + area.ToString() + ", but entry for that area was not found.";
        if (left_out > 0) text += " (" + std::to_string(left_out) + " similar lines left out)";
        logger_.Error(Literal(text));
      }
      continue;
    }
    auto& players = cells_.at(cell).Players;
    if (Contains(players, player)) continue;
    players.push_back(player);
    OnPlayerActivatedCell.Raise(player, cell);
  }
  for (const CellId& c : previous) {
    if (std::find(current.begin(), current.end(), c) != current.end()) continue;
    DeactivateCell(player, FullCellId(area, c));
  }
}

}  // namespace halvern::relay::server
