// Refused bearer tokens in the composed web host: whoever sends them, from
// however many addresses, writes about one line a second per reason, and the
// next line counts those left out.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "FreePorts.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "host/ComposedWebHost.hpp"
#include "support/RawHttp.hpp"

namespace halvern::relay::web {
namespace {

class RefusedTokenLog : public test::ComposedWebHost {};

TEST_F(RefusedTokenLog, IsOneLineASecondPerReasonWhateverTheAddresses) {
  // An identity service nobody answers for.
  Start({{"MasterServerUrl", "https://127.0.0.1:" + std::to_string(testsupport::FreeTcpAndUdpPort())}});
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  // {"alg":"RS256"} . {} . "sig": well formed, so it needs the keys.
  const std::string well_formed = "eyJhbGciOiJSUzI1NiJ9.e30.c2ln";
  const std::map<std::string, std::string> reasons = {
      {well_formed, "the server could not reach Halvern to check the player's login"},
      {"not-a-token", "the player's login is not valid (SecurityTokenMalformed)"}};
  constexpr int kAddresses = 60;
  auto send = [&](int host, const std::string& token) {
    test::RawConnection c("127.0.0.1", port_, "127.0.0." + std::to_string(host));
    auto r = c.Request("POST", "/api/game/connect", "Authorization: Bearer " + token + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  };
  for (int host = 2; host < 2 + kAddresses; ++host)
    for (const auto& [token, reason] : reasons) send(host, token);
  // A second later each reason's next line carries the count of the burst.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (const auto& [token, reason] : reasons) send(200, token);

  std::map<std::string, std::int64_t> lines, counted;
  for (const auto& r : capture.Records()) {
    if (r.message_template.rfind("Player request from [{Ip}] to {Path} rejected: {Reason}.", 0) != 0)
      continue;
    const auto reason = std::get<std::string>(*r.Find("Reason"));
    ++lines[reason];
    counted[reason] += 1;
    if (auto left_out = r.Find("LeftOut")) {
      EXPECT_NE(r.message_template.find("similar lines left out"), std::string::npos);
      counted[reason] += static_cast<std::int64_t>(std::get<std::uint64_t>(*left_out));
    }
  }
  for (const auto& [token, reason] : reasons) {
    EXPECT_LE(lines[reason], 4) << reason;
    EXPECT_EQ(counted[reason], kAddresses + 1) << reason;
  }
}

}  // namespace
}  // namespace halvern::relay::web
