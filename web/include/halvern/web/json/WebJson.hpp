#pragma once
// The two JSON paths of the web part, over the project's record engine
// (halvern/json/JsonRecord.hpp) and the records generated from
// web/schema/web_records.json:
// - endpoint: request bodies and handler results; camel-case names (explicit
//   names kept), names matched without regard to case, relaxed escaping,
//   strict numbers;
// - contract: bodies the web code writes itself (the rate-limit and some
//   error refusals, event streams, cache files); declared names, default
//   escaping.
// Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>

#include "halvern/json/JsonRecord.hpp"

namespace halvern::relay::web {

template <class T>
std::string WriteEndpointJson(const T& value) {
  return json::Serialize(value, json::RecordOptions::WebEndpoint());
}

template <class T>
std::string WriteContractJson(const T& value) {
  return json::Serialize(value, json::RecordOptions::WebContext());
}

// Reads a whole document on the endpoint path. A JSON null gives no value;
// malformed input, a value of the wrong kind or a number in a string fails
// with `error` set.
template <class T>
bool ReadWebJson(std::string_view text, std::optional<T>& out, std::string& error) {
  try {
    out = json::DeserializeNullable<T>(text, json::RecordOptions::WebEndpoint());
    return true;
  } catch (const Exception& e) {
    error = e.what();
    return false;
  }
}

// The same on the contract path (files the web part reads itself).
template <class T>
bool ReadContractJson(std::string_view text, std::optional<T>& out, std::string& error) {
  try {
    out = json::DeserializeNullable<T>(text, json::RecordOptions::WebContext());
    return true;
  } catch (const Exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace halvern::relay::web
