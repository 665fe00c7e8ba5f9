// The world state's scope tables, lookups and sends, and its subscriptions
// to the network server (the other concepts: ServerState.hpp's "Where").
#include "halvern/server/world/ServerState.hpp"

#include <utility>

#include "ServerStateSupport.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/CoreComponents.hpp"

namespace halvern::relay::server {

namespace {
namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
}  // namespace

using state_detail::Contains;
using state_detail::NetIdOf;

// intake_ and paces_ are built from the member shares_, not from the parameter, so shares_ has to
// stay declared ahead of them in the class. The subscriptions come last in the body, because a
// transport thread may call in as soon as the first one is made.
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
      cell_archetype_(cell_archetype.Id()),
      intake_(shares_),
      paces_(shares_.CellsPerUpdate, shares_.ScopeChangesPerUpdate, shares_.ScopeChangesPerUpdateForAll,
             shares_.CellsPerUpdateForAll) {
  // Checked once here because Binding() dereferences the pointer without a test.
  if (loop_.StoreBinding() == nullptr)
    throw InvalidOperationException("The world state needs the update loop over the world store.");
  // The scope tables are made for their bounds, so that no scope made in an
  // update pays for a regrowth: a cell id is 512 bytes, and a doubled id
  // list copied them all (0.7 ms at 2,048 cells), a rehash walked every
  // entry. The lists' untouched pages cost only address space.
  area_ids_.Reserve(kMaxAreas);
  // Reserving for the maximum also fixes the price of growth: as long as the cell count stays
  // within kMaxCells, adding a cell does not move the list.
  cell_ids_.Reserve(kMaxCells);
  areas_.reserve(kMaxAreas);
  cells_.reserve(kMaxCells);
  cells_of_areas_.Reserve(kMaxAreas, kMaxCells);
  cells_of_players_.Reserve(PlayerShareOptions::kAssumedPlayerCap, kMaxCells);
  makers_.Reserve(kMaxAreas, kMaxCells);
  // Transport threads: copy, queue, hand the drain to the loop.
  relay_tokens_.push_back(
      relay_.OnPlayerConnected.Add([this](NetworkThreadContext&, PlayerId p, const Guid& u) {
        // The callbacks only describe what happened in a Work item. The tables are changed later,
        // when the loop drains the queue.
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
  // Joins and cell changes share one request path. A join passes its area with two empty cell
  // lists; a cell change passes a null area with the previous and the current cells.
  relay_tokens_.push_back(relay_.OnPlayerJoinedArea.Add(
      [this](NetworkThreadContext&, PlayerId p, const AreaId& a) { EnqueueRequest(p, &a, {}, {}); }));
  relay_tokens_.push_back(
      relay_.OnPlayerLeftArea.Add([this](NetworkThreadContext&, PlayerId p, const AreaId& a) {
        // The area is copied into the item, since the reference belongs to the event and the item
        // is read after the callback has returned.
        Work w;
        w.kind = Work::Kind::Leave;
        w.player = p;
        w.area = a;
        Enqueue(std::move(w));
      }));
  relay_tokens_.push_back(relay_.OnActiveCellsChanged.Add(
      [this](NetworkThreadContext&, PlayerId p, std::span<const CellId> previous,
             std::span<const CellId> current) { EnqueueRequest(p, nullptr, previous, current); }));
  // The welcome's next sequence follows every entity that carries a player's id.
  created_token_ = entities_.OnEntityCreate.Add([this](ecs::Entity entity) {
    // Entities without metadata have no network id and are of no interest here.
    if (!entity.HasComponent<mp::MetadataComponent>()) return;
    const mp::NetworkId id = entity.GetComponent<mp::MetadataComponent>().NetId();
    // Ids of the server's own space are left out; they do not bear on the next sequence of a
    // player.
    if (id.Player != PlayerId::Server) relay_.RecordEntitySequence(id);
    // Set only at times: while it points to a list, each networked entity created is noted there
    // as well.
    if (connect_made_) connect_made_->push_back(entity);
  });
}

ServerState::~ServerState() {
  // Every callback captures this object, so all of them are removed before the tables are emptied.
  entities_.OnEntityCreate.Remove(created_token_);
  // In reverse order of subscription.
  relay_.OnActiveCellsChanged.Remove(relay_tokens_[4]);
  // The indices are the positions in which the constructor pushed the tokens: 0 connect, 1
  // disconnect, 2 area joined, 3 area left, 4 active cells. A subscription added or moved there
  // has to be matched here.
  relay_.OnPlayerLeftArea.Remove(relay_tokens_[3]);
  relay_.OnPlayerJoinedArea.Remove(relay_tokens_[2]);
  relay_.OnPlayerDisconnected.Remove(relay_tokens_[1]);
  relay_.OnPlayerConnected.Remove(relay_tokens_[0]);
  players_.Clear();
  cells_of_players_.Clear();
  cells_of_areas_.Clear();
  area_ids_.Clear();
  cell_ids_.Clear();
  areas_.clear();
  cells_.clear();
}

// Dereferences without a check: the constructor has refused a loop without a binding, and the loop
// must keep it for as long as this object is used.
ServerEcsStoreBinding& ServerState::Binding() const { return *loop_.StoreBinding(); }

// Scopes are counted for the user, not for the player id, so the id is translated first. An id
// that belongs to no known user holds 0.
int ServerState::HeldScopesOf(PlayerId player) const {
  const auto account = AccountOf(player);
  return account ? HeldScopesOfUser(*account) : 0;
}

int ServerState::HeldScopesOfUser(const native::Guid& user) const { return makers_.HeldBy(user); }

// Asks the table of players first and then the relay, which can still name the user of a player
// that has no entry here, such as one that has left.
std::optional<native::Guid> ServerState::AccountOf(PlayerId player) const {
  if (const PlayerEntry* entry = players_.Find(player)) return entry->UserGuid;
  // A player id belongs to its user for the process's life.
  return relay_.Peers().UserOfPlayer(player);
}

TableSizes ServerState::Sizes() const {
  auto size = [](const auto& table) { return static_cast<std::int64_t>(table.size()); };
  TableSizes sizes{{"areas", size(areas_)},
                   {"area ids", static_cast<std::int64_t>(area_ids_.Size())},
                   {"cells", size(cells_)},
                   {"cell ids", static_cast<std::int64_t>(cell_ids_.Size())},
                   {"areas with cells", static_cast<std::int64_t>(cells_of_areas_.Size())},
                   {"players in cells", static_cast<std::int64_t>(cells_of_players_.Size())},
                   {"players", size(players_.Entries())},
                   {"connected", static_cast<std::int64_t>(players_.Connected().Size())},
                   {"refused connects", static_cast<std::int64_t>(players_.RefusedCount())},
                   {"carried work", static_cast<std::int64_t>(carried_.Size())},
                   {"blocked players", static_cast<std::int64_t>(carried_.Players())},
                   {"update paces", static_cast<std::int64_t>(paces_.Size())},
                   {"refused joins", static_cast<std::int64_t>(refused_joins_.Size())},
                   {"active cell sets", static_cast<std::int64_t>(active_.Size())},
                   {"area makers", static_cast<std::int64_t>(makers_.Areas().Size())},
                   {"cell makers", static_cast<std::int64_t>(makers_.Cells().Size())},
                   {"scope shares", static_cast<std::int64_t>(makers_.ShareCount())},
                   {"cell releases", static_cast<std::int64_t>(releases_.QueuedCells())},
                   {"area releases", static_cast<std::int64_t>(releases_.QueuedAreas())},
                   {"releasing cells", static_cast<std::int64_t>(releases_.ReleasingCells())},
                   {"releasing areas", static_cast<std::int64_t>(releases_.ReleasingAreas())},
                   {"cell sweeps", static_cast<std::int64_t>(sweeps_.size())}};
  // The intake keeps its queues to itself and appends its own rows to the list.
  intake_.AddSizes(sizes);
  return sizes;
}

// ---- scopes --------------------------------------------------------------------------

ecs::Entity ServerState::ServerScope() {
  // Creating an entity changes the store, so the call is tied to the scheduler's thread before the
  // cached value is even read.
  Binding().Scheduler().EnsureThread();
  // The scope is made on first use and made again if the entity has been deleted since, so callers
  // should ask each time and not keep the result.
  if (server_scope_ && !server_scope_->IsNull()) return *server_scope_;
  ecs::Entity scope = entities_.CreateEntity();
  scope.AddTag<mp::ScopeEntityTag>();
  scope.AddTag<mp::ServerScopeTag>();
  server_scope_ = scope;
  return scope;
}

// Returns the existing entry with Created false when the area is already there; that path spends
// nothing and raises no event.
ServerState::TryCreateResult<ServerState::AreaEntry> ServerState::TryCreateAreaScopeEntity(
    const AreaId& area) {
  if (auto it = areas_.find(area); it != areas_.end()) return {false, &it->second};
  // Done before the tables and the pace are touched: if it throws, no entry is left that names a
  // scope which does not exist.
  const ecs::Entity scope = Undoable([&] { return scopes_.ProvideArea(area, cause_, &last_restored_); });
  SpendScopeChange();
  AreaEntry entry{{}, area, scope, NetIdOf(scope)};
  const auto added = areas_.insert_or_assign(area, std::move(entry)).first;
  // Tables first, event last, so that a handler of OnAreaCreated already finds the area. The
  // returned pointer refers into the map, so a handler must not delete the area it is told about.
  area_ids_.Add(added->first);
  OnAreaCreated.Raise(area, scope);
  return {true, &added->second};
}

// For callers that know the area is new; an existing one is an error here instead of a result.
ecs::Entity ServerState::CreateAreaScopeEntity(const AreaId& area) {
  auto result = TryCreateAreaScopeEntity(area);
  if (!result.Created)
    throw InvalidOperationException("Area entity for " + area.ToString() +
                                    " already exists. Cannot create a duplicate.");
  return result.Entry->ScopeEntity;
}

// Created false has two meanings, told apart by the entry: it points to the cell if that exists
// already and is null if the parent area does not.
ServerState::TryCreateResult<ServerState::CellEntry> ServerState::TryCreateCellScopeEntity(
    const FullCellId& cell) {
  if (auto it = cells_.find(cell); it != cells_.end()) return {false, &it->second};
  auto area = areas_.find(cell.Area());
  if (area == areas_.end()) return {false, nullptr};
  // Copied out of the area's entry, so the iterator is not needed once creating the cell has
  // started.
  const ecs::Entity area_scope = area->second.ScopeEntity;
  const ecs::Entity scope =
      Undoable([&] { return scopes_.ProvideCell(cell, area_scope, cause_, &last_restored_); });
  SpendScopeChange();
  CellEntry entry{{}, cell, scope, NetIdOf(scope)};
  const auto added = cells_.insert_or_assign(cell, std::move(entry)).first;
  cell_ids_.Add(added->first);
  // The cell is now in three places: the map, the ordered id list and its area's group. EraseCell
  // has to undo all of them.
  cells_of_areas_.Add(cell.Area(), added->first);
  OnCellCreated.Raise(cell, scope);
  return {true, &added->second};
}

ecs::Entity ServerState::CreateCellScopeEntity(const FullCellId& cell) {
  auto result = TryCreateCellScopeEntity(cell);
  if (!result.Created)
    throw InvalidOperationException(
        "Cell entity for " + cell.ToString() +
        " already exists or parent area does not exist. Cannot create a duplicate.");
  return result.Entry->ScopeEntity;
}

// The option is tested before the entity, so a null scope throws only while retain_empty_scopes_
// is off.
bool ServerState::IsRetained(const ecs::Entity& scope) const {
  if (retain_empty_scopes_) return true;
  if (scope.IsNull()) throw ecs::Entity::EntityNullException(scope);
  return scope.HasComponent<mp::EmptyScopeDeletionComponent>() &&
         scope.GetComponent<mp::EmptyScopeDeletionComponent>().Enabled();
}

// Takes a cell out of the map and each index that names it. `id` refers to the key inside the
// map's node, so the erase has to be the last step; an index updated after it would read freed
// memory.
void ServerState::EraseCell(std::unordered_map<FullCellId, CellEntry>::iterator cell) {
  const FullCellId& id = cell->first;
  releases_.Keep(id);
  cell_ids_.Remove(id);
  cells_of_areas_.Remove(id.Area(), id);
  for (PlayerId player : cell->second.Players) cells_of_players_.Remove(player, id);
  cells_.erase(cell);
}

// The event is raised while the cell can still be looked up, and the scope entity is deleted last,
// so handlers see both. An unknown cell is ignored without cost.
void ServerState::DeleteCell(const FullCellId& cell) {
  auto it = cells_.find(cell);
  if (it == cells_.end()) return;
  // Copied now, because the entry is gone by the time the entity is deleted.
  const ecs::Entity scope = it->second.ScopeEntity;
  SpendScopeChange();
  OnCellDeleted.Raise(cell, scope);
  // Searched a second time, since a handler may have erased the cell or changed the map, and the
  // first iterator could be stale.
  if (auto again = cells_.find(cell); again != cells_.end()) EraseCell(again);
  makers_.Forget(cell);
  if (!scope.IsNull()) manager_.DeleteScopeEntity(scope);
}

// Spends one scope change for the area as a whole: an area with 12 cells costs 1, where deleting
// these cells one by one would cost 12.
void ServerState::DeleteArea(const AreaId& area) {
  auto it = areas_.find(area);
  if (it == areas_.end()) return;
  const ecs::Entity scope = it->second.ScopeEntity;
  SpendScopeChange();
  OnAreaDeleted.Raise(area, scope);
  // The area's cells go with it, in the order they were made: their scope
  // entities hang off the area's.
  std::vector<FullCellId> cells;
  // Works on a copied list, because EraseCell takes each cell out of the very group that is being
  // walked.
  if (const auto* group = cells_of_areas_.Find(area)) cell_ids_.InOrder(*group, cells);
  for (const FullCellId& cell : cells) {
    auto c = cells_.find(cell);
    // A handler of an earlier cell's event may have deleted this one already.
    if (c == cells_.end()) continue;
    const ecs::Entity cell_scope = c->second.ScopeEntity;
    // Unlike DeleteCell, this neither spends a change nor deletes the cell's entity: the scopes of
    // the cells hang off the area's, whose deletion at the end covers them.
    OnCellDeleted.Raise(cell, cell_scope);
    if (auto again = cells_.find(cell); again != cells_.end()) EraseCell(again);
    makers_.Forget(cell);
  }
  // Same rule as in EraseCell: again->first lives in the map's node, so the erase comes after its
  // last use.
  if (auto again = areas_.find(area); again != areas_.end()) {
    area_ids_.Remove(again->first);
    releases_.Keep(again->first);
    areas_.erase(again);
  }
  makers_.Forget(area);
  if (!scope.IsNull()) manager_.DeleteScopeEntity(scope);
}

void ServerState::SpendScopeChange() {
  // Counted against the world's share, and against the player whose message
  // caused it (the server's own cost no player).
  paces_.SpendScopeChange(cause_ ? &paces_.Of(*cause_) : nullptr, loop_.UpdateNumber());
}

// ---- sends ---------------------------------------------------------------------------

void ServerState::FlushInternedStrings() {
  auto& index = Binding().InternedStrings();
  // Nothing new since the last flush, which makes it cheap to call ahead of every send.
  if (index.SentCount() >= index.Count()) return;
  interned_writer_.Reset();
  // Writes only the tail. With 40 strings sent and 43 known, the message starts at 40 and carries
  // the last three.
  index.WriteMessage(interned_writer_, index.SentCount());
  index.SetSentCount(index.Count());
  relay_.SendToAll(players_.Connected().List(), interned_writer_, DeliveryMethod::ReliableOrdered);
}

// Starts from 0 for a player that has none of the strings. The sent count is left as it is,
// because strings not yet flushed are still missing at the other players.
void ServerState::SendWholeInternedStrings(PlayerId player) {
  auto& index = Binding().InternedStrings();
  interned_writer_.Reset();
  index.WriteMessage(interned_writer_, 0);
  relay_.SendToOne(player, interned_writer_, DeliveryMethod::ReliableOrdered);
}

// An unknown sender only causes a warning: there is then no entry in the list to leave out, and
// the packet goes to everyone connected. The server as sender is expected and not warned about.
void ServerState::SendToGlobalOthers(PlayerId sender, const NetDataWriter& packet, DeliveryMethod method) {
  FlushInternedStrings();
  if (sender != PlayerId::Server && !players_.Connected().Contains(sender))
    logger_.Warning("Peer ID not found for {PlayerId}, sending to all", sender);
  relay_.SendToAllExcept(players_.Connected().List(), sender, packet, method);
}

void ServerState::RaiseCellMasterChanged(const FullCellId& cell, PlayerId master) {
  OnCellMasterChanged.Raise(cell, master);
}

void ServerState::RaiseWorldEntityCreated(const ecs::Entity& world) {
  // Stored before the event, so that a handler reading the world entity gets the new one.
  world_ = world;
  OnWorldEntityCreated.Raise(world);
}

// ---- lookups -------------------------------------------------------------------------

const ServerState::PlayerEntry* ServerState::TryGetPlayerEntry(PlayerId player) const {
  return players_.Find(player);
}

// Two steps that can each come up empty: the relay may not know the peer, or may know it while its
// connect is still queued and has no entry here. Both give null.
const ServerState::PlayerEntry* ServerState::TryGetPlayerEntryByPeer(int peer_id) const {
  auto player = relay_.Peers().PlayerOfPeer(peer_id);
  return player ? TryGetPlayerEntry(*player) : nullptr;
}

// The pointer leads into the live map and is good only until the area is erased, so look it up
// again after anything that may delete scopes.
const ServerState::AreaEntry* ServerState::TryGetAreaEntry(const AreaId& area) const {
  auto it = areas_.find(area);
  return it == areas_.end() ? nullptr : &it->second;
}

const ServerState::CellEntry* ServerState::TryGetCellEntry(const FullCellId& cell) const {
  auto it = cells_.find(cell);
  return it == cells_.end() ? nullptr : &it->second;
}

// The group says which cells, and cell_ids_ puts them in the order they were made. The result is a
// copy, and it is empty for a player without active cells.
std::vector<FullCellId> ServerState::ActiveCellsOf(PlayerId player) const {
  std::vector<FullCellId> out;
  if (const auto* group = cells_of_players_.Find(player)) cell_ids_.InOrder(*group, out);
  return out;
}

// An area that does not exist gives false, the same as one the player is not in.
bool ServerState::IsInArea(PlayerId player, const AreaId& area) const {
  const AreaEntry* entry = TryGetAreaEntry(area);
  return entry && Contains(entry->Players, player);
}

bool ServerState::HasCellActive(PlayerId player, const FullCellId& cell) const {
  const CellEntry* entry = TryGetCellEntry(cell);
  return entry && Contains(entry->Players, player);
}

// Null means there is no such area, while a list without players means the area exists and is
// empty. The list is the live one and changes as players come and go.
const std::vector<PlayerId>* ServerState::AreaPlayers(const AreaId& area) {
  const AreaEntry* entry = TryGetAreaEntry(area);
  return entry ? &entry->Players : nullptr;
}

const std::vector<PlayerId>* ServerState::CellPlayers(const FullCellId& cell) {
  const CellEntry* entry = TryGetCellEntry(cell);
  return entry ? &entry->Players : nullptr;
}

// An entry whose scope entity has gone counts as absent, because its component is read next and a
// null entity has none. The result holds pointers to the live player list and component, so it is
// for immediate use and not for keeping.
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

void ServerState::ForEachCellOf(
    PlayerId player,
    const std::function<void(const FullCellId&, const IScopeMasterState::CellEntry&)>& visit) {
  // In the order they were made; a copy, so that a visitor may change the tables.
  const std::vector<FullCellId> cells = ActiveCellsOf(player);
  for (const FullCellId& cell : cells) {
    // Each cell is looked up right before its visit, so one that an earlier visit has deleted is
    // skipped.
    if (auto entry = FindCell(cell)) visit(cell, *entry);
  }
}

}  // namespace halvern::relay::server
