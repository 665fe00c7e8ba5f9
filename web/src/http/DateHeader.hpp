#pragma once
// The current time as an HTTP "Date" field value (IMF-fixdate, UTC), shared by
// the HTTP/1.1 and HTTP/2 response writers. Any thread.
#include <ctime>
#include <string>

namespace halvern::relay::web::detail {

inline std::string DateHeader() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace halvern::relay::web::detail
