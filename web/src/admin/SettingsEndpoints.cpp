/*
 * Reads and changes the server settings kept as text in the settings repository. SettingKeys
 * supplies each setting's name, default, parser and validator, so both handlers work from the same
 * definition.
 */
#include "AdminSupport.hpp"
#include "halvern/web/admin/AdminEndpoints.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/data/SettingKeys.hpp"
#include "halvern/web/data/SettingsRepository.hpp"

namespace halvern::relay::web {

using admin::ErrorAnswer;

// A setting that was never stored has no text, and the key's default is reported instead.
BoundHandler SettingsEndpoints::GetSettings() {
  return Bind(
      [](const std::shared_ptr<ISettingsRepository>& settings) -> ResultPtr {
        const auto& key = SettingKeys::WhitelistEnforced();
        auto text = settings->Get(key.Name);
        AdminSettingsResponse r;
        r.WhitelistEnforced = text ? key.Parse(*text) : key.Default;
        return Results::Ok(r);
      },
      Service<ISettingsRepository>("settings"));
}

// The checks run from the missing key to the invalid value, and the first failure decides the
// answer; nothing is stored until all have passed.
BoundHandler SettingsEndpoints::UpdateSetting() {
  return Bind(
      [](const UpdateSettingRequest& request,
         const std::shared_ptr<ISettingsRepository>& settings) -> ResultPtr {
        if (!request.Key || request.Key->find_first_not_of(" \t\r\n\v\f") == std::string::npos)
          return ErrorAnswer("Settings.KeyRequired");
        // Only an absent value is refused here; an empty one goes on to the key's validator.
        if (!request.Value) return ErrorAnswer("Settings.ValueRequired");
        const auto* key = SettingKeys::Find(*request.Key);
        if (!key) return ErrorAnswer("Settings.UnknownKey");
        if (!key->Validator(*request.Value)) return ErrorAnswer("Settings.InvalidValue");
        // Stored as sent; reading parses it.
        settings->Set(key->Name, *request.Value);
        return Results::NoContent();
      },
      Body<UpdateSettingRequest>("request"), Service<ISettingsRepository>("settings"));
}

}  // namespace halvern::relay::web
