// Files of no byte sent from disk by the composed web host over HTTP/1.1: a
// static file and a save uploaded empty, asked with HEAD and GET on one kept
// connection. Each is answered 200 with a length of 0 and its head alone,
// and the connection serves the next request: an empty file is whole, not
// a file that shrank under its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "host/Administrators.hpp"
#include "host/ComposedWebHost.hpp"
#include "support/RawHttp.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;

class EmptyFileAnswers : public test::ComposedWebHost {};

TEST_F(EmptyFileAnswers, AreTheirHeadAloneAndTheConnectionGoesOn) {
  std::ofstream(root_ / "wwwroot" / "empty.txt");
  Start();
  const auto cookie = test::AdministratorCookie(root_);
  test::RawConnection c("127.0.0.1", port_);
  auto put = c.Request("PUT", "/api/save/WorldSave", cookie);
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 204) << put->body;
  struct Case {
    const char* name;
    std::string target, fields;
  };
  const Case cases[] = {{"a static file", "/empty.txt", ""}, {"a save", "/api/save/WorldSave", cookie}};
  for (const auto& k : cases)
    for (const std::string method : {"HEAD", "GET"}) {
      const std::string what = method + " of " + k.name;
      auto r = c.Request(method, k.target, k.fields);
      ASSERT_TRUE(r) << what << ": no answer";
      EXPECT_EQ(r->status, 200) << what;
      EXPECT_EQ(r->Header("content-length"), "0") << what;
      EXPECT_EQ(r->body, "") << what;
      EXPECT_EQ(r->Header("connection"), "") << what << ": the connection was not kept";
    }
  // Nothing followed the heads: the next answer on the connection is whole.
  auto ping = c.Request("GET", "/ping");
  ASSERT_TRUE(ping) << "the connection did not go on";
  EXPECT_EQ(ping->body, "pong");
}

}  // namespace
}  // namespace halvern::relay::web
