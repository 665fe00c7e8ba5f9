// Mod seeders: descriptors land in the registry's lists by kind, an unknown
// kind stops registration with its text, an owner has one seeder per kind,
// and a run holds the scheduler and reports a mod's failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "halvern/mods/ModSeeders.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::mods {
namespace {

// Kinds 1, 2 and 3 stand for world, area and cell seeders; other values are passed on unchecked so
// that tests can provoke the refusal.
SeederDescriptor Descriptor(std::uint8_t kind, const std::string& owner) {
  SeederDescriptor d;
  d.Kind = kind;
  d.Owner = native::NativeString256(owner, false);
  return d;
}

// The seed callback is a plain function pointer with no room for a context, so what it sees and
// answers lives in static members. They outlast a test, which is why the fixture sets them again.
struct Seen {
  static inline int calls = 0;
  static inline int hold_during = -1;
  static inline api::PendingActionSchedulerBase* scheduler = nullptr;
  static inline std::uint8_t answer = 1;
  static std::uint8_t Seed(std::int32_t, interop::RawEntity) {
    ++calls;
    // Read inside the callback, the only moment at which the hold can be observed; -1 means no
    // scheduler was set.
    hold_during = scheduler ? scheduler->HoldCount() : -1;
    return answer;
  }
};

class ModSeeders : public ::testing::Test {
 protected:
  ModSeeders()
      : registry_({}, {}, {}, logging::GetLogger("test")), scheduler_(context_, logging::GetLogger("t")) {
    scheduler_.SetOwnerThread(api::ThreadRef{});
    Seen::calls = 0;
    Seen::answer = 1;
    Seen::scheduler = &scheduler_;
  }
  ScopeSeederRegistry registry_;
  // Must stay above scheduler_, whose constructor receives it, since members are initialised in
  // declaration order.
  int context_ = 0;
  api::PendingActionScheduler<int> scheduler_;
};

TEST_F(ModSeeders, DescriptorsLandInTheListsOfTheirKinds) {
  const SeederDescriptor d[] = {Descriptor(1, "A"), Descriptor(2, "A"), Descriptor(3, "A"),
                                Descriptor(1, "B")};
  RegisterModSeeders(registry_, d, 4, &Seen::Seed, scheduler_);
  ASSERT_EQ(registry_.WorldSeeders().size(), 2u);
  EXPECT_EQ(registry_.WorldSeeders()[0].first, "A");
  EXPECT_EQ(registry_.WorldSeeders()[1].first, "B");
  EXPECT_EQ(registry_.AreaSeeders().size(), 1u);
  EXPECT_EQ(registry_.CellSeeders().size(), 1u);
  EXPECT_EQ(registry_.CellSeeders()[0].second->Owner(), "A");
}

TEST_F(ModSeeders, AnUnknownKindOrASecondSeederOfAnOwnerStopsRegistration) {
  // 0 and 4 lie just outside the accepted range. The bad descriptor comes first, so the valid
  // Mod.Y after it must not be registered either.
  for (std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{4}}) {
    const SeederDescriptor d[] = {Descriptor(kind, "Mod.X"), Descriptor(1, "Mod.Y")};
    try {
      RegisterModSeeders(registry_, d, 2, &Seen::Seed, scheduler_);
      ADD_FAILURE() << "kind " << int(kind) << " accepted";
    } catch (const InvalidOperationException& e) {
      EXPECT_EQ(std::string(e.what()), "Seeder 0 of Mod.X has unknown kind " + std::to_string(kind) + ".");
    }
  }
  EXPECT_TRUE(registry_.WorldSeeders().empty());
  const SeederDescriptor twice[] = {Descriptor(2, "Mod.Z"), Descriptor(2, "Mod.Z")};
  EXPECT_THROW(RegisterModSeeders(registry_, twice, 2, &Seen::Seed, scheduler_), InvalidOperationException);
  // Registration is not rolled back: descriptors ahead of the failing one remain.
  EXPECT_EQ(registry_.AreaSeeders().size(), 1u);  // the first stays
}

TEST_F(ModSeeders, ARunHoldsTheSchedulerAndAFailingSeedIsReported) {
  const SeederDescriptor d[] = {Descriptor(2, "Mod")};
  RegisterModSeeders(registry_, d, 1, &Seen::Seed, scheduler_);
  auto& seeder = *registry_.AreaSeeders()[0].second;
  seeder.Run(kelpie::engine::ecs::Entity{});
  EXPECT_EQ(Seen::calls, 1);
  EXPECT_EQ(Seen::hold_during, 1);
  EXPECT_EQ(scheduler_.HoldCount(), 0);
  // A zero answer is the mod's way to report failure, and Run turns it into an exception.
  Seen::answer = 0;
  try {
    seeder.Run(kelpie::engine::ecs::Entity{});
    ADD_FAILURE() << "no failure";
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "The mod seeder failed.");
  }
  // The hold has to be released on the throwing path too, or the count would stay at 1.
  EXPECT_EQ(scheduler_.HoldCount(), 0);
}

TEST_F(ModSeeders, ARunOffTheBoundThreadCallsNothing) {
  const SeederDescriptor d[] = {Descriptor(2, "Mod")};
  RegisterModSeeders(registry_, d, 1, &Seen::Seed, scheduler_);
  // Any number other than the current thread's makes this thread a stranger to the scheduler.
  scheduler_.SetOwnerThread(api::ThreadRef{api::CurrentThread().number + 1000});
  EXPECT_THROW(registry_.AreaSeeders()[0].second->Run(kelpie::engine::ecs::Entity{}),
               InvalidOperationException);
  // The thread check comes before both the callback and the hold, so a refused run leaves no
  // trace.
  EXPECT_EQ(Seen::calls, 0);
  EXPECT_EQ(scheduler_.HoldCount(), 0);
}

}  // namespace
}  // namespace halvern::relay::server::mods
