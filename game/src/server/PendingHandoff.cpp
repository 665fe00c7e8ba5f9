/*
 * Turns a pending hand-off into one line of text with its entity, From and To.
 */
#include "halvern/game/server/PendingHandoff.hpp"

namespace halvern::relay::server::vantor {

std::string PendingHandoff::ToString() const {
  return "PendingHandoff { Entity = " + Entity.ToString() + ", From = " + From.ToString() +
         ", To = " + To.ToString() + " }";
}

}  // namespace halvern::relay::server::vantor
