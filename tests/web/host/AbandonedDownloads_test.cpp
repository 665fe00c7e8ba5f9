// HTTP/1.1 downloads of files the composed web host sends from disk (a
// small and a large static file, a player's save) left by their client
// right after the request, right after the head and part-way, by a reset,
// a shutdown and a close, many times over: the process stays alive, logs
// nothing for them, and the next download of each file is whole and
// byte-exact. SIGPIPE is at its default before the host is composed, as a
// process started from a shell has it: the composition alone must keep a
// write to a peer that left from ending the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/web/content/ContentEndpoints.hpp"
#include "host/ComposedWebHost.hpp"
#include "identitystandin/StandInIdentity.hpp"
#include "support/AbandonedDownloads.hpp"
#include "support/RawHttp.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPlayer = "9d2c4e61-7b3a-4f05-a8e2-61c0d4b7f3a9";

// Bytes that differ along the file, so a piece out of place shows.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return bytes;
}

class AbandonedDownloads : public test::ComposedWebHost {
 protected:
  struct Served {
    std::string name;
    std::string request;
    std::string bytes;
  };

  void SetUp() override {
    test::ComposedWebHost::SetUp();
    // A test before this one in the process may have ignored it.
    ::signal(SIGPIPE, SIG_DFL);
  }

  std::vector<Served> StartServing() {
    identity_ca_file_ = pki_.CaFile();
    std::vector<Served> served;
    for (const auto& [name, size] : {std::pair{"small.bin", 2'000}, std::pair{"large.bin", 8 << 20}}) {
      auto bytes = Pattern(static_cast<std::size_t>(size));
      std::ofstream(root_ / "wwwroot" / name, std::ios::binary) << bytes;
      served.push_back(
          {name, std::string("GET /") + name + " HTTP/1.1\r\nHost: test\r\n\r\n", std::move(bytes)});
    }
    const auto players = root_ / "saves" / "players";
    std::filesystem::create_directories(players);
    auto save = Pattern(4 << 20);
    std::ofstream(players / SaveEndpoints::GetPlayerSaveFileName(*native::Guid::TryParse(kPlayer)),
                  std::ios::binary)
        << save;
    Start({{"MasterServerUrl", identity_.Authority()}});
    halvern::test::TokenSpec spec;
    spec.subject = kPlayer;
    served.push_back({"a player's save",
                      "GET /api/save/PlayerSave HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " +
                          identity_.MintPlayerToken(spec) + "\r\n\r\n",
                      std::move(save)});
    return served;
  }

  void ExpectWhole(const Served& file) {
    test::RawConnection c("127.0.0.1", port_);
    ASSERT_TRUE(c.Send(file.request)) << file.name;
    auto r = c.ReadResponse(false, 30s);
    ASSERT_TRUE(r) << file.name;
    EXPECT_EQ(r->status, 200) << file.name;
    EXPECT_TRUE(r->body == file.bytes)
        << file.name << ": " << r->body.size() << " of " << file.bytes.size() << " bytes, or other bytes";
  }

  halvern::test::TestPki pki_;
  halvern::test::StandInIdentity identity_{pki_};
};

TEST_F(AbandonedDownloads, ClientsThatLeaveMidAnswerEndOnlyTheirOwnDownload) {
  const auto served = StartServing();
  for (const auto& file : served) ExpectWhole(file);
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  constexpr int kRounds = 8;
  int left = 0;
  for (int round = 0; round < kRounds; ++round)
    for (const auto& file : served)
      for (const auto point : test::LeavePoints()) {
        // The small file has no body to leave part-way.
        if (point && *point >= file.bytes.size()) continue;
        for (const auto how : test::LeaveWays()) {
          test::AbandonDownload(port_, file.request, point, how);
          ++left;
        }
      }
  EXPECT_GT(left, 300);
  for (const auto& file : served) ExpectWhole(file);
  for (const auto& record : capture.Records()) ADD_FAILURE() << "logged: " << record.message;
}

}  // namespace
}  // namespace halvern::relay::web
