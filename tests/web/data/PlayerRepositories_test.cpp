/*
 * Runs the player, ban, whitelist and settings repositories against a web database and checks both
 * their answers and the rows they leave. The repositories of a fixture share its unit of work
 * `uow_`, while `Exec`, `Scalar` and `Text` change or read the tables directly. Several tests set
 * a stored time back to 2020 before the second write, so that a moved or kept time shows without
 * waiting for the clock. The remaining tests cover the pure helpers: search pattern, sort parsing,
 * JSON list and setting keys.
 */
#include <gtest/gtest.h>

#include "WebDbFixture.hpp"
#include "halvern/web/data/BannedPlayerRepository.hpp"
#include "halvern/web/data/GamePlayerRepository.hpp"
#include "halvern/web/data/GuidListWriter.hpp"
#include "halvern/web/data/SettingsRepository.hpp"
#include "halvern/web/data/SqliteException.hpp"
#include "halvern/web/data/WhitelistedPlayerRepository.hpp"

namespace halvern::relay::web {
namespace {

// Pads the number to twelve digits, so a GUID text is 36 characters and fits the buffer with its
// terminator: 2 gives a text that ends in "-000000000002". The same number gives the same text,
// which lets a test name a player by number alone.
std::string Guid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

std::vector<std::string> Nicknames(const std::vector<GamePlayerEntity>& players) {
  std::vector<std::string> names;
  for (const auto& p : players) names.push_back(p.Nickname.value_or("<none>"));
  return names;
}

class GamePlayerRepositoryTest : public testing::WebDbTest {
 protected:
  // The base set-up has to run first: the repository is built over `*uow_`.
  void SetUp() override {
    WebDbTest::SetUp();
    players_ = std::make_unique<GamePlayerRepository>(*uow_);
  }
  // A player with fixed times and join count.
  void Seed(int n, std::optional<std::string> nickname, const std::string& first_seen,
            const std::string& last_joined, int joins) {
    // The upsert creates the row with the current time and a join count of its own; the update
    // below then overwrites those three columns. Seeding a number twice would therefore still
    // leave one row with the later values.
    players_->Upsert(Guid(n), nickname, std::nullopt);
    auto stmt = uow_->Connection().Prepare(
        "UPDATE GamePlayers SET FirstSeenAt = @F, LastJoinedAt = @L, JoinCount = @J WHERE UserGuid = @G");
    stmt->Bind("F", ToDbValue(first_seen));
    stmt->Bind("L", ToDbValue(last_joined));
    stmt->Bind("J", ToDbValue(joins));
    stmt->Bind("G", ToDbValue(Guid(n)));
    // Stepping is what executes the update. It returns no rows, so the loop body stays empty.
    while (stmt->Step()) {
    }
  }
  std::vector<GamePlayerEntity> Page(GamePlayerFilter filter, int offset = 0, int limit = 50) {
    return players_->GetFiltered(filter, offset, limit);
  }
  std::unique_ptr<GamePlayerRepository> players_;
};

// The backslash is the escape character, so it has to be escaped as well, and before the others.
// The text x\% becomes x\\\% between the outer wildcards: a doubled backslash, then an escaped
// percent. Escaping the percent first would double its new backslash too and leave the percent a
// live wildcard. No search text gives no pattern at all, not one that matches everything.
TEST_F(GamePlayerRepositoryTest, SearchPatternEscapesBackslashPercentAndUnderscore) {
  EXPECT_FALSE(GamePlayerRepository::BuildSearchPattern(std::nullopt));
  EXPECT_EQ(GamePlayerRepository::BuildSearchPattern(std::string("a_b")), "%a\\_b%");
  EXPECT_EQ(GamePlayerRepository::BuildSearchPattern(std::string("100%")), "%100\\%%");
  EXPECT_EQ(GamePlayerRepository::BuildSearchPattern(std::string("x\\%")), "%x\\\\\\%%");
}

// Each special name has a neighbour that only a wildcard would match: an unescaped "a_b" would
// also find "axb", "100%" would also find "1000", and a lone "_" or "%" would find every row.
TEST_F(GamePlayerRepositoryTest, SearchTakesPercentUnderscoreAndBackslashLiterally) {
  Seed(1, "a_b", "2020-01-01 00:00:00", "2020-01-01 00:00:00", 1);
  Seed(2, "axb", "2020-01-01 00:00:00", "2020-01-02 00:00:00", 1);
  Seed(3, "100%", "2020-01-01 00:00:00", "2020-01-03 00:00:00", 1);
  Seed(4, "1000", "2020-01-01 00:00:00", "2020-01-04 00:00:00", 1);
  Seed(5, "back\\slash", "2020-01-01 00:00:00", "2020-01-05 00:00:00", 1);
  Seed(6, "backxslash", "2020-01-01 00:00:00", "2020-01-06 00:00:00", 1);
  const struct {
    const char* search;
    std::vector<std::string> found;
  } cases[] = {
      {"a_b", {"a_b"}}, {"100%", {"100%"}},        {"_", {"a_b"}},
      {"%", {"100%"}},  {"k\\s", {"back\\slash"}}, {"AXB", {"axb"}},  // ASCII letter case is ignored
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    GamePlayerFilter filter;
    filter.Search = c.search;
    EXPECT_EQ(Nicknames(Page(filter)), c.found) << c.search;
  }
}

// GUID 123456 ends in "000000123456", which contains "0123456" in its middle. The comparison with
// a null nickname is neither true nor false in SQL, so the match on the GUID has to be enough by
// itself.
TEST_F(GamePlayerRepositoryTest, SearchMatchesPartsOfTheGuidAlsoWithoutANickname) {
  Seed(123456, std::nullopt, "2020-01-01 00:00:00", "2020-01-01 00:00:00", 1);
  Seed(2, "other", "2020-01-01 00:00:00", "2020-01-01 00:00:00", 1);
  GamePlayerFilter filter;
  filter.Search = "0123456";
  const auto found = Page(filter);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].UserGuid, Guid(123456));
}

TEST_F(GamePlayerRepositoryTest, EachSortColumnAndDirectionHasItsOrder) {
  Seed(1, "bob", "2020-01-03 00:00:00", "2020-02-01 00:00:00", 5);
  Seed(2, "Alice", "2020-01-01 00:00:00", "2020-02-03 00:00:00", 1);
  Seed(3, std::nullopt, "2020-01-02 00:00:00", "2020-02-02 00:00:00", 9);
  const struct {
    GamePlayerSort sort;
    SortDirection direction;
    std::vector<std::string> order;
  } cases[] = {
      {GamePlayerSort::LastJoinedAt, SortDirection::Descending, {"Alice", "<none>", "bob"}},
      {GamePlayerSort::LastJoinedAt, SortDirection::Ascending, {"bob", "<none>", "Alice"}},
      {GamePlayerSort::FirstSeenAt, SortDirection::Descending, {"bob", "<none>", "Alice"}},
      {GamePlayerSort::FirstSeenAt, SortDirection::Ascending, {"Alice", "<none>", "bob"}},
      {GamePlayerSort::JoinCount, SortDirection::Descending, {"<none>", "bob", "Alice"}},
      {GamePlayerSort::JoinCount, SortDirection::Ascending, {"Alice", "bob", "<none>"}},
      // Case-insensitive; no nickname last when descending, first when ascending.
      {GamePlayerSort::Nickname, SortDirection::Descending, {"bob", "Alice", "<none>"}},
      {GamePlayerSort::Nickname, SortDirection::Ascending, {"<none>", "Alice", "bob"}},
      // Values outside the lists: by last join, and ascending.
      {static_cast<GamePlayerSort>(9), SortDirection::Descending, {"Alice", "<none>", "bob"}},
      {GamePlayerSort::JoinCount, static_cast<SortDirection>(5), {"Alice", "bob", "<none>"}},
  };
  for (const auto& c : cases) {
    GamePlayerFilter filter;
    filter.Sort = c.sort;
    filter.Direction = c.direction;
    EXPECT_EQ(Nicknames(Page(filter)), c.order)
        << static_cast<int>(c.sort) << "/" << static_cast<int>(c.direction);
  }
}

// A number is accepted even when no enumerator has it: "9" parses, and the page query then falls
// back to the last join, as the test above shows. Names must match in full and in letter case, so
// text with SQL added to a valid name yields no sort key.
TEST_F(GamePlayerRepositoryTest, SortKeysFromTextAreExactNamesOrNumbers) {
  EXPECT_EQ(ParseGamePlayerSort("Nickname"), GamePlayerSort::Nickname);
  EXPECT_EQ(ParseGamePlayerSort("3"), GamePlayerSort::Nickname);
  EXPECT_EQ(ParseGamePlayerSort("9"), static_cast<GamePlayerSort>(9));
  EXPECT_FALSE(ParseGamePlayerSort("nickname"));
  EXPECT_FALSE(ParseGamePlayerSort("Nickname DESC; DROP TABLE GamePlayers"));
  EXPECT_FALSE(ParseGamePlayerSort(""));
  EXPECT_EQ(ParseSortDirection("Ascending"), SortDirection::Ascending);
  EXPECT_EQ(ParseSortDirection("0"), SortDirection::Descending);
  EXPECT_FALSE(ParseSortDirection("asc"));
}

TEST_F(GamePlayerRepositoryTest, PagingSkipsAndLimits) {
  // The last join is one day later for each player, so the ascending order is fixed and the pages
  // cannot overlap.
  for (int i = 1; i <= 5; ++i)
    Seed(i, "p" + std::to_string(i), "2020-01-01 00:00:00", "2020-02-0" + std::to_string(i) + " 00:00:00", 1);
  GamePlayerFilter filter;
  filter.Direction = SortDirection::Ascending;
  EXPECT_EQ(Nicknames(Page(filter, 0, 2)), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(Nicknames(Page(filter, 2, 2)), (std::vector<std::string>{"p3", "p4"}));
  EXPECT_EQ(Nicknames(Page(filter, 4, 2)), (std::vector<std::string>{"p5"}));
  EXPECT_TRUE(Page(filter, 5, 2).empty());
  EXPECT_TRUE(Page(filter, 100, 2).empty());
  EXPECT_EQ(Page(filter, 1, -1).size(), 4u);  // a negative limit is no limit
  EXPECT_EQ(players_->GetCount(), 5);
}

// The conditions are combined with AND, and the test adds and removes them on one filter object.
// The lower bound is inclusive: "edge" joined exactly at 12:00:00 and stays on the page.
TEST_F(GamePlayerRepositoryTest, ActiveSinceAndTheGuidListNarrowThePage) {
  Seed(1, "old", "2020-01-01 00:00:00", "2020-01-01 00:00:00", 1);
  Seed(2, "edge", "2020-01-01 00:00:00", "2020-06-01 12:00:00", 1);
  Seed(3, "new", "2020-01-01 00:00:00", "2020-07-01 00:00:00", 1);
  GamePlayerFilter filter;
  filter.Direction = SortDirection::Ascending;
  filter.ActiveSince = ParseDbDateTime("2020-06-01 12:00:00");
  EXPECT_EQ(Nicknames(Page(filter)), (std::vector<std::string>{"edge", "new"}));
  // An entry that matches no player is simply not found. Of players 1 and 3, the time bound still
  // set from above removes "old", which leaves "new".
  const std::vector<std::string> only{Guid(1), Guid(3), "not-there"};
  filter.UserGuidsJson = GuidListWriter::Write(only);
  EXPECT_EQ(Nicknames(Page(filter)), std::vector<std::string>{"new"});
  filter.ActiveSince.reset();
  filter.Search = "ol";
  EXPECT_EQ(Nicknames(Page(filter)), std::vector<std::string>{"old"});
  // An empty list is a condition that no player meets, unlike an unset list, which does not narrow
  // the page.
  filter.UserGuidsJson = "[]";
  EXPECT_TRUE(Page(filter).empty());
}

// An upsert is one join: the first inserts with count 1 and equal times, and each later one adds 1
// and moves only the last join. A null nickname or avatar means "not given" and keeps the stored
// value; a given one replaces it.
TEST_F(GamePlayerRepositoryTest, UpsertCountsJoinsAndKeepsWhatIsNotGiven) {
  const auto g = Guid(1);
  players_->Upsert(g, std::string("Nick"), std::string("pic"));
  auto p = players_->GetByUserGuid(g);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->JoinCount, 1);
  EXPECT_EQ(p->FirstSeenAt, p->LastJoinedAt);
  Exec("UPDATE GamePlayers SET FirstSeenAt = '2020-01-01 00:00:00', LastJoinedAt = '2020-01-01 00:00:00';");
  players_->Upsert(g, std::nullopt, std::nullopt);
  p = players_->GetByUserGuid(g);
  EXPECT_EQ(p->JoinCount, 2);
  EXPECT_EQ(p->Nickname, "Nick");
  EXPECT_EQ(p->AvatarUrl, "pic");
  EXPECT_EQ(FormatDbDateTime(p->FirstSeenAt), "2020-01-01 00:00:00");
  EXPECT_GT(p->LastJoinedAt, *ParseDbDateTime("2020-01-01 00:00:00"));
  players_->Upsert(g, std::string("Renamed"), std::nullopt);
  EXPECT_EQ(players_->GetByUserGuid(g)->Nickname, "Renamed");
  EXPECT_FALSE(players_->GetByUserGuid(Guid(2)));
}

// Unlike an upsert, this inserts with count 0 and, on a known player, leaves both the count and
// the last join alone while still filling in a given avatar. The first real join afterwards brings
// the count to 1.
TEST_F(GamePlayerRepositoryTest, RegisterSeenInsertsWithoutAJoinAndNeverCountsOne) {
  const auto g = Guid(1);
  players_->RegisterSeen(g, std::string("Seen"), std::nullopt);
  EXPECT_EQ(players_->GetByUserGuid(g)->JoinCount, 0);
  Exec("UPDATE GamePlayers SET LastJoinedAt = '2020-01-01 00:00:00';");
  players_->RegisterSeen(g, std::nullopt, std::string("pic"));
  auto p = players_->GetByUserGuid(g);
  EXPECT_EQ(p->JoinCount, 0);
  EXPECT_EQ(p->Nickname, "Seen");
  EXPECT_EQ(p->AvatarUrl, "pic");
  EXPECT_EQ(FormatDbDateTime(p->LastJoinedAt), "2020-01-01 00:00:00");
  players_->Upsert(g, std::nullopt, std::nullopt);
  EXPECT_EQ(players_->GetByUserGuid(g)->JoinCount, 1);
}

class BanWhitelistTest : public testing::WebDbTest {
 protected:
  void SetUp() override {
    WebDbTest::SetUp();
    bans_ = std::make_unique<BannedPlayerRepository>(*uow_);
    whitelist_ = std::make_unique<WhitelistedPlayerRepository>(*uow_);
    // Bans and whitelist entries name the administrator by user id, so users 1 and 2 must exist
    // before the tests refer to them.
    Exec("INSERT INTO Users (Id, SubjectId, Username) VALUES (1, 'admin1', 'one'), (2, 'admin2', 'two');");
  }
  std::unique_ptr<BannedPlayerRepository> bans_;
  std::unique_ptr<WhitelistedPlayerRepository> whitelist_;
};

// The ends lie two hours either side of now, far enough that neither rounding nor a slow run
// changes the result. Player 1 has no end, 2 is still banned, 3 has expired and 4 was never
// banned, so two are active. Expiry only hides a ban from the queries: its row stays until it is
// unbanned, which is why the first unban of player 3 succeeds and the second does not.
TEST_F(BanWhitelistTest, ABanIsInForceWithoutEndOrUntilItsEnd) {
  const auto now = UtcNow();
  EXPECT_TRUE(bans_->Ban(Guid(1), 1, std::string("cheating"), std::nullopt));
  EXPECT_TRUE(bans_->Ban(Guid(2), std::nullopt, std::nullopt, now + std::chrono::hours(2)));
  EXPECT_TRUE(bans_->Ban(Guid(3), std::nullopt, std::nullopt, now - std::chrono::hours(2)));
  EXPECT_TRUE(bans_->IsBanned(Guid(1)));
  EXPECT_TRUE(bans_->IsBanned(Guid(2)));
  EXPECT_FALSE(bans_->IsBanned(Guid(3)));  // expired
  EXPECT_FALSE(bans_->IsBanned(Guid(4)));
  EXPECT_EQ(bans_->GetActiveCount(), 2);
  EXPECT_EQ(bans_->GetAllActiveGuids(), (TextSet{Guid(1), Guid(2)}));
  const std::vector<std::string> asked{Guid(2), Guid(3), Guid(4)};
  EXPECT_EQ(bans_->GetActiveGuids(asked), TextSet{Guid(2)});
  EXPECT_TRUE(bans_->Unban(Guid(3)));  // an expired ban is still deleted
  EXPECT_FALSE(bans_->Unban(Guid(3)));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM BannedPlayers"), 2);
}

// The latest ban replaces every detail, nulls included: the last call clears both reason and
// administrator. This differs from the player upsert, where a null keeps the old value.
TEST_F(BanWhitelistTest, BanningAgainRewritesTheOneRow) {
  bans_->Ban(Guid(1), 1, std::string("first"), UtcNow() + std::chrono::hours(1));
  Exec("UPDATE BannedPlayers SET BannedAt = '2020-01-01 00:00:00';");
  EXPECT_TRUE(bans_->Ban(Guid(1), 2, std::string("second"), std::nullopt));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM BannedPlayers"), 1);
  EXPECT_EQ(Text("SELECT Reason FROM BannedPlayers"), "second");
  EXPECT_EQ(Scalar("SELECT BannedByUserId FROM BannedPlayers"), 2);
  EXPECT_EQ(Text("SELECT ExpiresAt FROM BannedPlayers"), "<null>");  // now a ban without end
  EXPECT_EQ(Scalar("SELECT BannedAt > '2020-01-01 00:00:00' FROM BannedPlayers"), 1);
  bans_->Ban(Guid(1), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(Text("SELECT Reason FROM BannedPlayers"), "<null>");
  EXPECT_EQ(Text("SELECT BannedByUserId FROM BannedPlayers"), "<null>");
}

// No user 99 is inserted by the set-up, so both writes must throw instead of storing a reference
// to nobody.
TEST_F(BanWhitelistTest, AnUnknownAdministratorFailsTheInsert) {
  EXPECT_THROW(bans_->Ban(Guid(1), 99, std::nullopt, std::nullopt), SqliteException);
  EXPECT_THROW(whitelist_->Add(Guid(1), 99, std::nullopt), SqliteException);
}

// The first entry wins, the reverse of banning again: the second add returns false and leaves
// notes, administrator and time as they were. The return values of add and remove thus tell
// whether a row changed.
TEST_F(BanWhitelistTest, AddingAListedGuidChangesNothing) {
  EXPECT_TRUE(whitelist_->Add(Guid(1), 1, std::string("friend")));
  Exec("UPDATE WhitelistedPlayers SET AddedAt = '2020-01-01 00:00:00';");
  EXPECT_FALSE(whitelist_->Add(Guid(1), 2, std::string("again")));
  EXPECT_EQ(Text("SELECT Notes FROM WhitelistedPlayers"), "friend");
  EXPECT_EQ(Scalar("SELECT AddedByUserId FROM WhitelistedPlayers"), 1);
  EXPECT_EQ(Text("SELECT AddedAt FROM WhitelistedPlayers"), "2020-01-01 00:00:00");
  EXPECT_TRUE(whitelist_->IsWhitelisted(Guid(1)));
  EXPECT_EQ(whitelist_->GetCount(), 1);
  whitelist_->Add(Guid(2), std::nullopt, std::nullopt);
  EXPECT_EQ(whitelist_->GetAllGuids(), (TextSet{Guid(1), Guid(2)}));
  const std::vector<std::string> asked{Guid(2), Guid(3)};
  EXPECT_EQ(whitelist_->GetGuids(asked), TextSet{Guid(2)});
  EXPECT_TRUE(whitelist_->Remove(Guid(1)));
  EXPECT_FALSE(whitelist_->Remove(Guid(1)));
  EXPECT_FALSE(whitelist_->IsWhitelisted(Guid(1)));
}

// The repositories do not normalise letter case, so the two spellings count as different players.
// Callers must use one spelling for writing and asking, both in the single and in the list
// queries.
TEST_F(BanWhitelistTest, GuidTextsCompareExactly) {
  const std::string lower = "abcdef00-0000-4000-8000-000000000001";
  const std::string upper = "ABCDEF00-0000-4000-8000-000000000001";
  bans_->Ban(lower, std::nullopt, std::nullopt, std::nullopt);
  whitelist_->Add(lower, std::nullopt, std::nullopt);
  EXPECT_FALSE(bans_->IsBanned(upper));
  EXPECT_FALSE(whitelist_->IsWhitelisted(upper));
  EXPECT_TRUE(bans_->GetActiveGuids(std::vector<std::string>{upper}).empty());
  EXPECT_TRUE(whitelist_->GetGuids(std::vector<std::string>{upper}).empty());
}

TEST_F(BanWhitelistTest, EmptyCollectionsRunNoStatement) {
  // With the tables gone, a statement that names them would fail, so an empty answer shows that
  // the calls return before reaching the database.
  Exec("DROP TABLE BannedPlayers; DROP TABLE WhitelistedPlayers;");
  EXPECT_TRUE(bans_->GetActiveGuids({}).empty());
  EXPECT_TRUE(whitelist_->GetGuids({}).empty());
}

TEST(GuidListWriterTest, WritesACompactArrayWithJsonEscaping) {
  EXPECT_EQ(GuidListWriter::Write(std::vector<std::string>{}), "[]");
  EXPECT_EQ(GuidListWriter::Write(std::vector<std::string>{"a", "b"}), "[\"a\",\"b\"]");
  EXPECT_EQ(GuidListWriter::Write(std::vector<std::string>{"q\"\\<\n"}), "[\"q\\\"\\\\\\u003C\\n\"]");
}

class SettingsRepositoryTest : public testing::WebDbTest {};

// The typed read interprets the text, while the plain read returns it untouched, here "TRUE".
// Storing does not validate: "yes" is accepted and only the typed read falls back to the default,
// so a caller that wants to refuse such text has to ask the key's validator first.
TEST_F(SettingsRepositoryTest, TypedReadUsesTheDefaultThenTheStoredTextAsGiven) {
  SettingsRepository settings(*uow_);
  const auto& key = SettingKeys::WhitelistEnforced();
  EXPECT_EQ(key.Name, "whitelist.enforced");
  EXPECT_FALSE(GetSetting(settings, key));
  settings.Set("whitelist.enforced", "TRUE");
  EXPECT_TRUE(GetSetting(settings, key));
  EXPECT_EQ(settings.Get("whitelist.enforced"), "TRUE");
  settings.Set("whitelist.enforced", " false ");
  EXPECT_FALSE(GetSetting(settings, key));
  settings.Set("whitelist.enforced", "yes");
  EXPECT_FALSE(GetSetting(settings, key));  // unreadable: the default
  EXPECT_FALSE(key.Validator("yes"));
  EXPECT_TRUE(key.Validator(" True "));
  EXPECT_EQ(key.Format(true), "true");
  EXPECT_EQ(key.Format(false), "false");
  EXPECT_FALSE(settings.Get("other"));
}

// The second write updates the row in place, and the time set back in between shows that it is
// stamped again.
TEST_F(SettingsRepositoryTest, SettingAgainKeepsOneRowAndMovesUpdatedAt) {
  SettingsRepository settings(*uow_);
  settings.Set("k", "1");
  Exec("UPDATE Settings SET UpdatedAt = '2020-01-01 00:00:00';");
  settings.Set("k", "2");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Settings"), 1);
  EXPECT_EQ(settings.Get("k"), "2");
  EXPECT_EQ(Scalar("SELECT UpdatedAt > '2020-01-01 00:00:00' FROM Settings"), 1);
}

// The lookup returns the address of the one shared key object, hence the pointer comparison, and
// null for an unknown name. It neither trims nor folds case, although the validator of the values
// does both.
TEST(SettingKeysTest, FindIsExactAndCaseSensitive) {
  EXPECT_EQ(SettingKeys::Find("whitelist.enforced"), &SettingKeys::WhitelistEnforced());
  EXPECT_EQ(SettingKeys::Find("Whitelist.enforced"), nullptr);
  EXPECT_EQ(SettingKeys::Find(" whitelist.enforced"), nullptr);
  EXPECT_EQ(SettingKeys::Find(""), nullptr);
  // Equality covers the default as well as the name: the same name with default true is a
  // different key.
  EXPECT_TRUE(SettingKeys::WhitelistEnforced() == BoolSettingKey("whitelist.enforced", false));
  EXPECT_FALSE(SettingKeys::WhitelistEnforced() == BoolSettingKey("whitelist.enforced", true));
}

}  // namespace
}  // namespace halvern::relay::web
