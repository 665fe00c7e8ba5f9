#pragma once
// VarUShort and VarUInt: unsigned 16- and 32-bit values in 7-bit groups, low
// group first, the high bit of a byte set when another byte follows (at most
// 3 and 5 bytes). Message codes, player ids and network ids travel this way.
#include <cstdint>
#include <cstdio>
#include <string>

#include "halvern/native/Errors.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::api {

namespace detail {

template <class T>
inline void PutVarInt(transport::NetDataWriter& writer, T value) {
  std::uint32_t v = value;
  while (v >= 0x80) {
    writer.Put(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  writer.Put(static_cast<std::uint8_t>(v));
}

[[noreturn]] void ThrowVarIntEnds();
[[noreturn]] void ThrowVarIntTooLong(int max_bytes);
[[noreturn]] void ThrowVarIntPastBits(const char* ordinal, std::uint8_t last, int bits);

// A failed read leaves the reader where it was.
template <class T, int kMaxBytes>
inline T GetVarInt(transport::NetDataReader& reader) {
  constexpr int kBits = static_cast<int>(sizeof(T) * 8);
  // The highest value the last byte may carry without going past kBits.
  constexpr unsigned kLastMax = (1u << (kBits - 7 * (kMaxBytes - 1))) - 1;
  const int start = reader.Position();
  std::uint32_t result = 0;
  for (int i = 0; i < kMaxBytes; ++i) {
    if (reader.EndOfData()) {
      reader.SetPosition(start);
      ThrowVarIntEnds();
    }
    std::uint8_t b = reader.GetByte();
    if (i == kMaxBytes - 1) {
      if (b & 0x80) {
        reader.SetPosition(start);
        ThrowVarIntTooLong(kMaxBytes);
      }
      if (b > kLastMax) {
        reader.SetPosition(start);
        ThrowVarIntPastBits(kMaxBytes == 3 ? "third" : "fifth", b, kBits);
      }
    }
    result |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) break;
  }
  return static_cast<T>(result);
}

}  // namespace detail

inline void PutVarUShort(transport::NetDataWriter& writer, std::uint16_t value) {
  detail::PutVarInt(writer, value);
}
inline void PutVarUInt(transport::NetDataWriter& writer, std::uint32_t value) {
  detail::PutVarInt(writer, value);
}

// InvalidDataException: "The stream ends in the middle of a varint",
// "A varint takes more than 3 bytes", "A varint's third byte is 0xNN, which goes past 16 bits".
inline std::uint16_t GetVarUShort(transport::NetDataReader& reader) {
  return detail::GetVarInt<std::uint16_t, 3>(reader);
}
// As GetVarUShort with 5 bytes, "fifth" and 32 bits.
inline std::uint32_t GetVarUInt(transport::NetDataReader& reader) {
  return detail::GetVarInt<std::uint32_t, 5>(reader);
}

}  // namespace halvern::api
