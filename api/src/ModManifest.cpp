/*
 * Converts manifest JSON to a ModManifest and back. Parse walks the root object through
 * ForEachMember, matching keys without regard to case, and hands each entry of the dependency list
 * to ReadDependency; broken JSON and values of the wrong type surface as FormatException.
 * Serialize writes indented text in a fixed order, with string values escaped by AppendEscaped.
 * Both directions keep a null value apart from an empty one.
 */
#include "halvern/api/ModManifest.hpp"

#include <boost/json.hpp>

#include <cstdio>

#include "halvern/native/Errors.hpp"
#include "halvern/native/Utf16.hpp"

namespace halvern::api::loader {
namespace {

namespace json = boost::json;

// Folds only ASCII a to z, so the result does not depend on the locale; other bytes, such as those
// of UTF-8 sequences, must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

// Null becomes an empty optional, so a later null key also clears what an earlier key set. Numbers
// and booleans are refused, not converted: a version written as 1.2 without quotes throws.
std::optional<std::string> ReadText(const json::value& v, std::string_view name) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string())
    throw FormatException("The JSON value of '" + std::string(name) + "' is not a string or null");
  return std::string(v.as_string());
}

// Assigns obj's members to fields by name ignoring case; a later key overwrites.
template <class F>
void ForEachMember(const json::value& v, std::string_view what, F&& assign) {
  if (!v.is_object()) throw FormatException("The JSON value of " + std::string(what) + " is not an object");
  for (const auto& member : v.as_object()) assign(std::string_view(member.key()), member.value());
}

ModManifest::ModDependency ReadDependency(const json::value& v) {
  ModManifest::ModDependency dep;
  ForEachMember(v, "a dependency", [&](std::string_view key, const json::value& value) {
    if (EqualsIgnoreCase(key, "UniqueId"))
      dep.UniqueId = ReadText(value, "UniqueId");
    else if (EqualsIgnoreCase(key, "MinimumVersion"))
      dep.MinimumVersion = ReadText(value, "MinimumVersion");
  });
  return dep;
}

// Escapes as the manifest's own writer does: quotes, backslashes, control
// characters, HTML-sensitive characters and everything outside ASCII as \uXXXX.
void AppendEscaped(std::string& out, const std::string& text) {
  out.push_back('"');
  for (char16_t u : native::Utf8ToUtf16(text)) {
    switch (u) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    bool plain =
        u >= 0x20 && u < 0x7F && u != '<' && u != '>' && u != '&' && u != '\'' && u != '+' && u != '`';
    if (plain) {
      out.push_back(static_cast<char>(u));
    } else {
      char buf[7];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(u));
      out += buf;
    }
  }
  out.push_back('"');
}

void AppendText(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    AppendEscaped(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

std::optional<ModManifest> ModManifestSerializerContext::Parse(std::string_view text) {
  json::parse_options options;
  options.allow_trailing_commas = true;
  boost::system::error_code ec;
  // With ec passed in, malformed text is reported there, so it can be rethrown as the
  // FormatException that callers catch.
  json::value root = json::parse(text, ec, {}, options);
  if (ec) throw FormatException("manifest.json is not valid JSON: " + ec.message());
  // A document that is just null is valid and gives no manifest, while {} gives a manifest with
  // its fields unset.
  if (root.is_null()) return std::nullopt;
  ModManifest manifest;
  ForEachMember(root, "the manifest", [&](std::string_view key, const json::value& value) {
    if (EqualsIgnoreCase(key, "UniqueId"))
      manifest.UniqueId = ReadText(value, "UniqueId");
    else if (EqualsIgnoreCase(key, "Name"))
      manifest.Name = ReadText(value, "Name");
    else if (EqualsIgnoreCase(key, "Version"))
      manifest.Version = ReadText(value, "Version");
    else if (EqualsIgnoreCase(key, "Author"))
      manifest.Author = ReadText(value, "Author");
    else if (EqualsIgnoreCase(key, "Link"))
      manifest.Link = ReadText(value, "Link");
    else if (EqualsIgnoreCase(key, "Description"))
      manifest.Description = ReadText(value, "Description");
    else if (EqualsIgnoreCase(key, "Dependencies")) {
      if (value.is_null()) {
        manifest.Dependencies.reset();
      } else if (!value.is_array()) {
        throw FormatException("The JSON value of 'Dependencies' is not an array or null");
      } else {
        // Filled aside and then moved in whole, so a repeated key replaces the earlier list
        // instead of adding to it.
        std::vector<ModManifest::ModDependency> deps;
        for (const auto& d : value.as_array()) deps.push_back(ReadDependency(d));
        manifest.Dependencies = std::move(deps);
      }
    }
  });
  return manifest;
}

std::string ModManifestSerializerContext::Serialize(const ModManifest& m) {
  std::string out = "{\n";
  auto field = [&](const char* name, const std::optional<std::string>& value) {
    out += "  \"";
    out += name;
    out += "\": ";
    AppendText(out, value);
    // The comma is unconditional, which keeps the JSON valid only because Dependencies is written
    // after these fields.
    out += ",\n";
  };
  field("UniqueId", m.UniqueId);
  field("Name", m.Name);
  field("Version", m.Version);
  field("Author", m.Author);
  field("Link", m.Link);
  field("Description", m.Description);
  out += "  \"Dependencies\": ";
  if (!m.Dependencies) {
    out += "null";
  } else if (m.Dependencies->empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < m.Dependencies->size(); ++i) {
      const auto& d = (*m.Dependencies)[i];
      out += "    {\n      \"UniqueId\": ";
      AppendText(out, d.UniqueId);
      out += ",\n      \"MinimumVersion\": ";
      AppendText(out, d.MinimumVersion);
      out += "\n    }";
      // No comma after the last entry: with two dependencies, i = 0 writes one because 1 < 2, and
      // i = 1 does not.
      out += i + 1 < m.Dependencies->size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += "\n}";
  return out;
}

}  // namespace halvern::api::loader
