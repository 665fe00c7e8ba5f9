#pragma once
// The bridge between one kind of saved entity data and the content document:
// whether an entity carries it, its "data" value written and read back, and
// the save name and version stored beside it. Jobs hold no per-call state;
// they run on the thread that writes or loads (the loop thread), and a world
// save's writes also on its capture crew while the loop thread waits, so a
// write only reads the entity and the store.
#include <cstdint>
#include <string_view>

#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/Saves.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server::save {
class SaveWriteContext;
class SaveLoadContext;
}  // namespace halvern::relay::server::save

namespace halvern::relay::server::save::jobs {

class ISavableComponentJob {
 public:
  virtual ~ISavableComponentJob() = default;
  // Unique within the job registry (ordinal, case-sensitive).
  virtual std::string_view SaveName() const = 0;
  virtual std::uint16_t Version() const = 0;
  // The component kind the job stands for.
  virtual const TypeDescriptor& Component() const = 0;
  virtual bool Has(const kelpie::engine::ecs::Entity& entity) const = 0;
  // Writes exactly one value, the "data" member's; false, writing nothing,
  // when the entity lacks the data.
  virtual bool TryWrite(const kelpie::engine::ecs::Entity& entity, api::saves::ISaveWriter& writer,
                        SaveWriteContext& context) const = 0;
  // Reads the current value (the stored "data") into the entity; false,
  // reading nothing, when the entity lacks the component.
  virtual bool Read(const kelpie::engine::ecs::Entity& entity, api::saves::JsonSaveReader& reader,
                    SaveLoadContext& context) const = 0;
  // Whether the entity's data saves as a new entity's of its archetype
  // would: what a save keeps of it is nothing a new one lacks.
  virtual bool SavesAsNew(const kelpie::engine::ecs::Entity& entity) const = 0;
};

}  // namespace halvern::relay::server::save::jobs
