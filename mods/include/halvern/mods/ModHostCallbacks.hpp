#pragma once
// The server's side of the native callback table handed to the plugin host.
// Every entry is an extern "C" function that catches everything and answers
// a failure by value (all-zero entity, 0, -1, false), with one rate-limited
// Warning per entry and second; nothing ever unwinds into the mod runtime.
// Entries that change or read the world (the query and component entries
// among them, and the archetype, RPC and event entries, which change lists
// the loop reads) run on the loop thread through the world scheduler: inline
// on that thread or while it is unbound, else queued and awaited for at most
// `WorldWait`. A call the wait gave up on before it began is withdrawn (the
// default result, and it never runs); one already under way is awaited to its
// end. One table is live per process: the entries reach it through a
// process-wide pointer, and each call counts itself in while it uses the
// table; the destructor unpublishes the table, cuts short the calls waiting
// for the loop thread and returns only once every call in flight has left.
// Counts and sizes that come from the mod (component counts and lists, buffer
// capacities, index key sizes) are checked before anything is read through
// them. Component slots and chunk addresses stay valid only on the loop
// thread until its next structural change (ComponentSlot in ModInterop.hpp).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "halvern/api/ArchetypeId.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/mods/PluginHostAbi.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/network/RelayServer.hpp"

namespace halvern::api {
class Store;
}
namespace halvern::api::multiplayer {
class INetworkedEntityManager;
class ServerInternedStringIndex;
}  // namespace halvern::api::multiplayer
namespace halvern::relay::server {
class ServerState;
class ServerNetworkedEntityState;
class PlayerApiBindings;
class PeerManager;
class NetworkMetricsCollector;
}  // namespace halvern::relay::server

namespace halvern::relay::server::mods {

class UnifiedComponentRegistry;
class UnifiedComponentQueryEngine;
class ModEntityTree;
class ServerEventForwarder;

// What the entries reach; every reference outlives the table.
struct ModHostWorld {
  api::Store* Store = nullptr;
  const UnifiedComponentRegistry* Registry = nullptr;
  const UnifiedComponentQueryEngine* Query = nullptr;
  ModEntityTree* Tree = nullptr;
  const INetworkTime* Time = nullptr;
  IRelayServer* Relay = nullptr;
  api::multiplayer::INetworkedEntityManager* Entities = nullptr;
  ServerNetworkedEntityState* EntityState = nullptr;
  ServerState* State = nullptr;
  ServerEcsStoreBinding::CommandBufferScheduler* Scheduler = nullptr;
  api::multiplayer::ServerInternedStringIndex* Interned = nullptr;
  PlayerApiBindings* Players = nullptr;
  PeerManager* Peers = nullptr;
  NetworkMetricsCollector* Metrics = nullptr;
  ServerEventForwarder* Events = nullptr;  // none: SubscribeServerEvents and UnsubscribeServerEvents are null
  // Shape name to archetype: the core shapes and the shape bindings.
  std::function<std::optional<api::ArchetypeId>(const std::string&)> Resolver;
  std::chrono::milliseconds WorldWait{60'000};
};

class ModHostCallbacks {
 public:
  // Becomes the process's live table (InvalidOperationException when one is).
  ModHostCallbacks(ModHostWorld world, logging::Logger logger);
  // No longer live: later calls of the entries get their default results.
  // Returns once no call is inside an entry; must not run inside one.
  ~ModHostCallbacks();
  ModHostCallbacks(const ModHostCallbacks&) = delete;
  ModHostCallbacks& operator=(const ModHostCallbacks&) = delete;

  HostInitParams Table() const;

  const ModHostWorld& World() const noexcept { return world_; }
  const logging::Logger& Logger() const noexcept { return logger_; }
  // One Warning per entry and second, with the count of those left out.
  void LogFailure(ModHostEntry entry, const std::exception* ex, std::string_view reason) const;
  // An entry's own lines about a mod's mistake: about one per second and line.
  logging::LimitedLog Limited(ModHostEntry entry) const noexcept {
    return logging::LimitedLog(logger_, limiter_, static_cast<std::uint64_t>(entry));
  }

  // The RPC handler table: one server-side wrapper per mod handler, with its
  // registrations not yet removed, in all and by message code (a removal for
  // a code the handler is not registered under changes nothing).
  struct RpcEntry {
    ServerRpcHandlerPtr Wrapper;
    int Count = 0;
    std::unordered_map<std::uint16_t, int> Codes;
  };
  std::unordered_map<interop::ServerRpcHandlerDelegate, RpcEntry>& RpcHandlers() noexcept { return rpc_; }

 private:
  ModHostWorld world_;
  logging::Logger logger_;
  mutable logging::LogRateLimiter limiter_;
  std::unordered_map<interop::ServerRpcHandlerDelegate, RpcEntry> rpc_;
};

}  // namespace halvern::relay::server::mods
