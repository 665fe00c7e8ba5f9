#pragma once
// The web database's part of the web host's start, registered in the relay's
// container as a WebFeature: migrate (the data folder beside the program is
// made first), open the connection held until the stop (it puts the file in
// WAL journal mode; while it is open the write-ahead index is never rebuilt
// under the requests), the first-run PIN check, then the per-request
// connection (rented from a pool of open ones), unit of work and
// repositories, the setup PIN store and the "TransactionFilter" endpoint
// filter in the web container; the host's stop closes the pool, then the
// held connection, last. The pool's connections and the held one are the
// server's own: they take turns to write in the queue of one
// DatabaseWaitGate, count their locks in it, and wait for another program's
// lock through it.
// Start-up and stop thread only.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>

#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/ServiceCollection.hpp"
#include "halvern/web/data/UnitOfWork.hpp"
#include "halvern/web/host/WebOptions.hpp"
#include "halvern/web/routing/RouteTable.hpp"

namespace halvern::relay::web {

// The route filter over TransactionFilter, found by its name in the route table.
class TransactionEndpointFilter final : public IEndpointFilter {
 public:
  static constexpr std::string_view kName = "TransactionFilter";
  std::string_view Name() const override { return kName; }
  ResultPtr Invoke(EndpointFilterContext& context,
                   const std::function<ResultPtr(EndpointFilterContext&)>& next) override;
};

// How long a request waits for a lock another program holds on the database
// ("Web:Limits:DatabaseBusyTimeoutMilliseconds").
inline constexpr std::chrono::milliseconds kDefaultDatabaseBusyTimeout{2000};

struct WebDatabaseFeature {
  // "Web:SetupPinFailureLimit": wrong PINs allowed per process (default 20).
  // `console` is where the PIN banner goes (standard output in the program).
  static void AddWebDatabase(server::host::ServiceCollection& services,
                             const server::host::Configuration& configuration, std::FILE* console = stdout);
};

}  // namespace halvern::relay::web
