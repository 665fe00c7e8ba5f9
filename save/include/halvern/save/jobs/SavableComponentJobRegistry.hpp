#pragma once
// The savable component jobs by save name, in registration order: the order
// of every stored entity's component entries. Filled once by its job
// registrations (the default one replays the savable component registry, the
// in-scope one adds "InScope"), then only read, from any thread.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "halvern/replication/SavableComponentRegistry.hpp"
#include "halvern/save/jobs/ISavableComponentJob.hpp"

namespace halvern::relay::server::save::jobs {

class SavableComponentJobRegistry;

class ISavableComponentJobRegistration {
 public:
  virtual ~ISavableComponentJobRegistration() = default;
  virtual void RegisterJobs(SavableComponentJobRegistry& jobs,
                            const api::saves::SavableComponentRegistry& components) = 0;
};

class SavableComponentJobRegistry {
 public:
  SavableComponentJobRegistry(const api::saves::SavableComponentRegistry& components,
                              std::span<ISavableComponentJobRegistration* const> registrations);
  SavableComponentJobRegistry(const SavableComponentJobRegistry&) = delete;
  SavableComponentJobRegistry& operator=(const SavableComponentJobRegistry&) = delete;

  // A save name already registered: InvalidOperationException, nothing changed.
  void RegisterJob(std::unique_ptr<ISavableComponentJob> job);
  std::span<const ISavableComponentJob* const> Jobs() const noexcept { return order_; }
  // Nullptr when no job has the name.
  const ISavableComponentJob* TryGetJob(std::string_view save_name) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::unique_ptr<ISavableComponentJob>> owned_;
  std::vector<const ISavableComponentJob*> order_;
  std::unordered_map<std::string, const ISavableComponentJob*, Hash, std::equal_to<>> by_name_;
};

}  // namespace halvern::relay::server::save::jobs
