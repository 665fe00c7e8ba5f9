#include "halvern/web/http/ConnectionTable.hpp"

#include <sys/ioctl.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace halvern::relay::web {

namespace {

// An intrusive list of places, oldest first.
struct PlaceList {
  ConnectionTable::Place* head = nullptr;
  ConnectionTable::Place* tail = nullptr;
};

std::int64_t Milliseconds(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::int64_t NowMilliseconds() { return Milliseconds(std::chrono::steady_clock::now()); }

}  // namespace

// The waiting, the receiving and the answering places of one shard.
struct ConnectionTable::Shard {
  std::mutex mutex;
  PlaceList waiting;
  PlaceList receiving;
  PlaceList answering;
};

struct ConnectionTable::State {
  std::size_t max = 1;
  std::size_t nearly_full = 1;
  std::uint64_t min_body_rate = 0;
  std::vector<Shard> shards;
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> closing{0};
  std::atomic<std::uint64_t> next_since{1};
  std::atomic<std::uint64_t> closed_for_room{0};

  explicit State(std::size_t n) : shards(n) {}

  static PlaceList& ListOf(Shard& shard, Place::List list) {
    return list == Place::List::Waiting     ? shard.waiting
           : list == Place::List::Answering ? shard.answering
                                            : shard.receiving;
  }

  static void Unlink(Shard& shard, Place& p) {
    if (p.list_ == Place::List::None) return;
    auto& list = ListOf(shard, p.list_);
    (p.prev_ ? p.prev_->next_ : list.head) = p.next_;
    (p.next_ ? p.next_->prev_ : list.tail) = p.prev_;
    p.prev_ = p.next_ = nullptr;
    p.list_ = Place::List::None;
  }

  static void Append(Shard& shard, Place& p, Place::List list_kind) {
    auto& list = ListOf(shard, list_kind);
    p.prev_ = list.tail;
    (list.tail ? list.tail->next_ : list.head) = &p;
    list.tail = &p;
    p.list_ = list_kind;
  }

  // Whether a receiving place had sent less than the rate for the time it
  // had held the place at its last report, once that is long enough to judge.
  bool BelowRate(const Place& p) const {
    const auto age = p.reported_at_.load(std::memory_order_relaxed) - p.receiving_since_;
    if (age < kJudgedAfterMilliseconds) return false;
    const auto received = p.received_.load(std::memory_order_relaxed);
    return received * 1000 < min_body_rate * static_cast<std::uint64_t>(age);
  }

  // Of a shard's waiting places (under its lock), the first whose socket
  // holds no request come and not yet read, looking at a few only: one whose
  // request came is not idle, and closing it would lose that request. A
  // descriptor its connection closed meanwhile is at worst misread once.
  static Place* FirstIdle(Shard& shard, bool young) {
    constexpr int kLooks = 8;
    int looks = 0;
    const auto now = NowMilliseconds();
    for (Place* p = shard.waiting.head; p && looks < kLooks; p = p->next_, ++looks) {
      // The list is in the order they began to wait: past the first young
      // one, all are.
      if (!young && now - p->waiting_at_ < kJudgedAfterMilliseconds) return nullptr;
      const int fd = p->socket_.load(std::memory_order_relaxed);
      int unread = 0;
      if (fd < 0 || ::ioctl(fd, FIONREAD, &unread) != 0 || unread <= 0) return p;
    }
    return nullptr;
  }

  static Place* FirstIdleJudged(Shard& shard) { return FirstIdle(shard, false); }
  static Place* FirstIdleYoung(Shard& shard) { return FirstIdle(shard, true); }

  // Of a shard's answers (under its lock), the one furthest behind as of
  // `now`, and its time left; none when no answer is closable.
  static FurthestBehind<Place> Furthest(Shard& shard, TransferPace::Clock::time_point now) {
    FurthestBehind<Place> pick(now);
    for (Place* p = shard.answering.head; p; p = p->next_)
      pick.Consider(p, p->answer_->Pace(), p->answer_->Left());
    return pick;
  }

  // Takes `victim` out of its list as chosen to make room; its owner, to be
  // told after the lock, is returned.
  std::weak_ptr<IClosable> Choose(Shard& shard, Place& victim) {
    Unlink(shard, victim);
    victim.closing_ = true;
    closing.fetch_add(1);
    return victim.owner_;
  }

  void Tell(const std::weak_ptr<IClosable>& owner) {
    closed_for_room.fetch_add(1);
    // An owner already gone frees its place by itself.
    if (auto o = owner.lock()) o->CloseForRoom();
  }
};

ConnectionTable::Place::Place(std::shared_ptr<State> state, std::size_t shard)
    : state_(std::move(state)), shard_(shard) {}

ConnectionTable::Place::~Place() {
  auto& shard = state_->shards[shard_];
  std::lock_guard lock(shard.mutex);
  State::Unlink(shard, *this);
  if (closing_) state_->closing.fetch_sub(1);
  state_->held.fetch_sub(1);
}

bool ConnectionTable::Place::Attach(std::weak_ptr<IClosable> owner) {
  std::lock_guard lock(state_->shards[shard_].mutex);
  owner_ = std::move(owner);
  return !closing_;
}

void ConnectionTable::Place::Waiting(std::chrono::steady_clock::time_point at) {
  auto& shard = state_->shards[shard_];
  const auto since = state_->next_since.fetch_add(1, std::memory_order_relaxed);
  const auto now = Milliseconds(at);
  std::shared_ptr<const AnswerProgress> done;  // let go of after the lock
  std::lock_guard lock(shard.mutex);
  done.swap(answer_);
  if (closing_) return;
  State::Unlink(shard, *this);
  since_ = since;
  waiting_at_ = now;
  State::Append(shard, *this, List::Waiting);
}

void ConnectionTable::Place::Receiving(std::chrono::steady_clock::time_point at) {
  auto& shard = state_->shards[shard_];
  const auto now = Milliseconds(at);
  std::shared_ptr<const AnswerProgress> done;
  std::lock_guard lock(shard.mutex);
  done.swap(answer_);
  if (closing_) return;
  State::Unlink(shard, *this);
  if (state_->min_body_rate == 0) return;  // nothing judges it: busy
  receiving_since_ = now;
  received_.store(0, std::memory_order_relaxed);
  reported_at_.store(now, std::memory_order_relaxed);
  State::Append(shard, *this, List::Receiving);
}

void ConnectionTable::Place::Progress(std::uint64_t bytes) noexcept {
  received_.store(bytes, std::memory_order_relaxed);
  reported_at_.store(NowMilliseconds(), std::memory_order_relaxed);
}

void ConnectionTable::Place::Busy() {
  auto& shard = state_->shards[shard_];
  std::shared_ptr<const AnswerProgress> done;
  std::lock_guard lock(shard.mutex);
  done.swap(answer_);
  State::Unlink(shard, *this);
}

void ConnectionTable::Place::Answering(std::shared_ptr<const AnswerProgress> answer) {
  auto& shard = state_->shards[shard_];
  {
    std::lock_guard lock(shard.mutex);
    if (closing_ || !answer) return;
    State::Unlink(shard, *this);
    answer_.swap(answer);
    State::Append(shard, *this, List::Answering);
  }
  // The answer it had before goes here, after the lock.
}

ConnectionTable::ConnectionTable(std::size_t max_connections, std::size_t shards,
                                 std::uint64_t min_body_bytes_per_second)
    : state_(std::make_shared<State>(shards == 0 ? 1 : shards)) {
  state_->max = max_connections == 0 ? 1 : max_connections;
  state_->nearly_full = state_->max - state_->max / 8;
  state_->min_body_rate = min_body_bytes_per_second;
}

std::shared_ptr<ConnectionTable::Place> ConnectionTable::Open(std::size_t shard, Room& made_room) {
  made_room = Room::None;
  if (Count() >= state_->max) {
    made_room = MakeRoom();
    if (made_room == Room::None) return nullptr;
  }
  state_->held.fetch_add(1);
  return std::make_shared<Place>(state_, shard % state_->shards.size());
}

ConnectionTable::Room ConnectionTable::MakeRoom() {
  if (CloseSlowBody()) return Room::SlowBody;
  if (CloseLongestWaiting(false)) return Room::Waiting;
  if (CloseFurthestBehind()) return Room::Answer;
  if (CloseLongestWaiting(true)) return Room::Waiting;
  return Room::None;
}

bool ConnectionTable::CloseSlowBody() {
  if (state_->min_body_rate == 0) return false;
  // The oldest receiving place below the rate, of all shards: each shard's
  // list is in the order its bodies began, so its first one below the rate
  // is its oldest.
  for (std::size_t attempt = 0; attempt <= state_->shards.size(); ++attempt) {
    Shard* oldest = nullptr;
    std::int64_t oldest_since = 0;
    for (auto& shard : state_->shards) {
      std::lock_guard lock(shard.mutex);
      for (auto* p = shard.receiving.head; p; p = p->next_) {
        if (!state_->BelowRate(*p)) continue;
        if (!oldest || p->receiving_since_ < oldest_since) {
          oldest = &shard;
          oldest_since = p->receiving_since_;
        }
        break;
      }
    }
    if (!oldest) return false;
    std::weak_ptr<IClosable> owner;
    {
      std::lock_guard lock(oldest->mutex);
      Place* victim = oldest->receiving.head;
      while (victim && !state_->BelowRate(*victim)) victim = victim->next_;
      if (!victim) continue;  // it went meanwhile: look again
      owner = state_->Choose(*oldest, *victim);
    }
    state_->Tell(owner);
    return true;
  }
  return false;
}

bool ConnectionTable::CloseLongestWaiting(bool young) {
  return CloseOldest(young ? &State::FirstIdleYoung : &State::FirstIdleJudged);
}

bool ConnectionTable::CloseFurthestBehind() {
  // Each shard's furthest, then the furthest of those; a shard whose answers
  // changed meanwhile gives its furthest of now.
  for (std::size_t attempt = 0; attempt <= state_->shards.size(); ++attempt) {
    const auto now = TransferPace::Clock::now();
    Shard* furthest = nullptr;
    TransferPace::Clock::duration most{};
    for (auto& shard : state_->shards) {
      std::lock_guard lock(shard.mutex);
      if (const auto pick = State::Furthest(shard, now);
          pick.Chosen() && (!furthest || pick.TimeLeft() > most)) {
        furthest = &shard;
        most = pick.TimeLeft();
      }
    }
    if (!furthest) return false;
    std::weak_ptr<IClosable> owner;
    {
      std::lock_guard lock(furthest->mutex);
      Place* victim = State::Furthest(*furthest, now).Chosen();
      if (!victim) continue;
      owner = state_->Choose(*furthest, *victim);
    }
    state_->Tell(owner);
    return true;
  }
  return false;
}

bool ConnectionTable::CloseOldest(Place* (*first)(Shard&)) {
  // The oldest candidate of all shards (by its place in the order); a shard
  // whose candidate changed meanwhile gives its next, about as old.
  for (std::size_t attempt = 0; attempt <= state_->shards.size(); ++attempt) {
    Shard* oldest = nullptr;
    std::uint64_t oldest_since = 0;
    for (auto& shard : state_->shards) {
      std::lock_guard lock(shard.mutex);
      if (const Place* p = first(shard); p && (!oldest || p->since_ < oldest_since)) {
        oldest = &shard;
        oldest_since = p->since_;
      }
    }
    if (!oldest) return false;
    std::weak_ptr<IClosable> owner;
    {
      std::lock_guard lock(oldest->mutex);
      Place* victim = first(*oldest);
      if (!victim) continue;
      owner = state_->Choose(*oldest, *victim);
    }
    state_->Tell(owner);
    return true;
  }
  return false;
}

std::size_t ConnectionTable::Count() const noexcept {
  const auto held = state_->held.load();
  const auto closing = state_->closing.load();
  return held > closing ? held - closing : 0;
}

std::size_t ConnectionTable::Max() const noexcept { return state_->max; }

bool ConnectionTable::NearlyFull() const noexcept { return Count() >= state_->nearly_full; }

std::uint64_t ConnectionTable::ClosedForRoom() const noexcept { return state_->closed_for_room.load(); }

}  // namespace halvern::relay::web
