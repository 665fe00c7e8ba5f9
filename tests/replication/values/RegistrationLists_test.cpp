#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "ListTestComponents.hpp"
#include "halvern/replication/CoreComponents.hpp"

// The registration lists of a schema that extends the core's: their order
// gives the ids, their entries may be the core's components and hand-written
// types, and savable-ness comes from the savable list alone.
using namespace halvern;
using namespace halvern::api::multiplayer;
using namespace halvern::tests::lists;
using transport::NetDataReader;
using transport::NetDataWriter;

// Delta's hand-written save form writes its one field although the schema
// marks it unsaved: the generator cannot see into it.
void halvern::tests::lists::DeltaComponent::WriteSave(api::saves::ISaveWriter& writer,
                                                      api::saves::ISaveWriteContext& context) const {
  writer.BeginObject();
  writer.Name("Speed");
  SpeedKind::WriteSave(writer, context, speed_);
  writer.EndObject();
}
void halvern::tests::lists::DeltaComponent::ReadSave(api::saves::ISaveReader& reader,
                                                     api::saves::ISaveLoadContext& context) {
  reader.BeginObject();
  if (reader.TryName("Speed")) SpeedKind::ReadSave(reader, context, speed_);
  reader.EndObject();
}

namespace {
template <class List>
std::vector<std::string_view> Names() {
  std::vector<std::string_view> names;
  ForEachType(List{}, [&]<class T>() {
    if constexpr (requires { T::kTypeName; })
      names.push_back(T::kTypeName);
    else
      names.push_back("(hand-written)");
  });
  return names;
}
}  // namespace

TEST(RegistrationListsTest, ListsKeepTheirOrderAcrossSchemas) {
  EXPECT_EQ(Names<CoreLists::Networked>(),
            (std::vector<std::string_view>{"PlayerScopeComponent", "AreaScopeComponent", "CellScopeComponent",
                                           "EmptyScopeDeletionComponent"}));
  EXPECT_EQ(Names<CoreLists::All>().front(), "MetadataComponent");
  // The networked ids run on from the core's list into the extending one's.
  using Networked = decltype(Concat(CoreLists::Networked{}, TestLists::Networked{}));
  EXPECT_EQ(IndexOfType<AlphaComponent>(Networked{}), 4u);
  EXPECT_EQ(IndexOfType<PlayerSaveStateComponent>(Networked{}), 5u);
  EXPECT_EQ(IndexOfType<PlayerSaveStatusComponent>(Networked{}), 7u);
  EXPECT_EQ(IndexOfType<DeltaComponent>(Networked{}), 9u);
  EXPECT_EQ(Networked::kSize, 10u);
  EXPECT_EQ(Names<TestLists::Player>(),
            (std::vector<std::string_view>{"(hand-written)", "PlayerSaveStateComponent", "BetaComponent"}));
  EXPECT_EQ(TestLists::kPlayerSaveLayer, 1);
  EXPECT_EQ(TestLists::kWorldSaveLayer, 0);
  // The core's hand-written types may be named too.
  EXPECT_EQ(Names<TestLists::Native>(), (std::vector<std::string_view>{"GammaComponent", "MetadataComponent"}));
  EXPECT_EQ(TestLists::Tags::kSize, 1u);
  EXPECT_EQ(IndexOfType<TestTag>(TestLists::Tags{}), 0u);
}

TEST(RegistrationListsTest, SavableComesFromTheListAndSaveMembersFromTheFields) {
  EXPECT_EQ(TestLists::Savable::kSize, 2u);
  EXPECT_EQ(TestLists::kSavableSaveNames, (std::array<std::string_view, 2>{"AlphaSave", "DeltaComponent"}));
  EXPECT_EQ(TestLists::kSavableSaveVersions, (std::array<std::uint16_t, 2>{2, 1}));
  EXPECT_TRUE(AlphaComponent::kSavable);
  EXPECT_TRUE(DescriptorOf<AlphaComponent>().Has(kTypeFlagSavable));
  EXPECT_EQ(AlphaComponent::kSaveName, "AlphaSave");
  EXPECT_EQ(AlphaComponent::kSaveVersion, 2);
  // Beta has the same save members but is not registered as savable.
  EXPECT_FALSE(BetaComponent::kSavable);
  EXPECT_FALSE(DescriptorOf<BetaComponent>().Has(kTypeFlagSavable));
  EXPECT_EQ(BetaComponent::kSaveName, "BetaComponent");
  EXPECT_EQ(CoreLists::Savable::kSize, 0u);
  EXPECT_FALSE(PlayerSaveStateComponent::kSavable);

  // What a save writes must be finite: only the savable one refuses a client's NaN.
  NetDataWriter w;
  w.Put(std::numeric_limits<float>::quiet_NaN());
  NetDataReader alpha_reader(w);
  AlphaComponent alpha;
  alpha.Deserialize(alpha_reader);
  EXPECT_EQ(alpha.Speed(), 0.0f);
  EXPECT_FALSE(alpha.IsDirty());
  NetDataReader beta_reader(w);
  BetaComponent beta;
  beta.Deserialize(beta_reader);
  EXPECT_TRUE(std::isnan(beta.Speed()));
  // A hand-written save form may write any field, so every float is guarded.
  NetDataReader delta_reader(w);
  DeltaComponent delta;
  delta.Deserialize(delta_reader);
  EXPECT_EQ(delta.Speed(), 0.0f);
}
