#include "halvern/save/jobs/SavableComponentJobRegistry.hpp"

#include "halvern/native/Errors.hpp"
#include "halvern/save/jobs/InScopeSavableComponentJob.hpp"
#include "halvern/save/jobs/SavableComponentJob.hpp"
#include "halvern/save/jobs/SavableComponentJobRegistrations.hpp"

namespace halvern::relay::server::save::jobs {

SavableComponentJobRegistry::SavableComponentJobRegistry(
    const api::saves::SavableComponentRegistry& components,
    std::span<ISavableComponentJobRegistration* const> registrations) {
  for (ISavableComponentJobRegistration* registration : registrations)
    if (registration) registration->RegisterJobs(*this, components);
}

void SavableComponentJobRegistry::RegisterJob(std::unique_ptr<ISavableComponentJob> job) {
  if (!job) throw ArgumentNullException("job");
  const std::string name(job->SaveName());
  if (by_name_.contains(name))
    throw InvalidOperationException("Save name '" + name + "' is already registered.");
  owned_.reserve(owned_.size() + 1);
  order_.reserve(order_.size() + 1);
  by_name_.emplace(name, job.get());
  order_.push_back(job.get());
  owned_.push_back(std::move(job));
}

const ISavableComponentJob* SavableComponentJobRegistry::TryGetJob(std::string_view save_name) const {
  const auto it = by_name_.find(save_name);
  return it == by_name_.end() ? nullptr : it->second;
}

void DefaultSavableComponentJobRegistration::RegisterJobs(
    SavableComponentJobRegistry& jobs, const api::saves::SavableComponentRegistry& components) {
  for (const api::saves::SavableComponentEntry& entry : components.Entries())
    jobs.RegisterJob(std::make_unique<SavableComponentJob>(entry));
}

void InScopeSavableComponentJobRegistration::RegisterJobs(SavableComponentJobRegistry& jobs,
                                                          const api::saves::SavableComponentRegistry&) {
  jobs.RegisterJob(std::make_unique<InScopeSavableComponentJob>(*manager_));
}

}  // namespace halvern::relay::server::save::jobs
