// The pool of web database connections: what comes back is kept open for the
// next renter, only clean, never beyond its cap, and never after Close.
#include "halvern/web/data/SqliteConnectionPool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "WebDbFixture.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/web/data/SettingsRepository.hpp"
#include "halvern/web/data/TransactionFilter.hpp"

namespace halvern::relay::web {
namespace {

class SqliteConnectionPoolTest : public testing::WebDbTest {
 protected:
  void SetUp() override {
    WebDbTest::SetUp();
    pool_ = SqliteConnectionPool::Create(connection_string_, 2);
  }

  std::shared_ptr<SqliteConnectionPool> pool_;
};

TEST_F(SqliteConnectionPoolTest, AReturnedConnectionStaysOpenForTheNextRenterWithItsStatements) {
  SqliteConnection* first = nullptr;
  {
    auto connection = pool_->Rent();
    EXPECT_FALSE(connection->IsOpen());  // opened by its first use, as before
    UnitOfWork uow(connection);
    SettingsRepository(uow).Set("k", "v");
    first = connection.get();
  }
  EXPECT_EQ(pool_->IdleCount(), 1u);
  auto again = pool_->Rent();
  EXPECT_EQ(again.get(), first);
  EXPECT_TRUE(again->IsOpen());
  UnitOfWork uow(again);
  EXPECT_EQ(SettingsRepository(uow).Get("k"), "v");
}

TEST_F(SqliteConnectionPoolTest, TheFilterCommitsRollsBackAndRefusesNestingOnPooledConnections) {
  auto run = [&](auto handler) {
    UnitOfWork uow(pool_->Rent());
    SettingsRepository settings(uow);
    try {
      TransactionFilter::Invoke(uow, [&] { handler(uow, settings); });
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  EXPECT_EQ(run([](IUnitOfWork&, SettingsRepository& s) { s.Set("kept", "1"); }), "ok");
  EXPECT_EQ(run([](IUnitOfWork&, SettingsRepository& s) {
              s.Set("lost", "1");
              throw std::runtime_error("handler failed");
            }),
            "handler failed");
  EXPECT_EQ(run([](IUnitOfWork& uow, SettingsRepository& s) {
              s.Set("nested", "1");
              uow.BeginTransaction();
            }),
            "Transaction already started");
  // A nested read of a statement already leased gets its own statement.
  EXPECT_EQ(run([](IUnitOfWork& uow, SettingsRepository&) {
              auto outer = uow.Connection().Prepare("SELECT \"Key\" FROM Settings");
              ASSERT_TRUE(outer->Step());
              auto inner = uow.Connection().Prepare("SELECT \"Key\" FROM Settings");
              ASSERT_TRUE(inner->Step());
              EXPECT_EQ(inner->GetText(0), outer->GetText(0));
            }),
            "ok");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Settings"), 1);
  EXPECT_EQ(Text("SELECT \"Key\" FROM Settings"), "kept");
  EXPECT_EQ(pool_->IdleCount(), 1u);
  EXPECT_FALSE(pool_->Rent()->InTransaction());
  EXPECT_TRUE(CanTakeTheWriteLock());
}

// A request that began a transaction behind its unit of work's back and
// failed: the next renter must not inherit its writes or its lock.
TEST_F(SqliteConnectionPoolTest, ATransactionLeftOpenByAFailingRequestIsNotReusedDirty) {
  try {
    auto connection = pool_->Rent();
    connection->Open();
    connection->ExecuteScript(
        "BEGIN IMMEDIATE; INSERT INTO Settings (\"Key\", \"Value\") VALUES ('x', '1');");
    throw std::runtime_error("request failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(CanTakeTheWriteLock());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Settings"), 0);
  auto next = pool_->Rent();
  EXPECT_FALSE(next->InTransaction());
  UnitOfWork uow(next);
  EXPECT_EQ(SettingsRepository(uow).Get("x"), std::nullopt);
}

TEST_F(SqliteConnectionPoolTest, AConnectionWithAStatementStillRunningIsClosedNotKept) {
  sqlite3_stmt* running = nullptr;
  {
    auto connection = pool_->Rent();
    connection->Open();
    ASSERT_EQ(sqlite3_prepare_v2(connection->Handle(), "SELECT 1 UNION ALL SELECT 2", -1, &running, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(running), SQLITE_ROW);
  }
  EXPECT_EQ(pool_->IdleCount(), 0u);
  sqlite3_finalize(running);  // the closed connection goes with its last statement
}

TEST_F(SqliteConnectionPoolTest, KeepsNoMoreThanItsCapAndNothingAfterClose) {
  {
    auto a = pool_->Rent(), b = pool_->Rent(), c = pool_->Rent();
    for (auto* connection : {a.get(), b.get(), c.get()}) connection->Open();
  }
  EXPECT_EQ(pool_->IdleCount(), 2u);

  auto in_flight = pool_->Rent();
  in_flight->Open();
  pool_->Close();
  EXPECT_EQ(pool_->IdleCount(), 0u);
  in_flight.reset();  // a return after Close closes the connection
  EXPECT_EQ(pool_->IdleCount(), 0u);
  auto after = pool_->Rent();  // still served, unpooled
  EXPECT_FALSE(after->IsOpen());
  after.reset();
  EXPECT_EQ(pool_->IdleCount(), 0u);
}

TEST_F(SqliteConnectionPoolTest, AConnectionMayOutliveItsPool) {
  auto connection = pool_->Rent();
  connection->Open();
  pool_.reset();
  EXPECT_TRUE(connection->IsOpen());
  connection.reset();  // closed, with no pool to go back to
}

// A busy error says whose the lock was: one of the gate's own connections
// (a request's transaction, or a write still running: it holds the writers'
// turn, so the next writer waits in line and gives up there) or someone else.
TEST_F(SqliteConnectionPoolTest, ABusyErrorNamesWhoseLockItWas) {
  auto gate = std::make_shared<DatabaseWaitGate>(4, std::chrono::milliseconds(30));
  auto pool = SqliteConnectionPool::Create(connection_string_, 4, gate);
  struct Case {
    const char* name;
    std::function<std::function<void()>()> hold;  // takes the lock; returns its release
    DatabaseLockHolder holder;
  };
  const Case cases[] = {
      {"a request's transaction",
       [&]() -> std::function<void()> {
         auto uow = std::make_shared<UnitOfWork>(pool->Rent());
         uow->BeginTransaction();
         SettingsRepository(*uow).Set("held", "1");
         return [uow] { uow->Rollback(); };
       },
       DatabaseLockHolder::OwnRequests},
      {"a write still running",
       [&]() -> std::function<void()> {
         auto connection = pool->Rent();
         connection->Open();
         auto insert = std::make_shared<SqliteConnection::Lease>(connection->Prepare(
             "INSERT INTO Settings (\"Key\", \"Value\") VALUES ('r', '1') RETURNING \"Key\""));
         EXPECT_TRUE((*insert)->Step());
         return [connection, insert]() mutable { insert.reset(); };
       },
       DatabaseLockHolder::OwnRequests},
      {"another program",
       [&]() -> std::function<void()> {
         auto other = std::make_shared<SqliteConnection>(connection_string_);
         other->Open();
         other->ExecuteScript("BEGIN IMMEDIATE;");
         return [other] { other->ExecuteScript("ROLLBACK;"); };
       },
       DatabaseLockHolder::Unknown},
  };
  for (const auto& c : cases) {
    auto release = c.hold();
    EXPECT_EQ(gate->Writers().Held(), c.holder == DatabaseLockHolder::OwnRequests) << c.name;
    UnitOfWork uow(pool->Rent());
    try {
      SettingsRepository(uow).Set("k", "v");
      ADD_FAILURE() << c.name << ": the write went through";
    } catch (const DatabaseBusyException& e) {
      EXPECT_EQ(e.Holder(), c.holder) << c.name;
    }
    release();
    EXPECT_FALSE(gate->Writers().Held()) << c.name;
    SettingsRepository(uow).Set("k", c.name);  // the lock is free again
    EXPECT_FALSE(gate->Writers().Held()) << c.name;
  }
}

TEST_F(SqliteConnectionPoolTest, ABadConnectionStringFailsWhenThePoolIsMade) {
  EXPECT_THROW(SqliteConnectionPool::Create("Data Source=x;Colour=blue", 2), ArgumentException);
}

}  // namespace
}  // namespace halvern::relay::web
