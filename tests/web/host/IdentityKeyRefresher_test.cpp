// The identity service's keys kept ahead of need against the stand-in
// identity service: fetched at start (Start waits for them, but not the
// whole wait on a service that fails), again on the timer once the key
// set's own refresh interval has passed, again soon after a head could not
// judge a token, retried while the service fails (whatever its exchange
// throws), and no longer once stopped; a stop ends the fetch under way and
// begins no other, however late the service answers, and ends its wait for
// a token check's fetch. Times shrunk through `Timing`; the authority's
// clock is moved by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "halvern/web/auth/IdentityAuthority.hpp"
#include "halvern/web/auth/IdentityKeyRefresher.hpp"
#include "identitystandin/StandInIdentity.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class IdentityKeyRefresherTest : public ::testing::Test {
 protected:
  IdentityKeyRefresherTest() {
    IdentityClientOptions options{pki_.CaFile()};
    options.wrap = [this](IdentityHttp inner) -> IdentityHttp {
      return [this, inner](const IdentityHttpRequest& request) {
        struct Refused {};  // no std::exception: the authority lets it through
        if (down_) throw Refused{};
        return inner(request);
      };
    };
    authority_ = std::make_shared<IdentityAuthority>(
        identity_.Authority(), MakeIdentityHttp(options),
        [this] { return std::chrono::system_clock::now() + ahead_.load(); });
  }
  bool Judged(const std::string& token) {
    auto v = authority_->TryValidateCached(token, "gameserver-api", authority_->Authority());
    return v && v->Ok();
  }
  std::string Token() {
    halvern::test::TokenSpec spec;
    spec.subject = "3c9e2b71-0000-4000-8000-000000000001";
    return identity_.MintPlayerToken(spec);
  }
  // Waits until `done`, at most `most`.
  template <class Done>
  static bool WaitFor(Done done, std::chrono::milliseconds most = 5000ms) {
    for (const auto end = Clock::now() + most; Clock::now() < end; std::this_thread::sleep_for(10ms))
      if (done()) return true;
    return done();
  }

  halvern::test::TestPki pki_;
  halvern::test::StandInIdentity identity_{pki_};
  std::atomic<bool> down_{false};
  std::atomic<std::chrono::system_clock::duration> ahead_{std::chrono::system_clock::duration::zero()};
  std::shared_ptr<IdentityAuthority> authority_;
};

TEST_F(IdentityKeyRefresherTest, FetchesAtStartAndOnItsTimer) {
  IdentityKeyRefresher refresher(authority_, {300ms, 100ms, 50ms});
  EXPECT_TRUE(refresher.Start());
  EXPECT_EQ(identity_.JwksRequests(), 1);
  EXPECT_TRUE(Judged(Token()));
  // Within the key set's refresh interval the timer takes the discovery
  // document only; past it, the keys too.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(identity_.JwksRequests(), 1);
  ahead_ = IdentityAuthority::kKeyRefreshInterval + 1s;
  EXPECT_TRUE(WaitFor([&] { return identity_.JwksRequests() == 2; }));
  // Stopped, it fetches no more.
  refresher.Stop();
  const auto requests = identity_.Requests().size();
  ahead_ = 2 * IdentityAuthority::kKeyRefreshInterval + 2s;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(identity_.Requests().size(), requests);
}

TEST_F(IdentityKeyRefresherTest, ANudgeFetchesARotatedKeySoon) {
  // The timer far off: only the nudge can fetch.
  IdentityKeyRefresher refresher(authority_, {1h, 1h, 50ms});
  ASSERT_TRUE(refresher.Start());
  identity_.RotateKey();
  const auto rotated = Token();
  ahead_ = IdentityAuthority::kKeyRefreshInterval + 1s;  // the key set may be fetched again
  EXPECT_FALSE(Judged(rotated));
  refresher.Nudge();
  refresher.Nudge();  // one fetch for both
  EXPECT_TRUE(WaitFor([&] { return Judged(rotated); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(identity_.JwksRequests(), 2);
}

TEST_F(IdentityKeyRefresherTest, WhileTheServiceFailsItRetriesAndTheStartGoesOn) {
  down_ = true;
  IdentityKeyRefresher refresher(authority_, {1h, 200ms, 50ms});
  const auto start = Clock::now();
  EXPECT_FALSE(refresher.Start(5s));
  EXPECT_LT(Clock::now() - start, 2s) << "the start waited out a failed fetch";
  EXPECT_FALSE(Judged(Token()));
  // Back up: taken at the next retry, once the authority's own back-off of
  // a failed fetch has passed.
  down_ = false;
  ahead_ = IdentityAuthority::kFetchBackoff + 1s;
  EXPECT_TRUE(WaitFor([&] { return Judged(Token()); }));
}

// A service that answers each request just inside the client's time-out:
// a stop in the middle of either of a fetch's two requests comes back at
// once (a bound far above the stop's own work, far below one answer's
// wait), and the key set is not asked for after a stop during discovery.
TEST_F(IdentityKeyRefresherTest, AStopEndsTheFetchUnderWay) {
  constexpr auto kLate = 4500ms;  // the client's time-out is 5 s
  struct Case {
    const char* name;
    std::chrono::milliseconds discovery, key_set;
    int key_sets_asked;
  };
  const Case cases[] = {{"during discovery", kLate, 0ms, 0}, {"during the key set", 0ms, kLate, 1}};
  for (const auto& k : cases) {
    identity_.SetDiscoveryDelay(k.discovery);
    identity_.SetKeySetDelay(k.key_set);
    const auto key_sets = identity_.JwksRequests();
    IdentityKeyRefresher refresher(authority_, {1h, 1h, 50ms});
    EXPECT_FALSE(refresher.Start(0ms)) << k.name;
    const auto requests = identity_.Requests().size();
    // The late request under way (the discovery answered at once, or not yet).
    EXPECT_TRUE(WaitFor([&] {
      return k.key_set > 0ms ? identity_.JwksRequests() > key_sets : identity_.Requests().size() > requests;
    })) << k.name;
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    refresher.Stop();
    EXPECT_LT(Clock::now() - start, 2s) << k.name << ": the stop waited for the service";
    EXPECT_EQ(identity_.JwksRequests() - key_sets, k.key_sets_asked) << k.name;
  }
}

// A token check's fetch of the key set under way (its key rotated, the
// service answering just inside the client's time-out): the refresher,
// nudged, waits for that fetch rather than fetching again, and its stop
// ends that wait at once, not at the fetch's answer.
TEST_F(IdentityKeyRefresherTest, AStopEndsAWaitForAnotherCallersFetch) {
  IdentityKeyRefresher refresher(authority_, {1h, 1h, 50ms});
  ASSERT_TRUE(refresher.Start());
  identity_.RotateKey();
  const auto rotated = Token();
  ahead_ = IdentityAuthority::kKeyRefreshInterval + 1s;  // the key set may be fetched again
  identity_.SetKeySetDelay(4500ms);                      // the client's time-out is 5 s
  std::thread check([&] { authority_->Validate(rotated, "gameserver-api", authority_->Authority()); });
  struct Joined {
    std::thread& thread;
    ~Joined() { thread.join(); }
  } joined{check};
  ASSERT_TRUE(WaitFor([&] { return identity_.JwksRequests() == 2; })) << "the check's fetch did not begin";
  refresher.Nudge();
  std::this_thread::sleep_for(300ms);  // past the nudge's gap: the refresher waits on the check's fetch
  const auto start = Clock::now();
  refresher.Stop();
  EXPECT_LT(Clock::now() - start, 2s) << "the stop waited for the other caller's fetch";
  EXPECT_EQ(identity_.JwksRequests(), 2) << "the refresher fetched beside the fetch under way";
}

// A fetch of the key set under way (a token of a new key asked for it,
// against a service slow to answer) holds back no check of a token whose
// key is already in hand.
TEST_F(IdentityKeyRefresherTest, AFetchUnderWayHoldsBackNoCheckOfAKnownKey) {
  IdentityKeyRefresher refresher(authority_, {1h, 1h, 50ms});
  ASSERT_TRUE(refresher.Start());
  const auto known = Token();
  identity_.RotateKey();
  const auto rotated = Token();
  ahead_ = IdentityAuthority::kKeyRefreshInterval + 1s;  // the key set may be fetched again
  identity_.SetKeySetDelay(4500ms);                      // the client's time-out is 5 s
  std::thread check([&] { authority_->Validate(rotated, "gameserver-api", authority_->Authority()); });
  struct Joined {
    std::thread& thread;
    ~Joined() { thread.join(); }
  } joined{check};
  ASSERT_TRUE(WaitFor([&] { return identity_.JwksRequests() == 2; })) << "the check's fetch did not begin";
  const auto start = Clock::now();
  EXPECT_TRUE(authority_->Validate(known, "gameserver-api", authority_->Authority()).Ok());
  EXPECT_LT(Clock::now() - start, 2s) << "a known key's check waited for the fetch under way";
  refresher.Stop();
}

}  // namespace
}  // namespace halvern::relay::web
