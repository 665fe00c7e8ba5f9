#pragma once
// The process's open-file limit against what the web server's settings
// need. A service manager's default soft limit (often 1,024) is below the
// default connection cap, so at start the soft limit is raised to the hard
// one. Of that limit a reserve sized from it is never the web port's: the
// world's saves, the database, the log, the game socket, accepts and
// outgoing calls keep it however many clients there are. The rest is the
// web port's: its connections (the connection cap, lowered to what fits),
// and its files, half each to the files its answers of saves and its
// uploads hold (`files`, the capacity of the server's ledger of
// descriptors, charged to their callers with the shares of every other
// hold) and to the panel's and mods' files (`served`, the bound of the
// table of served files, `OpenedFileTable::Served`). Every descriptor an
// answer or upload holds is in one of the two, so the reserve is never
// taken, however many distinct files are read. Host thread, at start;
// changes the process's limit.
#include <cstddef>
#include <cstdint>

namespace halvern::relay::web {

struct DescriptorBudget {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t limit = 0;   // the soft limit now
  std::uint64_t hard = 0;
  std::size_t needed = 0;       // the connection cap, the files and the reserve
  std::size_t reserve = 0;      // never the web port's
  std::size_t connections = 0;  // the connection cap that fits
  std::size_t files = 0;        // what the ledger's answers and uploads may hold together
  std::size_t served = 0;       // the table of served files' bound
  bool Short() const noexcept { return limit < needed; }
};

// The reserve kept of `limit`: a sixteenth, at least 256 (half of a limit
// under 512), at most 4,096.
std::size_t DescriptorReserve(std::uint64_t limit) noexcept;

// Sizes the web port's share of `limit`: the connection cap and the files
// (the ledger's and the served files', half each).
DescriptorBudget ShareDescriptors(std::uint64_t limit, std::size_t max_connections);

// Raises the soft limit to the hard one and sizes the web port's share.
DescriptorBudget RaiseDescriptorLimit(std::size_t max_connections);

}  // namespace halvern::relay::web
