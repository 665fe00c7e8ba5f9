/*
 * Throws InvalidOperationException with the given message from one out-of-line function.
 */
#include "halvern/api/NetSerializationExtensions.hpp"

namespace halvern::api::detail {

void ThrowNativeStringError(std::string message) { throw InvalidOperationException(message); }

}  // namespace halvern::api::detail
