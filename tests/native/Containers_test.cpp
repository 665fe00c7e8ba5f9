/*
 * Checks the allocator, the list, the dictionary and the two-way map through their public calls,
 * including the exact text of many errors. The list and the dictionary are handles over allocated
 * storage: they start uncreated, need TryCreate before use and give the storage back in Dispose.
 * The fixtures do both around each test, while tests that create their own containers dispose them
 * by hand. Capacities and iteration order are asserted as well, so a changed growth rule or slot
 * reuse fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "halvern/native/Allocator.hpp"
#include "halvern/native/BiMap.hpp"
#include "halvern/native/NativeDictionary.hpp"
#include "halvern/native/NativeList.hpp"
#include "halvern/native/NativeString.hpp"

namespace halvern::native {
namespace {

// Runs f and returns the text of the E it throws. Another exception type passes through and fails
// the calling test, and the marker returned when nothing is thrown matches none of the expected
// texts.
template <class E, class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return std::string(e.what());
  }
  return "<no exception>";
}

TEST(AllocatorTest, KindsAndFailures) {
  // A request for zero bytes still yields a pointer that has to be freed.
  void* p = Allocator::Alloc(0, AllocatorKind::Default);
  EXPECT_NE(p, nullptr);
  // Free takes the pointer by reference and nulls it. The block came from Default and goes back as
  // Cpp, so those two kinds have to stay interchangeable.
  Allocator::Free(p, AllocatorKind::Cpp);
  EXPECT_EQ(p, nullptr);
  p = Allocator::Alloc(16, AllocatorKind::Marshal);
  Allocator::Free(p, AllocatorKind::Marshal);

  EXPECT_THROW(Allocator::Alloc(8, AllocatorKind::NativeUnity), NotSupportedException);
  EXPECT_THROW(Allocator::Alloc(8, AllocatorKind::InternalCall), NotSupportedException);
  // The casts make kinds that Alloc must refuse by number, such as "Invalid allocator kind: 5".
  for (int kind : {0, 5, 255}) {
    EXPECT_EQ(
        MessageOf<InvalidOperationException>([&] { Allocator::Alloc(8, static_cast<AllocatorKind>(kind)); }),
        "Invalid allocator kind: " + std::to_string(kind));
    // Even a null pointer doesn't let Free skip its check of the kind.
    void* q = nullptr;
    EXPECT_THROW(Allocator::Free(q, static_cast<AllocatorKind>(kind)), InvalidOperationException);
  }
}

struct ListFixture : ::testing::Test {
  NativeList<int> list;
  void SetUp() override { list.TryCreate(AllocatorKind::Default); }
  void TearDown() override {
    // Dispose throws on an uncreated list, so a test that has disposed it already must not reach
    // the call.
    if (list.IsCreated()) list.Dispose();
  }
  std::vector<int> Items() const { return {list.begin(), list.end()}; }
};

TEST_F(ListFixture, CreatedEmptyWithCapacityZeroAndGrowsCountTimesTwoPlusTwo) {
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
  std::vector<int> capacities;
  for (int i = 0; i < 7; ++i) {
    list.Add(i);
    capacities.push_back(list.Capacity());
  }
  // A full list grows to count * 2 + 2: 0 gives 2, 2 gives 6 and 6 gives 14. The Adds in between
  // leave the capacity alone.
  EXPECT_EQ(capacities, (std::vector<int>{2, 2, 6, 6, 6, 6, 14}));
  EXPECT_EQ(Items(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST_F(ListFixture, InsertRemoveAtAndTrySet) {
  list.Insert(0, 2);
  list.Insert(0, 1);
  list.Insert(2, 4);  // count appends
  list.Insert(2, 3);
  EXPECT_EQ(Items(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(list.RemoveAt(1), 2);
  EXPECT_EQ(Items(), (std::vector<int>{1, 3, 4}));
  // The result tells whether the value changed: slot 0 already holds 1, so this is false, while
  // writing 9 is true.
  EXPECT_FALSE(list.TrySet(0, 1));
  EXPECT_TRUE(list.TrySet(0, 9));
  EXPECT_EQ(list[0], 9);
  EXPECT_TRUE(list.Contains(4));
  EXPECT_FALSE(list.Contains(2));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  // Clear drops the elements but keeps the buffer, which the four inserts had grown from 0 to 2 to
  // 6.
  EXPECT_EQ(list.Capacity(), 6);
}

TEST_F(ListFixture, IndexErrorsNameIndexAndCount) {
  list.Add(7);
  list.Add(8);
  struct Case {
    const char* op;
    int index;
  };
  // With two elements, index 2 is refused for get, set and remove but is a valid append for
  // Insert, which therefore is tried with 3.
  for (const Case& c :
       std::vector<Case>{{"get", -1}, {"get", 2}, {"set", 2}, {"insert", 3}, {"insert", -1}, {"remove", 2}}) {
    std::string expected = "Index " + std::to_string(c.index) + " out of bounds 0..2";
    std::string op = c.op;
    EXPECT_EQ(MessageOf<IndexOutOfRangeException>([&] {
                if (op == "get") (void)list[c.index];
                if (op == "set") list.TrySet(c.index, 1);
                if (op == "insert") list.Insert(c.index, 1);
                if (op == "remove") list.RemoveAt(c.index);
              }),
              expected)
        << c.op;
  }
  // None of the refused calls may have changed the list.
  EXPECT_EQ(Items(), (std::vector<int>{7, 8}));
}

TEST_F(ListFixture, ReallocKeepsElementsAndRefusesBadCapacities) {
  list.Add(1);
  list.Add(2);
  list.Realloc(10);
  EXPECT_EQ(list.Capacity(), 10);
  EXPECT_EQ(Items(), (std::vector<int>{1, 2}));
  EXPECT_EQ(MessageOf<ArgumentOutOfRangeException>([&] { list.Realloc(-1); }),
            "New capacity must be non-negative (Parameter 'newCapacity')");
  EXPECT_THROW(list.Realloc(1), ArgumentOutOfRangeException);  // would drop elements
  EXPECT_EQ(Items(), (std::vector<int>{1, 2}));
}

TEST(NativeListTest, EveryOperationButEqualsNeedsACreatedList) {
  NativeList<int> list;
  const std::string expected = "NativeList is not created";
  std::vector<std::function<void()>> ops = {
      [&] { list.EnsureCreated(); }, [&] { (void)list.Count(); },     [&] { list.Add(1); },
      [&] { list.Insert(0, 1); },    [&] { (void)list[0]; },          [&] { list.Clear(); },
      [&] { list.Realloc(4); },      [&] { (void)list.Contains(1); }, [&] { list.Dispose(); },
      [&] { (void)list.begin(); },   [&] { (void)list.ReadOnly(); },
  };
  // Dispose is among the calls that throw, so releasing an uncreated list is an error and not a
  // no-op.
  for (auto& op : ops) EXPECT_EQ(MessageOf<InvalidOperationException>(op), expected);
  NativeList<int> other;
  EXPECT_TRUE(list.Equals(other));
}

TEST(NativeListTest, EqualsBySharedBufferOrElements) {
  NativeList<float> a, b, none;
  a.TryCreate(AllocatorKind::Default, 4);
  b.TryCreate(AllocatorKind::Default);
  NativeList<float> copy = a;  // a handle: shares the buffer
  EXPECT_TRUE(a.Equals(copy));
  EXPECT_TRUE(a.Equals(b));  // both empty
  // An empty created list differs from an uncreated one, whichever side asks.
  EXPECT_FALSE(a.Equals(none));
  EXPECT_FALSE(none.Equals(a));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  a.Add(1.5f);
  a.Add(nan);
  b.Add(1.5f);
  EXPECT_FALSE(a.Equals(b));
  b.Add(nan);
  // The == of float would call these lists different, since NaN is unequal to itself.
  EXPECT_TRUE(a.Equals(b));  // two NaN are equal
  b[0] = 2.f;
  EXPECT_FALSE(a.Equals(b));
  // This one Dispose serves copy too, as both handles hold the same buffer.
  a.Dispose();
  b.Dispose();
  EXPECT_FALSE(a.IsCreated());
  EXPECT_EQ(a.Kind(), AllocatorKind::Invalid);
}

TEST(NativeListTest, ReadOnlyViewSharesTheBuffer) {
  NativeList<int> list;
  list.TryCreate(AllocatorKind::Default);
  list.Add(1);
  auto view = list.ReadOnly();
  // No Add comes after the view is taken, so the list keeps its buffer and the write shows
  // through.
  list[0] = 5;
  EXPECT_EQ(view[0], 5);
  EXPECT_EQ(view.Count(), 1);
  list.Dispose();
}

TEST(NativeHashCollectionTest, GetNextPrime) {
  using C = NativeHashCollection<std::uint8_t, float>;
  EXPECT_EQ(C::GetNextPrime(0), 3);
  EXPECT_EQ(C::GetNextPrime(3), 3);
  // The result is the first entry of a fixed table that is not below the request, not the nearest
  // prime: 8 gives 17, though 11 is prime.
  EXPECT_EQ(C::GetNextPrime(8), 17);
  EXPECT_EQ(C::GetNextPrime(1610612741), 1610612741);
  // One above the largest entry throws instead of returning a smaller size.
  EXPECT_EQ(MessageOf<InvalidOperationException>([] { C::GetNextPrime(1610612742); }),
            "HashCollection can't get larger than 1610612741");
}

using ByteDict = NativeDictionary<std::uint8_t, float, ByteHash>;

struct DictFixture : ::testing::Test {
  ByteDict dict;
  void SetUp() override { dict.TryCreate(AllocatorKind::Default); }
  void TearDown() override {
    if (dict.IsCreated()) dict.Dispose();
  }
  // Returns the keys in iteration order, widened to int so that they compare with plain number
  // lists.
  std::vector<int> Keys() const {
    std::vector<int> keys;
    for (auto& e : dict) keys.push_back(e.key);
    return keys;
  }
};

TEST_F(DictFixture, GrowsThroughThePrimesKeepingInsertionOrder) {
  EXPECT_EQ(dict.Capacity(), 3);
  // The largest key is 19 * 3 = 57, so every key fits a byte and none repeats.
  for (int k = 0; k < 20; ++k) dict.Set(static_cast<std::uint8_t>(k * 3), static_cast<float>(k));
  EXPECT_EQ(dict.Capacity(), 29);  // 3 -> 7 -> 17 -> 29
  EXPECT_EQ(dict.Count(), 20);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(dict.Get(static_cast<std::uint8_t>(k * 3)), static_cast<float>(k));
  std::vector<int> expected;
  for (int k = 0; k < 20; ++k) expected.push_back(k * 3);
  EXPECT_EQ(Keys(), expected);
}

TEST_F(DictFixture, RemoveFreesASlotThatTheNextInsertReuses) {
  dict.Set(1, 1.f);
  dict.Set(2, 2.f);
  dict.Set(3, 3.f);
  EXPECT_TRUE(dict.Remove(2));
  EXPECT_FALSE(dict.Remove(2));
  EXPECT_EQ(dict.Count(), 2);
  EXPECT_FALSE(dict.ContainsKey(2));
  dict.Set(9, 9.f);  // takes slot 1 again
  // Key 9 shows up between 1 and 3 because iteration follows slots: insertion order holds only
  // until a removed slot is reused.
  EXPECT_EQ(Keys(), (std::vector<int>{1, 9, 3}));
  EXPECT_EQ(dict.Table().UsedSlots(), 3);
  dict.Set(9, 10.f);  // replaces
  EXPECT_EQ(dict.Get(9), 10.f);
  EXPECT_EQ(dict.Count(), 3);
  // For a key that is present, Set replaces the value, TryAdd returns false and Add throws.
  EXPECT_FALSE(dict.TryAdd(9, 1.f));
  EXPECT_THROW(dict.Add(9, 1.f), ArgumentException);
  EXPECT_THROW(dict.Get(2), KeyNotFoundException);
  dict.Clear();
  EXPECT_EQ(dict.Count(), 0);
  EXPECT_EQ(Keys(), std::vector<int>{});
  EXPECT_EQ(dict.Capacity(), 3);
}

TEST_F(DictFixture, CollidingKeysChainInOneBucket) {
  // 3 buckets: 0, 3 and 6 share bucket 0.
  dict.Set(0, 0.f);
  dict.Set(3, 3.f);
  // Unlinking 0 must leave 3 reachable in the same chain, and 6 must then join it without a
  // resize, as at most two entries are live.
  EXPECT_TRUE(dict.Remove(0));
  dict.Set(6, 6.f);
  EXPECT_EQ(dict.Get(3), 3.f);
  EXPECT_EQ(dict.Get(6), 6.f);
  EXPECT_FALSE(dict.ContainsKey(0));
}

TEST_F(DictFixture, AssignCopiesLiveEntriesInOrder) {
  ByteDict other;
  other.TryCreate(AllocatorKind::Default, 8);
  other.Set(5, 5.f);
  other.Set(6, 6.f);
  other.Set(7, 7.f);
  // Leaves a gap between 5 and 7 that Assign must skip. Key 1, set in the target beforehand, must
  // be gone afterwards.
  other.Remove(6);
  dict.Set(1, 1.f);
  dict.Assign(other);
  EXPECT_EQ(Keys(), (std::vector<int>{5, 7}));
  ByteDict missing;
  EXPECT_THROW(dict.Assign(missing), InvalidOperationException);
  dict.Assign(dict);  // shared storage: nothing to do
  // Both entries are still there, so neither the refused Assign nor the one from itself emptied
  // the target.
  EXPECT_EQ(dict.Count(), 2);
  other.Dispose();
}

TEST(NativeDictionaryTest, NotCreatedErrorsAndStringKeys) {
  ByteDict dict;
  const std::string expected = "NativeDictionary is not created";
  std::vector<std::function<void()>> ops = {[&] { (void)dict.Count(); }, [&] { dict.Set(1, 1.f); },
                                            [&] { dict.Clear(); },       [&] { dict.Remove(1); },
                                            [&] { (void)dict.begin(); }, [&] { dict.Dispose(); }};
  for (auto& op : ops) EXPECT_EQ(MessageOf<InvalidOperationException>(op), expected);

  NativeDictionary<NativeString256, float, NativeStringHash256> by_name;
  by_name.TryCreate(AllocatorKind::Default);
  by_name.Set(NativeString256("Strength", true), 50.f);
  EXPECT_TRUE(by_name.ContainsKey(NativeString256("Strength", true)));
  // The constructor's second argument is part of the key: equal text with another flag is not
  // found.
  EXPECT_FALSE(by_name.ContainsKey(NativeString256("Strength", false)));
  by_name.Dispose();
  EXPECT_FALSE(by_name.IsCreated());
}

TEST(BiMapTest, AddKeepsBothSidesAndRefusesDuplicates) {
  BiMap<int, std::string> map;
  map.Add(1, "a");
  map.Add(2, "b");
  EXPECT_EQ(map.Forward().at(1), "a");
  EXPECT_EQ(map.Reverse().at("b"), 2);
  EXPECT_EQ(MessageOf<ArgumentException>([&] { map.Add(1, "c"); }), "Duplicate key found in BiMap");
  // The first refusal is for a known key, this one for a known value. Both must happen before
  // either side is changed, or the two maps would disagree.
  EXPECT_EQ(MessageOf<ArgumentException>([&] { map.Add(3, "a"); }), "Duplicate key found in BiMap");
  EXPECT_EQ(map.Count(), 2u);
  EXPECT_FALSE(map.Reverse().contains("c"));
  // Removing by value also drops key 1 from the forward side.
  EXPECT_TRUE(map.RemoveReverse("a"));
  EXPECT_FALSE(map.Forward().contains(1));
  EXPECT_TRUE(map.RemoveForward(2));
  EXPECT_EQ(map.Reverse().size(), 0u);
}

}  // namespace
}  // namespace halvern::native
