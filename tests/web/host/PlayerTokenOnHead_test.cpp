// A player's bearer token on the composed web host, judged on the head of
// an upload from the server's first request: the identity service's keys
// are fetched at start, before anything is served. A valid token makes the
// upload the player's; a forged one is refused on the head (401), the body
// unread. While the identity service gives no keys, a player's upload is
// told to come back on its head (503 with Retry-After), not taken for a
// stranger's, and the others' forms and uploads are answered as ever. A
// token of a key the server has not fetched yet (the service turned its
// key) nudges a fetch from its head, and is told to come back meanwhile,
// and for as long as the service is down after the turn.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FreePorts.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/web/auth/IdentityAuthority.hpp"
#include "halvern/web/content/ContentEndpoints.hpp"
#include "host/Administrators.hpp"
#include "host/ComposedWebHost.hpp"
#include "identitystandin/StandInIdentity.hpp"
#include "support/H2Answer.hpp"
#include "support/PacedTransfers.hpp"
#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

constexpr const char* kPlayerAddress = "127.0.0.2";
constexpr const char* kPlayerSubject = "0e9f3a52-7c41-4b8d-a6d2-3f1e5b7c9d20";

class PlayerTokenOnHead : public test::ComposedWebHost {
 protected:
  // `authority` empty: the stand-in's. The identity authority's time is
  // `ahead_` past the system's; its key set's fetches fail while
  // `keys_refused_` (counted in `key_fetches_`, begun and done), and every
  // exchange while `service_down_`.
  void StartWith(std::string authority = {}, std::vector<std::pair<std::string, std::string>> more = {}) {
    identity_ca_file_ = pki_.CaFile();
    identity_clock_ = [ahead = ahead_] { return std::chrono::system_clock::now() + ahead->load(); };
    identity_wrap_ = [refused = keys_refused_, down = service_down_,
                      fetches = key_fetches_](IdentityHttp http) -> IdentityHttp {
      return [http = std::move(http), refused, down, fetches](const IdentityHttpRequest& request) {
        if (request.url.find("/jwks") == std::string::npos) {
          if (*down) throw std::runtime_error("the identity service is down");
          return http(request);
        }
        ++fetches->begun;
        struct Done {
          std::atomic<int>& done;
          ~Done() { ++done; }
        } done{fetches->done};
        if (*refused || *down) throw std::runtime_error("the key set cannot be had");
        return http(request);
      };
    };
    more.emplace_back("MasterServerUrl", authority.empty() ? identity_.Authority() : authority);
    Start(std::move(more));
  }
  // Whether the host's identity authority judges `token` from what it holds.
  bool Judged(const std::string& token) {
    auto authority = web_->Services()->GetRequired<IdentityAuthority>();
    auto v = authority->TryValidateCached(token, "gameserver-api", authority->Authority());
    return v && v->Ok();
  }
  // Waits until `done`, at most `most`.
  template <class Done>
  static bool WaitFor(Done done, std::chrono::milliseconds most) {
    for (const auto end = std::chrono::steady_clock::now() + most; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms))
      if (done()) return true;
    return done();
  }
  std::string PlayerToken(std::vector<std::string> scopes = {"gameserver:connect"}) {
    halvern::test::TokenSpec spec;
    spec.subject = kPlayerSubject;
    spec.scopes = std::move(scopes);
    return identity_.MintPlayerToken(spec);
  }
  // The token with one character of its signature changed (all its bits used there).
  static std::string Forged(std::string token) {
    auto& flipped = token[token.size() - 10];
    flipped = flipped == 'A' ? 'B' : 'A';
    return token;
  }
  struct Answers {
    int head = 0;   // 100 Continue, or the refusal
    int whole = 0;  // after 100 Continue, the upload's answer
    std::string retry_after;
    bool fetched = false;  // the identity service was asked meanwhile
  };
  // A save upload from the player's address, the head first.
  Answers Upload(const std::string& credentials, const char* save = "PlayerSave",
                 std::size_t bytes = 100'000) {
    Answers a;
    const auto fetches = identity_.Requests().size();
    RawConnection c("127.0.0.1", port_, kPlayerAddress);
    if (!c.Send(std::string("PUT /api/save/") + save + " HTTP/1.1\r\nHost: test\r\n" + credentials +
                "Expect: 100-continue\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n"))
      return a;
    auto r = c.ReadResponse(true, 10s);
    if (r) a.head = r->status, a.retry_after = r->Header("retry-after");
    if (a.head == 100 && c.Send(std::string(bytes, 's'))) {
      auto done = c.ReadResponse(false, 10s);
      a.whole = done ? done->status : 0;
    }
    a.fetched = identity_.Requests().size() > fetches;
    return a;
  }
  static std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }
  // The player's save, for its downloads.
  void WritePlayerSave() {
    const auto folder = root_ / "saves" / "players";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / SaveEndpoints::GetPlayerSaveFileName(*native::Guid::TryParse(kPlayerSubject)),
                  std::ios::binary)
        << "saved";
  }
  // The player's upload with `token` is told on its head to come back
  // (503, Retry-After: 5), over HTTP/1.1 and HTTP/2.
  void ExpectToldToComeBack(const std::string& token) {
    const auto one = Upload(Bearer(token));
    EXPECT_EQ(one.head, 503) << "HTTP/1.1";
    EXPECT_EQ(one.retry_after, "5") << "HTTP/1.1";
    auto c = test::H2Connection(port_, 1u << 20, kPlayerAddress);
    auto head = test::H2Head("PUT", "/api/save/PlayerSave", "", 100'000);
    head.emplace_back("authorization", "Bearer " + token);
    c->Headers(1, test::h2::Block(head), false);
    test::h2::FieldReader reader;
    const auto two = test::h2::ReadAnswer(*c, reader, 1, 10s);
    EXPECT_EQ(two.Field(":status"), "503") << "HTTP/2";
    EXPECT_EQ(two.Field("retry-after"), "5") << "HTTP/2";
  }

  halvern::test::TestPki pki_;
  halvern::test::StandInIdentity identity_{pki_};
  std::shared_ptr<std::atomic<std::chrono::system_clock::duration>> ahead_ =
      std::make_shared<std::atomic<std::chrono::system_clock::duration>>(
          std::chrono::system_clock::duration{});
  std::shared_ptr<std::atomic<bool>> keys_refused_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> service_down_ = std::make_shared<std::atomic<bool>>(false);
  struct Fetches {
    std::atomic<int> begun{0}, done{0};
  };
  std::shared_ptr<Fetches> key_fetches_ = std::make_shared<Fetches>();
};

TEST_F(PlayerTokenOnHead, KeysFetchedAtStartJudgeTheFirstUpload) {
  StartWith();
  ASSERT_GE(identity_.JwksRequests(), 1) << "no keys fetched at start";
  const auto token = PlayerToken();
  // The first request of all is judged on its head, without a fetch.
  auto first = Upload(Bearer(token));
  EXPECT_EQ(first.head, 100);
  EXPECT_EQ(first.whole, 204);
  EXPECT_FALSE(first.fetched);
  // A forged signature is refused before its body is read.
  auto forged = Upload(Bearer(Forged(token)));
  EXPECT_EQ(forged.head, 401);
  EXPECT_FALSE(forged.fetched);
  // A genuine token without the game scope takes no save, nor a file for one.
  auto unscoped = Upload(Bearer(PlayerToken({})));
  EXPECT_EQ(unscoped.head, 403);
  EXPECT_EQ(unscoped.whole, 0);

  EXPECT_EQ(Upload(Bearer(token)).whole, 204);
}

// A folder for the players' saves that cannot be made (a file has its
// name) is the server's fault, not a busy one: answered 500 on the head,
// with a line that says why.
TEST_F(PlayerTokenOnHead, AnUploadWhoseFolderCannotBeMadeIsAnswered500AndLogged) {
  StartWith();
  std::filesystem::create_directories(root_ / "saves");
  std::ofstream(root_ / "saves" / "players") << "not a folder";
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  const auto a = Upload(Bearer(PlayerToken()));
  EXPECT_EQ(a.head, 500);
  EXPECT_EQ(a.retry_after, "");
  bool logged = false;
  for (const auto& r : capture.Records())
    logged = logged || r.message_template.rfind("Could not make the file for an upload", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(PlayerTokenOnHead, WhileTheKeysCannotBeHadPlayersComeBackAndOthersAreServed) {
  // An identity service that refuses every connection.
  StartWith("https://127.0.0.1:" + std::to_string(testsupport::FreeTcpAndUdpPort()));
  const auto root = test::AdministratorCookie(root_);
  for (int i = 0; i < 3; ++i) {
    auto player = Upload(Bearer(PlayerToken()));
    EXPECT_EQ(player.head, 503) << i;
    EXPECT_EQ(player.retry_after, "5") << i;
  }
  // Not charged to the anonymous forms, nor to others' uploads.
  RawConnection pin("127.0.0.1", port_, "127.0.0.3");
  auto r = pin.Request("POST", "/api/setup/verify-pin", "Content-Type: application/json\r\n",
                       R"({"Pin":"000000"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(Upload(root, "WorldSave").whole, 204);
}

// The service turned its key and the key set's minute since the last fetch
// has passed: a token of the new key cannot be judged on the head. Its
// upload is told to come back (503, Retry-After: 5) and the head nudges
// the refresher, which fetches the key set now rather than at its next
// turn; the player's retry is judged on its head and written, with no
// fetch of its own.
TEST_F(PlayerTokenOnHead, ATokenOfAnUnknownKeyNudgesAFetchAndItsRetryPasses) {
  StartWith();
  const auto fetched = identity_.JwksRequests();
  identity_.RotateKey();
  *ahead_ = IdentityAuthority::kKeyRefreshInterval + 1s;
  const auto token = PlayerToken();
  const auto first = Upload(Bearer(token));
  EXPECT_EQ(first.head, 503);
  EXPECT_EQ(first.retry_after, "5");
  EXPECT_TRUE(WaitFor([&] { return identity_.JwksRequests() > fetched; }, 5s)) << "no fetch after the head";
  ASSERT_TRUE(WaitFor([&] { return Judged(token); }, 10s)) << "the new key never came";
  const auto retry = Upload(Bearer(token));
  EXPECT_EQ(retry.head, 100);
  EXPECT_EQ(retry.whole, 204);
  EXPECT_FALSE(retry.fetched);
}

// A player's requests whose token needs the key set fetched (its key
// turned), while that fetch is under way or after it failed. No web thread
// waits on the service (two of them; a ping meanwhile is answered at once):
// an upload's head is answered at once, 503 with Retry-After: 5 over
// HTTP/1.1 and HTTP/2 (never 401, as if the token were bad), holding no
// room; a download waits off the web threads and is answered once the
// keys come (or 401 once they cannot). When the keys come, the upload's
// retry is the player's and written.
TEST_F(PlayerTokenOnHead, AnUploadWhoseKeyIsBeingFetchedIsToldToComeBackWithoutAThread) {
  struct Case {
    const char* name;
    bool refused;  // the fetch fails (else it takes kFetch)
    int download;  // the download's status meanwhile
  };
  constexpr auto kFetch = 3s;
  const Case cases[] = {{"the fetch under way", false, 200}, {"the fetch failed", true, 401}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    StopHost();
    *ahead_ = std::chrono::system_clock::duration{};
    *keys_refused_ = false;
    identity_.SetKeySetDelay(0ms);
    StartWith({}, {{"Web:Limits:Threads", "2"}});
    WritePlayerSave();
    identity_.RotateKey();
    *ahead_ = ahead_->load() + IdentityAuthority::kKeyRefreshInterval + 1s;
    *keys_refused_ = k.refused;
    identity_.SetKeySetDelay(k.refused ? 0ms : std::chrono::milliseconds(kFetch));
    const auto token = PlayerToken();
    const auto begun = key_fetches_->begun.load();
    EXPECT_EQ(Upload(Bearer(token)).head, 503);  // its nudge fetches
    ASSERT_TRUE(WaitFor([&] { return key_fetches_->begun > begun; }, 5s)) << "no fetch";
    if (k.refused) {
      ASSERT_TRUE(WaitFor([&] { return key_fetches_->done == key_fetches_->begun; }, 5s));
    }

    auto download = std::async(std::launch::async, [&] {
      RawConnection c("127.0.0.1", port_, kPlayerAddress);
      if (!c.Send("GET /api/save/PlayerSave HTTP/1.1\r\nHost: test\r\n" + Bearer(token) + "\r\n")) return 0;
      auto r = c.ReadResponse(false, 20s);
      return r ? r->status : 0;
    });
    const auto began = std::chrono::steady_clock::now();
    ExpectToldToComeBack(token);
    RawConnection ping("127.0.0.1", port_);
    const auto pong = ping.Request("GET", "/ping");
    EXPECT_TRUE(pong && pong->body == "pong");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "the heads and the ping waited";
    EXPECT_EQ(web_->UploadBytesReserved(), 0u);
    if (!k.refused) {
      EXPECT_LT(key_fetches_->done, key_fetches_->begun) << "the fetch ended before the checks";
    }
    EXPECT_EQ(download.get(), k.download) << "the download";

    // The keys come: for a failed fetch, once the key set's minute has passed.
    *keys_refused_ = false;
    if (k.refused) *ahead_ = ahead_->load() + IdentityAuthority::kKeyRefreshInterval + 1s;
    if (!Judged(token)) {
      EXPECT_EQ(Upload(Bearer(token)).head, 503);  // nudges
      ASSERT_TRUE(WaitFor([&] { return Judged(token); }, 15s)) << "the new key never came";
    }
    const auto retry = Upload(Bearer(token));
    EXPECT_EQ(retry.head, 100);
    EXPECT_EQ(retry.whole, 204);
  }
}

// The service turned its key, then went down (its discovery and its key
// set alike), the key set's minute since the last fetch passed: the new
// key is in no set the server could have. The player's uploads are told
// to come back (503 with Retry-After: 5) over HTTP/1.1 and HTTP/2, before
// and after the fetch their head nudged failed, never refused 401 as a bad
// token; a request that waits for the check (a download) is refused as a
// check that could not be made, not as a token of another environment.
TEST_F(PlayerTokenOnHead, WhileTheServiceIsDownAfterAKeyChangeAPlayerIsToldToComeBack) {
  StartWith();
  WritePlayerSave();
  identity_.RotateKey();
  *ahead_ = IdentityAuthority::kKeyRefreshInterval + 1s;
  *service_down_ = true;
  const auto token = PlayerToken();
  const auto begun = key_fetches_->begun.load();
  const auto first = Upload(Bearer(token));
  EXPECT_EQ(first.head, 503);
  EXPECT_EQ(first.retry_after, "5");
  ASSERT_TRUE(
      WaitFor([&] { return key_fetches_->begun > begun && key_fetches_->done == key_fetches_->begun; }, 5s))
      << "the head nudged no fetch";
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  ExpectToldToComeBack(token);
  RawConnection c("127.0.0.1", port_, kPlayerAddress);
  auto download = c.Request("GET", "/api/save/PlayerSave", Bearer(token));
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 401);
  std::vector<std::string> reasons;
  for (const auto& r : capture.Records())
    if (r.message_template.rfind("Player request from [{Ip}] to {Path} rejected: {Reason}.", 0) == 0)
      reasons.push_back(std::get<std::string>(*r.Find("Reason")));
  EXPECT_EQ(reasons,
            std::vector<std::string>{"the server could not reach Halvern to check the player's login"});
}

}  // namespace
}  // namespace halvern::relay::web
