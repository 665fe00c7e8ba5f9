#include "halvern/server/host/ConfigurationKeys.hpp"

namespace halvern::relay::server::host {

namespace {
bool SameKey(std::string_view a, std::string_view b) { return !KeyLess{}(a, b) && !KeyLess{}(b, a); }

// The origins an operator wrote (see the sources' Describe).
bool FromOperator(std::string_view origin) {
  return origin.starts_with("the file ") || origin.starts_with("the environment variable ") ||
         origin.starts_with("the command line ");
}
}  // namespace

bool IsKnownConfigurationKey(std::string_view key, const std::vector<std::string>& known) {
  for (std::string_view k : known) {
    if (k.size() >= 2 && k.substr(k.size() - 2) == ":*") {
      auto section = k.substr(0, k.size() - 2);
      if (SameKey(key, section)) return true;
      if (key.size() > section.size() && key[section.size()] == ':' &&
          SameKey(key.substr(0, section.size()), section))
        return true;
    } else if (SameKey(key, k)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> UnknownKeys(const Configuration& configuration,
                                     const std::vector<std::string>& known) {
  std::vector<std::string> unknown;
  for (const auto& [key, value] : configuration.Data()) {
    if (!value) continue;  // a section or an empty list
    auto origin = configuration.OriginOf(key);
    if (!origin || !FromOperator(*origin)) continue;
    if (!IsKnownConfigurationKey(key, known)) unknown.push_back(key);
  }
  return unknown;
}

void WarnUnknownKeys(const Configuration& configuration, const std::vector<std::string>& known,
                     const logging::Logger& logger) {
  for (const auto& key : UnknownKeys(configuration, known))
    logger.Warning(
        "Unknown configuration key \"{Key}\" in {Source} is ignored: no part of the server reads it", key,
        *configuration.OriginOf(key));
}

}  // namespace halvern::relay::server::host
