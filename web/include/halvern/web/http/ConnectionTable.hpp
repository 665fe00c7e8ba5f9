#pragma once
// The web server's connection table: every open connection (HTTP/1.1, or
// handed to HTTP/2) holds one place, up to the cap. A connection waiting for
// a request (no whole head yet, or idle between requests) stands in the
// order of how long it has waited. One whose request head is whole and whose
// body arrives is receiving: it reports the bytes its body has brought. One
// whose answer goes out is answering, with that answer's progress
// (`AnswerProgress`; an HTTP/2 connection's is all of its answers', at the
// pace its socket takes them). A full table makes room for a new connection
// by closing, in this order:
// - the receiving connection that has held its place longest for less than
//   the minimum body rate (judged once its body has had a second to arrive):
//   it breaks the rule that it arrive;
// - else the one that waited longest for a request, a second or more:
//   closing it loses nothing under way (its client opens another for its
//   next request);
// - else the answer furthest behind, by the rule of every shared pool
//   (`TransferPace`, `FurthestBehind`): the longest time left at its own
//   pace, one that took nothing lately the farthest; never one in its first
//   second or within the retry delay of its end. So readers that keep the
//   minimum answer rate cannot hold the table: what a burst bought them is
//   taken back when the room is needed, and a fast reader of a long answer
//   keeps its place before slow readers of long ones;
// - else the one that waited longest, however briefly. A keep-alive
//   connection between two requests of a client (a moment) is so never
//   the first closed while others' answers can give their places, however
//   fast strangers reconnect.
// A waiting connection whose request has come but is not read yet (its
// thread is late under load) is passed over. A busy one (its handler runs)
// is never closed to make room. Threads: any. One mutex per shard (a
// connection's I/O thread keeps to its own; never held while another lock is
// taken); Waiting, Receiving, Answering and Busy, once per request, allocate
// nothing; Progress is one relaxed store. Places may outlive the table.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "halvern/web/http/AnswerProgress.hpp"

namespace halvern::relay::web {

class ConnectionTable {
 public:
  // A connection the table may ask to close to make room; it closes on its
  // own thread, soon after.
  class IClosable {
   public:
    virtual ~IClosable() = default;
    virtual void CloseForRoom() = 0;
  };

  struct State;
  struct Shard;

  // What made room for a new connection.
  enum class Room { None, Waiting, SlowBody, Answer };

  // One connection's place; freed with it.
  class Place {
   public:
    Place(std::shared_ptr<State> state, std::size_t shard);
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // Who is closed to make room; false when the table already chose this
    // place (the new owner then closes).
    bool Attach(std::weak_ptr<IClosable> owner);
    // Starts waiting for a request at `now`: last in the order.
    void Waiting(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // A request's body (or an HTTP/2 connection's request bodies) begins to
    // arrive at `now`: its bytes so far are 0, told by Progress from here.
    void Receiving(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // The bytes received since Receiving, as of now; any thread, no lock.
    // The table judges the rate from the last report, so a connection that
    // reports seldom (once a second) is judged by what it had then.
    void Progress(std::uint64_t bytes) noexcept;
    // A request is handled (an HTTP/2 stream's handler waits to run again):
    // never closed to make room.
    void Busy();
    // An answer goes out, its progress told in `answer`: closable for room
    // by its pace (after the slow bodies and the waiting) until the next
    // Busy, Waiting or Receiving, which let go of it (so that its connection
    // may use it again for its next answer).
    void Answering(std::shared_ptr<const AnswerProgress> answer);
    // The connection's socket, looked at while it waits: bytes come and not
    // yet read are a request, not idleness (-1: none to look at).
    void Socket(int fd) noexcept { socket_.store(fd, std::memory_order_relaxed); }

   private:
    friend class ConnectionTable;
    enum class List : std::uint8_t { None, Waiting, Receiving, Answering };
    std::shared_ptr<State> state_;
    std::size_t shard_;
    std::weak_ptr<IClosable> owner_;
    Place* prev_ = nullptr;
    Place* next_ = nullptr;
    std::uint64_t since_ = 0;           // order of the last Waiting
    std::int64_t receiving_since_ = 0;  // steady-clock ms of the last Receiving
    std::int64_t waiting_at_ = 0;       // steady-clock ms of the last Waiting
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::int64_t> reported_at_{0};  // steady-clock ms of the last Progress
    std::atomic<int> socket_{-1};
    std::shared_ptr<const AnswerProgress> answer_;  // while answering
    List list_ = List::None;
    bool closing_ = false;  // chosen to make room
  };

  // `min_body_bytes_per_second` judges receiving connections for room (0:
  // they are never closed for room).
  ConnectionTable(std::size_t max_connections, std::size_t shards,
                  std::uint64_t min_body_bytes_per_second = 0);

  // A place for a new connection. At the cap a connection is asked to close
  // first (a slow body, else the longest waiting, else the answer furthest
  // behind); `made_room` tells which. Null when none can be closed.
  std::shared_ptr<Place> Open(std::size_t shard, Room& made_room);
  // Asks the slowest receiving connection, else the longest waiting, else
  // the answer furthest behind, to close; None when there is none.
  Room MakeRoom();

  // Places held, less those already asked to close.
  std::size_t Count() const noexcept;
  std::size_t Max() const noexcept;
  // Within an eighth of the cap: time-outs for waiting connections shorten.
  bool NearlyFull() const noexcept;
  // Connections closed to make room, in all.
  std::uint64_t ClosedForRoom() const noexcept;

  // How long a body has arrived, by its last report, before it is judged
  // for room: a form over a slow link is whole long before.
  static constexpr std::int64_t kJudgedAfterMilliseconds = 1000;

 private:
  bool CloseSlowBody();
  // `young`: one that has waited less than a second may go too.
  bool CloseLongestWaiting(bool young);
  bool CloseFurthestBehind();
  // Closes the oldest of the places `first` names, one a shard (under its lock).
  bool CloseOldest(Place* (*first)(Shard&));
  std::shared_ptr<State> state_;
};

}  // namespace halvern::relay::web
