/*
 * Checks the runtime descriptions of component types: names, size, flags, and the functions that
 * build, copy and destroy a value in raw memory. It also checks that walking a type list visits
 * the types in their written order.
 */
#include "halvern/native/TypeDescriptor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvern {
namespace {

struct Position {
  static constexpr std::string_view kTypeName = "PositionComponent";
  static constexpr std::string_view kFullTypeName = "Test.PositionComponent";
  static constexpr std::uint32_t kTypeFlags = kTypeFlagNetworked;
  float x = 1, y = 2;
};
struct MarkerTag {};
struct Named {
  std::string text = "default";
};

TEST(TypeDescriptorTest, DescribesSizeNamesFlagsAndLifecycle) {
  const auto& d = DescriptorOf<Position>();
  EXPECT_EQ(d.name, "PositionComponent");
  EXPECT_EQ(d.full_name, "Test.PositionComponent");
  EXPECT_EQ(d.size, sizeof(Position));
  EXPECT_TRUE(d.Has(kTypeFlagNetworked));
  EXPECT_TRUE(d.Has(kTypeFlagTriviallyCopyable));
  // Const and reference are stripped before the lookup, so both spellings share one descriptor
  // object.
  EXPECT_EQ(&d, &DescriptorOf<const Position&>());
  EXPECT_EQ(DescriptorOf<MarkerTag>().kind, TypeKind::Tag);
  // An empty struct has a sizeof of 1, yet a tag reports 0 because it stores nothing.
  EXPECT_EQ(DescriptorOf<MarkerTag>().size, 0u);

  // Plain bytes, aligned for the type: no constructor or destructor runs unless the descriptor's
  // functions are called.
  alignas(Named) unsigned char a[sizeof(Named)], b[sizeof(Named)];
  const auto& n = DescriptorOf<Named>();
  EXPECT_FALSE(n.Has(kTypeFlagTriviallyCopyable));
  n.construct(a);
  n.copy_construct(b, a);
  EXPECT_EQ(reinterpret_cast<Named*>(b)->text, "default");
  n.destroy(a);
  n.destroy(b);
}

TEST(TypeDescriptorTest, ForEachTypeKeepsOrder) {
  using List = TypeList<Position, MarkerTag, Named>;
  std::vector<std::size_t> sizes;
  ForEachType(List{}, [&]<class T>() { sizes.push_back(DescriptorOf<T>().size); });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{sizeof(Position), 0, sizeof(Named)}));
  static_assert(IndexOfType<Named>(List{}) == 2);
}

}  // namespace
}  // namespace halvern
