/*
 * Binds the "Save" configuration section to a SaveOptions. A setting that is absent keeps its
 * default, and one that does not convert throws, so a mistyped value is not silently ignored.
 * Enums and booleans are parsed by the helpers here and time spans by the binder, with an extra
 * range check on the two shutdown waits.
 */
#include "halvern/save/SaveOptions.hpp"

#include "halvern/native/Errors.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <type_traits>

namespace halvern::relay::server::save {

namespace {

namespace binder = host::binder;

// The longest wait the save manager's stop takes (4294967294 ms).
constexpr std::int64_t kMaxDrainMilliseconds = 4'294'967'294LL;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters alone, by adding 32 ('A' 65 becomes 'a' 97), so the result does not
    // depend on the locale; other bytes must match exactly.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Returns a view into the same characters, so the string behind it must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A member by name (case ignored) or by number. With `any_number` every number
// the underlying type holds converts (the format registry refuses unknown
// formats later); otherwise only members' numbers.
template <class E>
std::optional<E> GetEnum(const host::ConfigurationSection& section, std::string_view key,
                         std::string_view type, std::initializer_list<std::pair<std::string_view, E>> members,
                         bool any_number) {
  auto raw = section.Get(key);
  // Tested before trimming: an empty value counts as not set, while one of blanks alone trims to
  // nothing, matches no name or number and ends in the conversion error.
  if (!raw || raw->empty()) return std::nullopt;
  const auto text = Trim(*raw);
  for (const auto& [name, value] : members)
    if (EqualsIgnoreCase(text, name)) return value;
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be a number: "1x" stops early and is refused, and so is "+1", since
  // from_chars takes a minus sign but no plus.
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
    using U = std::underlying_type_t<E>;
    // The range test comes before the cast so that no number is cut down to fit. For an 8-bit
    // unsigned type 200 converts, while 300 goes on to the member list and then the error.
    if (any_number && number >= std::numeric_limits<U>::min() && number <= std::numeric_limits<U>::max())
      return static_cast<E>(number);
    for (const auto& [name, value] : members)
      if (static_cast<std::int64_t>(value) == number) return value;
  }
  // Has to throw, as no value is returned after it.
  binder::ThrowValueConversionError(section, key, type);
}

std::optional<bool> GetBool(const host::ConfigurationSection& section, std::string_view key) {
  auto raw = section.Get(key);
  if (!raw || raw->empty()) return std::nullopt;
  const auto text = Trim(*raw);
  if (EqualsIgnoreCase(text, "true")) return true;
  if (EqualsIgnoreCase(text, "false")) return false;
  binder::ThrowValueConversionError(section, key, "System.Boolean");
}

}  // namespace

SaveOptions SaveOptions::Bind(const host::Configuration& configuration) {
  const auto section = configuration.GetSection("Save");
  SaveOptions options;
  // Unlike the enum and boolean settings, an empty text here does replace the default.
  if (auto root = section.Get("RootPath")) options.RootPath = *root;
  if (auto format =
          GetEnum<SaveFormatId>(section, "Format", "Halvern.Relay.Server.Save.Persistence.SaveFormatId",
                                {{"Json", SaveFormatId::Json}}, true))
    options.Format = *format;
  // `any_number` is false, so a number must belong to one of the four members; DeflateLevel would
  // throw on any other.
  if (auto level = GetEnum<CompressionLevel>(section, "Compression", "System.IO.Compression.CompressionLevel",
                                             {{"Optimal", CompressionLevel::Optimal},
                                              {"Fastest", CompressionLevel::Fastest},
                                              {"NoCompression", CompressionLevel::NoCompression},
                                              {"SmallestSize", CompressionLevel::SmallestSize}},
                                             false))
    options.Compression = *level;
  if (auto interval = binder::GetTimeSpan(section, "AutosaveInterval", "System.TimeSpan"))
    options.AutosaveInterval = *interval;
  // The stop's waits take whole milliseconds, -1 for no limit; checked here
  // so that a value the stop cannot wait for stops the start, not the stop.
  const auto wait = [&](std::string_view key, TimeSpan& into) {
    auto value = binder::GetTimeSpan(section, key, "System.TimeSpan");
    if (!value) return;
    // The cast drops fractions of a millisecond, so 0.4 ms is checked as 0, while `into` gets the
    // value uncut. -1 ms passes as no limit and -2 ms is refused. The upper bound, 4294967294 ms,
    // is the 49 days 17:02:47.294 of the message.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*value).count();
    if (ms < -1 || ms > kMaxDrainMilliseconds)
      throw InvalidOperationException("\"" + section.PathOf(key) + "\" is " +
                                      std::string(Trim(*section.Get(key))) + " in " +
                                      section.OriginOf(key).value_or("the configuration") +
                                      "; the time-out must be -00:00:00.001 (no limit) or 00:00:00 to "
                                      "49.17:02:47.294");
    into = *value;
  };
  wait("ShutdownDrainTimeout", options.ShutdownDrainTimeout);
  wait("ShutdownFlushTimeout", options.ShutdownFlushTimeout);
  if (auto backups = GetBool(section, "SegmentBackups")) options.SegmentBackups = *backups;
  return options;
}

}  // namespace halvern::relay::server::save
