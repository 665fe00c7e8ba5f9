/*
 * Formats a network form id as text: the entity's net id when that is set, otherwise the form
 * number as eight hex digits.
 */
#include "halvern/game/FormIds.hpp"

#include <cstdio>

namespace halvern::relay::common::vantor {

std::string NetworkFormId::ToString() const {
  if (!FormEntityNetId.IsZero()) return "NetworkFormId[" + FormEntityNetId.ToString() + "]";
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", FormId.Value);
  return std::string("NetworkFormId[") + hex + "]";
}

}  // namespace halvern::relay::common::vantor
