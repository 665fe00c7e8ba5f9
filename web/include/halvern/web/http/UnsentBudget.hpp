#pragma once
// What the sockets of the process may queue unsent in the kernel past
// their bound (`kUnsentAnswerBytes`) together: a ledger (`CallerLedger`,
// `Holds::Unsent`) with the server's shares of each address and connection,
// sized by the host from the kernel's TCP memory (at most an eighth of
// net.ipv4.tcp_mem's pressure threshold, read at start), and the sockets
// whose bound is lifted now. A socket lifted for a client that proved fast
// holds `UnsentBound::kLiftBytes` of it; once its bound is set again (its
// client slower, its answer done, or its lift taken for room) it holds what
// its queue still has past the bound, less at each look, until that is
// taken. At a full budget the lifted socket furthest behind (the longest
// time to take what it may queue, at its own pace: `FurthestBehind`) gives
// its lift back, so it holds only what its client has still to take.
// Threads: any. The ledger is swapped whole (`Use`), its reservations keep
// theirs; the list of lifted sockets has a mutex of its own, a leaf
// (nothing is taken under it).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "halvern/web/http/CallerLedger.hpp"

namespace halvern::relay::web {

class UnsentBound;

class UnsentBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // Until the host sizes it.
  static constexpr std::uint64_t kDefaultBytes = 64ull << 20;
  // The budget is at most this part of the kernel's TCP pressure threshold.
  static constexpr unsigned kPressurePart = 8;

  static UnsentBudget& Process();

  // The kernel's TCP pressure threshold in bytes (the second number of
  // /proc/sys/net/ipv4/tcp_mem, in pages); 0 when it cannot be read.
  static std::uint64_t TcpPressureBytes();

  // Lifts from here on are charged to a new ledger of `bytes` (0: no socket
  // is lifted) with these shares; those charged before keep theirs.
  void Use(std::uint64_t bytes, CallerLedger::Shares shares);
  std::shared_ptr<CallerLedger> Ledger() const;
  std::uint64_t Capacity() const;
  std::uint64_t Held() const;
  // Sockets lifted now.
  std::size_t Lifted() const;

  // A socket lifted, and bounded again (on its own thread).
  void List(UnsentBound* bound);
  void Unlist(UnsentBound* bound) noexcept;
  // At a full `ledger`: the lifted socket of it furthest behind as of `now`
  // (never `asking`) is marked to be bounded again at its next look. False
  // when none is judged yet.
  bool TakeFurthest(const CallerLedger& ledger, Clock::time_point now, const UnsentBound* asking);

 private:
  UnsentBudget();

  mutable std::mutex ledger_mutex_;
  std::shared_ptr<CallerLedger> ledger_;
  mutable std::mutex lifted_mutex_;
  std::vector<UnsentBound*> lifted_;
};

}  // namespace halvern::relay::web
