// A player's bearer token on the composed web host, checked on the head of
// an upload where the identity service's keys are already held: the upload
// is the player's own, not one of the anonymous bodies, so strangers who
// hold the anonymous share of the body budget do not turn it away (nor a
// game connect with a body). A token the head cannot check without the
// network (its key not yet fetched), that fails (a forged signature) or that
// lacks the game scope a game connect needs stays anonymous, and the head
// never waits on the identity service for it. Large uploads of players and
// strangers, with the shipped limits, leave an administrator's form, the
// PIN form and another player's upload answered as on a quiet server.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "host/Administrators.hpp"
#include "host/ComposedWebHost.hpp"
#include "identitystandin/StandInIdentity.hpp"
#include "support/RawHttp.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

constexpr const char* kPlayerAddress = "127.0.0.2";
constexpr const char* kPlayerSubject = "0e9f3a52-7c41-4b8d-a6d2-3f1e5b7c9d20";

class PlayerTokenOnHead : public test::ComposedWebHost {
 protected:
  // By default 1 MiB: the anonymous share 512 KiB, each address's and
  // account's 256 KiB; nothing kept for the forms, so that strangers'
  // uploads alone can fill the anonymous share.
  void StartWithStandIn(std::vector<std::pair<std::string, std::string>> limits = {
                            {"Web:Limits:BodyMemoryBudgetBytes", "1048576"},
                            {"Web:Limits:MaxSaveUploadBytes", "200000"},
                            {"Web:Limits:BodyBudgetPercentKeptForForms", "0"}}) {
    identity_ca_file_ = pki_.CaFile();
    limits.emplace_back("MasterServerUrl", identity_.Authority());
    Start(std::move(limits));
  }
  std::string PlayerToken(std::vector<std::string> scopes = {"gameserver:connect"},
                          const char* subject = kPlayerSubject) {
    halvern::test::TokenSpec spec;
    spec.subject = subject;
    spec.scopes = std::move(scopes);
    return identity_.MintPlayerToken(spec);
  }
  // The token with one character of its signature changed (all its bits used there).
  static std::string Forged(std::string token) {
    auto& flipped = token[token.size() - 10];
    flipped = flipped == 'A' ? 'B' : 'A';
    return token;
  }
  static constexpr const char* kSaveUpload = "PUT /api/save/PlayerSave";
  static constexpr const char* kGameConnect = "POST /api/game/connect";
  // The answer to a body's head (100 Continue, or a refusal).
  static int UploadHead(RawConnection& c, const std::string& token, std::size_t bytes,
                        const char* request = kSaveUpload) {
    if (!c.Send(std::string(request) + " HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + token +
                "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n"))
      return 0;
    auto r = c.ReadResponse(true, 10s);
    return r ? r->status : 0;
  }
  // The whole request from the player's address: the head's answer, then
  // (after 100 Continue) the body's.
  std::vector<int> Upload(const std::string& token, const char* request = kSaveUpload,
                          std::size_t bytes = 100'000) {
    RawConnection c("127.0.0.1", port_, kPlayerAddress);
    const std::string body(bytes, 's');
    auto fetches = identity_.Requests().size();
    const int head = UploadHead(c, token, body.size(), request);
    head_fetched_ = identity_.Requests().size() > fetches;
    if (head != 100) return {head};
    fetches = identity_.Requests().size();
    if (!c.Send(body)) return {head, 0};
    auto r = c.ReadResponse(false, 10s);
    last_upload_fetched_ = identity_.Requests().size() > fetches;
    return {head, r ? r->status : 0};
  }
  // The answer to the head of an anonymous PIN form: a head takes nothing
  // from the budget, so asking does not race the strangers' bodies.
  int PinFormHead() {
    RawConnection c("127.0.0.1", port_, kPlayerAddress);
    if (!c.Send("POST /api/setup/verify-pin HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
                "Expect: 100-continue\r\nContent-Length: 16\r\n\r\n"))
      return 0;
    auto r = c.ReadResponse(true, 10s);
    return r ? r->status : 0;
  }

  halvern::test::TestPki pki_;
  halvern::test::StandInIdentity identity_{pki_};
  bool head_fetched_ = false;         // the last upload's head asked the identity service
  bool last_upload_fetched_ = false;  // and its whole request did
};

TEST_F(PlayerTokenOnHead, CachedKeyChargesThePlayerNotTheAnonymousShare) {
  StartWithStandIn();
  const auto token = PlayerToken();

  // Nothing is cached yet: the head lets the token through without a fetch,
  // and the whole request fetches the keys and is served.
  EXPECT_EQ(Upload(token), (std::vector<int>{100, 204}));
  EXPECT_FALSE(head_fetched_);
  EXPECT_TRUE(last_upload_fetched_);
  ASSERT_GE(identity_.JwksRequests(), 1);
  ASSERT_EQ(PinFormHead(), 100);
  // A forged signature, with room in the anonymous share: a stranger's
  // upload on the head, refused once the whole request is checked.
  const std::string forged = Forged(token);
  EXPECT_EQ(Upload(forged), (std::vector<int>{100, 401}));

  // Strangers from two addresses hold the anonymous share: two uploads each
  // with tokens of their own that the head cannot check, all but their
  // last byte sent.
  constexpr std::size_t kHeld = 128 * 1024;
  std::vector<std::unique_ptr<RawConnection>> strangers;
  for (const char* address : {"127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 2; ++i) {
      auto& c = *strangers.emplace_back(std::make_unique<RawConnection>("127.0.0.1", port_, address));
      ASSERT_EQ(UploadHead(c, "stranger" + std::to_string(strangers.size()) + ".x.y", kHeld), 100);
      ASSERT_TRUE(c.Send(std::string(kHeld - 1, 'x')));
    }
  }
  // Once the server has read them, an anonymous body is refused.
  int pin = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       (pin = PinFormHead()) != 503 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(pin, 503);

  // The player's key is cached: the upload is the player's and is served,
  // checked on the head without asking the identity service again.
  const auto fetches = identity_.Requests().size();
  EXPECT_EQ(Upload(token), (std::vector<int>{100, 204}));
  EXPECT_EQ(identity_.Requests().size(), fetches);
  // So is a game connect that sends a body, its token checked for the game scope.
  EXPECT_EQ(Upload(token, kGameConnect, 1000), (std::vector<int>{100, 200}));
  EXPECT_EQ(identity_.Requests().size(), fetches);

  struct Case {
    const char* name;
    std::string token;
    const char* request;
  };
  const std::string unscoped = PlayerToken({});
  identity_.RotateKey();  // what is signed from now on needs a fetch
  const Case anonymous[] = {
      {"a forged signature", forged, kSaveUpload},
      {"a game connect without the game scope", unscoped, kGameConnect},
      {"a key not yet fetched", PlayerToken(), kSaveUpload},
  };
  for (const auto& k : anonymous) {
    RawConnection c("127.0.0.1", port_, kPlayerAddress);
    EXPECT_EQ(UploadHead(c, k.token, 1000, k.request), 503) << k.name;
    EXPECT_EQ(identity_.Requests().size(), fetches) << k.name << ": the head asked the identity service";
  }
}

TEST_F(PlayerTokenOnHead, LargeUploadsLeaveTheFormsAndAnotherUploadAnswered) {
  StartWithStandIn({});  // the shipped limits: a 64 MiB budget, uploads of 16 MiB
  const auto root = test::AdministratorCookie(root_);
  const auto player = PlayerToken();
  ASSERT_EQ(Upload(player), (std::vector<int>{100, 204}));  // the keys fetched
  // What an administrator's settings change, the PIN form and another
  // player's 1 MB upload are answered, from addresses of their own.
  int next_address = 30;
  const auto honest = [&] {
    const std::string json = "Content-Type: application/json\r\n";
    std::vector<int> answers;
    for (const auto& [method, target, fields, body] :
         {std::tuple{"PUT", "/api/admin/settings", json + root,
                     std::string(R"({"Key":"whitelist.enforced","Value":"false"})")},
          std::tuple{"POST", "/api/setup/verify-pin", json, std::string(R"({"Pin":"000000"})")},
          std::tuple{"PUT", "/api/save/PlayerSave", "Authorization: Bearer " + player + "\r\n",
                     std::string(1'000'000, 'o')}}) {
      RawConnection c("127.0.0.1", port_, "127.0.0." + std::to_string(next_address++));
      auto r = c.Request(method, target, fields, body);
      answers.push_back(r ? r->status : 0);
    }
    return answers;
  };
  const auto quiet = honest();
  ASSERT_EQ(quiet, (std::vector<int>{204, 409, 204}));

  constexpr std::size_t kDeclared = 16u << 20, kBurst = 16'700'000;
  const char* subjects[] = {"1a7c0e52-0000-4000-8000-000000000001", "1a7c0e52-0000-4000-8000-000000000002",
                            "1a7c0e52-0000-4000-8000-000000000003", "1a7c0e52-0000-4000-8000-000000000004"};
  auto token = [&](int i) { return PlayerToken({"gameserver:connect"}, subjects[i]); };
  struct Case {
    const char* name;
    std::vector<std::string> tokens;  // of the four uploads, each from an address of its own
  };
  const Case cases[] = {
      {"two players' tokens and two forged ones", {token(0), Forged(token(1)), token(2), Forged(token(3))}},
      {"four players' tokens", {token(0), token(1), token(2), token(3)}},
  };
  for (const auto& k : cases) {
    // Each upload sends what it may at once, then keeps above the body rate.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (const auto& t : k.tokens) {
      auto c =
          std::make_unique<RawConnection>("127.0.0.1", port_, "127.0.0." + std::to_string(next_address++));
      if (UploadHead(*c, t, kDeclared) != 100) continue;
      ASSERT_TRUE(c->Send(std::string(kBurst, 'a'))) << k.name;
      held.push_back(std::move(c));
      const auto bytes = held.size() * kDeclared;  // each grew to its declared length
      for (auto end = std::chrono::steady_clock::now() + 20s;
           web_->BodyBytesReserved() < bytes && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
      ASSERT_GE(web_->BodyBytesReserved(), bytes) << k.name;
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      while (!stop) {
        for (auto& c : held) c->Send(std::string(64, 'a'));  // 640 B/s each
        std::this_thread::sleep_for(100ms);
      }
    });
    EXPECT_EQ(honest(), quiet) << k.name;
    // Three of the largest uploads fit; a fourth would take what the others need.
    EXPECT_EQ(held.size(), 3u) << k.name;
    stop = true;
    trickle.join();
    held.clear();
    for (auto end = std::chrono::steady_clock::now() + 10s;
         web_->BodyBytesReserved() > 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(web_->BodyBytesReserved(), 0u) << k.name;
  }
}

}  // namespace
}  // namespace halvern::relay::web
