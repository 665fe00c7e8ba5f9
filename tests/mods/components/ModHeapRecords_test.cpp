// The heap record a mod fills when the store asks for a mod component's
// heap, as the store's heap callbacks use it, and the per-thread entity
// scratch handed to mods.
#include <gtest/gtest.h>

#include <thread>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/ModHeapBridge.hpp"
#include "halvern/replication/RawEntityScratch.hpp"

namespace halvern::api::multiplayer {
namespace {

// A fake mod heap: the calls it saw, by handle.
struct FakeHeap {
  int length = 0;
  // -1 marks a fake whose Move has not run, as the test's indexes 7 and 2 cannot be mistaken for
  // it.
  int moved_from = -1, moved_to = -1;
  void* copied_to = nullptr;
};
FakeHeap heaps[2];
// Runs on across tests and is not set back, so a test that expects its first handle to be heaps[0]
// needs an even count when it starts.
int next_heap = 0;
// Alloc reads both switches on each call; a test that sets one must clear it again, as they are
// shared by the whole process.
bool other_functions = false;
bool no_self = false;

std::int32_t Count(void* self) { return static_cast<FakeHeap*>(self)->length; }
// Gives the same answer as Count from another address, so only a comparison of the function
// pointers can tell the two records apart.
std::int32_t OtherCount(void* self) { return Count(self); }
void Resize(void* self, std::int32_t capacity, std::int32_t) {
  static_cast<FakeHeap*>(self)->length = capacity;
}
void Move(void* self, std::int32_t from, std::int32_t to) {
  static_cast<FakeHeap*>(self)->moved_from = from;
  static_cast<FakeHeap*>(self)->moved_to = to;
}
void CopyTo(void* self, std::int32_t, void* target, std::int32_t) {
  static_cast<FakeHeap*>(self)->copied_to = target;
}
void SetDefault(void*, std::int32_t) {}
void ClearRange(void*, std::int32_t, std::int32_t) {}

void Alloc(std::int32_t capacity, void* out) {
  // The slots alternate: calls 0, 1 and 2 get heaps[0], heaps[1] and heaps[0]. A call with no_self
  // set uses up a slot too.
  FakeHeap& heap = heaps[next_heap++ % 2];
  heap.length = capacity;
  *static_cast<interop::ModHeapPointers*>(out) =
      interop::ModHeapPointers{no_self ? nullptr : &heap,
                               other_functions ? &OtherCount : &Count,
                               &Resize,
                               &Move,
                               &CopyTo,
                               &SetDefault,
                               &ClearRange};
}

TEST(ModHeapBridge, TheStoresHeapCallsReachTheRecordsFunctionsWithItsHandle) {
  interop::ModComponentInfo info;
  info.Stride = 8;
  info.AllocHeap = &Alloc;
  const auto callbacks = ModHeapCallbacksFor("Mod.A", info);
  // The handle is the record's self pointer carried as an integer, which is why it can be cast
  // back to a FakeHeap below.
  const std::int64_t a = callbacks.create(callbacks.context, 40, 512);
  const std::int64_t b = callbacks.create(callbacks.context, 40, 512);
  EXPECT_EQ(reinterpret_cast<FakeHeap*>(a), &heaps[0]);
  EXPECT_EQ(callbacks.count(callbacks.context, a), 512);
  callbacks.resize(callbacks.context, a, 1024, 3);
  EXPECT_EQ(heaps[0].length, 1024);
  callbacks.move(callbacks.context, a, 7, 2);
  EXPECT_EQ(heaps[0].moved_from, 7);
  EXPECT_EQ(heaps[0].moved_to, 2);
  // The target goes in as b's integer handle and must reach CopyTo as the pointer &heaps[1].
  callbacks.copy_to(callbacks.context, a, 0, b, 0);
  EXPECT_EQ(heaps[0].copied_to, &heaps[1]);
}

TEST(ModHeapBridge, IncompleteOrChangingHeapRecordsAreRefused) {
  interop::ModComponentInfo info;
  EXPECT_THROW(ModHeapCallbacksFor("Mod.NoAlloc", info), ArgumentException);
  info.AllocHeap = &Alloc;
  const auto callbacks = ModHeapCallbacksFor("Mod.B", info);
  no_self = true;
  EXPECT_THROW(callbacks.create(callbacks.context, 1, 16), InvalidOperationException);
  no_self = false;
  // This create succeeds with Count in the record; the next one differs only in that pointer and
  // must throw.
  callbacks.create(callbacks.context, 1, 16);
  other_functions = true;
  EXPECT_THROW(callbacks.create(callbacks.context, 1, 16), InvalidOperationException);
  other_functions = false;
}

TEST(RawEntityScratch, AtLeast512EntriesGrownWhenNeededNeverShrunkPerThread) {
  const auto first = RawEntityScratch::Rent(10);
  EXPECT_EQ(first.size(), 512u);
  EXPECT_EQ(RawEntityScratch::Rent(512).data(), first.data());
  const auto grown = RawEntityScratch::Rent(600);
  EXPECT_EQ(grown.size(), 600u);
  // The size is that of the whole buffer, 600 here and not 100, so a caller has to keep its own
  // entry count.
  const auto again = RawEntityScratch::Rent(100);
  EXPECT_EQ(again.data(), grown.data());
  EXPECT_EQ(again.size(), 600u);
  const interop::RawEntity* other = nullptr;
  // The join comes before other is read, and the pointer is only compared, never followed, since
  // its thread has ended.
  std::thread([&] { other = RawEntityScratch::Rent(1).data(); }).join();
  EXPECT_NE(other, grown.data());
}

}  // namespace
}  // namespace halvern::api::multiplayer
