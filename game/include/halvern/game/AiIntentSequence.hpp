#pragma once
// The 16-bit sequence numbers of AI intents. They wrap from 65535 to 0 and
// are compared in serial-number order, never with a plain less-than.
#include <cstdint>

namespace halvern::relay::common::vantor {

struct AiIntentSequence {
  static constexpr std::int32_t HalfRange = 32768;

  static constexpr std::uint16_t Next(std::uint16_t last_issued) noexcept {
    return static_cast<std::uint16_t>(last_issued + 1);
  }
  // True when reached - seq, read as a signed 16-bit number, is zero or more:
  // 2 has reached 65535, 65535 has not reached 2.
  static constexpr bool Reached(std::uint16_t reached, std::uint16_t seq) noexcept {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(reached - seq)) >= 0;
  }
};

}  // namespace halvern::relay::common::vantor
