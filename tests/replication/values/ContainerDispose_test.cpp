#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ContainerTestComponents.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace halvern::tests::containers {
namespace {

using api::multiplayer::job_detail::DisposeValue;
using api::multiplayer::job_detail::ThreadScratch;
using transport::NetDataReader;
using transport::NetDataWriter;

// No block of the heap is unreachable (checked only where the leak checker runs).
void ExpectNoLeak() {
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "a container was not freed";
#endif
}

// Both components: Level is bit 0, First bit 1, Second bit 2, Third bit 3.
// InitListsComponent: First and Second lists, Third a dictionary (Init).
// CtorListsComponent: First a dictionary, Second and Third lists (constructor).
constexpr std::uint8_t kFirst = 1 << 1, kSecond = 1 << 2, kThird = 1 << 3;

template <class C>
bool IsList(int bit);
template <>
bool IsList<InitListsComponent>(int bit) {
  return bit != kThird;
}
template <>
bool IsList<CtorListsComponent>(int bit) {
  return bit != kFirst;
}

// A delta carrying one element in each container of the mask.
template <class C>
std::vector<std::uint8_t> DeltaWith(std::uint8_t mask) {
  NetDataWriter w;
  w.Put(mask);
  for (const std::uint8_t bit : {kFirst, kSecond, kThird}) {
    if (!(mask & bit)) continue;
    w.Put(std::int32_t{1});
    if (!IsList<C>(bit)) w.Put(std::uint32_t{bit});
    w.Put(std::uint8_t{bit});
  }
  return w.CopyData();
}

template <class C>
bool Created(const C& c, std::uint8_t bit) {
  try {
    if (bit == kFirst) c.GetFirst();
    if (bit == kSecond) c.GetSecond();
    if (bit == kThird) c.GetThird();
    return true;
  } catch (const InvalidOperationException&) {
    return false;
  }
}

// A value decoded from a delta that made only the containers of the mask,
// as the delta and snapshot jobs make their throw-away values, then disposed.
template <class C>
[[gnu::noinline]] void DecodeAndDispose(std::uint8_t mask) {
  const std::vector<std::uint8_t> bytes = DeltaWith<C>(mask);
  NetDataReader r{std::span<const std::uint8_t>(bytes)};
  C value{};
  value.ReadDelta(r);
  ASSERT_TRUE(r.EndOfData());
  for (const std::uint8_t bit : {kFirst, kSecond, kThird}) ASSERT_EQ(Created(value, bit), (mask & bit) != 0);

  std::string error;
  try {
    value.Dispose();
  } catch (const InvalidOperationException& e) {
    error = e.what();
  }
  for (const std::uint8_t bit : {kFirst, kSecond, kThird}) EXPECT_FALSE(Created(value, bit)) << int{bit};
  // The first container never created is reported, once the others are freed.
  std::string expected;
  for (const std::uint8_t bit : {kFirst, kSecond, kThird}) {
    if (mask & bit) continue;
    expected = IsList<C>(bit) ? "NativeList is not created" : "NativeDictionary is not created";
    break;
  }
  EXPECT_EQ(error, expected);
}

template <class C>
void CheckEveryMix() {
  for (std::uint8_t mask = 0; mask <= (kFirst | kSecond | kThird);
       mask = static_cast<std::uint8_t>(mask + 2)) {
    SCOPED_TRACE("containers made: " + std::to_string(mask));
    DecodeAndDispose<C>(mask);
  }
  ExpectNoLeak();
}

TEST(ContainerDisposeTest, InitBuiltFreesEveryContainerMadeWhateverTheMix) {
  CheckEveryMix<InitListsComponent>();
}

TEST(ContainerDisposeTest, ConstructorBuiltFreesEveryContainerMadeWhateverTheMix) {
  CheckEveryMix<CtorListsComponent>();
}

TEST(ContainerDisposeTest, WholeValuesDisposeWithoutError) {
  InitListsComponent by_init;
  by_init.Init(native::AllocatorKind::Default);
  by_init.AddFirst(1);
  EXPECT_NO_THROW(by_init.Dispose());
  CtorListsComponent by_ctor(native::AllocatorKind::Default);
  by_ctor.AddThird(2);
  EXPECT_NO_THROW(by_ctor.Dispose());
  // Disposed twice: nothing is left, and that is reported.
  EXPECT_THROW(by_ctor.Dispose(), InvalidOperationException);
  ExpectNoLeak();
}

// The jobs' throw-away values: every container made is freed, and the
// failure is logged for the first such value of a type only.
template <class C>
[[gnu::noinline]] void DisposeThrowAwayValues() {
  for (int round = 0; round < 3; ++round) {
    const std::vector<std::uint8_t> bytes = DeltaWith<C>(kSecond | kThird);
    NetDataReader r{std::span<const std::uint8_t>(bytes)};
    C value{};
    value.ReadDelta(r);
    DisposeValue(value);
    for (const std::uint8_t bit : {kFirst, kSecond, kThird}) EXPECT_FALSE(Created(value, bit));
  }
}

TEST(ContainerDisposeTest, DisposeValueFreesAPartValueAndLogsOncePerType) {
  {
    logging::ScopedLogCapture capture;
    DisposeThrowAwayValues<InitListsComponent>();
    DisposeThrowAwayValues<CtorListsComponent>();
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, logging::LogLevel::Warning);
    EXPECT_EQ(records[0].message_template, "Disposing a {Component} value failed: {Error}");
    EXPECT_EQ(records[0].message,
              "Disposing a \"InitListsComponent\" value failed: \"NativeList is not created\"");
    EXPECT_EQ(records[1].message,
              "Disposing a \"CtorListsComponent\" value failed: \"NativeDictionary is not created\"");
  }
  ExpectNoLeak();

  // A whole value is disposed without a line.
  logging::ScopedLogCapture capture;
  CtorListsComponent whole(native::AllocatorKind::Default);
  DisposeValue(whole);
  EXPECT_FALSE(Created(whole, kSecond));
  EXPECT_TRUE(capture.Records().empty());
}

struct ScratchTag {};

TEST(ContainerDisposeTest, ThreadScratchMakesTheContainersOfBothKinds) {
  auto& by_init = ThreadScratch<InitListsComponent, ScratchTag>();
  auto& by_ctor = ThreadScratch<CtorListsComponent, ScratchTag>();
  for (const std::uint8_t bit : {kFirst, kSecond, kThird}) {
    EXPECT_TRUE(Created(by_init, bit));
    EXPECT_TRUE(Created(by_ctor, bit));
  }
}

}  // namespace
}  // namespace halvern::tests::containers
