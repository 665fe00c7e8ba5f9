// Save uploads on the composed web host are written as they arrive to a
// file beside the save they replace, over HTTP/1.1 and HTTP/2: memory holds
// none of them, so uploads of any size leave the forms and other players'
// uploads their room; a player's token is judged on the head from the
// first request after a start; an upload lands whole and replaces its save
// at once (a download meanwhile gets the old save or the new one); a cut
// upload's file goes at once, and one a crash left goes at the next start.
// Uploads trickled at the minimum rate hold the disk budget only while no
// one else needs it; the room a head cannot have on disk is refused on the
// head; an upload is flushed before its rename and its folder after.
// (The full disk is a tiny tmpfs: that case runs only where this process
// may mount one, as root; elsewhere it is skipped.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ResidentMemory.hpp"
#include "TinyFileSystem.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/web/content/ContentEndpoints.hpp"
#include "halvern/web/http/UploadFile.hpp"
#include "host/Administrators.hpp"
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

constexpr std::size_t kLargest = 16u << 20;  // the largest save upload, as shipped
// What the server may have taken of an upload and not yet written to its file.
constexpr std::size_t kGathered = UploadFile::kGatherBytes;

class UploadFiles : public test::PlayerSavesHost {
 protected:
  // What the server has taken of the bodies in flight: what memory holds
  // for them, and what their files beside the saves hold.
  std::uint64_t Taken() const {
    std::uint64_t bytes = web_->BodyBytesReserved();
    for (const auto& file : UploadFilesNow()) {
      std::error_code ec;
      const auto size = fs::file_size(file, ec);
      if (!ec) bytes += size;
    }
    return bytes;
  }
  bool WaitTaken(std::uint64_t bytes, std::chrono::seconds most = 30s) const {
    for (const auto end = std::chrono::steady_clock::now() + most; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms))
      if (Taken() >= bytes) return true;
    return false;
  }
};

// The forms and uploads of others, each from an address of its own: an
// administrator's settings change, the PIN form, another player's 1 MB upload.
std::vector<int> HonestAnswers(std::uint16_t port, const std::string& root, const std::string& player,
                               int& next_address) {
  const std::string json = "Content-Type: application/json\r\n";
  std::vector<int> answers;
  for (const auto& [method, target, fields, body] :
       {std::tuple{"PUT", "/api/admin/settings", json + root,
                   std::string(R"({"Key":"whitelist.enforced","Value":"false"})")},
        std::tuple{"POST", "/api/setup/verify-pin", json, std::string(R"({"Pin":"000000"})")},
        std::tuple{"PUT", "/api/save/PlayerSave", player, std::string(1'000'000, 'o')}}) {
    RawConnection c("127.0.0.1", port, "127.0.0." + std::to_string(next_address++));
    auto r = c.Request(method, target, fields, body);
    answers.push_back(r ? r->status : 0);
  }
  return answers;
}

TEST_F(UploadFiles, UploadsSizedToWhatIsLeftLeaveTheFormsAndAnotherUploadAnswered) {
  StartWithStandIn();  // the shipped limits
  const auto root = test::AdministratorCookie(root_);
  int next_address = 20;
  // A first upload, so that the identity service's keys are in however the
  // server fetches them.
  ASSERT_EQ(HonestAnswers(port_, root, Bearer(0), next_address), (std::vector<int>{204, 409, 204}));
  // Four players' uploads: three of the largest and what was left beside
  // them when memory held uploads (90 % of the 64 MiB memory budget), sent
  // at once to all but their last bytes, then at 510 B/s.
  const std::size_t sizes[] = {kLargest, kLargest, kLargest, 60'397'977 - 3 * kLargest};
  constexpr std::size_t kLeft = 4096;
  for (const auto protocol : {Protocol::Http11, Protocol::Http2}) {
    SCOPED_TRACE(NameOf(protocol));
    std::vector<std::unique_ptr<HeldUpload>> held;
    std::uint64_t sent = 0;
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<HeldUpload>(
          port_, HeldUpload::Options{protocol, "127.0.0." + std::to_string(next_address++),
                                     "/api/save/PlayerSave", Bearer(1 + i), Pattern(sizes[i], i)}));
      ASSERT_TRUE(held.back()->Send(sizes[i] - kLeft)) << i;
      sent += sizes[i] - kLeft - kGathered;
    }
    ASSERT_TRUE(WaitTaken(sent));
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
      while (trickling) {
        for (auto& upload : held) upload->Send(51);
        std::this_thread::sleep_for(100ms);
      }
    });
    EXPECT_EQ(HonestAnswers(port_, root, Bearer(9), next_address), (std::vector<int>{204, 409, 204}));
    trickling = false;
    trickle.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(held[i]->Finish(), 204) << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fs::file_size(PlayerSave(1 + i)), sizes[i]) << i;
    EXPECT_TRUE(WaitNoUploadFiles());
  }
}

TEST_F(UploadFiles, PlayersUploadsRightAfterAStartAreTheirs) {
  // Three players' largest uploads at once, the first requests of a fresh
  // start: each is its player's, none a stranger's.
  for (const auto protocol : {Protocol::Http11, Protocol::Http2}) {
    SCOPED_TRACE(NameOf(protocol));
    StartWithStandIn();
    std::vector<std::unique_ptr<HeldUpload>> held;
    for (int i = 0; i < 3; ++i)
      held.push_back(std::make_unique<HeldUpload>(
          port_, HeldUpload::Options{protocol, "127.0.0." + std::to_string(30 + i), "/api/save/PlayerSave",
                                     Bearer(1 + i), Pattern(kLargest, i)}));
    for (auto& upload : held) upload->SendAllButLast();
    WaitTaken(3 * (kLargest - 1 - kGathered), 10s);  // bounded: a body refused part-way is not taken
    std::vector<int> answers;
    for (auto& upload : held) answers.push_back(upload->Finish());
    EXPECT_EQ(answers, (std::vector<int>{204, 204, 204}));
    StopHost();
  }
}

// The process's (the server's) resident bytes.
std::uint64_t ResidentBytes() {
  return static_cast<std::uint64_t>(std::max(0.0, testsupport::ResidentBytes()));
}

// What the server holds of bodies in memory (its budget's count) and the
// process's resident growth, at their most while it runs: sampled on a
// thread of its own from its making until Stop.
class MemoryWatch {
 public:
  explicit MemoryWatch(const WebHostedService& web)
      : before_(ResidentBytes()), thread_([this, &web] {
          while (!done_) {
            most_reserved_ = std::max<std::uint64_t>(most_reserved_, web.BodyBytesReserved());
            most_resident_ = std::max<std::uint64_t>(most_resident_, ResidentBytes());
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~MemoryWatch() { Stop(); }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t MostReserved() const { return most_reserved_; }
  std::uint64_t Growth() const { return most_resident_ - std::min<std::uint64_t>(most_resident_, before_); }

 private:
  const std::uint64_t before_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> most_reserved_{0}, most_resident_{0};
  std::thread thread_;
};

TEST_F(UploadFiles, AnUploadLandsWholeAndReplacesItsSaveAtOnce) {
  StartWithStandIn();
  const auto root = test::AdministratorCookie(root_);
  const auto old_save = Pattern(1'000'000, 99);
  struct Case {
    Protocol protocol;
    bool chunked;
  };
  const Case cases[] = {
      {Protocol::Http11, false}, {Protocol::Http11, true}, {Protocol::Http2, false}, {Protocol::Http2, true}};
  unsigned seed = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(NameOf(k.protocol)) + (k.chunked ? ", no declared length" : ""));
    fs::create_directories(root_ / "saves");
    std::ofstream(root_ / "saves" / "world.sav", std::ios::binary) << old_save;
    // The largest upload a route takes, and one shorter than the limit a
    // body without a length reserves.
    const auto body = Pattern(k.chunked ? kLargest - 12'345 : kLargest, ++seed);
    HeldUpload upload(port_, {k.protocol, "", "/api/save/WorldSave", root, body, k.chunked});
    // What memory holds meanwhile: nothing of the body in the budget, and
    // the process's memory far from the upload's size.
    MemoryWatch watch(*web_);
    for (std::size_t part = 0; part < 64 && upload.Sent() + 1 < body.size(); ++part)
      ASSERT_TRUE(upload.Send(std::min(body.size() / 64 + 1, body.size() - 1 - upload.Sent())));
    ASSERT_TRUE(WaitTaken(body.size() - 1 - kGathered));
    watch.Stop();
    EXPECT_EQ(watch.MostReserved(), 0u);
    EXPECT_LT(watch.Growth(), body.size() / 2);
    // Beside the save, not over it: a download gets the old save whole.
    EXPECT_EQ(UploadFilesNow().size(), 1u);
    EXPECT_TRUE(Download("/api/save/WorldSave", root) == old_save);
    EXPECT_EQ(upload.Finish(), 204);
    EXPECT_TRUE(Download("/api/save/WorldSave", root) == body);
    EXPECT_TRUE(UploadFilesNow().empty());
    // Readable as a save written in place is (0644 less the umask), not
    // only by the server's user.
    const auto mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "saves" / "world.sav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  }

  // Downloads all through a run of uploads get one of the saves whole.
  std::vector<std::string> saves{Pattern(kLargest, 0)};
  std::ofstream(root_ / "saves" / "world.sav", std::ios::binary | std::ios::trunc) << saves[0];
  for (unsigned i = 1; i <= 3; ++i) saves.push_back(Pattern(kLargest - i * 1000, 40 + i));
  std::atomic<bool> uploading{true};
  std::atomic<int> downloads{0}, torn{0};
  std::thread reader([&] {
    while (uploading) {
      const auto got = Download("/api/save/WorldSave", root);
      ++downloads;
      if (std::find(saves.begin(), saves.end(), got) == saves.end()) ++torn;
    }
  });
  for (std::size_t i = 1; i < saves.size(); ++i) {
    RawConnection c("127.0.0.1", port_);
    auto r = c.Request("PUT", "/api/save/WorldSave", root, saves[i]);
    EXPECT_TRUE(r && r->status == 204) << i;
  }
  uploading = false;
  reader.join();
  EXPECT_GT(downloads, 0);
  EXPECT_EQ(torn, 0);
}

// The largest upload the route takes, over a slow link on both protocols
// at once, four times the body time-out: each lands (204) and holds none
// of the body budget's memory, and the process's memory stays far below
// what the two bodies weigh. (Shrunk from the shipped 16 MiB at 64 KiB/s
// under 120 s: the same path, in seconds.)
TEST_F(UploadFiles, TheLargestUploadOverASlowLinkLandsInBoundedMemory) {
  constexpr std::size_t kUpload = 8u << 20, kPiece = 64 * 1024;
  constexpr auto kEvery = 31250us;  // 2 MiB a second: 4 s
  StartWithStandIn(
      {{"Web:Limits:MaxSaveUploadBytes", std::to_string(kUpload)}, {"Web:Limits:BodyTimeoutSeconds", "1"}});
  const auto root = test::AdministratorCookie(root_);
  // Both heads out, and the bodies made, before the first figure: the
  // client sends from them without allocating.
  HeldUpload uploads[] = {{port_, {Protocol::Http11, "", "/api/save/WorldSave", root, Pattern(kUpload, 1)}},
                          {port_, {Protocol::Http2, "", "/api/save/WorldSave", root, Pattern(kUpload, 2)}}};
  MemoryWatch watch(*web_);
  int answers[2] = {};
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i)
    senders.emplace_back([&, i] {
      auto& upload = uploads[i];
      const auto start = std::chrono::steady_clock::now();
      for (int step = 1; upload.Sent() + kPiece < kUpload; ++step) {
        if (!upload.Send(kPiece)) return;
        std::this_thread::sleep_until(start + step * kEvery);
      }
      answers[i] = upload.Finish();
    });
  for (auto& t : senders) t.join();
  watch.Stop();
  EXPECT_EQ(answers[0], 204) << "HTTP/1.1";
  EXPECT_EQ(answers[1], 204) << "HTTP/2";
  EXPECT_EQ(fs::file_size(root_ / "saves" / "world.sav"), kUpload);
  EXPECT_EQ(watch.MostReserved(), 0u);
  // Below one body: either body held whole would pass it. The rest is the
  // host's own (some 3.6 MiB under the sanitizers, more on a loaded machine).
  EXPECT_LT(watch.Growth(), kUpload);
  EXPECT_TRUE(UploadFilesNow().empty());
}

TEST_F(UploadFiles, ACutUploadLeavesNoFileBehind) {
  StartWithStandIn({{"Web:Limits:BodyTimeoutSeconds", "2"},
                    {"Web:Limits:MinRequestBodyBytesPerSecond", "100000"},
                    {"Web:Limits:MinRateGraceSeconds", "3"}});
  const auto root = test::AdministratorCookie(root_);
  enum class How { ClientCloses, ClientResets, Stalls, FallsBelowRate, RefusedByHandler, HandlerFails };
  struct Case {
    const char* name;
    Protocol protocol;
    How how;
    const char* target;
    int answer;  // 0: none comes (the client went)
  };
  const Case cases[] = {
      {"the client closes its connection", Protocol::Http11, How::ClientCloses, "/api/save/WorldSave", 0},
      {"the client closes its connection", Protocol::Http2, How::ClientCloses, "/api/save/WorldSave", 0},
      {"the client resets its stream", Protocol::Http2, How::ClientResets, "/api/save/WorldSave", 0},
      {"the body stalls", Protocol::Http11, How::Stalls, "/api/save/WorldSave", 408},
      {"the body stalls", Protocol::Http2, How::Stalls, "/api/save/WorldSave", 408},
      {"the body falls below its rate", Protocol::Http11, How::FallsBelowRate, "/api/save/WorldSave", 408},
      {"the body falls below its rate", Protocol::Http2, How::FallsBelowRate, "/api/save/WorldSave", 408},
      {"the handler refuses it", Protocol::Http11, How::RefusedByHandler, "/api/save/WorldSave", 403},
      {"the handler refuses it", Protocol::Http2, How::RefusedByHandler, "/api/save/WorldSave", 403},
      {"the handler fails", Protocol::Http11, How::HandlerFails, "/api/save/WorldSave", 500},
      {"the handler fails", Protocol::Http2, How::HandlerFails, "/api/save/WorldSave", 500},
  };
  const auto old_save = Pattern(1000, 7);
  fs::create_directories(root_ / "saves");
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " (" + NameOf(k.protocol) + ")");
    std::ofstream(root_ / "saves" / "world.sav", std::ios::binary | std::ios::trunc) << old_save;
    // A player's token is a save caller on the head, but the handler takes
    // the world save only from a player who holds the settings right.
    const auto credentials = k.how == How::RefusedByHandler ? Bearer(5) : root;
    if (k.how == How::HandlerFails) fs::create_directories(root_ / "saves" / "players" / "blocked");
    HeldUpload upload(port_, {k.protocol, "", k.target, credentials, Pattern(2u << 20, 3)});
    ASSERT_TRUE(upload.Send(1u << 20));
    ASSERT_TRUE(WaitTaken((1u << 20) - kGathered, 10s));
    ASSERT_EQ(UploadFilesNow().size(), 1u);
    int answer = 0;
    switch (k.how) {
      case How::ClientCloses:
        upload.Cut();
        break;
      case How::ClientResets:
        upload.Cut(true);
        break;
      case How::Stalls:
        std::this_thread::sleep_for(2500ms);
        answer = upload.Finish();
        break;
      case How::FallsBelowRate:
        for (int i = 0; i < 100 && !UploadFilesNow().empty(); ++i) {
          upload.Send(1000);  // 10 kB a second
          std::this_thread::sleep_for(100ms);
        }
        answer = upload.Finish();
        break;
      case How::RefusedByHandler:
        answer = upload.Finish();
        break;
      case How::HandlerFails: {
        // The save's name taken by a folder: the rename over it fails.
        fs::rename(root_ / "saves" / "world.sav", root_ / "saves" / "world.kept");
        fs::rename(root_ / "saves" / "players" / "blocked", root_ / "saves" / "world.sav");
        answer = upload.Finish();
        fs::remove(root_ / "saves" / "world.sav");
        fs::rename(root_ / "saves" / "world.kept", root_ / "saves" / "world.sav");
        break;
      }
    }
    EXPECT_EQ(answer, k.answer);
    EXPECT_TRUE(WaitNoUploadFiles()) << UploadFilesNow().size() << " upload files left";
    const auto now = Download("/api/save/WorldSave", root);
    EXPECT_TRUE(now == old_save) << now.size() << " " << now.substr(0, 40);
  }
}

TEST_F(UploadFiles, OnesAStopOrCrashLeftAreRemovedAtStart) {
  struct Case {
    fs::path path;
    bool removed;
  };
  const auto saves = root_ / "saves";
  const Case cases[] = {
      {saves / "world.sav.upload-AbC123", true},
      {saves / "players" / "player_0e9f3a527c414b8da6d23f1e5b7c9d20.sav.upload-Zz9yy8", true},
      {saves / "world.sav", false},
      {saves / "world.sav.tmp", false},
      {saves / "notes.upload-12345", false},       // not the six characters of its unique part
      {saves / "world.sav.upload-ab-cde", false},  // nor characters it never has
      {saves / "upload-abcdef", false},
      {saves / "world.sav_upload-abcdef", false},  // ends as one does, without its infix
      {saves / "world.savupload-abcdef", false},
      {saves / "players" / "x.sav-upload-abcdef", false},
      {saves / "players" / "kept" / "x.sav.upload-abcdef", false},  // not a save folder
  };
  for (const auto& k : cases) {
    fs::create_directories(k.path.parent_path());
    std::ofstream(k.path) << "left";
  }
  fs::create_directories(saves / "folder.upload-abcdef");
  StartWithStandIn();
  for (const auto& k : cases) EXPECT_EQ(!fs::exists(k.path), k.removed) << k.path;
  EXPECT_TRUE(fs::is_directory(saves / "folder.upload-abcdef"));
}

// A disk budget of uploads past what the saves' file system has free is
// told at start, naming the setting; one within it is not.
TEST_F(UploadFiles, ABudgetPastTheDisksFreeRoomIsToldAtStart) {
  const std::pair<const char*, bool> cases[] = {{"1048576", false},
                                                {"1125899906842624", true}};  // 1 MiB, 1 PiB
  for (const auto& [budget, warned] : cases) {
    Compose({{"Web:Limits:UploadDiskBudgetBytes", budget}});
    logging::ScopedLogCapture capture(logging::LogLevel::Warning);
    web_->Start();
    bool told = false;
    for (const auto& record : capture.Records())
      told |= record.message.find("Web:Limits:UploadDiskBudgetBytes") != std::string::npos &&
              record.message.find("free") != std::string::npos;
    EXPECT_EQ(told, warned) << budget;
    StopHost();
  }
}

// One player replaces its save again and again while downloads of each
// version are kept alive at a shut window: every version replaced under
// them stays on disk, in no folder, and is that player's in the budget of
// uploads on disk. Its share (a quarter of 4 MiB: four saves of 256 KiB)
// full, its next uploads and downloads are refused on their heads and
// another player's upload is answered; what the versions held goes back
// once its downloads are gone.
TEST_F(UploadFiles, ReplacedVersionsStillReadAreTheirReadersInTheDiskBudget) {
  constexpr std::size_t kBudget = 4u << 20, kSave = 256u << 10;
  StartWithStandIn({{"Web:Limits:UploadDiskBudgetBytes", std::to_string(kBudget)}});
  const auto player = Bearer(1);
  test::HeldDownloads held(port_, "127.0.0.3", "/api/save/PlayerSave",
                           {{"authorization", "Bearer " + Token(1)}});
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  const auto began = std::chrono::steady_clock::now();
  std::vector<int> uploads, downloads;
  for (int round = 0; round < 7; ++round) {
    RawConnection c("127.0.0.1", port_, "127.0.0.2");
    auto r =
        c.Request("PUT", "/api/save/PlayerSave", player, std::string(kSave, static_cast<char>('a' + round)));
    uploads.push_back(r ? r->status : 0);
    downloads.push_back(held.Start());
  }
  // Each upload replaces the version the download before it holds: the
  // fifth fills the share to its last byte, the rest find none.
  EXPECT_EQ(uploads, (std::vector<int>{204, 204, 204, 204, 204, 503, 503}));
  EXPECT_EQ(downloads, (std::vector<int>{200, 200, 200, 200, 503, 503, 503}));
  EXPECT_EQ(web_->UploadBytesReserved(), 4 * kSave) << "four replaced versions held";
  // The refused downloads' line: at most one a second, with its count.
  const auto records = capture.Records();
  const auto refused_lines = std::count_if(records.begin(), records.end(), [](const auto& record) {
    return record.message_template.rfind("Refused a save download", 0) == 0;
  });
  EXPECT_GE(refused_lines, 1);
  EXPECT_LE(
      refused_lines,
      1 + std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count());

  RawConnection other("127.0.0.1", port_, "127.0.0.9");
  auto r = other.Request("PUT", "/api/save/PlayerSave", Bearer(2), std::string(kSave, 'o'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204) << "another player's upload";
  EXPECT_EQ(Download("/api/save/PlayerSave", Bearer(2)), std::string(kSave, 'o'));

  held.Leave();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while ((web_->UploadBytesReserved() > 0 || web_->FileDescriptorsHeld() > 0) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(web_->UploadBytesReserved(), 0u);
  EXPECT_EQ(web_->FileDescriptorsHeld(), 0u);
  RawConnection again("127.0.0.1", port_, "127.0.0.2");
  r = again.Request("PUT", "/api/save/PlayerSave", player, std::string(kSave, 'z'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204) << "its share back once its downloads are gone";
}

// However a download of a save ends, what it held goes back: its
// descriptor, and the bytes of the version replaced under it. Over HTTP/2
// read whole, reset, or its connection closed; over HTTP/1.1 a reader
// that stopped reading (through a small receive buffer) and then left.
TEST_F(UploadFiles, EveryEndOfADownloadGivesBackWhatItHeld) {
  constexpr std::size_t kSave = kLargest;
  StartWithStandIn();
  const auto player = Bearer(1);
  const auto upload = [&](char fill) {
    RawConnection c("127.0.0.1", port_, "127.0.0.2");
    auto r = c.Request("PUT", "/api/save/PlayerSave", player, std::string(kSave, fill));
    return r ? r->status : 0;
  };
  const auto given_back = [&] {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while ((web_->UploadBytesReserved() > 0 || web_->FileDescriptorsHeld() > 0) &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    return web_->UploadBytesReserved() == 0 && web_->FileDescriptorsHeld() == 0;
  };
  enum class End { ReadWhole, StreamReset, ConnectionClosed, Http11ReaderLeft };
  for (const End how : {End::ReadWhole, End::StreamReset, End::ConnectionClosed, End::Http11ReaderLeft}) {
    SCOPED_TRACE(static_cast<int>(how));
    ASSERT_EQ(upload('a'), 204);
    test::HeldDownloads held(port_, "127.0.0.3", "/api/save/PlayerSave",
                             {{"authorization", "Bearer " + Token(1)}});
    std::unique_ptr<RawConnection> reader;
    if (how == End::Http11ReaderLeft) {
      reader = std::make_unique<RawConnection>("127.0.0.1", port_, "127.0.0.3", 4096);
      ASSERT_TRUE(reader->Send("GET /api/save/PlayerSave HTTP/1.1\r\nHost: test\r\n" + player + "\r\n"));
      ASSERT_TRUE(reader->ReadUntil("\r\n\r\n", 10s));
    } else {
      ASSERT_EQ(held.Start(), 200);
    }
    EXPECT_EQ(web_->FileDescriptorsHeld(), 1u);
    ASSERT_EQ(upload('b'), 204);
    EXPECT_EQ(web_->UploadBytesReserved(), kSave) << "the version replaced under the download";
    switch (how) {
      case End::ReadWhole: {
        held.Last().Send(test::h2::FrameBytes(test::h2::kWindowUpdate, 0, 1, test::h2::U32(1u << 30)));
        const auto got = test::ReadStreams(held.Last(), 1, 60s);
        EXPECT_TRUE(got[0].ended);
        EXPECT_EQ(got[0].body, kSave);
        break;
      }
      case End::StreamReset:
        held.Last().Send(test::h2::FrameBytes(test::h2::kRst, 0, 1, test::h2::U32(8)));
        break;
      case End::ConnectionClosed:
        held.Leave();
        break;
      case End::Http11ReaderLeft:
        reader.reset();
        break;
    }
    EXPECT_TRUE(given_back()) << web_->FileDescriptorsHeld() << " descriptors, "
                              << web_->UploadBytesReserved() << " bytes still held";
  }
}

}  // namespace
}  // namespace halvern::relay::web

namespace halvern::relay::web {
namespace {

// Sixteen players' uploads, each sent at once to a sixteenth of it and
// then at 510 B/s (just above the minimum body rate), fill the whole disk
// budget between them; nobody else needs the room, so none is closed. Then
// another player's upload comes: the one furthest behind gives its room
// up (503), the newcomer lands, and the other fifteen still land. (The
// shipped shape is 16 MiB uploads in a 256 MiB budget, nine hours each at
// that rate; scaled down to 256 KiB in 4 MiB, past the second an upload
// arrives before it is judged.)
TEST_F(UploadFiles, UploadsTrickledAtTheMinimumRateLeaveAnotherPlayersUploadAnswered) {
  constexpr std::size_t kUpload = 256 * 1024, kHolders = 16, kAtOnce = kUpload / 16;
  StartWithStandIn({{"Web:Limits:UploadDiskBudgetBytes", std::to_string(kHolders * kUpload)},
                    {"Web:Limits:MaxSaveUploadBytes", std::to_string(kUpload)}});
  int next_address = 40;
  for (const auto protocol : {Protocol::Http11, Protocol::Http2}) {
    SCOPED_TRACE(NameOf(protocol));
    std::vector<std::unique_ptr<HeldUpload>> held;
    for (std::size_t i = 0; i < kHolders; ++i) {
      held.push_back(std::make_unique<HeldUpload>(
          port_, HeldUpload::Options{protocol, "127.0.0." + std::to_string(next_address++),
                                     "/api/save/PlayerSave", Bearer(100 + static_cast<int>(i)),
                                     Pattern(kUpload, static_cast<unsigned>(i))}));
      ASSERT_TRUE(held.back()->Send(kAtOnce)) << i;
    }
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         web_->UploadBytesReserved() < kHolders * kUpload && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(web_->UploadBytesReserved(), kHolders * kUpload);
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
      while (trickling) {
        for (auto& upload : held) upload->Send(51);
        std::this_thread::sleep_for(100ms);
      }
    });
    // Past the judgement, nobody asking: every one keeps its room.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(web_->UploadBytesReserved(), kHolders * kUpload);
    {
      // A head its own shares refuse (a holder's account, its upload in
      // flight) takes nobody's room.
      RawConnection second("127.0.0.1", port_, "127.0.0." + std::to_string(next_address++));
      const auto refused = second.Request("PUT", "/api/save/PlayerSave", Bearer(100), Pattern(200'000, 8));
      EXPECT_EQ(refused ? refused->status : 0, 429);
      EXPECT_EQ(web_->UploadBytesReserved(), kHolders * kUpload);
    }
    RawConnection other("127.0.0.1", port_, "127.0.0." + std::to_string(next_address++));
    const auto answer = other.Request("PUT", "/api/save/PlayerSave", Bearer(99), Pattern(200'000, 9));
    EXPECT_EQ(answer ? answer->status : 0, 204);
    std::error_code ec;
    EXPECT_EQ(fs::file_size(PlayerSave(99), ec), 200'000u);
    trickling = false;
    trickle.join();
    std::vector<int> answers;
    for (auto& upload : held) answers.push_back(upload->Finish());
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 503), 1);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 204), static_cast<long>(kHolders - 1));
    EXPECT_TRUE(WaitNoUploadFiles());
    fs::remove(PlayerSave(99), ec);
  }
}

// Each flush, in order: the file or folder flushed, and whether the save
// was already replaced then.
class FlushLog final : public FileFlusher {
 public:
  struct Seen {
    fs::path path;
    bool replaced;
  };
  explicit FlushLog(fs::path save, std::string now) : save_(std::move(save)), new_(std::move(now)) {}
  int Flush(int fd) override {
    char link[4096];
    const auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    std::ifstream in(save_, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::lock_guard lock(mutex_);
    flushes_.push_back(
        {fs::path(std::string(link, n > 0 ? static_cast<std::size_t>(n) : 0)), content == new_});
    return SystemFileFlusher().Flush(fd);
  }
  std::vector<Seen> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(flushes_, {});
  }

 private:
  const fs::path save_;
  const std::string new_;
  std::mutex mutex_;
  std::vector<Seen> flushes_;
};

TEST_F(UploadFiles, AnUploadIsFlushedBeforeItsRenameAndItsFolderAfter) {
  StartWithStandIn();
  const auto root = test::AdministratorCookie(root_);
  const auto save = root_ / "saves" / "world.sav";
  auto store = web_->Services()->GetRequired<SaveFileStore>();
  struct Case {
    Protocol protocol;
    bool chunked;
  };
  unsigned seed = 0;
  for (const auto& k : {Case{Protocol::Http11, false}, Case{Protocol::Http11, true},
                        Case{Protocol::Http2, false}, Case{Protocol::Http2, true}}) {
    SCOPED_TRACE(std::string(NameOf(k.protocol)) + (k.chunked ? ", no declared length" : ""));
    const auto body = Pattern(300'000, ++seed);
    auto log = std::make_shared<FlushLog>(save, body);
    store->SetFlusherForTesting(log);
    HeldUpload upload(port_, {k.protocol, "", "/api/save/WorldSave", root, body, k.chunked});
    EXPECT_EQ(upload.Finish(), 204);
    store->SetFlusherForTesting(nullptr);
    const auto flushes = log->Take();
    ASSERT_EQ(flushes.size(), 2u);
    // The upload's own file, whole, before it is the save's.
    EXPECT_NE(flushes[0].path.filename().string().find("world.sav.upload-"), std::string::npos)
        << flushes[0].path;
    EXPECT_FALSE(flushes[0].replaced);
    // Then the save's folder, which holds the rename.
    EXPECT_EQ(flushes[1].path, fs::canonical(root_ / "saves"));
    EXPECT_TRUE(flushes[1].replaced);
  }
}

// A small body without a declared length reserves the route's limit on
// its head; once it lands, what it did not use is given back: of the
// budget, and of the disk that its file claimed ahead.
TEST_F(UploadFiles, ASmallUploadWithoutALengthGivesBackTheRoomItDidNotUse) {
  StartWithStandIn();
  const auto root = test::AdministratorCookie(root_);
  const auto save = root_ / "saves" / "world.sav";
  unsigned seed = 0;
  for (const auto protocol : {Protocol::Http11, Protocol::Http2}) {
    SCOPED_TRACE(NameOf(protocol));
    const auto body = Pattern(10'000, ++seed);
    HeldUpload upload(port_, {protocol, "", "/api/save/WorldSave", root, body, true});
    ASSERT_TRUE(upload.Send(5'000));
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         web_->UploadBytesReserved() == 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(web_->UploadBytesReserved(), kLargest);  // the limit, on its head
    EXPECT_EQ(upload.Finish(), 204);
    EXPECT_EQ(web_->UploadBytesReserved(), 0u);
    ASSERT_EQ(fs::file_size(save), body.size());
    struct stat st {};
    ASSERT_EQ(::stat(save.c_str(), &st), 0);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20) << "blocks of the file on disk";
  }
}

// The saves' folder on a file system smaller than an upload: the upload is
// refused on its head (503, come back later), before any of its body is
// sent, and leaves no file and no reservation behind.
TEST_F(UploadFiles, ADiskWithoutTheRoomForAnUploadRefusesItOnItsHead) {
  const testsupport::TinyFileSystem disk(root_ / "saves", "2m");
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
  const auto old_save = Pattern(100'000, 5);
  std::ofstream(root_ / "saves" / "world.sav", std::ios::binary) << old_save;
  StartWithStandIn({{"Web:Limits:MaxSaveUploadBytes", std::to_string(4u << 20)}});
  const auto root = test::AdministratorCookie(root_);
  struct Case {
    Protocol protocol;
    bool chunked;
  };
  for (const auto& k : {Case{Protocol::Http11, false}, Case{Protocol::Http11, true},
                        Case{Protocol::Http2, false}, Case{Protocol::Http2, true}}) {
    SCOPED_TRACE(std::string(NameOf(k.protocol)) + (k.chunked ? ", no declared length" : ""));
    HeldUpload upload(port_, {k.protocol, "", "/api/save/WorldSave", root, Pattern(3u << 20, 6), k.chunked,
                              k.protocol == Protocol::Http11});
    if (k.protocol == Protocol::Http11) {
      EXPECT_EQ(upload.HeadAnswer(), 503);  // not 100: none of the body is asked for
      EXPECT_EQ(upload.RetryAfter(), "5");
    } else {
      EXPECT_EQ(upload.Finish(), 503);
    }
    EXPECT_EQ(web_->UploadBytesReserved(), 0u);
    EXPECT_TRUE(WaitNoUploadFiles());
    EXPECT_TRUE(Download("/api/save/WorldSave", root) == old_save);
  }
  StopHost();
}

}  // namespace
}  // namespace halvern::relay::web
