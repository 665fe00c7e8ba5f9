#pragma once
// The running world's players, areas and cells and their scope entities.
//
// Threads. The network server raises its player events on the transport's
// threads (under its state lock); the handlers here only copy the arguments
// into one ordered queue and hand a drain to the world's scheduler, so no
// receive thread ever waits for the loop. Everything else (the tables, the
// store, the fourteen events) belongs to the loop thread: the work runs
// there, in the order of the network events, never nested (an event raised
// while a work runs is queued behind it). Interned-string messages (code 12)
// go out ReliableOrdered through the network server's sends.
//
// Shares (PlayerShareOptions). On the receive thread, before anything is
// copied: an area request or active-cells message over its size or rate
// bound, or one that finds the player's queue share full, kicks the player
// (DisconnectedReason::Kicked, one line) and is not queued. On the loop
// thread: each player may hold a bounded number of scopes it made (counted
// while no other player has been in them) and cause new ones at a bounded
// rate; beyond that a join or activation that needs a new scope is refused.
// The scope shares are the account's (the user the ticket names): what its
// players made counts against it across reconnects while it lives.
// A scope a player's message made, that was not restored from a save and
// that holds nothing, is released once it is empty and its maker has gone
// from it (an area when it empties; a cell when its maker leaves the area
// or disconnects, or the area empties), even when empty scopes are
// retained: at once within the maker's own paced cell work only once it
// went over its share; else queued (a departure's cells found by a sweep
// of its account's list, CellsPerUpdate of them per update for all
// departures) and released at most
// ScopeChangesPerUpdate per update (server-wide, at most half of
// ScopeChangesPerUpdateForAll, and within it with the players' own), each checked again when it
// runs (a player who joined or activated it meanwhile keeps it); a save
// releases all that are queued first, so none is written to a slot (nor
// is one that still stands holding nothing: the saves ask IsMadeByAPlayer).
// After the start's restore, what holds nothing but itself is released
// again (ReleaseBareRestored).
// The cell work is O(1) expected per cell: each player's active set is kept
// here, hashed, so the message's previous list is only an order hint. The
// cells each player is in and those of each area are kept too (CellGroups),
// and the id lists remove in O(1) (ScopeIdList): a departure, an area's
// deletion or a rotation of masters costs what that player or area holds,
// not what the world holds.
// Pacing: for each player the drain handles at most CellsPerUpdate cells and
// makes or releases about ScopeChangesPerUpdate scopes in one update of
// the loop, and all players together ScopeChangesPerUpdateForAll (a join
// ends its update's share and its snapshot takes the next's); the rest of
// that player's work, from the middle of a cell message on, waits for the
// next update, in order, while the other players' work goes on (those the
// world's share left without a turn first).
//
// Where. The receive threads' intake of the events and its shares:
// RequestIntake; the players' entries: PlayerTable; each player's pace in an
// update: PlayerUpdatePaces; the drain of the queue: ServerStateDrain.cpp;
// connects and disconnects: ServerStateConnects.cpp; joins and leaves:
// ServerStateJoins.cpp; cell messages: ServerStateCells.cpp; the accounts'
// scope shares: ServerStateShares.cpp (ScopeMakers holds them); what is
// released and when: ServerStateReleases.cpp (ScopeReleaseQueue); scope
// tables, lookups and sends: ServerState.cpp.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/CellId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/api/PlayerId.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/native/Event.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/replication/NetworkId.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/ScopeArchetypes.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/loop/TableSizes.hpp"
#include "halvern/server/loop/UpdateBudget.hpp"
#include "halvern/server/network/PlayerApiBindings.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/network/ServerMasterClientManager.hpp"
#include "halvern/server/world/ActiveCellSets.hpp"
#include "halvern/server/world/CellGroups.hpp"
#include "halvern/server/world/IPlayerEntityProvider.hpp"
#include "halvern/server/world/IPlayerTemplate.hpp"
#include "halvern/server/world/PacedQueue.hpp"
#include "halvern/server/world/PlayerConnectContext.hpp"
#include "halvern/server/world/PlayerShareOptions.hpp"
#include "halvern/server/world/PlayerTable.hpp"
#include "halvern/server/world/PlayerUpdatePaces.hpp"
#include "halvern/server/world/RefusedJoins.hpp"
#include "halvern/server/world/RequestIntake.hpp"
#include "halvern/server/world/ScopeIdList.hpp"
#include "halvern/server/world/ScopeLifecycleSynchronizer.hpp"
#include "halvern/server/world/ScopeMakers.hpp"
#include "halvern/server/world/ScopeReleaseQueue.hpp"
#include "halvern/server/world/ScopeRetentionOptions.hpp"
#include "halvern/server/world/WorldWork.hpp"

namespace halvern::relay::server {

class ServerState final : public IScopeMasterState, public IScopePlayerLists {
 public:
  using Entity = kelpie::engine::ecs::Entity;
  using NetworkId = api::multiplayer::NetworkId;

  // The entries are plain values kept in the tables; a pointer handed out by
  // a lookup stays valid until that entry is removed (loop thread only).
  using PlayerEntry = PlayerTable::Entry;
  struct AreaEntry {
    std::vector<PlayerId> Players;  // in order of joining
    AreaId Area;
    Entity ScopeEntity;
    api::multiplayer::NetworkId NetworkId;
  };
  struct CellEntry {
    std::vector<PlayerId> Players;  // in order of activation, each once
    FullCellId Cell;
    Entity ScopeEntity;
    api::multiplayer::NetworkId NetworkId;
  };
  template <class T>
  struct TryCreateResult {
    bool Created = false;
    const T* Entry = nullptr;  // none: a cell whose area has no entry
  };

  // Clients name areas and cells freely and retained scopes never go, so
  // the world holds at most this many (far above the game's own world); a
  // join or activation beyond it is ignored, logged once a minute at most.
  static constexpr std::size_t kMaxAreas = PlayerShareOptions::kMaxAreas;
  static constexpr std::size_t kMaxCells = PlayerShareOptions::kMaxCells;

  // The archetype ids are read from the registrations once (the store exists).
  ServerState(RelayServer& relay, api::multiplayer::INetworkedEntityManager& manager,
              ServerEcsUpdateLoop& loop,
              const api::multiplayer::DefaultAreaArchetypeRegistration& area_archetype,
              const api::multiplayer::DefaultPlayerArchetypeRegistration& player_archetype,
              const api::multiplayer::DefaultCellArchetypeRegistration& cell_archetype,
              kelpie::engine::ecs::EntityStore& entities, IPlayerEntityProvider& player_entities,
              ScopeLifecycleSynchronizer& scopes, IPlayerScopeTemplate& player_scope_template,
              std::vector<std::shared_ptr<IPlayerTemplate>> player_templates, ScopeRetentionOptions retention,
              logging::Logger logger, PlayerShareOptions shares = {});
  // Unsubscribes from the network server and the store, then clears the tables.
  ~ServerState() override;
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // ---- scopes (loop thread) ----
  // The server-only scope entity (ScopeEntityTag, ServerScopeTag), made on
  // first use and again when it died. Off the loop thread: the scheduler's
  // wrong-thread error.
  Entity ServerScope();
  TryCreateResult<AreaEntry> TryCreateAreaScopeEntity(const AreaId& area);
  // InvalidOperationException "Area entity for <area> already exists. Cannot create a duplicate."
  Entity CreateAreaScopeEntity(const AreaId& area);
  TryCreateResult<CellEntry> TryCreateCellScopeEntity(const FullCellId& cell);
  // InvalidOperationException "Cell entity for <cell> already exists or parent
  // area does not exist. Cannot create a duplicate."
  Entity CreateCellScopeEntity(const FullCellId& cell);

  // ---- sends (loop thread) ----
  // The interned strings added since the last flush, to every connected player.
  void FlushInternedStrings();
  // The whole interned-string table to one player; the flush mark stays.
  void SendWholeInternedStrings(PlayerId player);
  // Flush, then the packet to every connected player but the sender.
  void SendToGlobalOthers(PlayerId sender, const NetDataWriter& packet, DeliveryMethod method);

  void RaiseCellMasterChanged(const FullCellId& cell, PlayerId master) override;
  // Also remembers the world scope entity for WorldEntity().
  void RaiseWorldEntityCreated(const Entity& world);
  // The world scope entity once the world bootstrap announced it.
  std::optional<Entity> WorldEntity() const noexcept { return world_; }

  // ---- lookups (loop thread) ----
  const PlayerEntry* TryGetPlayerEntry(PlayerId player) const;
  // The player of a transport peer id (through the peer manager).
  const PlayerEntry* TryGetPlayerEntryByPeer(int peer_id) const;
  const AreaEntry* TryGetAreaEntry(const AreaId& area) const;
  const CellEntry* TryGetCellEntry(const FullCellId& cell) const;
  // In order of connection.
  const std::vector<PlayerId>& ConnectedPlayers() const noexcept { return players_.Connected().List(); }
  // The size of ConnectedPlayers, readable from any thread (a moment old).
  int ConnectedPlayerCount() const noexcept { return players_.Connected().Count(); }
  // In no set order (a removal moves the last id into its place).
  const std::vector<AreaId>& AreaIds() const noexcept { return area_ids_.Ids(); }
  const std::vector<FullCellId>& CellIds() const noexcept { return cell_ids_.Ids(); }
  const std::unordered_map<PlayerId, PlayerEntry>& Players() const noexcept { return players_.Entries(); }
  const std::unordered_map<AreaId, AreaEntry>& Areas() const noexcept { return areas_; }
  const std::unordered_map<FullCellId, CellEntry>& Cells() const noexcept { return cells_; }
  // The cells that have the player among their players, in the order they were made.
  std::vector<FullCellId> ActiveCellsOf(PlayerId player) const;
  // Whether any cell of the area stands.
  bool HasCells(const AreaId& area) const { return cells_of_areas_.Find(area) != nullptr; }
  bool IsInArea(PlayerId player, const AreaId& area) const;
  bool HasCellActive(PlayerId player, const FullCellId& cell) const;

  // IScopePlayerLists (the mods' player bindings).
  const std::vector<PlayerId>* AreaPlayers(const AreaId& area) override;
  const std::vector<PlayerId>* CellPlayers(const FullCellId& cell) override;
  // IScopeMasterState (the cell masters).
  std::optional<IScopeMasterState::AreaEntry> FindArea(const AreaId& area) override;
  std::optional<IScopeMasterState::CellEntry> FindCell(const FullCellId& cell) override;
  void ForEachCellOf(
      PlayerId player,
      const std::function<void(const FullCellId&, const IScopeMasterState::CellEntry&)>& visit) override;

  // ---- the work of the network events (loop thread) ----
  // Public for tests; the network server's events reach them through the queue.
  // False when the connect failed: what it made is undone and the player refused.
  bool ConnectWork(PlayerId player, const native::Guid& user);
  void DisconnectWork(PlayerId player, transport::DisconnectReason reason);
  // True when it put the player in the area (whose snapshot follows).
  bool JoinWork(PlayerId player, const AreaId& area);
  void LeaveWork(PlayerId player, const AreaId& area);
  void CellWork(PlayerId player, std::span<const CellId> previous, std::span<const CellId> current);
  // Runs the queued work in order (the scheduler's drain; a nested call returns at once).
  void RunQueuedWork();
  std::size_t QueuedWorkCount() const;
  // The scopes the player's account made that still count against its share.
  int HeldScopesOf(PlayerId player) const;
  int HeldScopesOfUser(const native::Guid& user) const;
  // Whether a player's message made the scope (not restored, not the server's), while it stands.
  bool IsMadeByAPlayer(const AreaId& area) const { return makers_.Areas().Contains(area); }
  bool IsMadeByAPlayer(const FullCellId& cell) const { return makers_.Cells().Contains(cell); }
  // Of the scopes just restored from the save (the world bootstrap's), releases
  // those that hold nothing (no entity, no cell, nobody in them) and have no
  // state of their own (`has_own_state` false): junk an older save kept.
  // Their slots go with them (IsReleasing). Returns the areas and cells released.
  std::pair<int, int> ReleaseBareRestored(std::span<const AreaId> areas, std::span<const FullCellId> cells,
                                          const std::function<bool(const Entity&)>& has_own_state);
  // Releases every queued release now (a save calls it first, so that no
  // slot is written for a scope that goes).
  void ReleaseQueuedScopes();
  // The scope tables and the per-player tables (loop thread).
  TableSizes Sizes() const;

  // ---- events (raised on the loop thread) ----
  // OnPlayerJoinedArea, OnPlayerLeftArea, OnPlayerActivatedCell and
  // OnPlayerDeactivatedCell are IScopeMasterState's members.
  Event<const Entity&, const PlayerConnectContext&> OnPlayerEntityCreated;
  Event<PlayerId, const Entity&> OnPlayerConnected;
  Event<PlayerId, const Entity&, transport::DisconnectReason> OnPlayerDisconnected;
  Event<const AreaId&, const Entity&> OnAreaCreated;
  Event<const AreaId&, const Entity&> OnAreaDeleted;
  Event<PlayerId, const AreaId&> OnPlayerLeavingArea;
  Event<const FullCellId&, const Entity&> OnCellCreated;
  Event<const FullCellId&, const Entity&> OnCellDeleted;
  // True while OnCellDeleted or OnAreaDeleted is raised for a released
  // scope (a player's junk, released over its share): it leaves nothing to
  // keep, so no save of it may bring it back.
  bool IsReleasing() const noexcept { return releasing_; }
  Event<const FullCellId&, PlayerId> OnCellMasterChanged;
  Event<const Entity&> OnWorldEntityCreated;

 private:
  using Work = WorldWork;
  // A full table's refusals, logged once a minute at most.
  struct FullTable {
    ShareBucket::Clock::time_point logged_at{};
    bool logged = false;
    std::uint64_t refused = 0;
  };
  // ---- the drain (ServerStateDrain.cpp) ----
  // Receive threads: a connect, disconnect or leave to the intake.
  void Enqueue(Work work);
  // Receive thread: a client's join (`area` given) or active-cells message,
  // admitted by its share (else the player is kicked and nothing is queued).
  void EnqueueRequest(PlayerId player, const AreaId* area, std::span<const CellId> previous,
                      std::span<const CellId> current);
  // Hands RunQueuedWork to the loop (from an event on the loop thread: in its next update).
  void ScheduleDrain(bool event);
  // False when the update's budget ran out first (`paced`); the work keeps its progress.
  bool RunWork(Work& work, bool paced);
  // True when `work`, behind its player's waiting work, folded into what
  // waits (nothing of either begun): it is then given back, not queued.
  bool FoldIntoWaiting(Work& work);

  // ---- connects and disconnects (ServerStateConnects.cpp) ----
  std::vector<Entity> CreatePlayerEntities(const PlayerConnectContext& context);
  std::vector<Entity> FromTemplates(const PlayerConnectContext& context);
  void ReleaseLeftovers(PlayerId player);
  // Deletes what a failed step made, newest first.
  void Unmake(const std::vector<Entity>& made);
  // Runs `provide`; when it throws, every entity the store made meanwhile is deleted.
  Entity Undoable(const std::function<Entity()>& provide);

  // ---- cells (ServerStateCells.cpp) ----
  bool RunCells(Work& work, bool paced);
  // Makes the player a member of the cell (creating the cell when its share
  // allows); false when refused.
  bool ActivateCell(PlayerId player, const FullCellId& cell);
  // Drops the player from the cell (removing an emptied, unretained cell).
  void DeactivateCell(PlayerId player, const FullCellId& cell);
  void DeactivateAllCells(PlayerId player);

  // ---- scope shares (ServerStateShares.cpp) ----
  // Whether the player may cause one more scope; logs a refusal.
  bool AllowNewScope(PlayerId player, bool area);
  // A refusal because the table is full: one line a minute at most.
  void NoteFullTable(bool area, PlayerId player);
  // A scope made by a player's message: counted against its account while it stands.
  template <class Id>
  void NoteMaker(const Id& id, bool restored);
  // Refused a scope beyond its account's share, or kicked.
  bool IsOverShare(PlayerId player) const;

  // ---- releases (ServerStateReleases.cpp) ----
  // An empty scope a player's message made, not restored, holding nothing.
  // Outside a player's own work (a release to be queued) what it holds is
  // looked at when the release runs.
  bool IsReleasable(bool made, const Entity& scope) const;
  // Queues the release of the empty cells that `account`'s players made in
  // `area` (none: any area), or that anyone made in `area`. They are looked
  // through by RunReleases, a share per update (a sweep), not at once.
  void ReleaseEmptyCells(const std::optional<AreaId>& area, const std::optional<native::Guid>& account);
  // The sweeps' share of this update (all of them: `all`); true when none is left.
  bool RunSweeps(bool all);
  // A releasable emptied scope: deleted at once within a player's paced
  // work, else queued for RunReleases. `key`: its table's own copy of the id.
  void ReleaseCell(const FullCellId& key, const Entity& scope);
  void ReleaseArea(const AreaId& key, const Entity& scope);
  // Deletes a scope being released (IsReleasing over it).
  void DeleteReleasedCell(const FullCellId& cell);
  void DeleteReleasedArea(const AreaId& area);
  // The queued releases this update's share allows (all of them: `all`).
  void RunReleases();
  void RunReleases(bool all);

  // ---- scope tables (ServerState.cpp) ----
  bool IsRetained(const Entity& scope) const;
  void DeleteArea(const AreaId& area);
  void DeleteCell(const FullCellId& cell);
  // Takes the cell out of the id list and its groups, then out of the table.
  void EraseCell(std::unordered_map<FullCellId, CellEntry>::iterator cell);
  // A scope made or released: counted against the player whose work caused
  // it (PlayerUpdatePaces), the server's own against nobody.
  void SpendScopeChange();
  std::optional<native::Guid> AccountOf(PlayerId player) const;
  ServerEcsStoreBinding& Binding() const;

  RelayServer& relay_;
  api::multiplayer::INetworkedEntityManager& manager_;
  ServerEcsUpdateLoop& loop_;
  kelpie::engine::ecs::EntityStore& entities_;
  IPlayerEntityProvider& player_entities_;
  ScopeLifecycleSynchronizer& scopes_;
  IPlayerScopeTemplate& player_scope_template_;
  const std::vector<std::shared_ptr<IPlayerTemplate>> player_templates_;
  const bool retain_empty_scopes_;
  logging::Logger logger_;
  const PlayerShareOptions shares_;
  api::ArchetypeId area_archetype_;
  api::ArchetypeId player_archetype_;
  api::ArchetypeId cell_archetype_;

  bool releasing_ = false;
  NetDataWriter interned_writer_{true, 64};
  PlayerTable players_;
  std::unordered_map<AreaId, AreaEntry> areas_;
  std::unordered_map<FullCellId, CellEntry> cells_;
  ScopeIdList<AreaId> area_ids_;
  ScopeIdList<FullCellId> cell_ids_;
  CellGroups<AreaId> cells_of_areas_;
  CellGroups<PlayerId> cells_of_players_;  // the cells whose Players list the player
  std::optional<Entity> server_scope_;
  std::optional<Entity> world_;

  RequestIntake intake_;
  std::vector<Work> taken_;  // the drain's batch (loop thread), kept for its capacity
  // Works that wait for a later update (loop thread), in order; the players
  // that have one run nothing else until it is done.
  PacedQueue<PlayerId, Work> carried_;
  bool carry_scheduled_ = false;
  PlayerUpdatePaces paces_;
  RefusedJoins refused_joins_;
  bool running_work_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // The player whose message the running work handles (join and cell work).
  std::optional<PlayerId> cause_;
  // While a connect runs: every entity the store creates, for its undo.
  std::vector<Entity>* connect_made_ = nullptr;
  // Whether the scope the last TryCreate made came from its save.
  bool last_restored_ = false;

  // Each player's active cells (the world's own view of them).
  ActiveCellSets active_;
  ScopeMakers makers_;
  FullTable full_areas_;
  FullTable full_cells_;
  std::vector<FullCellId> dropped_;  // the disconnect's scratch, kept for its capacity
  ScopeReleaseQueue releases_;
  // Departures' looks at what they made (ReleaseEmptyCells), in order.
  struct CellSweep {
    MakerTable<FullCellId>::SweepId id;
    std::optional<native::Guid> account;
    std::optional<AreaId> area;  // only its cells
  };
  std::deque<CellSweep> sweeps_;
  UpdateBudget sweep_budget_;  // the cells the sweeps visited in this update

  // Lines that a client's messages cause: about one per second per player and kind.
  logging::LogRateLimiter input_log_limiter_;
  logging::LimitedLog InputLog(PlayerId player) { return {logger_, input_log_limiter_, player.Value()}; }

  std::vector<EventToken> relay_tokens_;
  EventToken created_token_;
};

}  // namespace halvern::relay::server
