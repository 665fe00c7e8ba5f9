#pragma once
#include "halvern/native/Guid.hpp"

namespace halvern::relay::server {
using Guid = halvern::native::Guid;
}  // namespace halvern::relay::server
