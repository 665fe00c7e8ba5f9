#include <gtest/gtest.h>

#include "WebDbFixture.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/data/SqliteException.hpp"
#include "halvern/web/data/UserRepository.hpp"

namespace halvern::relay::web {
namespace {

constexpr const char* kA = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* kB = "0a1b2c3d-0000-4000-8000-00000000000b";
constexpr const char* kC = "0a1b2c3d-0000-4000-8000-00000000000c";

class UserRepositoryTest : public testing::WebDbTest {
 protected:
  UserRepository& Users() { return users_ ? *users_ : *(users_ = std::make_unique<UserRepository>(*uow_)); }
  PermissionRepository& Permissions() {
    return permissions_ ? *permissions_ : *(permissions_ = std::make_unique<PermissionRepository>(*uow_));
  }
  std::unique_ptr<UserRepository> users_;
  std::unique_ptr<PermissionRepository> permissions_;
};

TEST_F(UserRepositoryTest, InsertReadsBackWithDefaultsAndLookupsFindIt) {
  const auto id = Users().Insert(kA, "Alice", std::string("https://pic/a"), false);
  EXPECT_GT(id, 0);
  const auto user = Users().GetById(id);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->SubjectId, kA);
  EXPECT_EQ(user->Username, "Alice");
  EXPECT_EQ(user->AvatarUrl, "https://pic/a");
  EXPECT_TRUE(user->IsActive);
  EXPECT_FALSE(user->IsSuperuser);
  EXPECT_EQ(user->SecurityStamp.size(), 32u);
  EXPECT_LT(UtcNow() - user->LastLoginAt, std::chrono::minutes(1));
  EXPECT_EQ(Users().GetBySubjectId(kA), user);
  EXPECT_FALSE(Users().GetBySubjectId(kB));
  EXPECT_FALSE(Users().GetById(id + 100));
  // Subject ids compare exactly: the upper-case form is another text.
  std::string upper = kA;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(Users().GetBySubjectId(upper));
}

TEST_F(UserRepositoryTest, ASecondAccountWithTheSameSubjectIsRefused) {
  Users().Insert(kA, "Alice", std::nullopt, false);
  EXPECT_THROW(Users().Insert(kA, "Again", std::nullopt, false), SqliteException);
  EXPECT_THROW(Users().InsertPlaceholder(kA, "Again", std::nullopt), SqliteException);
}

TEST_F(UserRepositoryTest, APlaceholderHasTheZeroLastLoginAndIsNoSuperuser) {
  const auto id = Users().InsertPlaceholder(kB, "Bob", std::nullopt);
  const auto user = Users().GetById(id);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->LastLoginAt, ZeroDateTime());
  EXPECT_FALSE(user->IsSuperuser);
  EXPECT_FALSE(user->AvatarUrl);
  EXPECT_EQ(Text("SELECT LastLoginAt FROM Users WHERE Id = " + std::to_string(id)), "0001-01-01 00:00:00");
}

TEST_F(UserRepositoryTest, GetAllIsOrderedById) {
  const auto b = Users().Insert(kB, "Bob", std::nullopt, false);
  const auto a = Users().Insert(kA, "Alice", std::nullopt, true);
  const auto all = Users().GetAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Id, b);
  EXPECT_EQ(all[1].Id, a);
  EXPECT_TRUE(all[1].IsSuperuser);
}

TEST_F(UserRepositoryTest, UpdateLoginRewritesNameAvatarAndTimeAndIgnoresUnknownSubjects) {
  const auto id = Users().InsertPlaceholder(kA, "old", std::string("pic"));
  Users().UpdateLogin(kA, "new", std::nullopt);
  const auto user = Users().GetById(id);
  EXPECT_EQ(user->Username, "new");
  EXPECT_FALSE(user->AvatarUrl);  // an absent address writes NULL
  EXPECT_NE(user->LastLoginAt, ZeroDateTime());
  EXPECT_NO_THROW(Users().UpdateLogin(kC, "nobody", std::nullopt));
  EXPECT_EQ(Users().GetAll().size(), 1u);
}

TEST_F(UserRepositoryTest, SecurityStampsAndSuperuserFlag) {
  const auto id = Users().Insert(kA, "Alice", std::nullopt, false);
  const auto stamp = Users().GetSecurityStamp(id);
  ASSERT_TRUE(stamp);
  Users().UpdateSecurityStamp(id);
  EXPECT_NE(Users().GetSecurityStamp(id), stamp);
  EXPECT_FALSE(Users().GetSecurityStamp(id + 1));
  Users().UpdateSuperuser(id, true);
  EXPECT_TRUE(Users().GetById(id)->IsSuperuser);
  Users().UpdateSuperuser(id, false);
  EXPECT_FALSE(Users().GetById(id)->IsSuperuser);
}

TEST_F(UserRepositoryTest, DeleteSparesSuperusersAndCascadesOrNullsReferences) {
  const auto super_id = Users().Insert(kA, "root", std::nullopt, true);
  Permissions().AddPermission(super_id, "users.manage");
  EXPECT_FALSE(Users().Delete(super_id));
  EXPECT_TRUE(Users().GetById(super_id));
  EXPECT_EQ(Permissions().GetPermissions(super_id).size(), 1u);

  const auto id = Users().Insert(kB, "admin", std::nullopt, false);
  Permissions().AddPermission(id, "players.manage");
  Exec("INSERT INTO WhitelistedPlayers (UserGuid, AddedByUserId) VALUES ('p1', " + std::to_string(id) + ");");
  Exec("INSERT INTO BannedPlayers (UserGuid, BannedByUserId) VALUES ('p2', " + std::to_string(id) + ");");
  EXPECT_TRUE(Users().Delete(id));
  EXPECT_FALSE(Users().Delete(id));
  EXPECT_TRUE(Permissions().GetPermissions(id).empty());
  EXPECT_EQ(Text("SELECT AddedByUserId FROM WhitelistedPlayers"), "<null>");
  EXPECT_EQ(Text("SELECT BannedByUserId FROM BannedPlayers"), "<null>");
}

TEST_F(UserRepositoryTest, AdminSubjectIdsAreSuperusersAndUsersManageHoldersAmongTheGivenIds) {
  const auto a = Users().Insert(kA, "super", std::nullopt, true);  // no permission rows at all
  const auto b = Users().Insert(kB, "manager", std::nullopt, false);
  const auto c = Users().Insert(kC, "player admin", std::nullopt, false);
  (void)a;
  Permissions().AddPermission(b, "users.manage");
  Permissions().AddPermission(b, "players.manage");
  Permissions().AddPermission(c, "players.manage");
  const std::vector<std::string> all{kA, kB, kC, "ffffffff-0000-4000-8000-000000000000"};
  EXPECT_EQ(Users().GetAdminSubjectIds(all), (TextSet{kA, kB}));
  EXPECT_EQ(Users().GetAdminSubjectIds(std::vector<std::string>{kC}), TextSet{});
  EXPECT_EQ(Users().GetAdminSubjectIds(std::vector<std::string>{"nobody"}), TextSet{});
}

TEST_F(UserRepositoryTest, EmptyCollectionsRunNoStatement) {
  // With the tables gone any statement would fail; an empty collection must not run one.
  Exec("PRAGMA foreign_keys = OFF; DROP TABLE UserPermissions; DROP TABLE Users;");
  EXPECT_TRUE(Users().GetAdminSubjectIds({}).empty());
}

TEST_F(UserRepositoryTest, HasAnyAdminIsASuperuserOrAUsersManageGrant) {
  EXPECT_FALSE(Permissions().HasAnyAdmin());
  const auto id = Users().Insert(kA, "a", std::nullopt, false);
  Permissions().AddPermission(id, "players.manage");
  EXPECT_FALSE(Permissions().HasAnyAdmin());
  Permissions().AddPermission(id, "users.manage");
  EXPECT_TRUE(Permissions().HasAnyAdmin());
  Exec("DELETE FROM UserPermissions;");
  Users().UpdateSuperuser(id, true);
  EXPECT_TRUE(Permissions().HasAnyAdmin());
}

// The answer is kept between requests; every way another connection's write
// can end must make the next question go to the database again.
TEST_F(UserRepositoryTest, HasAnyAdminFollowsWritesEndedOnOtherConnections) {
  SqliteConnection other_connection(connection_string_);
  UnitOfWork other(other_connection);
  UserRepository other_users(other);
  EXPECT_FALSE(Permissions().HasAnyAdmin());

  // In autocommit mode.
  const auto id = other_users.Insert(kA, "a", std::nullopt, true);
  EXPECT_TRUE(Permissions().HasAnyAdmin());

  // Asked while the other connection's transaction is open: still the
  // committed answer, and the commit itself makes it stale.
  other.BeginTransaction();
  other_users.UpdateSuperuser(id, false);
  EXPECT_TRUE(Permissions().HasAnyAdmin());
  other.Commit();
  EXPECT_FALSE(Permissions().HasAnyAdmin());

  // A rolled-back write leaves the answer as it was.
  other.BeginTransaction();
  other_users.UpdateSuperuser(id, true);
  EXPECT_FALSE(Permissions().HasAnyAdmin());
  other.Rollback();
  EXPECT_FALSE(Permissions().HasAnyAdmin());

  // A changing statement whose rows are left unread completes on release.
  {
    auto insert = other_connection.Prepare(
        "INSERT INTO Users (SubjectId, Username, IsSuperuser) VALUES (@S, 'b', 1) RETURNING Id");
    insert->Bind("S", std::string(kB));
    EXPECT_TRUE(insert->Step());
    EXPECT_FALSE(Permissions().HasAnyAdmin());
  }
  EXPECT_TRUE(Permissions().HasAnyAdmin());

  // A script (the form migrations and tools use).
  other_connection.ExecuteScript("UPDATE Users SET IsSuperuser = 0;");
  EXPECT_FALSE(Permissions().HasAnyAdmin());
}

TEST_F(UserRepositoryTest, HasAnyAdminInsideATransactionSeesItsOwnWrites) {
  EXPECT_FALSE(Permissions().HasAnyAdmin());
  uow_->BeginTransaction();
  Users().Insert(kA, "a", std::nullopt, true);
  EXPECT_TRUE(Permissions().HasAnyAdmin());
  uow_->Rollback();
  EXPECT_FALSE(Permissions().HasAnyAdmin());
}

// The users page's two lists are kept between requests like the status.
TEST_F(UserRepositoryTest, TheListsFollowWritesAndAReadScopeNeverKeepsAnOlderView) {
  Exec("PRAGMA journal_mode = WAL;");
  SqliteConnection other_connection(connection_string_);
  UnitOfWork other(other_connection);
  UserRepository other_users(other);
  PermissionRepository other_permissions(other);
  EXPECT_TRUE(Users().GetAll().empty());
  EXPECT_TRUE(Permissions().GetAllPermissionsGrouped().empty());

  const auto a = other_users.Insert(kA, "a", std::nullopt, false);
  other_permissions.AddPermission(a, "players.manage");
  ASSERT_EQ(Users().GetAll().size(), 1u);
  EXPECT_EQ(Permissions().GetAllPermissionsGrouped().at(a), std::vector<std::string>{"players.manage"});
  {  // both answered from what was kept: no transaction begun for them
    const auto reads = Users().ReadTogether();
    EXPECT_EQ(Users().GetAll().size(), 1u);
    EXPECT_EQ(Permissions().GetAllPermissionsGrouped().size(), 1u);
    EXPECT_FALSE(connection_->InTransaction());
  }

  // Reads that reach the database inside a scope see the state of its first
  // one, even when another connection writes between them; what the scope
  // saw is not kept past that write.
  {
    const auto reads = Users().ReadTogether();
    EXPECT_TRUE(Users().GetById(a).has_value());  // the snapshot begins here
    const auto b = other_users.Insert(kB, "b", std::nullopt, false);
    other_permissions.AddPermission(b, "users.manage");
    EXPECT_EQ(Permissions().GetAllPermissionsGrouped().size(), 1u);
    EXPECT_EQ(Users().GetAll().size(), 1u);
  }
  EXPECT_EQ(Users().GetAll().size(), 2u);
  EXPECT_EQ(Permissions().GetAllPermissionsGrouped().size(), 2u);

  // A transaction's own writes are seen inside it, and gone after its rollback.
  uow_->BeginTransaction();
  Users().Insert(kC, "c", std::nullopt, false);
  EXPECT_EQ(Users().GetAll().size(), 3u);
  uow_->Rollback();
  EXPECT_EQ(Users().GetAll().size(), 2u);
}

TEST_F(UserRepositoryTest, SetPermissionsReplacesTheGrantsWithFreshTimes) {
  const auto id = Users().Insert(kA, "a", std::nullopt, false);
  Exec("INSERT INTO UserPermissions (UserId, Permission, GrantedAt) VALUES (" + std::to_string(id) +
       ", 'settings.manage', '2000-01-01 00:00:00');");
  const std::vector<std::string> wanted{"users.manage", "players.manage"};
  Permissions().SetPermissions(id, wanted);
  auto now = Permissions().GetPermissions(id);
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, (std::vector<std::string>{"players.manage", "users.manage"}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM UserPermissions WHERE GrantedAt < '2001'"), 0);
  Permissions().SetPermissions(id, {});
  EXPECT_TRUE(Permissions().GetPermissions(id).empty());
  const std::vector<std::string> twice{"a", "a"};
  EXPECT_THROW(Permissions().SetPermissions(id, twice), SqliteException);
}

TEST_F(UserRepositoryTest, AddPermissionKeepsTheFirstGrantAndNeedsAnAccount) {
  const auto id = Users().Insert(kA, "a", std::nullopt, false);
  Exec("INSERT INTO UserPermissions (UserId, Permission, GrantedAt) VALUES (" + std::to_string(id) +
       ", 'players.manage', '2000-01-01 00:00:00');");
  Permissions().AddPermission(id, "players.manage");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM UserPermissions"), 1);
  EXPECT_EQ(Text("SELECT GrantedAt FROM UserPermissions"), "2000-01-01 00:00:00");
  EXPECT_THROW(Permissions().AddPermission(id + 50, "x"), SqliteException);  // foreign key
}

TEST_F(UserRepositoryTest, GroupedPermissionsMapEveryAccountThatHasAny) {
  EXPECT_TRUE(Permissions().GetAllPermissionsGrouped().empty());
  const auto a = Users().Insert(kA, "a", std::nullopt, false);
  const auto b = Users().Insert(kB, "b", std::nullopt, false);
  Users().Insert(kC, "c", std::nullopt, false);
  Permissions().AddPermission(a, "users.manage");
  Permissions().AddPermission(a, "players.manage");
  Permissions().AddPermission(b, "terminal.access");
  auto grouped = Permissions().GetAllPermissionsGrouped();
  ASSERT_EQ(grouped.size(), 2u);
  std::sort(grouped[a].begin(), grouped[a].end());
  EXPECT_EQ(grouped[a], (std::vector<std::string>{"players.manage", "users.manage"}));
  EXPECT_EQ(grouped[b], std::vector<std::string>{"terminal.access"});
  EXPECT_EQ((PermissionRow{1, "a|b"}).ToString(), "PermissionRow { UserId = 1, Permission = a|b }");
}

}  // namespace
}  // namespace halvern::relay::web
