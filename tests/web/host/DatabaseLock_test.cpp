// The composed web host while another connection holds the web database
// under BEGIN EXCLUSIVE (as a backup or a database shell would): database
// requests are answered 503 with Retry-After, at once past the few that may
// wait, logged as one aggregated line; /ping, the card and the panel's files
// are served meanwhile; the database serves again once the lock goes. When
// the holder is one of the server's own requests, the line says so instead.
#include <gtest/gtest.h>

#include <future>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/web/data/GamePlayerRepository.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/data/SettingsRepository.hpp"
#include "halvern/web/data/SqliteConnection.hpp"
#include "halvern/web/data/UnitOfWork.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "host/ComposedWebHost.hpp"
#include "support/RawHttp.hpp"
#include "support/SessionCookie.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;

class DatabaseLock : public test::ComposedWebHost {
 protected:
  std::string ConnectionString() const { return WebOptions::DefaultConnectionString(root_); }
  // An administrator who may manage players, one player they can whitelist,
  // and the cookie header of the administrator's session.
  std::string SeedAdminAndPlayer() {
    SqliteConnection connection(ConnectionString());
    UnitOfWork uow(connection);
    UserRepository users(uow);
    const std::vector<std::string> permissions{std::string(Permission::PlayersManage)};
    const auto id = users.Insert("6f1c2b1e-0d5e-4a4f-9c1e-2b7a8e3d4c5f", "admin", std::nullopt, false);
    PermissionRepository(uow).SetPermissions(id, permissions);
    GamePlayerRepository(uow).Upsert(kPlayer, "player", std::nullopt);
    return test::SessionCookieHeader(root_ / "data", *users.GetById(id), permissions);
  }
  static constexpr const char* kPlayer = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
};

std::optional<test::RawResponse> Call(std::uint16_t port, const std::string& method,
                                      const std::string& target, const std::string& headers = {}) {
  test::RawConnection c("127.0.0.1", port);
  if (!c.Connected()) return std::nullopt;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + headers;
  if (method == "POST") request += "Content-Length: 0\r\n";
  if (!c.Send(request + "\r\n")) return std::nullopt;
  return c.ReadResponse(false, 10s);
}

TEST_F(DatabaseLock, HeldByAnotherConnectionTakesNeitherThreadsNorTheOtherRoutes) {
  Start({{"Web:Limits:Threads", "4"}});
  const auto cookie = SeedAdminAndPlayer();
  const std::string whitelist = std::string("/api/admin/game-players/") + kPlayer + "/whitelist";

  SqliteConnection holder(ConnectionString());
  holder.Open();
  holder.ExecuteScript("BEGIN EXCLUSIVE;");
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);

  // Writes that need the lock, more than the web threads.
  std::vector<std::future<std::optional<test::RawResponse>>> writes;
  for (int i = 0; i < 16; ++i)
    writes.push_back(std::async(std::launch::async, [&] { return Call(port_, "POST", whitelist, cookie); }));
  // Meanwhile the routes that need no database answer (each within the
  // client's 10 s; a web thread waits for the lock 2 s at most).
  for (const auto& [target, status] : std::vector<std::pair<std::string, int>>{
           {"/ping", 200}, {"/api/card", 404}, {"/index.html", 200}, {"/ping", 200}}) {
    auto r = Call(port_, "GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, status) << target;
  }
  for (auto& w : writes) {
    auto r = w.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->Header("retry-after"), "2");
    EXPECT_EQ(r->body, R"({"Code":"Database.Busy"})");
  }
  int busy_lines = 0;
  std::uint64_t counted = 0;
  for (const auto& r : capture.Records()) {
    EXPECT_EQ(r.message_template.find("An unhandled exception"), std::string::npos);
    EXPECT_EQ(r.message_template.find("own requests"), std::string::npos) << r.message;
    if (r.message_template.find("The web database is locked by another connection") != 0) continue;
    ++busy_lines;
    ++counted;
    if (auto left_out = r.Find("LeftOut")) counted += std::get<std::uint64_t>(*left_out);
  }
  EXPECT_GE(busy_lines, 1);
  EXPECT_LE(busy_lines, 10);  // one a second, with the count of those left out
  EXPECT_LE(counted, 16u);

  holder.ExecuteScript("ROLLBACK;");
  auto after = Call(port_, "POST", whitelist, cookie);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 204);
}

TEST_F(DatabaseLock, HeldByTheServersOwnRequestIsNamedSo) {
  Start({{"Web:Limits:Threads", "4"}, {"Web:Limits:DatabaseBusyTimeoutMilliseconds", "300"}});
  const auto cookie = SeedAdminAndPlayer();
  const std::string whitelist = std::string("/api/admin/game-players/") + kPlayer + "/whitelist";

  // A request of the server's own, in the middle of its transaction.
  auto request = web_->Services()->CreateScope();
  auto uow = request->GetRequired<IUnitOfWork>();
  uow->BeginTransaction();
  SettingsRepository(*uow).Set("held", "by a request");
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);

  std::vector<std::future<std::optional<test::RawResponse>>> writes;
  for (int i = 0; i < 6; ++i)
    writes.push_back(std::async(std::launch::async, [&] { return Call(port_, "POST", whitelist, cookie); }));
  for (auto& w : writes) {
    auto r = w.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, R"({"Code":"Database.Busy"})");
  }
  int own_lines = 0;
  for (const auto& r : capture.Records()) {
    EXPECT_EQ(r.message_template.find("another connection"), std::string::npos) << r.message;
    own_lines += r.message_template.rfind(
                     "The web database is locked by this server's own requests (another web request was "
                     "writing to it), so {Method} {Path} was answered 503: {Error}",
                     0) == 0;
  }
  EXPECT_GE(own_lines, 1);
  EXPECT_LE(own_lines, 6);

  uow->Rollback();
  auto after = Call(port_, "POST", whitelist, cookie);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 204);
}

}  // namespace
}  // namespace halvern::relay::web
