/*
 * Pins down the numeric encodings that replicated fields use: linear steps, packed bits, wrapped
 * angles, half floats and the vector forms built from them. Results are mostly compared exactly,
 * because both ends of a connection must agree on each bit. Bad input splits in two: odd float
 * values are clamped or become 0, while an unsupported bit count throws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/Quantization.hpp"

using namespace halvern;
using namespace halvern::api::multiplayer;
using transport::NetDataReader;
using transport::NetDataWriter;
using Q = Quantization;

TEST(QuantizationTest, LinearStepsRoundAndSaturate) {
  struct Case {
    float value;
    int bits;
    float min, max;
    std::uint32_t steps;
  };
  // The highest step is 2^bits - 2, an even number, so the middle of a range falls on a whole
  // step: 0 in [-1, 1] with 8 bits is 0.5 * 254 = 127. Values outside the range, infinities
  // included, clamp to an end, and NaN becomes 0.
  const Case cases[] = {
      {0.f, 8, -1.f, 1.f, 127},
      {1.f, 8, -1.f, 1.f, 254},
      {2.f, 8, -1.f, 1.f, 254},
      {-5.f, 8, -1.f, 1.f, 0},
      {0.5f, 8, 0.f, 1.f, 127},
      {0.f, 24, -1048576.f, 1048576.f, 8388607},
      {std::nanf(""), 16, 0.f, 1.f, 0},
      {std::numeric_limits<float>::infinity(), 16, 0.f, 1.f, 65534},
      {-2000000.f, 24, -1048576.f, 1048576.f, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Q::Quantize(c.value, c.bits, c.min, c.max), c.steps) << c.value;
  EXPECT_EQ(Q::Dequantize(127, 8, -1.f, 1.f), 0.f);
  EXPECT_EQ(Q::Dequantize(0, 24, -1048576.f, 1048576.f), -1048576.f);
  EXPECT_EQ(Q::StepsOf(16), 65534u);
  for (int bad : {0, 7, 12, 32}) {
    // Caught by hand because the parameter name and the message are checked too, which
    // EXPECT_THROW alone cannot do.
    try {
      Q::StepsOf(bad);
      FAIL() << bad;
    } catch (const ArgumentOutOfRangeException& e) {
      EXPECT_EQ(e.ParamName(), "bits");
      EXPECT_EQ(e.BareMessage(), "Quantized fields use 8, 16 or 24 bits.");
    }
  }
}

TEST(QuantizationTest, BitPacking) {
  NetDataWriter w;
  Q::PutBits(w, 0x123456, 24);
  Q::PutBits(w, 8388607, 24);
  Q::PutBits(w, 0xABCD, 16);
  Q::PutBits(w, 0x1FF, 8);
  // Low byte first: 0x123456 gives 56 34 12, and 8388607 is 0x7FFFFF. 0x1FF does not fit in 8
  // bits, so only its low byte FF is kept.
  EXPECT_EQ(w.CopyData(), (std::vector<std::uint8_t>{0x56, 0x34, 0x12, 0xFF, 0xFF, 0x7F, 0xCD, 0xAB, 0xFF}));
  EXPECT_THROW(Q::PutBits(w, 1, 12), ArgumentOutOfRangeException);
  // Still 3 + 3 + 2 + 1 bytes: the refused call wrote nothing before it threw.
  EXPECT_EQ(w.Length(), 9);
  NetDataReader r(w);
  EXPECT_EQ(Q::GetBits(r, 24), 0x123456u);
  EXPECT_EQ(Q::GetBits(r, 24), 8388607u);
  EXPECT_EQ(Q::GetBits(r, 16), 0xABCDu);
  EXPECT_EQ(Q::GetBits(r, 8), 0xFFu);
}

TEST(QuantizationTest, Angles) {
  // A full turn is 65536 steps here, not 65534. 359.999 degrees rounds up to 65536, which wraps to
  // 0, the same direction.
  EXPECT_EQ(Q::QuantizeAngle(16, 359.999f), 0u);
  EXPECT_EQ(Q::QuantizeAngle(16, -90.f), 49152u);
  EXPECT_EQ(Q::QuantizeAngle(16, 270.f), 49152u);
  EXPECT_EQ(Q::QuantizeAngle(16, std::nanf("")), 0u);
  EXPECT_EQ(Q::QuantizeAngle(16, -std::numeric_limits<float>::infinity()), 0u);
  // Decoded angles lie from -180 up to but not including 180, so 270 comes back as -90 and a half
  // turn as -180.
  EXPECT_EQ(Q::DequantizeAngle(49152, 16), -90.f);
  EXPECT_EQ(Q::DequantizeAngle(32768, 16), -180.f);
  EXPECT_EQ(Q::DequantizeAngle(0, 16), 0.f);
  // The distance is taken the short way round, 20 degrees and not 340, in either order.
  EXPECT_EQ(Q::AngleDistance(350, 10), 20.f);
  EXPECT_EQ(Q::AngleDistance(10, 350), 20.f);
  EXPECT_EQ(Q::AngleDistance(0, 180), 180.f);
}

TEST(QuantizationTest, HalfPrecisionTable) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    std::uint16_t bits;
  };
  // Finite values too large for a half stop at 65504 (0x7BFF) instead of turning into infinity;
  // only a real infinity gives 0x7C00. Tiny values become zero but keep their sign.
  const Case cases[] = {
      {1.f, 0x3C00},
      {70000.f, 0x7BFF},
      {-70000.f, 0xFBFF},
      {100000.f, 0x7BFF},
      {inf, 0x7C00},
      {-inf, 0xFC00},
      {65504.f, 0x7BFF},
      {65519.f, 0x7BFF},
      {0.f, 0x0000},
      {-0.f, 0x8000},
      {1e-10f, 0x0000},
      {-1e-10f, 0x8000},
      {5.9604645e-8f, 0x0001},
      {6.1035156e-5f, 0x0400},
      {1.00048828125f, 0x3C00},  // a tie rounds to the even mantissa
      {1.00146484375f, 0x3C02},  // a tie rounds up to even
      {2.9802322e-8f, 0x0000},   // half of the smallest subnormal: tie to even (0)
  };
  for (const auto& c : cases) EXPECT_EQ(Q::ToHalfBits(c.value), c.bits) << c.value;
  // Only the exponent bits and the top mantissa bit are compared, which leaves the sign and the
  // rest of the NaN payload open.
  EXPECT_EQ(Q::ToHalfBits(std::nanf("")) & 0x7E00, 0x7E00);
  EXPECT_EQ(Q::FromHalfBits(0x0001), std::ldexp(1.f, -24));
  // -0 compares equal to 0, so the sign bit needs a check of its own.
  EXPECT_TRUE(std::signbit(Q::FromHalfBits(0x8000)));
  EXPECT_EQ(Q::FromHalfBits(0x8000), 0.f);
  EXPECT_EQ(Q::FromHalfBits(0x7BFF), 65504.f);
  EXPECT_EQ(Q::FromHalfBits(0x3555), 0.33325195f);
  EXPECT_TRUE(std::isinf(Q::FromHalfBits(0x7C00)));
  EXPECT_TRUE(std::isnan(Q::FromHalfBits(0x7E00)));
  // Every finite half widens and narrows back to itself.
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    // An exponent of all ones means infinity or NaN. NaN patterns need not survive the round trip
    // bit for bit, so these are left out.
    if ((h & 0x7C00) == 0x7C00) continue;
    ASSERT_EQ(Q::ToHalfBits(Q::FromHalfBits(static_cast<std::uint16_t>(h))), h);
  }
}

TEST(QuantizationTest, VectorForms) {
  NetDataWriter w;
  Q::PutVector3(w, {0.f, 1048576.f, -1048576.f}, 24, -1048576.f, 1048576.f);
  Q::PutHalfVector2(w, {1.f, -2.f});
  VectorSerializationExtensions::Serialize(w, numerics::Vector4{1, 2, 3, 4});
  // Three 24-bit components, two halves and four plain floats.
  EXPECT_EQ(w.Length(), 9 + 4 + 16);
  NetDataReader r(w);
  // The range and bit count are not on the wire, so the reader must pass the same ones as the
  // writer.
  const auto v = Q::ReadVector3(r, 24, -1048576.f, 1048576.f);
  EXPECT_EQ(v.Y, 1048576.f);
  EXPECT_EQ(v.Z, -1048576.f);
  // One step is 2097152 / 16777214, about 0.125, so the tolerance is roughly one step. The ends of
  // the range come back exactly.
  EXPECT_NEAR(v.X, 0.f, 0.125f);
  EXPECT_EQ(Q::ReadHalfVector2(r), (numerics::Vector2{1.f, -2.f}));
  EXPECT_EQ(VectorSerializationExtensions::DeserializeVector4(r), (numerics::Vector4{1, 2, 3, 4}));
}
