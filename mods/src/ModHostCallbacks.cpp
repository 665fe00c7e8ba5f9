/*
 * Gives mods a table of plain C functions through which they read and change the server's world.
 * Entries run inside Guard, which leases the one live table, turns exceptions into log lines and
 * answers a fallback value. Those that touch world state mostly go on through OnWorld, which runs
 * a stateless lambda on the loop thread while the caller waits. The constructor publishes the
 * table and Table fills in the function pointers. The destructor unpublishes it, cuts waiting
 * calls short and returns once no entry is in flight.
 */
#include "halvern/mods/ModHostCallbacks.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>

#include "halvern/api/Store.hpp"
#include "halvern/mods/ModEntityTree.hpp"
#include "halvern/mods/ServerEventForwarder.hpp"
#include "halvern/mods/UnifiedComponentQueryEngine.hpp"
#include "halvern/mods/UnifiedComponentRegistry.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/InternedStrings.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/network/NetworkMetrics.hpp"
#include "halvern/server/network/PeerManager.hpp"
#include "halvern/server/network/PlayerApiBindings.hpp"
#include "halvern/server/world/ServerNetworkedEntityState.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server::mods {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using interop::RawEntity;

namespace {

// Set from null by the constructor and back to null by the destructor, both by compare-exchange,
// so at most one table is live in the process.
std::atomic<ModHostCallbacks*> g_live{nullptr};
// Calls inside an entry now. The table is taken down only once none is left,
// so no entry holds it across a wait while it is destroyed.
std::atomic<int> g_in_flight{0};
// Set while the table is taken down: calls waiting for the loop thread stop
// waiting (withdrawn, or awaited when already under way).
std::atomic<bool> g_stopping{false};
// How often a call waiting for the loop thread looks at g_stopping.
constexpr std::chrono::milliseconds kStopPoll{10};

// The live table for the length of one entry call, or none. Counted before
// the table is read, so a destructor that has unpublished it sees the call.
class Lease {
 public:
  Lease() noexcept {
    // The count goes up before the pointer is read, while the destructor clears the pointer before
    // it reads the count. With both sides sequentially consistent, either this call sees null or
    // the destructor sees the call. Swapping the two steps, or weakening the order, would let both
    // miss each other.
    g_in_flight.fetch_add(1, std::memory_order_seq_cst);
    host_ = g_live.load(std::memory_order_seq_cst);
  }
  ~Lease() {
    // fetch_sub returns the value before the subtraction, so 1 means that the count is now zero.
    // The destructor waits for zero alone, so going from 3 to 2 wakes nobody.
    if (g_in_flight.fetch_sub(1, std::memory_order_seq_cst) == 1) g_in_flight.notify_all();
  }
  // A copy would lower the count twice for a single increment.
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ModHostCallbacks* Host() const noexcept { return host_; }

 private:
  ModHostCallbacks* host_ = nullptr;
};

// A mod's mistake reported by value, with its reason for the log.
struct Refused {
  // The pointer is kept as it is, so it must outlive the throw; the callers in this file pass
  // string literals.
  const char* reason;
};

RawEntity Raw(const ecs::Entity& e) { return {e.Id(), e.Revision(), 0}; }

// Runs f(host) with everything caught; `fallback` when no table is live or f fails.
template <class R, class F>
R Guard(ModHostEntry entry, R fallback, F&& f) noexcept {
  // Declared first and so destroyed last: the table stays leased while the handlers below log
  // through it.
  const Lease lease;
  ModHostCallbacks* host = lease.Host();
  if (host == nullptr) return fallback;
  // Refused is not a std::exception and needs its own handler. TimeoutException is one, so its
  // handler has to stand before the general one to give its own reason.
  try {
    return f(*host);
  } catch (const Refused& r) {
    host->LogFailure(entry, nullptr, r.reason);
  } catch (const TimeoutException& ex) {
    host->LogFailure(entry, &ex, "the world thread did not answer in time");
  } catch (const std::exception& ex) {
    host->LogFailure(entry, &ex, ex.what());
  } catch (...) {
    host->LogFailure(entry, nullptr, "unknown error");
  }
  return fallback;
}

template <class F>
void GuardVoid(ModHostEntry entry, F&& f) noexcept {
  // A dummy 0 lets void entries share Guard; whatever f returns is dropped, and the mod learns of
  // a failure only through the log.
  Guard(entry, 0, [&](ModHostCallbacks& h) {
    f(h);
    return 0;
  });
}

// One call carried to the loop thread. A caller that stops waiting withdraws
// the call if it has not begun, and otherwise waits for it to end: the work
// never runs after its caller has returned, so it may use the caller's
// pointers, and nothing the caller was told failed happens later.
template <class R>
class WorldCall {
 public:
  // On the loop thread: false when the caller has withdrawn the call.
  bool Begin() {
    // The lock settles the race with a caller that gives up. Whichever of Begin and
    // AwaitOrWithdraw gets it first decides whether the work runs.
    std::lock_guard lock(mutex_);
    if (state_ == kWithdrawn) return false;
    state_ = kRunning;
    return true;
  }
  template <class G>
  void Run(G&& work) {
    // The work runs without the lock, so the caller can keep checking its deadline meanwhile. The
    // result or the exception is stored before kDone is set under the lock, so a caller that has
    // seen kDone can read either one without further locking.
    try {
      if constexpr (std::is_void_v<R>) {
        work();
      } else {
        value_.emplace(work());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    state_ = kDone;
    done_.notify_all();
  }
  // On the caller's thread: waits until the call has ended, `wait` has
  // passed or the table is being taken down. False when the call was
  // withdrawn before it began; true once it has ended.
  bool AwaitOrWithdraw(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mutex_);
    while (state_ != kDone && !g_stopping.load(std::memory_order_acquire)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // Sleeps for the shorter of the time left and the poll interval. With nothing done, a wait
      // of 25 ms is taken in steps of about 10, 10 and 5 ms, and a shutdown is noticed at the next
      // step instead of at the deadline.
      done_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kStopPoll));
    }
    // Still holding the lock, so the loop thread cannot begin the call between this test and the
    // withdrawal.
    if (state_ == kQueued) {
      state_ = kWithdrawn;
      return false;
    }
    // No deadline applies here: work that has begun may be using the caller's pointers, so the
    // caller stays until it ends, even beyond `wait`.
    done_.wait(lock, [&] { return state_ == kDone; });
    return true;
  }
  // Valid only after AwaitOrWithdraw has returned true, and only once, because the value is moved
  // out. An exception from the loop thread is thrown again here, on the caller's thread, where
  // Guard logs it under the right entry.
  R Take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  // A call goes from kQueued to kRunning to kDone, or from kQueued to kWithdrawn. The last two are
  // final.
  enum State { kQueued, kRunning, kDone, kWithdrawn };
  std::mutex mutex_;
  std::condition_variable done_;
  State state_ = kQueued;
  // An optional cannot hold void, so a char stands in for it. For other types the optional stays
  // empty until the work has produced a value, and R needs no default constructor.
  std::conditional_t<std::is_void_v<R>, char, std::optional<R>> value_;
  std::exception_ptr error_;
};

// Runs fn(world, args...) on the loop thread and returns its result: at once
// on the loop thread (or while the scheduler is unbound), otherwise carried
// there and awaited for the world wait. fn is stateless; when it runs late it
// finds the live table anew.
template <class F, class... Args>
auto OnWorld(ModHostCallbacks& host, F fn, Args... args) {
  using R = decltype(fn(host.World(), args...));
  auto& scheduler = *host.World().Scheduler;
  // Running directly is needed here, not just quicker: the loop thread would otherwise wait for
  // work that only it can run.
  if (scheduler.IsOnOwnerThread()) return fn(host.World(), args...);
  // Shared with the queue, since a withdrawn call is still queued after the caller has left, and
  // Begin must be able to read its state then.
  auto call = std::make_shared<WorldCall<R>>();
  scheduler.Schedule(
      [fn](ecs::CommandBuffer&, const std::shared_ptr<WorldCall<R>>& c, const Args&... a) {
        if (!c->Begin()) return;
        c->Run([&]() -> R {
          // The table is looked up again because it may have been unpublished while the call was
          // queued. The exception travels back through Run and Take, so the waiting caller gets
          // its entry's fallback.
          ModHostCallbacks* live = g_live.load(std::memory_order_acquire);
          if (live == nullptr) throw InvalidOperationException("The mod host is gone.");
          return fn(live->World(), a...);
        });
      },
      call, args...);
  const auto wait = host.World().WorldWait;
  // False means that the work did not run and will not run later. A withdrawal because of shutdown
  // is reported with the same exception as one for lack of time.
  if (!call->AwaitOrWithdraw(wait)) throw scheduler.MakeTimeoutException(static_cast<int>(wait.count()));
  return call->Take();
}

// The Refused thrown here ends in Guard, which logs the reason and answers the entry's fallback.
void Require(bool condition, const char* reason) {
  if (!condition) throw Refused{reason};
}

// Alive, and of the handle's revision when asked.
bool Alive(const ModHostWorld& w, RawEntity e, bool match_revision, ecs::Entity& out) {
  ecs::EntityStore& store = w.Store->EntityStore();
  // The range is tested before GetNode, as the id comes from the mod and indexes the node table.
  // Without match_revision any entity now holding the id passes: if node 7 is at revision 3, the
  // handle {7, 2} passes, while with match_revision it fails.
  if (e.id <= 0 || e.id >= store.NodeCount()) return false;
  const ecs::EntityNode& node = store.GetNode(e.id);
  if (node.archetype == nullptr) return false;
  if (match_revision && node.revision != e.revision) return false;
  out = store.GetEntityById(e.id);
  return !out.IsNull();
}

api::ArchetypeId Archetype(const ModHostWorld& w, std::uint8_t archetype) {
  // Archetype ids count up from 0, so with five archetypes 0 to 4 pass and 5 is refused.
  Require(archetype < w.Store->ArchetypeCount(), "unknown archetype");
  return api::ArchetypeId(archetype);
}

// The separate flag keeps "no owner" apart from an owner whose id is 0.
std::optional<PlayerId> Owner(std::uint8_t has, std::uint16_t owner) {
  return has ? std::optional<PlayerId>(PlayerId(owner)) : std::nullopt;
}

std::string Text(const native::NativeString256& s) {
  // The length byte comes from the mod, so it is tested before ToString reads that many
  // characters: 254 passes, 255 is refused.
  Require(s.Length() <= 254, "malformed string");
  return s.ToString();
}

RawEntity ScopeEntityOrDefault(const ModHostWorld&, const logging::Logger& log,
                               const std::function<ecs::Entity()>& factory) {
  // Caught here and not left to Guard, so the warning says that a scope entity call failed.
  // Anything that is not a std::exception still goes on to Guard.
  try {
    return Raw(factory());
  } catch (const std::exception& ex) {
    log.Warning(ex, "Server-side mod scope entity call failed, the mod gets an exception instead");
    return RawEntity{};
  }
}

std::vector<std::int32_t> Ids(const interop::ComponentIdList& list) {
  if (!list.IsCreated()) throw InvalidOperationException("NativeList is not created");
  // The list crosses by value from the mod: its count is the mod's word.
  Require(list.Count() >= 0 && list.Count() <= list.Capacity(),
          "a component list with a negative count or one past its capacity");
  // The ids are copied, so the loop thread works on its own vector and not on the mod's list. A
  // count of 0 gives an empty vector.
  return {list.Data(), list.Data() + list.Count()};
}

// The mod's handler with the 32-bit header: the code in the low half, the sender in the high half.
void CallRpcHandler(interop::ServerRpcHandlerDelegate mod, const ServerEventHeader& header,
                    const std::uint8_t* data, std::int32_t size) {
  // Code 0x0102 from sender 3 becomes 0x00030102. The sender is widened to 32 bits before the
  // shift so that its bits land in the upper half.
  const std::uint32_t packed = header.EventCode | (static_cast<std::uint32_t>(header.Sender.Value()) << 16);
  // Mod handlers are called from the relay or the scheduler, not through Guard, so exceptions are
  // stopped and logged here.
  try {
    mod(packed, data, size);
  } catch (const std::exception& ex) {
    logging::GetLogger("Halvern.Relay.Server.Mods.ModHostInitializer")
        .Error(ex, "Error while calling Rpc handler");
  } catch (...) {
    logging::GetLogger("Halvern.Relay.Server.Mods.ModHostInitializer")
        .Error("Error while calling Rpc handler");
  }
}

// The server-side handler for one mod handler: it serves every code the mod
// handler is registered under. On the loop thread with no hold it calls the
// mod with the reader's bytes as they are; otherwise it schedules the call
// with a copy of them, since the reader lives only for this call.
ServerRpcHandlerPtr RpcWrapper(interop::ServerRpcHandlerDelegate mod,
                               ServerEcsStoreBinding::CommandBufferScheduler* scheduler) {
  return std::make_shared<const ServerRpcHandler>(
      [mod, scheduler](const ServerEventHeader& header, transport::NetDataReader& reader) {
        const int size = reader.AvailableBytes();
        // Starts at the reader's position, not at the start of its buffer, so the mod sees only
        // what is still unread.
        const std::uint8_t* data = size > 0 ? reader.RawData() + reader.Position() : nullptr;
        if (scheduler->IsOnOwnerThread() && scheduler->HoldCount() <= 0) {
          CallRpcHandler(mod, header, data, size);
          return;
        }
        scheduler->Schedule(
            [mod](ecs::CommandBuffer&, const ServerEventHeader& hdr, const std::vector<std::uint8_t>& bytes) {
              // An empty vector may have a non-null data pointer. Passing null keeps an empty
              // message the same for the mod whether it was scheduled or delivered at once.
              CallRpcHandler(mod, hdr, bytes.empty() ? nullptr : bytes.data(),
                             static_cast<std::int32_t>(bytes.size()));
            },
            header, std::vector<std::uint8_t>(data, data + std::max(size, 0)));
      });
}

// A networked entity in the scope of an area or cell entry; the all-zero
// entity, after the warning naming the id, when there is no such entry.
template <class Entry, class Id>
RawEntity CreateInEntryScope(const ModHostWorld& w, const Entry* entry, std::string_view missing,
                             const Id& id, std::uint8_t archetype, std::uint8_t has_owner,
                             std::uint16_t owner) {
  // The caller looks the entry up in the same loop-thread call, so the pointer is used before
  // other scheduled work can change the state.
  if (entry == nullptr) {
    logging::GetLogger("Halvern.Relay.Server.Mods.ModHostInitializer").Warning(missing, id);
    return RawEntity{};
  }
  return Raw(
      w.Entities
          ->CreateNetworkedEntity(Archetype(w, archetype), {}, entry->ScopeEntity, Owner(has_owner, owner))
          .entity);
}

}  // namespace

extern "C" {

// Answers on the calling thread, without a trip to the loop. A 0 can also mean that no mod host is
// live.
static std::uint32_t HalvernModGetCurrentTime() {
  return Guard(ModHostEntry::GetCurrentTime, 0u,
               [](ModHostCallbacks& h) { return h.World().Time->GetCurrentTime(); });
}

// The query and component entries run on the loop thread as well: the loop
// adds archetypes and moves rows, and the engine's walks take no lock. From
// another thread the mod's callbacks are called on the loop thread while the
// caller waits.
static void HalvernModQuery(const std::int32_t* ids, std::int32_t n, interop::ChunkCallback cb) {
  GuardVoid(ModHostEntry::Query, [&](ModHostCallbacks& h) {
    // A null id list is accepted only together with a count of 0.
    Require(cb != nullptr && (ids != nullptr || n == 0), "null pointer");
    OnWorld(
        h,
        [](const ModHostWorld& w, const std::int32_t* i, std::int32_t count, interop::ChunkCallback c) {
          w.Query->QueryChunks(i, count, c);
        },
        ids, n, cb);
  });
}

static RawEntity HalvernModCreateNetworkedEntity(std::uint8_t archetype, std::uint8_t has,
                                                 std::uint16_t owner) {
  // The all-zero entity is the failure answer. Alive rejects ids of 0 and below, so a mod that
  // passes it back to an entry using that check gets a refusal, not some other entity.
  return Guard(ModHostEntry::CreateNetworkedEntity, RawEntity{}, [&](ModHostCallbacks& h) {
    return OnWorld(
        h,
        [](const ModHostWorld& w, std::uint8_t a, std::uint8_t has_owner, std::uint16_t o) {
          return Raw(w.Entities->CreateNetworkedEntity(Archetype(w, a), {}, std::nullopt, Owner(has_owner, o))
                         .entity);
        },
        archetype, has, owner);
  });
}

static RawEntity HalvernModCreateNetworkedPlayerEntity(std::uint8_t archetype, std::uint16_t player,
                                                       std::uint8_t has, std::uint16_t owner) {
  return Guard(ModHostEntry::CreateNetworkedPlayerEntity, RawEntity{}, [&](ModHostCallbacks& h) {
    return OnWorld(
        h,
        [](const ModHostWorld& w, std::uint8_t a, std::uint16_t p, std::uint8_t has_owner, std::uint16_t o) {
          auto e = w.EntityState->CreateNetworkedPlayerEntity(Archetype(w, a), PlayerId(p), {},
                                                              Owner(has_owner, o));
          // A player entity that could not be made comes back as an empty optional, which becomes
          // the all-zero entity without a log line here.
          return e ? Raw(*e) : RawEntity{};
        },
        archetype, player, has, owner);
  });
}

static RawEntity HalvernModCreateNetworkedAreaEntity(std::uint8_t archetype, AreaId area, std::uint8_t has,
                                                     std::uint16_t owner) {
  return Guard(ModHostEntry::CreateNetworkedAreaEntity, RawEntity{}, [&](ModHostCallbacks& h) {
    return OnWorld(
        h,
        [](const ModHostWorld& w, std::uint8_t a, const AreaId& id, std::uint8_t has_owner, std::uint16_t o) {
          return CreateInEntryScope(
              w, w.State->TryGetAreaEntry(id),
              "Attempted to create a networked entity in area {AreaId} but the area does not exist.", id, a,
              has_owner, o);
        },
        archetype, area, has, owner);
  });
}

static RawEntity HalvernModCreateNetworkedCellEntity(std::uint8_t archetype, FullCellId cell,
                                                     std::uint8_t has, std::uint16_t owner) {
  return Guard(ModHostEntry::CreateNetworkedCellEntity, RawEntity{}, [&](ModHostCallbacks& h) {
    return OnWorld(
        h,
        [](const ModHostWorld& w, std::uint8_t a, const FullCellId& id, std::uint8_t has_owner,
           std::uint16_t o) {
          return CreateInEntryScope(
              w, w.State->TryGetCellEntry(id),
              "Attempted to create a networked entity in cell {CellId} but the cell does not exist.", id, a,
              has_owner, o);
        },
        archetype, cell, has, owner);
  });
}

static RawEntity HalvernModCreateLocalEntity(std::uint8_t archetype) {
  return Guard(ModHostEntry::CreateLocalEntity, RawEntity{}, [&](ModHostCallbacks& h) {
    // Goes straight to the store and not through the networked entity manager, which is why there
    // is no owner to pass.
    return OnWorld(
        h, [](const ModHostWorld& w, std::uint8_t a) { return Raw(w.Store->CreateEntity(Archetype(w, a))); },
        archetype);
  });
}

// The liveness check and the deletion run together on the loop thread, so
// nothing reads the store while the loop changes it.
static std::int32_t HalvernModDeleteNetworkedEntity(RawEntity entity, std::uint8_t match_revision) {
  return Guard(ModHostEntry::DeleteNetworkedEntity, 0, [&](ModHostCallbacks& h) {
    return OnWorld(
        h,
        [](const ModHostWorld& w, RawEntity e, std::uint8_t match) -> std::int32_t {
          ecs::Entity live;
          // A stale handle is no error: it answers 0 without a log line. Since a refused deletion
          // and a failed call answer 0 too, only 1 tells the mod something definite.
          if (!Alive(w, e, match != 0, live)) return 0;
          return w.Entities->TryDeleteEntity(e.id) ? 1 : 0;
        },
        entity, match_revision);
  });
}

static std::int32_t HalvernModDeleteEntityTree(RawEntity entity, std::uint8_t match_revision) {
  return Guard(ModHostEntry::DeleteEntityTree, 0, [&](ModHostCallbacks& h) {
    return OnWorld(
        h,
        [](const ModHostWorld& w, RawEntity e, std::uint8_t match) -> std::int32_t {
          ecs::Entity live;
          if (!Alive(w, e, match != 0, live)) return 0;
          // Answers the number of entities deleted, not a flag: a root with three descendants
          // gives 4 when all of them go.
          return w.Tree->DeleteTree(e.id);
        },
        entity, match_revision);
  });
}

static std::int32_t HalvernModSetParent(std::int32_t child, std::int32_t parent) {
  // The fallback equals the tree's own answer for a dead child or parent, so the mod has one value
  // to test.
  return Guard(ModHostEntry::SetParent, -1, [&](ModHostCallbacks& h) {
    return OnWorld(
        h, [](const ModHostWorld& w, std::int32_t c, std::int32_t p) { return w.Tree->SetParent(c, p); },
        child, parent);
  });
}

// The tree reads go to the loop thread too: the tree has no lock of its own.
static std::int32_t HalvernModGetParent(std::int32_t child) {
  // 0 stands for no parent, a dead child and a failed call alike.
  return Guard(ModHostEntry::GetParent, 0, [&](ModHostCallbacks& h) {
    return OnWorld(
        h, [](const ModHostWorld& w, std::int32_t c) { return w.Tree->GetParent(c); }, child);
  });
}

// Results that go to the mod's memory are written on the caller's thread.
static std::int32_t HalvernModGetChildren(std::int32_t parent, std::int32_t* buffer, std::int32_t capacity) {
  return Guard(ModHostEntry::GetChildren, 0, [&](ModHostCallbacks& h) {
    Require(capacity >= 0 && (buffer != nullptr || capacity == 0), "null buffer or negative capacity");
    auto children = OnWorld(
        h,
        [](const ModHostWorld& w, std::int32_t p) {
          // The first call has no buffer and only counts; the second fills a vector of that size.
          // Both run in one loop-thread call, so the number of children cannot change in between.
          std::vector<std::int32_t> ids(
              static_cast<std::size_t>(std::max(w.Tree->GetChildren(p, nullptr, 0), 0)));
          w.Tree->GetChildren(p, ids.data(), static_cast<std::int32_t>(ids.size()));
          return ids;
        },
        parent);
    const auto n = static_cast<std::int32_t>(children.size());
    // A buffer that is too small is left untouched, and the count still goes back. With 8 children
    // and room for 4, the mod gets 8 and can call again with a larger buffer.
    if (n <= capacity && n > 0) std::memcpy(buffer, children.data(), children.size() * sizeof(std::int32_t));
    return n;
  });
}

static void HalvernModGetComponentSlot(RawEntity entity, std::uint8_t match, std::int32_t type,
                                       interop::ComponentSlot* slot) {
  // The slot is cleared before the trip to the loop thread, so after a failed or timed-out call
  // the mod finds an empty slot and not what an earlier call left there.
  GuardVoid(ModHostEntry::GetComponentSlot, [&](ModHostCallbacks& h) {
    Require(slot != nullptr, "null slot");
    *slot = interop::ComponentSlot{};
    OnWorld(
        h,
        [](const ModHostWorld& w, RawEntity e, std::uint8_t m, std::int32_t t, interop::ComponentSlot* out) {
          w.Query->GetComponentSlot(e, m, t, out);
        },
        entity, match, type, slot);
  });
}

static std::uint8_t HalvernModSetComponent(RawEntity entity, std::uint8_t match, std::int32_t type,
                                           const void* data, std::int32_t size) {
  return Guard(ModHostEntry::SetComponent, std::uint8_t{0}, [&](ModHostCallbacks& h) {
    // Data must not be null even when the size is 0, unlike in SendToOne.
    Require(data != nullptr && size >= 0, "null data or negative size");
    return OnWorld(
        h,
        [](const ModHostWorld& w, RawEntity e, std::uint8_t m, std::int32_t t, const void* d,
           std::int32_t n) { return w.Query->SetComponent(e, m, t, d, n); },
        entity, match, type, data, size);
  });
}

static std::uint8_t HalvernModFindByIndex(std::int32_t type, const void* value, std::int32_t size,
                                          RawEntity* found) {
  return Guard(ModHostEntry::FindByIndex, std::uint8_t{0}, [&](ModHostCallbacks& h) {
    Require(value != nullptr && found != nullptr && size >= 0, "null pointer or negative size");
    *found = RawEntity{};
    // The key is read with its own size: a smaller buffer would be read past its end.
    const UnifiedComponentRegistry::Entry& component = h.World().Registry->GetEntry(type);
    // A component without an index has no key size to compare with, so it passes this test and the
    // lookup itself gives the answer.
    Require(component.FindIndexed == nullptr || size == component.KeySize,
            "the value's size is not the index key's");
    return OnWorld(
        h,
        [](const ModHostWorld& w, std::int32_t t, const void* v, std::int32_t n, RawEntity* out) {
          return w.Query->FindByIndex(t, v, n, out);
        },
        type, value, size, found);
  });
}

static void HalvernModQueryInScope(const std::int32_t* ids, std::int32_t n, RawEntity scope,
                                   interop::EntityListCallback cb) {
  GuardVoid(ModHostEntry::QueryInScope, [&](ModHostCallbacks& h) {
    Require(cb != nullptr && (ids != nullptr || n == 0), "null pointer");
    OnWorld(
        h,
        [](const ModHostWorld& w, const std::int32_t* i, std::int32_t count, RawEntity s,
           interop::EntityListCallback c) { w.Query->QueryInScope(i, count, s, c); },
        ids, n, scope, cb);
  });
}

static RawEntity HalvernModCreateLocalEntityInScope(std::uint8_t archetype, RawEntity scope) {
  return Guard(ModHostEntry::CreateLocalEntityInScope, RawEntity{}, [&](ModHostCallbacks& h) {
    return OnWorld(
        h,
        [](const ModHostWorld& w, std::uint8_t a, RawEntity s) {
          ecs::Entity live;
          // The scope handle must match its revision, whatever the caller asks elsewhere. Testing
          // it before the entity is created means that a stale scope leaves no unscoped entity
          // behind.
          if (!Alive(w, s, true, live)) return RawEntity{};
          ecs::Entity made = w.Store->CreateEntity(Archetype(w, a));
          // Adding a component can move the entity to another row, so it is addressed by id and
          // not by a row looked up earlier.
          w.Store->EntityStore().AddComponent(made.Id(), mp::InScopeComponent{live});
          return Raw(made);
        },
        archetype, scope);
  });
}

static RawEntity HalvernModCreateNetworkedEntityInScope(std::uint8_t archetype, RawEntity scope,
                                                        std::uint8_t has, std::uint16_t owner) {
  return Guard(ModHostEntry::CreateNetworkedEntityInScope, RawEntity{}, [&](ModHostCallbacks& h) {
    return OnWorld(
        h,
        [](const ModHostWorld& w, std::uint8_t a, RawEntity s, std::uint8_t has_owner, std::uint16_t o) {
          ecs::Entity live;
          if (!Alive(w, s, true, live)) return RawEntity{};
          // Creation gets no scope; it is attached right after as a component. Both steps belong
          // to one loop-thread call, so no other scheduled work runs between them.
          ecs::Entity made =
              w.Entities->CreateNetworkedEntity(Archetype(w, a), {}, std::nullopt, Owner(has_owner, o))
                  .entity;
          w.Store->EntityStore().AddComponent(made.Id(), mp::InScopeComponent{live});
          return Raw(made);
        },
        archetype, scope, has, owner);
  });
}

static std::uint8_t HalvernModIsEntityAlive(RawEntity entity, std::uint8_t match) {
  return Guard(ModHostEntry::IsEntityAlive, std::uint8_t{0}, [&](ModHostCallbacks& h) {
    return OnWorld(
        h, [](const ModHostWorld& w, RawEntity e, std::uint8_t m) { return w.Query->IsEntityAlive(e, m); },
        entity, match);
  });
}

static std::uint8_t HalvernModTryGetAreaScopeEntity(AreaId area, RawEntity* out) {
  return Guard(ModHostEntry::TryGetAreaScopeEntity, std::uint8_t{0}, [&](ModHostCallbacks& h) {
    Require(out != nullptr, "null result pointer");
    *out = RawEntity{};
    // The result travels back by value and is stored through the mod's pointer on the caller's
    // thread. Since that memory was cleared first, a missing area or a failed call leaves the
    // all-zero entity there along with the answer 0.
    auto found = OnWorld(
        h,
        [](const ModHostWorld& w, const AreaId& id) {
          const ServerState::AreaEntry* entry = w.State->TryGetAreaEntry(id);
          return entry ? Raw(entry->ScopeEntity) : RawEntity{};
        },
        area);
    *out = found;
    return static_cast<std::uint8_t>(interop::IsNoEntity(found) ? 0 : 1);
  });
}

static RawEntity HalvernModCreateAreaScopeEntity(AreaId area) {
  return Guard(ModHostEntry::CreateAreaScopeEntity, RawEntity{}, [&](ModHostCallbacks& h) {
    return OnWorld(
        h,
        [](const ModHostWorld& w, const AreaId& id) {
          return ScopeEntityOrDefault(
              w, logging::GetLogger("Halvern.Relay.Server.Mods.ModHostInitializer"), [&] {
                auto result = w.State->TryCreateAreaScopeEntity(id);
                // An area that already has its scope entity counts as a failure:
                // ScopeEntityOrDefault logs this exception and answers the all-zero entity. A mod
                // that only wants the existing one should ask TryGetAreaScopeEntity.
                if (!result.Created)
                  throw InvalidOperationException("Area entity for " + id.ToString() +
                                                  " already exists. Cannot create a duplicate.");
                return result.Entry->ScopeEntity;
              });
        },
        area);
  });
}

static std::uint8_t HalvernModTryGetCellScopeEntity(FullCellId cell, RawEntity* out) {
  return Guard(ModHostEntry::TryGetCellScopeEntity, std::uint8_t{0}, [&](ModHostCallbacks& h) {
    Require(out != nullptr, "null result pointer");
    *out = RawEntity{};
    auto found = OnWorld(
        h,
        [](const ModHostWorld& w, const FullCellId& id) {
          const ServerState::CellEntry* entry = w.State->TryGetCellEntry(id);
          return entry ? Raw(entry->ScopeEntity) : RawEntity{};
        },
        cell);
    *out = found;
    return static_cast<std::uint8_t>(interop::IsNoEntity(found) ? 0 : 1);
  });
}

static RawEntity HalvernModCreateCellScopeEntity(FullCellId cell) {
  return Guard(ModHostEntry::CreateCellScopeEntity, RawEntity{}, [&](ModHostCallbacks& h) {
    return OnWorld(
        h,
        [](const ModHostWorld& w, const FullCellId& id) {
          return ScopeEntityOrDefault(w, logging::GetLogger("Halvern.Relay.Server.Mods.ModHostInitializer"),
                                      [&] { return w.State->CreateCellScopeEntity(id); });
        },
        cell);
  });
}

static std::uint8_t HalvernModTryGetEntityCell(std::int32_t entity_id, FullCellId* out) {
  return Guard(ModHostEntry::TryGetEntityCell, std::uint8_t{0}, [&](ModHostCallbacks& h) {
    Require(out != nullptr, "null result pointer");
    // Clears raw bytes, padding included, so a failed call leaves nothing of the buffer's former
    // content.
    std::memset(static_cast<void*>(out), 0, sizeof(*out));
    auto found = OnWorld(
        h,
        [](const ModHostWorld& w, std::int32_t id) -> std::optional<FullCellId> {
          ecs::EntityStore& store = w.Store->EntityStore();
          // Only an id is given, with no revision, so the answer is for whichever entity holds
          // that id now.
          if (id <= 0 || id >= store.NodeCount() || store.GetNode(id).archetype == nullptr)
            return std::nullopt;
          ecs::Entity e = store.GetEntityById(id);
          if (e.IsNull() || !e.HasComponent<mp::InScopeComponent>()) return std::nullopt;
          // The cell is stored on the scope entity, not on the entity asked about. The path is
          // entity, its InScopeComponent, the scope entity, its CellScopeComponent, and a gap
          // anywhere on it answers 0. An entity scoped to something other than a cell ends at the
          // last step.
          ecs::Entity scope = e.GetComponent<mp::InScopeComponent>().Scope;
          if (scope.IsNull() || !scope.HasComponent<mp::CellScopeComponent>()) return std::nullopt;
          return scope.GetComponent<mp::CellScopeComponent>().Cell();
        },
        entity_id);
    if (!found) return std::uint8_t{0};
    *out = *found;
    return std::uint8_t{1};
  });
}

static std::uint8_t HalvernModTryGetEntityScope(RawEntity entity, RawEntity* out) {
  return Guard(ModHostEntry::TryGetEntityScope, std::uint8_t{0}, [&](ModHostCallbacks& h) {
    Require(out != nullptr, "null result pointer");
    *out = RawEntity{};
    auto found = OnWorld(
        h,
        [](const ModHostWorld& w, RawEntity e) {
          ecs::Entity live;
          if (!Alive(w, e, true, live)) return RawEntity{};
          // A direct scope takes precedence. The parent area is reported only for an entity that
          // has no InScopeComponent.
          if (live.HasComponent<mp::InScopeComponent>())
            return Raw(live.GetComponent<mp::InScopeComponent>().Scope);
          if (live.HasComponent<mp::InParentAreaScopeComponent>())
            return Raw(live.GetComponent<mp::InParentAreaScopeComponent>().Area);
          return RawEntity{};
        },
        entity);
    *out = found;
    return static_cast<std::uint8_t>(interop::IsNoEntity(found) ? 0 : 1);
  });
}

static std::int32_t HalvernModGetComponentIdByName(native::NativeString256 name) {
  // Unknown names and failed calls both give a negative id. The lookup runs on the caller's
  // thread.
  return Guard(ModHostEntry::GetComponentIdByName, -1,
               [&](ModHostCallbacks& h) { return h.World().Registry->FindId(Text(name)); });
}

static std::uint8_t HalvernModIsOnWorldThread() {
  return Guard(ModHostEntry::IsOnWorldThread, std::uint8_t{0}, [](ModHostCallbacks& h) {
    // Only compares thread ids, so it answers at once from any thread. It also gives 0 when no
    // host is live.
    return static_cast<std::uint8_t>(h.World().Store->OwnerThread() == api::CurrentThread() ? 1 : 0);
  });
}

// The RPC table and the relay's handler lists change on the loop thread only.
static void HalvernModAddServerRpcMessageHandler(std::uint16_t code,
                                                 interop::ServerRpcHandlerDelegate handler) {
  GuardVoid(ModHostEntry::AddServerRpcMessageHandler, [&](ModHostCallbacks& h) {
    Require(handler != nullptr, "null handler");
    Require(code >= mp::kMinAnyCustomEvent, "not a custom message code");
    OnWorld(
        h,
        [](const ModHostWorld& w, std::uint16_t c, interop::ServerRpcHandlerDelegate mod) {
          auto& table = g_live.load(std::memory_order_acquire)->RpcHandlers();
          auto it = table.find(mod);
          // A mod handler keeps one wrapper for all its codes, since the relay is later asked to
          // remove that same pointer. Registering a handler under code A twice and under B once
          // gives Count 3, with Codes holding 2 for A and 1 for B.
          ServerRpcHandlerPtr wrapper = it != table.end() ? it->second.Wrapper : RpcWrapper(mod, w.Scheduler);
          // Counted once the relay has it, so a refusal there leaves no count behind.
          w.Relay->AddServerRpcMessageHandler(c, wrapper);
          auto& entry = table[mod];
          entry.Wrapper = std::move(wrapper);
          ++entry.Count;
          ++entry.Codes[c];
          return 0;
        },
        code, handler);
  });
}

static void HalvernModRemoveServerRpcMessageHandler(std::uint16_t code,
                                                    interop::ServerRpcHandlerDelegate handler) {
  GuardVoid(ModHostEntry::RemoveServerRpcMessageHandler, [&](ModHostCallbacks& h) {
    Require(code >= mp::kMinAnyCustomEvent, "not a custom message code");
    OnWorld(
        h,
        [](const ModHostWorld& w, std::uint16_t c, interop::ServerRpcHandlerDelegate mod) {
          ModHostCallbacks& live = *g_live.load(std::memory_order_acquire);
          auto& table = live.RpcHandlers();
          auto it = table.find(mod);
          // Not under this code counts as not registered: the relay would remove
          // nothing, and a count taken anyway would strand the handler's other
          // registrations where no removal reaches them.
          if (it == table.end() || !it->second.Codes.contains(c)) {
            live.Limited(ModHostEntry::RemoveServerRpcMessageHandler)
                .Error("Attempted to remove a server RPC handler that was not registered");
            return 0;
          }
          // The wrapper is still needed for the relay, so the counts are lowered afterwards. From
          // 2 for A and 1 for B, removing A once leaves 1 and 1 with Count 2. When Count reaches
          // zero the entry goes, and a later registration makes a new wrapper.
          w.Relay->RemoveServerRpcMessageHandler(c, it->second.Wrapper);
          auto under = it->second.Codes.find(c);
          if (--under->second == 0) it->second.Codes.erase(under);
          if (--it->second.Count == 0) table.erase(it);
          return 0;
        },
        code, handler);
  });
}

static void HalvernModSendToOne(std::uint16_t player, const std::uint8_t* data, std::int32_t size,
                                std::uint8_t delivery) {
  GuardVoid(ModHostEntry::SendToOne, [&](ModHostCallbacks& h) {
    Require(size >= 0, "negative size");
    Require(data != nullptr || size == 0, "null data");
    // Tested before the cast below, as a byte from the mod could otherwise become an enum value
    // that has no name.
    Require(delivery <= static_cast<std::uint8_t>(DeliveryMethod::Unreliable), "unknown delivery method");
    transport::NetDataWriter writer(false, size);
    writer.Put(std::span<const std::uint8_t>(data, static_cast<std::size_t>(size)));
    h.World().Relay->SendToOne(PlayerId(player), writer, static_cast<DeliveryMethod>(delivery));
  });
}

static void HalvernModNameMessageCode(std::uint16_t code, native::NativeString256 name) {
  GuardVoid(ModHostEntry::NameMessageCode,
            [&](ModHostCallbacks& h) { h.World().Metrics->RegisterCodeName(code, Text(name)); });
}

// A failure answers 0: never a new archetype's id, since the server registers
// its own archetypes before any mod starts.
static std::uint8_t HalvernModRegisterArchetype(native::NativeString256 name, interop::ComponentIdList list) {
  return Guard(ModHostEntry::RegisterArchetype, std::uint8_t{0}, [&](ModHostCallbacks& h) {
    // Text and Ids are evaluated on the caller's thread, so a malformed name or list is refused
    // before anything is queued, and the loop thread works on copies.
    return OnWorld(
        h,
        [](const ModHostWorld& w, const std::string& text, const std::vector<std::int32_t>& ids) {
          api::ArchetypeBuilder builder;
          for (std::int32_t id : ids) w.Registry->AddToBuilder(builder, id);
          if (text.empty()) return w.Store->RegisterArchetype(std::move(builder)).Value();
          // A taken name does not fail the call. The mod still gets a new archetype of its own,
          // not the id of the existing one, only without a name.
          if (auto existing = w.Store->GetId(text)) {
            logging::GetLogger("Halvern.Relay.Server.Mods.ModHostInitializer")
                .Error(
                    "Mod archetype name '{Name}' is already registered as {Existing}; registering it "
                    "unnamed, so "
                    "its entities will not be saved. Namespace mod archetype names, e.g. \"MyMod:Chest\".",
                    text, *existing);
            return w.Store->RegisterArchetype(std::move(builder)).Value();
          }
          return w.Store->RegisterArchetype(text, std::move(builder)).Value();
        },
        Text(name), Ids(list));
  });
}

static void HalvernModModifyArchetype(std::uint8_t archetype, interop::ComponentIdList list) {
  GuardVoid(ModHostEntry::ModifyArchetype, [&](ModHostCallbacks& h) {
    OnWorld(
        h,
        [](const ModHostWorld& w, std::uint8_t a, const std::vector<std::int32_t>& ids) {
          // The builder callback adds components and takes none away, so the archetype keeps what
          // it already had.
          w.Store->ModifyArchetype(Archetype(w, a), [&](api::ArchetypeBuilder& builder) {
            for (std::int32_t id : ids) w.Registry->AddToBuilder(builder, id);
          });
          return 0;
        },
        archetype, Ids(list));
  });
}

static std::int32_t HalvernModResolveArchetype(native::NativeString256 shape) {
  return Guard(ModHostEntry::ResolveArchetype, -1, [&](ModHostCallbacks& h) {
    return OnWorld(
        h,
        [](const ModHostWorld& w, const std::string& text) -> std::int32_t {
          // The resolver, when set, goes first because it understands shape names; the store's own
          // names come second. The failure value is -1 because 0 is a valid archetype id.
          if (w.Resolver)
            if (auto id = w.Resolver(text)) return id->Value();
          if (auto id = w.Store->GetId(text)) return id->Value();
          return -1;
        },
        Text(shape));
  });
}

static std::uint8_t HalvernModAddArchetypeTag(std::uint8_t archetype, native::NativeString256 tag) {
  return Guard(ModHostEntry::AddArchetypeTag, std::uint8_t{0}, [&](ModHostCallbacks& h) {
    return OnWorld(
        h,
        [](const ModHostWorld& w, std::uint8_t a, const std::string& name) -> std::uint8_t {
          const ecs::EntitySchema& schema = w.Store->EntityStore().Schema();
          // Tag indices start at 1 and include TagCount: three tags are 1, 2 and 3. The match is
          // on the type's full name, so a short name is not found.
          for (int i = 1; i <= schema.TagCount(); ++i) {
            const ecs::TagType* t = schema.TagByIndex(i);
            if (t == nullptr || t->Type() == nullptr || t->Type()->full_name != name) continue;
            w.Store->ModifyArchetype(Archetype(w, a), [&](api::ArchetypeBuilder& builder) {
              builder.AddTags(ecs::Tags::Of(t->TagIndex()));
            });
            return 1;
          }
          // A mod asking again and again gets about one line a second.
          g_live.load(std::memory_order_acquire)
              ->Limited(ModHostEntry::AddArchetypeTag)
              .Error("A mod asked for the tag {Tag}, which this game's ECS does not know", name);
          return 0;
        },
        archetype, Text(tag));
  });
}

static void HalvernModKickPlayer(std::uint16_t player) {
  GuardVoid(ModHostEntry::KickPlayer,
            [&](ModHostCallbacks& h) { h.World().Players->Kick(PlayerId(player)); });
}

static native::Guid HalvernModGetHalvernId(std::uint16_t player) {
  return Guard(ModHostEntry::GetHalvernId, native::Guid{}, [&](ModHostCallbacks& h) {
    // An unknown player gives the all-zero Guid, the same answer as a failed call.
    return h.World().Peers->UserOfPlayer(PlayerId(player)).value_or(native::Guid{});
  });
}

static void HalvernModRotateCellMasters(std::uint16_t player) {
  GuardVoid(ModHostEntry::RotateCellMasters,
            [&](ModHostCallbacks& h) { h.World().Players->RotateCellMasters(PlayerId(player)); });
}

static std::int32_t CopyPlayers(const std::vector<std::uint16_t>& players, std::uint16_t* buffer,
                                std::int32_t capacity) {
  const auto n = static_cast<std::int32_t>(players.size());
  // Same rule as for children: the buffer gets the full list or nothing, and the count comes back
  // either way. Three players and a capacity of 2 write nothing and return 3.
  if (n <= capacity && n > 0) std::memcpy(buffer, players.data(), players.size() * sizeof(std::uint16_t));
  return n;
}

static std::vector<std::uint16_t> PlayersOf(const std::vector<PlayerId>* list) {
  std::vector<std::uint16_t> out;
  // No list for an area or cell reads as no players, so the mod cannot tell a missing one from an
  // empty one.
  if (list != nullptr)
    for (PlayerId p : *list) out.push_back(p.Value());
  return out;
}

static std::int32_t HalvernModGetAreaPlayers(AreaId area, std::uint16_t* buffer, std::int32_t capacity) {
  return Guard(ModHostEntry::GetAreaPlayers, 0, [&](ModHostCallbacks& h) {
    Require(capacity >= 0 && (buffer != nullptr || capacity == 0), "null buffer or negative capacity");
    // PlayersOf copies the ids while still on the loop thread, because the list it reads belongs
    // to the server state. Only that copy is used when the mod's buffer is filled on the caller's
    // thread.
    auto players = OnWorld(
        h, [](const ModHostWorld& w, const AreaId& id) { return PlayersOf(w.State->AreaPlayers(id)); }, area);
    return CopyPlayers(players, buffer, capacity);
  });
}

static std::int32_t HalvernModGetCellPlayers(FullCellId cell, std::uint16_t* buffer, std::int32_t capacity) {
  return Guard(ModHostEntry::GetCellPlayers, 0, [&](ModHostCallbacks& h) {
    Require(capacity >= 0 && (buffer != nullptr || capacity == 0), "null buffer or negative capacity");
    auto players = OnWorld(
        h, [](const ModHostWorld& w, const FullCellId& id) { return PlayersOf(w.State->CellPlayers(id)); },
        cell);
    return CopyPlayers(players, buffer, capacity);
  });
}

static void HalvernModDropConnection(std::uint16_t player) {
  GuardVoid(ModHostEntry::DropConnection,
            [&](ModHostCallbacks& h) { h.World().Players->DropConnection(PlayerId(player)); });
}

static void HalvernModSubscribeServerEvents(interop::ServerEventHandlerDelegate handler) {
  GuardVoid(ModHostEntry::SubscribeServerEvents, [&](ModHostCallbacks& h) {
    // Events is used without a null test, here and in the unsubscribe entry. That relies on Table
    // leaving both entries out when there is no event forwarder.
    Require(handler != nullptr, "null handler");
    h.World().Events->Subscribe(handler);
  });
}

static void HalvernModUnsubscribeServerEvents(interop::ServerEventHandlerDelegate handler) {
  GuardVoid(ModHostEntry::UnsubscribeServerEvents,
            [&](ModHostCallbacks& h) { h.World().Events->Unsubscribe(handler); });
}

static std::uint8_t HalvernModTryGetInternedId(const native::NativeString256* value, std::uint32_t* id) {
  return Guard(ModHostEntry::TryGetInternedId, std::uint8_t{0}, [&](ModHostCallbacks& h) {
    Require(value != nullptr && id != nullptr, "null pointer");
    // Called only for its length test; the text is dropped. A malformed string is thus refused
    // before it is carried to the loop thread.
    Text(*value);
    auto found = OnWorld(
        h,
        [](const ModHostWorld& w, native::NativeString256 v) -> std::optional<std::uint32_t> {
          std::int32_t out = 0;
          if (!w.Interned->TryGetIdForWrite(v, out)) return std::nullopt;
          // Ids are signed inside the server and unsigned for the mod. The casts here and in
          // TryResolveInternedId keep the bits, so -1 goes out as 4294967295 and comes back as -1.
          return static_cast<std::uint32_t>(out);
        },
        *value);
    // When nothing is found, *id is left as it was, so the mod must look at the answer before
    // reading it. TryResolveInternedId treats *value the same way.
    if (!found) return std::uint8_t{0};
    *id = *found;
    return std::uint8_t{1};
  });
}

static std::uint8_t HalvernModTryResolveInternedId(std::uint32_t id, native::NativeString256* value) {
  return Guard(ModHostEntry::TryResolveInternedId, std::uint8_t{0}, [&](ModHostCallbacks& h) {
    Require(value != nullptr, "null pointer");
    auto found = OnWorld(
        h,
        [](const ModHostWorld& w, std::uint32_t i) -> std::optional<native::NativeString256> {
          native::NativeString256 out;
          if (!w.Interned->TryResolve(static_cast<std::int32_t>(i), out)) return std::nullopt;
          return out;
        },
        id);
    if (!found) return std::uint8_t{0};
    *value = *found;
    return std::uint8_t{1};
  });
}

static void HalvernModReportUnresolvedInternedId(std::uint32_t id) {
  GuardVoid(ModHostEntry::ReportUnresolvedInternedId, [&](ModHostCallbacks& h) {
    OnWorld(
        h,
        [](const ModHostWorld& w, std::uint32_t i) {
          w.Interned->ReportUnresolved(static_cast<std::int32_t>(i));
          return 0;
        },
        id);
  });
}

}  // extern "C"

ModHostCallbacks::ModHostCallbacks(ModHostWorld world, logging::Logger logger)
    : world_(std::move(world)), logger_(std::move(logger)) {
  ModHostCallbacks* expected = nullptr;
  // The members are initialised before the pointer is published, so an entry on another thread
  // that sees this table also sees a complete world. If another table is live, this throws and
  // leaves that one in place.
  if (!g_live.compare_exchange_strong(expected, this, std::memory_order_acq_rel))
    throw InvalidOperationException("A server-side mod host is already running in this process.");
}

ModHostCallbacks::~ModHostCallbacks() {
  ModHostCallbacks* self = this;
  // Unpublishing comes first: entries that start from now on find no table and leave with their
  // fallback, so only calls already under way are left to wait for.
  if (!g_live.compare_exchange_strong(self, nullptr, std::memory_order_seq_cst)) return;
  // Calls already inside an entry may still use this table: wait until they
  // have left, cutting short those that wait for the loop thread.
  g_stopping.store(true, std::memory_order_release);
  // The wait returns once the count differs from n, so it is read again until it is zero. Callers
  // waiting for the loop thread notice g_stopping within about one poll interval and withdraw what
  // has not begun, which lets this finish on the loop thread too. It must not run inside an entry,
  // whose own lease would keep the count above zero.
  for (int n = g_in_flight.load(std::memory_order_seq_cst); n != 0;
       n = g_in_flight.load(std::memory_order_seq_cst))
    g_in_flight.wait(n, std::memory_order_seq_cst);
  // Reset so that a table created later in the same process does not have its waiting calls cut
  // short.
  g_stopping.store(false, std::memory_order_release);
}

void ModHostCallbacks::LogFailure(ModHostEntry entry, const std::exception* ex,
                                  std::string_view reason) const {
  // The entry serves as the limiter's key, so one callback that fails constantly does not silence
  // the failures of another.
  logging::LimitedLog log(logger_, limiter_, static_cast<std::uint64_t>(entry));
  const char* name = ModHostEntryName(entry);
  if (ex)
    log.Warning(*ex, "Server-side mod callback {Callback} failed: {Reason}", std::string(name),
                std::string(reason));
  else
    log.Warning("Server-side mod callback {Callback} failed: {Reason}", std::string(name),
                std::string(reason));
}

HostInitParams ModHostCallbacks::Table() const {
  HostInitParams t{};
// For a listed name X this sets t.X to &HalvernModX, so a name in the list without a matching
// function or field does not compile.
#define HALVERN_MOD_HOST_FILL(name) t.name = &HalvernMod##name;
  HALVERN_MOD_HOST_CALLBACKS(HALVERN_MOD_HOST_FILL)
#undef HALVERN_MOD_HOST_FILL
  if (world_.Events == nullptr) {
    // Without an event forwarder both pointers stay null, which shows the mod side that server
    // events are not offered.
    t.SubscribeServerEvents = nullptr;
    t.UnsubscribeServerEvents = nullptr;
  }
  return t;
}

}  // namespace halvern::relay::server::mods
