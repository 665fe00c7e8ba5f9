/*
 * Exercises the service container, the host that runs hosted services, its stop and signal
 * handling, and the server's real service registrations. The container tests fill a
 * ServiceCollection, move it into a ServiceProvider and compare the instances that come back. The
 * host tests give such a provider and a lifetime to Host, whose Run returns after a stop request,
 * so they arrange that request from a service, before the run or from another thread, and read the
 * order of events from a shared journal. The composition tests register the server through
 * ConfigurationExtensions and check that service types asked for separately lead to the same
 * objects.
 */
#include "halvern/server/host/Host.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "halvern/api/Store.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/RelaySerializer.hpp"
#include "halvern/replication/ScopeArchetypes.hpp"
#include "halvern/server/host/ConfigurationExtensions.hpp"
#include "halvern/server/host/RelayServerBackgroundService.hpp"
#include "halvern/server/host/ServerOptions.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/network/NetworkMetrics.hpp"

namespace halvern::relay::server::host {
namespace {

// The two implementations differ only in Name, which tells a test which registration answered.
struct IAnimal {
  virtual ~IAnimal() = default;
  virtual std::string Name() const = 0;
};
struct Cat : IAnimal {
  std::string Name() const override { return "cat"; }
};
struct Dog : IAnimal {
  std::string Name() const override { return "dog"; }
};
// Serves as the transient service in one test, and as the type nobody registered in another.
struct Counter {
  int id;
};

TEST(ServiceProviderTest, SingleIsLastListIsAllInOrder) {
  ServiceCollection services;
  services.AddSingleton<IAnimal>([](ServiceProvider&) { return std::make_shared<Cat>(); });
  services.AddSingleton<IAnimal>([](ServiceProvider&) { return std::make_shared<Dog>(); });
  // The type already has registrations, so this one is dropped. Were it added, the single lookup
  // would give "cat" and the list three entries.
  services.TryAddSingleton<IAnimal>([](ServiceProvider&) { return std::make_shared<Cat>(); });
  // Registrations have to be complete by now, as the collection is moved into the provider.
  ServiceProvider provider(std::move(services));
  EXPECT_EQ(provider.GetRequiredService<IAnimal>()->Name(), "dog");
  auto all = provider.GetServices<IAnimal>();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->Name(), "cat");
  EXPECT_EQ(all[1]->Name(), "dog");
  EXPECT_EQ(all[1], provider.GetService<IAnimal>());  // one instance per registration
  // A type without registration gives null from GetService but an exception from
  // GetRequiredService.
  EXPECT_EQ(provider.GetService<Counter>(), nullptr);
  EXPECT_THROW(provider.GetRequiredService<Counter>(), InvalidOperationException);
}

TEST(ServiceProviderTest, ForwardingSharesTheInstanceTransientDoesNot) {
  ServiceCollection services;
  int made = 0;
  services.AddSingleton<Cat>([](ServiceProvider&) { return std::make_shared<Cat>(); });
  // Requests for the interface are passed on to the Cat registration, so no second Cat is built.
  services.AddForwarding<IAnimal, Cat>();
  // The factory counts its calls through a reference to made, which is declared before the
  // provider and so outlives it.
  services.AddTransient<Counter>(
      [&made](ServiceProvider&) { return std::make_shared<Counter>(Counter{++made}); });
  ServiceProvider provider(std::move(services));
  // The cast gives both sides the same pointer type; equality then means the same object.
  EXPECT_EQ(std::static_pointer_cast<IAnimal>(provider.GetRequiredService<Cat>()),
            provider.GetRequiredService<IAnimal>());
  // Both temporaries are alive during the comparison, so unequal pointers really mean two objects
  // and not one address used twice.
  EXPECT_NE(provider.GetRequiredService<Counter>(), provider.GetRequiredService<Counter>());
  EXPECT_EQ(made, 2);
}

TEST(ServiceProviderTest, CircularDependencyFails) {
  ServiceCollection services;
  // The request runs Cat, Dog, Cat: the second Cat is asked for while the first is still under
  // construction. The provider has to notice this, or the two factories would wait on each other
  // without end.
  services.AddSingleton<Cat>([](ServiceProvider& sp) {
    sp.GetRequiredService<Dog>();
    return std::make_shared<Cat>();
  });
  services.AddSingleton<Dog>([](ServiceProvider& sp) {
    sp.GetRequiredService<Cat>();
    return std::make_shared<Dog>();
  });
  ServiceProvider provider(std::move(services));
  try {
    provider.GetRequiredService<Cat>();
    FAIL();
  } catch (const InvalidOperationException& e) {
    // The message names the service that was requested again, not Dog. It holds the full demangled
    // type name, so moving Cat to another namespace changes the expected text.
    EXPECT_EQ(std::string(e.what()),
              "A circular dependency was detected for the service of type "
              "'halvern::relay::server::host::(anonymous "
              "namespace)::Cat'.");
  }
}

// Records start and stop into a shared journal.
struct Journal {
  // Has no lock; the tests read it after Run has returned or thrown.
  std::vector<std::string> lines;
  std::shared_ptr<HostApplicationLifetime> stop_after_start;  // asked to stop by the last service
};
// The number is a template parameter so that each recorder is a type of its own. The container
// looks services up by type, so three objects of one class could not be registered and requested
// separately.
template <int N>
struct Recorder final : IHostedService {
  explicit Recorder(std::shared_ptr<Journal> j, bool fail = false)
      : journal(std::move(j)), fail_start(fail) {}
  void Start() override {
    // Written before the possible throw, so a failed start still leaves its "start" line.
    journal->lines.push_back("start " + std::to_string(N));
    if (fail_start) throw InvalidOperationException("start failed");
    // Only the third recorder asks for the stop, and only if the test has set a lifetime; by then
    // the two before it have started.
    if (N == 3 && journal->stop_after_start) journal->stop_after_start->StopApplication();
  }
  void Stop() override { journal->lines.push_back("stop " + std::to_string(N)); }
  std::shared_ptr<Journal> journal;
  bool fail_start;
};

TEST(HostTest, StartsInOrderStopsInReverseAndReleasesTheContainer) {
  auto journal = std::make_shared<Journal>();
  auto lifetime = std::make_shared<HostApplicationLifetime>();
  ServiceCollection services;
  services.AddSingleton<Recorder<1>>(
      [journal](ServiceProvider&) { return std::make_shared<Recorder<1>>(journal); });
  services.AddSingleton<Recorder<2>>(
      [journal](ServiceProvider&) { return std::make_shared<Recorder<2>>(journal); });
  services.AddSingleton<Recorder<3>>(
      [journal](ServiceProvider&) { return std::make_shared<Recorder<3>>(journal); });
  services.AddHostedService<Recorder<1>>();
  services.AddHostedService<Recorder<2>>();
  services.TryAddHostedService<Recorder<3>>();
  services.TryAddHostedService<Recorder<3>>();  // already registered: not added twice
  auto provider = std::make_shared<ServiceProvider>(std::move(services));
  // A weak pointer watches the instance without keeping it alive, and the strong one from the
  // lookup is gone at the end of this statement.
  std::weak_ptr<Recorder<1>> first = provider->GetRequiredService<Recorder<1>>();
  Host host(provider, lifetime, logging::Logger(), false);
  // Has to be set before Run, because the third recorder reads it in Start; without it nothing
  // here would ask the host to stop.
  journal->stop_after_start = lifetime;
  host.Run();
  EXPECT_EQ(journal->lines,
            (std::vector<std::string>{"start 1", "start 2", "start 3", "stop 3", "stop 2", "stop 1"}));
  // The test still holds the provider and the host, so expiry shows that the container gave up its
  // instances, not merely that the last pointer to it went away.
  EXPECT_TRUE(first.expired());
}

TEST(HostTest, StartFailureStopsTheStartedOnesAndRethrows) {
  auto journal = std::make_shared<Journal>();
  auto lifetime = std::make_shared<HostApplicationLifetime>();
  ServiceCollection services;
  services.AddSingleton<Recorder<1>>(
      [journal](ServiceProvider&) { return std::make_shared<Recorder<1>>(journal); });
  services.AddSingleton<Recorder<2>>(
      [journal](ServiceProvider&) { return std::make_shared<Recorder<2>>(journal, true); });
  services.AddHostedService<Recorder<1>>();
  services.AddHostedService<Recorder<2>>();
  Host host(std::make_shared<ServiceProvider>(std::move(services)), lifetime, logging::Logger(), false);
  EXPECT_THROW(host.Run(), InvalidOperationException);
  // "start 2" is present but "stop 2" is not: a service whose start threw is not stopped, only
  // those that started before it.
  EXPECT_EQ(journal->lines, (std::vector<std::string>{"start 1", "start 2", "stop 1"}));
  // A failed start also counts as a stop request, so whoever watches the lifetime learns of it.
  EXPECT_TRUE(lifetime->IsStopRequested());
}

TEST(HostTest, StopAskedBeforeRunStartsNothing) {
  auto journal = std::make_shared<Journal>();
  auto lifetime = std::make_shared<HostApplicationLifetime>();
  ServiceCollection services;
  services.AddSingleton<Recorder<1>>(
      [journal](ServiceProvider&) { return std::make_shared<Recorder<1>>(journal); });
  services.AddHostedService<Recorder<1>>();
  Host host(std::make_shared<ServiceProvider>(std::move(services)), lifetime, logging::Logger(), false);
  // Run must notice a request made before it was called. Any start or stop would leave a line in
  // the journal.
  lifetime->StopApplication();
  host.Run();
  EXPECT_TRUE(journal->lines.empty());
}

TEST(HostTest, LifetimeRunsStoppingCallbacksOnce) {
  HostApplicationLifetime lifetime;
  int calls = 0;
  // Adds 100 so that a failed removal is easy to tell apart: the total would be 101 instead of 1.
  auto removed = lifetime.OnStopping([&] { calls += 100; });
  lifetime.OnStopping([&] { ++calls; });
  lifetime.RemoveStopping(removed);
  // Taken before the stop on purpose: a token handed out earlier has to see the later request.
  auto token = lifetime.StoppingToken();
  lifetime.StopApplication();
  lifetime.StopApplication();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(token.stop_requested());
  lifetime.OnStopping([&] { ++calls; });  // already stopping: runs at once
  EXPECT_EQ(calls, 2);
}

// Tells when the host has started its services (and so watches signals).
struct StartedSignal final : IHostedService {
  // A promise can be fulfilled once and throws on a second set_value, so an instance serves a
  // single run.
  std::promise<void> started;
  // Atomic because the host runs on another thread than the one that reads the flag.
  std::atomic<bool> stopped{false};
  void Start() override { started.set_value(); }
  void Stop() override { stopped = true; }
};

// SIGHUP keeps its default effect (the process ends), so the program test
// covers it.
TEST(HostTest, TerminationSignalsAskTheConsoleLifetimeToStop) {
  using namespace std::chrono_literals;
  // Each signal gets a new lifetime, service and host: the previous lifetime already carries its
  // stop request, and the previous promise is used up.
  for (int signo : {SIGINT, SIGTERM, SIGQUIT}) {
    auto lifetime = std::make_shared<HostApplicationLifetime>();
    auto service = std::make_shared<StartedSignal>();
    ServiceCollection services;
    // Registers the object made above, so the test can watch the very instance the host starts and
    // stops.
    services.AddInstance(service);
    services.AddHostedService<StartedSignal>();
    Host host(std::make_shared<ServiceProvider>(std::move(services)), lifetime, logging::Logger(), true);
    // Set after Run comes back, which allows a wait with a time limit; a plain join has none.
    std::promise<void> returned;
    auto run_returned = returned.get_future();
    std::thread runner([&] {
      host.Run();
      returned.set_value();
    });
    // Whatever happens below, the runner is ended before the join.
    struct StopAndJoin {
      // The object is declared last and so destroyed first, while the host, the promise and the
      // thread it depends on still exist.
      HostApplicationLifetime& lifetime;
      std::thread& runner;
      // A failed ASSERT leaves the test early, and destroying a std::thread that is still joinable
      // ends the process. The stop comes before the join, since otherwise Run might not end and
      // the join would block.
      ~StopAndJoin() {
        lifetime.StopApplication();
        runner.join();
      }
    } stop_and_join{*lifetime, runner};

    ASSERT_EQ(service->started.get_future().wait_for(5s), std::future_status::ready);
    // Starting must not itself request a stop, or the check after the delivery would prove
    // nothing.
    EXPECT_FALSE(lifetime->IsStopRequested());
    // Delivered as the watcher thread does, without a real signal.
    SignalWatcher::Instance().Deliver(signo);
    // Checked without waiting: the request must have reached the lifetime by the time Deliver
    // returns.
    EXPECT_TRUE(lifetime->IsStopRequested()) << SignalWatcher::Name(signo);
    EXPECT_EQ(run_returned.wait_for(5s), std::future_status::ready) << SignalWatcher::Name(signo);
    EXPECT_TRUE(service->stopped.load());
  }
}

TEST(CompositionTest, OptionsAreBoundOnFirstRequestAndServerErrorsSurfaceEagerly) {
  auto build = [](std::vector<std::pair<std::string, std::string>> pairs) {
    ConfigurationBuilder builder;
    builder.Add(std::make_unique<MemoryConfigurationSource>(std::move(pairs)));
    auto config = builder.Build();
    ServiceCollection services;
    ConfigurationExtensions::ConfigureServerOptions(services, config);
    ConfigurationExtensions::ConfigureRelayServer(services);
    // Called twice on purpose; the count at the end of the test must still be 1.
    ConfigurationExtensions::AddRelayServerBackgroundService(services);
    ConfigurationExtensions::AddRelayServerBackgroundService(services);
    return std::make_shared<ServiceProvider>(std::move(services));
  };
  // Building the container with a bad port does not throw, because options are bound on first
  // request. CreateEagerServices makes that request, so the conversion error appears there.
  auto bad = build({{"Server:Port", "abc"}});
  EXPECT_THROW(ConfigurationExtensions::CreateEagerServices(*bad), InvalidOperationException);
  auto good = build({{"Server:Port", "7777"}});
  ConfigurationExtensions::CreateEagerServices(*good);
  EXPECT_EQ(good->GetRequiredService<ServerOptions>()->Port, 7777);
  // One network time object under all three service types.
  auto time = good->GetRequiredService<ServerNetworkTime>();
  EXPECT_EQ(std::static_pointer_cast<INetworkTime>(time), good->GetRequiredService<INetworkTime>());
  EXPECT_EQ(std::static_pointer_cast<IServerNetworkTime>(time),
            good->GetRequiredService<IServerNetworkTime>());
  // The background service is the last hosted service, registered once.
  auto hosted = good->GetServices<IHostedService>();
  // An ASSERT, because calling back() on an empty vector is undefined.
  ASSERT_FALSE(hosted.empty());
  EXPECT_NE(dynamic_cast<RelayServerBackgroundService*>(hosted.back().get()), nullptr);
  int loops = 0;
  // The cast gives null for any other hosted service, so each entry adds 0 or 1.
  for (auto& h : hosted) loops += dynamic_cast<RelayServerBackgroundService*>(h.get()) != nullptr;
  EXPECT_EQ(loops, 1);
}

TEST(CompositionTest, WorldStoreAndReplicationCoreAreOneWorld) {
  namespace mp = api::multiplayer;
  ConfigurationBuilder builder;
  // A port is enough to compose the server; the other options bind from their defaults.
  builder.Add(std::make_unique<MemoryConfigurationSource>(
      std::vector<std::pair<std::string, std::string>>{{"Server:Port", "7777"}}));
  ServiceCollection services;
  ConfigurationExtensions::ConfigureServerOptions(services, builder.Build());
  ConfigurationExtensions::ConfigureRelayServer(services);
  ServiceProvider provider(std::move(services));
  ConfigurationExtensions::CreateEagerServices(provider);

  // One store under its three service types, over the one entity store.
  auto store = provider.GetRequiredService<api::Store>();
  EXPECT_EQ(provider.GetRequiredService<api::IArchetypeRegistry>().get(),
            static_cast<api::IArchetypeRegistry*>(store.get()));
  EXPECT_EQ(provider.GetRequiredService<api::IArchetypeNames>().get(),
            static_cast<api::IArchetypeNames*>(store.get()));
  // The entity store is a service of its own but must be the object inside the store, or entities
  // created through one would be missing from the other.
  EXPECT_EQ(provider.GetRequiredService<kelpie::engine::ecs::EntityStore>().get(), &store->EntityStore());
  EXPECT_EQ(&provider.GetRequiredService<ServerEcsUpdateLoop>()->StoreBinding()->Store(), store.get());
  EXPECT_EQ(provider.GetRequiredService<mp::IRelaySerializer>().get(),
            static_cast<mp::IRelaySerializer*>(provider.GetRequiredService<mp::RelaySerializer>().get()));

  // The replication core's own networked components, ids 0 to 3, sealed.
  auto networked = provider.GetRequiredService<mp::NetworkedComponentRegistry>();
  EXPECT_TRUE(networked->IsSealed());
  EXPECT_EQ(networked->Count(), 4);
  EXPECT_EQ(networked->GetNetworkedComponentId<mp::PlayerScopeComponent>().Value, 0);
  // The metrics label components by the registry's ids.
  EXPECT_EQ(provider.GetRequiredService<IComponentNameResolver>()->Resolve(0), "PlayerScopeComponent");

  // The store is built with the scope archetypes, and the entity manager
  // creates server-owned entities of them.
  auto area = provider.GetRequiredService<mp::DefaultAreaArchetypeRegistration>();
  // The id is taken from the registration and not written as a number, so the check does not
  // depend on the order of archetypes.
  EXPECT_EQ(store->GetName(area->Id()), std::optional<std::string>("Area"));
  auto manager = provider.GetRequiredService<mp::INetworkedEntityManager>();
  auto created = manager->CreateNetworkedEntity(area->Id(), nullptr, std::nullopt, std::nullopt);
  // The reads below need a living entity, so the test ends here without one.
  ASSERT_TRUE(created.entity.IsAlive());
  EXPECT_TRUE(created.entity.HasComponent<mp::AreaScopeComponent>());
  // Ownership is kept in two places, the entity's metadata and the player part of its network id,
  // and both must name the server.
  EXPECT_EQ(created.entity.GetComponent<mp::MetadataComponent>().Owner(), api::PlayerId::Server);
  EXPECT_EQ(created.id.Player, api::PlayerId::Server);
  mp::Entity found;
  // Closes the circle: the network id handed out at creation leads back to the same entity.
  EXPECT_TRUE(manager->TryGetEntityByNetworkId(created.id, found));
  EXPECT_EQ(found, created.entity);
}

}  // namespace
}  // namespace halvern::relay::server::host
