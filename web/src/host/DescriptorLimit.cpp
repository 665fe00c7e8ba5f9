#include "halvern/web/host/DescriptorLimit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace halvern::relay::web {

namespace {

constexpr std::uint64_t kLeastReserve = 256;
constexpr std::uint64_t kMostReserve = 4096;
// The files the web port holds beside a full table when the limit has room
// for both: as many as a quarter of the connections, at least 64.
constexpr std::uint64_t kLeastFiles = 64;
// Without a limit (none set): the ledger still bounds one caller's files.
constexpr std::uint64_t kFilesWithoutLimit = 65536;

// Half of the files' part to the panel's and the mods' files, the other
// half to the ledger's saves and uploads.
DescriptorBudget SplitFiles(DescriptorBudget budget) {
  budget.served = budget.files / 2;
  budget.files -= budget.served;
  return budget;
}

}  // namespace

std::size_t DescriptorReserve(std::uint64_t limit) noexcept {
  const std::uint64_t sized = std::clamp<std::uint64_t>(limit / 16, kLeastReserve, kMostReserve);
  return static_cast<std::size_t>(std::min(sized, limit / 2));
}

DescriptorBudget ShareDescriptors(std::uint64_t limit, std::size_t max_connections) {
  DescriptorBudget budget;
  budget.before = budget.limit = budget.hard = limit;
  const std::uint64_t wanted_files = std::max<std::uint64_t>(kLeastFiles, max_connections / 4);
  if (limit == RLIM_INFINITY) {
    budget.reserve = static_cast<std::size_t>(kMostReserve);
    budget.connections = max_connections;
    budget.files = static_cast<std::size_t>(std::max(kFilesWithoutLimit, wanted_files));
    budget.needed = max_connections + budget.files + budget.reserve;
    return SplitFiles(budget);
  }
  budget.reserve = DescriptorReserve(limit);
  const std::uint64_t web = limit - budget.reserve;
  budget.needed = static_cast<std::size_t>(max_connections + wanted_files + budget.reserve);
  if (web >= max_connections + wanted_files) {
    // Room for both: the table whole, every other descriptor the files'.
    budget.connections = max_connections;
    budget.files = static_cast<std::size_t>(web - max_connections);
  } else {
    // Short: the files keep a quarter of the web port's part, the table the
    // rest but never more than its setting (the files then the remainder);
    // a file always has one (0 would read as unbounded).
    const std::uint64_t connections = std::min<std::uint64_t>(
        max_connections, std::max<std::uint64_t>(1, web - std::min<std::uint64_t>(web, web / 4)));
    budget.connections = static_cast<std::size_t>(connections);
    budget.files =
        static_cast<std::size_t>(std::max<std::uint64_t>(1, web > connections ? web - connections : 0));
  }
  return SplitFiles(budget);
}

DescriptorBudget RaiseDescriptorLimit(std::size_t max_connections) {
  rlimit limit{};
  std::uint64_t before = RLIM_INFINITY, hard = RLIM_INFINITY, now = RLIM_INFINITY;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    before = limit.rlim_cur;
    hard = limit.rlim_max;
    if (limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      raised.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    now = limit.rlim_cur;
  }
  auto budget = ShareDescriptors(now, max_connections);
  budget.before = before;
  budget.hard = hard;
  return budget;
}

}  // namespace halvern::relay::web
