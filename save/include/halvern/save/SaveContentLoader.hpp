#pragma once
// Decodes one content document into the world: the create step, then the
// fill step, over one parse of the document. A decode that fails part-way
// removes every entity it created before the error leaves, so another source
// of the slot (or the caller) finds the world as it was. Loop thread only.
#include <cstdint>
#include <span>

#include "halvern/api/Store.hpp"
#include "halvern/save/SaveLoadOptions.hpp"
#include "halvern/save/SaveLoadResult.hpp"
#include "halvern/save/factory/SavableEntityFactory.hpp"
#include "halvern/save/jobs/SavableComponentJobRegistry.hpp"

namespace halvern::relay::server::save {

class ISavePartitionResolver;

class SaveContentLoader {
 public:
  SaveContentLoader(api::Store& world, const jobs::SavableComponentJobRegistry& jobs,
                    const api::IArchetypeNames& archetypes, const ISavePartitionResolver& partitions)
      : world_(&world), jobs_(&jobs), archetypes_(&archetypes), partitions_(&partitions) {}

  // Errors of the reader, the steps and the component readers pass on
  // unchanged, after the clean-up.
  SaveLoadResult Decode(std::span<const std::uint8_t> content, factory::ISavableEntityFactory& factory,
                        const SaveLoadOptions& options) const;

 private:
  api::Store* world_;
  const jobs::SavableComponentJobRegistry* jobs_;
  const api::IArchetypeNames* archetypes_;
  const ISavePartitionResolver* partitions_;
};

}  // namespace halvern::relay::server::save
