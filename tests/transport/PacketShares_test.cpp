// A fan-out's references to one message body, handed out in blocks
// (PacketShares) and dropped in bulk (PacketDrops), balance exactly: the
// body stays held while any reference or gathered drop is outstanding, and
// goes back to the pool once the last is given back, never before.
#include <gtest/gtest.h>

#include <vector>

#include "PacketPool.hpp"

namespace halvern::transport::detail {
namespace {

constexpr int kSize = 40;

// The pool hands the most recently returned packet of a size class out
// first on the same thread, so a returned body is the next one got.
bool IsReturned(PacketPool& pool, const Packet* body) {
  PacketPtr next = pool.Get(kSize);
  return next.get() == body;
}

struct DropCase {
  int holders;       // references taken from the shares
  int others;        // other bodies whose drops go through the same gatherer
  bool flush_early;  // the gatherer is flushed before the last holders drop
};

class PacketSharesTest : public ::testing::TestWithParam<DropCase> {};

TEST_P(PacketSharesTest, TheBodyGoesBackWithItsLastReferenceOnly) {
  const DropCase c = GetParam();
  PacketPool pool;
  PacketPtr made = pool.Get(kSize);
  const Packet* body = made.get();
  PacketShares shares;
  shares.Reset(SharedPacket(std::move(made)));
  std::vector<SharedPacket> held;
  for (int i = 0; i < c.holders; ++i) held.push_back(shares.Take());
  shares.Reset();  // the unused rest of the last block goes back
  std::vector<SharedPacket> other;
  for (int i = 0; i < c.others; ++i) other.emplace_back(pool.Get(kSize));

  PacketDrops drops;
  const int early = c.flush_early ? c.holders / 2 : c.holders - 1;
  for (int i = 0; i < early; ++i) {
    drops.Drop(held[static_cast<std::size_t>(i)]);
    if (i < c.others) drops.Drop(other[static_cast<std::size_t>(i)]);
  }
  if (c.flush_early) drops.Flush();
  for (int i = early; i < c.holders - 1; ++i) drops.Drop(held[static_cast<std::size_t>(i)]);
  drops.Flush();
  EXPECT_FALSE(IsReturned(pool, body)) << "one holder is left";

  drops.Drop(held.back());
  EXPECT_FALSE(IsReturned(pool, body)) << "its drop is only gathered";
  drops.Flush();
  EXPECT_TRUE(IsReturned(pool, body));
  for (const auto& h : held) EXPECT_FALSE(h);
}

INSTANTIATE_TEST_SUITE_P(Holders, PacketSharesTest,
                         ::testing::Values(DropCase{1, 0, false}, DropCase{64, 0, false},
                                           DropCase{65, 3, false},  // a second block, mostly unused
                                           DropCase{200, 300, true}));

}  // namespace
}  // namespace halvern::transport::detail
