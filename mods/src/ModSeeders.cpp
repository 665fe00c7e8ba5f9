/*
 * Turns the seeder descriptors returned by the plugin host into handles in the scope seeder
 * registry. A handle carries the shared seed function, the scheduler and the descriptor's index.
 */
#include "halvern/mods/ModSeeders.hpp"

#include <cstring>
#include <memory>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::mods {

void RegisterModSeeders(ScopeSeederRegistry& registry, const SeederDescriptor* seeders, std::int32_t count,
                        interop::SeedScopeDelegate seed, api::PendingActionSchedulerBase& scheduler) {
  if (count <= 0) return;
  // Checked after the count, so null pointers are accepted when there is nothing to register.
  if (seeders == nullptr || seed == nullptr)
    throw ArgumentNullException(seeders == nullptr ? "Seeders" : "SeedScope");
  for (std::int32_t i = 0; i < count; ++i) {
    SeederDescriptor d;
    // Copied out byte by byte, so the foreign array need not be aligned for SeederDescriptor.
    std::memcpy(&d, reinterpret_cast<const std::uint8_t*>(seeders) + sizeof(SeederDescriptor) * i, sizeof(d));
    std::string owner = d.Owner.ToString();
    switch (static_cast<SeederKind>(d.Kind)) {
      case SeederKind::World:
        registry.AddWorldSeeder(owner,
                                std::make_shared<ModSeederHandle<IWorldSeeder>>(seed, scheduler, i, owner));
        break;
      case SeederKind::Area:
        registry.AddAreaSeeder(owner,
                               std::make_shared<ModSeederHandle<IAreaSeeder>>(seed, scheduler, i, owner));
        break;
      case SeederKind::Cell:
        registry.AddCellSeeder(owner,
                               std::make_shared<ModSeederHandle<ICellSeeder>>(seed, scheduler, i, owner));
        break;
      default:
        // Earlier entries stay registered: with three descriptors and an unknown kind at index 1,
        // seeder 0 is in the registry and seeder 2 is not read.
        throw InvalidOperationException("Seeder " + std::to_string(i) + " of " + owner +
                                        " has unknown kind " + std::to_string(d.Kind) + ".");
    }
  }
}

}  // namespace halvern::relay::server::mods
