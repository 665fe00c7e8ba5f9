// Save uploads the composed web host refuses on their head or part-way,
// over HTTP/1.1 and HTTP/2: a length past MaxSaveUploadBytes (413; the
// limit itself is taken) and a type number that names no save (400 with
// the handler's "Save.InvalidFileType") are answered alike over both
// protocols, with the origin's CORS fields, Date and Server as every
// answer; over HTTP/2 the stream of a refused request that still arrives
// is reset with NO_ERROR right after its answer, so the client neither
// sends the rest nor waits on a window or a time-out to end it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "host/Administrators.hpp"
#include "host/ComposedWebHost.hpp"
#include "support/PacedTransfers.hpp"
#include "support/PeerAnswers.hpp"
#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAllowed = "https://panel.example";
constexpr const char* kOther = "https://elsewhere.example";
constexpr std::size_t kLimit = 65'536;
constexpr const char* kInvalidType = R"({"code":"Save.InvalidFileType"})";

using test::Http11Answer;
using test::Http2Answer;

class RefusedUploads : public test::ComposedWebHost {
 protected:
  void StartWithLimit() {
    Start({{"Web:CorsOrigins:0", kAllowed}, {"Web:Limits:MaxSaveUploadBytes", std::to_string(kLimit)}});
    cookie_ = test::AdministratorCookie(root_);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::string cookie_;  // a whole "Cookie: ...\r\n" line
};

TEST_F(RefusedUploads, RefusalsOnTheHeadCarryTheFieldsOfEveryAnswerOverBothProtocols) {
  StartWithLimit();
  const auto file_of = [&](std::size_t size) {
    const auto path = root_ / ("upload-" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << std::string(size, 's');
    return path.string();
  };
  struct Case {
    const char* name;
    std::string path;
    std::size_t bytes;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"a length past the limit", "/api/save/WorldSave", kLimit + 1, 413, ""},
      {"a length at the limit", "/api/save/WorldSave", kLimit, 204, ""},
      {"a type number that names no save", "/api/save/7", 10, 400, kInvalidType},
  };
  for (const auto& k : cases)
    for (const std::string origin : {kAllowed, kOther}) {
      // Over HTTP/1.1 a refused body is never sent; an admitted one is.
      const auto head = "PUT " + k.path + " HTTP/1.1\r\nHost: test\r\n" + cookie_ + "Origin: " + origin +
                        "\r\nContent-Length: " + std::to_string(k.bytes) + "\r\n\r\n";
      const auto one = Http11Answer(port_, k.status == 204 ? head + std::string(k.bytes, 's') : head);
      const auto two = Http2Answer("-X PUT -H '" + cookie_.substr(0, cookie_.size() - 2) +
                                       "' -H 'Origin: " + origin + "' --data-binary @" + file_of(k.bytes),
                                   Url(k.path));
      for (const auto& [protocol, a] : {std::pair{"HTTP/1.1", one}, std::pair{"HTTP/2", two}}) {
        const std::string what = std::string(k.name) + " over " + protocol + " from " + origin;
        EXPECT_EQ(a.status, k.status) << what;
        EXPECT_EQ(a.body, k.body) << what;
        if (!k.body.empty()) EXPECT_EQ(a.Field("content-type"), "application/json; charset=utf-8") << what;
        EXPECT_EQ(a.Field("access-control-allow-origin"), origin == kAllowed ? kAllowed : "") << what;
        EXPECT_EQ(a.Field("access-control-allow-credentials"), origin == kAllowed ? "true" : "") << what;
        EXPECT_NE(a.Field("vary").find("Origin"), std::string::npos) << what;
        EXPECT_FALSE(a.Field("date").empty()) << what;
        EXPECT_EQ(a.Field("server"), "Halvern") << what;
      }
    }
  // The download of a type that names no save answers the same.
  const auto get = Http11Answer(port_, "GET /api/save/7 HTTP/1.1\r\nHost: test\r\n" + cookie_ + "\r\n");
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(get.body, kInvalidType);
}

// The minimum body rate's grace (20 s by default) is far off: only the
// refusal itself can end the stream this soon.
TEST_F(RefusedUploads, AnHttpTwoUploadRefusedWhileItArrivesIsResetAfterItsAnswer) {
  StartWithLimit();
  struct Case {
    const char* name;
    std::string path;
    std::size_t declared;  // 0: no length, the body sent until it is refused
    int status;
    std::size_t body;  // of the answer
  };
  const Case cases[] = {
      {"a length past the limit", "/api/save/WorldSave", kLimit + 1, 413, 0},
      {"a type number that names no save", "/api/save/7", 10, 400, std::string(kInvalidType).size()},
      {"a body without a length past the limit", "/api/save/WorldSave", 0, 413, 0},
  };
  for (const auto& k : cases) {
    test::h2::RawH2 c(port_);
    test::H2Peer peer(c);
    c.Headers(1, test::h2::Block(test::H2Head("PUT", k.path, cookie_, k.declared)), false);
    // More than the windows and what the refusal still reads and drops
    // together: the sender is held up and sees the answer and the reset.
    if (k.declared == 0) EXPECT_FALSE(peer.SendData(std::string(64 * kLimit, 'u'), true)) << k.name;
    // The answer whole, then the reset, with nothing more sent meanwhile.
    const auto start = std::chrono::steady_clock::now();
    while (!peer.result.reset && std::chrono::steady_clock::now() - start < 10s)
      if (auto f = c.Next(1s)) peer.Note(*f);
    EXPECT_TRUE(peer.result.reset) << k.name << ": no reset within 10 s of the answer";
    EXPECT_EQ(peer.result.reset_code, 0u) << k.name << ": NO_ERROR";
    EXPECT_EQ(peer.result.status, k.status) << k.name;
    EXPECT_EQ(peer.result.body, k.body) << k.name;
  }
}

}  // namespace
}  // namespace halvern::relay::web
