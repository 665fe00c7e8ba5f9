#pragma once
// Small text edits of JSON objects for the model tables: one member taken
// out, one member's value replaced, one member added at the end.
#include <string>
#include <string_view>

namespace halvern::relay::server::masterapi::model::testing {

// The member's value must be a scalar (no nested commas or braces).
inline std::string Without(std::string text, std::string_view member) {
  const auto at = text.find("\"" + std::string(member) + "\":");
  const auto end = text.find_first_of(",}", text.find(':', at));
  if (text[end] == '}')
    text.erase(at - 1, end - at + 1);
  else
    text.erase(at, end - at + 1);
  return text;
}
inline std::string With(std::string text, std::string_view member, std::string_view value) {
  const auto at = text.find("\"" + std::string(member) + "\":");
  const auto start = text.find(':', at) + 1;
  const auto end = text.find_first_of(",}", start);
  return text.replace(start, end - start, value);
}
inline std::string Plus(std::string text, std::string_view member, std::string_view value) {
  text.pop_back();
  if (text.back() != '{') text += ',';
  return text + "\"" + std::string(member) + "\":" + std::string(value) + "}";
}

}  // namespace halvern::relay::server::masterapi::model::testing
