#pragma once
// The process's one lock order, and its check.
//
// Every lock that is ever held while another is taken has a rank below. A
// thread may take a lock only when its rank comes later in the list than
// every rank it already holds (re-taking a recursive lock it holds is
// allowed); two locks of one rank are never held together. Locks that call
// out to nothing while held (a queue's, a counter's) are leaves and need no
// rank; so are the mod host's. The save manager's per-slot locks are leaves
// too: the writer thread alone takes several, in the slots' stem order, and
// under them makes only file calls.
//
// Debug builds (no NDEBUG, or HALVERN_CHECK_LOCK_ORDER=1) keep a thread-local
// list of the ranks held and abort with "lock order violated" and both ranks
// on the first lock taken out of order, before it can deadlock. Release
// builds compile the check out: a ranked lock is then the bare lock.
//
// Threads: the held list is per thread; nothing here is shared.
#include <cstdint>

#if !defined(HALVERN_CHECK_LOCK_ORDER)
#if defined(NDEBUG)
#define HALVERN_CHECK_LOCK_ORDER 0
#else
#define HALVERN_CHECK_LOCK_ORDER 1
#endif
#endif

namespace halvern::native {

// Outermost first: a thread holding one of these may take only those below it.
enum class LockRank : std::uint8_t {
  // The relay server's loop and the network server.
  kLoopLife,        // the loop's start/stop lock (RelayServerLoop)
  kTickGate,        // held by the loop thread through each tick
  kRelayLifecycle,  // the network server's start/stop
  // The entity store's reader-writer lock: the loop's systems send (and so
  // take the network state) inside their walks.
  kStore,
  kConnection,    // ConnectionLock: admission and the welcome
  kNetworkState,  // the peer manager's maps and the server's context (recursive)
  kTicketStore,   // connection tickets
  // The transport, called from everything above.
  kTransportConnect,   // connection numbers of outgoing connects
  kTransportPeers,     // the peer table (shared for lookups)
  kTransportPeer,      // one peer's state
  kTransportRequests,  // pending connection requests
  kTransportLogic,     // the logic thread's wake-up and ready list
  kTransportDelayed,   // datagrams held back by the simulated latency
  kTransportEvents,    // the event queue
  // The web port's shared pools. A save replaced while downloads read it
  // charges each reader's caller under the file-hold table; room is made
  // for an upload under the upload list, each upload taken under its own
  // lock, its room given back to the budget inside. Nothing above is taken
  // under them, and a service's constructor takes none of them.
  kWebFileHolds,  // the file-hold table (FileHold)
  kWebUploads,    // the uploads in flight (UploadsInFlight's list)
  kWebUpload,     // one upload's room (UploadsInFlight::Upload)
  kWebLedger,     // a ledger's counts (CallerLedger): memory, upload disk, descriptors, encoders
  // Service containers, last: any thread looks services up under any of the
  // locks above, so a constructor run under a container's lock (the first
  // look-up makes the singleton) must take none of them. The web's container
  // asks the program's for what it lacks.
  kWebServices,  // the web's own container
  kServices,     // the program's container
  // Logging, innermost: any thread logs under any lock above. The flusher
  // drains under its wake-up lock; a drain writes under the writer's lock and
  // takes the ring's inside it. The outputs' own locks are leaves.
  kLogFlush,  // the pipeline's flusher wake-up
  kLogWrite,  // the log writer's writes (LogWriter::write_mutex_)
  kLogRing,   // the log writer's ring (LogWriter::ring_mutex_)
};

const char* LockRankName(LockRank rank) noexcept;

#if HALVERN_CHECK_LOCK_ORDER
namespace lock_order {
// Before a blocking take of `lock`: aborts when `rank` is not after every
// rank this thread holds, unless it holds `lock` itself.
void CheckBeforeTaking(LockRank rank, const void* lock) noexcept;
// After any take succeeded (blocking or try), and at each release.
void Taken(LockRank rank, const void* lock) noexcept;
void Released(const void* lock) noexcept;
// Ranks this thread holds (for tests).
int HeldCount() noexcept;
}  // namespace lock_order
#endif

}  // namespace halvern::native
