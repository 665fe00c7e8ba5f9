// A player's bearer token on the composed web host, checked on the head of
// an upload where the identity service's keys are already held: the upload
// is the player's own, not one of the anonymous bodies, so strangers who
// hold the anonymous share of the body budget do not turn it away (nor a
// game connect with a body). A token the head cannot check without the
// network (its key not yet fetched), that fails (a forged signature) or that
// lacks the game scope a game connect needs stays anonymous, and the head
// never waits on the identity service for it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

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
  void StartWithStandIn() {
    identity_ca_file_ = pki_.CaFile();
    // 1 MiB: the anonymous share 512 KiB, each address's and account's 256 KiB.
    Start({{"MasterServerUrl", identity_.Authority()},
           {"Web:Limits:BodyMemoryBudgetBytes", "1048576"},
           {"Web:Limits:MaxSaveUploadBytes", "200000"}});
  }
  std::string PlayerToken(std::vector<std::string> scopes = {"gameserver:connect"}) {
    halvern::test::TokenSpec spec;
    spec.subject = kPlayerSubject;
    spec.scopes = std::move(scopes);
    return identity_.MintPlayerToken(spec);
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
  std::string forged = token;
  auto& flipped = forged[forged.size() - 10];  // within the signature, all its bits used
  flipped = flipped == 'A' ? 'B' : 'A';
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

}  // namespace
}  // namespace halvern::relay::web
