// The world's clock, weather, flags and scaling, cell seeding, flora, path
// points and sequences: full forms, save objects and the quantised clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ComponentTestSupport.hpp"
#include "halvern/native/Errors.hpp"

using namespace halvern;
using namespace halvern::test;
using namespace halvern::relay::common::vantor;
using namespace halvern::relay::common::vantor::ecs::components;
using native::NativeString256;
using native::NativeString64;

// Checks wire bytes and save text against literals, and probes which new values count as a change.
// Float setters may ignore small differences, while a string differs if only its encoding does.
// The clock is kept as a float in memory and in saves but is rounded to 16 bits on the wire, so a
// value can come back slightly off. Most checks of IsDirty depend on the bits having been cleared,
// or on a fresh component.
TEST(WorldStateComponentsTest, FullForms) {
  CellSeedingComponent seeding;
  seeding.SetIsSeeded(true);
  seeding.SetRespawnedAtGameHours(24.5f);
  // 24.5f is 0x41C40000, written low byte first after the seeded flag.
  EXPECT_EQ(Full(seeding), (Bytes{0x01, 0x00, 0x00, 0xC4, 0x41}));

  TimeComponent time;
  time.SetGameDay(3);
  time.SetTimescale(30.f);
  // The clock takes two bytes, the day four and the timescale four, so ten in all; 30.f is
  // 0x41F00000.
  EXPECT_EQ(Full(time), (Bytes{0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x41}));

  ScalingComponent scaling;
  scaling.SetPolicy(ScalingPolicy::BlendedLevel);
  scaling.SetLevelBlend(0.5f);
  EXPECT_EQ(Full(scaling), (Bytes{0x01, 0x00, 0x00, 0x00, 0x3F}));

  WorldStateComponent world;
  // Init comes before the first AddFlags, and the Dispose below ends the use of the list.
  world.Init(native::AllocatorKind::Default);
  world.AddFlags(WorldFlagEntry{NativeString64("abc", false), 1.f});
  // The first four bytes are the number of entries, and the last four are 1.f (0x3F800000).
  EXPECT_EQ(Full(world), (Bytes{0x01, 0, 0, 0, 0x03, 0x00, 'a', 'b', 'c', 0x00, 0x00, 0x80, 0x3F}));
  // A NaN value on both sides is no change.
  world.SetFlags(0, WorldFlagEntry{NativeString64("abc", false), std::numeric_limits<float>::quiet_NaN()});
  world.ClearDirty();
  // NaN is unequal to itself, so a plain comparison would report a change on every write of the
  // same NaN.
  world.SetFlags(0, WorldFlagEntry{NativeString64("abc", false), std::numeric_limits<float>::quiet_NaN()});
  EXPECT_FALSE(world.IsDirty());
  world.Dispose();

  WeatherComponent weather;
  weather.SetWeatherFormId(FormId{0x1234});
  EXPECT_EQ(Delta(weather), (Bytes{0x01, 0x34, 0x12, 0x00, 0x00}));
  weather.SetTransitionRatio(0.4f);
  weather.ClearDirty();
  // 0.45 is only 0.05 away from 0.4 and is not a change; 0.55 below is far enough to be one.
  weather.SetTransitionRatio(0.45f);
  EXPECT_FALSE(weather.IsDirty());
  weather.SetTransitionRatio(0.55f);
  EXPECT_TRUE(weather.IsTransitionRatioDirty());

  FloraComponent flora;
  flora.SetIsHarvested(true);
  flora.SetHarvestedBy(api::PlayerId(5));
  EXPECT_EQ(Full(flora), (Bytes{0x01, 0x05}));
  flora.ClearDirty();
  // Mask 0x02 names HarvestedBy alone, so IsHarvested must keep the true set above.
  ASSERT_TRUE(ReadAll(flora, &FloraComponent::ReadDelta, Bytes{0x02, 0xAC, 0x02}));
  EXPECT_EQ(flora.HarvestedBy(), api::PlayerId(300));
  EXPECT_TRUE(flora.IsHarvested());
}

TEST(WorldStateComponentsTest, TheClockTravelsInSixteenBitSteps) {
  TimeComponent t;
  t.SetTimeOfDayMinutes(720.f);
  EXPECT_EQ(t.DirtyMask(), 0x01);
  const Bytes full = Full(t);
  // 1500 minutes span 65534 steps: 720 / 1500 * 65534 = 31456.32, sent as 31456 (0x7AE0). Turned
  // back, that is 719.9927, the value expected below.
  EXPECT_EQ((Bytes{full[0], full[1]}), (Bytes{0xE0, 0x7A}));  // step 31456
  TimeComponent back;
  ASSERT_TRUE(ReadAll(back, &TimeComponent::Deserialize, full));
  EXPECT_NEAR(back.TimeOfDayMinutes(), 719.9927f, 0.0005f);
  ASSERT_TRUE(ReadAll(t, &TimeComponent::Deserialize, full));  // within the tolerance of 720
  // The read gives 719.9927, too close to 720 to count, so the exact value stays and the clock
  // does not drift when its own bytes return.
  EXPECT_EQ(t.TimeOfDayMinutes(), 720.f);

  TimeComponent z;
  z.SetTimeOfDayMinutes(0.05f);
  EXPECT_FALSE(z.IsDirty());
  z.SetTimeOfDayMinutes(0.2f);
  EXPECT_TRUE(z.IsDirty());
  z.SetTimeOfDayMinutes(1600.f);  // kept as given, sent as the top step
  ASSERT_TRUE(ReadAll(back, &TimeComponent::Deserialize, Full(z)));
  EXPECT_EQ(back.TimeOfDayMinutes(), 1500.f);
  EXPECT_EQ(SaveText(z), R"({"TimeOfDayMinutes":1600,"GameDay":0,"Timescale":0})");
  // The timescale does not share the clock's tolerance: 0.01 is a change here, while 0.05 was none
  // for the clock.
  z.SetTimescale(0.01f);
  EXPECT_TRUE(z.IsTimescaleDirty());
}

TEST(WorldStateComponentsTest, SaveObjects) {
  FloraComponent flora;
  flora.SetIsHarvested(true);
  flora.SetHarvestedBy(api::PlayerId(5));
  // HarvestedBy travels on the wire but is left out of the save, so the load below cannot alter
  // it.
  EXPECT_EQ(SaveText(flora), R"({"IsHarvested":1})");
  LoadText(flora, R"({"IsHarvested":0})");
  EXPECT_EQ(flora.HarvestedBy(), api::PlayerId(5));

  LinkedPathPointsComponent points;
  LoadText(points, R"({"State":2})");
  EXPECT_EQ(points.State(), LinkedPathPoints::Disabled);
  LoadText(points, R"({"State":5})");
  EXPECT_EQ(static_cast<int>(points.State()), 5);

  SequenceComponent sequence;
  sequence.SetLastFinished(NativeString64("abc", false));
  EXPECT_EQ(SaveText(sequence), R"({"LastFinished":{"wide":false,"value":"abc"}})");
  SequenceComponent back;
  LoadText(back, SaveText(sequence));
  EXPECT_EQ(back.LastFinished(), sequence.LastFinished());
  // A string that is present must have both of its keys, whereas a missing LastFinished, as in the
  // empty object below, just leaves the old value.
  EXPECT_THROW(LoadText(back, R"({"LastFinished":{"value":"abc"}})"), KeyNotFoundException);
  LoadText(back, "{}");
  EXPECT_EQ(back.LastFinished(), sequence.LastFinished());
  sequence.ClearDirty();
  sequence.SetLastFinished(NativeString64("abc", true));  // the same text in the other encoding
  EXPECT_TRUE(sequence.IsLastFinishedDirty());

  CellSeedingComponent seeding;
  seeding.SetRespawnedAtGameHours(24.f);
  seeding.ClearDirty();
  seeding.SetRespawnedAtGameHours(24.05f);
  // 24.05 is within the tolerance of 24.
  EXPECT_FALSE(seeding.IsDirty());
  CellSeedingComponent zero;
  zero.SetRespawnedAtGameHours(-0.f);
  // -0.f equals the default 0.f although its sign bit differs, so it is no change.
  EXPECT_FALSE(zero.IsDirty());
}
