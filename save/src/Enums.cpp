// The printed names of the save enumerations.
#include <string>

#include "halvern/save/CompressionLevel.hpp"
#include "halvern/save/SaveDiagnostic.hpp"
#include "halvern/save/SaveFormat.hpp"
#include "halvern/save/SaveSource.hpp"

namespace halvern::relay::server::save {

// The switch has no default, so a value outside the named ones, such as 99 cast to the enum, falls
// through to its number and prints as "99".
std::string ToString(CompressionLevel level) {
  switch (level) {
    case CompressionLevel::Optimal:
      return "Optimal";
    case CompressionLevel::Fastest:
      return "Fastest";
    case CompressionLevel::NoCompression:
      return "NoCompression";
    case CompressionLevel::SmallestSize:
      return "SmallestSize";
  }
  return std::to_string(static_cast<std::int32_t>(level));
}

std::string ToString(SaveFormatId id) {
  if (id == SaveFormatId::Json) return "Json";
  return std::to_string(static_cast<int>(id));
}

// Accepts exactly the ids that ToString prints by name; a new format has to be added to both.
bool IsDefined(SaveFormatId id) noexcept { return id == SaveFormatId::Json; }

std::string ToString(SaveSource source) {
  switch (source) {
    case SaveSource::Pending:
      return "Pending";
    case SaveSource::Primary:
      return "Primary";
    case SaveSource::Backup:
      return "Backup";
  }
  return std::to_string(static_cast<int>(source));
}

std::string ToString(SaveDiagnosticPhase phase) {
  switch (phase) {
    case SaveDiagnosticPhase::Write:
      return "Write";
    case SaveDiagnosticPhase::Load:
      return "Load";
  }
  return std::to_string(static_cast<std::int32_t>(phase));
}

// The names are looked up by the code's numeric value, so their order must follow the
// enumerators'. A name inserted in the middle would shift the text of every later code.
std::string ToString(SaveDiagnosticCode code) {
  static constexpr const char* kNames[] = {"DroppedNonPersistedReference",
                                           "DroppedCrossLayerReference",
                                           "UnnamedArchetype",
                                           "MissingPlayerOwner",
                                           "NoScopeForLayer",
                                           "UnknownComponentType",
                                           "ComponentNotOnArchetype",
                                           "UnresolvedEntityReference",
                                           "InvalidSavedScope",
                                           "DuplicatePersistentId"};
  const auto value = static_cast<std::int32_t>(code);
  // Both bounds are checked before the table is indexed. With ten names, 2 gives
  // "UnnamedArchetype", while 10 and -1 are printed as numbers.
  if (value >= 0 && value < static_cast<std::int32_t>(std::size(kNames))) return kNames[value];
  return std::to_string(value);
}

}  // namespace halvern::relay::server::save
