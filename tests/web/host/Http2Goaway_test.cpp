// The composed web host ends a hostile HTTP/2 connection with a GOAWAY whose
// error says why, and every such end is logged with the address and the
// cause: nghttp2's own guards included, whose GOAWAY the session does not
// ask for (a flood of resets ends in INTERNAL_ERROR).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "halvern/logging/LogPipeline.hpp"
#include "host/ComposedWebHost.hpp"
#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web {
namespace {

using namespace test::h2;

class Http2Goaway : public test::ComposedWebHost {};

std::uint32_t GoawayError(const Frame& f) {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(f.payload[i]);
  return v;
}

TEST_F(Http2Goaway, EveryGoawayWithAnErrorIsLoggedWithItsCause) {
  Start();
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t error;
    const char* error_name;
    const char* cause;  // in the line's reason
  };
  std::string resets;
  for (std::uint32_t id = 1; id < 2 * 3000; id += 2)
    resets += FrameBytes(
                  kHeaders, kEndHeaders, id,
                  Block({{":method", "GET"}, {":scheme", "http"}, {":path", "/ping"}, {":authority", "x"}})) +
              FrameBytes(kRst, 0, id, U32(8));
  std::string settings;
  for (int i = 0; i < 5000; ++i) settings += FrameBytes(kSettings, 0, 0, "");
  const Case cases[] = {
      {"a flood of resets", resets, 2, "INTERNAL_ERROR", "reset limit"},
      {"data on stream 0", FrameBytes(kData, 0, 0, "xx"), 1, "PROTOCOL_ERROR", ""},
      {"a flood of settings", settings, 11, "ENHANCE_YOUR_CALM", ""},
  };
  // Each from an address of its own: the lines are limited per peer.
  int source = 20;
  for (const auto& k : cases) {
    logging::ScopedLogCapture capture(logging::LogLevel::Warning);
    const auto from = "127.0.0." + std::to_string(++source);
    {
      RawH2 c(port_, {}, from);
      c.Send(k.bytes);
      auto goaway = c.Until(kGoaway, 0, 5s);
      ASSERT_TRUE(goaway) << k.name;
      EXPECT_EQ(GoawayError(*goaway), k.error) << k.name;
    }
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && lines.empty(); ++i) {
      for (const auto& record : capture.Records())
        if (record.message_template.rfind("Ended the HTTP/2 connection from", 0) == 0)
          lines.push_back(record.message);
      if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(lines.size(), 1u) << k.name;
    EXPECT_NE(lines[0].find(k.error_name), std::string::npos) << k.name << ": " << lines[0];
    EXPECT_NE(lines[0].find(from), std::string::npos) << k.name << ": " << lines[0];
    EXPECT_NE(lines[0].find(k.cause), std::string::npos) << k.name << ": " << lines[0];
  }
  EXPECT_EQ(test::Get(port_, "/ping")->body, "pong");
}

}  // namespace
}  // namespace halvern::relay::web
