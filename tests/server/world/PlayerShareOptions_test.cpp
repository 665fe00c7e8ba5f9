// The players' scope shares are sized from the world's tables and the player
// cap, so that all the players the server admits hold at most half of each.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/world/PlayerShareOptions.hpp"

namespace halvern::relay::server {
namespace {

PlayerShareOptions Bound(std::vector<std::pair<std::string, std::string>> pairs) {
  host::ConfigurationBuilder builder;
  builder.Add(std::make_unique<host::MemoryConfigurationSource>(std::move(pairs)));
  return PlayerShareOptions::Bind(*builder.Build());
}

TEST(PlayerShareOptions, ScopeSharesLeaveHalfOfEachTableForAllPlayersTogether) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> settings;
    std::int32_t cap;  // the players the shares are made for
  };
  const Row rows[] = {
      {{}, PlayerShareOptions::kAssumedPlayerCap},
      // The cap counts only when the server list is on, as admission does.
      {{{"ServerList:MaxPlayers", "4"}}, PlayerShareOptions::kAssumedPlayerCap},
      {{{"ServerList:Enabled", "true"}, {"ServerList:MaxPlayers", "8"}}, 8},
      {{{"ServerList:Enabled", "true"}, {"ServerList:MaxPlayers", "1000000"}}, 1'000'000},
  };
  for (const Row& row : rows) {
    const PlayerShareOptions shares = Bound(row.settings);
    SCOPED_TRACE(row.cap);
    EXPECT_GE(shares.MaxAreasPerPlayer, 1);
    EXPECT_GE(shares.MaxCellsPerPlayer, 1);
    if (row.cap < PlayerShareOptions::kMaxAreas / 2) {
      EXPECT_LE(std::int64_t{shares.MaxAreasPerPlayer} * row.cap, PlayerShareOptions::kMaxAreas / 2);
      EXPECT_LE(std::int64_t{shares.MaxCellsPerPlayer} * row.cap, PlayerShareOptions::kMaxCells / 2);
      EXPECT_GT(std::int64_t{shares.MaxAreasPerPlayer + 1} * row.cap, PlayerShareOptions::kMaxAreas / 2);
    }
    EXPECT_EQ(shares.MaxScopesPerPlayer, shares.MaxAreasPerPlayer + shares.MaxCellsPerPlayer);
  }
  // The defaults of a plain value are those of a server without a cap.
  EXPECT_EQ(PlayerShareOptions{}.MaxAreasPerPlayer, Bound({}).MaxAreasPerPlayer);
  EXPECT_EQ(PlayerShareOptions{}.MaxCellsPerPlayer, Bound({}).MaxCellsPerPlayer);
  // A key set explicitly wins.
  const PlayerShareOptions set = Bound({{"ServerList:Enabled", "true"},
                                        {"ServerList:MaxPlayers", "8"},
                                        {"World:MaxAreasPerPlayer", "3"},
                                        {"World:MaxScopesPerPlayer", "0"}});
  EXPECT_EQ(set.MaxAreasPerPlayer, 3);
  EXPECT_EQ(set.MaxCellsPerPlayer, PlayerShareOptions::kMaxCells / 16);
  EXPECT_EQ(set.MaxScopesPerPlayer, 1);
}

}  // namespace
}  // namespace halvern::relay::server
