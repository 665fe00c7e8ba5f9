#pragma once
// The generic job of one savable component type T: its "data" value is T's
// own generated save form. The per-type code (presence test, in-place read,
// copy-and-set for an indexed T) is the savable registry's entry, instantiated
// for T from the schema's savable list; one job per registered type. Loop
// thread only.
#include "halvern/replication/SavableComponentRegistry.hpp"
#include "halvern/save/jobs/ISavableComponentJob.hpp"

namespace halvern::relay::server::save::jobs {

class SavableComponentJob final : public ISavableComponentJob {
 public:
  explicit SavableComponentJob(const api::saves::SavableComponentEntry& entry) : entry_(entry) {}
  template <class T>
  static SavableComponentJob For() {
    return SavableComponentJob(api::saves::SavableComponentEntry::For<T>());
  }

  std::string_view SaveName() const override { return entry_.SaveName; }
  std::uint16_t Version() const override { return entry_.SaveVersion; }
  const TypeDescriptor& Component() const override { return *entry_.Type; }
  bool Has(const kelpie::engine::ecs::Entity& entity) const override { return entry_.Has(entity); }
  bool TryWrite(const kelpie::engine::ecs::Entity& entity, api::saves::ISaveWriter& writer,
                SaveWriteContext& context) const override;
  bool Read(const kelpie::engine::ecs::Entity& entity, api::saves::JsonSaveReader& reader,
            SaveLoadContext& context) const override;
  bool SavesAsNew(const kelpie::engine::ecs::Entity& entity) const override {
    return entry_.SavesAsNew(entity);
  }

 private:
  api::saves::SavableComponentEntry entry_;
};

}  // namespace halvern::relay::server::save::jobs
