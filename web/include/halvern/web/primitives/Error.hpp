#pragma once
// The body of every JSON error answer: one field, "Code", holding the area
// and the case ("Players.NotFound"). Written as {"code":...} as an ordinary
// typed result and as {"Code":...} through the contract path. The record
// itself comes from the web schema.
#include "halvern/web/WebRecords.hpp"

namespace halvern::relay::web::primitives {
using Error = web::Error;
}  // namespace halvern::relay::web::primitives
