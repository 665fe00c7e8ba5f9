#pragma once
// The master API's enumerations read and written on their own (not as a
// record field): an exact member text or a JSON error; null refused by the
// plain form and no value in the optional form, which writes no value as JSON
// null. Value writes check the member before anything is written
// (NotImplementedException). One template for every generated enumeration;
// stateless, any thread.
#include <optional>
#include <string>
#include <string_view>

#include "halvern/json/JsonRecord.hpp"

namespace halvern::relay::server::masterapi::client {

// The reader stands on the value; a token that is neither a string nor null
// is the reader's own error.
template <class E>
E ReadEnumValue(json::JsonReader& reader) {
  if (reader.TokenType() == json::JsonTokenType::Null) throw json::JsonException();
  const auto value = json::EnumFromStringOrDefault<E>(reader.GetString());
  if (!value) throw json::JsonException();
  return *value;
}

template <class E>
std::optional<E> ReadNullableEnumValue(json::JsonReader& reader) {
  if (reader.TokenType() == json::JsonTokenType::Null) return std::nullopt;
  return ReadEnumValue<E>(reader);
}

template <class E>
void WriteEnumValue(json::JsonWriter& writer, E value) {
  writer.String(json::EnumToJsonValue(value));
}

template <class E>
void WriteNullableEnumValue(json::JsonWriter& writer, std::optional<E> value) {
  if (value)
    WriteEnumValue(writer, *value);
  else
    writer.Null();
}

// Whole documents: one value, nothing after it.
template <class E>
std::optional<E> DeserializeNullableEnum(std::string_view text) {
  json::JsonReader reader(text);
  reader.Read();
  std::optional<E> value = ReadNullableEnumValue<E>(reader);
  if (reader.Read()) throw json::JsonException("Text follows the JSON value.");
  return value;
}

template <class E>
E DeserializeEnum(std::string_view text) {
  json::JsonReader reader(text);
  reader.Read();
  E value = ReadEnumValue<E>(reader);
  if (reader.Read()) throw json::JsonException("Text follows the JSON value.");
  return value;
}

template <class E>
std::string SerializeEnum(std::optional<E> value) {
  json::JsonWriter writer;
  WriteNullableEnumValue(writer, value);
  return writer.Take();
}

}  // namespace halvern::relay::server::masterapi::client
