#include "halvern/web/data/DatabaseMigrator.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "WebDbFixture.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/web/data/SqliteException.hpp"

namespace halvern::relay::web {
namespace {

using testing::ConnectionStringFor;
using testing::TempFolder;

std::vector<std::string> JournalNames(SqliteConnection& connection) {
  std::vector<std::string> names;
  auto stmt = connection.Prepare("SELECT ScriptName FROM SchemaVersions ORDER BY SchemaVersionID");
  while (stmt->Step()) names.push_back(stmt->GetText(0));
  return names;
}

bool TableExists(SqliteConnection& connection, std::string_view name) {
  auto stmt = connection.Prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = @Name");
  stmt->Bind("Name", ToDbValue(name));
  return stmt->Step() && stmt->GetInt64(0) == 1;
}

bool ColumnExists(SqliteConnection& connection, std::string_view table, std::string_view column) {
  auto stmt = connection.Prepare("SELECT COUNT(*) FROM pragma_table_info(@Table) WHERE name = @Column");
  stmt->Bind("Table", ToDbValue(table));
  stmt->Bind("Column", ToDbValue(column));
  return stmt->Step() && stmt->GetInt64(0) == 1;
}

std::int64_t Count(SqliteConnection& connection, const std::string& sql) {
  auto stmt = connection.Prepare(sql);
  EXPECT_TRUE(stmt->Step());
  return stmt->GetInt64(0);
}

class MigrationTest : public ::testing::Test {
 protected:
  std::string Db() const { return ConnectionStringFor(folder_.Path() / "web.db"); }
  TempFolder folder_;
};

TEST_F(MigrationTest, FirstRunCreatesTheFileWithEverySchemaAndSevenJournalRowsInNameOrder) {
  ASSERT_FALSE(std::filesystem::exists(folder_.Path() / "web.db"));
  const auto result = DatabaseMigrator(Db(), logging::Logger()).PerformUpgrade();
  ASSERT_TRUE(result.Successful);
  EXPECT_EQ(result.ScriptsApplied, 7);
  EXPECT_TRUE(std::filesystem::exists(folder_.Path() / "web.db"));

  SqliteConnection connection(Db());
  connection.Open();
  const std::vector<std::string> expected{
      "Halvern.Relay.Web.Migrations.001_CreateUsersTable.sql",
      "Halvern.Relay.Web.Migrations.002_CreateGamePlayersTable.sql",
      "Halvern.Relay.Web.Migrations.003_AddAvatarUrlToGamePlayers.sql",
      "Halvern.Relay.Web.Migrations.004_CreateWhitelistedPlayersTable.sql",
      "Halvern.Relay.Web.Migrations.005_CreateBannedPlayersTable.sql",
      "Halvern.Relay.Web.Migrations.006_CreateSettingsTable.sql",
      "Halvern.Relay.Web.Migrations.007_AddIsSuperuserToUsers.sql"};
  EXPECT_EQ(JournalNames(connection), expected);
  for (const auto* table :
       {"Users", "UserPermissions", "GamePlayers", "WhitelistedPlayers", "BannedPlayers", "Settings"})
    EXPECT_TRUE(TableExists(connection, table)) << table;
  EXPECT_TRUE(ColumnExists(connection, "Users", "IsSuperuser"));
  EXPECT_TRUE(ColumnExists(connection, "GamePlayers", "AvatarUrl"));
  // The journal's time is date-time text of the parameter form.
  auto applied = connection.Prepare("SELECT Applied FROM SchemaVersions");
  ASSERT_TRUE(applied->Step());
  EXPECT_TRUE(ParseDbDateTime(applied->GetText(0)).has_value()) << applied->GetText(0);
  // AvatarUrl came by ALTER TABLE, so it is the last column.
  auto last =
      connection.Prepare("SELECT name FROM pragma_table_info('GamePlayers') ORDER BY cid DESC LIMIT 1");
  ASSERT_TRUE(last->Step());
  EXPECT_EQ(last->GetText(0), "AvatarUrl");
}

TEST_F(MigrationTest, SecondRunAppliesNothingAndWritesNoJournalRow) {
  ASSERT_TRUE(DatabaseMigrator(Db(), logging::Logger()).PerformUpgrade().Successful);
  logging::ScopedLogCapture capture;
  const auto again = DatabaseMigrator(Db(), logging::Logger("Test.Migrations")).PerformUpgrade();
  ASSERT_TRUE(again.Successful);
  EXPECT_EQ(again.ScriptsApplied, 0);
  SqliteConnection connection(Db());
  connection.Open();
  EXPECT_EQ(Count(connection, "SELECT COUNT(*) FROM SchemaVersions"), 7);
  EXPECT_EQ(Count(connection, "SELECT MAX(SchemaVersionID) FROM SchemaVersions"), 7);
  for (const auto& record : capture.Records()) EXPECT_EQ(record.message.find("Applying"), std::string::npos);
}

TEST_F(MigrationTest, NothingToRunCreatesNoJournal) {
  const auto result = DatabaseMigrator(Db(), logging::Logger(), {}).PerformUpgrade();
  ASSERT_TRUE(result.Successful);
  SqliteConnection connection(Db());
  connection.Open();
  EXPECT_FALSE(TableExists(connection, "SchemaVersions"));
}

TEST_F(MigrationTest, ScriptSevenMakesOnlyAccountOneASuperuserAndRenewsItsStamp) {
  const auto scripts = WebDatabaseScripts();
  ASSERT_TRUE(DatabaseMigrator(Db(), logging::Logger(), scripts.first(6)).PerformUpgrade().Successful);
  SqliteConnection connection(Db());
  connection.Open();
  connection.ExecuteScript(
      "INSERT INTO Users (Id, SubjectId, Username, SecurityStamp) VALUES (1, 'a', 'first', 'STAMP1');"
      "INSERT INTO Users (Id, SubjectId, Username, SecurityStamp) VALUES (2, 'b', 'second', 'STAMP2');");
  ASSERT_TRUE(DatabaseMigrator(Db(), logging::Logger()).PerformUpgrade().Successful);
  EXPECT_EQ(Count(connection, "SELECT IsSuperuser FROM Users WHERE Id = 1"), 1);
  EXPECT_EQ(Count(connection, "SELECT IsSuperuser FROM Users WHERE Id = 2"), 0);
  EXPECT_EQ(Count(connection,
                  "SELECT SecurityStamp <> 'STAMP1' AND length(SecurityStamp) = 32 FROM Users WHERE Id = 1"),
            1);
  EXPECT_EQ(Count(connection, "SELECT SecurityStamp = 'STAMP2' FROM Users WHERE Id = 2"), 1);
}

TEST_F(MigrationTest, ScriptSevenWithoutAccountOneMakesNoSuperuser) {
  ASSERT_TRUE(
      DatabaseMigrator(Db(), logging::Logger(), WebDatabaseScripts().first(6)).PerformUpgrade().Successful);
  SqliteConnection connection(Db());
  connection.Open();
  connection.ExecuteScript("INSERT INTO Users (Id, SubjectId, Username) VALUES (5, 'a', 'later');");
  ASSERT_TRUE(DatabaseMigrator(Db(), logging::Logger()).PerformUpgrade().Successful);
  EXPECT_EQ(Count(connection, "SELECT COUNT(*) FROM Users WHERE IsSuperuser = 1"), 0);
}

TEST_F(MigrationTest, AFailingScriptIsRolledBackWhollyAndStopsTheRun) {
  static constexpr MigrationScript kScripts[] = {
      {"X.001_Good.sql", "CREATE TABLE A (Id INTEGER);"},
      {"X.002_Bad.sql", "CREATE TABLE B (Id INTEGER); INSERT INTO Missing VALUES (1);"},
      {"X.003_Later.sql", "CREATE TABLE C (Id INTEGER);"},
  };
  logging::ScopedLogCapture capture;
  const auto result = DatabaseMigrator(Db(), logging::Logger("Test.Migrations"), kScripts).PerformUpgrade();
  EXPECT_FALSE(result.Successful);
  ASSERT_TRUE(result.Error);
  EXPECT_THROW(std::rethrow_exception(result.Error), SqliteException);
  SqliteConnection connection(Db());
  connection.Open();
  EXPECT_EQ(JournalNames(connection), std::vector<std::string>{"X.001_Good.sql"});
  EXPECT_TRUE(TableExists(connection, "A"));
  EXPECT_FALSE(TableExists(connection, "B"));  // its first statement went with the rollback
  EXPECT_FALSE(TableExists(connection, "C"));
  bool logged_error = false;
  for (const auto& record : capture.Records())
    logged_error |=
        record.level == logging::LogLevel::Error && record.message.find("X.002_Bad.sql") != std::string::npos;
  EXPECT_TRUE(logged_error);
}

TEST_F(MigrationTest, AStopBeforeTheCommitLeavesThatScriptUnappliedAndTheNextRunCompletes) {
  DatabaseMigrator first(Db(), logging::Logger());
  first.SetBeforeCommitHook([](std::string_view name) {
    if (name.find("003_") != std::string_view::npos) throw std::runtime_error("stopped");
  });
  EXPECT_FALSE(first.PerformUpgrade().Successful);
  {
    SqliteConnection connection(Db());
    connection.Open();
    EXPECT_EQ(JournalNames(connection).size(), 2u);
    EXPECT_FALSE(ColumnExists(connection, "GamePlayers", "AvatarUrl"));
  }
  const auto second = DatabaseMigrator(Db(), logging::Logger()).PerformUpgrade();
  ASSERT_TRUE(second.Successful);
  EXPECT_EQ(second.ScriptsApplied, 5);
}

// A process killed in the middle of a script that cannot be repeated (an
// ALTER TABLE): the next start must neither fail on a half-applied script nor
// skip it.
TEST_F(MigrationTest, AProcessKilledInsideAScriptLeavesNothingHalfAppliedAndTheNextStartCompletes) {
  const auto db = Db();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DatabaseMigrator migrator(db, logging::Logger());
    migrator.SetBeforeCommitHook([](std::string_view name) {
      if (name.find("007_") != std::string_view::npos) ::_exit(9);  // no unwinding, no rollback
    });
    migrator.PerformUpgrade();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9);
  {
    SqliteConnection connection(db);
    connection.Open();
    EXPECT_EQ(JournalNames(connection).size(), 6u);
    EXPECT_FALSE(ColumnExists(connection, "Users", "IsSuperuser"));
  }
  const auto next = DatabaseMigrator(db, logging::Logger()).PerformUpgrade();
  ASSERT_TRUE(next.Successful);
  EXPECT_EQ(next.ScriptsApplied, 1);
  SqliteConnection connection(db);
  connection.Open();
  EXPECT_EQ(JournalNames(connection).size(), 7u);
  EXPECT_TRUE(ColumnExists(connection, "Users", "IsSuperuser"));
}

// Two starts on one file at once: each script is applied and recorded once.
TEST_F(MigrationTest, TwoMigratorsAtOnceApplyEachScriptOnce) {
  MigrationResult results[2];
  std::thread first([&] { results[0] = DatabaseMigrator(Db(), logging::Logger()).PerformUpgrade(); });
  std::thread second([&] { results[1] = DatabaseMigrator(Db(), logging::Logger()).PerformUpgrade(); });
  first.join();
  second.join();
  EXPECT_TRUE(results[0].Successful);
  EXPECT_TRUE(results[1].Successful);
  EXPECT_EQ(results[0].ScriptsApplied + results[1].ScriptsApplied, 7);
  SqliteConnection connection(Db());
  connection.Open();
  EXPECT_EQ(JournalNames(connection).size(), 7u);
}

TEST_F(MigrationTest, RunMigrationsCreatesTheDataFolderAndReportsDone) {
  const auto data = folder_.Path() / "program" / "data";
  logging::ScopedLogCapture capture;
  RunMigrations(ConnectionStringFor(data / "web.db"), data, logging::Logger("Test.Web"));
  EXPECT_TRUE(std::filesystem::exists(data / "web.db"));
  const auto records = capture.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message_template, "Database migrations completed");
}

TEST_F(MigrationTest, RunMigrationsFailureLogsAndThrowsWithTheCauseNested) {
  const auto data = folder_.Path() / "data";
  std::filesystem::create_directories(data);
  // A database that already has Settings but no journal: script 006 fails.
  {
    SqliteConnection connection(ConnectionStringFor(data / "web.db"));
    connection.Open();
    connection.ExecuteScript("CREATE TABLE Settings (\"Key\" TEXT PRIMARY KEY, \"Value\" TEXT NOT NULL);");
  }
  logging::ScopedLogCapture capture;
  try {
    RunMigrations(ConnectionStringFor(data / "web.db"), data, logging::Logger("Test.Web"));
    FAIL() << "no error";
  } catch (const InvalidOperationException& ex) {
    EXPECT_STREQ(ex.what(), "Database migration failed");
    EXPECT_THROW(std::rethrow_if_nested(ex), SqliteException);
  }
  bool logged = false;
  for (const auto& record : capture.Records())
    logged |= record.level == logging::LogLevel::Error &&
              record.message_template == "Database migration failed" &&
              record.exception.find("already exists") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(MigrationTest, AnUnopenableFileFailsBeforeAnyScript) {
  const auto result =
      DatabaseMigrator(ConnectionStringFor(folder_.Path() / "missing" / "web.db"), logging::Logger())
          .PerformUpgrade();
  EXPECT_FALSE(result.Successful);
  EXPECT_THROW(std::rethrow_exception(result.Error), SqliteException);
}

// Concurrent writers wait for the lock instead of failing with "database is locked" at once.
TEST_F(MigrationTest, ASecondWriterWaitsForTheFirstInsteadOfFailing) {
  ASSERT_TRUE(DatabaseMigrator(Db(), logging::Logger()).PerformUpgrade().Successful);
  SqliteConnection holder(Db());
  holder.Open();
  holder.ExecuteScript("BEGIN IMMEDIATE; INSERT INTO Settings (\"Key\", \"Value\") VALUES ('a', '1');");
  std::atomic<bool> finished{false};
  std::exception_ptr error;
  std::thread writer([&] {
    try {
      SqliteConnection other(Db());
      other.Open();
      other.ExecuteScript("INSERT INTO Settings (\"Key\", \"Value\") VALUES ('b', '2');");
    } catch (...) {
      error = std::current_exception();
    }
    finished = true;
  });
  // Whether or not the writer has reached the lock yet, it must not fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  holder.ExecuteScript("COMMIT;");
  writer.join();
  EXPECT_FALSE(error);
  EXPECT_EQ(Count(holder, "SELECT COUNT(*) FROM Settings"), 2);
}

}  // namespace
}  // namespace halvern::relay::web
