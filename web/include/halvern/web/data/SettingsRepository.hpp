#pragma once
// The admin-editable settings (table Settings) as key and text, and the typed
// read through a setting key. One instance per request.
#include <optional>
#include <string>
#include <string_view>

#include "halvern/web/data/SettingKeys.hpp"
#include "halvern/web/data/UnitOfWork.hpp"

namespace halvern::relay::web {

class ISettingsRepository {
 public:
  virtual ~ISettingsRepository() = default;
  virtual std::optional<std::string> Get(std::string_view key) = 0;
  // Inserts the row or replaces its value and moves UpdatedAt.
  virtual void Set(std::string_view key, std::string_view value) = 0;
};

class SettingsRepository final : public ISettingsRepository {
 public:
  explicit SettingsRepository(IUnitOfWork& unit_of_work) : uow_(unit_of_work) {}
  std::optional<std::string> Get(std::string_view key) override;
  void Set(std::string_view key, std::string_view value) override;

 private:
  IUnitOfWork& uow_;
};

// The stored text parsed by the key; the key's default when none is stored.
template <class T>
T GetSetting(ISettingsRepository& repository, const SettingKeyOf<T>& key) {
  const auto text = repository.Get(key.Name);
  return text ? key.Parse(*text) : key.Default;
}

}  // namespace halvern::relay::web
