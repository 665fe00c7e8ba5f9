#pragma once
// The master player of every area and cell: the first player to enter a
// scope without one, handed on when the master leaves, rotated along a
// cell's players on request. The master lives in the scope entity's
// component (AreaScopeComponent / CellScopeComponent), changed through its
// generated setter so that ordinary replication carries it.
//
// All of it runs on the loop thread, where the world state raises its
// scope events and owns the components.
#include <functional>
#include <optional>
#include <vector>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/api/PlayerId.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/native/Event.hpp"
#include "halvern/replication/CoreComponents.hpp"

namespace halvern::relay::server {

using api::AreaId;
using api::FullCellId;
using api::PlayerId;

// What the cell masters need of the world state: its area and cell entries
// (players in join or activation order, and the scope entity's component),
// its four scope events, raised on the loop thread (joined and activated
// after the player was added to the list, left and deactivated before it is
// removed), and its cell-master-changed event.
class IScopeMasterState {
 public:
  template <class Scope>
  struct Entry {
    const std::vector<PlayerId>* Players = nullptr;
    Scope* Component = nullptr;
  };
  using AreaEntry = Entry<api::multiplayer::AreaScopeComponent>;
  using CellEntry = Entry<api::multiplayer::CellScopeComponent>;

  virtual ~IScopeMasterState() = default;
  virtual std::optional<AreaEntry> FindArea(const AreaId& area) = 0;
  virtual std::optional<CellEntry> FindCell(const FullCellId& cell) = 0;
  // Every cell entry that lists the player among its players, in the
  // state's own order (what the player is in, not every cell of the world).
  virtual void ForEachCellOf(PlayerId player,
                             const std::function<void(const FullCellId&, const CellEntry&)>& visit) = 0;
  virtual void RaiseCellMasterChanged(const FullCellId& cell, PlayerId master) = 0;

  Event<PlayerId, const AreaId&> OnPlayerJoinedArea;
  Event<PlayerId, const AreaId&> OnPlayerLeftArea;
  Event<PlayerId, const FullCellId&> OnPlayerActivatedCell;
  Event<PlayerId, const FullCellId&> OnPlayerDeactivatedCell;
};

class ServerMasterClientManager {
 public:
  // Attaches the four scope handlers; they stay for the manager's life.
  ServerMasterClientManager(IScopeMasterState& state, logging::Logger logger);
  ~ServerMasterClientManager();
  ServerMasterClientManager(const ServerMasterClientManager&) = delete;
  ServerMasterClientManager& operator=(const ServerMasterClientManager&) = delete;

  void OnPlayerJoinedAreaHandler(PlayerId player, const AreaId& area);
  void OnPlayerLeftAreaHandler(PlayerId player, const AreaId& area);
  void OnPlayerActivatedCellHandler(PlayerId player, const FullCellId& cell);
  void OnPlayerDeactivatedCellHandler(PlayerId player, const FullCellId& cell);
  // Loop thread only (the player bindings carry a mod's request there).
  void RotateCellMasters(PlayerId requester);

 private:
  template <class Scope>
  static void Enter(Scope& scope, PlayerId player);
  template <class Scope>
  static void Leave(Scope& scope, const std::vector<PlayerId>& players, PlayerId player);

  IScopeMasterState& state_;
  logging::Logger logger_;
  EventToken joined_, left_, activated_, deactivated_;
};

}  // namespace halvern::relay::server
