#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

#include "halvern/api/ArchetypeId.hpp"
#include "halvern/api/AreaId.hpp"
#include "halvern/api/CellId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/api/PersistentId.hpp"
#include "halvern/api/PlayerId.hpp"
#include "halvern/logging/LogPipeline.hpp"

namespace halvern::api {
namespace {

using Bytes = std::vector<std::uint8_t>;
using transport::NetDataReader;
using transport::NetDataWriter;

TEST(IdsTest, TextForms) {
  AreaId area("Vvardenfell", true);
  CellId cell("Balmora, Guild", true);
  struct Case {
    std::string actual;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {PlayerId::Server.ToString(), "PlayerId.Server"},
           {PlayerId(3).ToString(), "PlayerId[3]"},
           {PlayerId(65535).ToString(), "PlayerId[65535]"},
           {AreaId().ToString(), "AreaId.Invalid"},
           {AreaId("", true).ToString(), "AreaId.Invalid"},
           {area.ToString(), "AreaId[Vvardenfell]"},
           {CellId().ToString(), "CellId.Invalid"},
           {cell.ToString(), "CellId[Balmora, Guild]"},
           {FullCellId(area, cell).ToString(), "FullCellId[AreaId[Vvardenfell], CellId[Balmora, Guild]]"},
           {FullCellId().ToString(), "FullCellId[AreaId.Invalid, CellId.Invalid]"},
           {ArchetypeId(7).ToString(), "ArchetypeId[7]"},
       }) {
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(IdsTest, LogPlaceholdersShowTheTextFormsUnquoted) {
  logging::ScopedLogCapture capture;
  auto log = logging::GetLogger("Halvern.Api.Test");
  log.Information("{Player} {Area} {Cell} {Full} {Archetype} {Id} {Name}", PlayerId(3), AreaId("A", true),
                  CellId(), FullCellId(AreaId("A", true), CellId("C", false)), ArchetypeId(2), PersistentId(),
                  native::NativeString64("n", false));
  auto records = capture.Sink().Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "PlayerId[3] AreaId[A] CellId.Invalid FullCellId[AreaId[A], CellId[C]] "
            "ArchetypeId[2] " +
                std::string(32, '0') + " n");
}

TEST(IdsTest, PlayerIdWireFormIsAVarUShort) {
  NetDataWriter w;
  PlayerId(300).Serialize(w);
  EXPECT_EQ(w.CopyData(), (Bytes{0xAC, 0x02}));
  NetDataReader r(w);
  EXPECT_EQ(PlayerId::Deserialize(r), PlayerId(300));
  EXPECT_EQ(std::hash<PlayerId>{}(PlayerId(300)), 300u);
}

TEST(IdsTest, AreaAndCellIdsUseTheNativeStringWireForm) {
  AreaId area("Tel", true);
  NetDataWriter w;
  area.Serialize(w);
  EXPECT_EQ(w.CopyData(), (Bytes{3, 2, 'T', 'e', 'l'}));
  NetDataReader r(w);
  AreaId back = AreaId::Deserialize(r);
  EXPECT_EQ(back, area);
  EXPECT_TRUE(back.Name().IsWide());
}

TEST(IdsTest, CellIdArrays) {
  std::vector<CellId> cells = {CellId("a", true), CellId("bc", false)};
  NetDataWriter w;
  PutArray<CellId>(w, cells);
  EXPECT_EQ(w.CopyData(), (Bytes{2, 0, 1, 2, 'a', 2, 0, 'b', 'c'}));
  NetDataReader r(w);
  EXPECT_EQ(GetArray<CellId>(r), cells);

  NetDataWriter empty;
  PutArray<CellId>(empty, {});
  EXPECT_EQ(empty.CopyData(), (Bytes{0, 0}));

  const Bytes negative = {0xFF, 0xFF};
  NetDataReader nr(negative);
  EXPECT_THROW(GetArray<CellId>(nr), InvalidDataException);
  const Bytes truncated = {2, 0, 1, 2, 'a'};
  NetDataReader tr(truncated);
  EXPECT_THROW(GetArray<CellId>(tr), InvalidOperationException);
}

TEST(IdsTest, EqualityAndHashes) {
  AreaId a("Mournhold", true);
  CellId c("Temple", true);
  EXPECT_EQ(a, AreaId("Mournhold", true));
  EXPECT_NE(a, AreaId("Mournhold", false));
  EXPECT_EQ(a.GetHashCode(), a.Name().GetHashCode());
  FullCellId full(a, c);
  EXPECT_EQ(full, FullCellId(a, c));
  EXPECT_NE(full, FullCellId(a, CellId("Palace", true)));
  EXPECT_NE(full, FullCellId(AreaId("Sotha Sil", true), c));
  EXPECT_EQ(static_cast<std::uint32_t>(full.GetHashCode()),
            static_cast<std::uint32_t>(a.GetHashCode()) * 397u ^ static_cast<std::uint32_t>(c.GetHashCode()));
  EXPECT_TRUE(FullCellId().IsEmpty());
  std::unordered_set<FullCellId> set{full, FullCellId(a, c)};
  EXPECT_EQ(set.size(), 1u);
}

TEST(IdsTest, PersistentIdNFormAndHash) {
  EXPECT_EQ(PersistentId().ToString(), std::string(32, '0'));
  EXPECT_TRUE(PersistentId().IsEmpty());
  PersistentId id = PersistentId::NewId();
  EXPECT_FALSE(id.IsEmpty());
  auto parsed = PersistentId::TryParse(id.ToString());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, id);
  EXPECT_FALSE(PersistentId::TryParse("not-a-guid"));
  EXPECT_FALSE(PersistentId::TryParse("00112233-4455-6677-8899-aabbccddeeff"));
  EXPECT_EQ(id.GetHashCode(), id.Guid().GetHashCode());
}

}  // namespace
}  // namespace halvern::api
