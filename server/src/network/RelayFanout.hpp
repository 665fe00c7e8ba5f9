#pragma once
// Private to the network server: the ordered send path of every message the
// server queues to its peers. Each worker ("relay-fanout") owns the peers
// whose id falls to it (id % workers) and takes messages in the order they
// were posted, so the transport's receive thread, which also takes every
// ack, ping and handshake, never waits behind the fan-out of an event to a
// whole area, and a peer gets every message in the order the server decided
// it: relayed events, the server's own packets ("other player left" behind
// that player's last relayed events) and world messages alike.
// Consecutive messages to one receiver set (an area's relayed events) are
// queued as a run, each receiver's lock taken once for the run.
//
// Threads: Acquire, AcquireRelayed and Post from any thread (the relay's own
// packets and relayed events under the network-state lock that picked the
// receivers, so posting order is the order of those decisions); the workers; Start, Stop and Hold from the
// server's life cycle and tests. Locks: its own, innermost; a worker takes
// no network lock (a send that raises a disconnect runs its handler, which
// takes the state lock, with no worker lock held). Memory: messages and
// their receiver lists are recycled, so steady state allocates nothing.
// Relayed events, which clients make, are bounded (kMaxRelayed events,
// kMaxRelayedBytes of their bytes waiting); at the bound only a sender that
// holds at least an even share of what waits is refused, so a player that
// sends one event while others filled the queue is not the one that goes
// (the others' bursts may then take the queue to kHardMaxRelayed). The
// server's own messages are never refused, since the server decides how
// many it makes.
// Wakes: a post wakes a sleeping worker at once, except while the posting
// thread holds a DeferredWakes (the loop, over each phase of its tick): its
// posts only queue, and the workers that got any are woken once when it
// ends, then start the transport's send pass once they queued them (a
// worker that took those posts in a batch before the wake-up still starts
// it once that batch is queued, never sleeping with it owed). An
// update that posts thousands of messages pays a few wake-ups, not one per
// message.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/transport/NetManager.hpp"

namespace halvern::relay::server::detail {

// The receivers of an area (or of all players), split by worker, built once
// per change of membership and shared by the relayed events, so picking an
// event's receivers on the receive thread costs no walk over them.
struct RelayReceiverSet {
  std::vector<std::vector<transport::NetPeerPtr>> by_worker;
  int count = 0;
};

class RelayFanout {
 public:
  // A waiting relayed event holds its bytes and a share of its receiver
  // set; 4,096 events are under half a second of 1,000 x 10 events/s.
  static constexpr int kMaxRelayed = RelayServer::kMaxWaitingRelayedEvents;
  static constexpr std::int64_t kMaxRelayedBytes = 64 << 20;
  // Past this nothing more is taken, whoever sends it.
  static constexpr int kHardMaxRelayed = 2 * kMaxRelayed;
  static constexpr std::int64_t kHardMaxRelayedBytes = 2 * kMaxRelayedBytes;
  // Recycled messages kept past this are freed, so a burst of the server's
  // own messages does not stay in the resident size.
  static constexpr std::size_t kMaxKept = kMaxRelayed;
  // Buffers past a small message's size are kept with their messages up to
  // this many bytes in all, for the next messages that large (a scope's
  // snapshot): a fresh buffer of that size costs its page faults on the
  // sending thread, on every send.
  static constexpr std::size_t kMaxKeptLargeBytes = 4u << 20;
  // The room of the one large buffer made with the fan-out (a scope
  // snapshot of one player's share of entities).
  static constexpr std::size_t kFirstLargeRoom = 1u << 20;

  using ReceiverSet = RelayReceiverSet;

  struct Message {
    std::vector<std::uint8_t> bytes;
    transport::DeliveryMethod method = transport::DeliveryMethod::ReliableOrdered;
    std::vector<std::vector<transport::NetPeerPtr>> receivers;  // by worker
    std::shared_ptr<const ReceiverSet> set;                     // or these, but for `except`
    transport::NetPeerPtr except;
    bool all_peers = false;       // every connected peer of the manager, resolved by each worker
    bool trigger = false;         // start the transport's send pass once queued
    bool relayed = false;         // counted against the relayed bounds
    int sender = -1;              // a relayed event's sender (peer id)
    std::size_t slot = 0;         // in messages_
    std::atomic<int> pending{0};  // workers still to take it
    void Add(const transport::NetPeerPtr& peer) {
      receivers[static_cast<std::size_t>(peer->Id()) % receivers.size()].push_back(peer);
    }
  };

  RelayFanout(transport::NetManager& manager, logging::Logger logger, int workers);
  ~RelayFanout();
  RelayFanout(const RelayFanout&) = delete;
  RelayFanout& operator=(const RelayFanout&) = delete;

  // Defers the wake-ups of this thread's posts to its end (nested: the
  // outermost ends them). One per thread; not moved.
  class DeferredWakes {
   public:
    explicit DeferredWakes(RelayFanout& fanout);
    ~DeferredWakes();
    DeferredWakes(const DeferredWakes&) = delete;
    DeferredWakes& operator=(const DeferredWakes&) = delete;

   private:
    RelayFanout* outer_;  // the fanout this thread deferred for before, if any
    std::uint64_t outer_pending_;
  };

  void Start();
  // Ends the workers; messages still waiting are dropped (the transport is
  // stopping too).
  void Stop();
  // A message of the server's own holding the bytes; its receivers to add.
  Message& Acquire(std::span<const std::uint8_t> bytes, transport::DeliveryMethod method);
  // A relayed event of the sender (a peer id) holding the bytes, or null
  // when the bounds are reached and this sender holds its share.
  Message* AcquireRelayed(int sender, std::span<const std::uint8_t> bytes, transport::DeliveryMethod method);
  // Hands the filled message to the workers of its receivers (all workers
  // for all_peers); a message without receivers is given back.
  void Post(Message& message);
  // An empty receiver set for this many workers; fill with AddTo.
  std::shared_ptr<ReceiverSet> NewSet() const;
  void AddTo(ReceiverSet& set, const transport::NetPeerPtr& peer) const;
  // Tests: while held the workers queue nothing, so messages line up.
  void Hold(bool held);
  // Tests: run by a worker (with its index) each time it took a batch, before
  // it queues the batch to the transport. Set before Start.
  void OnBatchTakenForTest(std::function<void(std::size_t)> hook) { batch_taken_ = std::move(hook); }
  // Messages posted and not yet queued to the transport.
  std::int64_t Waiting() const;
  // The capacity of the large buffers kept with free messages.
  std::size_t KeptLargeBytes() const;
  // Relayed events waiting, their bytes, and the senders they are of.
  struct Relayed {
    int events = 0;
    std::int64_t bytes = 0;
    int senders = 0;
  };
  Relayed RelayedWaiting() const;
  int Workers() const noexcept { return static_cast<int>(workers_.size()); }

 private:
  struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Message*> queue;
    bool trigger = false;  // a send pass is owed: the worker wakes for it even with nothing queued
    std::thread thread;
  };
  // A free message whose buffer holds `size` bytes if one is kept, else any.
  Message& Take(transport::DeliveryMethod method, bool relayed, std::size_t size);
  void Release(Message& message);
  void Run(std::size_t index);
  bool Waits(const Worker& worker) const;
  // Wakes the workers of the set bits and has each start the send pass.
  void WakeDeferred(std::uint64_t workers);

  transport::NetManager& manager_;
  logging::Logger logger_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> running_{false};
  std::atomic<bool> held_{false};
  std::function<void(std::size_t)> batch_taken_;

  mutable std::mutex free_mutex_;
  std::vector<std::unique_ptr<Message>> messages_;  // every message made
  std::vector<Message*> free_;
  std::vector<Message*> large_free_;  // free, with buffers past a small message's size
  std::size_t large_kept_bytes_ = 0;  // their buffers' capacity
  int relayed_ = 0;                   // relayed events waiting, under free_mutex_
  std::int64_t relayed_bytes_ = 0;    // under free_mutex_
  // Waiting relayed events by sender peer id (ids are small and reused), and
  // how many senders have any; under free_mutex_.
  std::vector<int> waiting_by_sender_;
  int senders_waiting_ = 0;
};

}  // namespace halvern::relay::server::detail
