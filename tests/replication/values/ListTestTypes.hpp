#pragma once
// Hand-written types that the registration lists of the list test schema
// name beside its generated components.
#include <cstdint>

namespace halvern::tests::lists {

struct TestTag {};
struct SaveLayerStandIn {
  std::int32_t Layer = 0;
};

}  // namespace halvern::tests::lists
