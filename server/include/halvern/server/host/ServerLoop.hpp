#pragma once
// The relay loop: the foreground thread "relay-server-loop", the fixed-rate
// tick and the per-tick update of the entity-component store.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "halvern/api/PendingActionScheduler.hpp"
#include "halvern/api/PumpedSynchronizationContext.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/native/Event.hpp"
#include "halvern/replication/InternedStrings.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/PrecisePeriodicTimer.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server {

class RelayServer;

// The tick period in units of 100 ns: 8.3333 ms, about 120 ticks a second.
inline constexpr std::int64_t kServerTickPeriod = 83'333;
inline constexpr std::string_view kLoopThreadName = "relay-server-loop";

class INetworkTime {
 public:
  virtual ~INetworkTime() = default;
  virtual std::uint32_t GetCurrentTime() const = 0;
};
class IServerNetworkTime : public INetworkTime {};

// Counts systems updates since start; advanced by the world's network-time
// system on the loop thread, read by the delta senders.
class ServerNetworkTime final : public IServerNetworkTime {
 public:
  std::uint32_t GetCurrentTime() const override { return time_.load(std::memory_order_relaxed); }
  void Advance() { time_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> time_{0};
};

// Lets a stop on another thread wait for the tick in progress: the loop
// holds the gate through each tick; Close waits for that tick and keeps any
// further tick from starting. Outermost lock of the loop thread.
class TickGate {
 public:
  // False once closed; otherwise returns with the gate held.
  bool Enter();
  void Leave();
  void Close();
  void Reopen();
  bool IsClosed() const;

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
};

// What one tick does, in order. Each hook may be empty.
struct ServerTickParts {
  std::function<void()> RecordLoopTick;                  // metrics tick counter
  std::function<void()> Poll;                            // the transport's event poll
  std::function<void()> RaiseServerUpdate;               // OnServerUpdate
  std::function<void()> RunQueuedActions;                // the network scheduler
  std::function<void()> WakeSender;                      // the transport's logic thread
  std::function<void(std::int64_t)> RecordTickDuration;  // 100 ns units
  bool WithoutGameSocket = false;                        // the port could not be bound
};

// Runs ticks until the token is cancelled; a cancellation leaves normally.
// Used by the network server's Run.
void RunServerLoop(
    std::int32_t port, const ServerTickParts& parts, TickGate& gate, const std::stop_token& token,
    const std::function<void()>& pump, const logging::Logger& logger,
    std::unique_ptr<PrecisePeriodicTimer::TickWaiter> waiter = PrecisePeriodicTimer::TickWaiter::Create());

// Elapsed 100 ns units between two monotonic readings, saturating.
std::int64_t MonotonicTicks();

// What the loop host needs of the network server.
class IRelayServerLoop {
 public:
  virtual ~IRelayServerLoop() = default;
  // Starts the transport and raises the start events; the future completes
  // when every start handler has.
  virtual std::future<void> StartAsync(const std::stop_token& token) = 0;
  virtual void Run(const std::stop_token& token, const std::function<void()>& pump) = 0;
  // Safe while a tick runs: the tick completes first.
  virtual void Stop() = 0;
};

class RelayServerLoopHost {
 public:
  RelayServerLoopHost(std::shared_ptr<IRelayServerLoop> server, logging::Logger logger);
  ~RelayServerLoopHost();

  void Start();
  // Cancels the loop, stops the server on this thread, waits for the loop to end.
  void StopAsync();
  void Dispose();
  // Completes when the loop thread has finished; fails with the loop's fault.
  std::shared_future<void> Stopped() const { return stopped_future_; }
  api::PumpedSynchronizationContext& Context() { return *context_; }
  // Called on the loop thread after a fault has been logged.
  std::function<void(std::exception_ptr)> OnFaulted;

 private:
  void RunLoopThread();

  std::shared_ptr<IRelayServerLoop> server_;
  logging::Logger logger_;
  std::shared_ptr<api::PumpedSynchronizationContext> context_;
  std::function<void()> pump_;
  std::stop_source cancellation_;
  std::promise<void> stopped_;
  std::shared_future<void> stopped_future_;
  std::thread thread_;
  std::mutex mutex_;
  bool started_ = false;
  std::atomic<bool> disposed_{false};
};

// The last hosted service: starts the loop host and stops it first.
class RelayServerBackgroundService final : public host::IHostedService {
 public:
  RelayServerBackgroundService(std::shared_ptr<IRelayServerLoop> server, logging::Logger logger,
                               std::shared_ptr<host::HostApplicationLifetime> lifetime);
  ~RelayServerBackgroundService() override;
  void Start() override;
  void Stop() override;
  RelayServerLoopHost& LoopHost() { return loop_host_; }

 private:
  logging::Logger logger_;
  RelayServerLoopHost loop_host_;
};

// The loop's hold on the world store: the command buffer played back each
// tick, the scheduler that carries work from other threads into that buffer
// (its actions run on the loop thread with the buffer), and the loop's
// interned-string index. The entity store must outlive it.
class ServerEcsStoreBinding {
 public:
  static constexpr std::int32_t kInternedStringCapacity = 65'536;
  using CommandBufferScheduler = api::PendingActionScheduler<kelpie::engine::ecs::CommandBuffer>;

  ServerEcsStoreBinding(api::Store& store, logging::Logger logger);
  ~ServerEcsStoreBinding();
  ServerEcsStoreBinding(const ServerEcsStoreBinding&) = delete;
  ServerEcsStoreBinding& operator=(const ServerEcsStoreBinding&) = delete;

  api::Store& Store() noexcept { return store_; }
  kelpie::engine::ecs::CommandBuffer& CommandBuffer() noexcept { return buffer_; }
  CommandBufferScheduler& Scheduler() noexcept { return scheduler_; }
  api::multiplayer::ServerInternedStringIndex& InternedStrings() noexcept { return interned_; }

  // Scheduler, store owner and interned index go to the calling thread.
  void BindToCurrentThread();
  // The scheduler and the store no longer check threads. The previous
  // interned index goes back only on the thread that installed ours: another
  // thread's slot was never changed.
  void Unbind();
  void PlaybackCommandBuffer() { buffer_.Playback(); }
  void UpdateRootSystems(float delta_seconds, float time_seconds);
  void RunQueuedActions() { api::PendingActionUpdater(scheduler_).Update(); }

 private:
  api::Store& store_;
  kelpie::engine::ecs::CommandBuffer& buffer_;
  CommandBufferScheduler scheduler_;
  api::multiplayer::ServerInternedStringIndex interned_;
  api::multiplayer::ServerInternedStringIndex* previous_index_ = nullptr;
  api::ThreadRef index_thread_;
  bool index_installed_ = false;
};

// The per-tick update of the world store: plays back the command buffer, runs
// the root system group when at least 2 ms have passed, then the world's
// queued actions. Before the starting event (a server whose port could not be
// bound never raises it) a tick does nothing.
class ServerEcsUpdateLoop {
 public:
  struct World {
    std::function<void()> BindToCurrentThread;  // scheduler, store owner, interned index
    std::function<void()> Unbind;
    std::function<void()> PlaybackCommandBuffer;
    std::function<void(float delta_seconds, float time_seconds)> UpdateRootSystems;
    std::function<void()> RunQueuedActions;
    // Counts one systems run and its duration in 100 ns units.
    std::function<void(std::int64_t)> RecordEcsUpdate;
  };
  static constexpr std::int64_t kMinSystemsInterval = 20'000;  // 2 ms in 100 ns units

  explicit ServerEcsUpdateLoop(World world, std::function<std::int64_t()> monotonic_ticks = MonotonicTicks);
  // Over the world store: the hooks are the binding's.
  ServerEcsUpdateLoop(api::Store& store, std::function<void(std::int64_t)> record_ecs_update,
                      logging::Logger logger, std::function<std::int64_t()> monotonic_ticks = MonotonicTicks);

  void OnServerStarting();
  void OnServerUpdate();
  void OnServerStopped();

  // Present when made over the world store.
  ServerEcsStoreBinding* StoreBinding() noexcept { return binding_.get(); }

 private:
  std::unique_ptr<ServerEcsStoreBinding> binding_;
  World world_;
  std::function<std::int64_t()> now_;
  std::int64_t last_update_;
  std::int64_t clock_started_ = 0;
  std::int64_t clock_elapsed_ = 0;
  bool clock_running_ = false;
  bool bound_ = false;
};

// The loop side of the network server: its start (a throwing transport start
// ends the process with code 1), the tick, and a stop that waits for a tick
// in progress. When the port cannot be bound the loop still runs, without a
// socket, and repeats the failure at most once a minute.
class RelayServerLoop final : public IRelayServerLoop {
 public:
  static constexpr std::int64_t kSocketReminderInterval = 600'000'000;  // 1 min in 100 ns units

  explicit RelayServerLoop(std::shared_ptr<RelayServer> server,
                           std::function<std::int64_t()> monotonic_ticks = MonotonicTicks);
  ~RelayServerLoop() override;
  std::future<void> StartAsync(const std::stop_token& token) override;
  void Run(const std::stop_token& token, const std::function<void()>& pump) override;
  void Stop() override;
  const std::shared_ptr<RelayServer>& Server() const noexcept { return server_; }

 private:
  void RemindWithoutSocket();

  std::shared_ptr<RelayServer> server_;
  logging::Logger logger_;
  std::function<std::int64_t()> now_;
  // Written by the start, read by the ticks, all on the loop thread.
  bool without_socket_ = false;
  std::int64_t last_socket_reminder_ = 0;
  TickGate gate_;
  EventToken started_marker_;
  std::atomic<bool> transport_started_{false};
  // Start and stop exclude each other; taken before the gate.
  std::mutex life_mutex_;
  bool stop_called_ = false;
};

// A loop side without transport, for tools and tests: an empty world, the
// events and the tick.
class LoopOnlyRelayServer final : public IRelayServerLoop {
 public:
  LoopOnlyRelayServer(std::int32_t port, logging::Logger logger);
  std::future<void> StartAsync(const std::stop_token& token) override;
  void Run(const std::stop_token& token, const std::function<void()>& pump) override;
  void Stop() override;

  Event<const std::stop_token&> OnServerStarting;
  Event<> OnServerStarted;
  Event<> OnServerStopped;
  Event<> OnServerUpdate;
  // Metrics seams: count ticks and their durations.
  std::function<void()> RecordLoopTick;
  std::function<void(std::int64_t)> RecordTickDuration;
  std::function<std::unique_ptr<PrecisePeriodicTimer::TickWaiter>()> MakeWaiter;

  bool IsRunning() const { return running_.load(); }

 private:
  std::int32_t port_;
  logging::Logger logger_;
  std::atomic<bool> running_{false};
  TickGate gate_;
  std::mutex stop_mutex_;
};

}  // namespace halvern::relay::server
