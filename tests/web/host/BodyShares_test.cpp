// Fair shares of the composed web host's budgets, of bodies in memory and
// of uploads on disk: one address, one connection or one account holds no
// more than its share, a trickled body holds of memory what has come of it,
// not what it declared, an upload holds its whole length on disk from its
// head, and one account has one upload in flight while the disk's budget is
// short (429); the honest requests of others (the PIN form, a settings
// change, an upload) are answered as if the others were not there. An
// upload limit no upload's share can hold is told at start.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "halvern/logging/LogPipeline.hpp"
#include "host/Administrators.hpp"
#include "host/ComposedWebHost.hpp"
#include "identitystandin/StandInIdentity.hpp"
#include "support/HeldUploads.hpp"
#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
namespace h2 = test::h2;

class BodyShares : public test::ComposedWebHost {
 protected:
  void StartWithStandIn(std::vector<std::pair<std::string, std::string>> settings) {
    identity_ca_file_ = pki_.CaFile();
    settings.emplace_back("MasterServerUrl", identity_.Authority());
    Start(std::move(settings));
  }
  // A player's "Authorization" line, its token checked on the head.
  std::string Bearer(int player) {
    char subject[64];
    std::snprintf(subject, sizeof subject, "2b8d1f63-0000-4000-8000-%012d", player);
    halvern::test::TokenSpec spec;
    spec.subject = subject;
    return "Authorization: Bearer " + identity_.MintPlayerToken(spec) + "\r\n";
  }
  std::uint64_t UploadBytesReserved() const { return web_->UploadBytesReserved(); }

  halvern::test::TestPki pki_;
  halvern::test::StandInIdentity identity_{pki_};
};

constexpr const char* kHonestAddress = "127.0.0.2";

// What the PIN form and an administrator's settings change of another
// address are answered.
std::vector<int> HonestForms(std::uint16_t port, const std::string& root) {
  const std::string json = "Content-Type: application/json\r\n";
  std::vector<int> statuses;
  for (const auto& [method, target, fields, body] :
       {std::tuple{"POST", "/api/setup/verify-pin", json, R"({"Pin":"000000"})"},
        std::tuple{"PUT", "/api/admin/settings", json + root,
                   R"({"Key":"whitelist.enforced","Value":"false"})"}}) {
    RawConnection c("127.0.0.1", port, kHonestAddress);
    auto answer = c.Request(method, target, fields, body);
    statuses.push_back(answer ? answer->status : 0);
  }
  return statuses;
}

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

// Uploads hold their whole length of the disk's budget from their heads,
// within the same shares: past one, an upload is refused on its head (a
// second of one account 429, others 503, both with Retry-After), the
// forms are answered all the same, and what a finished or cut upload held
// is free again at once.
TEST_F(BodyShares, UploadsPastTheirSharesOfTheDiskAreRefusedOnTheirHeads) {
  // 4 MiB of uploads on disk: an address's, a connection's and an
  // account's share 1 MiB, the largest upload.
  StartWithStandIn(
      {{"Web:Limits:UploadDiskBudgetBytes", "4194304"}, {"Web:Limits:MaxSaveUploadBytes", "1048576"}});
  const auto root = test::AdministratorCookie(root_);
  constexpr std::size_t kShare = 1u << 20;
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  struct Case {
    const char* name;
    int player;
    const char* address;
    std::size_t bytes;
    bool chunked;
    int head;
  };
  // In order, each beside the uploads admitted before it.
  const Case cases[] = {
      {"a whole share", 1, "127.0.0.11", kShare, false, 100},
      {"its account's second, from another address", 1, "127.0.0.12", 1, false, 429},
      {"another account's, from the first's address", 2, "127.0.0.11", 1, false, 503},
      {"a second account's whole share", 2, "127.0.0.13", kShare, false, 100},
      {"a third account's", 3, "127.0.0.14", kShare, false, 100},
      {"a fourth account's, the budget's last byte", 4, "127.0.0.15", kShare, false, 100},
      {"a fifth account's byte past the budget", 5, "127.0.0.16", 1, false, 503},
  };
  std::vector<std::unique_ptr<test::HeldUpload>> held;
  for (const auto& k : cases) {
    auto upload = std::make_unique<test::HeldUpload>(
        port_, test::HeldUpload::Options{test::Protocol::Http11, k.address, "/api/save/PlayerSave",
                                         Bearer(k.player), std::string(k.bytes, 'u'), k.chunked, true});
    EXPECT_EQ(upload->HeadAnswer(), k.head) << k.name;
    EXPECT_EQ(upload->RetryAfter(), k.head == 100 ? "" : "5") << k.name;
    if (k.head == 100) held.push_back(std::move(upload));
  }
  // Held whole from the heads, before a byte of the bodies came; in memory nothing.
  EXPECT_EQ(UploadBytesReserved(), 4 * kShare);
  EXPECT_EQ(web_->BodyBytesReserved(), 0u);
  held[1]->Cut();
  for (auto end = std::chrono::steady_clock::now() + 5s;
       UploadBytesReserved() > 3 * kShare && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(UploadBytesReserved(), 3 * kShare);
  // An upload without a length holds the route's limit from its head: one
  // byte held beside it leaves it no room.
  test::HeldUpload one_byte(
      port_, {test::Protocol::Http11, "127.0.0.17", "/api/save/PlayerSave", Bearer(6), "u", false, true});
  EXPECT_EQ(one_byte.HeadAnswer(), 100);
  test::HeldUpload chunked(
      port_, {test::Protocol::Http11, "127.0.0.20", "/api/save/PlayerSave", Bearer(8), "u", true, true});
  EXPECT_EQ(chunked.HeadAnswer(), 503);
  EXPECT_EQ(one_byte.Finish(), 204);
  // The forms of others are answered as ever.
  EXPECT_EQ(HonestForms(port_, root), (std::vector<int>{409, 204}));
  // What the others held is free once they are done: the first finishes,
  // the rest are cut.
  ASSERT_TRUE(held[0]->Send(kShare - 1));
  EXPECT_EQ(held[0]->Finish(), 204);
  held.clear();
  for (auto end = std::chrono::steady_clock::now() + 5s;
       UploadBytesReserved() > 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(UploadBytesReserved(), 0u);
  // With room to spare an account may have two small uploads at once.
  std::vector<std::unique_ptr<test::HeldUpload>> two;
  for (const char* address : {"127.0.0.18", "127.0.0.19"}) {
    two.push_back(std::make_unique<test::HeldUpload>(
        port_, test::HeldUpload::Options{test::Protocol::Http11, address, "/api/save/PlayerSave", Bearer(7),
                                         std::string(100'000, 's'), false, true}));
    EXPECT_EQ(two.back()->HeadAnswer(), 100) << address;
  }
  for (auto& upload : two) EXPECT_EQ(upload->Finish(), 204);
  // Each refusal is logged, once a second at most per kind, the disk's
  // budget named.
  int second_upload = 0, disk_full = 0;
  for (const auto& record : capture.Records()) {
    second_upload += record.message_template.rfind("Refused an upload of", 0) == 0;
    disk_full += record.message_template.rfind("Refused a request body", 0) == 0 &&
                 record.message.find("Web:Limits:UploadDiskBudgetBytes") != std::string::npos;
  }
  EXPECT_EQ(second_upload, 1);
  EXPECT_GE(disk_full, 1);
  EXPECT_LE(disk_full, 2);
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
    Compose({{"Web:Limits:UploadDiskBudgetBytes", "4194304"},
             {"Web:Limits:MaxSaveUploadBytes", std::to_string(k.limit)}});
    logging::ScopedLogCapture capture(logging::LogLevel::Warning);
    web_->Start();
    if (root.empty()) root = test::AdministratorCookie(root_);
    bool warned = false;
    for (const auto& record : capture.Records())
      warned |= record.message.find("Web:Limits:MaxSaveUploadBytes") != std::string::npos &&
                record.message.find("Web:Limits:BodyBudgetPercentPerAccount") != std::string::npos;
    EXPECT_EQ(warned, k.warned) << k.name;
    test::HeldUpload upload(port_, {test::Protocol::Http11, "", "/api/save/WorldSave", root,
                                    std::string(k.limit, 'u'), false, true});
    EXPECT_EQ(upload.HeadAnswer(), k.head) << k.name;
    StopHost();
  }
}

}  // namespace
}  // namespace halvern::relay::web
