#pragma once
// Log level names and their short forms; any thread.
#include <string>
#include <string_view>

#include "halvern/logging/Log.hpp"

namespace halvern::logging {

std::string_view LevelName(LogLevel level) noexcept;  // "Information"
// "u3" -> "INF", "w3" -> "inf", "t4" -> "Info"; no format gives the full name.
void AppendLevel(std::string& out, LogLevel level, std::string_view format);

}  // namespace halvern::logging
