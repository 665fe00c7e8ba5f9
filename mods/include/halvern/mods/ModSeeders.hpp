#pragma once
// The mods' scope seeders (their descriptors are in PluginHostAbi.hpp): the handle that runs one through the
// plugin host's seed function. A handle runs on the world scheduler's thread
// (any thread while it is unbound) inside a hold of that scheduler, so work
// the seeder's callbacks schedule runs after it has returned.
#include <cstdint>
#include <string>

#include "halvern/api/PendingActionScheduler.hpp"
#include "halvern/mods/PluginHostAbi.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/ModInterop.hpp"
#include "halvern/server/world/ScopeSeederRegistry.hpp"

namespace halvern::relay::server::mods {

namespace interop = api::multiplayer::interop;

template <class Base>
class ModSeederHandle final : public Base {
 public:
  ModSeederHandle(interop::SeedScopeDelegate seed, api::PendingActionSchedulerBase& scheduler,
                  std::int32_t index, std::string owner)
      : seed_(seed), scheduler_(scheduler), index_(index), owner_(std::move(owner)) {}

  void Run(const kelpie::engine::ecs::Entity& scope) override {
    scheduler_.EnsureThread();
    scheduler_.BeginHold();
    struct EndHold {
      api::PendingActionSchedulerBase& s;
      ~EndHold() { s.EndHold(); }
    } end{scheduler_};
    if (seed_(index_, interop::RawEntity{scope.Id(), scope.Revision(), 0}) == 0)
      throw InvalidOperationException("The mod seeder failed.");
  }
  std::string Owner() const override { return owner_; }
  std::int32_t Index() const noexcept { return index_; }

 private:
  interop::SeedScopeDelegate seed_;
  api::PendingActionSchedulerBase& scheduler_;
  std::int32_t index_;
  std::string owner_;
};

// Adds one handle per descriptor to the registry's lists by kind.
// InvalidOperationException "Seeder <i> of <owner> has unknown kind <k>."
// for another kind; the registry's own error for a second seeder of an owner
// and kind. Seeders added before the failing one stay.
void RegisterModSeeders(ScopeSeederRegistry& registry, const SeederDescriptor* seeders, std::int32_t count,
                        interop::SeedScopeDelegate seed, api::PendingActionSchedulerBase& scheduler);

}  // namespace halvern::relay::server::mods
