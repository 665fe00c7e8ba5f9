#pragma once
// The two passes of a decode over one content document: the first creates an
// entity per record (a record whose persistent id is live is skipped and
// reported), the second reads each stored component into its entity through
// the job of its save name, so references anywhere in the document resolve.
// Stateless; loop thread.
#include "halvern/api/PersistentId.hpp"
#include "halvern/replication/Saves.hpp"
#include "halvern/save/SaveTypeDictionary.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server::save {

class SaveLoadContext;

class ILoadStep {
 public:
  virtual ~ILoadStep() = default;
  // The reader stands at the document's root with no frame open.
  virtual void Execute(SaveLoadContext& context) const = 0;
};

class CreateEntitiesLoadStep final : public ILoadStep {
 public:
  void Execute(SaveLoadContext& context) const override;
};

class FillComponentsLoadStep final : public ILoadStep {
 public:
  void Execute(SaveLoadContext& context) const override;
  // One component entry at the reader's current value.
  static void ReadComponent(api::saves::JsonSaveReader& reader, const SaveTypeDictionary& types,
                            SaveLoadContext& context, const api::PersistentId& id,
                            const kelpie::engine::ecs::Entity& entity);
};

}  // namespace halvern::relay::server::save
