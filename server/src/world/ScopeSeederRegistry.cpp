/*
 * Keeps the seeders that fill new world, area and cell scopes, in one list per kind, and runs them
 * in the order they were added. An owner may have one seeder in each list, which Add checks for
 * the constructor and the three public methods alike. A seeder that throws a standard exception is
 * logged and does not stop those after it.
 */
#include "halvern/server/world/ScopeSeederRegistry.hpp"

#include <typeinfo>

#include "halvern/api/PendingActionScheduler.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::relay::server {

// typeid on the dereferenced object gives the concrete class, not the interface. Two seeders of
// one class that keep this default therefore share an owner name and collide if added to the same
// list.
std::string IScopeSeeder::Owner() const { return api::detail::DemangledTypeName(typeid(*this)); }

template <class Seeder>
void ScopeSeederRegistry::Add(List<Seeder>& list, std::string_view kind, std::string owner,
                              std::shared_ptr<Seeder> seeder) {
  // The check comes before the list changes, so a refused seeder leaves it as it was. The same
  // owner in another list is fine: "core" may seed both areas and cells.
  for (const auto& entry : list) {
    if (entry.first == owner)
      throw InvalidOperationException("'" + owner + "' has two " + std::string(kind) +
                                      " seeders; an owner has at most one seeder per scope kind.");
  }
  // The owner is moved only here, as the message above still needs it.
  list.emplace_back(std::move(owner), std::move(seeder));
}

// The template's body is in this source file, so these instantiations give other translation units
// something to link against.
template void ScopeSeederRegistry::Add<IWorldSeeder>(List<IWorldSeeder>&, std::string_view, std::string,
                                                     std::shared_ptr<IWorldSeeder>);
template void ScopeSeederRegistry::Add<IAreaSeeder>(List<IAreaSeeder>&, std::string_view, std::string,
                                                    std::shared_ptr<IAreaSeeder>);
template void ScopeSeederRegistry::Add<ICellSeeder>(List<ICellSeeder>&, std::string_view, std::string,
                                                    std::shared_ptr<ICellSeeder>);

ScopeSeederRegistry::ScopeSeederRegistry(std::span<const std::shared_ptr<IWorldSeeder>> world,
                                         std::span<const std::shared_ptr<IAreaSeeder>> areas,
                                         std::span<const std::shared_ptr<ICellSeeder>> cells,
                                         logging::Logger logger)
    : logger_(std::move(logger)) {
  // The pointers must not be null, since Owner is called on each. A duplicate owner throws out of
  // the constructor.
  for (const auto& s : world) Add(world_, "world", s->Owner(), s);
  for (const auto& s : areas) Add(areas_, "area", s->Owner(), s);
  for (const auto& s : cells) Add(cells_, "cell", s->Owner(), s);
}

void ScopeSeederRegistry::AddWorldSeeder(std::string owner, std::shared_ptr<IWorldSeeder> seeder) {
  Add(world_, "world", std::move(owner), std::move(seeder));
}
void ScopeSeederRegistry::AddAreaSeeder(std::string owner, std::shared_ptr<IAreaSeeder> seeder) {
  Add(areas_, "area", std::move(owner), std::move(seeder));
}
void ScopeSeederRegistry::AddCellSeeder(std::string owner, std::shared_ptr<ICellSeeder> seeder) {
  Add(cells_, "cell", std::move(owner), std::move(seeder));
}

void ScopeSeederRegistry::SeedWorld(const kelpie::engine::ecs::Entity& world) {
  for (const auto& [owner, seeder] : world_) {
    // The try sits inside the loop so that one failure costs one seeder. Whatever that seeder did
    // to the entity before it threw stays there.
    try {
      seeder->Run(world);
      logger_.Debug("World seeder {Seeder} ran", owner);
    } catch (const std::exception& ex) {
      logger_.Error(ex, "World seeder {Seeder} failed; the next one still runs.", owner);
    }
  }
}

void ScopeSeederRegistry::SeedArea(const kelpie::engine::ecs::Entity& area, const api::AreaId& id) {
  for (const auto& [owner, seeder] : areas_) {
    try {
      // The seeder gets only the entity; the id serves the log. It has to find the area on the
      // entity, which is why ProvideArea writes the component first.
      seeder->Run(area);
      logger_.Debug("Area seeder {Seeder} ran for {Area}", owner, id);
    } catch (const std::exception& ex) {
      logger_.Error(ex, "Area seeder {Seeder} failed for {Area}; the next one still runs.", owner, id);
    }
  }
}

void ScopeSeederRegistry::SeedCell(const kelpie::engine::ecs::Entity& cell, const api::FullCellId& id) {
  for (const auto& [owner, seeder] : cells_) {
    try {
      // As with areas, the cell's identity and parent link are already on the entity when
      // ProvideCell gets here.
      seeder->Run(cell);
      logger_.Debug("Cell seeder {Seeder} ran for {Cell}", owner, id);
    } catch (const std::exception& ex) {
      logger_.Error(ex, "Cell seeder {Seeder} failed for {Cell}; the next one still runs.", owner, id);
    }
  }
}

}  // namespace halvern::relay::server
