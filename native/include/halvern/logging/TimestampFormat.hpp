#pragma once
// Log timestamps in custom date and time formats; any thread.
#include <chrono>
#include <string>
#include <string_view>

namespace halvern::logging {

// Date and time custom formats ("yyyy-MM-dd HH:mm:ss.fff zzz"), on the local
// time given by the offset. An empty format is "MM/dd/yyyy HH:mm:ss zzz".
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point time,
                     std::chrono::seconds utc_offset, std::string_view format);
// The local offset from UTC in effect at the given time.
std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point time) noexcept;

}  // namespace halvern::logging
