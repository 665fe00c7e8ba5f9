#pragma once
// Configuration keys that no part of the server reads: a misspelt key in
// config.json, a RELAY_ variable or a command-line argument would otherwise
// pass silently. Start-up thread only.
#include <string>
#include <string_view>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/server/host/Configuration.hpp"

namespace halvern::relay::server::host {

// Whether `key` is one of `known` (case-insensitive); a known key ending in
// ":*" stands for itself and every key under it.
bool IsKnownConfigurationKey(std::string_view key, const std::vector<std::string>& known);

// The keys with a value that came from a configuration file, a variable or
// the command line and are not known, in key order. In-memory settings (the
// --no-disconnect pair, a test's settings) are left alone.
std::vector<std::string> UnknownKeys(const Configuration& configuration,
                                     const std::vector<std::string>& known);

// One Warning per unknown key, naming where it came from.
void WarnUnknownKeys(const Configuration& configuration, const std::vector<std::string>& known,
                     const logging::Logger& logger);

}  // namespace halvern::relay::server::host
