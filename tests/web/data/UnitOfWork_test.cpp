#include "halvern/web/data/UnitOfWork.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WebDbFixture.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/web/data/SettingsRepository.hpp"
#include "halvern/web/data/SqliteException.hpp"
#include "halvern/web/data/TransactionFilter.hpp"

namespace halvern::relay::web {
namespace {

class UnitOfWorkTest : public testing::WebDbTest {};

TEST_F(UnitOfWorkTest, ARequestThatNeverTouchesTheDatabaseNeverOpensTheConnection) {
  SqliteConnection connection(connection_string_);
  {
    UnitOfWork uow(connection);
    SettingsRepository settings(uow);  // constructing a repository opens nothing
  }
  EXPECT_FALSE(connection.IsOpen());
  UnitOfWork uow(connection);
  SettingsRepository(uow).Get("x");
  EXPECT_TRUE(connection.IsOpen());
}

TEST_F(UnitOfWorkTest, MisuseOfTransactionsFailsWithItsMessage) {
  EXPECT_EQ(uow_->Transaction(), nullptr);
  try {
    uow_->Commit();
    FAIL();
  } catch (const InvalidOperationException& ex) {
    EXPECT_STREQ(ex.what(), "No transaction to commit");
  }
  try {
    uow_->Rollback();
    FAIL();
  } catch (const InvalidOperationException& ex) {
    EXPECT_STREQ(ex.what(), "No transaction to rollback");
  }
  uow_->BeginTransaction();
  EXPECT_NE(uow_->Transaction(), nullptr);
  try {
    uow_->BeginTransaction();
    FAIL();
  } catch (const InvalidOperationException& ex) {
    EXPECT_STREQ(ex.what(), "Transaction already started");
  }
  uow_->Commit();
  EXPECT_THROW(uow_->Commit(), InvalidOperationException);
  // Several transactions one after another are fine.
  uow_->BeginTransaction();
  uow_->Rollback();
}

// A request may wait on other things (an identity service) before its first
// statement: its transaction holds the write lock only from that statement on.
TEST_F(UnitOfWorkTest, TheTransactionTakesTheWriteLockAtItsFirstStatement) {
  SqliteConnection connection(connection_string_);
  UnitOfWork uow(connection);
  uow.BeginTransaction();
  EXPECT_NE(uow.Transaction(), nullptr);
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_TRUE(CanTakeTheWriteLock());
  EXPECT_EQ(SettingsRepository(uow).Get("k"), std::nullopt);  // a read is the first statement
  EXPECT_TRUE(connection.InTransaction());
  EXPECT_FALSE(CanTakeTheWriteLock());
  uow.Rollback();
  EXPECT_TRUE(CanTakeTheWriteLock());

  // One that never reaches the database ends with nothing to do.
  for (const bool commit : {true, false}) {
    uow.BeginTransaction();
    commit ? uow.Commit() : uow.Rollback();
    EXPECT_EQ(uow.Transaction(), nullptr);
    EXPECT_FALSE(connection.InTransaction());
  }
  EXPECT_EQ(TransactionFilter::Invoke(uow, [] { return 7; }), 7);
  EXPECT_FALSE(connection.InTransaction());
  EXPECT_TRUE(CanTakeTheWriteLock());
}

// A begin that finds the lock held fails the handler's first statement, and
// the filter ends the transaction that never began.
TEST_F(UnitOfWorkTest, ABusyFirstStatementFailsTheHandlerAndLeavesNoTransaction) {
  SqliteConnection holder(connection_string_);
  holder.Open();
  holder.ExecuteScript("BEGIN IMMEDIATE;");
  SqliteConnection connection(connection_string_ + ";Default Timeout=0");
  UnitOfWork uow(connection);
  SettingsRepository settings(uow);
  EXPECT_THROW(TransactionFilter::Invoke(uow, [&] { settings.Set("a", "1"); }), DatabaseBusyException);
  EXPECT_EQ(uow.Transaction(), nullptr);
  holder.ExecuteScript("ROLLBACK;");
  TransactionFilter::Invoke(uow, [&] { settings.Set("a", "1"); });
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Settings"), 1);
}

TEST_F(UnitOfWorkTest, DisposingAnOpenTransactionRollsItBack) {
  {
    UnitOfWork uow(*connection_);
    uow.BeginTransaction();
    SettingsRepository(uow).Set("k", "v");
  }
  EXPECT_FALSE(connection_->InTransaction());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Settings"), 0);
}

TEST_F(UnitOfWorkTest, TheFilterRollsBackEveryWriteWhenTheHandlerThrows) {
  SettingsRepository settings(*uow_);
  EXPECT_THROW(TransactionFilter::Invoke(*uow_,
                                         [&] {
                                           settings.Set("a", "1");
                                           settings.Set("b", "2");
                                           throw std::runtime_error("handler failed");
                                           return 0;
                                         }),
               std::runtime_error);
  EXPECT_EQ(uow_->Transaction(), nullptr);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Settings"), 0);
}

TEST_F(UnitOfWorkTest, TheFilterCommitsWhenTheHandlerAnswersAnErrorWithoutThrowing) {
  SettingsRepository settings(*uow_);
  const int status = TransactionFilter::Invoke(*uow_, [&] {
    settings.Set("a", "1");
    return 404;
  });
  EXPECT_EQ(status, 404);
  EXPECT_EQ(uow_->Transaction(), nullptr);
  SqliteConnection other(connection_string_);
  UnitOfWork reader(other);
  EXPECT_EQ(SettingsRepository(reader).Get("a"), "1");
}

TEST_F(UnitOfWorkTest, TheFilterPropagatesABeginFailureWithoutRunningTheHandler) {
  uow_->BeginTransaction();
  bool ran = false;
  EXPECT_THROW(TransactionFilter::Invoke(*uow_, [&] { ran = true; }), InvalidOperationException);
  EXPECT_FALSE(ran);
  EXPECT_NE(uow_->Transaction(), nullptr);  // the outer transaction is untouched
  uow_->Rollback();
}

TEST_F(UnitOfWorkTest, WithoutTheFilterEachStatementCommitsByItself) {
  Exec("INSERT INTO Users (SubjectId, Username) VALUES ('s', 'u');");
  EXPECT_THROW(Exec("INSERT INTO Users (SubjectId, Username) VALUES ('s', 'dup');"), SqliteException);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Users"), 1);
}

TEST_F(UnitOfWorkTest, AReadScopeSeesOneStateAndHoldsNoWriteLock) {
  Exec("PRAGMA journal_mode = WAL;");
  SqliteConnection writer(connection_string_ + ";Default Timeout=0");  // would fail, never wait
  writer.Open();
  {
    const ReadScope reads(*uow_);
    EXPECT_FALSE(uow_->Connection().InTransaction());  // nothing read yet
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Users"), 0);
    EXPECT_TRUE(uow_->Connection().InTransaction());
    EXPECT_EQ(uow_->Transaction(), nullptr);  // no transaction of the unit's own
    writer.ExecuteScript("INSERT INTO Users (SubjectId, Username) VALUES ('s', 'u');");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Users"), 0);  // the scope's snapshot
    EXPECT_TRUE(CanTakeTheWriteLock());
  }
  EXPECT_FALSE(uow_->Connection().InTransaction());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Users"), 1);
}

TEST_F(UnitOfWorkTest, AReadScopeInsideATransactionLeavesItToItsOwner) {
  uow_->BeginTransaction();
  Exec("INSERT INTO Users (SubjectId, Username) VALUES ('s', 'u');");
  { const ReadScope reads(*uow_); }
  EXPECT_NE(uow_->Transaction(), nullptr);
  EXPECT_TRUE(uow_->Connection().InTransaction());
  uow_->Rollback();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Users"), 0);
  // Nor does a scope inside a scope end the outer one, begun or not.
  {
    const ReadScope outer(*uow_);
    { const ReadScope inner(*uow_); }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Users"), 0);
    { const ReadScope inner(*uow_); }
    EXPECT_TRUE(uow_->Connection().InTransaction());
  }
  EXPECT_FALSE(uow_->Connection().InTransaction());
}

TEST_F(UnitOfWorkTest, ColumnsAreFoundByNameWithCaseIgnoredOnEveryRow) {
  Exec("INSERT INTO Users (SubjectId, Username) VALUES ('s1', 'u1'), ('s2', 'u2');");
  auto stmt = uow_->Connection().Prepare("SELECT Username, SubjectId FROM Users ORDER BY Id");
  std::vector<std::string> seen;
  while (stmt->Step()) {
    for (const char* name : {"subjectid", "SUBJECTID", "Username", "Missing"}) {
      const int i = stmt->ColumnIndex(name);
      seen.push_back(i < 0 ? "-" : stmt->GetText(i));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"s1", "s1", "u1", "-", "s2", "s2", "u2", "-"}));
}

TEST(SqliteConnectionStringTest, ReadsTheKeywordsAndRefusesUnknownOnes) {
  const auto cs =
      SqliteConnectionString::Parse("Data Source=/tmp/a b.db; foreign keys = true;Default Timeout=5");
  EXPECT_EQ(cs.DataSource, "/tmp/a b.db");
  EXPECT_EQ(cs.ForeignKeys, true);
  EXPECT_EQ(cs.BusyTimeout, std::chrono::seconds(5));
  EXPECT_EQ(SqliteConnectionString::Parse("Data Source=\"x;y.db\"").DataSource, "x;y.db");
  EXPECT_EQ(SqliteConnectionString::Parse("Filename=z.db").DataSource, "z.db");
  EXPECT_EQ(SqliteConnectionString::Parse("").BusyTimeout, std::chrono::seconds(30));  // never fail at once
  EXPECT_FALSE(SqliteConnectionString::Parse("Data Source=a").ForeignKeys.has_value());
  EXPECT_THROW(SqliteConnectionString::Parse("Password=x"), ArgumentException);
  EXPECT_THROW(SqliteConnectionString::Parse("Foreign Keys=maybe"), ArgumentException);
  EXPECT_THROW(SqliteConnectionString::Parse("Data Source"), ArgumentException);
}

TEST_F(UnitOfWorkTest, ForeignKeysAreOnWhenTheConnectionStringSaysSo) {
  EXPECT_EQ(Scalar("PRAGMA foreign_keys"), 1);
  SqliteConnection plain("Data Source=" + (folder_.Path() / "web.db").string());
  plain.Open();
  auto stmt = plain.Prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(stmt->Step());
  EXPECT_EQ(stmt->GetInt64(0), 0);
}

TEST_F(UnitOfWorkTest, ValuesAreBoundNeverSpliced) {
  SettingsRepository settings(*uow_);
  const std::string hostile = "x'); DROP TABLE Users; --";
  settings.Set(hostile, hostile);
  EXPECT_EQ(settings.Get(hostile), hostile);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'Users'"), 1);
  auto stmt = uow_->Connection().Prepare("SELECT @A");
  EXPECT_THROW(stmt->Bind("B", ToDbValue(1)), ArgumentException);
  EXPECT_THROW(uow_->Connection().Prepare("SELECT 1; SELECT 2"), ArgumentException);
}

TEST(DbDateTimeTest, FormatsAndParsesTheDatabaseTextForm) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDbDateTime(ZeroDateTime()), "0001-01-01 00:00:00");
  const UtcDateTime t =
      UtcDateTime(duration_cast<DbTicks>(sys_days(2025y / 1 / 31).time_since_epoch() + 10h + 5min + 9s));
  EXPECT_EQ(FormatDbDateTime(t), "2025-01-31 10:05:09");
  EXPECT_EQ(FormatDbDateTime(t + DbTicks(5'000'000)), "2025-01-31 10:05:09.5");
  EXPECT_EQ(FormatDbDateTime(t + DbTicks(1)), "2025-01-31 10:05:09.0000001");
  EXPECT_EQ(ParseDbDateTime("2025-01-31 10:05:09.5"), t + DbTicks(5'000'000));
  EXPECT_EQ(ParseDbDateTime("2025-01-31T10:05:09"), t);
  EXPECT_EQ(ParseDbDateTime("0001-01-01 00:00:00"), ZeroDateTime());
  EXPECT_FALSE(ParseDbDateTime("2025-02-30 00:00:00"));
  EXPECT_FALSE(ParseDbDateTime("2025-01-31 10:05"));
  EXPECT_FALSE(ParseDbDateTime("2025-01-31 10:05:09.12345678"));
}

}  // namespace
}  // namespace halvern::relay::web
