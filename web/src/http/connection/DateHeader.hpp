#pragma once
// The current time as an HTTP "Date" field value (IMF-fixdate, UTC), shared by
// the HTTP/1.1 and HTTP/2 response writers. Any thread: each keeps its own
// text, made again only when the second changes; the reference stays valid
// until the same thread's next call.
#include <ctime>
#include <string>

namespace halvern::relay::web::detail {

inline const std::string& DateHeader() {
  thread_local std::time_t made_for = -1;
  thread_local std::string text;
  const std::time_t t = std::time(nullptr);
  if (t != made_for) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    text.assign(buf, std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm));
    made_for = t;
  }
  return text;
}

}  // namespace halvern::relay::web::detail
