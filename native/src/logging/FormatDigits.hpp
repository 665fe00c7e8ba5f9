#pragma once
// Digit helpers shared by the log's value and timestamp formatting; any
// thread, no state.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvern::logging::detail {

inline bool IsAllDigits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

inline void AppendInt(std::string& out, std::uint64_t v, int min_digits = 1) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  const auto len = static_cast<int>(r.ptr - buf);
  if (len < min_digits) out.append(static_cast<std::size_t>(min_digits - len), '0');
  out.append(buf, r.ptr);
}

}  // namespace halvern::logging::detail
