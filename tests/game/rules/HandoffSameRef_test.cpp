// The cell hand-off refuses a move that would put a second entity with the
// same game reference id into the destination cell: the mover is deleted,
// the holder is untouched. No reference (0) never counts as the same.
#include <gtest/gtest.h>

#include "rules/RulesWorld.hpp"

namespace halvern::relay::server::vantor::test {
namespace {

using namespace relay::common::vantor::ecs::components;

constexpr std::uint16_t kChangeScope = 11;

TEST(HandoffSameRef, AMoverWhoseRefTheDestinationHoldsIsDeleted) {
  struct Row {
    const char* name;
    std::uint32_t mover_ref, holder_ref;
    bool refused;
  };
  for (const Row row : {Row{"same ref", 0xABC, 0xABC, true}, Row{"another ref", 0xABC, 0xDEF, false},
                        Row{"neither has one", 0, 0, false}}) {
    SCOPED_TRACE(row.name);
    RulesWorld w;
    logging::ScopedLogCapture capture(logging::LogLevel::Error);
    const Spawned holder = w.Spawn("Npc", w.cy.ScopeEntity, w.pa);
    const Spawned mover = w.Spawn("Npc", w.cx.ScopeEntity, w.pa);
    w.OnLoop([&] {
      holder.entity.GetComponent<RefIdComponent>().SetRefId(row.holder_ref);
      mover.entity.GetComponent<RefIdComponent>().SetRefId(row.mover_ref);
      return 0;
    });
    ASSERT_TRUE(w.b.WaitMessage(kCreate, 5s, Announces(mover.id)));
    CellHandoffTargetComponent target;
    target.SetCell({w.area, w.y});
    w.ClientWrites(w.a, w.pa, mover, target,
                   [&](const CellHandoffTargetComponent& t) { return !t.Cell().IsEmpty(); });

    w.Step(1);

    EXPECT_TRUE(w.Alive(holder));
    EXPECT_EQ(
        CountLines(capture, "Entity {NetId} would join cell {To}, where entity {Holder} already carries"),
        row.refused ? 1 : 0);
    if (row.refused) {
      EXPECT_FALSE(w.Alive(mover));
      // Both players of the cell it was in see it go; nobody sees it move.
      EXPECT_TRUE(w.a.WaitMessage(kDelete, 5s, Deletes(mover.id)));
      EXPECT_TRUE(w.b.WaitMessage(kDelete, 5s, Deletes(mover.id)));
      EXPECT_FALSE(w.a.WaitMessage(kChangeScope, 100ms, Deletes(mover.id)));
    } else {
      EXPECT_TRUE(w.Alive(mover));
      EXPECT_EQ(w.OnLoop([&] { return mover.entity.GetComponent<mp::InScopeComponent>().Scope; }),
                w.cy.ScopeEntity);
      EXPECT_TRUE(w.a.WaitMessage(kChangeScope, 5s, Deletes(mover.id)));
    }
  }
}

}  // namespace
}  // namespace halvern::relay::server::vantor::test
