#pragma once
// Compact encodings of float fields: linear steps over a range, angle steps,
// IEEE half precision, and the bit packing that puts them on the wire.
#include <cmath>
#include <cstdint>

#include "halvern/replication/Vectors.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::api::multiplayer {

// The writing side is inline: the field codecs pass constant widths and
// ranges, which then fold (a snapshot quantizes every position it sends).
class Quantization {
 public:
  // 2^bits - 2, so the middle of a range is a step of its own.
  static std::uint32_t StepsOf(int bits) {
    switch (bits) {
      case 8:
        return 254u;
      case 16:
        return 65534u;
      case 24:
        return 16777214u;
      default:
        BadWidth();
    }
  }
  static std::uint32_t Quantize(float value, int bits, float min, float max) {
    const std::uint32_t s = StepsOf(bits);
    if (std::isnan(value)) return 0;
    const double t = (static_cast<double>(value) - min) / (static_cast<double>(max) - min);
    if (t <= 0.0) return 0;
    if (t >= 1.0) return s;
    return static_cast<std::uint32_t>(std::floor(t * s + 0.5));
  }
  static float Dequantize(std::uint32_t steps, int bits, float min, float max);
  static void PutBits(transport::NetDataWriter& writer, std::uint32_t value, int bits) {
    switch (bits) {
      case 8:
        writer.Put(static_cast<std::uint8_t>(value));
        break;
      case 16:
        writer.Put(static_cast<std::uint16_t>(value));
        break;
      case 24:
        writer.Put(static_cast<std::uint16_t>(value));
        writer.Put(static_cast<std::uint8_t>(value >> 16));
        break;
      default:
        BadWidth();
    }
  }
  static std::uint32_t GetBits(transport::NetDataReader& reader, int bits);

  static void PutVector3(transport::NetDataWriter& writer, const numerics::Vector3& v, int bits, float min,
                         float max) {
    StepsOf(bits);  // refuse a bad width before anything is written
    PutBits(writer, Quantize(v.X, bits, min, max), bits);
    PutBits(writer, Quantize(v.Y, bits, min, max), bits);
    PutBits(writer, Quantize(v.Z, bits, min, max), bits);
  }
  static numerics::Vector3 ReadVector3(transport::NetDataReader& reader, int bits, float min, float max);

  static std::uint32_t QuantizeAngle(int bits, float degrees) {
    if (!std::isfinite(degrees)) return 0;
    const std::uint64_t n = 1ull << bits;
    const double t = static_cast<double>(degrees) / 360.0;
    const double f = t - std::floor(t);
    const auto q = static_cast<std::uint64_t>(std::floor(static_cast<double>(n) * f + 0.5));
    return static_cast<std::uint32_t>(q & (n - 1));
  }
  static float DequantizeAngle(std::uint32_t steps, int bits);
  static float AngleDistance(float a, float b);

  static std::uint16_t ToHalfBits(float value);
  static float FromHalfBits(std::uint16_t bits);
  static void PutHalfVector2(transport::NetDataWriter& writer, const numerics::Vector2& v);
  static void PutHalfVector3(transport::NetDataWriter& writer, const numerics::Vector3& v);
  static numerics::Vector2 ReadHalfVector2(transport::NetDataReader& reader);
  static numerics::Vector3 ReadHalfVector3(transport::NetDataReader& reader);

  // Throws: the width is not one of 8, 16 or 24 bits.
  [[noreturn]] static void BadWidth();
};

// Full-precision vector forms, for vectors without an encoding.
struct VectorSerializationExtensions {
  static void Serialize(transport::NetDataWriter& writer, const numerics::Vector3& v);
  static void Serialize(transport::NetDataWriter& writer, const numerics::Vector4& v);
  static numerics::Vector3 DeserializeVector3(transport::NetDataReader& reader);
  static numerics::Vector4 DeserializeVector4(transport::NetDataReader& reader);
};

}  // namespace halvern::api::multiplayer
