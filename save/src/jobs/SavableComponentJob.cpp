#include "halvern/save/jobs/SavableComponentJob.hpp"

#include "halvern/save/SaveLoadContext.hpp"
#include "halvern/save/SaveWriteContext.hpp"

namespace halvern::relay::server::save::jobs {

bool SavableComponentJob::TryWrite(const kelpie::engine::ecs::Entity& entity, api::saves::ISaveWriter& writer,
                                   SaveWriteContext& context) const {
  return entry_.TryWrite(entity, writer, context);
}

bool SavableComponentJob::Read(const kelpie::engine::ecs::Entity& entity, api::saves::JsonSaveReader& reader,
                               SaveLoadContext& context) const {
  return entry_.Read(entity, reader, context);
}

}  // namespace halvern::relay::server::save::jobs
