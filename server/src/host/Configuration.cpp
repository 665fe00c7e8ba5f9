/*
 * Gathers settings from fixed pairs, a JSON file, environment variables and the command line into
 * one flat map of colon-separated keys, then turns the text found there into typed values. The
 * builder loads its sources in the order they were added, lets a later one override an earlier
 * one, and records beside each non-null value which source gave it. The resulting configuration is
 * shared and read-only; a section is a path prefix over it that also keeps it alive. The
 * converting functions at the end read through a section, give none for a missing or empty
 * setting, and throw on bad text with the full path and, when known, the origin.
 */
#include "halvern/server/host/Configuration.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace halvern::relay::server::host {

namespace {
// The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can be.
char Fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Fold(x) == Fold(y); });
}

// Joins two key parts with ':' and adds none when either is empty. A top-level member therefore
// keeps its bare name, and an empty key asked of a section means the section's own path.
std::string Combine(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  if (key.empty()) return std::string(path);
  std::string out(path);
  out += ':';
  out += key;
  return out;
}

// Adds one leaf and refuses a key already there, unlike the other sources, where the last value
// wins. In {"a":{"b":1},"a:b":2} both members flatten to "a:b", so the second one throws.
void Put(ConfigurationData& data, std::string key, std::optional<std::string> value,
         const std::string& origin) {
  auto [it, inserted] = data.emplace(std::move(key), std::move(value));
  // The key was moved into emplace, so the message reads the stored key, in the spelling that came
  // first.
  if (!inserted) throw FormatException("A duplicate key '" + it->first + "' was found in " + origin + ".");
}

// Walks the tree depth first and writes one entry per leaf, with array positions as key parts:
// {"a":{"b":[7,8]}} gives "a:b:0" = "7" and "a:b:1" = "8".
void Flatten(const boost::json::value& v, const std::string& path, ConfigurationData& data,
             const std::string& origin) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // An empty object would otherwise leave no trace; a null entry keeps its key known. The root
      // has no key, so an empty root yields no entries.
      if (obj.empty() && !path.empty()) Put(data, path, std::nullopt, origin);
      for (const auto& member : obj) Flatten(member.value(), Combine(path, member.key()), data, origin);
      break;
    }
    case boost::json::kind::array: {
      const auto& arr = v.get_array();
      if (arr.empty() && !path.empty()) Put(data, path, std::nullopt, origin);
      for (std::size_t i = 0; i < arr.size(); ++i)
        Flatten(arr[i], Combine(path, std::to_string(i)), data, origin);
      break;
    }
    case boost::json::kind::string:
      Put(data, path, std::string(v.get_string()), origin);
      break;
    case boost::json::kind::bool_:
      Put(data, path, std::string(v.get_bool() ? "True" : "False"), origin);
      break;
    case boost::json::kind::null:
      Put(data, path, std::nullopt, origin);
      break;
    case boost::json::kind::int64:
      Put(data, path, std::to_string(v.get_int64()), origin);
      break;
    case boost::json::kind::uint64:
      // The parser uses this kind for whole numbers too large for int64.
      Put(data, path, std::to_string(v.get_uint64()), origin);
      break;
    case boost::json::kind::double_: {
      char buf[64];
      // to_chars ignores the locale and writes the shortest text that reads back to the same
      // double, so 1.50 in the file is stored as "1.5".
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
      Put(data, path, ec == std::errc() ? std::string(buf, end) : boost::json::serialize(v), origin);
      break;
    }
  }
}

// The result is a view into the argument, so the string behind it must outlive its use.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
}  // namespace

// Compares byte by byte after folding, so "Net:Port" and "net:port" are equivalent to a container
// ordered by it. Equality elsewhere uses the same Fold; the two must stay in step, or a key could
// be found whose origin is not.
bool KeyLess::operator()(std::string_view a, std::string_view b) const noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Fold(x) < Fold(y); });
}

MemoryConfigurationSource::MemoryConfigurationSource(std::vector<std::pair<std::string, std::string>> pairs,
                                                     std::string origin)
    : pairs_(std::move(pairs)), origin_(std::move(origin)) {}

std::string MemoryConfigurationSource::Describe(std::string_view) const { return origin_; }

ConfigurationData MemoryConfigurationSource::Load() const {
  ConfigurationData data;
  // A repeated key takes the value of its last pair.
  for (const auto& [key, value] : pairs_) data[key] = value;
  return data;
}

JsonFileConfigurationSource::JsonFileConfigurationSource(std::filesystem::path path, bool optional)
    : path_(std::move(path)), optional_(optional) {}

std::string JsonFileConfigurationSource::Describe(std::string_view) const {
  return "the file '" + path_.string() + "'";
}

ConfigurationData JsonFileConfigurationSource::Load() const {
  std::error_code ec;
  // The error_code form does not throw: a directory or a path that cannot be examined counts as
  // not found, the same as a missing file.
  if (!std::filesystem::is_regular_file(path_, ec)) {
    if (optional_) return {};
    throw IOException("The configuration file '" + path_.filename().string() +
                      "' was not found and is not optional. The expected physical path was '" +
                      path_.string() + "'.");
  }
  std::ifstream in(path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A file that exists but cannot be opened leaves the stream failed without end of file, and is
  // refused here even when the file is optional.
  if (!in.good() && !in.eof())
    throw IOException("Could not read the configuration file '" + path_.string() + "'.");
  return Parse(text.str(), path_.string());
}

// Turns JSON text into flat entries; `origin` is used only in error messages. Comments and
// trailing commas are accepted, and the root must be an object, since its member names start the
// keys.
ConfigurationData JsonFileConfigurationSource::Parse(std::string_view text, const std::string& origin) {
  boost::json::parse_options options;
  options.allow_comments = true;
  options.allow_trailing_commas = true;
  boost::system::error_code ec;
  boost::json::stream_parser parser({}, options);
  std::size_t consumed = parser.write(text.data(), text.size(), ec);
  // write accepts text that merely stops early, such as {"a":1 without its closing brace; finish
  // is what reports it.
  if (!ec) parser.finish(ec);
  if (ec) {
    // Name the line and column where the parser stopped.
    auto stop = text.substr(0, std::min(consumed, text.size()));
    auto line = 1 + std::count(stop.begin(), stop.end(), '\n');
    auto last_nl = stop.rfind('\n');
    auto column = 1 + (last_nl == std::string_view::npos ? stop.size() : stop.size() - last_nl - 1);
    throw FormatException("Failed to load configuration from file '" + origin + "': " + ec.message() +
                          " (line " + std::to_string(line) + ", column " + std::to_string(column) + ").");
  }
  boost::json::value root = parser.release();
  if (!root.is_object())
    throw FormatException("Failed to load configuration from file '" + origin +
                          "': the top-level JSON element must be an object.");
  ConfigurationData data;
  try {
    Flatten(root, "", data, "file '" + origin + "'");
  } catch (const FormatException& e) {
    throw FormatException(std::string("Failed to load configuration from file '") + origin +
                          "': " + e.what());
  }
  return data;
}

EnvironmentConfigurationSource::EnvironmentConfigurationSource(std::string prefix,
                                                               const char* const* environment)
    : prefix_(std::move(prefix)) {
  // Walks a null-terminated array, which may itself be null, and copies the strings, so later
  // changes to the environment are not seen.
  for (auto p = environment; p && *p; ++p) entries_.emplace_back(*p);
}

// Picks the variables whose name starts with the prefix, in any case, strips it and turns each
// double underscore into ':'. With prefix "APP_", "APP_Net__Port=5" becomes key "Net:Port" with
// value "5". The full name is kept for Describe.
std::vector<EnvironmentConfigurationSource::Entry> EnvironmentConfigurationSource::Entries() const {
  std::vector<Entry> out;
  for (const auto& entry : entries_) {
    auto eq = entry.find('=');
    // An entry without '=' or with nothing before it has no usable name. Only the first '='
    // splits, so a value may contain more of them.
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(entry.data(), eq);
    if (name.size() < prefix_.size() || !EqualsIgnoreCase(name.substr(0, prefix_.size()), prefix_)) continue;
    std::string_view rest = name.substr(prefix_.size());
    std::string key;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // Pairs are taken from the left, so "A___B" becomes "A:_B"; a single underscore stays as it
      // is.
      if (rest[i] == '_' && i + 1 < rest.size() && rest[i + 1] == '_') {
        key += ':';
        ++i;
      } else {
        key += rest[i];
      }
    }
    // The name was exactly the prefix, which leaves no key.
    if (key.empty()) continue;
    out.push_back({std::move(key), entry.substr(eq + 1), std::string(name)});
  }
  return out;
}

ConfigurationData EnvironmentConfigurationSource::Load() const {
  ConfigurationData data;
  for (auto& entry : Entries()) data[entry.key] = std::move(entry.value);
  return data;
}

std::string EnvironmentConfigurationSource::Describe(std::string_view key) const {
  std::string name;
  // The last one wins, as in Load.
  for (const auto& entry : Entries())
    if (EqualsIgnoreCase(entry.key, key)) name = entry.name;
  return "the environment variable " + name;
}

CommandLineConfigurationSource::CommandLineConfigurationSource(std::vector<std::string> args)
    : args_(std::move(args)) {}

// Accepts key=value, bare or after "--", "-" or "/", and a prefixed key followed by its value as
// the next argument. What fits neither goes to `ignored` when the caller gives a list. Each entry
// keeps its original text for Describe.
std::vector<CommandLineConfigurationSource::Entry> CommandLineConfigurationSource::Entries(
    std::vector<std::string>* ignored) const {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < args_.size(); ++i) {
    std::string_view arg = args_[i];
    std::size_t skip = 0;
    // The longer prefix is tested first; otherwise "--port" would be read as the key "-port".
    if (arg.starts_with("--"))
      skip = 2;
    else if (arg.starts_with("-") || arg.starts_with("/"))
      skip = 1;
    std::string_view rest = arg.substr(skip);
    auto eq = rest.find('=');
    if (eq != std::string_view::npos) {
      std::string key(rest.substr(0, eq));
      if (!key.empty())
        out.push_back({std::move(key), std::string(rest.substr(eq + 1)), args_[i]});
      else if (ignored)
        ignored->push_back(args_[i]);
    } else if (skip > 0 && !rest.empty() && i + 1 < args_.size()) {
      // The next argument is taken as the value whatever it looks like: "--port" "--debug" gives
      // port the value "--debug". A prefixed key that is the last argument has no value and is
      // ignored.
      out.push_back({std::string(rest), args_[i + 1], args_[i] + " " + args_[i + 1]});
      // Steps over the value so that it is not read again as a key.
      ++i;
    } else if (ignored) {
      ignored->push_back(args_[i]);
    }
  }
  return out;
}

std::vector<std::string> CommandLineConfigurationSource::Ignored() const {
  std::vector<std::string> ignored;
  Entries(&ignored);
  return ignored;
}

ConfigurationData CommandLineConfigurationSource::Load() const {
  ConfigurationData data;
  for (auto& entry : Entries()) data[entry.key] = std::move(entry.value);
  return data;
}

std::string CommandLineConfigurationSource::Describe(std::string_view key) const {
  std::string text;
  for (const auto& entry : Entries())
    if (EqualsIgnoreCase(entry.key, key)) text = entry.text;
  return "the command line ('" + text + "')";
}

ConfigurationSection::ConfigurationSection(std::shared_ptr<const Configuration> root, std::string path)
    : root_(std::move(root)), path_(std::move(path)) {}

std::string ConfigurationSection::PathOf(std::string_view key) const { return Combine(path_, key); }

std::optional<std::string> ConfigurationSection::Get(std::string_view key) const {
  return root_->Get(PathOf(key));
}

std::optional<std::string> ConfigurationSection::OriginOf(std::string_view key) const {
  return root_->OriginOf(PathOf(key));
}

// Does not check that the path exists; reads through a section with no entries simply give none.
ConfigurationSection ConfigurationSection::GetSection(std::string_view key) const {
  return ConfigurationSection(root_, PathOf(key));
}

std::optional<std::string> Configuration::Get(std::string_view path) const {
  auto it = data_.find(path);
  if (it == data_.end()) return std::nullopt;
  // The stored value may itself be null, so none means either an unknown path or a known key
  // without a value.
  return it->second;
}

std::optional<std::string> Configuration::OriginOf(std::string_view path) const {
  auto it = origins_.find(path);
  if (it == origins_.end()) return std::nullopt;
  return it->second;
}

ConfigurationSection Configuration::GetSection(std::string_view path) const {
  // shared_from_this requires the configuration to be owned by a shared_ptr, as Build makes it,
  // and throws otherwise.
  return ConfigurationSection(shared_from_this(), std::string(path));
}

ConfigurationBuilder& ConfigurationBuilder::Add(std::unique_ptr<IConfigurationSource> source) {
  sources_.push_back(std::move(source));
  return *this;
}

// Loads each source anew on every call. If a file sets "a" to "1" and a command line added after
// it sets "2", the result is "2" with the command line as its origin.
std::shared_ptr<const Configuration> ConfigurationBuilder::Build() const {
  ConfigurationData merged;
  ConfigurationOrigins origins;
  for (const auto& source : sources_) {
    for (auto& [key, value] : source->Load()) {
      // A null leaf of a newer source does not erase an older value.
      if (!value && merged.contains(key)) continue;
      // A null value gets no origin, so OriginOf gives none for it. A later real value overwrites
      // both entries together, which keeps value and origin from the same source.
      if (value) origins[key] = source->Describe(key);
      merged[key] = std::move(value);
    }
  }
  return std::make_shared<const Configuration>(std::move(merged), std::move(origins));
}

namespace binder {

// Leaves the offending text out of its own message, unlike ThrowValueConversionError, which quotes
// it.
void ThrowConversionError(const ConfigurationSection& section, std::string_view key,
                          std::string_view type_name) {
  std::string message = "Failed to convert configuration value at '" + section.PathOf(key) + "' to type '" +
                        std::string(type_name) + "'.";
  if (auto origin = section.OriginOf(key)) message += " The value comes from " + *origin + ".";
  throw InvalidOperationException(message);
}

void ThrowValueConversionError(const ConfigurationSection& section, std::string_view key,
                               std::string_view type_name) {
  auto value = section.Get(key);
  std::string message = "Failed to convert configuration value '" + (value ? *value : std::string("null")) +
                        "' at '" + section.PathOf(key) + "' to type '" + std::string(type_name) + "'.";
  if (auto origin = section.OriginOf(key)) message += " The value comes from " + *origin + ".";
  throw InvalidOperationException(message);
}

namespace {
// Reads 1 to `max_digits` decimal digits at `pos`.
bool ReadNumber(std::string_view text, std::size_t& pos, std::int64_t& out, std::size_t max_digits) {
  std::size_t start = pos;
  out = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < max_digits)
    out = out * 10 + (text[pos++] - '0');
  // A digit left over after `max_digits` fails the read instead of being split off, so "123" is
  // refused where two digits are allowed.
  return pos > start && (pos >= text.size() || text[pos] < '0' || text[pos] > '9');
}
}  // namespace

// Reads [-]days, or [-][days.]hours:minutes[:seconds[.fraction]]. "1.02:03:04.5" is 1 day, 2
// hours, 3 minutes and 4.5 seconds. Any other shape, or text left at the end, gives none.
std::optional<TimeSpan> TryParseTimeSpan(std::string_view text) {
  text = Trim(text);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && text[pos] == '-') negative = true, ++pos;
  std::int64_t first = 0;
  if (!ReadNumber(text, pos, first, 8)) return std::nullopt;
  std::int64_t days = 0, hours = 0, minutes = 0, seconds = 0, fraction = 0;
  if (pos == text.size()) {
    // "30" therefore means thirty days, not seconds.
    days = first;  // a whole number of days
  } else {
    // Only the character after the first number tells days from hours. "1.5" is refused, because
    // the 5 is read as hours and a colon must follow.
    if (text[pos] == '.') {
      days = first;
      ++pos;
      if (!ReadNumber(text, pos, hours, 2)) return std::nullopt;
    } else {
      hours = first;
    }
    if (pos >= text.size() || text[pos] != ':') return std::nullopt;
    ++pos;
    if (!ReadNumber(text, pos, minutes, 2)) return std::nullopt;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!ReadNumber(text, pos, seconds, 2)) return std::nullopt;
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        if (!ReadNumber(text, pos, fraction, 7)) return std::nullopt;
        // Pads the fraction to seven digits, the size of a tick: "5" is one digit, is multiplied
        // by ten six times, and becomes 5000000 ticks, half a second.
        for (std::size_t digits = pos - start; digits < 7; ++digits) fraction *= 10;
      }
    }
    if (pos != text.size()) return std::nullopt;
  }
  // Parts are not carried over: "24:00" is refused, and a full day has to be written "1" or
  // "1.00:00".
  if (days > 10675199 || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  // One second is 10000000 ticks, so "0:01:30" gives 900000000.
  std::int64_t ticks = (((days * 24 + hours) * 60 + minutes) * 60 + seconds) * 10000000 + fraction;
  // The sign covers the whole span: "-1.12:00" is minus 36 hours.
  return TimeSpan(negative ? -ticks : ticks);
}

// Writes [-][days.]hh:mm:ss[.fraction], with days only when there are any and the fraction in
// seven digits only when it is not zero. 90061.5 seconds gives "1.01:01:01.5000000".
std::string FormatTimeSpan(TimeSpan span) {
  std::int64_t ticks = span.count();
  std::string out;
  // The magnitude as unsigned, so the most negative value prints too.
  std::uint64_t magnitude =
      ticks < 0 ? 0 - static_cast<std::uint64_t>(ticks) : static_cast<std::uint64_t>(ticks);
  if (ticks < 0) out += '-';
  const std::uint64_t fraction = magnitude % 10000000;
  std::uint64_t total_seconds = magnitude / 10000000;
  const std::uint64_t days = total_seconds / 86400;
  total_seconds %= 86400;
  char buf[64];
  if (days > 0) out += std::to_string(days) + ".";
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu",
                static_cast<unsigned long long>(total_seconds / 3600),
                static_cast<unsigned long long>(total_seconds / 60 % 60),
                static_cast<unsigned long long>(total_seconds % 60));
  out += buf;
  if (fraction != 0) {
    std::snprintf(buf, sizeof buf, ".%07llu", static_cast<unsigned long long>(fraction));
    out += buf;
  }
  return out;
}

std::optional<TimeSpan> GetTimeSpan(const ConfigurationSection& section, std::string_view key,
                                    std::string_view type_name) {
  auto raw = section.Get(key);
  // Empty text counts as not set, but text of blanks alone goes on to the parser and throws.
  if (!raw || raw->empty()) return std::nullopt;
  auto span = TryParseTimeSpan(*raw);
  if (!span) ThrowValueConversionError(section, key, type_name);
  return span;
}

// Unlike the converting functions, hands an empty string back as it is, so a caller can tell it
// from a missing one.
std::optional<std::string> GetString(const ConfigurationSection& section, std::string_view key) {
  return section.Get(key);
}

std::optional<std::int32_t> GetInt32(const ConfigurationSection& section, std::string_view key) {
  auto raw = section.Get(key);
  if (!raw || raw->empty()) return std::nullopt;
  auto text = Trim(*raw);
  // from_chars does not accept a leading plus, so it is removed here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  // `end` must reach the end of the text, so "12x" is refused as well as a number outside the
  // 32-bit range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    ThrowConversionError(section, key, "Int32");
  return value;
}

std::optional<bool> GetBool(const ConfigurationSection& section, std::string_view key) {
  auto raw = section.Get(key);
  if (!raw || raw->empty()) return std::nullopt;
  auto text = Trim(*raw);
  if (EqualsIgnoreCase(text, "true")) return true;
  if (EqualsIgnoreCase(text, "false")) return false;
  ThrowConversionError(section, key, "Boolean");
}

// Accepts a member's name in any case or its number. With {"Low", 1} and {"High", 2}, "high" and
// "2" both give 2, while "3" throws because no member has it.
std::optional<std::int64_t> GetEnum(
    const ConfigurationSection& section, std::string_view key, std::string_view type_name,
    std::initializer_list<std::pair<std::string_view, std::int64_t>> members) {
  auto raw = section.Get(key);
  if (!raw || raw->empty()) return std::nullopt;
  auto text = Trim(*raw);
  for (const auto& [name, value] : members)
    if (EqualsIgnoreCase(text, name)) return value;
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
    for (const auto& member : members)
      if (member.second == number) return number;
  }
  ThrowConversionError(section, key, type_name);
}

}  // namespace binder
}  // namespace halvern::relay::server::host
