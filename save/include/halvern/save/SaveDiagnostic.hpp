#pragma once
// What a save or a load left out or repaired, recorded and gone on from.
// A collector lives for one write of one slot, one selection or one decode,
// only grows, and is used by one thread (the loop thread) without a lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvern/api/PersistentId.hpp"

namespace halvern::relay::server::save {

enum class SaveDiagnosticPhase : std::int32_t { Write = 0, Load = 1 };

enum class SaveDiagnosticCode : std::int32_t {
  DroppedNonPersistedReference = 0,
  DroppedCrossLayerReference = 1,
  UnnamedArchetype = 2,
  MissingPlayerOwner = 3,
  NoScopeForLayer = 4,
  UnknownComponentType = 5,
  ComponentNotOnArchetype = 6,
  UnresolvedEntityReference = 7,
  InvalidSavedScope = 8,
  DuplicatePersistentId = 9,
};

// Member names; a value with no member as its number.
std::string ToString(SaveDiagnosticPhase phase);
std::string ToString(SaveDiagnosticCode code);

struct SaveDiagnostic {
  SaveDiagnosticPhase Phase = SaveDiagnosticPhase::Write;
  SaveDiagnosticCode Code = SaveDiagnosticCode::DroppedNonPersistedReference;
  std::optional<api::PersistentId> PersistentId;
  std::optional<std::int32_t> RuntimeEntityId;
  std::optional<std::string> ComponentName;

  friend bool operator==(const SaveDiagnostic&, const SaveDiagnostic&) = default;
};

class ISaveDiagnosticCollector {
 public:
  virtual ~ISaveDiagnosticCollector() = default;
  virtual void Record(SaveDiagnostic diagnostic) = 0;
};

class SaveDiagnosticCollector final : public ISaveDiagnosticCollector {
 public:
  void Record(SaveDiagnostic diagnostic) override { diagnostics_.push_back(std::move(diagnostic)); }
  // In recording order.
  const std::vector<SaveDiagnostic>& Diagnostics() const noexcept { return diagnostics_; }
  std::size_t Count() const noexcept { return diagnostics_.size(); }

 private:
  std::vector<SaveDiagnostic> diagnostics_;
};

}  // namespace halvern::relay::server::save
