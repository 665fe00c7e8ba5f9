#include "halvern/game/server/AiIntentSystem.hpp"

#include "halvern/game/AiIntentSequence.hpp"
#include "halvern/game/server/RuleSystemSupport.hpp"

namespace halvern::relay::server::vantor {

namespace mp = api::multiplayer;
using relay::common::vantor::AiIntentOutcome;
using relay::common::vantor::AiIntentSequence;
using relay::common::vantor::AiPackageType;

AiIntentSystem::AiIntentSystem(logging::Logger logger, MillisecondClock clock)
    : QuerySystem("AiIntentSystem"),
      logger_(std::move(logger)),
      clock_(std::move(clock)),
      limiter_(std::chrono::seconds(1), logging::LogRateLimiter::kDefaultSlots, LimiterClock(clock_)) {}

namespace {
// Each queue is a heap block of its own, so a walk over many NPCs waits on
// memory per NPC; the block of the NPC a few rows ahead is asked for early.
constexpr int kPrefetchAhead = 8;
void PrefetchQueue(const relay::common::vantor::ecs::components::AiIntentComponent& intent) noexcept {
  try {
    if (intent.QueueCount() > 0) __builtin_prefetch(intent.GetQueue().begin());
  } catch (...) {
    // A queue that cannot be read is Apply's to report.
  }
}
}  // namespace

void AiIntentSystem::OnUpdate() {
  if (Query()->GetEntityCount() == 0) return;
  // Apply neither creates nor deletes entities, so the chunks stay valid.
  auto chunks = Query()->Chunks();
  while (chunks.MoveNext()) {
    auto& chunk = chunks.Current();
    auto& metadata = chunk.Chunk<0>();
    auto& intents = chunk.Chunk<1>();
    auto& states = chunk.Chunk<2>();
    const int length = chunk.Length();
    for (int i = 0; i < length; ++i) {
      if (i + kPrefetchAhead < length) PrefetchQueue(intents[i + kPrefetchAhead]);
      ContainEntity(logger_, limiter_, metadata[i], "AiIntentSystem",
                    [&] { Apply(metadata[i], intents[i], states[i]); });
    }
  }
}

void AiIntentSystem::Apply(const mp::MetadataComponent& metadata, AiIntent& intent, const AiState& state) {
  const AiIntentOutcome reported = state.ReportedOutcome();
  if (reported == AiIntentOutcome::None) return;
  const std::uint16_t reached = state.ReportedSeq();
  while (intent.QueueCount() > 0) {
    const auto head = intent.GetQueue(0);
    if (!AiIntentSequence::Reached(reached, head.Seq)) return;
    intent.RemoveAtQueue(0);
    // Older intents than the one reported count as completed.
    const AiIntentOutcome outcome = reached == head.Seq ? reported : AiIntentOutcome::Completed;
    switch (outcome) {
      case AiIntentOutcome::Completed:
        logger_.Debug("Npc {NetId} completed intent {Seq} {PackageType}", metadata.NetId(), head.Seq,
                      EnumName<AiPackageType>{head.PackageType});
        break;
      case AiIntentOutcome::Failed:
        logger_.Information(
            "Npc {NetId} dropped intent {Seq} {PackageType}, its owner {Owner} could not finish it",
            metadata.NetId(), head.Seq, EnumName<AiPackageType>{head.PackageType}, metadata.Owner());
        break;
      default:
        // A value the owner's client wrote that no outcome has: the intent fails.
        logging::LimitedLog(logger_, limiter_, metadata.Owner().Value())
            .Warning(
                "Npc {NetId} dropped intent {Seq} {PackageType}: its owner {Owner} reported the unknown "
                "outcome {Outcome}",
                metadata.NetId(), head.Seq, EnumName<AiPackageType>{head.PackageType}, metadata.Owner(),
                static_cast<std::uint32_t>(outcome));
        break;
    }
  }
}

}  // namespace halvern::relay::server::vantor
