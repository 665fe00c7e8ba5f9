#pragma once
// Configuration keys that no part of the server reads: a misspelt key in
// config.json would otherwise pass silently. Start-up thread only.
#include <string>
#include <string_view>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/server/host/Configuration.hpp"

namespace halvern::relay::server::host {

// Whether `key` is one of `known` (case-insensitive); a known key ending in
// ":*" stands for itself and every key under it.
bool IsKnownConfigurationKey(std::string_view key, const std::vector<std::string>& known);

// The keys with a value that came from a configuration file and are not
// known, in key order. Variables and the command line are left alone: they
// also carry settings of the process's environment.
std::vector<std::string> UnknownFileKeys(const Configuration& configuration,
                                         const std::vector<std::string>& known);

// One Warning per unknown file key.
void WarnUnknownFileKeys(const Configuration& configuration, const std::vector<std::string>& known,
                         const logging::Logger& logger);

}  // namespace halvern::relay::server::host
