/*
 * Turns floats into compact wire values and back. Fixed-width steps are read and mapped linearly
 * onto a range or onto a circle, while half-precision values are converted by bit manipulation in
 * both directions. The vector helpers apply these conversions, or plain floats, one component at a
 * time, so readers must take components in the order X, Y, Z, W that the writers use. No state is
 * kept between calls.
 */
#include "halvern/replication/Quantization.hpp"

#include <bit>
#include <cmath>

#include "halvern/native/Errors.hpp"

namespace halvern::api::multiplayer {
void Quantization::BadWidth() {
  throw ArgumentOutOfRangeException("bits", "Quantized fields use 8, 16 or 24 bits.");
}

// Step 0 gives min and step StepsOf(bits) gives max, with the rest spaced evenly. The arithmetic
// is done in double and narrowed once at the end.
float Quantization::Dequantize(std::uint32_t steps, int bits, float min, float max) {
  const std::uint32_t s = StepsOf(bits);
  return static_cast<float>(static_cast<double>(min) +
                            (static_cast<double>(max) - min) * static_cast<double>(steps) / s);
}

std::uint32_t Quantization::GetBits(transport::NetDataReader& reader, int bits) {
  switch (bits) {
    case 8:
      return reader.GetByte();
    case 16:
      return reader.GetUShort();
    case 24: {
      std::uint32_t low = reader.GetUShort();
      // The 16 low bits come first, then the high byte: 0x1234 followed by 0x56 gives 0x561234.
      return low | (static_cast<std::uint32_t>(reader.GetByte()) << 16);
    }
    default:
      BadWidth();
  }
}

numerics::Vector3 Quantization::ReadVector3(transport::NetDataReader& reader, int bits, float min,
                                            float max) {
  numerics::Vector3 v;
  // Separate statements fix the read order; as arguments of one call the three reads could run in
  // any order.
  v.X = Dequantize(GetBits(reader, bits), bits, min, max);
  v.Y = Dequantize(GetBits(reader, bits), bits, min, max);
  v.Z = Dequantize(GetBits(reader, bits), bits, min, max);
  return v;
}

// Splits the circle into 2^bits steps and returns degrees from -180 up to, but not including, 180.
// With 8 bits, step 64 gives 90, 128 gives -180 and 192 gives -90.
float Quantization::DequantizeAngle(std::uint32_t steps, int bits) {
  const double n = static_cast<double>(1ull << bits);
  const double s = static_cast<double>(steps);
  if (s < n / 2) return static_cast<float>(s * 360.0 / n);
  return static_cast<float>((s - n) * 360.0 / n);
}

// Shortest way round the circle, from 0 to 180: for 350 and 10 the remainder is 340, which becomes
// 20.
float Quantization::AngleDistance(float a, float b) {
  double d = std::fabs(std::fmod(static_cast<double>(a) - b, 360.0));
  if (d > 180.0) d = 360.0 - d;
  return static_cast<float>(d);
}

// Rounds to the nearest half, ties to even. Finite values too large for a half are clamped to
// 65504 instead of becoming infinity; real infinities and NaN stay what they are.
std::uint16_t Quantization::ToHalfBits(float value) {
  const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t s = (f >> 16) & 0x8000u;
  const int e = static_cast<int>((f >> 23) & 0xFFu);
  const std::uint32_t m = f & 0x7FFFFFu;
  if (e == 255) return static_cast<std::uint16_t>(s | 0x7C00u | (m != 0 ? 0x0200u : 0u));
  // Moves the exponent from the float bias of 127 to the half bias of 15; 1.0 has e = 127, so he =
  // 15 and the result is 0x3C00.
  const int he = e - 112;
  if (he >= 31) return static_cast<std::uint16_t>(s | 0x7BFFu);
  if (he >= 1) {
    std::uint32_t h = (static_cast<std::uint32_t>(he) << 10) | (m >> 13);
    const std::uint32_t r = m & 0x1FFFu;
    if (r > 0x1000u || (r == 0x1000u && (h & 1u))) ++h;
    // Rounding can carry into the exponent. 65520 is a tie above 0x7BFF, rounds up to 0x7C00,
    // which would mean infinity, and is clamped back.
    if (h >= 0x7C00u) return static_cast<std::uint16_t>(s | 0x7BFFu);
    return static_cast<std::uint16_t>(s | h);
  }
  // Below half of the smallest subnormal everything rounds to zero; the sign is kept.
  if (he < -10) return static_cast<std::uint16_t>(s);
  const int k = 14 - he;
  // Subnormal halves have no implicit leading one, so it is made explicit before the shift.
  const std::uint32_t full = m | 0x800000u;
  std::uint32_t v = full >> k;
  const std::uint32_t r = full & ((1u << k) - 1u);
  const std::uint32_t half = 1u << (k - 1);
  if (r > half || (r == half && (v & 1u))) ++v;
  return static_cast<std::uint16_t>(s | v);
}

// Exact, since a float can hold every half value.
float Quantization::FromHalfBits(std::uint16_t bits) {
  const std::uint32_t s = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  std::uint32_t e = (bits >> 10) & 0x1Fu;
  std::uint32_t m = bits & 0x3FFu;
  std::uint32_t out;
  if (e == 0) {
    if (m == 0) {
      out = s;
    } else {
      // Normalise the subnormal half.
      int shift = 0;
      while ((m & 0x400u) == 0) {
        m <<= 1;
        ++shift;
      }
      m &= 0x3FFu;
      // Each shift halves the exponent's weight: bits 0x0001 needs 10 shifts, giving exponent 103,
      // which is 2^-24.
      out = s | (static_cast<std::uint32_t>(113 - shift) << 23) | (m << 13);
    }
  } else if (e == 31) {
    out = s | 0x7F800000u | (m << 13);
  } else {
    out = s | ((e + 112) << 23) | (m << 13);
  }
  return std::bit_cast<float>(out);
}

void Quantization::PutHalfVector2(transport::NetDataWriter& writer, const numerics::Vector2& v) {
  writer.Put(ToHalfBits(v.X));
  writer.Put(ToHalfBits(v.Y));
}

void Quantization::PutHalfVector3(transport::NetDataWriter& writer, const numerics::Vector3& v) {
  writer.Put(ToHalfBits(v.X));
  writer.Put(ToHalfBits(v.Y));
  writer.Put(ToHalfBits(v.Z));
}

numerics::Vector2 Quantization::ReadHalfVector2(transport::NetDataReader& reader) {
  numerics::Vector2 v;
  v.X = FromHalfBits(reader.GetUShort());
  v.Y = FromHalfBits(reader.GetUShort());
  return v;
}

numerics::Vector3 Quantization::ReadHalfVector3(transport::NetDataReader& reader) {
  numerics::Vector3 v;
  v.X = FromHalfBits(reader.GetUShort());
  v.Y = FromHalfBits(reader.GetUShort());
  v.Z = FromHalfBits(reader.GetUShort());
  return v;
}

void VectorSerializationExtensions::Serialize(transport::NetDataWriter& writer, const numerics::Vector3& v) {
  writer.Put(v.X);
  writer.Put(v.Y);
  writer.Put(v.Z);
}

void VectorSerializationExtensions::Serialize(transport::NetDataWriter& writer, const numerics::Vector4& v) {
  writer.Put(v.X);
  writer.Put(v.Y);
  writer.Put(v.Z);
  writer.Put(v.W);
}

numerics::Vector3 VectorSerializationExtensions::DeserializeVector3(transport::NetDataReader& reader) {
  numerics::Vector3 v;
  v.X = reader.GetFloat();
  v.Y = reader.GetFloat();
  v.Z = reader.GetFloat();
  return v;
}

numerics::Vector4 VectorSerializationExtensions::DeserializeVector4(transport::NetDataReader& reader) {
  numerics::Vector4 v;
  v.X = reader.GetFloat();
  v.Y = reader.GetFloat();
  v.Z = reader.GetFloat();
  v.W = reader.GetFloat();
  return v;
}

}  // namespace halvern::api::multiplayer
