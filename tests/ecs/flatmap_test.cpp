#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <unordered_map>

#include "kelpie/ecs/FlatMap.hpp"

namespace kelpie::engine::ecs {
namespace {

// Few distinct hashes: long runs that wrap round the array's end, where
// erasure must move back exactly the entries whose home lies before the hole.
struct FewBitsHash {
  std::size_t operator()(std::uint32_t key) const noexcept { return key % 3; }
};
struct SpreadHash {
  std::size_t operator()(std::uint32_t key) const noexcept { return key; }
};

// A key larger than a cache line, as a full cell id: its entries lie out of
// the slots' array. The number sits at the end, so that a comparison that
// looked at the first bytes only would find the wrong entry.
struct WideKey {
  char padding[252]{};
  std::uint32_t number = 0;
  friend bool operator==(const WideKey& a, const WideKey& b) {
    return a.number == b.number && std::memcmp(a.padding, b.padding, sizeof(a.padding)) == 0;
  }
};
template <class Hash>
struct WideHash {
  std::size_t operator()(const WideKey& key) const noexcept { return Hash{}(key.number); }
};
std::uint32_t NumberOf(std::uint32_t key) { return key; }
std::uint32_t NumberOf(const WideKey& key) { return key.number; }
template <class Key>
Key KeyFor(std::uint32_t number) {
  if constexpr (std::is_same_v<Key, WideKey>) {
    WideKey key;
    key.number = number;
    return key;
  } else {
    return number;
  }
}

template <class Map>
void ExpectSame(const Map& map, const std::unordered_map<std::uint32_t, int>& model, int step) {
  ASSERT_EQ(map.size(), model.size()) << "step " << step;
  for (const auto& [key, value] : model) {
    auto it = map.find(KeyFor<typename Map::value_type::first_type>(key));
    ASSERT_TRUE(it != map.end()) << "step " << step << " lost key " << key;
    ASSERT_EQ(it->second, value) << "step " << step << " key " << key;
  }
  std::size_t visited = 0;
  for (const auto& [key, value] : map) {
    ++visited;
    auto it = model.find(NumberOf(key));
    ASSERT_TRUE(it != model.end()) << "step " << step << " has stray key " << NumberOf(key);
    ASSERT_EQ(it->second, value);
  }
  ASSERT_EQ(visited, model.size()) << "step " << step;
}

// Random insertions, updates and erasures (by key and by iterator) checked
// against a node map after every step, through growth and back to empty.
template <class Key, class Hash>
void RunAgainstModel(std::uint32_t key_range) {
  FlatMap<Key, int, Hash> map;
  std::unordered_map<std::uint32_t, int> model;
  std::mt19937 random(1234);
  for (int step = 0; step < 20000; ++step) {
    const std::uint32_t number = random() % key_range;
    const Key key = KeyFor<Key>(number);
    switch (random() % 4) {
      case 0:
      case 1: {
        auto [it, inserted] = map.try_emplace(key);
        ASSERT_EQ(inserted, !model.contains(number)) << "step " << step;
        if (inserted) {
          ASSERT_EQ(it->second, 0);
        }
        it->second = step;
        model[number] = step;
        break;
      }
      case 2:
        ASSERT_EQ(map.erase(key), model.erase(number)) << "step " << step;
        break;
      case 3:
        if (auto it = map.find(key); it != map.end()) map.erase(it);
        model.erase(number);
        break;
    }
    if (step % 97 == 0 || key_range < 64) ExpectSame(map, model, step);
  }
  ExpectSame(map, model, -1);
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(map.begin() == map.end());
  for (const auto& [number, value] : model) map.try_emplace(KeyFor<Key>(number)).first->second = value;
  ExpectSame(map, model, -2);
  while (!model.empty()) {
    const Key key = KeyFor<Key>(model.begin()->first);
    ASSERT_EQ(map.erase(key), 1u);
    model.erase(NumberOf(key));
    ASSERT_FALSE(map.contains(key));
  }
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(map.begin() == map.end());
}

TEST(FlatMapTest, MatchesANodeMapUnderChurn) {
  struct Case {
    const char* name;
    void (*run)(std::uint32_t);
    std::uint32_t key_range;
  };
  const Case cases[] = {
      {"colliding hashes, small table", &RunAgainstModel<std::uint32_t, FewBitsHash>, 40},
      {"colliding hashes, grown table", &RunAgainstModel<std::uint32_t, FewBitsHash>, 600},
      {"spread hashes, grown table", &RunAgainstModel<std::uint32_t, SpreadHash>, 5000},
      {"wide keys, colliding hashes", &RunAgainstModel<WideKey, WideHash<FewBitsHash>>, 40},
      {"wide keys, spread hashes", &RunAgainstModel<WideKey, WideHash<SpreadHash>>, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(c.key_range);
  }
}

// A reserve makes room in one step: no insertion up to the count grows the
// array, and what was there before stays.
TEST(FlatMapTest, ReserveMakesRoomForTheCountAtOnce) {
  FlatMap<std::uint32_t, int, SpreadHash> map;
  map.reserve(0);
  EXPECT_EQ(map.Capacity(), 0u);  // room for none makes no array
  for (std::uint32_t k = 0; k < 10; ++k) map.try_emplace(k).first->second = static_cast<int>(k);
  map.reserve(3'000);
  const std::size_t capacity = map.Capacity();
  EXPECT_GE(capacity * 3, std::size_t{3'000} * 4);
  EXPECT_LT(capacity * 3, std::size_t{3'000} * 8);  // the least power of two that holds it
  for (std::uint32_t k = 10; k < 3'000; ++k) map.try_emplace(k).first->second = static_cast<int>(k);
  EXPECT_EQ(map.Capacity(), capacity);
  for (std::uint32_t k = 0; k < 3'000; ++k) ASSERT_EQ(map.find(k)->second, static_cast<int>(k));
  map.reserve(10);  // never shrinks
  EXPECT_EQ(map.Capacity(), capacity);
}

// From half full on, each insertion makes its share of the next array, so
// the one that doubles the table has (almost) nothing left to make; erasures
// and a reserve or a move on the way lose neither entries nor what was made.
TEST(FlatMapTest, TheNextArrayIsMadeOverTheInsertionsBeforeTheDoubling) {
  FlatMap<std::uint32_t, int, SpreadHash> map;
  std::uint32_t next_key = 0;
  auto insert = [&] {
    map.try_emplace(next_key).first->second = static_cast<int>(next_key);
    ++next_key;
  };
  auto expect_all = [&](std::uint32_t from) {
    ASSERT_EQ(map.size(), next_key - from);
    for (std::uint32_t k = from; k < next_key; ++k) ASSERT_EQ(map.find(k)->second, static_cast<int>(k)) << k;
  };
  while (map.Capacity() < 1024) insert();
  const std::size_t capacity = map.Capacity();
  const std::size_t share = (2 * capacity) / (capacity / 4 + 1) + 1;
  EXPECT_EQ(map.NextReadied(), 0u);
  std::size_t made = 0;
  bool erased = false;
  while (map.Capacity() == capacity) {
    const std::size_t size = map.size();
    insert();
    if (map.Capacity() != capacity) break;
    if (size < capacity / 2) {
      ASSERT_EQ(map.NextReadied(), made) << size;  // none under half full
    } else {
      ASSERT_GE(map.NextReadied(), made) << size;
      ASSERT_LE(map.NextReadied() - made, share) << size;
      ASSERT_GT(map.NextReadied(), 0u);
    }
    made = map.NextReadied();
    if (size == capacity * 5 / 8 && !erased) {
      erased = true;
      // Back under half and up again: what was made stays made.
      for (std::uint32_t k = next_key - static_cast<std::uint32_t>(capacity / 4); k < next_key; ++k)
        map.erase(k);
      next_key -= static_cast<std::uint32_t>(capacity / 4);
      EXPECT_EQ(map.NextReadied(), made);
    }
  }
  EXPECT_GE(made + share, 2 * capacity);  // the doubling made one share at most
  EXPECT_EQ(map.Capacity(), 2 * capacity);
  EXPECT_EQ(map.NextReadied(), 0u);
  expect_all(0);

  // Half made, then moved and reserved past the next doubling.
  while (map.NextReadied() < map.Capacity()) insert();
  FlatMap<std::uint32_t, int, SpreadHash> moved(std::move(map));
  map = std::move(moved);
  EXPECT_GT(map.NextReadied(), 0u);
  map.reserve(map.Capacity() * 2);
  EXPECT_EQ(map.NextReadied(), 0u);
  expect_all(0);
  while (map.Capacity() <= 8 * capacity) insert();
  expect_all(0);
}

// A moved map keeps its entries; the one moved from is empty and usable.
TEST(FlatMapTest, MoveLeavesAnEmptyUsableMap) {
  FlatMap<std::uint32_t, int, SpreadHash> from;
  for (std::uint32_t k = 0; k < 100; ++k) from.try_emplace(k).first->second = static_cast<int>(k);
  FlatMap<std::uint32_t, int, SpreadHash> to(std::move(from));
  EXPECT_EQ(to.size(), 100u);
  EXPECT_EQ(to.find(42)->second, 42);
  EXPECT_TRUE(from.empty());  // NOLINT: a moved-from map is specified empty
  EXPECT_FALSE(from.contains(42));
  from.try_emplace(7);
  EXPECT_TRUE(from.contains(7));
}

}  // namespace
}  // namespace kelpie::engine::ecs
