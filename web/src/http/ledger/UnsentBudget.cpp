/*
 * Keeps a process-wide ledger of unsent bytes that can be replaced while in use, and a list of
 * bounds that can be made to give room back. Each has its own mutex, so swapping the ledger never
 * waits on a walk of the list. TakeFurthest joins the two: it looks only at bounds charged to the
 * ledger it is given.
 */
#include "halvern/web/http/UnsentBudget.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "halvern/web/http/TransferPace.hpp"
#include "http/connection/UnsentBound.hpp"

namespace halvern::relay::web {

UnsentBudget::UnsentBudget()
    : ledger_(std::make_shared<CallerLedger>(kDefaultBytes, CallerLedger::ForUploads({}),
                                             CallerLedger::Holds::Unsent)) {}

UnsentBudget& UnsentBudget::Process() {
  static UnsentBudget* budget =
      new UnsentBudget;  // never destroyed: sockets may close after exit's destructors
  return *budget;
}

std::uint64_t UnsentBudget::TcpPressureBytes() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_mem");
  std::uint64_t low = 0, pressure = 0;
  // A file that cannot be read gives 0. The kernel counts in pages, so 1000 pages of 4096 bytes
  // come to 4096000.
  if (!(in >> low >> pressure)) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return pressure * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

void UnsentBudget::Use(std::uint64_t bytes, CallerLedger::Shares shares) {
  auto ledger =
      std::make_shared<CallerLedger>(bytes, CallerLedger::ForUploads(shares), CallerLedger::Holds::Unsent);
  std::lock_guard lock(ledger_mutex_);
  // Callers that took the earlier ledger from Ledger() keep it alive and go on using it.
  ledger_ = std::move(ledger);
}

std::shared_ptr<CallerLedger> UnsentBudget::Ledger() const {
  std::lock_guard lock(ledger_mutex_);
  return ledger_;
}

std::uint64_t UnsentBudget::Capacity() const { return Ledger()->Capacity(); }
std::uint64_t UnsentBudget::Held() const { return Ledger()->Held(); }

std::size_t UnsentBudget::Lifted() const {
  std::lock_guard lock(lifted_mutex_);
  return lifted_.size();
}

void UnsentBudget::List(UnsentBound* bound) {
  std::lock_guard lock(lifted_mutex_);
  lifted_.push_back(bound);
}

void UnsentBudget::Unlist(UnsentBound* bound) noexcept {
  std::lock_guard lock(lifted_mutex_);
  if (const auto it = std::find(lifted_.begin(), lifted_.end(), bound); it != lifted_.end()) {
    *it = lifted_.back();
    lifted_.pop_back();
  }
}

bool UnsentBudget::TakeFurthest(const CallerLedger& ledger, Clock::time_point now,
                                const UnsentBound* asking) {
  std::lock_guard lock(lifted_mutex_);
  FurthestBehind<UnsentBound> pick(now);
  // What each may queue, at its own pace: the one slowest to take it gives.
  for (UnsentBound* bound : lifted_)
    if (bound != asking && bound->ChargedTo() == &ledger)
      pick.Consider(bound, bound->Pace(), UnsentBound::kLiftBytes);
  UnsentBound* chosen = pick.Chosen();
  if (!chosen) return false;
  // Still under lifted_mutex_, so Unlist cannot remove the bound meanwhile; Take() must not come
  // back to List, Unlist or Lifted, as the mutex is not recursive.
  chosen->Take();
  return true;
}

}  // namespace halvern::relay::web
