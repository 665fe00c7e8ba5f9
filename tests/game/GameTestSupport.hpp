#pragma once
// The game component tests' helpers: the shared wire and save helpers, plus a
// reader over bytes that expects a read to consume them all.
#include <gtest/gtest.h>

#include <span>

#include "ComponentTestSupport.hpp"

namespace halvern::relay::common::vantor::test {

using ::halvern::test::Bytes;
using ::halvern::test::Delta;
using ::halvern::test::Full;
using ::halvern::test::LoadText;
using ::halvern::test::NoLoadContext;
using ::halvern::test::NoWriteContext;
using ::halvern::test::SaveText;

// Runs read(reader) over the bytes and expects it to consume them all.
template <class F>
void ReadAll(const Bytes& bytes, F&& read) {
  transport::NetDataReader r{std::span<const std::uint8_t>(bytes)};
  read(r);
  if (!r.EndOfData()) ADD_FAILURE() << "bytes left: " << r.AvailableBytes();
}

}  // namespace halvern::relay::common::vantor::test
