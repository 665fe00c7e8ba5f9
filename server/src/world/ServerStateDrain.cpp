// The world state's drain: the intake's work runs on the loop thread in the
// order of the network events, paced per player and update (the contract in
// ServerState.hpp; the receive threads' side in RequestIntake.hpp).
#include <utility>

#include "ServerStateSupport.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server {

namespace {
namespace ecs = kelpie::engine::ecs;
}  // namespace

using state_detail::RaisedFlag;

void ServerState::Enqueue(Work work) {
  // The work comes from player events, raised under the network-state lock,
  // and walks the store, which is taken before that lock: so it never runs
  // here, even on the loop thread (a kick made there disconnects inline), but
  // in the loop's next round of queued actions.
  if (intake_.Queue(std::move(work))) ScheduleDrain(true);
}

void ServerState::EnqueueRequest(PlayerId player, const AreaId* area, std::span<const CellId> previous,
                                 std::span<const CellId> current) {
  const RequestIntake::Admission admission =
      intake_.Admit(player, area, previous, current, RequestIntake::Clock::now());
  if (!admission.refusal.empty()) {
    InputLog(player).Warning("Kicking player {PlayerId}: {Reason}", player, admission.refusal);
    if (auto user = relay_.Peers().UserOfPlayer(player)) relay_.KickPlayer(*user, DisconnectedReason::Kicked);
    return;
  }
  if (admission.schedule) ScheduleDrain(false);
}

void ServerState::ScheduleDrain(bool event) {
  // A drain still queued when the state is gone does nothing.
  auto drain = [this, alive = std::weak_ptr<int>(alive_)](ecs::CommandBuffer&) {
    if (alive.lock()) RunQueuedWork();
  };
  auto& scheduler = Binding().Scheduler();
  if (event && scheduler.IsOnOwnerThread())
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
    // A request of a player kicked and gone since is dropped.
    if (!intake_.IsStale(w)) return false;
    // Its leave follows: no error either.
    if (w.kind == Work::Kind::Join) refused_joins_.Note(w.player, w.area);
    return true;
  };
  auto run = [&](PlayerId, Work& w) {
    // Whether the world's share of scope changes still had room: if not,
    // the player had no turn this update and goes first in the next.
    const std::uint64_t update = loop_.UpdateNumber();
    const bool world_room = w.kind == Work::Kind::Join    ? paces_.WorldMayJoin(update)
                            : w.kind == Work::Kind::Cells ? paces_.WorldMayHandleCell(update)
                                                          : paces_.WorldMayChangeScope(update);
    if (!RunWork(w, true)) return world_room ? PacedTurn::Later : PacedTurn::None;
    intake_.Done(w);
    return PacedTurn::Done;
  };
  // The request shares of the players gone whose work is all done go.
  auto departure = [&](PlayerId player) {
    if (players_.Contains(player) || players_.IsRefused(player)) return RequestIntake::Departure::Back;
    if (carried_.Holds(player)) return RequestIntake::Departure::Waiting;
    return RequestIntake::Departure::Gone;
  };
  carried_.RunWaiting(stale, run);
  while (intake_.Take(taken_, departure)) {
    for (Work& w : taken_) {
      // Behind a player's waiting work without a look (its turn checks it).
      const PlayerId player = w.player;
      if (carried_.Holds(player)) {
        if (!FoldIntoWaiting(w)) carried_.Carry(player, std::move(w));
      } else
        carried_.Offer(player, std::move(w), stale, run);
    }
    taken_.clear();
  }
  if ((carried_.Empty() && releases_.Empty() && sweeps_.empty()) || carry_scheduled_) return;
  carry_scheduled_ = true;
  ScheduleForNextUpdate(Binding().Scheduler(),
                        [this, alive = std::weak_ptr<int>(alive_)](ecs::CommandBuffer&) {
                          if (!alive.lock()) return;
                          carry_scheduled_ = false;
                          RunQueuedWork();
                        });
}

bool ServerState::FoldIntoWaiting(Work& w) {
  // What the world's budget for all players holds back must not pile up
  // behind the player (nor count as its own excess): a request that makes
  // a waiting one moot, before either began, takes its place. An
  // active-cells list names the whole set, so a newer one replaces one not
  // begun (keeping its previous list, which orders the deactivations); a
  // leave of an area whose join has not run takes that join back, with the
  // cell lists behind it (the world never had the player there). So a held
  // player keeps a few events waiting however long it is held, and what it
  // asked for last is what the world ends with.
  auto unbegun_cells = [](const Work* waiting) {
    return waiting != nullptr && waiting->kind == Work::Kind::Cells && waiting->phase == Work::Phase::Named &&
           waiting->next == 0;
  };
  const PlayerId player = w.player;
  if (w.kind == Work::Kind::Cells) {
    Work* last = carried_.Newest(player);
    if (!unbegun_cells(last)) return false;
    last->current.swap(w.current);
    last->stamp = 0;  // its area is read again when it runs
    intake_.Done(w);
    return true;
  }
  if (w.kind != Work::Kind::Leave) return false;
  std::size_t lists = 0;
  while (unbegun_cells(carried_.Newest(player, lists))) ++lists;
  const Work* join = carried_.Newest(player, lists);
  if (join == nullptr || join->kind != Work::Kind::Join || !(join->area == w.area)) return false;
  for (std::size_t i = 0; i <= lists; ++i) intake_.Done(*carried_.Newest(player, i));
  carried_.DropNewest(player, lists + 1);
  return true;
}

std::size_t ServerState::QueuedWorkCount() const { return intake_.QueuedCount() + carried_.Size(); }

bool ServerState::RunWork(Work& w, bool paced) {
  try {
    bool done = true;
    switch (w.kind) {
      case Work::Kind::Connect:
        // The next update sends the player its snapshots: its disconnect
        // (its save) waits that update out, as it does a leave's.
        if (ConnectWork(w.player, w.user) && paced)
          paces_.HoldDeparture(paces_.Of(w.player), loop_.UpdateNumber());
        break;
      case Work::Kind::Disconnect:
        // Its leave's update and the one after it (where the orphans the
        // leave queued are taken in) are the leave's: the disconnect walks
        // the player's save after them, never in the same update.
        if (paced && !paces_.MayDepart(paces_.Of(w.player), loop_.UpdateNumber())) return false;
        DisconnectWork(w.player, w.reason);
        break;
      case Work::Kind::Join:
        // A join waits while this update made or released the player's share
        // of scopes, or the next one already sends a join's snapshot.
        if (paced && !paces_.MayJoin(paces_.Of(w.player), loop_.UpdateNumber())) return false;
        cause_ = w.player;
        // Nothing else in this update after it, nor in the next, which
        // sends its snapshot; a refused join sends none and takes nothing.
        if (JoinWork(w.player, w.area) && paced) paces_.SpendJoin(loop_.UpdateNumber());
        break;
      case Work::Kind::Leave:
        LeaveWork(w.player, w.area);
        if (paced && players_.Contains(w.player))
          paces_.HoldDeparture(paces_.Of(w.player), loop_.UpdateNumber());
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

}  // namespace halvern::relay::server
