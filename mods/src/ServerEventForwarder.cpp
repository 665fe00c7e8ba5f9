/*
 * Passes server state events on to subscribed handlers as flat, zero-filled payloads. The first
 * subscription hooks all the state's events and the last removal unhooks them, so nothing is built
 * while nobody listens. The handler list is never edited in place: Subscribe and Unsubscribe copy
 * it under the mutex and publish the copy atomically, while Forward loops over whichever list it
 * loaded. The hooks capture this and refer to the state's event objects, so the state must outlive
 * the forwarder and the forwarder must not move while attached.
 */
#include "halvern/mods/ServerEventForwarder.hpp"

#include <algorithm>
#include <cstring>

#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server::mods {

using interop::ServerEventKind;
using interop::ServerEventPayload;
using Entity = kelpie::engine::ecs::Entity;

namespace {
interop::RawEntity Raw(const Entity& e) { return {e.Id(), e.Revision(), 0}; }

// The payload is built in place: events are not hot enough to pool it, and
// 552 zeroed bytes on the stack cost nothing.
ServerEventPayload Blank() {
  ServerEventPayload p;
  // Clearing the whole object covers padding too, so fields an event does not use reach the
  // handler as zero bytes.
  std::memset(static_cast<void*>(&p), 0, sizeof(p));
  return p;
}

// Adds the handler and returns the action that removes it again. That action keeps a reference to
// the event, so it must run while the event still exists.
template <class E, class F>
std::function<void()> Hook(E& event, F handler) {
  auto token = event.Add(std::move(handler));
  return [&event, token] { event.Remove(token); };
}
}  // namespace

ServerEventForwarder::~ServerEventForwarder() {
  std::lock_guard lock(mutex_);
  if (!handlers_->empty()) Detach();
}

void ServerEventForwarder::Subscribe(interop::ServerEventHandlerDelegate handler) {
  std::lock_guard lock(mutex_);
  // Hooking comes before publishing, so an event raised in between finds an empty list and calls
  // no one.
  if (handlers_->empty()) Attach();
  // Reading handlers_ without an atomic load is enough here, because stores to it happen only
  // under the mutex held by this method.
  auto next = std::make_shared<List>(*handlers_);
  // Duplicates are kept: a handler subscribed twice is called twice per event and needs two
  // Unsubscribe calls, as each removes just the first match.
  next->push_back(handler);
  std::atomic_store(&handlers_, std::shared_ptr<const List>(std::move(next)));
}

bool ServerEventForwarder::Unsubscribe(interop::ServerEventHandlerDelegate handler) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<List>(*handlers_);
  auto it = std::find(next->begin(), next->end(), handler);
  if (it == next->end()) return false;
  next->erase(it);
  const bool empty = next->empty();
  std::atomic_store(&handlers_, std::shared_ptr<const List>(std::move(next)));
  // The emptied list is published before the hooks go, so events that still arrive meanwhile reach
  // no handler through it.
  if (empty) Detach();
  return true;
}

bool ServerEventForwarder::IsAttached() const {
  std::lock_guard lock(mutex_);
  return !detach_.empty();
}

std::size_t ServerEventForwarder::HandlerCount() const { return std::atomic_load(&handlers_)->size(); }

// Runs the handlers in subscription order on the calling thread, without holding mutex_. The
// loaded pointer keeps its list alive during the loop, so a handler removed meanwhile can still
// receive this event.
void ServerEventForwarder::Forward(ServerEventKind kind, const ServerEventPayload& payload) const {
  auto handlers = std::atomic_load(&handlers_);
  for (auto handler : *handlers) handler(kind, payload);
}

// Fills detach_ with one undo action per hooked event. The caller holds mutex_ and detach_ must be
// empty, or events would be forwarded twice.
void ServerEventForwarder::Attach() {
  ServerState& s = state_;
  detach_.push_back(Hook(s.OnPlayerConnected, [this](PlayerId player, const Entity& entity) {
    const ServerState::PlayerEntry* entry = state_.TryGetPlayerEntry(player);
    if (entry == nullptr) return;  // no entry, no user id: nothing to tell
    ServerEventPayload p = Blank();
    p.Player = player.Value();
    p.Entity = Raw(entity);
    // The copy length comes from the payload field, so the user's guid must provide at least that
    // many bytes.
    std::memcpy(p.UserId, entry->UserGuid.Bytes().data(), sizeof(p.UserId));
    Forward(ServerEventKind::PlayerConnected, p);
  }));
  detach_.push_back(Hook(s.OnPlayerDisconnected,
                         [this](PlayerId player, const Entity& entity, transport::DisconnectReason reason) {
                           ServerEventPayload p = Blank();
                           p.Player = player.Value();
                           p.Entity = Raw(entity);
                           p.Reason = static_cast<std::int32_t>(reason);
                           Forward(ServerEventKind::PlayerDisconnected, p);
                         }));
  // Builds one handler per event kind for events with the same arguments. The inner lambda
  // captures this and kind by value, since the outer one is gone once Attach returns.
  auto area_event = [this](ServerEventKind kind) {
    return [this, kind](const AreaId& area, const Entity& entity) {
      ServerEventPayload p = Blank();
      p.Area = area;
      p.Entity = Raw(entity);
      Forward(kind, p);
    };
  };
  detach_.push_back(Hook(s.OnAreaCreated, area_event(ServerEventKind::AreaCreated)));
  detach_.push_back(Hook(s.OnAreaDeleted, area_event(ServerEventKind::AreaDeleted)));
  auto player_area = [this](ServerEventKind kind) {
    return [this, kind](PlayerId player, const AreaId& area) {
      ServerEventPayload p = Blank();
      p.Player = player.Value();
      p.Area = area;
      Forward(kind, p);
    };
  };
  detach_.push_back(Hook(s.OnPlayerJoinedArea, player_area(ServerEventKind::PlayerJoinedArea)));
  detach_.push_back(Hook(s.OnPlayerLeftArea, player_area(ServerEventKind::PlayerLeftArea)));
  auto cell_event = [this](ServerEventKind kind) {
    return [this, kind](const FullCellId& cell, const Entity& entity) {
      ServerEventPayload p = Blank();
      p.Area = cell.Area();
      p.Cell = cell.Cell();
      p.Entity = Raw(entity);
      Forward(kind, p);
    };
  };
  detach_.push_back(Hook(s.OnCellCreated, cell_event(ServerEventKind::CellCreated)));
  detach_.push_back(Hook(s.OnCellDeleted, cell_event(ServerEventKind::CellDeleted)));
  auto player_cell = [this](ServerEventKind kind) {
    return [this, kind](PlayerId player, const FullCellId& cell) {
      ServerEventPayload p = Blank();
      p.Player = player.Value();
      p.Area = cell.Area();
      p.Cell = cell.Cell();
      Forward(kind, p);
    };
  };
  detach_.push_back(Hook(s.OnPlayerActivatedCell, player_cell(ServerEventKind::PlayerActivatedCell)));
  detach_.push_back(Hook(s.OnPlayerDeactivatedCell, player_cell(ServerEventKind::PlayerDeactivatedCell)));
  detach_.push_back(Hook(s.OnWorldEntityCreated, [this](const Entity& world) {
    ServerEventPayload p = Blank();
    p.Entity = Raw(world);
    Forward(ServerEventKind::WorldEntityCreated, p);
  }));
}

// Called with mutex_ held. Clearing the list keeps the undo actions from running twice and makes
// IsAttached answer false.
void ServerEventForwarder::Detach() {
  for (auto& undo : detach_) undo();
  detach_.clear();
}

}  // namespace halvern::relay::server::mods
