#pragma once
// The sizes of a component's tables that players can grow (per player, per
// peer or shared), by name: a read-only view for checks and diagnostics that
// what a player caused is given back once it has left. Each component says
// on which thread its sizes are read; reading takes the locks it needs.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern::relay::server {

using TableSizes = std::vector<std::pair<std::string_view, std::int64_t>>;

}  // namespace halvern::relay::server
