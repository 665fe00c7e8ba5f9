#pragma once
// The path rules of client content: every path handed to game clients (and
// every requested card asset) is relative, "/"-separated and a valid file
// name on Windows, where clients install it. Also the mod loader's install
// roots and the tests of SHA-256 texts and remote URLs. Pure functions.
#include <string>
#include <string_view>

namespace halvern::relay::web {

struct ContentPaths {
  // Backslashes become slashes; refused with a text quoting the path as given.
  static bool TryNormalize(std::string_view path, std::string& normalized, std::string& refusal);
  // Starts with "@GAME/" or "@APPDATA/" (exact case).
  static bool IsLoaderPath(std::string_view path);
  static bool IsSha256(std::string_view text);
  // An absolute http or https URL.
  static bool IsRemoteUrl(std::string_view text);
  // Some segment of a "/"-separated relative path starts with "." (".git/",
  // ".env"): never offered, as the static files never serve one.
  static bool HasDotSegment(std::string_view path);
};

}  // namespace halvern::relay::web
