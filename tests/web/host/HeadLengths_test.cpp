// A HEAD of a file the composed web host sends from disk (a static file and
// a save) over HTTP/1.1 and HTTP/2: its head names the length its GET's body
// has, and no body follows it: a client that sizes a download by its HEAD
// would take a length of 0 for an empty file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "host/Administrators.hpp"
#include "host/ComposedWebHost.hpp"
#include "support/H2Answer.hpp"
#include "support/PacedTransfers.hpp"
#include "support/RawHttp.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;

class HeadLengths : public test::ComposedWebHost {};

TEST_F(HeadLengths, AHeadNamesItsGetsLengthOverBothProtocols) {
  constexpr std::size_t kStatic = 3000, kSave = 70'000;  // the save past one 64 KiB piece
  std::ofstream(root_ / "wwwroot" / "notes.txt") << std::string(kStatic, 'n');
  Start();
  const auto cookie = test::AdministratorCookie(root_);
  {
    test::RawConnection c("127.0.0.1", port_);
    auto put = c.Request("PUT", "/api/save/WorldSave", cookie, std::string(kSave, 's'));
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 204) << put->body;
  }
  struct Case {
    const char* name;
    std::string target, cookie;
    std::size_t bytes;
  };
  const Case cases[] = {{"a static file", "/notes.txt", "", kStatic},
                        {"a save", "/api/save/WorldSave", cookie, kSave}};
  for (const auto& k : cases) {
    const std::string length = std::to_string(k.bytes);
    {
      SCOPED_TRACE(std::string("HTTP/1.1, ") + k.name);
      test::RawConnection c("127.0.0.1", port_);
      auto get = c.Request("GET", k.target, k.cookie);
      ASSERT_TRUE(get);
      EXPECT_EQ(get->status, 200);
      EXPECT_EQ(get->body.size(), k.bytes);
      auto head = c.Request("HEAD", k.target, k.cookie);
      ASSERT_TRUE(head) << "no answer to the HEAD";
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->Header("content-length"), length);
      EXPECT_EQ(head->body, "");
      // Nothing followed the head: the next answer on the connection is whole.
      auto ping = c.Request("GET", "/ping");
      ASSERT_TRUE(ping) << "the connection did not go on";
      EXPECT_EQ(ping->body, "pong");
    }
    {
      SCOPED_TRACE(std::string("HTTP/2, ") + k.name);
      auto c = test::H2Connection(port_, 1u << 20);
      test::h2::FieldReader reader;
      c->Headers(1, test::h2::Block(test::H2Head("GET", k.target, k.cookie, 0)), true);
      const auto get = test::h2::ReadAnswer(*c, reader, 1, 10s);
      ASSERT_TRUE(get.ended);
      EXPECT_EQ(get.Field(":status"), "200");
      EXPECT_EQ(get.body.size(), k.bytes);
      c->Headers(3, test::h2::Block(test::H2Head("HEAD", k.target, k.cookie, 0)), true);
      const auto head = test::h2::ReadAnswer(*c, reader, 3, 10s);
      ASSERT_TRUE(head.ended) << "the HEAD's stream did not end";
      EXPECT_EQ(head.Field(":status"), "200");
      EXPECT_EQ(head.Field("content-length"), length);
      EXPECT_EQ(head.body, "");
    }
  }
}

}  // namespace
}  // namespace halvern::relay::web
