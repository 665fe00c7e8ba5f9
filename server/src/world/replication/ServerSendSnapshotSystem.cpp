/*
 * Sends players the existing entities of scopes they have just come into: world and player scopes
 * on connecting, an area on joining, a cell on activation. The event handlers only note arrivals
 * under the mutex, and leaving in time withdraws them. The group update drains the notes,
 * connections first, then areas, then cells, and writes each snapshot once for all players waiting
 * for it. Each pending area or cell lives in a map and in an order list, tied together by a slot
 * number, so a withdrawal need not search the order.
 */
#include "halvern/server/world/replication/ServerSendSnapshotSystem.hpp"

#include <algorithm>

#include "halvern/api/VarInt.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/CoreComponents.hpp"

namespace halvern::relay::server::replication {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;

namespace {
// World: the entities of no scope that are no area or cell scope; any other
// scope: the entities linked to it. Never what is still to be announced.
void ShapeSnapshotFilter(ecs::QueryFilter& filter, const std::optional<Entity>& scope) {
  filter.WithoutAnyTags(ecs::TagInfo<mp::LocallyCreatedEntityTag>::AsTags());
  if (!scope) {
    filter.WithoutAnyComponents(
        ecs::Generic<mp::InScopeComponent, mp::AreaScopeComponent, mp::CellScopeComponent>::Types());
    return;
  }
  filter.HasValue<mp::InScopeComponent, Entity>(*scope);
}
}  // namespace

template <class Id>
std::vector<PlayerId>* ServerSendSnapshotSystem::Pending<Id>::Find(const Id& id) {
  // The pointer leads into the map's entry: use it under mutex_ and drop it once the arrival is
  // erased.
  auto it = arrivals.find(id);
  return it == arrivals.end() ? nullptr : &it->second.players;
}

ServerSendSnapshotSystem::ServerSendSnapshotSystem(mp::INetworkedSnapshotWriter& jobs,
                                                   IReplicationScopes& scopes, IReplicationSender& sender,
                                                   ObservedTimes& times, const ServerNetworkTime& time,
                                                   ecs::EntityStore& store, logging::Logger logger)
    : BaseSystem("ServerSendSnapshotSystem"),
      jobs_(jobs),
      scopes_(scopes),
      sender_(sender),
      times_(times),
      time_(time),
      logger_(std::move(logger)),
      queries_(store, &ShapeSnapshotFilter) {
  // The destructor finds these tokens by position, 0 for this one up to 5 for the last, so a
  // subscription added or moved here must be matched there.
  tokens_.push_back(scopes_.OnPlayerConnected.Add([this](PlayerId p, Entity) { OnPlayerConnected(p); }));
  tokens_.push_back(
      scopes_.OnPlayerDisconnected.Add([this](PlayerId p, Entity) { OnPlayerDisconnected(p); }));
  tokens_.push_back(
      scopes_.OnPlayerJoinedArea.Add([this](PlayerId p, const AreaId& a) { OnPlayerJoinedArea(p, a); }));
  tokens_.push_back(
      scopes_.OnPlayerLeftArea.Add([this](PlayerId p, const AreaId& a) { OnPlayerLeftArea(p, a); }));
  tokens_.push_back(scopes_.OnPlayerActivatedCell.Add(
      [this](PlayerId p, const FullCellId& c) { OnPlayerActivatedCell(p, c); }));
  tokens_.push_back(scopes_.OnPlayerDeactivatedCell.Add(
      [this](PlayerId p, const FullCellId& c) { OnPlayerDeactivatedCell(p, c); }));
}

ServerSendSnapshotSystem::~ServerSendSnapshotSystem() {
  // The handlers capture this, so they must all be gone before the object is.
  scopes_.OnPlayerDeactivatedCell.Remove(tokens_[5]);
  scopes_.OnPlayerActivatedCell.Remove(tokens_[4]);
  scopes_.OnPlayerLeftArea.Remove(tokens_[3]);
  scopes_.OnPlayerJoinedArea.Remove(tokens_[2]);
  scopes_.OnPlayerDisconnected.Remove(tokens_[1]);
  scopes_.OnPlayerConnected.Remove(tokens_[0]);
}

void ServerSendSnapshotSystem::OnPlayerConnected(PlayerId player) {
  logger_.Debug("Player {PlayerId} connected", player);
  std::lock_guard lock(mutex_);
  connections_.push_back(player);
}

// Takes back a connection that still waits for its snapshot. One that was already served is no
// longer in the list, and nothing happens.
void ServerSendSnapshotSystem::OnPlayerDisconnected(PlayerId player) {
  logger_.Debug("Player {PlayerId} disconnected", player);
  std::lock_guard lock(mutex_);
  auto it = std::find(connections_.begin(), connections_.end(), player);
  if (it != connections_.end()) connections_.erase(it);
}

// The first player to arrive opens the entry and gives the scope its place in the order; later
// ones are added to it and share its snapshot. The duplicate check sees only players still
// waiting, as the entry is gone once it has been taken.
template <class Id>
void ServerSendSnapshotSystem::Join(Pending<Id>& pending, const Id& id, PlayerId player, const char* what) {
  std::lock_guard lock(mutex_);
  std::vector<PlayerId>* players = pending.Find(id);
  if (players == nullptr) {
    const std::uint64_t slot = pending.next_slot++;
    // The slot tells a renewed arrival from a withdrawn one. If area A is joined as slot 0, left
    // by its only player and joined again as slot 1, the order holds A twice; the map says 1, so
    // the first is skipped and A is served at its later place.
    pending.order.emplace_back(id, slot);
    players =
        &pending.arrivals.insert_or_assign(id, typename Pending<Id>::Arrival{slot, {}}).first->second.players;
  } else if (std::find(players->begin(), players->end(), player) != players->end()) {
    // The ending of the message is picked by comparing text, so the wording passed by
    // OnPlayerJoinedArea has to match the literal here exactly.
    throw InvalidOperationException(
        "Player " + player.ToString() + what + id.ToString() +
        (std::string_view(what) == " is already in area " ? "." : " set as active."));
  }
  players->push_back(player);
}

// Does nothing for a player who is not waiting. When the last one goes the whole entry is erased,
// so that no snapshot is written for nobody.
template <class Id>
void ServerSendSnapshotSystem::Leave(Pending<Id>& pending, const Id& id, PlayerId player) {
  std::lock_guard lock(mutex_);
  std::vector<PlayerId>* players = pending.Find(id);
  if (players == nullptr) return;
  auto it = std::find(players->begin(), players->end(), player);
  if (it != players->end()) players->erase(it);
  if (!players->empty()) return;
  // Its entry in the order goes stale.
  pending.arrivals.erase(id);
}

// Hands out the oldest arrival that still stands and puts its players into recipients_. The caller
// holds mutex_. The entry is erased on the way out, so a join from then on opens a new one and
// gets a snapshot of its own.
template <class Id>
bool ServerSendSnapshotSystem::TakeFirst(Pending<Id>& pending, Id& id) {
  // Moving head forward spares shifting the vector for each arrival taken.
  while (pending.head < pending.order.size()) {
    const auto& [next, slot] = pending.order[pending.head++];
    auto it = pending.arrivals.find(next);
    if (it == pending.arrivals.end() || it->second.slot != slot) continue;
    id = next;
    recipients_.assign(it->second.players.begin(), it->second.players.end());
    pending.arrivals.erase(it);
    return true;
  }
  // Everything up to the end was taken or stale, so the list can start over. next_slot runs on,
  // which keeps old and new slots distinct.
  pending.order.clear();
  pending.head = 0;
  return false;
}

void ServerSendSnapshotSystem::OnPlayerJoinedArea(PlayerId player, const AreaId& area) {
  logger_.Debug("Player {PlayerId} joined the area {AreaId}", player, area);
  Join(areas_, area, player, " is already in area ");
}

void ServerSendSnapshotSystem::OnPlayerLeftArea(PlayerId player, const AreaId& area) {
  logger_.Debug("Player {PlayerId} left the area {AreaId}", player, area);
  Leave(areas_, area, player);
}

void ServerSendSnapshotSystem::OnPlayerActivatedCell(PlayerId player, const FullCellId& cell) {
  logger_.Debug("Player {PlayerId} activated the cell {CellId} (area {AreaId})", player, cell.Cell(),
                cell.Area());
  Join(cells_, cell, player, " already has cell ");
}

void ServerSendSnapshotSystem::OnPlayerDeactivatedCell(PlayerId player, const FullCellId& cell) {
  logger_.Debug("Player {PlayerId} deactivated the cell {CellId} (area {AreaId})", player, cell.Cell(),
                cell.Area());
  Leave(cells_, cell, player);
}

// Writes one message and sends it to every player in the list. It holds the message code, the
// scope's network id, the entity count and the metadata, with the scope's own first if asked for;
// WriteSnapshot adds the sections. A scope header needs a scope to be given, which the area and
// cell calls do.
void ServerSendSnapshotSystem::SendScope(const std::optional<Entity>& scope, bool with_scope_header,
                                         std::int32_t count_extra, const std::vector<PlayerId>& to,
                                         const std::function<void(PlayerId, std::int32_t)>& log) {
  // A scope nothing is in has only its own entity to give: no query of its
  // own is built (nor kept) and no type is walked for it.
  ScopeQueries::Query* query = queries_.GetHeld(scope);
  writer_.Reset();
  api::PutVarUShort(writer_, mp::CodeValue(mp::RelayMessageCode::EcsSnapshot));
  // Stays default constructed for the world, which has no scope entity.
  mp::NetworkId scope_id;
  if (scope) scope_id = scope->GetComponent<mp::MetadataComponent>().NetId();
  scope_id.Serialize(writer_);
  const int count_at = writer_.Length();
  // Holds the place of the count, which is known only after the walk. A cell with 3 entities gives
  // 1 for the scope itself plus 3, so 4 is written over this zero.
  writer_.Put(std::int32_t{0});
  std::int32_t count = 0;
  if (with_scope_header) {
    scope->GetComponent<mp::MetadataComponent>().Serialize(writer_);
    ++count;
  }
  // The entities' list comes from the sections' own finding of them.
  jobs_.WriteSnapshot(queries_.Store(), query != nullptr ? query->SharedFilter() : nullptr,
                      with_scope_header ? scope : std::nullopt, writer_,
                      [this, &count](const mp::SnapshotEntities& found) {
                        found.ForEachMetadata([&](const mp::MetadataComponent& metadata, int) {
                          metadata.Serialize(writer_);
                          ++count;
                        });
                      });
  // An empty world or player scope is not sent, nor is a time recorded. With a scope header the
  // count is at least 1, so an area or cell snapshot goes out even if nothing is in it.
  if (count == 0) return;
  writer_.PutAt(count_at, count + count_extra);
  // Read once, so all recipients of this snapshot are recorded with the same time.
  const std::uint32_t now = time_.GetCurrentTime();
  for (const PlayerId player : to) {
    log(player, count + count_extra);
    scopes_.FlushInternedStrings();
    sender_.SendToOne(player, writer_, DeliveryMethod::ReliableOrdered);
    times_.Record(player, now);
  }
}

// Gives the newcomers the scope of every connected player, one message per owner and recipient.
// With 5 connected players and 2 newcomers that is up to 10 messages.
void ServerSendSnapshotSystem::SendPlayerScopes(const std::vector<PlayerId>& to) {
  for (const PlayerId owner : scopes_.ConnectedPlayers()) {
    const std::optional<Entity> scope = scopes_.PlayerScope(owner);
    if (!scope) throw KeyNotFoundException("The given key '" + owner.ToString() + "' was not present.");
    // A player scope whose own entity is still to be announced is passed over with all that is in
    // it.
    if (scope->HasTag<mp::LocallyCreatedEntityTag>()) continue;
    SendScope(scope, false, 0, to, [&](PlayerId player, std::int32_t count) {
      logger_.Information("Sending player {PlayerId} scope snapshot to {NewPlayerId} entity count {Count}",
                          owner, player, count);
    });
  }
}

// Runs until nothing waits. The choice is made anew on each turn, so a player who connects during
// the sending is served before areas and cells that have waited longer. The lock covers only the
// choice, leaving the event handlers free to add arrivals while a snapshot is written and sent.
void ServerSendSnapshotSystem::OnUpdateGroup() {
  for (;;) {
    enum { kWorld, kArea, kCell } item;
    AreaId area;
    FullCellId cell;
    {
      std::lock_guard lock(mutex_);
      if (!connections_.empty()) {
        recipients_.assign(connections_.begin(), connections_.end());
        connections_.clear();
        item = kWorld;
      } else if (TakeFirst(areas_, area)) {
        item = kArea;
      } else if (TakeFirst(cells_, cell)) {
        item = kCell;
      } else {
        return;
      }
    }
    const std::vector<PlayerId> to = recipients_;
    if (item == kWorld) {
      SendScope(std::nullopt, false, 0, to, [&](PlayerId player, std::int32_t count) {
        logger_.Information("Sending global snapshot to {PlayerId} entity count {Count}", player, count);
      });
      SendPlayerScopes(to);
      continue;
    }
    // Looked up now and not when the player arrived, since the area or cell may have been deleted
    // in between.
    const std::optional<ScopeMembers> entry = item == kArea ? scopes_.Area(area) : scopes_.Cell(cell);
    // Gone before the update: nobody is there to see it.
    if (!entry || !entry->ScopeEntity.IsAlive()) continue;
    if (item == kArea) {
      // The creation system leaves area and cell scope entities out, so the snapshot has to bring
      // the scope's own metadata; hence the scope header here and for cells.
      SendScope(entry->ScopeEntity, true, 0, to, [&](PlayerId player, std::int32_t count) {
        logging::LimitedLog(logger_, scope_lines_, player.Value())
            .Information("Sending area {AreaId} snapshot to {PlayerId} entity count {Count}", area, player,
                         count);
      });
    } else {
      SendScope(entry->ScopeEntity, true, 0, to, [&](PlayerId player, std::int32_t count) {
        logging::LimitedLog(logger_, scope_lines_, player.Value())
            .Information("Sending cell {CellId} (area {AreaId}) snapshot to {PlayerId} entity count {Count}",
                         cell.Cell(), cell.Area(), player, count);
      });
    }
  }
}

}  // namespace halvern::relay::server::replication
