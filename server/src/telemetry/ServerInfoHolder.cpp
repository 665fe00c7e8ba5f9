/*
 * Answers lookups in two separate maps, labels and annotations, that are filled at construction
 * along with the player capacity.
 */
#include "halvern/server/telemetry/ServerInfoHolder.hpp"

#include <utility>

namespace halvern::relay::server {

namespace {
// Returns a copy of the value. A missing key gives nullopt, which stays distinct from a key whose
// value is an empty string.
std::optional<std::string> Find(const ServerInfoHolder::Map& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}
}  // namespace

ServerInfoHolder::ServerInfoHolder(Map labels, Map annotations, std::int32_t player_capacity)
    : labels_(std::move(labels)), annotations_(std::move(annotations)), player_capacity_(player_capacity) {}

std::optional<std::string> ServerInfoHolder::Label(std::string_view key) const { return Find(labels_, key); }

std::optional<std::string> ServerInfoHolder::Annotation(std::string_view key) const {
  return Find(annotations_, key);
}

}  // namespace halvern::relay::server
