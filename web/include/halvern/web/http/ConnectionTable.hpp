#pragma once
// The web server's connection table: every open connection (HTTP/1.1, or
// handed to HTTP/2) holds one place, up to the cap. A connection waiting for
// a request (no whole head yet, or idle between requests) stands in the
// order of how long it has waited; a full table makes room for a new
// connection by closing the one that waited longest, so idle connections
// from many addresses cannot lock everyone else out. One whose request head
// is whole is busy: its body, its handler and its answer are never cut.
// Threads: any. One mutex per shard (a connection's I/O thread keeps to its
// own); Waiting and Busy, once per request, allocate nothing. Places may
// outlive the table.
#include <cstddef>
#include <cstdint>
#include <memory>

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
    // Starts waiting for a request: last in the order.
    void Waiting();
    // A request's head is whole (its body may still be on its way) or a
    // stream open: never closed to make room.
    void Busy();

   private:
    friend class ConnectionTable;
    std::shared_ptr<State> state_;
    std::size_t shard_;
    std::weak_ptr<IClosable> owner_;
    Place* prev_ = nullptr;
    Place* next_ = nullptr;
    std::uint64_t since_ = 0;  // order of the last Waiting
    bool linked_ = false;
    bool closing_ = false;  // chosen to make room
  };

  ConnectionTable(std::size_t max_connections, std::size_t shards);

  // A place for a new connection. At the cap the connection that waited
  // longest is asked to close first; `made_room` tells whether that
  // happened. Null when every connection is busy.
  std::shared_ptr<Place> Open(std::size_t shard, bool& made_room);
  // Asks the connection that waited longest to close; false when none waits.
  bool CloseLongestWaiting();

  // Places held, less those already asked to close.
  std::size_t Count() const noexcept;
  std::size_t Max() const noexcept;
  // Within an eighth of the cap: time-outs for waiting connections shorten.
  bool NearlyFull() const noexcept;
  // Connections closed to make room, in all.
  std::uint64_t ClosedForRoom() const noexcept;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvern::relay::web
