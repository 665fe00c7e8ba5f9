#include "halvern/web/host/DescriptorLimit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace halvern::relay::web {

namespace {

// Descriptors for everything but web connections: the log, save and served
// files, the database, the game socket, the I/O threads' own, outgoing calls.
constexpr std::uint64_t kReserve = 256;

}  // namespace

DescriptorBudget RaiseDescriptorLimit(std::size_t max_connections) {
  DescriptorBudget budget;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    budget.before = limit.rlim_cur;
    budget.hard = limit.rlim_max;
    if (limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      raised.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    budget.limit = limit.rlim_cur;
  } else {
    budget.before = budget.limit = budget.hard = RLIM_INFINITY;
  }
  const std::uint64_t fits = budget.limit == RLIM_INFINITY ? max_connections + kReserve : budget.limit;
  // A small limit keeps half for the rest, so some connections still fit.
  const std::uint64_t reserve = std::min<std::uint64_t>(kReserve, fits / 2);
  budget.reserve = static_cast<std::size_t>(reserve);
  budget.needed = max_connections + static_cast<std::size_t>(kReserve);
  budget.connections = static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(max_connections, fits - reserve)));
  return budget;
}

}  // namespace halvern::relay::web
