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

// Sets a flag for its own lifetime (also when what runs under it throws).
class RaisedFlag {
 public:
  explicit RaisedFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~RaisedFlag() { flag_ = false; }
  RaisedFlag(const RaisedFlag&) = delete;
  RaisedFlag& operator=(const RaisedFlag&) = delete;

 private:
  bool& flag_;
};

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
  bool counted = false;       // against the player's queue share
  std::uint32_t session = 0;  // a request's: its player's disconnects before it
  // A cell work's progress, carried over updates when the budget runs out:
  // its stamp (0 before it started), the next cell of `current`, then of
  // `previous`, then of `stale` (the rest of the set to drop).
  enum class Phase : std::uint8_t { Named, Previous, Stale };
  Phase phase = Phase::Named;
  std::uint32_t stamp = 0;
  std::size_t next = 0;
  std::size_t named = 0;
  std::vector<FullCellId> stale;
};

ServerState::ServerState(RelayServer& relay, mp::INetworkedEntityManager& manager, ServerEcsUpdateLoop& loop,
                         const mp::DefaultAreaArchetypeRegistration& area_archetype,
                         const mp::DefaultPlayerArchetypeRegistration& player_archetype,
                         const mp::DefaultCellArchetypeRegistration& cell_archetype,
                         ecs::EntityStore& entities, IPlayerEntityProvider& player_entities,
                         ScopeLifecycleSynchronizer& scopes, IPlayerScopeTemplate& player_scope_template,
                         std::vector<std::shared_ptr<IPlayerTemplate>> player_templates,
                         ScopeRetentionOptions retention, logging::Logger logger, PlayerShareOptions shares)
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
      shares_(shares),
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
  relay_tokens_.push_back(relay_.OnPlayerJoinedArea.Add(
      [this](NetworkThreadContext&, PlayerId p, const AreaId& a) { EnqueueRequest(p, &a, {}, {}); }));
  relay_tokens_.push_back(
      relay_.OnPlayerLeftArea.Add([this](NetworkThreadContext&, PlayerId p, const AreaId& a) {
        Work w;
        w.kind = Work::Kind::Leave;
        w.player = p;
        w.area = a;
        {
          // The leave of the join its share refused: the world never saw that join.
          std::lock_guard lock(queue_mutex_);
          if (auto it = inputs_.find(p);
              it != inputs_.end() && it->second.refused_join && *it->second.refused_join == a) {
            it->second.refused_join.reset();
            return;
          }
        }
        Enqueue(std::move(w));
      }));
  relay_tokens_.push_back(relay_.OnActiveCellsChanged.Add(
      [this](NetworkThreadContext&, PlayerId p, std::span<const CellId> previous,
             std::span<const CellId> current) { EnqueueRequest(p, nullptr, previous, current); }));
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
  connected_.Clear();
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
    // A new connection starts with a fresh share; the disconnect of a kicked
    // player makes its requests still waiting moot.
    if (work.kind == Work::Kind::Connect) inputs_.erase(work.player);
    if (work.kind == Work::Kind::Disconnect)
      if (auto it = inputs_.find(work.player); it != inputs_.end() && it->second.kicked)
        ++sessions_[work.player];
    queue_.push_back(std::move(work));
    schedule = !drain_scheduled_;
    drain_scheduled_ = true;
  }
  // The work comes from player events, raised under the network-state lock,
  // and walks the store, which is taken before that lock: so it never runs
  // here, even on the loop thread (a kick made there disconnects inline), but
  // in the loop's next round of queued actions. A drain still queued when the
  // state is gone does nothing.
  if (!schedule) return;
  auto drain = [this, alive = std::weak_ptr<int>(alive_)](ecs::CommandBuffer&) {
    if (alive.lock()) RunQueuedWork();
  };
  auto& scheduler = Binding().Scheduler();
  if (scheduler.IsOnOwnerThread())
    ScheduleForNextUpdate(scheduler, std::move(drain));
  else
    scheduler.Schedule(std::move(drain));
}

void ServerState::RunQueuedWork() {
  // An event raised by the work itself queues behind it.
  if (running_work_) return;
  const RaisedFlag running(running_work_);
  RunReleases();
  // A player's work over its update's budget waits, with everything of that
  // player behind it, for the next update; the other players go on.
  auto stale = [&](PlayerId, Work& w) {
    if (!w.counted) return false;
    // A request of a player kicked and gone since is dropped.
    std::lock_guard lock(queue_mutex_);
    auto session = sessions_.find(w.player);
    if (w.session == (session == sessions_.end() ? 0 : session->second)) return false;
    if (auto it = inputs_.find(w.player); it != inputs_.end() && it->second.queued > 0) --it->second.queued;
    // Its leave follows: no error either.
    if (w.kind == Work::Kind::Join) refused_joins_.insert_or_assign(w.player, w.area);
    return true;
  };
  auto run = [&](PlayerId, Work& w) {
    // Whether the world's share of scope changes still had room: if not,
    // the player had no turn this update and goes first in the next.
    const bool world_room = world_scopes_.HasRoom(loop_.UpdateNumber(), shares_.ScopeChangesPerUpdateForAll);
    if (!RunWork(w, true)) return world_room ? PacedTurn::Later : PacedTurn::None;
    if (w.counted) {
      std::lock_guard lock(queue_mutex_);
      if (auto it = inputs_.find(w.player); it != inputs_.end() && it->second.queued > 0) --it->second.queued;
    }
    return PacedTurn::Done;
  };
  carried_.RunWaiting(stale, run);
  for (;;) {
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) {
        drain_scheduled_ = false;
        if (!departed_.empty()) ForgetDeparted();
        break;
      }
      taken_.swap(queue_);
    }
    for (Work& w : taken_) {
      // Behind a player's waiting work without a look (its turn checks it).
      const PlayerId player = w.player;
      if (carried_.Holds(player))
        carried_.Carry(player, std::move(w));
      else
        carried_.Offer(player, std::move(w), stale, run);
    }
    taken_.clear();
  }
  if ((carried_.Empty() && releases_.Empty()) || carry_scheduled_) return;
  carry_scheduled_ = true;
  ScheduleForNextUpdate(Binding().Scheduler(),
                        [this, alive = std::weak_ptr<int>(alive_)](ecs::CommandBuffer&) {
                          if (!alive.lock()) return;
                          carry_scheduled_ = false;
                          RunQueuedWork();
                        });
}

void ServerState::ForgetDeparted() {
  // Back again (its connect erased the old share already) or still waiting: kept.
  std::erase_if(departed_, [&](PlayerId player) {
    if (players_.contains(player) || refused_.contains(player)) return true;
    if (carried_.Holds(player)) return false;
    inputs_.erase(player);
    sessions_.erase(player);
    return true;
  });
}

void ServerState::EnqueueRequest(PlayerId player, const AreaId* area, std::span<const CellId> previous,
                                 std::span<const CellId> current) {
  const auto now = ShareBucket::Clock::now();
  const auto max_cells = static_cast<std::size_t>(shares_.MaxActiveCellsPerMessage);
  std::string_view over;
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex_);
    PlayerInput& input = inputs_[player];
    if (input.kicked) {
      if (area != nullptr) input.refused_join = *area;
      return;
    }
    // The network server's own clear when the player leaves its area is no request.
    const bool request = area != nullptr || !current.empty();
    if (current.size() > max_cells)
      over = "an active-cells message names more cells than one may";
    else if (request && !input.requests.TryTake(shares_.AreaAndCellRequestsPerSecond, 1, now))
      over = "area and cell requests over their rate";
    else if (input.queued >= shares_.MaxQueuedEventsPerPlayer)
      over = "world events over its queue share";
    if (over.empty()) {
      Work w;
      w.player = player;
      w.counted = true;
      const auto session = sessions_.find(player);
      w.session = session == sessions_.end() ? 0 : session->second;
      if (area != nullptr) {
        w.kind = Work::Kind::Join;
        w.area = *area;
      } else {
        w.kind = Work::Kind::Cells;
        // The previous list only orders the deactivations; the world keeps its own.
        if (previous.size() <= max_cells) w.previous.assign(previous.begin(), previous.end());
        w.current.assign(current.begin(), current.end());
      }
      ++input.queued;
      queue_.push_back(std::move(w));
      schedule = !drain_scheduled_;
      drain_scheduled_ = true;
    } else {
      input.kicked = true;
      if (area != nullptr) input.refused_join = *area;
    }
  }
  if (!over.empty()) {
    InputLog(player).Warning("Kicking player {PlayerId}: {Reason}", player, over);
    if (auto user = relay_.Peers().UserOfPlayer(player)) relay_.KickPlayer(*user, DisconnectedReason::Kicked);
    return;
  }
  if (schedule)
    Binding().Scheduler().Schedule([this, alive = std::weak_ptr<int>(alive_)](ecs::CommandBuffer&) {
      if (alive.lock()) RunQueuedWork();
    });
}

int ServerState::HeldScopesOf(PlayerId player) const {
  const auto account = AccountOf(player);
  return account ? HeldScopesOfUser(*account) : 0;
}

int ServerState::HeldScopesOfUser(const native::Guid& user) const { return makers_.HeldBy(user); }

std::optional<native::Guid> ServerState::AccountOf(PlayerId player) const {
  if (auto it = players_.find(player); it != players_.end()) return it->second.UserGuid;
  // A player id belongs to its user for the process's life.
  return relay_.Peers().UserOfPlayer(player);
}

std::size_t ServerState::QueuedWorkCount() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size() + carried_.Size();
}

TableSizes ServerState::Sizes() const {
  auto size = [](const auto& table) { return static_cast<std::int64_t>(table.size()); };
  TableSizes sizes{{"areas", size(areas_)},
                   {"area ids", size(area_ids_)},
                   {"cells", size(cells_)},
                   {"cell ids", size(cell_ids_)},
                   {"players", size(players_)},
                   {"connected", static_cast<std::int64_t>(connected_.Size())},
                   {"refused connects", size(refused_)},
                   {"carried work", static_cast<std::int64_t>(carried_.Size())},
                   {"blocked players", static_cast<std::int64_t>(carried_.Players())},
                   {"update paces", size(pace_)},
                   {"refused joins", size(refused_joins_)},
                   {"active cell sets", static_cast<std::int64_t>(active_.Size())},
                   {"area makers", size(makers_.Areas())},
                   {"cell makers", size(makers_.Cells())},
                   {"scope shares", static_cast<std::int64_t>(makers_.ShareCount())},
                   {"cell releases", static_cast<std::int64_t>(releases_.QueuedCells())},
                   {"area releases", static_cast<std::int64_t>(releases_.QueuedAreas())},
                   {"releasing cells", static_cast<std::int64_t>(releases_.ReleasingCells())},
                   {"releasing areas", static_cast<std::int64_t>(releases_.ReleasingAreas())}};
  std::lock_guard lock(queue_mutex_);
  sizes.insert(sizes.end(), {{"queued work", size(queue_)},
                             {"request shares", size(inputs_)},
                             {"queued disconnects", size(sessions_)}});
  return sizes;
}

bool ServerState::RunWork(Work& w, bool paced) {
  try {
    bool done = true;
    switch (w.kind) {
      case Work::Kind::Connect:
        ConnectWork(w.player, w.user);
        break;
      case Work::Kind::Disconnect:
        // Its leave's update and the one after it (where the orphans the
        // leave queued are taken in) are the leave's: the disconnect walks
        // the player's save after them, never in the same update.
        if (paced && !pace_[w.player].departure.HasRoom(loop_.UpdateNumber(), 1)) return false;
        DisconnectWork(w.player, w.reason);
        break;
      case Work::Kind::Join:
        // A join waits while this update made or released the player's share of scopes.
        if (paced && !HasScopeRoom(w.player)) return false;
        cause_ = w.player;
        JoinWork(w.player, w.area);
        break;
      case Work::Kind::Leave:
        LeaveWork(w.player, w.area);
        if (paced && players_.contains(w.player))
          pace_[w.player].departure.SpendOwing(loop_.UpdateNumber(), 2, 1);
        break;
      case Work::Kind::Cells:
        cause_ = w.player;
        done = RunCells(w, paced);
        break;
    }
    cause_.reset();
    return done;
  } catch (const std::exception& ex) {
    cause_.reset();
    // A client's messages can bring this about: limited per player.
    InputLog(w.player).Error(ex, "The world could not handle a network event of player {PlayerId}", w.player);
    return true;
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
  const ecs::Entity scope = Undoable([&] { return scopes_.ProvideArea(area, cause_, &last_restored_); });
  SpendScopeChange();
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
  const ecs::Entity area_scope = area->second.ScopeEntity;
  const ecs::Entity scope =
      Undoable([&] { return scopes_.ProvideCell(cell, area_scope, cause_, &last_restored_); });
  SpendScopeChange();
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
  SpendScopeChange();
  OnCellDeleted.Raise(cell, scope);
  cells_.erase(cell);
  makers_.Forget(cell);
  EraseFirst(cell_ids_, cell);
  if (!scope.IsNull()) manager_.DeleteScopeEntity(scope);
}

void ServerState::DeleteArea(const AreaId& area) {
  auto it = areas_.find(area);
  if (it == areas_.end()) return;
  const ecs::Entity scope = it->second.ScopeEntity;
  SpendScopeChange();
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
    makers_.Forget(cell);
  }
  // One pass over the list, not one per cell.
  if (!cells.empty()) std::erase_if(cell_ids_, [&](const FullCellId& cell) { return cell.Area() == area; });
  areas_.erase(area);
  makers_.Forget(area);
  EraseFirst(area_ids_, area);
  if (!scope.IsNull()) manager_.DeleteScopeEntity(scope);
}

void ServerState::DeactivateCell(PlayerId player, const FullCellId& cell) {
  OnPlayerDeactivatedCell.Raise(player, cell);
  auto it = cells_.find(cell);
  if (it == cells_.end()) return;
  EraseFirst(it->second.Players, player);
  if (!it->second.Players.empty()) return;
  if (!IsRetained(it->second.ScopeEntity)) {
    DeleteCell(cell);
    return;
  }
  // Within the player's own cell work only when it went over its share (a
  // cell it walks out of stays while it is in the area, as the game's do);
  // else (its leave, its disconnect) queued.
  auto maker = makers_.Cells().find(cell);
  if (maker == makers_.Cells().end() ||
      (cause_ && !(maker->second == AccountOf(player) && IsOverShare(player))))
    return;
  if (IsReleasable(true, it->second.ScopeEntity)) ReleaseCell(cell, it->second.ScopeEntity);
}

bool ServerState::IsOverShare(PlayerId player) const {
  if (const auto account = AccountOf(player))
    if (const ScopeMakers::Share* share = makers_.FindShare(*account); share && share->over) return true;
  std::lock_guard lock(queue_mutex_);
  auto it = inputs_.find(player);
  return it != inputs_.end() && it->second.kicked;
}

void ServerState::ReleaseEmptyCells(const std::optional<AreaId>& area,
                                    const std::optional<native::Guid>& account) {
  dropped_.clear();
  for (const auto& [cell, maker] : makers_.Cells())
    if ((!account || maker == *account) && (!area || cell.Area() == *area)) dropped_.push_back(cell);
  const std::vector<FullCellId> cells = std::move(dropped_);
  dropped_.clear();
  for (const FullCellId& cell : cells) {
    auto it = cells_.find(cell);
    if (it != cells_.end() && it->second.Players.empty() && IsReleasable(true, it->second.ScopeEntity))
      ReleaseCell(cell, it->second.ScopeEntity);
  }
}

void ServerState::DeleteReleasedCell(const FullCellId& cell) {
  const RaisedFlag releasing(releasing_);
  DeleteCell(cell);
}

void ServerState::DeleteReleasedArea(const AreaId& area) {
  const RaisedFlag releasing(releasing_);
  DeleteArea(area);
}

void ServerState::ReleaseCell(const FullCellId& cell, const ecs::Entity& scope) {
  if (cause_) {
    DeleteReleasedCell(cell);
    return;
  }
  releases_.Queue(cell, scope);
}

void ServerState::ReleaseArea(const AreaId& area, const ecs::Entity& scope) {
  if (cause_) {
    DeleteReleasedArea(area);
    return;
  }
  releases_.Queue(area, scope);
}

void ServerState::RunReleases() { RunReleases(false); }

void ServerState::ReleaseQueuedScopes() { RunReleases(true); }

void ServerState::RunReleases(bool all) {
  // Only what still stands as it was queued: empty, the same scope entity,
  // holding nothing and not asked to be deleted when empty.
  auto still = [](const auto& entry, const ecs::Entity& scope) {
    return entry.Players.empty() && entry.ScopeEntity == scope && !scope.IsNull() &&
           !mp::NetworkedEntityManager::Holds(scope) &&
           !(scope.HasComponent<mp::EmptyScopeDeletionComponent>() &&
             scope.GetComponent<mp::EmptyScopeDeletionComponent>().Enabled());
  };
  auto stands = [&](const auto& table) {
    return [&table, &still](const auto& id, const ecs::Entity& scope) {
      auto it = table.find(id);
      return it != table.end() && still(it->second, scope);
    };
  };
  // Within the world's share too, which the players' own changes spend.
  auto world_room = [&] {
    return world_scopes_.HasRoom(loop_.UpdateNumber(), shares_.ScopeChangesPerUpdateForAll);
  };
  releases_.Run(
      all, loop_.UpdateNumber(), shares_.ScopeChangesPerUpdate, world_room, stands(cells_),
      [&](const FullCellId& cell) { DeleteReleasedCell(cell); }, stands(areas_),
      [&](const AreaId& area) { DeleteReleasedArea(area); });
}

void ServerState::SpendScopeChange() {
  // Counted against the world's share, and against the player whose message
  // caused it (the server's own cost no player).
  world_scopes_.Spend(loop_.UpdateNumber());
  if (cause_) pace_[*cause_].scopes.Spend(loop_.UpdateNumber());
}

bool ServerState::HasScopeRoom(PlayerId player) {
  const std::uint64_t update = loop_.UpdateNumber();
  return pace_[player].scopes.HasRoom(update, shares_.ScopeChangesPerUpdate) &&
         world_scopes_.HasRoom(update, shares_.ScopeChangesPerUpdateForAll);
}

bool ServerState::IsReleasable(bool made, const ecs::Entity& scope) const {
  // Only the scopes a player's message made: restored ones and those the
  // server asked for keep their retention. A queued release looks at what
  // the scope holds when it runs (an area's queued cells are gone by then).
  if (!made || scope.IsNull()) return false;
  if (cause_ && mp::NetworkedEntityManager::Holds(scope)) return false;
  return !(scope.HasComponent<mp::EmptyScopeDeletionComponent>() &&
           scope.GetComponent<mp::EmptyScopeDeletionComponent>().Enabled());
}

bool ServerState::AllowNewScope(PlayerId player, bool area) {
  const auto account = AccountOf(player);
  if (!account) return false;
  ScopeMakers::Share& share = makers_.ShareOf(*account);
  share.online = true;
  const char* reason = nullptr;
  if (area && share.areas >= shares_.MaxAreasPerPlayer)
    reason = "its account holds its share of areas";
  else if (!area && share.cells >= shares_.MaxCellsPerPlayer)
    reason = "its account holds its share of cells";
  else if (share.areas + share.cells >= shares_.MaxScopesPerPlayer)
    reason = "its account holds its share of scopes";
  else if (!share.rate.TryTake(shares_.ScopesPerSecond, 1, ShareBucket::Clock::now()))
    reason = "it makes new scopes faster than its share";
  if (reason == nullptr) return true;
  share.over = true;
  InputLog(player).Warning("Refused a new {Kind} for player {PlayerId}: {Reason}",
                           std::string_view(area ? "area" : "cell"), player, std::string_view(reason));
  return false;
}

void ServerState::NoteFullTable(bool area, PlayerId player) {
  // Many players may meet the full table at once: one line a minute for all.
  FullTable& table = area ? full_areas_ : full_cells_;
  ++table.refused;
  const auto now = ShareBucket::Clock::now();
  if (table.logged && now - table.logged_at < std::chrono::minutes(1)) return;
  logger_.Warning(
      "The world holds {Count} {Kind}, as many as it may; {Refused} refused since the last such line (the "
      "last for player {PlayerId}); the accounts whose players made the most of them: {Makers}",
      area ? areas_.size() : cells_.size(), logging::LogScalar{area ? "areas" : "cells"}, table.refused,
      player, logging::LogScalar{makers_.Top(area)});
  table.refused = 0;
  table.logged = true;
  table.logged_at = now;
}

template <class Id>
void ServerState::NoteMaker(const Id& id, bool restored) {
  // Restored scopes and those the server asked for count against nobody.
  if (restored || !cause_) return;
  const auto account = AccountOf(*cause_);
  if (!account) return;
  makers_.Note(id, *account);
}

// ---- sends ---------------------------------------------------------------------------

void ServerState::FlushInternedStrings() {
  auto& index = Binding().InternedStrings();
  if (index.SentCount() >= index.Count()) return;
  interned_writer_.Reset();
  index.WriteMessage(interned_writer_, index.SentCount());
  index.SetSentCount(index.Count());
  relay_.SendToAll(connected_.List(), interned_writer_, DeliveryMethod::ReliableOrdered);
}

void ServerState::SendWholeInternedStrings(PlayerId player) {
  auto& index = Binding().InternedStrings();
  interned_writer_.Reset();
  index.WriteMessage(interned_writer_, 0);
  relay_.SendToOne(player, interned_writer_, DeliveryMethod::ReliableOrdered);
}

void ServerState::SendToGlobalOthers(PlayerId sender, const NetDataWriter& packet, DeliveryMethod method) {
  FlushInternedStrings();
  if (sender != PlayerId::Server && !connected_.Contains(sender))
    logger_.Warning("Peer ID not found for {PlayerId}, sending to all", sender);
  relay_.SendToAllExcept(connected_.List(), sender, packet, method);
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
    connected_.Add(player);
    players_.insert_or_assign(player,
                              PlayerEntry{player, player_scope, NetIdOf(player_scope), std::nullopt, user});
  } catch (const std::exception& ex) {
    connect_made_ = nullptr;
    if (connected_.Remove(player)) players_.erase(player);
    Unmake(made);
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
  auto it = players_.find(player);
  if (it == players_.end()) {
    // A refused connect left nothing behind.
    if (refused_.erase(player) > 0) {
      departed_.push_back(player);
      return;
    }
    throw MissingKey(player.ToString());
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
    if (auto area = players_.at(player).Area) LeaveWork(player, *area);
  });
  step("release what it made", [&] { ReleaseLeftovers(player); });

  const PlayerEntry entry = players_.at(player);
  step("announce its disconnect", [&] { OnPlayerDisconnected.Raise(player, entry.ScopeEntity, reason); });
  players_.erase(player);
  connected_.Remove(player);
  active_.Forget(player);
  pace_.erase(player);
  refused_joins_.erase(player);
  departed_.push_back(player);
  step("delete its scope entity", [&] {
    if (!entry.ScopeEntity.IsNull()) manager_.DeleteScopeEntity(entry.ScopeEntity);
  });
}

void ServerState::JoinWork(PlayerId player, const AreaId& area) {
  auto it = players_.find(player);
  if (it == players_.end()) {
    if (refused_.contains(player)) return;
    throw MissingKey(player.ToString());
  }
  // Every check before anything is recorded: a refused or failed join
  // leaves the world as it was (its leave is then ignored).
  if (area.IsEmpty()) {
    InputLog(player).Warning("Player {PlayerId} asked to join an area without a name; the join is ignored",
                             player);
    refused_joins_.insert_or_assign(player, area);
    return;
  }
  if (!areas_.contains(area)) {
    if (areas_.size() >= kMaxAreas) {
      NoteFullTable(true, player);
      refused_joins_.insert_or_assign(player, area);
      return;
    }
    if (!AllowNewScope(player, true)) {
      refused_joins_.insert_or_assign(player, area);
      return;
    }
    refused_joins_.insert_or_assign(player, area);  // until the area stands
    if (TryCreateAreaScopeEntity(area).Created) NoteMaker(area, last_restored_);
    if (auto refused = refused_joins_.find(player);
        refused != refused_joins_.end() && refused->second == area)
      refused_joins_.erase(refused);
  }
  auto a = areas_.find(area);
  auto p = players_.find(player);
  if (a == areas_.end() || p == players_.end()) return;  // a subscriber undid it
  p->second.Area = area;
  a->second.Players.push_back(player);
  releases_.Keep(area);  // a queued release keeps it
  OnPlayerJoinedArea.Raise(player, area);
}

void ServerState::LeaveWork(PlayerId player, const AreaId& area) {
  auto p = players_.find(player);
  if (p == players_.end()) {
    if (refused_.contains(player)) return;
    throw MissingKey(player.ToString());
  }
  // A leave of an area the world never let the player into (a refused join;
  // the area may not even exist).
  if (auto refused = refused_joins_.find(player);
      refused != refused_joins_.end() && refused->second == area) {
    refused_joins_.erase(refused);
    if (p->second.Area != std::optional<AreaId>(area)) return;
  }
  if (p->second.Area != std::optional<AreaId>(area)) return;
  if (!areas_.contains(area)) {
    // Its area went from under it: the player is in none now.
    p->second.Area.reset();
    DeactivateAllCells(player);
    return;
  }
  // The network server clears the player's cells first; when that message
  // was refused, the world's own view of them goes here.
  DeactivateAllCells(player);
  OnPlayerLeavingArea.Raise(player, area);
  OnPlayerLeftArea.Raise(player, area);
  if (auto again = players_.find(player); again != players_.end()) again->second.Area.reset();
  if (const auto account = AccountOf(player)) ReleaseEmptyCells(area, *account);
  auto a = areas_.find(area);
  if (a == areas_.end()) return;
  EraseFirst(a->second.Players, player);
  if (!a->second.Players.empty()) return;
  if (!IsRetained(a->second.ScopeEntity)) {
    DeleteArea(area);
    return;
  }
  if (!IsReleasable(makers_.Areas().contains(area), a->second.ScopeEntity)) return;
  ReleaseEmptyCells(area, std::nullopt);
  ReleaseArea(area, a->second.ScopeEntity);
}

void ServerState::DeactivateAllCells(PlayerId player) {
  // In the order of the cell list (the network server normally emptied the set already).
  if (!active_.Take(player, cell_ids_, dropped_)) return;
  // Copied: a subscriber may run more world work.
  const std::vector<FullCellId> cells = std::move(dropped_);
  dropped_.clear();
  for (const FullCellId& cell : cells) DeactivateCell(player, cell);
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
  for (const auto& [area, maker] : makers_.Areas())
    if (maker == *account) areas.push_back(area);
  for (const AreaId& area : areas) {
    auto it = areas_.find(area);
    if (it != areas_.end() && it->second.Players.empty() && IsReleasable(true, it->second.ScopeEntity))
      ReleaseArea(area, it->second.ScopeEntity);
  }
  // What stays (queued releases until they run, scopes that hold something)
  // keeps counting against the account, across its reconnects.
  makers_.ForgetIfEmpty(*account);
}

void ServerState::CellWork(PlayerId player, std::span<const CellId> previous,
                           std::span<const CellId> current) {
  Work w;
  w.kind = Work::Kind::Cells;
  w.player = player;
  w.previous.assign(previous.begin(), previous.end());
  w.current.assign(current.begin(), current.end());
  const std::optional<PlayerId> cause = cause_;
  cause_ = player;
  RunCells(w, false);
  cause_ = cause;
}

bool ServerState::RunCells(Work& w, bool paced) {
  const PlayerId player = w.player;
  auto p = players_.find(player);
  if (w.stamp == 0) {
    if (p == players_.end() || !p->second.Area) {
      if (refused_.contains(player)) return true;
      InputLog(player).Error("Player {PlayerId} changed active cells but is not in any area, ignoring",
                             player);
      return true;
    }
    w.area = *p->second.Area;
    // Stamped with this message: a cell of the set that keeps an older stamp is dropped.
    w.stamp = active_.NextStamp();
  } else if (p == players_.end()) {
    return true;
  }
  const AreaId& area = w.area;
  const std::uint32_t stamp = w.stamp;
  // One unit of the player's cell budget per cell named or dropped; a step
  // also waits while the update made or released its share of scopes.
  Pace& pace = pace_[player];
  auto room = [&] {
    return !paced ||
           (pace.cells.HasRoom(loop_.UpdateNumber(), shares_.CellsPerUpdate) && HasScopeRoom(player));
  };
  for (; w.phase == Work::Phase::Named && w.next < w.current.size(); ++w.next) {
    if (!room()) return false;
    const FullCellId cell(area, w.current[w.next]);
    pace.cells.Spend(loop_.UpdateNumber());
    auto& active = active_.Of(player);
    auto [it, added] = active.try_emplace(cell);
    if (!added && it->second.stamp == stamp) continue;  // named twice
    it->second.stamp = stamp;
    ++w.named;
    // Already a member: nothing happens. A refused activation is tried again.
    if (!it->second.member) {
      const bool member = ActivateCell(player, cell);
      // The subscribers may have changed the sets; look the cell up again.
      auto& again = active_.Of(player);
      if (auto a = again.find(cell); a != again.end()) a->second.member = member;
    }
  }
  if (w.phase == Work::Phase::Named) {
    w.phase = Work::Phase::Previous;
    w.next = 0;
  }
  // The dropped cells: those of the previous list in its order, then any
  // other the world still has active for the player.
  // A cell whose activation was refused was never active: no deactivation.
  for (; w.phase == Work::Phase::Previous && w.next < w.previous.size(); ++w.next) {
    if (!room()) return false;
    pace.cells.Spend(loop_.UpdateNumber());
    const FullCellId cell(area, w.previous[w.next]);
    auto& active = active_.Of(player);
    auto it = active.find(cell);
    if (it == active.end() || it->second.stamp == stamp) continue;
    const bool member = it->second.member;
    active.erase(it);
    if (member) DeactivateCell(player, cell);
  }
  if (w.phase == Work::Phase::Previous) {
    w.phase = Work::Phase::Stale;
    w.next = 0;
    ActiveCellSets::Set* set = active_.Find(player);
    if (set == nullptr || set->size() <= w.named) return true;
    w.stale.clear();
    std::erase_if(*set, [&](const auto& entry) {
      if (entry.second.stamp == stamp) return false;
      if (entry.second.member) w.stale.push_back(entry.first);
      return true;
    });
  }
  // Deactivated from the work's own list: their subscribers may come back here.
  for (; w.next < w.stale.size(); ++w.next) {
    if (!room()) return false;
    pace.cells.Spend(loop_.UpdateNumber());
    DeactivateCell(player, w.stale[w.next]);
  }
  return true;
}

bool ServerState::ActivateCell(PlayerId player, const FullCellId& cell) {
  auto it = cells_.find(cell);
  if (it == cells_.end()) {
    if (cell.Cell().IsEmpty()) {
      InputLog(player).Warning("Player {PlayerId} activated a cell without a name; ignoring it", player);
      return false;
    }
    if (cells_.size() >= kMaxCells) {
      NoteFullTable(false, player);
      return false;
    }
    if (!areas_.contains(cell.Area())) {
      // Composed text; limited by a fixed kind, since the text varies.
      static constexpr std::string_view kKind = "activate cell without area entry";
      std::uint64_t left_out = 0;
      if (logger_.IsEnabled(logging::LogLevel::Error) &&
          input_log_limiter_.TryPass(player.Value(), logging::KindOf(kKind), left_out)) {
        std::string text = "Player " + player.ToString() + " tried to activate cell " +
                           cell.Cell().ToString() + " in area " + cell.Area().ToString() +
                           ", but entry for that area was not found.";
        if (left_out > 0) text += " (" + std::to_string(left_out) + " similar lines left out)";
        logger_.Error(Literal(text));
      }
      return false;
    }
    if (!AllowNewScope(player, false)) return false;
    if (!TryCreateCellScopeEntity(cell).Created) return false;
    NoteMaker(cell, last_restored_);
    it = cells_.find(cell);
    if (it == cells_.end()) return false;  // a subscriber removed it again
  }
  auto& players = it->second.Players;
  if (Contains(players, player)) return true;
  players.push_back(player);
  releases_.Keep(cell);  // a queued release keeps it
  OnPlayerActivatedCell.Raise(player, cell);
  return true;
}

}  // namespace halvern::relay::server
