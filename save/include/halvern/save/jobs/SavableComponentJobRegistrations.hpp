#pragma once
// The job registrations of the save services, in container order: the
// default one (a generic job per savable component type) and the in-scope
// one. Start-up thread only.
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/save/jobs/SavableComponentJobRegistry.hpp"

namespace halvern::relay::server::save::jobs {

// One SavableComponentJob per type of the savable component registry, in its order.
class DefaultSavableComponentJobRegistration final : public ISavableComponentJobRegistration {
 public:
  void RegisterJobs(SavableComponentJobRegistry& jobs,
                    const api::saves::SavableComponentRegistry& components) override;
};

// The "InScope" job.
class InScopeSavableComponentJobRegistration final : public ISavableComponentJobRegistration {
 public:
  explicit InScopeSavableComponentJobRegistration(api::multiplayer::INetworkedEntityManager& manager)
      : manager_(&manager) {}
  void RegisterJobs(SavableComponentJobRegistry& jobs,
                    const api::saves::SavableComponentRegistry& components) override;

 private:
  api::multiplayer::INetworkedEntityManager* manager_;
};

}  // namespace halvern::relay::server::save::jobs
