// Level names and their short forms.
#include "halvern/logging/LevelFormat.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "FormatDigits.hpp"

namespace halvern::logging {

using detail::IsAllDigits;

std::string_view LevelName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Verbose:
      return "Verbose";
    case LogLevel::Debug:
      return "Debug";
    case LogLevel::Information:
      return "Information";
    case LogLevel::Warning:
      return "Warning";
    case LogLevel::Error:
      return "Error";
    case LogLevel::Fatal:
      return "Fatal";
  }
  // Reached by a value outside the enumerators, such as one cast from an integer.
  return "Unknown";
}

// Takes an optional letter and a width: u upper-cases, w lower-cases and t keeps the case as
// stored. With u3, Warning picks the third entry of its row, Wrn, and is appended as WRN; a format
// that starts with another letter gives the full name.
void AppendLevel(std::string& out, LogLevel level, std::string_view format) {
  static constexpr std::array<std::array<std::string_view, 4>, 6> kMonikers = {{
      {"V", "Vb", "Vrb", "Verb"},
      {"D", "De", "Dbg", "Dbug"},
      {"I", "In", "Inf", "Info"},
      {"W", "Wn", "Wrn", "Warn"},
      {"E", "Er", "Err", "Eror"},
      {"F", "Fa", "Ftl", "Fatl"},
  }};
  const auto index = static_cast<std::size_t>(level);
  std::string_view text = LevelName(level);
  char casing = 0;
  if (!format.empty() && (format[0] == 'u' || format[0] == 'w' || format[0] == 't')) {
    casing = format[0];
    int width = 0;
    // Width stays 0, and the full name is kept, when the digits are missing, mixed with other
    // characters or too large for an int.
    if (format.size() > 1 && IsAllDigits(format.substr(1)))
      std::from_chars(format.data() + 1, format.data() + format.size(), width);
    if (width >= 1 && width <= 4 && index < kMonikers.size())
      text = kMonikers[index][static_cast<std::size_t>(width - 1)];
  }
  // Marks where the level begins, so the recasing leaves earlier text in out alone.
  const auto start = out.size();
  out += text;
  if (casing == 'u' || casing == 'w') {
    for (auto i = start; i < out.size(); ++i)
      out[i] = static_cast<char>(casing == 'u' ? std::toupper(static_cast<unsigned char>(out[i]))
                                               : std::tolower(static_cast<unsigned char>(out[i])));
  }
}

}  // namespace halvern::logging
