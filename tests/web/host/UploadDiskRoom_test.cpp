// Who gets room in the composed web host's budget of uploads on disk, with
// a small budget (4 MiB, saves of 256 KiB: sixteen of them fill it, four
// a caller's share): a save download is refused only for its own caller's
// shares, never for what others' uploads hold; an upload taken for
// another's room is answered and its file removed at once, before its
// body's rate would cut it; a caller's downloads of one replaced version
// hold it once; and players who hold replaced versions of their saves
// through downloads that keep the rate leave another player and the API
// key their uploads and downloads in every round.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/PlayerSaves.hpp"
#include "support/HeldDownloads.hpp"
#include "support/HeldUploads.hpp"
#include "support/RawHttp.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::HeldUpload;
using test::Pattern;
using test::Protocol;
using test::RawConnection;

constexpr std::size_t kBudget = 4u << 20, kSave = 256u << 10;
constexpr std::size_t kFill = kBudget / kSave;  // uploads of a save that fill the budget
constexpr const char* kApiKey = "disk-room-test-key";

class UploadDiskRoom : public test::PlayerSavesHost {
 protected:
  void SetUp() override {
    PlayerSavesHost::SetUp();
    ::setenv("SERVER_API_KEY", kApiKey, 1);
  }
  void TearDown() override {
    PlayerSavesHost::TearDown();
    ::unsetenv("SERVER_API_KEY");
  }
  void StartSmall() {
    StartWithStandIn({{"Web:Limits:UploadDiskBudgetBytes", std::to_string(kBudget)},
                      {"Web:Limits:MaxSaveUploadBytes", std::to_string(kSave)}});
  }
  static std::string ApiKey() { return std::string("Authorization: ApiKey ") + kApiKey + "\r\n"; }
  static std::string From(int address) { return "127.0.0." + std::to_string(address); }
  // A PUT of `body` to `target` read whole: its status (0: none).
  int Upload(const std::string& target, const std::string& credentials, const std::string& body,
             const std::string& source) {
    RawConnection c("127.0.0.1", port_, source);
    const auto r = c.Request("PUT", target, credentials, body);
    return r ? r->status : 0;
  }
  bool WaitUploadBytes(std::uint64_t bytes, std::chrono::milliseconds most = 10s) const {
    for (const auto end = std::chrono::steady_clock::now() + most; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms))
      if (web_->UploadBytesReserved() == bytes) return true;
    return web_->UploadBytesReserved() == bytes;
  }
  // What an honest round is answered: another player's upload and the
  // download of its save, then the API key's world save upload and download.
  std::vector<std::string> HonestRound(int round) {
    const auto save = Pattern(kSave - 1000, 50 + round), world = Pattern(kSave - 2000, 80 + round);
    std::vector<std::string> answers;
    answers.push_back(std::to_string(Upload("/api/save/PlayerSave", Bearer(1), save, From(2))));
    const auto got = Download("/api/save/PlayerSave", Bearer(1), From(2));
    answers.push_back(got == save ? "its save" : got.substr(0, 12));
    answers.push_back(std::to_string(Upload("/api/save/WorldSave", ApiKey(), world, From(3))));
    const auto world_got = Download("/api/save/WorldSave", ApiKey(), From(3));
    answers.push_back(world_got == world ? "the world save" : world_got.substr(0, 12));
    return answers;
  }
  const std::vector<std::string> answered_{"204", "its save", "204", "the world save"};
};

// Sixteen players' uploads in flight hold the whole budget (their declared
// lengths, or their limits without one): the saves are still downloaded.
TEST_F(UploadDiskRoom, SaveDownloadsAreAnsweredWhileOthersUploadsFillTheBudget) {
  StartSmall();
  const auto save = Pattern(kSave, 1), world = Pattern(kSave, 2);
  ASSERT_EQ(Upload("/api/save/PlayerSave", Bearer(1), save, From(2)), 204);
  ASSERT_EQ(Upload("/api/save/WorldSave", ApiKey(), world, From(3)), 204);
  struct Case {
    Protocol protocol;
    bool chunked;
  };
  int next_address = 40;
  for (const auto& k : {Case{Protocol::Http11, false}, Case{Protocol::Http2, true}}) {
    SCOPED_TRACE(std::string(NameOf(k.protocol)) + (k.chunked ? ", no declared length" : ""));
    std::vector<std::unique_ptr<HeldUpload>> held;
    for (std::size_t i = 0; i < kFill; ++i) {
      held.push_back(std::make_unique<HeldUpload>(
          port_, HeldUpload::Options{k.protocol, From(next_address++), "/api/save/PlayerSave",
                                     Bearer(100 + static_cast<int>(i)), Pattern(kSave, 3), k.chunked}));
      ASSERT_TRUE(held.back()->Send(kSave / 16)) << i;
    }
    ASSERT_TRUE(WaitUploadBytes(kBudget));
    EXPECT_TRUE(Download("/api/save/PlayerSave", Bearer(1), From(2)) == save) << "the player's own save";
    EXPECT_TRUE(Download("/api/save/WorldSave", ApiKey(), From(3)) == world) << "the world save";
    EXPECT_TRUE(Download("/api/save/WorldSave", Bearer(1), From(4)) == world) << "the world save to a player";
    // Downloads take nobody's room: every upload lands.
    std::vector<int> answers;
    for (auto& upload : held) answers.push_back(upload->Finish());
    EXPECT_EQ(answers, std::vector<int>(kFill, 204));
    EXPECT_TRUE(WaitNoUploadFiles());
  }
}

// Sixteen uploads that brought a sixteenth each and then nothing fill the
// budget; another player's upload takes the room of one. That one is
// answered 503 and its file removed at once, without another byte of it
// sent: the minimum body rate would take 20 s and more to cut it.
TEST_F(UploadDiskRoom, AnUploadTakenForRoomIsAnsweredAndItsFileGoneAtOnce) {
  StartSmall();
  int next_address = 40;
  for (const auto protocol : {Protocol::Http11, Protocol::Http2}) {
    SCOPED_TRACE(NameOf(protocol));
    std::vector<std::unique_ptr<HeldUpload>> held;
    for (std::size_t i = 0; i < kFill; ++i) {
      held.push_back(std::make_unique<HeldUpload>(
          port_, HeldUpload::Options{protocol, From(next_address++), "/api/save/PlayerSave",
                                     Bearer(100 + static_cast<int>(i)), Pattern(kSave, 4)}));
      ASSERT_TRUE(held.back()->Send(kSave / 16)) << i;
    }
    ASSERT_TRUE(WaitUploadBytes(kBudget));
    ASSERT_EQ(UploadFilesNow().size(), kFill);
    std::this_thread::sleep_for(1100ms);  // each judged from a second in
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(Upload("/api/save/PlayerSave", Bearer(99), Pattern(200'000, 5), From(next_address++)), 204);
    // Which one gave its room: the one whose file is gone.
    std::size_t taken = kFill;
    for (const auto end = began + 2s; taken == kFill && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms)) {
      const auto files = UploadFilesNow();
      for (std::size_t i = 0; i < kFill; ++i) {
        const auto name = PlayerSave(100 + static_cast<int>(i)).filename().string() + ".upload-";
        if (std::none_of(files.begin(), files.end(),
                         [&](const fs::path& f) { return f.filename().string().rfind(name, 0) == 0; }))
          taken = i;
      }
    }
    ASSERT_LT(taken, kFill) << "no upload's file removed within 2 s of the newcomer's answer";
    EXPECT_EQ(held[taken]->Answer(1s), 503);
    if (protocol == Protocol::Http11) EXPECT_EQ(held[taken]->RetryAfter(), "5");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    for (std::size_t i = 0; i < kFill; ++i)
      if (i != taken) EXPECT_EQ(held[i]->Finish(), 204) << i;
    EXPECT_TRUE(WaitNoUploadFiles());
  }
}

// One player's downloads of one version (two streams of one connection and
// one from another address) hold it once when it is replaced; another
// player's download of its own save holds its own.
TEST_F(UploadDiskRoom, ACallersDownloadsOfOneReplacedVersionHoldItOnce) {
  StartSmall();
  ASSERT_EQ(Upload("/api/save/PlayerSave", Bearer(1), Pattern(kSave, 1), From(2)), 204);
  ASSERT_EQ(Upload("/api/save/PlayerSave", Bearer(2), Pattern(kSave, 2), From(5)), 204);
  test::HeldDownloads held(port_, From(3), "/api/save/PlayerSave", {{"authorization", "Bearer " + Token(1)}});
  ASSERT_EQ(held.Start(), 200);
  ASSERT_EQ(held.Start(), 200);
  test::HeldDownloads elsewhere(port_, From(4), "/api/save/PlayerSave",
                                {{"authorization", "Bearer " + Token(1)}});
  ASSERT_EQ(elsewhere.Start(), 200);
  test::HeldDownloads other(port_, From(6), "/api/save/PlayerSave",
                            {{"authorization", "Bearer " + Token(2)}});
  ASSERT_EQ(other.Start(), 200);
  EXPECT_EQ(web_->UploadBytesReserved(), 0u);
  ASSERT_EQ(Upload("/api/save/PlayerSave", Bearer(1), Pattern(kSave, 3), From(2)), 204);
  EXPECT_TRUE(WaitUploadBytes(kSave)) << web_->UploadBytesReserved();
  ASSERT_EQ(Upload("/api/save/PlayerSave", Bearer(2), Pattern(kSave, 4), From(5)), 204);
  EXPECT_TRUE(WaitUploadBytes(2 * kSave)) << web_->UploadBytesReserved();
  held.Leave();
  EXPECT_TRUE(WaitUploadBytes(2 * kSave)) << "its download from the other address still holds its version";
  elsewhere.Leave();
  EXPECT_TRUE(WaitUploadBytes(kSave));
}

// Players on addresses of their own each hold the versions of their save
// that fill their share, through downloads read at 300 to 4,096 B/s over
// HTTP/2 (each the rate of its player), and renew what they lose every
// round, just before it: the budget is theirs to the last byte, and once
// there are more than four, they take each other's room as they renew, so
// every version is young. Every round, another player's upload and
// download of its save, and the API key's world save upload and download,
// are answered; the room comes from the versions whose readers are
// furthest behind, judged from their start.
TEST_F(UploadDiskRoom, HoldersOfReplacedVersionsLeaveOthersTheirSavesEveryRound) {
  constexpr int kRounds = 3;
  constexpr std::size_t kVersions = 4;  // of a player, its share
  for (const std::size_t holders : {4u, 8u, 16u}) {
    SCOPED_TRACE(std::to_string(holders) + " holding players");
    StartSmall();
    struct Holder {
      int player;
      std::string address;
      std::uint32_t rate;
      std::unique_ptr<test::HeldDownloads> downloads;
    };
    std::vector<Holder> all;
    for (std::size_t h = 0; h < holders; ++h) {
      const int player = 200 + static_cast<int>(h);
      const auto address = From(40 + static_cast<int>(h));
      const auto rate = static_cast<std::uint32_t>(300 + h * (4096 - 300) / (holders - 1));
      all.push_back(
          {player, address, rate,
           std::make_unique<test::HeldDownloads>(port_, address, "/api/save/PlayerSave",
                                                 std::vector<std::pair<std::string, std::string>>{
                                                     {"authorization", "Bearer " + Token(player)}})});
    }
    unsigned seed = 0;
    // A version more of each holder's save under its downloads: an upload
    // that replaces the one the last download reads, then another download.
    const auto hold_one = [&] {
      for (auto& h : all) {
        Upload("/api/save/PlayerSave", Bearer(h.player), Pattern(kSave, ++seed), h.address);
        h.downloads->Start();
      }
    };
    // Each holder's readers take at their rate for a while.
    const auto read_for = [&](std::chrono::milliseconds span) {
      for (const auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;
           std::this_thread::sleep_for(100ms))
        for (auto& h : all) h.downloads->Read(h.rate / 10);
    };
    for (std::size_t v = 0; v < kVersions + 1; ++v) {
      hold_one();
      read_for(200ms);
    }
    read_for(1100ms);
    EXPECT_GE(web_->UploadBytesReserved(),
              std::min<std::size_t>(kBudget, holders * kVersions * kSave) - kSave)
        << "the holders fill the budget";
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // The holders renew what they lost just before: more than four of
      // them take each other's room, and every version is young.
      hold_one();
      hold_one();
      read_for(200ms);
      EXPECT_EQ(HonestRound(round), answered_);
    }
    std::size_t closed = 0;
    for (auto& h : all) closed += h.downloads->Resets();
    EXPECT_GE(closed, 1u) << "readers closed for room";
    all.clear();
    StopHost();
  }
}

// Players on addresses of their own read the world save slowly (2,000 B/s
// a download over HTTP/2), each opening its new version beside the old
// ones, while the API key replaces it again and again: three replaced
// versions are on disk, and the whole budget counts each once however many
// read it (each player still holds all three in its own shares), so no
// reader is closed while they fit. Once others' uploads really fill the
// disk, the API key's next replacement still lands: the room comes from
// the version whose readers are furthest behind, every reader of it
// closed, before any upload.
TEST_F(UploadDiskRoom, ReadersOfAReplacedWorldSaveAreClosedOnlyWhenTheDiskIsFull) {
  constexpr std::size_t kReplaced = 3;  // versions each reader holds: within its share of four
  constexpr std::uint32_t kRate = 2000;
  for (const std::size_t readers : {1u, 8u, 24u}) {
    SCOPED_TRACE(std::to_string(readers) + " readers");
    StartSmall();
    unsigned seed = 0;
    ASSERT_EQ(Upload("/api/save/WorldSave", ApiKey(), Pattern(kSave, ++seed), From(3)), 204);
    std::vector<std::unique_ptr<test::HeldDownloads>> all;
    for (std::size_t r = 0; r < readers; ++r) {
      const int player = 200 + static_cast<int>(r);
      all.push_back(std::make_unique<test::HeldDownloads>(
          port_, From(40 + static_cast<int>(r)), "/api/save/WorldSave",
          std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer " + Token(player)}}));
    }
    const auto read_for = [&](std::chrono::milliseconds span) {
      for (const auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;
           std::this_thread::sleep_for(100ms))
        for (auto& h : all) h->Read(kRate / 10);
    };
    const auto resets = [&] {
      std::size_t n = 0;
      for (auto& h : all) n += h->Resets();
      return n;
    };
    for (std::size_t v = 0; v < kReplaced; ++v) {
      for (auto& h : all) ASSERT_EQ(h->Start(), 200) << "version " << v;
      read_for(200ms);
      EXPECT_EQ(Upload("/api/save/WorldSave", ApiKey(), Pattern(kSave, ++seed), From(3)), 204) << v;
      read_for(200ms);
    }
    EXPECT_EQ(resets(), 0u) << "readers closed while what is on disk fits the budget";
    EXPECT_EQ(web_->UploadBytesReserved(), kReplaced * kSave) << "each version once";

    // Others' uploads fill what is left: the next replacement needs a
    // version's room.
    std::vector<std::unique_ptr<HeldUpload>> held;
    for (std::size_t i = 0; i < kFill - kReplaced; ++i) {
      held.push_back(std::make_unique<HeldUpload>(
          port_,
          HeldUpload::Options{Protocol::Http11, From(100 + static_cast<int>(i)), "/api/save/PlayerSave",
                              Bearer(100 + static_cast<int>(i)), Pattern(kSave, 3)}));
      ASSERT_TRUE(held.back()->Send(kSave / 16)) << i;
    }
    ASSERT_TRUE(WaitUploadBytes(kBudget)) << web_->UploadBytesReserved();
    EXPECT_EQ(Upload("/api/save/WorldSave", ApiKey(), Pattern(kSave, ++seed), From(3)), 204);
    for (const auto end = std::chrono::steady_clock::now() + 5s;
         resets() < readers && std::chrono::steady_clock::now() < end;)
      read_for(100ms);
    EXPECT_EQ(resets(), readers) << "the readers of one version closed";
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]->Finish(), 204) << i;
    all.clear();
    StopHost();
  }
}

}  // namespace
}  // namespace halvern::relay::web
