// The composed web host and the web database's lock. The server's own
// writers wait for each other in line: many connections writing a setting,
// or game clients taking their tickets, at once are all answered. Another
// connection holding the lock (as a backup or a database shell would):
// database requests are answered 503 with Retry-After, at once past the few
// that may wait, logged as one aggregated line; /ping, the card and the
// panel's files are served meanwhile; the database serves again once the
// lock goes. When the holder is one of the server's own requests, the line
// says so instead, whichever route waited. Right after a start, players'
// connects at once are all answered: the server's own connection keeps the
// database's write-ahead index, so no request finds it being rebuilt.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/web/data/GamePlayerRepository.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/data/SettingsRepository.hpp"
#include "halvern/web/data/SqliteConnection.hpp"
#include "halvern/web/data/UnitOfWork.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "host/ComposedWebHost.hpp"
#include "identitystandin/StandInIdentity.hpp"
#include "support/RawHttp.hpp"
#include "support/SessionCookie.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPlayer = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class DatabaseLock : public test::ComposedWebHost {
 protected:
  std::string ConnectionString() const { return WebOptions::DefaultConnectionString(root_); }
  // An administrator who may manage players and settings, one player they
  // can whitelist, and the cookie header of the administrator's session.
  std::string SeedAdminAndPlayer() {
    SqliteConnection connection(ConnectionString());
    UnitOfWork uow(connection);
    UserRepository users(uow);
    const std::vector<std::string> permissions{std::string(Permission::PlayersManage),
                                               std::string(Permission::SettingsManage)};
    const auto id = users.Insert("6f1c2b1e-0d5e-4a4f-9c1e-2b7a8e3d4c5f", "admin", std::nullopt, false);
    PermissionRepository(uow).SetPermissions(id, permissions);
    GamePlayerRepository(uow).Upsert(kPlayer, "player", std::nullopt);
    return test::SessionCookieHeader(root_ / "data", *users.GetById(id), permissions);
  }
};

std::string WhitelistTarget() { return std::string("/api/admin/game-players/") + kPlayer + "/whitelist"; }

// A write of the server's own: the route and the body it is sent with.
struct Write {
  const char* name;
  const char* method;
  std::string target;
  std::string body;
};

std::vector<Write> AdminWrites() {
  return {{"a whitelisting, in a transaction", "POST", WhitelistTarget(), ""},
          {"a setting, in autocommit", "PUT", "/api/admin/settings",
           R"({"key":"whitelist.enforced","value":"false"})"}};
}

int CountLines(const logging::ScopedLogCapture& capture, std::string_view start) {
  int n = 0;
  for (const auto& r : capture.Records()) n += r.message_template.rfind(start, 0) == 0;
  return n;
}
constexpr std::string_view kBusyOutside = "The web database is locked by another connection";
constexpr std::string_view kBusyOwn = "The web database is locked by this server's own requests";

std::optional<test::RawResponse> Call(std::uint16_t port, const std::string& method,
                                      const std::string& target, const std::string& headers = {},
                                      const std::string& body = {}, const std::string& source = {}) {
  test::RawConnection c("127.0.0.1", port, source);
  if (!c.Connected()) return std::nullopt;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + headers;
  if (method == "POST" || method == "PUT")
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!body.empty()) request += "Content-Type: application/json\r\n";
  if (!c.Send(request + "\r\n" + body)) return std::nullopt;
  return c.ReadResponse(false, 10s);
}
std::optional<test::RawResponse> Call(std::uint16_t port, const Write& write, const std::string& headers) {
  return Call(port, write.method, write.target, headers, write.body);
}

// Many connections of one administrator change a setting at once, more
// than the web threads: each write waits for the one before it, none is
// refused, and nothing is logged as busy.
TEST_F(DatabaseLock, TheServersOwnWritersWaitForEachOther) {
  Start({{"Web:Limits:Threads", "8"}});
  const auto cookie = SeedAdminAndPlayer();
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  constexpr int kConnections = 64, kRounds = 6;
  std::vector<std::future<std::vector<int>>> writers;
  std::atomic<int> ready{0};
  for (int i = 0; i < kConnections; ++i)
    writers.push_back(std::async(std::launch::async, [&, i] {
      ++ready;
      while (ready < kConnections) std::this_thread::yield();
      std::vector<int> statuses;
      for (int round = 0; round < kRounds; ++round) {
        const Write write{"setting", "PUT", "/api/admin/settings",
                          std::string(R"({"key":"whitelist.enforced","value":")") +
                              ((i + round) % 2 ? "true" : "false") + "\"}"};
        auto r = Call(port_, write, cookie);
        statuses.push_back(r ? r->status : 0);
      }
      return statuses;
    }));
  std::map<int, int> answers;
  for (auto& w : writers)
    for (int status : w.get()) ++answers[status];
  EXPECT_EQ(answers, (std::map<int, int>{{204, kConnections * kRounds}}));
  EXPECT_EQ(CountLines(capture, kBusyOutside), 0);
  EXPECT_EQ(CountLines(capture, kBusyOwn), 0);
}

// Game clients taking their tickets at once, each connect writing its
// player's row: all are answered with a ticket.
TEST_F(DatabaseLock, GameConnectsAtOnceAreAllAnswered) {
  halvern::test::TestPki pki;
  halvern::test::StandInIdentity identity(pki);
  identity_ca_file_ = pki.CaFile();
  Start({{"MasterServerUrl", identity.Authority()}, {"Web:Limits:Threads", "8"}});
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  constexpr int kPlayers = 64;
  std::vector<std::string> tokens;
  for (int i = 0; i < kPlayers; ++i) {
    halvern::test::TokenSpec spec;
    spec.subject = native::Guid::NewGuid().ToString();
    spec.name = "Player " + std::to_string(i);
    tokens.push_back(identity.MintPlayerToken(spec));
  }
  std::atomic<int> ready{0};
  std::vector<std::future<int>> connects;
  for (int i = 0; i < kPlayers; ++i)
    connects.push_back(std::async(std::launch::async, [&, i] {
      ++ready;
      while (ready < kPlayers) std::this_thread::yield();
      // Each from an address of its own, as players are (the connect limit is per address).
      auto r = Call(port_, "POST", "/api/game/connect", "Authorization: Bearer " + tokens[i] + "\r\n", {},
                    "127.0.0." + std::to_string(10 + i));
      return !r ? 0 : r->status == 200 && r->body.find("\"ticket\"") == std::string::npos ? -1 : r->status;
    }));
  std::map<int, int> answers;
  for (auto& c : connects) ++answers[c.get()];
  EXPECT_EQ(answers, (std::map<int, int>{{200, kPlayers}}));
  EXPECT_EQ(CountLines(capture, kBusyOutside), 0);
  EXPECT_EQ(CountLines(capture, kBusyOwn), 0);
  SqliteConnection connection(ConnectionString());
  connection.Open();
  auto count = connection.Prepare("SELECT COUNT(*) FROM GamePlayers");
  ASSERT_TRUE(count->Step());
  EXPECT_EQ(count->GetInt64(0), kPlayers);
}

// The server holds the database open from its start to its stop: a
// connection that opens and closes it meanwhile is never the last one, so
// the write-ahead index stays (SQLite removes it, and the log, with the last
// connection, and the next one to open rebuilds it). The stop closes the
// held connection last, which leaves neither behind.
TEST_F(DatabaseLock, TheServerHoldsTheDatabaseFromItsStartToItsStop) {
  const auto file = (root_ / "data" / "web.db").string();
  for (int start = 0; start < 2; ++start) {
    Start();
    {
      SqliteConnection connection(ConnectionString());
      connection.Open();
      connection.ExecuteScript("SELECT COUNT(*) FROM Settings;");
    }
    EXPECT_TRUE(std::filesystem::exists(file + "-shm")) << start;
    StopHost();
    EXPECT_FALSE(std::filesystem::exists(file + "-shm")) << start;
    EXPECT_FALSE(std::filesystem::exists(file + "-wal")) << start;
  }
}

// Leaves a large write-ahead log that the next connection to open the
// database after every other closed must read whole to rebuild its index:
// meanwhile other connections find the database busy (recovering).
void LeaveALargeLog(const std::string& connection_string) {
  SqliteConnection connection(connection_string);
  connection.Open();
  ASSERT_EQ(sqlite3_db_config(connection.Handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  connection.ExecuteScript(
      "PRAGMA wal_autocheckpoint = 0;"
      "CREATE TABLE IF NOT EXISTS Ballast (Id INTEGER PRIMARY KEY, Bytes BLOB);"
      "INSERT OR REPLACE INTO Ballast VALUES (1, zeroblob(48 * 1024 * 1024));");
}

// Players whose clients reconnect together right after a start: their
// tokens wait for the identity keys, which come late, then all connects
// write their tickets at once, with no retry, on several fresh starts. The
// log left before each burst would be read whole by a connection that
// opened the database after all others closed; the server's own connection
// held from its start keeps the index, so every connect is answered.
TEST_F(DatabaseLock, ConnectsAtOnceRightAfterAStartAreAllAnswered) {
  halvern::test::TestPki pki;
  halvern::test::StandInIdentity identity(pki);
  identity_ca_file_ = pki.CaFile();
  identity_keys_ahead_ = false;  // the tokens' checks fetch the keys
  identity.SetKeySetDelay(300ms);
  constexpr int kStarts = 4, kPlayers = 12;
  std::map<int, int> answers;
  int busy_lines = 0;
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    // A time-out long enough for the log's checkpoint on a loaded machine:
    // what is measured is that no connect is turned away at once.
    Start({{"MasterServerUrl", identity.Authority()},
           {"Web:Limits:Threads", "4"},
           {"Web:Limits:DatabaseBusyTimeoutMilliseconds", "10000"}});
    LeaveALargeLog(ConnectionString());
    logging::ScopedLogCapture capture(logging::LogLevel::Warning);
    std::vector<std::string> tokens;
    for (int i = 0; i < kPlayers; ++i) {
      halvern::test::TokenSpec spec;
      spec.subject = native::Guid::NewGuid().ToString();
      spec.name = "Player " + std::to_string(i);
      tokens.push_back(identity.MintPlayerToken(spec));
    }
    std::atomic<int> ready{0};
    std::vector<std::future<int>> connects;
    for (int i = 0; i < kPlayers; ++i)
      connects.push_back(std::async(std::launch::async, [&, i] {
        ++ready;
        while (ready < kPlayers) std::this_thread::yield();
        auto r = Call(port_, "POST", "/api/game/connect", "Authorization: Bearer " + tokens[i] + "\r\n", {},
                      "127.0.0." + std::to_string(10 + i));
        return !r ? 0 : r->status == 200 && r->body.find("\"ticket\"") == std::string::npos ? -1 : r->status;
      }));
    for (auto& c : connects) ++answers[c.get()];
    busy_lines += CountLines(capture, kBusyOutside) + CountLines(capture, kBusyOwn);
    StopHost();
  }
  EXPECT_EQ(answers, (std::map<int, int>{{200, kStarts * kPlayers}}));
  EXPECT_EQ(busy_lines, 0);
}

// Another program holds the lock, whether it writes already (EXCLUSIVE) or
// is about to (IMMEDIATE): the server's writers wait a bounded time, the
// ones past the gate's places not at all, and the line names no request of
// the server's own.
TEST_F(DatabaseLock, HeldByAnotherConnectionTakesNeitherThreadsNorTheOtherRoutes) {
  Start({{"Web:Limits:Threads", "4"}, {"Web:Limits:DatabaseBusyTimeoutMilliseconds", "1000"}});
  const auto cookie = SeedAdminAndPlayer();
  const auto writes = AdminWrites();
  // The writes the busy lines stand for: theirs and those they left out (a
  // holder's first line counts the last ones of the holder before).
  std::uint64_t counted = 0;
  for (const char* begin : {"BEGIN EXCLUSIVE;", "BEGIN IMMEDIATE;"}) {
    SCOPED_TRACE(begin);
    SqliteConnection holder(ConnectionString());
    holder.Open();
    holder.ExecuteScript(begin);
    logging::ScopedLogCapture capture(logging::LogLevel::Warning);

    // Writes that need the lock, more than the web threads.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::future<std::optional<test::RawResponse>>> answers;
    for (int i = 0; i < 16; ++i)
      answers.push_back(
          std::async(std::launch::async, [&, i] { return Call(port_, writes[i % 2], cookie); }));
    // Meanwhile the routes that need no database answer (each within the
    // client's 10 s; a web thread waits for the lock 1 s at most).
    for (const auto& [target, status] : std::vector<std::pair<std::string, int>>{
             {"/ping", 200}, {"/api/card", 404}, {"/index.html", 200}, {"/ping", 200}}) {
      auto r = Call(port_, "GET", target);
      ASSERT_TRUE(r) << target;
      EXPECT_EQ(r->status, status) << target;
    }
    for (auto& w : answers) {
      auto r = w.get();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 503);
      EXPECT_EQ(r->Header("retry-after"), "1");
      EXPECT_EQ(r->body, R"({"Code":"Database.Busy"})");
    }
    // No write waited more than its busy time-out, however long its line.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    int busy_lines = 0;
    for (const auto& r : capture.Records()) {
      EXPECT_EQ(r.message_template.find("An unhandled exception"), std::string::npos);
      EXPECT_EQ(r.message_template.find("own requests"), std::string::npos) << r.message;
      if (r.message_template.find(kBusyOutside) != 0) continue;
      ++busy_lines;
      ++counted;
      if (auto left_out = r.Find("LeftOut")) counted += std::get<std::uint64_t>(*left_out);
    }
    EXPECT_GE(busy_lines, 1);
    EXPECT_LE(busy_lines, 10);  // one a second, with the count of those left out

    holder.ExecuteScript("ROLLBACK;");
    for (const auto& write : writes) {
      auto after = Call(port_, write, cookie);
      ASSERT_TRUE(after) << write.name;
      EXPECT_EQ(after->status, 204) << write.name;
    }
    // A wait that ran out keeps new waits away for one busy time-out; the
    // next holder meets writers that may wait again.
    std::this_thread::sleep_for(1s);
  }
  EXPECT_LE(counted, 32u);
}

// A request of the server's own holds its transaction: every kind of write
// that waits behind it is answered 503 once its time-out has passed, and the
// line says whose the lock was.
TEST_F(DatabaseLock, HeldByTheServersOwnRequestIsNamedSo) {
  Start({{"Web:Limits:Threads", "4"}, {"Web:Limits:DatabaseBusyTimeoutMilliseconds", "300"}});
  const auto cookie = SeedAdminAndPlayer();

  for (const auto& write : AdminWrites()) {
    SCOPED_TRACE(write.name);
    auto request = web_->Services()->CreateScope();
    auto uow = request->GetRequired<IUnitOfWork>();
    uow->BeginTransaction();
    SettingsRepository(*uow).Set("held", "by a request");
    logging::ScopedLogCapture capture(logging::LogLevel::Warning);

    std::vector<std::future<std::optional<test::RawResponse>>> answers;
    for (int i = 0; i < 6; ++i)
      answers.push_back(std::async(std::launch::async, [&] { return Call(port_, write, cookie); }));
    for (auto& w : answers) {
      auto r = w.get();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 503);
      EXPECT_EQ(r->body, R"({"Code":"Database.Busy"})");
    }
    for (const auto& r : capture.Records())
      EXPECT_EQ(r.message_template.find("another connection"), std::string::npos) << r.message;
    const int own_lines =
        CountLines(capture,
                   "The web database is locked by this server's own requests (another web request was "
                   "writing to it), so {Method} {Path} was answered 503: {Error}");
    EXPECT_GE(own_lines, 1);
    EXPECT_LE(own_lines, 6);

    uow->Rollback();
    auto after = Call(port_, write, cookie);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 204);
    // The busy line is one a second: the next route's gets its own.
    std::this_thread::sleep_for(1s);
  }
}

}  // namespace
}  // namespace halvern::relay::web
