/*
 * Counts places against a maximum and, once it is reached, closes the connection that has waited
 * longest to make room. Open hands out a Place that stays counted until it is destroyed; Waiting
 * puts it on its shard's list, Busy takes it off, and CloseLongestWaiting picks its victim from
 * those lists alone. A shard's mutex guards its list and the link, owner and closing fields of its
 * places, while the totals are atomics shared by all shards.
 */
#include "halvern/web/http/ConnectionTable.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace halvern::relay::web {

namespace {

// The waiting places of one shard, oldest first (an intrusive list).
struct Shard {
  std::mutex mutex;
  ConnectionTable::Place* head = nullptr;
  ConnectionTable::Place* tail = nullptr;
};

}  // namespace

// Held by shared_ptr from the table and from each Place, so a Place may outlive the table and
// still unlink itself.
struct ConnectionTable::State {
  std::size_t max = 1;
  std::size_t nearly_full = 1;
  std::vector<Shard> shards;
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> closing{0};
  std::atomic<std::uint64_t> next_since{1};
  std::atomic<std::uint64_t> closed_for_room{0};

  explicit State(std::size_t n) : shards(n) {}

  // The caller holds the shard's mutex. An unlinked place is left alone, so repeated calls are
  // harmless. With A, B, C listed, removing B joins A to C, and removing A makes B the head.
  static void Unlink(Shard& shard, Place& p) {
    if (!p.linked_) return;
    (p.prev_ ? p.prev_->next_ : shard.head) = p.next_;
    (p.next_ ? p.next_->prev_ : shard.tail) = p.prev_;
    p.prev_ = p.next_ = nullptr;
    p.linked_ = false;
  }
};

ConnectionTable::Place::Place(std::shared_ptr<State> state, std::size_t shard)
    : state_(std::move(state)), shard_(shard) {}

// Lowers `closing` before `held`, so a reader in between sees one place too many rather than one
// too few.
ConnectionTable::Place::~Place() {
  auto& shard = state_->shards[shard_];
  std::lock_guard lock(shard.mutex);
  State::Unlink(shard, *this);
  if (closing_) state_->closing.fetch_sub(1);
  state_->held.fetch_sub(1);
}

// False means the place was already picked for closing, perhaps before it had an owner to tell, so
// the caller has to end the connection itself.
bool ConnectionTable::Place::Attach(std::weak_ptr<IClosable> owner) {
  std::lock_guard lock(state_->shards[shard_].mutex);
  owner_ = std::move(owner);
  return !closing_;
}

// Calling it again moves the place to the tail with a new number. A place already picked stays off
// the list, or it could be picked and counted twice.
void ConnectionTable::Place::Waiting() {
  auto& shard = state_->shards[shard_];
  const auto since = state_->next_since.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(shard.mutex);
  if (closing_) return;
  State::Unlink(shard, *this);
  since_ = since;
  prev_ = shard.tail;
  (shard.tail ? shard.tail->next_ : shard.head) = this;
  shard.tail = this;
  linked_ = true;
}

void ConnectionTable::Place::Busy() {
  auto& shard = state_->shards[shard_];
  std::lock_guard lock(shard.mutex);
  State::Unlink(shard, *this);
}

ConnectionTable::ConnectionTable(std::size_t max_connections, std::size_t shards)
    : state_(std::make_shared<State>(shards == 0 ? 1 : shards)) {
  state_->max = max_connections == 0 ? 1 : max_connections;
  // Seven eighths of the maximum, rounded up: 1000 gives 875, while below 8 the division yields 0
  // and the mark is the maximum itself.
  state_->nearly_full = state_->max - state_->max / 8;
}

std::shared_ptr<ConnectionTable::Place> ConnectionTable::Open(std::size_t shard, bool& made_room) {
  made_room = false;
  if (Count() >= state_->max) {
    if (!CloseLongestWaiting()) return nullptr;
    made_room = true;
  }
  state_->held.fetch_add(1);
  return std::make_shared<Place>(state_, shard % state_->shards.size());
}

bool ConnectionTable::CloseLongestWaiting() {
  // The oldest head of all shards; a shard whose head changed meanwhile
  // gives its new head, which waited about as long.
  for (std::size_t attempt = 0; attempt <= state_->shards.size(); ++attempt) {
    Shard* oldest = nullptr;
    std::uint64_t oldest_since = 0;
    for (auto& shard : state_->shards) {
      std::lock_guard lock(shard.mutex);
      if (shard.head && (!oldest || shard.head->since_ < oldest_since)) {
        oldest = &shard;
        oldest_since = shard.head->since_;
      }
    }
    if (!oldest) return false;
    std::weak_ptr<IClosable> owner;
    {
      std::lock_guard lock(oldest->mutex);
      Place* victim = oldest->head;
      if (!victim) continue;
      State::Unlink(*oldest, *victim);
      victim->closing_ = true;
      state_->closing.fetch_add(1);
      // Copied under the lock, since `victim` may be destroyed as soon as the lock is dropped.
      // CloseForRoom then runs unlocked, because ending the connection can destroy its Place,
      // which takes this same mutex.
      owner = victim->owner_;
    }
    state_->closed_for_room.fetch_add(1);
    // An owner already gone frees its place by itself.
    if (auto o = owner.lock()) o->CloseForRoom();
    return true;
  }
  return false;
}

std::size_t ConnectionTable::Count() const noexcept {
  // A picked place stops counting at once, before its connection has gone. The two loads are not
  // one snapshot, hence the guard against wrapping below zero.
  const auto held = state_->held.load();
  const auto closing = state_->closing.load();
  return held > closing ? held - closing : 0;
}

std::size_t ConnectionTable::Max() const noexcept { return state_->max; }

bool ConnectionTable::NearlyFull() const noexcept { return Count() >= state_->nearly_full; }

std::uint64_t ConnectionTable::ClosedForRoom() const noexcept { return state_->closed_for_room.load(); }

}  // namespace halvern::relay::web
