// Where a full connection table finds room for a new client, against the
// composed host: a connection idle a second or more goes before any
// answer, and strangers that replace their connections before each is a
// second old renew no first second, so a new client is served.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/ComposedWebHost.hpp"
#include "support/RawHttp.hpp"
#include "support/ReplacedReaders.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;

class ConnectionRoom : public test::ComposedWebHost {
 protected:
  // Panel files larger than a reader's socket buffers take (sparse: on no disk).
  void MakeLarge(int count) {
    for (int i = 0; i < count; ++i) {
      const auto path = root_ / "wwwroot" / ("large" + std::to_string(i) + ".bin");
      std::ofstream{path};
      std::filesystem::resize_file(path, 16 << 20);
    }
  }
  // A GET of a large file from `source` that its client never reads.
  std::unique_ptr<test::RawConnection> Unread(const std::string& source, int file) {
    auto c = std::make_unique<test::RawConnection>("127.0.0.1", port_, source, 4096);
    c->Send("GET /large" + std::to_string(file) + ".bin HTTP/1.1\r\nHost: x\r\n\r\n");
    return c;
  }
  bool Pings(test::RawConnection& c) {
    auto r = c.Request("GET", "/ping", {}, {});
    return r && r->body == "pong";
  }
};

// Two places: an answer its client does not read, and a connection idle
// since its /ping. A new client takes the idle one's place, once it has
// waited a second; the answer goes on.
TEST_F(ConnectionRoom, AConnectionIdleASecondGoesBeforeAnAnswer) {
  MakeLarge(1);
  Start({{"Web:Limits:MaxConnections", "2"}});
  auto reader = Unread("127.0.0.2", 0);
  ASSERT_TRUE(reader->ReadUntil("\r\n\r\n")) << "the answer's head";
  test::RawConnection idle("127.0.0.1", port_, "127.0.0.3");
  ASSERT_TRUE(Pings(idle));
  // Both past their first second.
  std::this_thread::sleep_for(1500ms);
  test::RawConnection client("127.0.0.1", port_, "127.0.0.4");
  EXPECT_TRUE(Pings(client));
  EXPECT_TRUE(idle.WaitClosed(5s)) << "the idle connection kept its place";
  EXPECT_FALSE(reader->WaitClosed(500ms)) << "the answer was closed before the idle connection";
}

// Eight places, twelve strangers each keeping an unread answer and
// replacing it every 0.8 s: over HTTP/2 a stream reset and opened again on
// the connection it keeps (its place's answers begin anew each time), over
// HTTP/1.1 a connection made anew (it waits in line for a place behind the
// new client's). Every answer is young, yet a new client is served each
// time from the strangers' second second on.
TEST_F(ConnectionRoom, StrangersReplacingTheirAnswersLeaveANewClientItsPlace) {
  constexpr int kStrangers = 12;
  MakeLarge(kStrangers);
  Start({{"Web:Limits:MaxConnections", "8"}});
  using Protocol = test::ReplacedReaders::Protocol;
  struct Case {
    const char* name;
    Protocol protocol;
    const char* sources;
  };
  const Case cases[] = {{"HTTP/2 streams replaced", Protocol::Http2, "127.0.3."},
                        {"HTTP/1.1 connections replaced", Protocol::Http1, "127.0.4."}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> sources, paths;
    for (int i = 0; i < kStrangers; ++i) {
      sources.push_back(k.sources + std::to_string(1 + i));
      paths.push_back("/large" + std::to_string(i) + ".bin");
    }
    test::ReplacedReaders churn(port_, k.protocol, sources, paths);
    std::this_thread::sleep_for(1500ms);
    constexpr int kClients = 10;
    int served = 0;
    for (int i = 0; i < kClients; ++i) {
      test::RawConnection c("127.0.0.1", port_, "127.0.0.9");
      served += Pings(c);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(served, kClients);
    EXPECT_GT(churn.Made(), 3u * kStrangers) << "the strangers kept replacing their answers";
  }
}

}  // namespace
}  // namespace halvern::relay::web
