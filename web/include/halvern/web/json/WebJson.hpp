#pragma once
// The two JSON paths of the web part, over the project's JSON layer:
// - endpoint: request bodies and handler results; camel-case names, names
//   matched without regard to case on reading, relaxed escaping, strict
//   numbers;
// - contract: bodies the web code writes itself (error refusals, event
//   streams, cache files); declared names, default escaping.
// A record takes part by a WebJsonContract<T> specialization (generated from
// the web schema). Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace halvern::relay::web {

// Specialized per record: Name (the type's short name), WriteEndpoint,
// WriteContract and Read (both paths read alike).
template <class T>
struct WebJsonContract;

template <class T>
std::string WriteEndpointJson(const T& value) {
  std::string out;
  WebJsonContract<T>::WriteEndpoint(out, value);
  return out;
}

template <class T>
std::string WriteContractJson(const T& value) {
  std::string out;
  WebJsonContract<T>::WriteContract(out, value);
  return out;
}

// Reads a whole document. A JSON null gives no value; malformed input, a
// value of the wrong kind or a number in a string fails with `error` set.
template <class T>
bool ReadWebJson(std::string_view text, std::optional<T>& out, std::string& error) {
  return WebJsonContract<T>::Read(text, out, error);
}

}  // namespace halvern::relay::web
