/*
 * Checks how component and tag types resolve to indexes, how signatures and component sets are
 * built from those indexes, and how heaps and small containers grow, clear and refuse bad input.
 * Typed heaps hold their components directly, while a mod heap passes its calls on to a table of
 * callbacks, here backed by plain byte vectors. The StoreTest cases share a fixture that supplies
 * schema_; the container test needs neither.
 */
#include <gtest/gtest.h>

#include "EcsTestTypes.hpp"

namespace ecs_test {
namespace {

TEST_F(StoreTest, UnknownTypesNameThemselves) {
  try {
    (void)StructInfo<NotRegistered>::Index();
    FAIL();
  } catch (const TypeInitializationException& e) {
    EXPECT_EQ(e.InnerMessage(), "IComponent type not found: Test.NotRegistered");
  }
  try {
    (void)TagInfo<TagNotRegistered>::Index();
    FAIL();
  } catch (const TypeInitializationException& e) {
    EXPECT_EQ(e.InnerMessage(), "ITag type not found: Test.TagNotRegistered");
  }
  try {
    // The bound is exclusive: MaxStructIndex itself is already refused.
    schema_.CheckStructIndex(schema_.MaxStructIndex());
    FAIL();
  } catch (const halvern::InvalidOperationException& e) {
    EXPECT_EQ(std::string(e.what()), "number of component types exceed EntityStore.maxStructIndex: " +
                                         std::to_string(schema_.MaxStructIndex()));
  }
}

TEST_F(StoreTest, SignaturesAndSets) {
  const int p = StructInfo<Pos>::Index(), v = StructInfo<Vel>::Index();
  const auto& one = Generic<Pos>::Types();
  EXPECT_EQ(one.Count(), 1);
  EXPECT_TRUE(one.Has(p));
  // A signature keeps the order of its type list, so Vel takes slot 0 and Pos slot 1.
  const auto& sig = Generic<Vel, Pos>::Indexes();
  EXPECT_EQ(sig.length, 2);
  EXPECT_EQ(sig.GetStructIndex(0), v);
  EXPECT_EQ(sig.GetStructIndex(1), p);
  // Slot 2 is past the length of 2 but still reads as 0, while slot 10 gives -1. Neither throws,
  // so callers must tell these values from a real index.
  EXPECT_EQ(sig.GetStructIndex(2), 0);
  EXPECT_EQ(sig.GetStructIndex(10), -1);
  EXPECT_EQ((Signature::Get<Vel, Pos>()), sig);
  EXPECT_EQ(Signature::GetString(sig), "[Vel, Pos]");
  // An empty signature is refused just like one of seven indexes.
  EXPECT_THROW(ComponentTypes{SignatureIndexes{}}, halvern::IndexOutOfRangeException);
  EXPECT_THROW(ComponentTypes{SignatureIndexes(1, 2, 3, 4, 5, 6, 7)}, halvern::IndexOutOfRangeException);
  EXPECT_EQ(schema_.ComponentByIndex(p)->ToString(), "Component: [Pos]");
}

TEST_F(StoreTest, HeapOperations) {
  StructHeap<Pos> heap(StructInfo<Pos>::Index());
  EXPECT_EQ(heap.ComponentsLength(), 512);
  EXPECT_EQ(heap.ToString(), "StructHeap<Pos>  Capacity: 512");
  auto* p0 = static_cast<Pos*>(heap.GetComponentPointer(0));
  auto* p5 = static_cast<Pos*>(heap.GetComponentPointer(5));
  EXPECT_EQ(reinterpret_cast<char*>(p5) - reinterpret_cast<char*>(p0), 5 * static_cast<long>(sizeof(Pos)));
  EXPECT_EQ(heap.GetComponentPointer(0), p0);
  heap.At(3) = Pos{3, 3};
  // Entry 3 was written before the growth and must survive it; entry 1000 lies past the old 512
  // and must read zero.
  heap.ResizeComponents(1024, 512, 512);
  EXPECT_EQ(heap.At(3).x, 3);
  EXPECT_EQ(heap.At(1000).x, 0);
  // 100 exceeds the new capacity of 8 but not the current 1024, while 4096 exceeds the current and
  // the new one and gets a different exception. The length checked afterwards is still 1024.
  EXPECT_THROW(heap.ResizeComponents(8, 100, 100), halvern::ArgumentException);
  EXPECT_THROW(heap.ResizeComponents(2048, 4096, 4096), halvern::ArgumentOutOfRangeException);
  EXPECT_EQ(heap.ComponentsLength(), 1024);
  EXPECT_THROW(heap.MoveComponent(-1, 0), halvern::IndexOutOfRangeException);
  heap.SetComponentDefault(3);
  EXPECT_EQ(heap.At(3).x, 0);
  StructHeap<Vel> other(StructInfo<Vel>::Index());
  // Both heaps are valid, but their component types differ, so the copy is refused.
  EXPECT_THROW(heap.CopyComponentTo(0, other, 0), InvalidCastException);
}

// A heap's handle is its position in arrays. Entries are only appended, so a handle stays valid.
struct ModArrays {
  std::vector<std::vector<std::byte>> arrays;
  static constexpr int kStride = 8;
};

TEST_F(StoreTest, ModHeapForwardsToTheRuntime) {
  static ModArrays mod;
  ModHeapCallbacks cb;
  // The callbacks capture nothing, so this pointer is their only way to the arrays. The object is
  // static and outlives every heap made here.
  cb.context = &mod;
  cb.create = [](void* c, int, int capacity) -> std::int64_t {
    auto& m = *static_cast<ModArrays*>(c);
    // Sizes are kept in bytes: a capacity of 512 becomes 4096, and count divides by the stride to
    // get 512 back.
    m.arrays.emplace_back(static_cast<std::size_t>(capacity * ModArrays::kStride));
    return static_cast<std::int64_t>(m.arrays.size() - 1);
  };
  cb.count = [](void* c, std::int64_t h) {
    return static_cast<int>(static_cast<ModArrays*>(c)->arrays[h].size() / ModArrays::kStride);
  };
  cb.resize = [](void* c, std::int64_t h, int capacity, int) {
    static_cast<ModArrays*>(c)->arrays[h].resize(static_cast<std::size_t>(capacity * ModArrays::kStride));
  };
  // These four do nothing; the test checks only creation, count, resize and the refused calls.
  cb.move = [](void*, std::int64_t, int, int) {};
  cb.copy_to = [](void*, std::int64_t, int, std::int64_t, int) {};
  cb.set_default = [](void*, std::int64_t, int) {};
  cb.clear_range = [](void*, std::int64_t, int, int) {};
  ModComponentType record("Mod.Thing", 99, ModArrays::kStride, cb);
  EXPECT_EQ(record.ToString(), "ModComponent[99] Mod.Thing stride:8");
  EXPECT_THROW(record.CreateBatchComponent(), halvern::InvalidOperationException);
  auto heap = record.CreateHeap();
  EXPECT_EQ(heap->ComponentsLength(), 512);
  heap->ResizeComponents(1024, 0, 0);
  EXPECT_EQ(heap->ComponentsLength(), 1024);
  try {
    heap->StashComponent(0);
    FAIL();
  } catch (const halvern::NotSupportedException& e) {
    EXPECT_STREQ(e.what(), "Stash is not supported for mod components.");
  }
  EXPECT_THROW(heap->GetComponentPointer(0), halvern::NotSupportedException);
}

TEST(ContainersTest, ReadOnlyListAndStack) {
  ReadOnlyList<std::shared_ptr<int>> list;
  ReadOnlyList<std::shared_ptr<int>>::Mutate mutate(list);
  mutate.Add(std::make_shared<int>(1));
  EXPECT_EQ(list.Capacity(), 4);
  // The first Add made room for 4, so the fifth entry doubles the capacity to 8.
  for (int i = 2; i <= 5; ++i) mutate.Add(std::make_shared<int>(i));
  EXPECT_EQ(list.Capacity(), 8);
  EXPECT_EQ(list.ToString("ValueCondition"), "ValueCondition[5]");
  auto it = list.GetEnumerator();
  // Added after the enumerator was made, so the walk must not reach it.
  mutate.Add(std::make_shared<int>(6));
  int seen = 0;
  while (it.MoveNext()) ++seen;
  EXPECT_EQ(seen, 5);  // made when the count was 5
  // Indexing is bounded by the capacity, not the count: with 6 entries, slot 7 reads null and slot
  // 8 throws.
  EXPECT_EQ(list[7], nullptr);
  EXPECT_THROW(list[8], halvern::IndexOutOfRangeException);
  mutate.Clear();
  EXPECT_EQ(list.Count(), 0);
  // Clear also empties the slots, so the list no longer keeps the old objects alive.
  EXPECT_EQ(list[0], nullptr);
  auto empty = list.GetEnumerator();
  EXPECT_FALSE(empty.MoveNext());

  StackArray<int> stack;
  stack.Clear();
  stack.Push(4);
  stack.Push(5);
  int top = 0;
  EXPECT_TRUE(stack.TryPop(top));
  EXPECT_EQ(top, 5);
  // The 4 is still on the stack here, so the failed pop below is due to Clear.
  stack.Clear();
  EXPECT_FALSE(stack.TryPop(top));

  std::vector<int> a(512, 7);
  // Keeps the first 300 of 512 entries. Entry 300 held 7 before and must now read 0, so the old
  // tail is cleared as well.
  ArrayUtils::Resize(a, 1024, 300);
  EXPECT_EQ(a.size(), 1024u);
  EXPECT_EQ(a[299], 7);
  EXPECT_EQ(a[300], 0);
  EXPECT_THROW(ArrayUtils::Resize(a, 10), halvern::ArgumentOutOfRangeException);
}

}  // namespace
}  // namespace ecs_test
