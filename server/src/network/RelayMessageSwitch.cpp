// The message switch: what the server does with each message code of an
// admitted peer, and the relay of custom events (locks: RelayServer.hpp).
#include "RelayFanout.hpp"
#include "RelayLockDepth.hpp"
#include "RelayOutbox.hpp"
#include "halvern/server/network/RelayServer.hpp"

#include <algorithm>

#include "halvern/api/NetSerializationExtensions.hpp"
#include "halvern/replication/CustomRelayEventHeader.hpp"
#include "halvern/server/network/InputLogSource.hpp"

namespace halvern::relay::server {

using detail::Contains;
using detail::Erase;

void RelayServer::OnNetworkReceive(const NetPeerPtr& peer, transport::NetPacketReader& reader, std::uint8_t,
                                   DeliveryMethod method) {
  const logging::LimitedLog log = InputLog(PeerLogSource(peer->Id()));
  // Taken before the message code is read, so it spans the code as well. RelayCustomEvent forwards
  // these bytes unchanged, and the limits and metrics count them in full.
  auto whole = reader.Remaining();
  metrics_.RecordIngress(whole, PeerLogSource(peer->Id()));
  try {
    HandleMessage(peer, reader, method, whole);
  } catch (const std::exception& ex) {
    // A message that ends early or carries a bad value: dropped, the peer stays.
    log.Warning("Dropped a malformed message from peer {Id}: {Error}", peer->Id(), ex.what());
  }
}

// Resolves the peer to its player, then takes one of four ways: requests the server answers
// itself, built-in codes, server RPC codes, and everything else as a custom event to relay.
// Exceptions from the reader or a handler end in OnNetworkReceive, which drops the message.
void RelayServer::HandleMessage(const NetPeerPtr& peer, NetDataReader& reader, DeliveryMethod method,
                                std::span<const std::uint8_t> whole) {
  const logging::LimitedLog log = InputLog(PeerLogSource(peer->Id()));
  const std::uint16_t code = api::GetVarUShort(reader);
  PlayerId player;
  Guid user;
  {
    // The ids are copied out and the lock let go, so the handlers called below do not run under
    // it.
    StateLock lock(peers_.StateMutex());
    auto p = peers_.PlayerOfPeer(peer->Id());
    if (!p) {
      log.Warning("Received event {Event} from unknown peer {Id}", code, peer->Id());
      return;
    }
    auto u = peers_.UserOfPlayer(*p);
    if (!u) {
      log.Warning("Received event {Event} from unknown user {UserId}", code, *p);
      return;
    }
    player = *p;
    user = *u;
  }

  // Only the lookup is under the lock. The shared pointer returned keeps the list alive while call
  // walks it, so a handler may add or remove handlers without deadlocking on handlers_mutex_.
  auto handlers_for = [&](std::uint16_t c) {
    std::shared_lock lock(handlers_mutex_);
    auto it = message_handlers_.find(c);
    return it == message_handlers_.end() ? nullptr : it->second;
  };
  auto call = [&](const std::shared_ptr<const std::vector<MessageHandlerPtr>>& handlers) {
    const ServerEventHeader header{code, player};
    // The position just behind the message code. Each handler starts from it again, however much
    // of the payload the one before it read.
    const int start = reader.Position();
    for (const auto& h : *handlers) {
      reader.SetPosition(start);
      (*h)(context_, header, reader);
    }
  };

  Outbox::Lease lease;
  Outbox& out = *lease;
  using Code = RelayMessageCode;
  switch (static_cast<Code>(code)) {
    // This code and the next three are not accepted from a client: they are logged and dropped,
    // and the peer stays connected.
    case Code::HandshakeConnected:
      log.Error("Handshake connected from peer {Id} with UserGuid {UserGuid}", peer->Id(), user);
      return;
    case Code::AreaEvent:
      log.Error("Area event from peer {Id} with UserGuid {UserGuid}", peer->Id(), user);
      return;
    case Code::OtherPlayerConnectionEvent:
      log.Error("Other player connection event from peer {Id} with UserGuid {UserGuid}", peer->Id(), user);
      return;
    case Code::OtherPlayerAreaEvent:
      log.Error("Other player area event from peer {Id} with UserGuid {UserGuid}", peer->Id(), user);
      return;
    case Code::RequestAreaEvent: {
      bool keep;
      {
        StateLock lock(peers_.StateMutex());
        keep = HandleAreaRequest(peer, player, reader, out);
        // Posted while the lock is still held, so packets queue in the order in which the
        // membership changes were decided.
        Post(out);
      }
      // Only noted here and acted on after the lock: a disconnect can run its handler inline, and
      // that handler takes the state lock itself.
      if (!keep) out.Disconnects().push_back(peer);
      Flush(out);
      return;
    }
    case Code::RequestSetActiveCellsEvent: {
      // Reading the list and building its echo need no shared state, so they are done before the
      // lock and a long list does not hold up other threads.
      std::optional<ActiveCellsRequest> request = ReadActiveCells(peer, player, reader);
      {
        StateLock lock(peers_.StateMutex());
        if (request) ApplyActiveCells(peer, player, *request, out);
        Post(out);
      }
      if (!request) out.Disconnects().push_back(peer);
      Flush(out);
      return;  // the previous list is freed here, after the lock
    }
    default:
      break;
  }

  // Built-in codes end here, handled or not, so a client cannot have one relayed to other players
  // as a custom event.
  if (code <= kMaxBuiltInEvent) {
    if (auto handlers = handlers_for(code)) {
      call(handlers);
    } else {
      log.Error("Unhandled event {EventCode} from peer {PeerId} with UserGuid {UserGuid}", code, peer->Id(),
                user);
    }
    return;
  }
  bool is_rpc;
  {
    // Asks for the mark and not for a handler list: a code once registered for server RPCs must
    // not fall through to the relay when its handlers are gone.
    std::shared_lock lock(handlers_mutex_);
    is_rpc = server_rpc_codes_.contains(code);
  }
  if (is_rpc) {
    if (auto handlers = handlers_for(code)) {
      call(handlers);
    } else {
      log.Warning("Unhandled server RPC event {EventCode} from peer {PeerId} with UserGuid {UserGuid}", code,
                  peer->Id(), user);
    }
    return;
  }
  RelayCustomEvent(peer, player, reader, method, whole);
}

namespace {
// The player id a request names must be the sender's own; a client naming
// another is refused (and disconnected by the caller).
bool ReadsItsOwnId(const NetPeerPtr& peer, PlayerId sender, NetDataReader& reader,
                   const logging::LimitedLog& log) {
  // Moves the reader past the id, so the caller goes on with the field behind it.
  const PlayerId claimed = PlayerId::Deserialize(reader);
  if (claimed == sender) return true;
  log.Warning(
      "Player {Id} sent invalid player ID, should be {SenderId}, got {ActualPlayerId} disconnecting...",
      peer->Id(), sender, claimed);
  return false;
}
}  // namespace

// Called with the state lock held. False means the peer is to be disconnected; a request that
// merely changes nothing, such as joining the area it is already in, is logged and returns true.
bool RelayServer::HandleAreaRequest(const NetPeerPtr& peer, PlayerId sender, NetDataReader& reader,
                                    Outbox& out) {
  const logging::LimitedLog log = InputLog(PeerLogSource(peer->Id()));
  if (!ReadsItsOwnId(peer, sender, reader, log)) return false;
  // 1 asks to join, and the area id follows. Any other value is taken as leaving, and nothing more
  // is read.
  if (reader.GetByte() != 1) {
    RemovePlayerFromArea(peer, sender, out);
    return true;
  }
  const AreaId area = AreaId::Deserialize(reader);
  // An area without a name can have no scope (nor a save slot): refused
  // before anything of it is recorded.
  if (area.IsEmpty()) {
    log.Warning("Player {PlayerId} asked to join an area without a name, disconnecting...", peer->Id());
    return false;
  }
  // A player is in one area at a time: joining another leaves the first.
  auto current = context_.AreaOfPlayer.find(sender);
  // The same area is let through to the membership check below, which ignores the request. Leaving
  // first here would send the others a leave and a join for nothing.
  if (current != context_.AreaOfPlayer.end() && current->second && !(*current->second == area))
    RemovePlayerFromArea(peer, sender, out);

  if (!Contains(context_.Areas, area)) {
    context_.Areas.push_back(area);
    // The subscript alone creates the empty member list.
    context_.PlayersInArea[area];
  }
  // Taken after the leave above, which may have erased another area's entry, and after this area's
  // entry is sure to exist.
  auto& members = context_.PlayersInArea[area];
  if (Contains(members, sender)) {
    log.Warning("Player {PlayerId} already in area {AreaId}, ignoring", peer->Id(), area);
    return true;
  }
  // Both directions of the membership are recorded before the event is raised, so its handlers
  // already find the player in the area.
  context_.AreaOfPlayer[sender] = area;
  members.push_back(sender);
  ChangedMembers();
  OnPlayerJoinedArea.Raise(context_, sender, area);

  out.Add(CreateJoinAreaPacket(sender, members, area)).peers.push_back(peer);
  auto& others = out.Add(CreateOtherPlayerJoinAreaPacket(sender));
  // The index moves only when a member stays, since an erase shifts the next one into its place.
  // With members [1, 2, 3], sender 3 and 2 not connected, the erase at i = 1 leaves [1, 3], and i
  // = 1 then reads 3.
  for (std::size_t i = 0; i < members.size();) {
    PlayerId member = members[i];
    if (member == sender) {
      ++i;
      continue;
    }
    if (!peers_.PeerOfPlayer(member)) {
      log.Error("Player {PlayerId} not connected, removing from {AreaId}", member, area);
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // A member that is connected but has no peer in the context stays a member and is just not
    // sent this packet.
    auto it = context_.PeersByPlayer.find(member);
    if (it != context_.PeersByPlayer.end() && it->second) others.peers.push_back(it->second);
    ++i;
  }
  return true;
}

// Called with the state lock held. The steps keep an order: the player leaves the member list,
// packets are filled, the cells and area events are raised, and only then are the player's area
// and an emptied area cleared.
void RelayServer::RemovePlayerFromArea(const NetPeerPtr& peer, PlayerId player, Outbox& out) {
  const logging::LimitedLog log = InputLog(PeerLogSource(peer->Id()));
  auto entry = context_.AreaOfPlayer.find(player);
  // An entry without a value is normal: leaving resets it to nullopt and does not erase it.
  if (entry == context_.AreaOfPlayer.end() || !entry->second) {
    log.Warning("Player {PlayerId} tried to leave area, but is not in any area", player);
    return;
  }
  // A copy, because the entry it comes from is reset below while the area is still needed to
  // remove it from the list.
  const AreaId area = *entry->second;
  auto listed = context_.PlayersInArea.find(area);
  if (listed == context_.PlayersInArea.end() || !Contains(listed->second, player)) {
    log.Warning("Player {PlayerId} already not in area {AreaId}, ignoring", peer->Id(), area);
    return;
  }
  auto& members = listed->second;
  // Erased before the loop over the members, so the leaver is not told of itself as another
  // player; it gets its own packet instead.
  Erase(members, player);
  ChangedMembers();
  out.Add(CreateLeaveAreaPacket(player)).peers.push_back(peer);
  auto& others = out.Add(CreateOtherPlayerLeaveAreaPacket(player));
  for (PlayerId member : members) {
    auto it = context_.PeersByPlayer.find(member);
    if (it != context_.PeersByPlayer.end() && it->second) others.peers.push_back(it->second);
  }
  auto cells = context_.ActiveCellsOfPlayer.find(player);
  if (cells != context_.ActiveCellsOfPlayer.end() && !cells->second.empty()) {
    // Moved out and cleared before the event, so a handler that looks in the context finds no
    // active cells while the span still shows the old ones. A player without cells raises nothing.
    std::vector<CellId> previous = std::move(cells->second);
    cells->second.clear();
    OnActiveCellsChanged.Raise(context_, player, std::span<const CellId>(previous),
                               std::span<const CellId>());
  }
  // Raised while AreaOfPlayer still names the area, so handlers can look it up; the member list no
  // longer has the player.
  OnPlayerLeftArea.Raise(context_, player, area);
  context_.AreaOfPlayer[player] = std::nullopt;
  if (members.empty()) {
    // Ends the life of members and listed, so neither may be used after this.
    context_.PlayersInArea.erase(listed);
    Erase(context_.Areas, area);
    log.Warning("Removing area {AreaId} from netContext (count {Count})", area, context_.Areas.size());
  }
}

// Runs without the state lock and so touches nothing shared. An empty result makes the caller
// disconnect the peer.
std::optional<RelayServer::ActiveCellsRequest> RelayServer::ReadActiveCells(const NetPeerPtr& peer,
                                                                            PlayerId sender,
                                                                            NetDataReader& reader) {
  const logging::LimitedLog log = InputLog(PeerLogSource(peer->Id()));
  if (!ReadsItsOwnId(peer, sender, reader, log)) return std::nullopt;
  ActiveCellsRequest request;
  request.cells = api::GetArray<CellId>(reader);
  // One nameless cell refuses the whole list. An empty list passes, and is how a client clears its
  // active cells.
  if (std::any_of(request.cells.begin(), request.cells.end(), [](const CellId& c) { return c.IsEmpty(); })) {
    log.Warning("Player {PlayerId} named a cell without a name, disconnecting...", peer->Id());
    return std::nullopt;
  }
  // Two copies are needed: kept is swapped into the context, while cells stays behind as the new
  // list shown to the event's handlers.
  request.kept = request.cells;
  request.echo = CreateSetActiveCellsPacket(sender, request.cells);
  return request;
}

void RelayServer::ApplyActiveCells(const NetPeerPtr& peer, PlayerId sender, ActiveCellsRequest& request,
                                   Outbox& out) {
  auto& slot = context_.ActiveCellsOfPlayer[sender];
  // With {A} active and {B, C} asked for, the slot now holds {B, C} and kept holds {A}. On a
  // player's first request the slot was just created, so the previous list is empty.
  slot.swap(request.kept);  // request.kept: the previous list
  out.Add(request.echo).peers.push_back(peer);
  OnActiveCellsChanged.Raise(context_, sender, std::span<const CellId>(request.kept),
                             std::span<const CellId>(request.cells));
}

// A token bucket per peer, one count for events and one for bytes. RelayCustomEvent calls it under
// the state lock, which guards the buckets there.
bool RelayServer::AllowRelay(int peer_id, PlayerId sender, std::size_t bytes) {
  const auto now = options_.RelayLimitClock ? options_.RelayLimitClock() : std::chrono::steady_clock::now();
  const double events_rate = options_.CustomEventsPerSecond;
  const double bytes_rate = options_.CustomEventBytesPerSecond;
  auto [it, added] = relay_buckets_.try_emplace(peer_id);
  RelayBucket& b = it->second;
  // A new peer starts with a full second's allowance, so its first events are not refused for want
  // of a refill.
  if (added) {
    b.events = events_rate;
    b.bytes = bytes_rate;
    b.refilled = now;
  } else {
    double seconds = std::chrono::duration<double>(now - b.refilled).count();
    // Moved on even when the event is then refused, so no stretch of time is credited twice.
    b.refilled = now;
    // Capped at one second's worth. At 10 events/s with 4 left, 0.25 s later there are 6.5; after
    // 5 s there are 10, not 54.
    b.events = std::min(events_rate, b.events + seconds * events_rate);
    b.bytes = std::min(bytes_rate, b.bytes + seconds * bytes_rate);
  }
  const bool too_big =
      options_.MaxCustomEventBytes > 0 && bytes > static_cast<std::size_t>(options_.MaxCustomEventBytes);
  // A rate of 0 turns its limit off. As the byte count never exceeds bytes_rate, an event larger
  // than one second's bytes is refused however long the peer waits: at 1,000 bytes/s, one of 1,500
  // never passes.
  const bool limited =
      (events_rate > 0 && b.events < 1) || (bytes_rate > 0 && b.bytes < static_cast<double>(bytes));
  if (!too_big && !limited) {
    // Charged only when both limits and the size allow the event, so a refused one uses up
    // nothing.
    if (events_rate > 0) b.events -= 1;
    if (bytes_rate > 0) b.bytes -= static_cast<double>(bytes);
    return true;
  }
  ++b.dropped;
  // One line per second per peer at most, with the count dropped since the last.
  if (now - b.last_warning >= std::chrono::seconds(1)) {
    logger_.Warning(
        "Custom events of player {PlayerId} dropped by the relay limit ({Dropped} since the last report; "
        "{EventsPerSecond} events/s, {BytesPerSecond} bytes/s, {MaxBytes} bytes per event)",
        sender, b.dropped, options_.CustomEventsPerSecond, options_.CustomEventBytesPerSecond,
        options_.MaxCustomEventBytes);
    b.last_warning = now;
    b.dropped = 0;
  }
  return false;
}

const std::shared_ptr<const detail::RelayReceiverSet>& RelayServer::ReceiversOf(
    const std::vector<PlayerId>& players) {
  // The cache is keyed by the address of the member list. Clearing it on a new generation also
  // drops keys whose list may be gone, whose address another area's list could take.
  if (receiver_sets_generation_ != members_generation_) {
    receiver_sets_.clear();
    receiver_sets_generation_ = members_generation_;
  }
  auto& cached = receiver_sets_[&players];
  // Returning the same set matters beyond the saved walk: the fan-out joins consecutive messages
  // into a run only when their set pointers are equal.
  if (cached) return cached;
  auto set = fanout_->NewSet();
  for (PlayerId p : players) {
    auto it = context_.PeersByPlayer.find(p);
    if (it == context_.PeersByPlayer.end() || !it->second) continue;
    if (!peers_.IsWelcomed(it->second->Id())) continue;
    fanout_->AddTo(*set, it->second);
  }
  // Complete before it is shared: workers read a posted set without a lock, so a change of
  // membership must make a new set and leave this one alone.
  cached = std::move(set);
  return cached;
}

void RelayServer::RelayCustomEvent(const NetPeerPtr& peer, PlayerId sender, NetDataReader& reader,
                                   DeliveryMethod method, std::span<const std::uint8_t> whole) {
  const logging::LimitedLog log = InputLog(PeerLogSource(peer->Id()));
  const PlayerId claimed = PlayerId::Deserialize(reader);
  const auto target = static_cast<RelayEventTarget>(reader.GetByte());
  // Unlike the area and cell requests, a wrong sender id costs only the event here; the peer
  // stays.
  if (claimed != sender) {
    log.Warning("Header sender {Sender} does not match real sender {User}", claimed, sender);
    return;
  }
  bool disconnect = false;
  {
    // Held from picking the receivers to Post, so events and area changes queue in the order they
    // were decided. It also keeps the receivers pointer into the context valid.
    StateLock lock(peers_.StateMutex());
    const std::vector<PlayerId>* receivers = nullptr;
    bool others = false;
    switch (target) {
      case RelayEventTarget::AreaOfInterestOthers:
      case RelayEventTarget::AreaOfInterestAll: {
        others = target == RelayEventTarget::AreaOfInterestOthers;
        auto area = context_.AreaOfPlayer.find(sender);
        if (area == context_.AreaOfPlayer.end() || !area->second) {
          // With nobody to reach, the variant for others is dropped silently; only the one that
          // includes the sender is logged.
          if (!others)
            log.Warning("Message sent to AreaOfInterestAll, but player {PlayerId} is not in any area",
                        sender);
          break;
        }
        auto members = context_.PlayersInArea.find(*area->second);
        if (members != context_.PlayersInArea.end()) receivers = &members->second;
        break;
      }
      case RelayEventTarget::AllOthers:
      case RelayEventTarget::All:
        others = target == RelayEventTarget::AllOthers;
        receivers = &context_.ConnectedPlayers;
        break;
      // An unknown target leaves receivers null, and the event is dropped below.
      default:
        break;
    }
    // The order counts: an event without a receiver list returns before AllowRelay and uses none
    // of the sender's allowance.
    if (!receivers || !AllowRelay(peer->Id(), sender, whole.size())) return;
    auto* event = fanout_->AcquireRelayed(peer->Id(), whole, method);
    if (!event) {
      // The workers are that far behind: an unreliable event may be lost,
      // a reliable one must not be, so its sender goes (never a receiver).
      disconnect = transport::IsReliable(method);
      if (disconnect)
        log.Warning(
            "Relay queue full: player {PlayerId} disconnected, its reliable event could not be queued",
            sender);
      else
        log.Warning("Relay queue full, unreliable event of player {PlayerId} dropped", sender);
    } else {
      // Copies the shared pointer, so the event keeps its set even if the cache is cleared before
      // the workers get to it.
      event->set = ReceiversOf(*receivers);
      // The sender is among its own area's and all players' receivers.
      if (others) event->except = peer;
      // Counted before the post: a worker may put the message on the wire at
      // once, and a sample must never lag what a client received.
      metrics_.RecordEgress(whole, std::max(0, event->set->count - (others ? 1 : 0)));
      // From here the message belongs to the fan-out and must not be touched: a worker may already
      // have recycled it. With no receivers, Post gives it back at once.
      fanout_->Post(*event);
    }
  }
  // Done after the lock is released, since the disconnect's handler takes the state lock.
  if (disconnect) manager_->DisconnectPeer(peer);
}

}  // namespace halvern::relay::server
