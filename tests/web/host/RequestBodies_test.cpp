// Request bodies in the composed web host: each route takes a body no
// larger than it needs and checks its sign-in on the head, both answered
// before the body is sent; bodies in flight share one memory budget, past
// which they are refused 503 with Retry-After, logged about once a second;
// honest requests within the limits are served as before.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TimedCommand.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "host/Administrators.hpp"
#include "host/ComposedWebHost.hpp"
#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

class RequestBodies : public test::ComposedWebHost {
 protected:
  // The "Cookie" line of an administrator's session: a superuser, or one
  // who holds only `permission`.
  std::string Administrator(std::string_view permission = {}) {
    return test::AdministratorCookie(root_, permission);
  }
};

std::string Head(const std::string& method, const std::string& target, const std::string& fields) {
  return method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + fields + "\r\n";
}

TEST_F(RequestBodies, AreRefusedOnTheHeadBeforeTheyAreSent) {
  Start();
  const auto helper = Administrator("players.manage");
  struct Case {
    const char* name;
    std::string head;
    int status;
    const char* challenge;  // the WWW-Authenticate field, when one is due
  };
  const std::string json = "Content-Type: application/json\r\n";
  const Case cases[] = {
      {"an anonymous PIN of 25 MB",
       Head("POST", "/api/setup/verify-pin", json + "Content-Length: 25000000\r\n"), 413, ""},
      {"a JSON form past its few KiB",
       Head("POST", "/api/setup/verify-pin", json + "Content-Length: 20000\r\n"), 413, ""},
      {"a body to a route of no route", Head("POST", "/api/nothing", "Content-Length: 25000000\r\n"), 413,
       ""},
      {"a save upload past its own limit", Head("PUT", "/api/save/WorldSave", "Content-Length: 17000000\r\n"),
       413, ""},
      {"a setting without a session", Head("PUT", "/api/admin/settings", json + "Content-Length: 2000\r\n"),
       401, ""},
      {"a save upload without credentials", Head("PUT", "/api/save/WorldSave", "Content-Length: 1000000\r\n"),
       401, ""},
      {"a game connect without a token", Head("POST", "/api/game/connect", "Content-Length: 2000\r\n"), 401,
       "Bearer"},
      {"a setting without the permission",
       Head("PUT", "/api/admin/settings", json + helper + "Content-Length: 2000\r\n"), 403, ""},
  };
  for (const auto& k : cases) {
    // Only the head is sent: the answer comes without the body.
    RawConnection c("127.0.0.1", port_);
    ASSERT_TRUE(c.Send(k.head)) << k.name;
    auto r = c.ReadResponse(false, 5s);
    if (!r) {
      ADD_FAILURE() << k.name << ": no answer before the body";
      continue;
    }
    EXPECT_EQ(r->status, k.status) << k.name;
    EXPECT_EQ(r->Header("www-authenticate"), k.challenge) << k.name;
    EXPECT_TRUE(c.WaitClosed(5s)) << k.name;
  }
  // A chunked body is refused once it grows past its route's limit, long
  // before the 8 MiB sent here (what the sockets between may buffer).
  RawConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send(Head("POST", "/api/setup/verify-pin", json + "Transfer-Encoding: chunked\r\n")));
  const std::string chunk = "1000\r\n" + std::string(0x1000, 'p') + "\r\n";
  for (std::size_t sent = 0; sent < (8u << 20) && !c.ReadUntil("\r\n\r\n", 1ms) && c.Send(chunk);)
    sent += 0x1000;
  auto r = c.ReadResponse(false, 10s);
  ASSERT_TRUE(r) << "no answer to the chunked body";
  EXPECT_EQ(r->status, 413);
}

TEST_F(RequestBodies, WithinTheirLimitsAreServed) {
  Start();
  const auto root = Administrator();
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string method, target, fields, body;
    int status;
  };
  const std::string save(1'000'000, 's');
  const Case cases[] = {
      {"a PIN once an administrator exists", "POST", "/api/setup/verify-pin", json, R"({"Pin":"000000"})",
       409},
      {"a setting with the right", "PUT", "/api/admin/settings", json + root,
       R"({"Key":"whitelist.enforced","Value":"false"})", 204},
      {"the world save from an administrator", "PUT", "/api/save/WorldSave", root, save, 204},
  };
  for (const auto& k : cases) {
    RawConnection c("127.0.0.1", port_);
    auto r = c.Request(k.method, k.target, k.fields, k.body);
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name;
  }
  // With "Expect: 100-continue" the head is admitted first, then the body is read.
  RawConnection c("127.0.0.1", port_);
  ASSERT_TRUE(
      c.Send(Head("PUT", "/api/save/WorldSave",
                  root + "Expect: 100-continue\r\nContent-Length: " + std::to_string(save.size()) + "\r\n")));
  ASSERT_TRUE(c.ReadUntil("100 Continue\r\n\r\n", 10s));
  c.Buffer().clear();
  ASSERT_TRUE(c.Send(save));
  auto r = c.ReadResponse(false, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  auto back = RawConnection("127.0.0.1", port_).Request("GET", "/api/save/WorldSave", root);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, save);
}

// The status curl got for `args` over HTTP/2 by prior knowledge (0: none).
int Http2Status(const std::string& args, const std::string& url) {
  const std::string cmd = "curl -s --max-time 20 --http2-prior-knowledge -o /dev/null -w '%{http_code}' " +
                          args + " '" + url + "' 2>/dev/null";
  return std::atoi(testsupport::RunCommand(cmd, 30s).output.c_str());
}

TEST_F(RequestBodies, OverHttp2AreAdmittedOnTheHeadAlike) {
  Start();
  const auto helper = Administrator("players.manage");
  const auto big = root_ / "big.json";
  std::ofstream(big) << std::string(25'000'000, ' ');
  const auto url = [this](const char* path) { return "http://127.0.0.1:" + std::to_string(port_) + path; };
  const std::string json = "-H 'Content-Type: application/json' ";
  const std::string helper_cookie = helper.substr(std::string("Cookie: ").size(), helper.size() - 10);
  struct Case {
    const char* name;
    std::string args;
    const char* method;
    const char* path;
    std::string cookie;
    int status;
  };
  const Case cases[] = {
      {"an anonymous PIN of 25 MB", json + "--data-binary @" + big.string(), "POST", "/api/setup/verify-pin",
       "", 413},
      {"a setting without a session", json + "-X PUT --data-binary '{}'", "PUT", "/api/admin/settings", "",
       401},
      {"a setting without the permission",
       json + "-H '" + helper.substr(0, helper.size() - 2) + "' -X PUT --data-binary '{}'", "PUT",
       "/api/admin/settings", helper_cookie, 403},
      {"a game connect without a token", "--data-binary '{}'", "POST", "/api/game/connect", "", 401},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(Http2Status(k.args, url(k.path)), k.status) << k.name;
    // The same head with a body that never comes: answered all the same,
    // so the answer is the head's, not one after the body.
    test::h2::RawH2 c(port_);
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", k.method},
        {":scheme", "http"},
        {":path", k.path},
        {":authority", "test"},
        {"content-type", "application/json"},
        {"content-length", k.status == 413 ? "25000000" : "2"}};
    if (!k.cookie.empty()) fields.emplace_back("cookie", k.cookie);
    c.Headers(1, test::h2::Block(fields), false);
    auto answer = c.Until(test::h2::kHeaders, 1, 5s);
    ASSERT_TRUE(answer) << k.name << ": no answer before the body";
    EXPECT_TRUE(answer->flags & test::h2::kEndStream) << k.name;
  }
}

// A save upload of `bytes` whose head the server admitted (it answered 100
// Continue), its body not yet sent; none when it was answered instead.
std::unique_ptr<RawConnection> AdmittedUpload(std::uint16_t port, const std::string& cookie,
                                              std::size_t bytes, int* refused_status = nullptr,
                                              std::string* retry_after = nullptr) {
  auto c = std::make_unique<RawConnection>("127.0.0.1", port);
  if (!c->Send(Head("PUT", "/api/save/WorldSave",
                    cookie + "Expect: 100-continue\r\nContent-Length: " + std::to_string(bytes) + "\r\n")))
    return nullptr;
  auto r = c->ReadResponse(true, 10s);
  if (!r) return nullptr;
  if (r->status == 100) return c;
  if (refused_status) *refused_status = r->status;
  if (retry_after) *retry_after = r->Header("retry-after");
  return nullptr;
}

TEST_F(RequestBodies, InFlightShareOneBudget) {
  // Room on disk for one upload of 1.2 MB at a time, not two; every share
  // the whole budget, so that one administrator may fill it (the shares are
  // BodyShares' to test).
  Start({{"Web:Limits:UploadDiskBudgetBytes", "2000000"},
         {"Web:Limits:MaxSaveUploadBytes", "2000000"},
         {"Web:Limits:BodyBudgetPercentPerAddress", "100"},
         {"Web:Limits:BodyBudgetPercentPerConnection", "100"},
         {"Web:Limits:BodyBudgetPercentPerAccount", "100"}});
  const auto root = Administrator();
  const auto other = Administrator("settings.manage");
  constexpr std::size_t kUpload = 1'200'000;
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  // An upload holds its whole length from its head, before any of it came.
  auto first = AdmittedUpload(port_, root, kUpload);
  ASSERT_TRUE(first);

  // Past the budget: refused at once, on the head, told when to come back.
  constexpr int kRefused = 40;
  const auto burst = std::chrono::steady_clock::now();
  for (int i = 0; i < kRefused; ++i) {
    int status = 0;
    std::string retry_after;
    EXPECT_FALSE(AdmittedUpload(port_, other, kUpload, &status, &retry_after)) << i;
    EXPECT_EQ(status, 503) << i;
    EXPECT_EQ(retry_after, "5") << i;
  }
  const auto burst_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - burst).count();
  std::int64_t lines = 0;
  for (const auto& record : capture.Records())
    if (record.message_template.rfind("Refused a request body of", 0) == 0) ++lines;
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, burst_seconds + 2);

  // A chunked upload holds the route's limit from its head: refused there.
  {
    RawConnection chunked("127.0.0.1", port_);
    ASSERT_TRUE(chunked.Send(Head("PUT", "/api/save/WorldSave", other + "Transfer-Encoding: chunked\r\n")));
    auto r = chunked.ReadResponse(true, 10s);
    ASSERT_TRUE(r) << "no answer to the chunked body";
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->Header("retry-after"), "5");
  }

  // The first is cut off part-way: its room is given back, so the next
  // fits, and once that finishes, the one after.
  ASSERT_TRUE(first->Send(std::string(kUpload / 2, 'a')));
  first.reset();
  for (const auto* account : {&other, &root}) {
    std::unique_ptr<RawConnection> again;
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         !again && std::chrono::steady_clock::now() < deadline;) {
      again = AdmittedUpload(port_, *account, kUpload);
      if (!again) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(again) << "the room of an upload that ended was kept";
    ASSERT_TRUE(again->Send(std::string(kUpload, 'c')));
    auto r = again->ReadResponse(false, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
  }
}

}  // namespace
}  // namespace halvern::relay::web
