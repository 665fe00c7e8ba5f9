// Whose lock a busy met, as the server's own connections count theirs: a
// lock one of them holds (rebuilding the write-ahead index, so the others
// read SQLITE_BUSY_RECOVERY; writing outside the writers' turn) is waited
// for as the turn is, with no place of the wait gate, and the writers in line
// wait with it; one none of them holds is another's and takes the gate's
// rules: with the gate's one place taken, it is given up at once, named
// another's.
#include "halvern/web/data/DatabaseOwnLocks.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "WebDbFixture.hpp"
#include "halvern/web/data/SettingsRepository.hpp"
#include "halvern/web/data/SqliteConnectionPool.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBusyTimeout = 1500ms;

// The write-ahead index's locks a connection takes by hand, as SQLite does:
// a connection rebuilding the index holds every slot, exclusive, while the
// index's header is not valid yet; a writer holds the write slot.
enum class Held { Rebuilding, Writing };

sqlite3_file* MainFile(SqliteConnection& connection) {
  sqlite3_file* file = nullptr;
  EXPECT_EQ(sqlite3_file_control(connection.Handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file), SQLITE_OK);
  return file;
}

void Take(SqliteConnection& holder, Held held) {
  holder.ExecuteScript("SELECT COUNT(*) FROM Settings;");  // maps the index
  auto* file = MainFile(holder);
  const int slots = held == Held::Rebuilding ? 8 : 1;
  ASSERT_EQ(file->pMethods->xShmLock(file, 0, slots, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE), SQLITE_OK);
  if (held != Held::Rebuilding) return;
  volatile void* region = nullptr;
  ASSERT_EQ(file->pMethods->xShmMap(file, 0, 32768, 0, &region), SQLITE_OK);
  std::memset(const_cast<void*>(region), 0, 96);  // both copies of the header
}

void Release(SqliteConnection& holder, Held held) {
  auto* file = MainFile(holder);
  const int slots = held == Held::Rebuilding ? 8 : 1;
  EXPECT_EQ(file->pMethods->xShmLock(file, 0, slots, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE), SQLITE_OK);
}

// What one request met: answered, or busy (with its codes), and how long it took.
struct Outcome {
  std::optional<DatabaseBusyException> busy;
  Clock::duration took{};
};

class DatabaseOwnLocksTest : public testing::WebDbTest {
 protected:
  void SetUp() override {
    WebDbTest::SetUp();
    Exec("PRAGMA journal_mode = WAL;");
    gate_ = std::make_shared<DatabaseWaitGate>(1, kBusyTimeout);
    pool_ = SqliteConnectionPool::Create(connection_string_, 4, gate_);
  }

  Outcome Timed(const std::function<void()>& request) {
    Outcome outcome;
    const auto began = Clock::now();
    try {
      request();
    } catch (const DatabaseBusyException& e) {
      outcome.busy = e;
    }
    outcome.took = Clock::now() - began;
    return outcome;
  }
  // A read that reaches the file (no answer kept on a fresh statement).
  Outcome Read() {
    return Timed([this] {
      auto connection = pool_->Rent();
      connection->Open();
      auto count = connection->Prepare("SELECT COUNT(*) FROM Settings");
      count->Step();
    });
  }
  Outcome Write(const std::string& value) {
    return Timed([&] {
      UnitOfWork uow(pool_->Rent());
      SettingsRepository(uow).Set("k", value);
    });
  }

  std::shared_ptr<DatabaseWaitGate> gate_;
  std::shared_ptr<SqliteConnectionPool> pool_;
};

TEST_F(DatabaseOwnLocksTest, ABusyIsTheServersOwnOnlyWhenOneOfItsConnectionsHoldsTheLock) {
  struct Case {
    const char* name;
    bool own;  // the holder is a connection of the gate
    Held held;
    std::optional<std::chrono::milliseconds> release_after;  // none: held past the busy time-out
  };
  const Case cases[] = {
      {"the server's own connection rebuilding the index", true, Held::Rebuilding, 200ms},
      {"the server's own connection writing outside the turn", true, Held::Writing, 200ms},
      {"the server's own connection rebuilding it past the busy time-out", true, Held::Rebuilding, {}},
      {"another connection rebuilding the index", false, Held::Rebuilding, {}},
      {"another connection writing", false, Held::Writing, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<SqliteConnection> holder;
    if (c.own) {
      holder = pool_->Rent();
      holder->Open();
    } else {
      holder = std::make_shared<SqliteConnection>(connection_string_);
      holder->Open();
    }
    Take(*holder, c.held);
    ASSERT_TRUE(gate_->TryEnter());  // no place left for anyone else
    // A read meets only a rebuilding; two writers at once stand in the turn's line.
    std::vector<std::future<Outcome>> requests;
    if (c.held == Held::Rebuilding)
      requests.push_back(std::async(std::launch::async, [&] { return Read(); }));
    for (const char* value : {"a", "b"})
      requests.push_back(std::async(std::launch::async, [&, value] { return Write(value); }));
    if (c.release_after) {
      std::this_thread::sleep_for(*c.release_after);
      Release(*holder, c.held);
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i == 0 && c.held == Held::Rebuilding ? "the read" : "a write");
      const auto outcome = requests[i].get();
      if (c.release_after) {
        EXPECT_FALSE(outcome.busy) << outcome.busy->what();
        continue;
      }
      ASSERT_TRUE(outcome.busy);
      EXPECT_EQ(outcome.busy->Holder(),
                c.own ? DatabaseLockHolder::OwnRequests : DatabaseLockHolder::Unknown);
      if (c.own)
        EXPECT_GE(outcome.took, kBusyTimeout - 50ms);  // waited its time-out, as for its own
      else
        EXPECT_LT(outcome.took, kBusyTimeout / 2);  // at once: no place to wait in
      if (i == 0 && c.held == Held::Rebuilding)
        EXPECT_EQ(outcome.busy->ExtendedErrorCode(), SQLITE_BUSY_RECOVERY);
    }
    gate_->Leave();
    if (!c.release_after) Release(*holder, c.held);
    holder.reset();
    // The database serves again, the index rebuilt where it was left invalid.
    const auto after = Write(c.name);
    EXPECT_FALSE(after.busy);
    EXPECT_EQ(Text("SELECT \"Value\" FROM Settings WHERE \"Key\" = 'k'"), c.name);
    EXPECT_FALSE(gate_->Writers().Held());
    EXPECT_EQ(gate_->Waiting(), 0u);
  }
}

}  // namespace
}  // namespace halvern::relay::web
