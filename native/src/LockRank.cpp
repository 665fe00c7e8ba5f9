/*
 * Names the lock ranks and, when HALVERN_CHECK_LOCK_ORDER is on, stops the process if a thread
 * takes locks out of rank order. The list of held locks is thread-local, so the checks need no
 * lock of their own. CheckBeforeTaking compares ranks without recording anything; Taken records
 * the hold and Released removes it, so the two must be called in pairs.
 */
#include "halvern/native/LockRank.hpp"

#include <cstdio>
#include <cstdlib>

namespace halvern::native {

const char* LockRankName(LockRank rank) noexcept {
  // There is no default case, so a compiler can warn about an unnamed rank; a value outside the
  // list ends at "unknown".
  switch (rank) {
    case LockRank::kServices:
      return "services";
    case LockRank::kWebServices:
      return "web services";
    case LockRank::kLoopLife:
      return "loop start/stop";
    case LockRank::kTickGate:
      return "tick gate";
    case LockRank::kRelayLifecycle:
      return "relay lifecycle";
    case LockRank::kConnection:
      return "ConnectionLock";
    case LockRank::kNetworkState:
      return "network state";
    case LockRank::kTicketStore:
      return "ticket store";
    case LockRank::kStore:
      return "StoreLock";
    case LockRank::kTransportConnect:
      return "transport connect";
    case LockRank::kTransportPeers:
      return "transport peer table";
    case LockRank::kTransportPeer:
      return "transport peer";
    case LockRank::kTransportRequests:
      return "transport requests";
    case LockRank::kTransportLogic:
      return "transport logic";
    case LockRank::kTransportDelayed:
      return "transport delayed";
    case LockRank::kTransportEvents:
      return "transport events";
    case LockRank::kWebFileHolds:
      return "web file holds";
    case LockRank::kWebUploads:
      return "web upload list";
    case LockRank::kWebUpload:
      return "web upload";
    case LockRank::kWebLedger:
      return "web ledger";
    case LockRank::kLogFlush:
      return "log flush";
    case LockRank::kLogWrite:
      return "log write";
    case LockRank::kLogRing:
      return "log ring";
  }
  return "unknown";
}

#if HALVERN_CHECK_LOCK_ORDER
namespace lock_order {
namespace {

struct Held {
  LockRank rank;
  const void* lock;
  int count;  // recursive holds
};

// Deeper nesting than this is itself a fault worth stopping at.
constexpr int kMaxHeld = 32;
thread_local Held t_held[kMaxHeld];
thread_local int t_count = 0;

[[noreturn]] void Fail(const char* what, LockRank taking, LockRank held) noexcept {
  std::fprintf(stderr, "lock order violated: %s %s while holding %s\n", what, LockRankName(taking),
               LockRankName(held));
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void CheckBeforeTaking(LockRank rank, const void* lock) noexcept {
  const Held* highest = nullptr;
  for (int i = 0; i < t_count; ++i) {
    // Taking a held lock again is exempt from the rank check, whatever was taken since.
    if (t_held[i].lock == lock) return;
    if (highest == nullptr || t_held[i].rank > highest->rank) highest = &t_held[i];
  }
  // Equal ranks fail too, so two different locks of one rank cannot be nested: with rank 5 held, 5
  // and 4 abort and 6 passes.
  if (highest != nullptr && rank <= highest->rank) Fail("taking", rank, highest->rank);
}

void Taken(LockRank rank, const void* lock) noexcept {
  for (int i = t_count - 1; i >= 0; --i) {
    if (t_held[i].lock == lock) {
      ++t_held[i].count;
      return;
    }
  }
  // A recursive hold has returned above, so only a new lock needs a free slot.
  if (t_count == kMaxHeld) Fail("too deep taking", rank, t_held[t_count - 1].rank);
  t_held[t_count++] = Held{rank, lock, 1};
}

void Released(const void* lock) noexcept {
  for (int i = t_count - 1; i >= 0; --i) {
    if (t_held[i].lock != lock) continue;
    // Only the last of several recursive holds drops the entry.
    if (--t_held[i].count > 0) return;
    // Locks may be released in any order: later entries move down one slot and keep the order in
    // which they were taken.
    for (int j = i + 1; j < t_count; ++j) t_held[j - 1] = t_held[j];
    --t_count;
    return;
  }
}

int HeldCount() noexcept { return t_count; }

}  // namespace lock_order
#endif

}  // namespace halvern::native
