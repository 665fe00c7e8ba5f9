#pragma once
// The process's open-file limit against what the web server's settings
// need. A service manager's default soft limit (often 1,024) is below the
// default connection cap, so at start the soft limit is raised to the hard
// one; when even that is short, the connection table is sized to what fits,
// keeping a share for files, the database, the game socket and outgoing
// calls. Host thread, at start; changes the process's limit.
#include <cstddef>
#include <cstdint>

namespace halvern::relay::web {

struct DescriptorBudget {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t limit = 0;   // the soft limit now
  std::uint64_t hard = 0;
  std::size_t needed = 0;       // the connection cap and the reserve
  std::size_t reserve = 0;      // kept for everything but web connections
  std::size_t connections = 0;  // the connection cap that fits
  bool Short() const noexcept { return limit < needed; }
};

// Raises the soft limit to the hard one and sizes the connection cap.
DescriptorBudget RaiseDescriptorLimit(std::size_t max_connections);

}  // namespace halvern::relay::web
