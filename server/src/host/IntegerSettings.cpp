/*
 * Checks the integer settings of a built configuration against their declared ranges. A value
 * outside its range throws, naming the key, the value, its source and the allowed range, while one
 * inside the range but under the setting's floor only earns a warning. The warnings wait for a
 * second pass, so a configuration that is refused logs none of them.
 */
#include "halvern/server/host/IntegerSettings.hpp"

#include <utility>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::host {

namespace {
std::string Origin(const Configuration& configuration, const std::string& key) {
  return configuration.OriginOf(key).value_or("the configuration");
}
}  // namespace

void CheckIntegerSettings(const Configuration& configuration, const std::vector<IntegerSetting>& settings,
                          const logging::Logger& logger) {
  const auto root = configuration.GetSection("");
  std::vector<std::pair<const IntegerSetting*, std::int32_t>> floored;
  for (const auto& setting : settings) {
    const auto value = binder::GetInt32(root, setting.key);
    if (!value) continue;
    const bool below = *value < setting.least, above = setting.most && *value > *setting.most;
    if (below || above) {
      const std::string range = setting.most
                                    ? std::to_string(setting.least) + " to " + std::to_string(*setting.most)
                                    : std::to_string(setting.least) + " or more";
      throw InvalidOperationException("\"" + setting.key + "\" is " + std::to_string(*value) + " in " +
                                      Origin(configuration, setting.key) + "; it must be " + range);
    }
    // With a least of 0 and a floor of 10, a 5 gets this far and is warned about, while -1 has
    // already thrown.
    if (setting.floor && *value < *setting.floor) floored.emplace_back(&setting, *value);
  }
  for (const auto& [setting, value] : floored)
    logger.Warning("\"{Key}\" is {Value} in {Source}; the server uses {Floor}, the least it takes",
                   setting->key, value, Origin(configuration, setting->key), *setting->floor);
}

}  // namespace halvern::relay::server::host
