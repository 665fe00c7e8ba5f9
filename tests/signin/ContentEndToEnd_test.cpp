// The shipped composition with the client content and save routes, on
// loopback, with real player tokens from the stand-in identity service and
// the API key: the content index in load order, a blob range, compression
// of JSON but not of stored blobs, the card, and the save files (a round
// trip, a refused world write, a killed upload, an upload over its limit).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "../web/content/ContentFixture.hpp"
#include "FreePorts.hpp"
#include "SignInHttp.hpp"
#include "SignInServer.hpp"
#include "halvern/game/registration/VantorConfigurationExtensions.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/server/host/ConfigurationExtensions.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/web/auth/IdentityAuthority.hpp"
#include "halvern/web/content/FileHashCache.hpp"
#include "halvern/web/host/WebConfigurationExtensions.hpp"
#include "identitystandin/StandInIdentity.hpp"

namespace halvern::relay::web {
namespace {

namespace host = server::host;
using namespace std::chrono_literals;
using test::Http;
using test::HttpAnswer;

constexpr const char* kApiKey = "content-test-key";
int FreePort() { return halvern::testsupport::FreeTcpAndUdpPort(); }

// Sends a request head announcing `declared` body bytes, then `sent` of them, and hangs up.
void KilledUpload(int port, const std::string& target, const std::string& token, std::size_t declared,
                  std::size_t sent) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                    "\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" + std::string(sent, 'k');
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(50ms);
  ::close(fd);
}

class ContentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SERVER_API_KEY", kApiKey, 1);
    root_ = std::filesystem::temp_directory_path() /
            ("halvern-content-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    testing::WriteContentFixture(root_);
    testing::WriteFile(root_ / "branding" / "card" / "index.html",
                       "<html>" + std::string(2000, 'c') + "</html>");
    AddFiles();
    port_ = FreePort();
    server_ = test::StartSignInServer(
        port_, root_, pki_.CaFile(),
        {{"Web:Limits:MaxSaveUploadBytes", "4096"}, {"MasterServerUrl", identity_.Authority() + "/"}});
  }
  // More files beside the program, before the server starts.
  virtual void AddFiles() {}
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(root_);
    ::unsetenv("SERVER_API_KEY");
  }

  std::string Token(const native::Guid& who) {
    halvern::test::TokenSpec spec;
    spec.subject = who.ToString();
    spec.name = "P";
    return identity_.MintPlayerToken(spec);
  }
  HttpAnswer As(const std::string& token, const std::string& method, const std::string& target,
                const std::string& body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + token);
    return Http(port_, method, target, headers, body);
  }

  halvern::test::TestPki pki_;
  halvern::test::StandInIdentity identity_{pki_};
  std::filesystem::path root_;
  int port_ = 0;
  std::unique_ptr<halvern::relay::testing::ComposedServer> server_;
};

TEST_F(ContentEndToEnd, IndexBlobsAndCard) {
  const auto player = Token(native::Guid::NewGuid());
  EXPECT_EQ(Http(port_, "GET", "/api/content/index").status, 401);
  auto index = As(player, "GET", "/api/content/index");
  ASSERT_EQ(index.status, 200);
  auto doc = boost::json::parse(index.body).as_object();
  std::vector<std::string> ids;
  std::string esp, ogg;
  for (const auto& p : doc.at("packages").as_array()) {
    ids.emplace_back(p.at("id").as_string());
    for (const auto& f : p.at("files").as_array()) {
      if (f.at("path") == "data.esp") esp = f.at("sha256").as_string();
      if (f.at("path") == "music.ogg") ogg = f.at("sha256").as_string();
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"modloader", "beta", "alpha"}));
  auto gz = As(player, "GET", "/api/content/index", {}, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.Header("content-encoding"), "gzip");

  auto part = As(player, "GET", "/api/content/blobs/" + esp, {}, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("content-range"), "bytes 0-99/4096");
  EXPECT_EQ(part.Header("cache-control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(part.body, std::string(100, 'd'));
  auto stored = As(player, "GET", "/api/content/blobs/" + ogg, {}, {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.Header("content-type"), "application/vnd.halvern.stored");
  EXPECT_EQ(stored.Header("content-encoding"), "");
  EXPECT_EQ(stored.body, std::string(2048, 'o'));

  auto mods = As(player, "GET", "/api/mods/");
  EXPECT_EQ(mods.status, 200);
  EXPECT_EQ(mods.body.find("gamma"), std::string::npos);
  auto card = Http(port_, "GET", "/api/card");
  EXPECT_EQ(card.status, 200);
  EXPECT_EQ(card.Header("cache-control"), "no-cache");
}

TEST_F(ContentEndToEnd, SaveUploadsAndDownloads) {
  const auto me = native::Guid::NewGuid();
  const auto player = Token(me);
  EXPECT_EQ(As(player, "PUT", "/api/save/PlayerSave", "first save").status, 204);
  auto back = As(player, "GET", "/api/save/PlayerSave");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, "first save");
  EXPECT_EQ(back.Header("content-type"), "application/octet-stream");
  EXPECT_TRUE(std::filesystem::exists(root_ / "saves" / "players" / ("player_" + me.ToString('N') + ".sav")));

  // A plain player may not replace the shared world save; the API key may.
  EXPECT_EQ(As(player, "PUT", "/api/save/WorldSave", "griefed").status, 403);
  EXPECT_EQ(As(player, "GET", "/api/save/WorldSave").status, 404);
  EXPECT_EQ(Http(port_, "PUT", "/api/save/WorldSave", {{"Authorization", std::string("ApiKey ") + kApiKey}},
                 "PK\x03\x04world")
                .status,
            204);
  auto world = As(player, "GET", "/api/save/WorldSave");
  EXPECT_EQ(world.body, "PK\x03\x04world");
  EXPECT_EQ(world.Header("content-type"), "application/zip");

  // A killed upload never replaces the save.
  KilledUpload(port_, "/api/save/PlayerSave", player, 1000, 10);
  EXPECT_EQ(As(player, "GET", "/api/save/PlayerSave").body, "first save");
  // Over the save upload limit: refused before the body is read.
  EXPECT_EQ(As(player, "PUT", "/api/save/PlayerSave", std::string(5000, 'x')).status, 413);
  EXPECT_EQ(As(player, "GET", "/api/save/PlayerSave").body, "first save");
  // Other routes keep the server's own limit.
  EXPECT_NE(As(player, "POST", "/api/game/connect", std::string(5000, 'x')).status, 413);
}

// Links in every served or packaged folder that lead to a file the server can
// read outside them; and links that stay inside, which keep working.
class ContentLinksEndToEnd : public ContentEndToEnd {
 protected:
  static constexpr std::string_view kSecret = "private key bytes";
  void AddFiles() override {
    namespace fs = std::filesystem;
    const auto secret = root_ / "private" / "secret.png";
    testing::WriteFile(secret, std::string(kSecret));
    testing::WriteFile(root_ / "branding" / "card" / "logo.png", "png");
    testing::WriteFile(root_ / "wwwroot" / "index.html", "<html>panel</html>");
    testing::WriteFile(root_ / "wwwroot" / "app.js", "js");
    fs::create_directories(root_ / "private" / "fonts");
    testing::WriteFile(root_ / "private" / "fonts" / "a.woff2", std::string(kSecret));
    fs::create_symlink(secret, root_ / "branding" / "card" / "leak.png");
    fs::create_directory_symlink(root_ / "private" / "fonts", root_ / "branding" / "card" / "fonts");
    fs::create_symlink("logo.png", root_ / "branding" / "card" / "alias.png");
    fs::create_symlink(secret, root_ / "wwwroot" / "leak.png");
    fs::create_symlink("app.js", root_ / "wwwroot" / "alias.js");
    fs::create_symlink(secret, root_ / "mods" / "alpha" / "client" / "leak.esp");
    fs::create_symlink(root_ / "mods" / "alpha" / "server" / "alpha.dll",
                       root_ / "mods" / "alpha" / "notes.txt");
    fs::create_symlink(secret, root_ / "modloader" / "@GAME" / "leak.dll");
    fs::create_symlink("loader.dll", root_ / "modloader" / "@GAME" / "alias.dll");
  }
};

TEST_F(ContentLinksEndToEnd, LinksThatLeaveTheirFolderAreRefusedOnEveryRoute) {
  // Card assets: a file link and a folder link out of the card folder.
  EXPECT_EQ(Http(port_, "GET", "/api/card/files/leak.png").status, 404);
  EXPECT_EQ(Http(port_, "GET", "/api/card/files/fonts/a.woff2").status, 404);
  EXPECT_EQ(Http(port_, "GET", "/api/card/files/alias.png").body, "png");
  // Static files of the panel.
  EXPECT_EQ(Http(port_, "GET", "/leak.png").status, 404);
  EXPECT_EQ(Http(port_, "GET", "/alias.js").body, "js");
  // The content build: neither listed nor downloadable.
  const auto player = Token(native::Guid::NewGuid());
  auto index = As(player, "GET", "/api/content/index");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.body.find("leak"), std::string::npos);
  EXPECT_EQ(index.body.find("notes.txt"), std::string::npos);
  EXPECT_NE(index.body.find("\"@GAME/alias.dll\""), std::string::npos);
  EXPECT_EQ(As(player, "GET", "/api/content/blobs/" + Sha256Hex(kSecret)).status, 404);
  EXPECT_EQ(As(player, "GET", "/api/content/blobs/" + Sha256Hex("server side")).status, 404);
}

}  // namespace
}  // namespace halvern::relay::web
