#include "halvern/api/VarInt.hpp"

namespace halvern::api::detail {

void ThrowVarIntEnds() { throw InvalidDataException("The stream ends in the middle of a varint"); }

void ThrowVarIntTooLong(int max_bytes) {
  throw InvalidDataException("A varint takes more than " + std::to_string(max_bytes) + " bytes");
}

void ThrowVarIntPastBits(const char* ordinal, std::uint8_t last, int bits) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", last);
  throw InvalidDataException(std::string("A varint's ") + ordinal + " byte is 0x" + hex +
                             ", which goes past " + std::to_string(bits) + " bits");
}

}  // namespace halvern::api::detail
