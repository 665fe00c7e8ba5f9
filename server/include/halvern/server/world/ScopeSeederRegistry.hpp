#pragma once
// The seeders of new scope entities (world, areas, cells): at most one per
// owner and scope kind, run in registration order whenever a scope entity is
// new (not restored from a save); one failing seeder is logged and the next
// still runs. The lists change only during start-up (container seeders at
// construction, mods' seeders before the network server starts); seeding
// runs on the loop thread.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/logging/Log.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server {

// Who supplied a seeder: for a container seeder its type's full name (C++
// has no module of a type), unless the seeder names itself.
class IScopeSeeder {
 public:
  virtual ~IScopeSeeder() = default;
  virtual void Run(const kelpie::engine::ecs::Entity& scope) = 0;
  virtual std::string Owner() const;
};
class IWorldSeeder : public IScopeSeeder {};
class IAreaSeeder : public IScopeSeeder {};
class ICellSeeder : public IScopeSeeder {};

class ScopeSeederRegistry {
 public:
  template <class Seeder>
  using List = std::vector<std::pair<std::string, std::shared_ptr<Seeder>>>;

  // Adds the container's seeders: world, then area, then cell, each in order.
  ScopeSeederRegistry(std::span<const std::shared_ptr<IWorldSeeder>> world,
                      std::span<const std::shared_ptr<IAreaSeeder>> areas,
                      std::span<const std::shared_ptr<ICellSeeder>> cells, logging::Logger logger);

  void SeedWorld(const kelpie::engine::ecs::Entity& world);
  void SeedArea(const kelpie::engine::ecs::Entity& area, const api::AreaId& id);
  void SeedCell(const kelpie::engine::ecs::Entity& cell, const api::FullCellId& id);

  // InvalidOperationException "'<owner>' has two <kind> seeders; an owner has
  // at most one seeder per scope kind." for a second one of an owner.
  template <class Seeder>
  static void Add(List<Seeder>& list, std::string_view kind, std::string owner,
                  std::shared_ptr<Seeder> seeder);

  void AddWorldSeeder(std::string owner, std::shared_ptr<IWorldSeeder> seeder);
  void AddAreaSeeder(std::string owner, std::shared_ptr<IAreaSeeder> seeder);
  void AddCellSeeder(std::string owner, std::shared_ptr<ICellSeeder> seeder);

  const List<IWorldSeeder>& WorldSeeders() const noexcept { return world_; }
  const List<IAreaSeeder>& AreaSeeders() const noexcept { return areas_; }
  const List<ICellSeeder>& CellSeeders() const noexcept { return cells_; }

 private:
  List<IWorldSeeder> world_;
  List<IAreaSeeder> areas_;
  List<ICellSeeder> cells_;
  logging::Logger logger_;
};

}  // namespace halvern::relay::server
