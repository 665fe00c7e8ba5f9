#pragma once
// "InScope": which scope entity a networked entity lies in, and on load the
// move back into it. Forms: {"kind": "global"} (no scope), {"kind":
// "entity", "ref": id} and, in a player save whose scope lies elsewhere,
// {"kind": "server"} (the load target's scope). Loop thread only.
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/save/jobs/ISavableComponentJob.hpp"

namespace halvern::relay::server::save::jobs {

class InScopeSavableComponentJob final : public ISavableComponentJob {
 public:
  static constexpr std::string_view kSaveName = "InScope";
  static constexpr std::uint16_t kVersion = 1;

  explicit InScopeSavableComponentJob(api::multiplayer::INetworkedEntityManager& manager)
      : manager_(&manager) {}

  std::string_view SaveName() const override { return kSaveName; }
  std::uint16_t Version() const override { return kVersion; }
  const TypeDescriptor& Component() const override;
  // Every networked entity (it holds MetadataComponent), in a scope or not.
  bool Has(const kelpie::engine::ecs::Entity& entity) const override;
  bool TryWrite(const kelpie::engine::ecs::Entity& entity, api::saves::ISaveWriter& writer,
                SaveWriteContext& context) const override;
  // A failed move is reported as InvalidSavedScope and the load goes on.
  bool Read(const kelpie::engine::ecs::Entity& entity, api::saves::JsonSaveReader& reader,
            SaveLoadContext& context) const override;
  // A new entity lies in no scope.
  bool SavesAsNew(const kelpie::engine::ecs::Entity& entity) const override;

 private:
  api::multiplayer::INetworkedEntityManager* manager_;
};

}  // namespace halvern::relay::server::save::jobs
