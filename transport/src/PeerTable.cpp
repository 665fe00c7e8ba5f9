// The peer table: ids, the address map, the oldest-first list, and the one
// place a peer's state (and so the connected count) changes.
#include <algorithm>

#include "ManagerCore.hpp"

namespace halvern::transport::detail {

// Resets the entries rather than the vector, so channels keeps its length and slot indexes stay
// valid.
void PeerState::Clear() {
  for (auto& ch : channels) ch.reset();
  unreliable.Clear();
  reassemblies.clear();
  reassembly_freed = false;
  control_packet.reset();
  buffered_bytes = 0;
  send_queue_bytes = 0;
  unreliable_bytes = 0;
  backlog_exceeded = false;
}

void ManagerCore::ClearPeer(PeerState& s) {
  // The release and the sum below come before Clear, which zeroes buffered_bytes and destroys the
  // reassemblies. Capacity is counted, not size, since that is what the arrays hold.
  ReleaseReceive(s, s.buffered_bytes);
  std::int64_t arrays = 0;
  for (const Reassembly& r : s.reassemblies)
    arrays += static_cast<std::int64_t>(r.parts.capacity() * sizeof(PacketPtr));
  s.Clear();
  PacketPool::NoteFreed(arrays);
}

// Takes no lock itself, so the caller must hold peers_mutex_ exclusively. The id freed last is
// reused first: with ids 0 to 2 in use, removing 1 gives the next peer id 1 and the table stays
// three long.
NetPeerPtr ManagerCore::CreatePeer(const NetEndPoint& to) {
  int id;
  if (free_ids_.empty()) {
    id = static_cast<int>(peer_table_.size());
    peer_table_.emplace_back();
  } else {
    id = free_ids_.back();
    free_ids_.pop_back();
  }
  NetPeerPtr peer(new NetPeer(shared_from_this(), id, to));
  peer->state_->channels.resize(static_cast<std::size_t>(settings.ChannelsCount) * 4);
  peer->state_->last_received_us = Now();
  peer_table_[static_cast<std::size_t>(id)] = peer;
  peer_list_.push_back(peer);
  peers_by_address_[to] = peer;
  return peer;
}

// Map and table entries go only if they still point to this peer, so a second call neither frees
// the id twice nor drops a successor at the same address.
void ManagerCore::RemovePeer(const NetPeerPtr& peer) {
  {
    std::unique_lock lock(peers_mutex_);
    auto it = peers_by_address_.find(peer->EndPoint());
    if (it != peers_by_address_.end() && it->second == peer) peers_by_address_.erase(it);
    auto id = static_cast<std::size_t>(peer->Id());
    if (id < peer_table_.size() && peer_table_[id] == peer) {
      peer_table_[id].reset();
      free_ids_.push_back(peer->Id());
    }
    auto pos = std::find(peer_list_.begin(), peer_list_.end(), peer);
    if (pos != peer_list_.end()) peer_list_.erase(pos);
  }
  // peers_mutex_ is released by now, so the table is not held up while waiting for the peer's
  // mutex.
  PeerState& s = *peer->state_;
  std::lock_guard lock(s.mutex);
  SetState(s, ConnectionState::Disconnected);
}

// The exchange returns the state it replaced, so the count moves once per transition: Connected to
// Disconnected subtracts one, and repeating it returns early. The caller holds s.mutex, which
// ClearPeer relies on.
void ManagerCore::SetState(PeerState& s, ConnectionState next) {
  ConnectionState previous = s.state.exchange(next, std::memory_order_acq_rel);
  if (previous == next) return;
  if (next == ConnectionState::Connected) {
    connected_count_.fetch_add(1, std::memory_order_acq_rel);
  } else if (previous == ConnectionState::Connected) {
    connected_count_.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (next == ConnectionState::Disconnected) ClearPeer(s);
}

NetPeerPtr ManagerCore::FirstPeer() const {
  std::shared_lock lock(peers_mutex_);
  return peer_list_.empty() ? nullptr : peer_list_.front();
}

// action runs under the shared lock, so it must not call RemovePeer, which needs that lock
// exclusively.
void ManagerCore::ForEachPeer(const std::function<void(const NetPeerPtr&)>& action) const {
  std::shared_lock lock(peers_mutex_);
  for (const auto& p : peer_list_) action(p);
}

void ManagerCore::GetPeers(std::vector<NetPeerPtr>& peers, ConnectionState state) const {
  peers.clear();
  std::shared_lock lock(peers_mutex_);
  for (const auto& p : peer_list_) {
    if (HasAny(state, p->State())) peers.push_back(p);
  }
}

// A freed id gives null until CreatePeer reuses it.
NetPeerPtr ManagerCore::GetPeerById(int id) const {
  std::shared_lock lock(peers_mutex_);
  if (id < 0 || static_cast<std::size_t>(id) >= peer_table_.size()) return nullptr;
  return peer_table_[static_cast<std::size_t>(id)];
}

}  // namespace halvern::transport::detail
