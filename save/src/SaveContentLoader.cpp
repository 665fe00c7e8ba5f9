/*
 * Decodes save content in two passes over the same JSON, creating the entities first and filling
 * their components second, so that a reference can point to an entity that comes later in the
 * content.
 */
#include "halvern/save/SaveContentLoader.hpp"

#include "halvern/save/LoadSteps.hpp"
#include "halvern/save/SaveLoadContext.hpp"

namespace halvern::relay::server::save {

SaveLoadResult SaveContentLoader::Decode(std::span<const std::uint8_t> content,
                                         factory::ISavableEntityFactory& factory,
                                         const SaveLoadOptions& options) const {
  api::saves::JsonSaveReader reader(content);
  SaveDiagnosticCollector diagnostics;
  SaveLoadContext context(diagnostics, *world_, *partitions_, factory, *jobs_, *archetypes_, reader, options);
  try {
    const CreateEntitiesLoadStep create;
    const FillComponentsLoadStep fill;
    reader.Reset();
    create.Execute(context);
    reader.Reset();
    fill.Execute(context);
  } catch (...) {
    // A failure in either pass gives the entities created so far back to the factory before the
    // exception travels on.
    factory.Discard(context.Created());
    throw;
  }
  return SaveLoadResult{std::move(context.Created()), std::move(context.Restored()),
                        diagnostics.Diagnostics()};
}

}  // namespace halvern::relay::server::save
