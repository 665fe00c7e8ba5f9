#pragma once
// Wire forms of the native strings and of arrays of serializable values.
//
// Native string: a length byte, a form byte, then the bytes. A UTF-16 string
// whose every unit is below 0x80 goes as its character count, form 2 and one
// byte per character; any other as its byte count, its encoding flag (0 or 1)
// and its raw bytes. The reader widens form 2 back to UTF-16.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/native/NativeString.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::api {

template <std::size_t N>
void Serialize(const native::BasicNativeString<N>& value, transport::NetDataWriter& writer) {
  auto bytes = value.Bytes();
  bool ascii = value.IsWide() && bytes.size() % 2 == 0;
  for (std::size_t i = 0; ascii && i < bytes.size(); i += 2) ascii = bytes[i] < 0x80 && bytes[i + 1] == 0;
  if (ascii) {
    const int count = static_cast<int>(bytes.size() / 2);
    writer.EnsureFit(2 + count);
    writer.Put(static_cast<std::uint8_t>(count));
    writer.Put(static_cast<std::uint8_t>(2));
    for (std::size_t i = 0; i < bytes.size(); i += 2) writer.Put(bytes[i]);
    return;
  }
  writer.EnsureFit(2 + static_cast<int>(bytes.size()));
  writer.Put(value.Length());
  writer.Put(static_cast<std::uint8_t>(value.Encoding()));
  writer.Put(bytes);
}

namespace detail {
[[noreturn]] void ThrowNativeStringError(std::string message);
}

// Every failure is an InvalidOperationException; after a bad form, length or
// truncated text the reader stands past the two header bytes.
template <class S>
S DeserializeNativeString(transport::NetDataReader& reader) {
  const std::string_view type_name = S::kTypeName;
  if (reader.AvailableBytes() < 2) {
    detail::ThrowNativeStringError("The stream ends before a " + std::string(type_name) +
                                   "'s length and form");
  }
  const std::uint8_t length = reader.GetByte();
  const std::uint8_t form = reader.GetByte();
  if (form > 2)
    detail::ThrowNativeStringError("Unknown " + std::string(type_name) + " form " + std::to_string(form));
  const std::size_t decoded = form == 2 ? 2u * length : length;
  if (decoded > S::kCapacity) {
    detail::ThrowNativeStringError("A " + std::string(type_name) + " of " + std::to_string(decoded) +
                                   " bytes exceeds its capacity of " + std::to_string(S::kCapacity));
  }
  if (reader.AvailableBytes() < length) {
    detail::ThrowNativeStringError("The stream ends inside a " + std::string(type_name) + ": it needs " +
                                   std::to_string(length) + " bytes and has " +
                                   std::to_string(reader.AvailableBytes()));
  }
  std::uint8_t bytes[S::kCapacity];
  auto raw = reader.Remaining().first(length);
  if (form == 2) {
    for (std::size_t i = 0; i < length; ++i) {
      bytes[2 * i] = raw[i];
      bytes[2 * i + 1] = 0;
    }
  } else if (length > 0) {
    std::memcpy(bytes, raw.data(), length);
  }
  reader.SkipBytes(length);
  return S::FromRaw(form == 0 ? native::NativeStringEncoding::Utf8 : native::NativeStringEncoding::Utf16,
                    std::span<const std::uint8_t>(bytes, decoded));
}

inline native::NativeString64 DeserializeNativeString64(transport::NetDataReader& reader) {
  return DeserializeNativeString<native::NativeString64>(reader);
}
inline native::NativeString256 DeserializeNativeString256(transport::NetDataReader& reader) {
  return DeserializeNativeString<native::NativeString256>(reader);
}

// Arrays of values that have Serialize(writer) and a static Deserialize(reader):
// a signed 16-bit count (0 for none), then the values.
template <class T>
void PutArray(transport::NetDataWriter& writer, std::span<const T> values) {
  if (values.size() > 0x7FFF) {
    throw ArgumentOutOfRangeException("values", "An array of more than 32767 values cannot be written");
  }
  writer.Put(static_cast<std::int16_t>(values.size()));
  for (const T& v : values) v.Serialize(writer);
}

template <class T>
std::vector<T> GetArray(transport::NetDataReader& reader) {
  const std::int16_t count = reader.GetShort();
  if (count < 0) throw InvalidDataException("An array count of " + std::to_string(count) + " is negative");
  std::vector<T> out;
  // Every value takes at least two bytes, which bounds what a hostile count reserves.
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(count),
                                    static_cast<std::size_t>(reader.AvailableBytes() / 2)));
  for (std::int16_t i = 0; i < count; ++i) out.push_back(T::Deserialize(reader));
  return out;
}

}  // namespace halvern::api
