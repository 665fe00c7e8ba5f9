#pragma once
// Compact encodings of float fields: linear steps over a range, angle steps,
// IEEE half precision, and the bit packing that puts them on the wire.
#include <cstdint>

#include "halvern/replication/Vectors.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::api::multiplayer {

class Quantization {
 public:
  // 2^bits - 2, so the middle of a range is a step of its own.
  static std::uint32_t StepsOf(int bits);
  static std::uint32_t Quantize(float value, int bits, float min, float max);
  static float Dequantize(std::uint32_t steps, int bits, float min, float max);
  static void PutBits(transport::NetDataWriter& writer, std::uint32_t value, int bits);
  static std::uint32_t GetBits(transport::NetDataReader& reader, int bits);

  static void PutVector3(transport::NetDataWriter& writer, const numerics::Vector3& v, int bits, float min,
                         float max);
  static numerics::Vector3 ReadVector3(transport::NetDataReader& reader, int bits, float min, float max);

  static std::uint32_t QuantizeAngle(int bits, float degrees);
  static float DequantizeAngle(std::uint32_t steps, int bits);
  static float AngleDistance(float a, float b);

  static std::uint16_t ToHalfBits(float value);
  static float FromHalfBits(std::uint16_t bits);
  static void PutHalfVector2(transport::NetDataWriter& writer, const numerics::Vector2& v);
  static void PutHalfVector3(transport::NetDataWriter& writer, const numerics::Vector3& v);
  static numerics::Vector2 ReadHalfVector2(transport::NetDataReader& reader);
  static numerics::Vector3 ReadHalfVector3(transport::NetDataReader& reader);
};

// Full-precision vector forms, for vectors without an encoding.
struct VectorSerializationExtensions {
  static void Serialize(transport::NetDataWriter& writer, const numerics::Vector3& v);
  static void Serialize(transport::NetDataWriter& writer, const numerics::Vector4& v);
  static numerics::Vector3 DeserializeVector3(transport::NetDataReader& reader);
  static numerics::Vector4 DeserializeVector4(transport::NetDataReader& reader);
};

}  // namespace halvern::api::multiplayer
