// Fair shares of the composed web host's body budget: one address, one
// connection or one account holds no more than its share of what bodies in
// flight may hold, a trickled body holds what has come of it, not what it
// declared, and one account has one upload in flight while the budget is
// short (429, whatever its first holds); the honest requests of others (the
// PIN form, a settings change, an upload) are answered as if the others were
// not there. An upload limit no upload's share can hold is told at start.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halvern/logging/LogPipeline.hpp"
#include "host/Administrators.hpp"
#include "host/ComposedWebHost.hpp"
#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
namespace h2 = test::h2;

class BodyShares : public test::ComposedWebHost {};

constexpr const char* kHonestAddress = "127.0.0.2";

// What the honest requests of another address are answered (statuses, in order).
std::vector<int> HonestAnswers(std::uint16_t port, const std::string& root) {
  const std::string json = "Content-Type: application/json\r\n";
  struct Request {
    const char* method;
    const char* target;
    std::string fields, body;
  };
  const Request requests[] = {
      {"POST", "/api/setup/verify-pin", json, R"({"Pin":"000000"})"},
      {"PUT", "/api/admin/settings", json + root, R"({"Key":"whitelist.enforced","Value":"false"})"},
      {"PUT", "/api/save/WorldSave", root, std::string(200'000, 'u')},
  };
  std::vector<int> statuses;
  for (const auto& r : requests) {
    RawConnection c("127.0.0.1", port, kHonestAddress);
    auto answer = c.Request(r.method, r.target, r.fields, r.body);
    statuses.push_back(answer ? answer->status : 0);
  }
  return statuses;
}

// Waits until the server has read everything sent on `c` before now: it
// answers a PING only after the frames before it.
bool Settled(h2::RawH2& c) {
  c.Send(h2::FrameBytes(h2::kPing, 0, 0, std::string(8, 'p')));
  for (auto f = c.Next(10s); f; f = c.Next(10s)) {
    if (f->type == h2::kSettings && !(f->flags & h2::kAck))
      c.Send(h2::FrameBytes(h2::kSettings, h2::kAck, 0, ""));
    if (f->type == h2::kPing && (f->flags & h2::kAck)) return true;
  }
  return false;
}

TEST_F(BodyShares, OneAddressOverHttp2LeavesOthersAnswered) {
  // A small budget, so that a few connections show what 42 of 100 streams do to 64 MiB.
  Start({{"Web:Limits:BodyMemoryBudgetBytes", "1048576"}});
  const auto root = test::AdministratorCookie(root_);
  const auto quiet = HonestAnswers(port_, root);
  ASSERT_EQ(quiet, (std::vector<int>{409, 204, 204}));
  struct Attack {
    const char* name;
    std::size_t sent;  // of each stream's 16 KiB body
    bool address_share_full;
  };
  const Attack attacks[] = {
      // Before, the heads alone held 16 KiB each: the budget was full with a
      // few bytes a stream. Past a string's inline bytes, so that a body
      // which reserved its declared length at its first growth would show.
      {"16 bytes of each body", 16, false},
      // Bodies that did come hold what came, up to the address's share.
      {"all but the last byte of each body", 16383, true},
  };
  constexpr int kConnections = 2, kStreams = 50;
  for (const auto& attack : attacks) {
    logging::ScopedLogCapture capture(logging::LogLevel::Warning);
    std::vector<std::unique_ptr<h2::RawH2>> held;
    for (int c = 0; c < kConnections; ++c) {
      auto& peer = *held.emplace_back(std::make_unique<h2::RawH2>(port_));
      for (int i = 0; i < kStreams; ++i) {
        const auto id = static_cast<std::uint32_t>(2 * i + 1);
        peer.Headers(id,
                     h2::Block({{":method", "POST"},
                                {":scheme", "http"},
                                {":path", "/api/setup/verify-pin"},
                                {":authority", "test"},
                                {"content-type", "application/json"},
                                {"content-length", "16384"}}),
                     false);
        peer.Send(h2::FrameBytes(h2::kData, 0, id, std::string(attack.sent, '1')));
      }
      ASSERT_TRUE(Settled(peer)) << attack.name;
    }
    EXPECT_EQ(HonestAnswers(port_, root), quiet) << attack.name;
    bool address_refused = false;
    for (const auto& record : capture.Records())
      address_refused |= record.message.find("its address's bodies") != std::string::npos;
    EXPECT_EQ(address_refused, attack.address_share_full) << attack.name;
  }
}

// A save upload's head with a bearer token that is only looked at on the
// head (the body never completes, so it is never checked), answered 100
// Continue or refused; the status of that answer.
int UploadHead(RawConnection& c, const std::string& credentials, std::size_t bytes,
               std::string* retry_after) {
  if (!c.Send("PUT /api/save/WorldSave HTTP/1.1\r\nHost: test\r\n" + credentials +
              "Expect: 100-continue\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n"))
    return 0;
  auto r = c.ReadResponse(true, 10s);
  if (!r) return 0;
  if (retry_after) *retry_after = r->Header("retry-after");
  return r->status;
}

TEST_F(BodyShares, OneAccountsUploadsLeaveAnothersAnswered) {
  // Four uploads of 1 MiB are the whole budget, as four of 16 MiB are the default's.
  Start({{"Web:Limits:BodyMemoryBudgetBytes", "4194304"}, {"Web:Limits:MaxSaveUploadBytes", "1048576"}});
  const auto root = test::AdministratorCookie(root_);
  constexpr std::size_t kUpload = 1 << 20;
  const std::string honest(500'000, 'h');
  struct Case {
    const char* name;
    std::string player;  // a token of its own: the last case's uploads may still be going
    std::size_t sent;    // of the first upload's body
  };
  const Case cases[] = {
      {"trickled", "Authorization: Bearer one.player.token\r\n", 16},
      {"all but its last byte", "Authorization: Bearer another.player.token\r\n", kUpload - 1}};
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  for (const auto& k : cases) {
    // One upload in flight, holding what it sent; the next three of that
    // account are told to come back (429, even once the first fills the
    // account's share).
    std::vector<std::unique_ptr<RawConnection>> uploads;
    for (int i = 0; i < 4; ++i) {
      auto& c = *uploads.emplace_back(std::make_unique<RawConnection>("127.0.0.1", port_));
      std::string retry_after;
      const int status = UploadHead(c, k.player, kUpload, &retry_after);
      EXPECT_EQ(status, i == 0 ? 100 : 429) << k.name << " upload " << i;
      if (i > 0) {
        EXPECT_EQ(retry_after, "5") << k.name << " upload " << i;
        continue;
      }
      ASSERT_TRUE(c.Send(std::string(k.sent, 'p')));
      for (auto end = std::chrono::steady_clock::now() + 10s;
           web_->BodyBytesReserved() < k.sent && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
      ASSERT_GE(web_->BodyBytesReserved(), k.sent) << k.name;
    }
    // Another account's upload from another address is served.
    RawConnection other("127.0.0.1", port_, kHonestAddress);
    auto r = other.Request("PUT", "/api/save/WorldSave", root, honest);
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, 204) << k.name;
  }
  // Logged, once a second at most.
  int lines = 0;
  for (const auto& record : capture.Records())
    lines += record.message_template.rfind("Refused an upload of", 0) == 0;
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 2);
  // With room to spare an account may have two small uploads at once. From
  // an address of their own: the last case's upload, its connection just
  // closed, may still hold its address's share for a moment.
  RawConnection first("127.0.0.1", port_, "127.0.0.77"), second("127.0.0.1", port_, "127.0.0.77");
  ASSERT_EQ(UploadHead(first, root, honest.size(), nullptr), 100);
  ASSERT_EQ(UploadHead(second, root, honest.size(), nullptr), 100);
  for (auto* c : {&first, &second}) {
    ASSERT_TRUE(c->Send(honest));
    auto r = c->ReadResponse(false, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
  }
}

TEST_F(BodyShares, AnUploadLimitNoShareCanHoldIsToldAtStart) {
  // 4 MiB: an account's share 1 MiB.
  struct Case {
    const char* name;
    std::size_t limit;
    bool warned;
    int head;  // of an upload of the limit's length
  };
  const Case cases[] = {
      {"at the account's share", 1'048'576, false, 100},
      {"a byte past it", 1'048'577, true, 413},
  };
  std::string root;
  for (const auto& k : cases) {
    Compose({{"Web:Limits:BodyMemoryBudgetBytes", "4194304"},
             {"Web:Limits:MaxSaveUploadBytes", std::to_string(k.limit)}});
    logging::ScopedLogCapture capture(logging::LogLevel::Warning);
    web_->Start();
    if (root.empty()) root = test::AdministratorCookie(root_);
    bool warned = false;
    for (const auto& record : capture.Records())
      warned |= record.message.find("Web:Limits:MaxSaveUploadBytes") != std::string::npos &&
                record.message.find("Web:Limits:BodyBudgetPercentPerAccount") != std::string::npos;
    EXPECT_EQ(warned, k.warned) << k.name;
    RawConnection c("127.0.0.1", port_);
    EXPECT_EQ(UploadHead(c, root, k.limit, nullptr), k.head) << k.name;
    StopHost();
  }
}

}  // namespace
}  // namespace halvern::relay::web
