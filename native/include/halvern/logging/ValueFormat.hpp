#pragma once
// How a property value is written into a log message; any thread.
#include <string>
#include <string_view>

#include "halvern/logging/Log.hpp"

namespace halvern::logging {

// Appends a value: numbers with a numeric format ("F2", "X", "N0", "0.00"),
// text in double quotes with inner quotes escaped unless literal_strings or
// the format is "l".
void AppendValue(std::string& out, const LogValue& value, std::string_view format, bool literal_strings);

}  // namespace halvern::logging
