#include <gtest/gtest.h>

#include <string_view>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/NativeList.hpp"
#include "halvern/replication/NetworkedComponentJobRegistry.hpp"

namespace halvern::api::multiplayer::test {
namespace {

using native::AllocatorKind;
using native::NativeList;

// Shaped like a generated component with two lists: Init creates what is
// missing, Dispose frees in field order and fails at a list never created.
struct TwoLists {
  static constexpr std::string_view kTypeName = "TwoLists";
  NativeList<int> first;
  NativeList<int> second;
  void Init(AllocatorKind kind) {
    first.TryCreate(kind, 4);
    second.TryCreate(kind, 4);
  }
  void Dispose() {
    first.Dispose();
    second.Dispose();
  }
};

// A value decoded part way (its first list never made, its second made) has
// every list freed; the failure is logged for the first such value only.
TEST(DisposeValue, FreesTheListsAfterOneNeverCreatedAndLogsOnce) {
  logging::ScopedLogCapture capture;
  for (int round = 0; round < 3; ++round) {
    TwoLists value;
    value.second.TryCreate(AllocatorKind::Default, 8);
    value.second.Add(round);
    job_detail::DisposeValue(value);
    EXPECT_FALSE(value.first.IsCreated());
    EXPECT_FALSE(value.second.IsCreated());
  }
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::LogLevel::Warning);
  EXPECT_EQ(records[0].message_template, "Disposing a {Component} value failed: {Error}");
  EXPECT_EQ(records[0].message, "Disposing a \"TwoLists\" value failed: \"NativeList is not created\"");
}

TEST(DisposeValue, AWholeValueIsFreedWithoutALogLine) {
  logging::ScopedLogCapture capture;
  TwoLists value;
  value.Init(AllocatorKind::Default);
  job_detail::DisposeValue(value);
  EXPECT_FALSE(value.first.IsCreated());
  EXPECT_FALSE(value.second.IsCreated());
  EXPECT_TRUE(capture.Records().empty());
}

}  // namespace
}  // namespace halvern::api::multiplayer::test
