/*
 * Checks how ids are built, classified and compared, how positions become cells, and how a form id
 * is read and written. Expected values are mostly taken at the edges: the first and last number of
 * a range, the longest text that fits, floats just beside a cell border. Area and cell ids carry
 * an encoding besides their text, and equality takes both into account, so the two helpers build
 * the expected ids in the wide form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "halvern/game/FormIds.hpp"
#include "halvern/game/FormType.hpp"
#include "halvern/game/QelUnrealSpace.hpp"
#include "halvern/game/VantorScopeIds.hpp"
#include "halvern/native/Errors.hpp"

using namespace halvern;
using namespace halvern::api;
using namespace halvern::relay::common::vantor;

namespace {
AreaId WideArea(const std::string& text) { return AreaId(text, true); }
CellId WideCell(const std::string& text) { return CellId(text, true); }
}  // namespace

TEST(GameIdsTest, FormTypeNumbersAndTexts) {
  static_assert(sizeof(FormType) == 1);
  EXPECT_EQ(std::size(EnumInfo<FormType>::kMembers), 69u);
  // The last row is one past the highest member, so it has no name and prints as "69".
  const std::pair<int, const char*> checkpoints[] = {{0, "None"},  {17, "BirthSign"},   {18, "Activator"},
                                                     {35, "NPC"},  {40, "AlchemyItem"}, {50, "ACHR"},
                                                     {60, "Idle"}, {68, "TOFT"},        {69, "69"}};
  for (const auto& [number, text] : checkpoints) EXPECT_EQ(ToString(static_cast<FormType>(number)), text);
  // Every member is numbered by its place.
  int i = 0;
  // Together with the count of 69 this proves that the numbers run from 0 to 68 without a gap, so
  // a member inserted in the middle would renumber the ones after it.
  for (const auto& m : EnumInfo<FormType>::kMembers) EXPECT_EQ(static_cast<int>(m.value), i++) << m.name;
}

TEST(GameIdsTest, AreaIds) {
  // The reference id is written as upper-case hexadecimal without leading zeros: 0x0001A2B3 gives
  // 1A2B3, 10 gives A, and 0 still gives one digit.
  const struct {
    std::uint32_t ref;
    const char* text;
  } interiors[] = {{0x0001A2B3, "L_PersistentDungeon-1A2B3"},
                   {0, "L_PersistentDungeon-0"},
                   {0xFF000ABC, "L_PersistentDungeon-FF000ABC"},
                   {10, "L_PersistentDungeon-A"}};
  for (const auto& row : interiors) EXPECT_EQ(VantorAreaIds::BuildInterior(row.ref), WideArea(row.text));
  EXPECT_TRUE(VantorAreaIds::BuildInterior(1).Name().IsWide());

  EXPECT_EQ(VantorAreaIds::BuildExterior("Estmark"), WideArea("L_Estmark"));
  // An empty name is accepted and leaves the bare prefix.
  EXPECT_EQ(VantorAreaIds::BuildExterior(""), WideArea("L_"));
  // The same text in the UTF-8 form is another id.
  EXPECT_NE(VantorAreaIds::BuildExterior("Estmark"), AreaId("L_Estmark", false));
  // 127 UTF-16 characters fit, 128 do not.
  EXPECT_NO_THROW(VantorAreaIds::BuildExterior(std::string(125, 'w')));
  // The prefix "L_" counts towards the limit: 2 + 125 is 127 and fits, 2 + 126 is 128 and throws
  // instead of being cut short.
  EXPECT_THROW(VantorAreaIds::BuildExterior(std::string(126, 'w')), InvalidOperationException);
}

TEST(GameIdsTest, CellIds) {
  EXPECT_EQ(VantorCellIds::Interior(), WideCell("interior"));
  EXPECT_EQ(VantorCellIds::Exterior(-3, 12), WideCell("-3,12"));
  EXPECT_EQ(VantorCellIds::Exterior(-1, -1), WideCell("-1,-1"));
  // The smallest 32-bit value has no positive counterpart, so this fails if the text is made by
  // negating the number first.
  EXPECT_EQ(VantorCellIds::Exterior(std::numeric_limits<std::int32_t>::min(), 0), WideCell("-2147483648,0"));
  EXPECT_NE(VantorCellIds::Exterior(0, 0), CellId("0,0", false));
}

TEST(GameIdsTest, IdRules) {
  // The dynamic range begins exactly at 0xFF000000, so the id one below it is still an ordinary
  // one.
  EXPECT_FALSE(VantorFormIds::IsDynamic(0xFEFFFFFF));
  EXPECT_TRUE(VantorFormIds::IsDynamic(0xFF000000));
  // Server-assigned ids are the last 0x100000 numbers, from 0xFFF00000 to 0xFFFFFFFF.
  EXPECT_FALSE(VantorRefIds::IsServerAssigned(0xFFEFFFFF));
  EXPECT_TRUE(VantorRefIds::IsServerAssigned(0xFFF00000));
  EXPECT_TRUE(VantorRefIds::IsServerAssigned(0xFFFFFFFF));
  EXPECT_EQ(VantorFormIds::Gold, 15u);
  EXPECT_EQ(VantorRefIds::ServerAssignedFirst, 4293918720u);

  EXPECT_FALSE(SeededFormTypes::IsSeeded(FormType::NPC));
  EXPECT_FALSE(SeededFormTypes::IsSeeded(FormType::None));
  EXPECT_TRUE(SeededFormTypes::IsSeeded(FormType::Light));
  EXPECT_EQ(SeededFormTypes::All.front(), FormType::Furniture);
  EXPECT_EQ(SeededFormTypes::All.back(), FormType::Light);
  int seeded = 0;
  // Counting over the whole enum catches a type that becomes seeded without being named in the
  // checks above.
  for (const auto& m : EnumInfo<FormType>::kMembers) seeded += SeededFormTypes::IsSeeded(m.value) ? 1 : 0;
  EXPECT_EQ(seeded, 18);
}

TEST(GameIdsTest, CoordinateConversion) {
  // A cell is 4096 units wide and the division rounds down: -1 is in cell -1, where truncation
  // would give 0, and -4097 is in cell -2. 1e13 / 4096 is about 2.4 billion, beyond 32 bits, so it
  // stops at the limit; NaN becomes 0.
  const struct {
    float v;
    std::int32_t cell;
  } cells[] = {{4095.9f, 0},
               {4096.f, 1},
               {-1.f, -1},
               {-4096.f, -1},
               {-4097.f, -2},
               {1e13f, 2147483647},
               {-1e13f, -2147483647 - 1},
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 2147483647}};
  for (const auto& row : cells) EXPECT_EQ(QelUnrealSpace::ToExteriorCellCoordinate(row.v), row.cell) << row.v;

  // The yaw is the angle in degrees less 90, so 0 gives -90 and a quarter turn gives 0.
  EXPECT_EQ(QelUnrealSpace::ToUnrealYawDegrees(0.f), -90.f);
  EXPECT_EQ(QelUnrealSpace::ToUnrealYawDegrees(std::numbers::pi_v<float> / 2), 0.f);
  // Lengths are scaled by 10/7 and Y changes sign, so 7 units become 10, -10 and 10.
  const numerics::Vector3 p = QelUnrealSpace::ToUnrealLocation({7.f, 7.f, 7.f});
  EXPECT_EQ(p, (numerics::Vector3{10.f, -10.f, 10.f}));
  EXPECT_EQ(QelUnrealSpace::CentimetersPerQelUnit, 10.f / 7.f);
  EXPECT_EQ(VantorVitals::KillHealth, 1.f);
}

TEST(GameIdsTest, FormIdForms) {
  transport::NetDataWriter w;
  FormId(0x01020304).Serialize(w);
  // Four bytes, lowest first, whatever the size of the number.
  EXPECT_EQ(w.CopyData(), (std::vector<std::uint8_t>{4, 3, 2, 1}));
  transport::NetDataReader r(w);
  FormId back;
  back.Deserialize(r);
  EXPECT_EQ(back, FormId(0x01020304));
  EXPECT_NE(back, FormId(0x01020305));
  // Reading past the end leaves the value as it was.
  EXPECT_ANY_THROW(back.Deserialize(r));
  EXPECT_EQ(back.Value, 0x01020304u);
}
