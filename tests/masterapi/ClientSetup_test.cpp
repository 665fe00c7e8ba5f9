#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "halvern/masterapi/ClientUtils.hpp"
#include "halvern/masterapi/HttpStatus.hpp"
#include "halvern/masterapi/MasterApiClientSettings.hpp"
#include "halvern/masterapi/ServerIdentity.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::masterapi::client {
namespace {

TEST(ClientSetupTest, JsonMediaTypes) {
  for (const char* yes : {"application/json", "Application/JSON; charset=utf-8", "application/json;",
                          "application/problem+json", "text/x+json", "application/json\n",
                          "application/json \t;q=1", "application/json-patch+json"})
    EXPECT_TRUE(IsJsonMime(yes)) << yes;
  for (const char* no : {"text/plain", "application/jsonx", "application/json text", "", "   ", "+json",
                         "application/+json", "a/b+json;\nx", "application/json\n\n"})
    EXPECT_FALSE(IsJsonMime(no)) << no;
  const std::vector<std::string> both = {"application/json", "application/problem+json"};
  EXPECT_EQ(SelectHeaderAcceptArray(both), std::vector<std::string>{"application/json"});
  const std::vector<std::string> problem = {"application/problem+json"};
  EXPECT_EQ(SelectHeaderAcceptArray(problem), problem);
  const std::vector<std::string> types = {"text/plain", "application/json"};
  EXPECT_EQ(SelectHeaderContentType(types), "application/json");
  EXPECT_EQ(SelectHeaderContentType(std::span(types).first(1)), "text/plain");
  EXPECT_FALSE(SelectHeaderContentType({}));
}

TEST(ClientSetupTest, BaseAddressesAndRequestPaths) {
  struct Case {
    const char* base;
    const char* uri;
    bool loopback;
  };
  const Case cases[] = {
      {"https://master.example.net", "https://master.example.net/api/telemetry/events", false},
      {"https://master.example.net/", "https://master.example.net/api/telemetry/events", false},
      {"https://master.example.net/v1", "https://master.example.net/v1/api/telemetry/events", false},
      {"https://user:pw@master.example.net:8443/v1?x=1#f",
       "https://master.example.net:8443/v1/api/telemetry/events", false},
      {"HTTP://127.0.0.1:7080", "http://127.0.0.1:7080/api/telemetry/events", true},
      {"http://localhost", "http://localhost/api/telemetry/events", true},
      {"http://[::1]:80/", "http://[::1]/api/telemetry/events", true},
      {"http://127.8.9.1", "http://127.8.9.1/api/telemetry/events", true},
      {"http://10.0.0.1", "http://10.0.0.1/api/telemetry/events", false},
  };
  for (const auto& c : cases) {
    const MasterEndpoint e = ParseBaseAddress(c.base);
    EXPECT_EQ(RequestUri(e, "/api/telemetry/events"), c.uri) << c.base;
    EXPECT_EQ(e.loopback, c.loopback) << c.base;
  }
  EXPECT_THROW(ParseBaseAddress(""), ArgumentNullException);
  EXPECT_THROW(ParseBaseAddress("ftp://x"), ArgumentException);
  EXPECT_THROW(ParseBaseAddress("file:///etc/passwd"), ArgumentException);
  EXPECT_THROW(ParseBaseAddress("master.example.net"), FormatException);
  EXPECT_THROW(ParseBaseAddress("https://host:99999"), FormatException);
  EXPECT_THROW(ParseBaseAddress("https:///path"), FormatException);
}

TEST(ClientSetupTest, StatusNamesAndPhrases) {
  EXPECT_EQ(StatusCodeName(200), "OK");
  EXPECT_EQ(StatusCodeName(403), "Forbidden");
  EXPECT_EQ(StatusCodeName(599), "599");
  EXPECT_EQ(StandardReasonPhrase(404), "Not Found");
}

TEST(ClientSetupTest, LogTextIsEscapedAndCut) {
  EXPECT_EQ(EscapeForLog("a\r\nb\tc\x1b\x7f"), "a\\r\\nb\\tc\\u001B\\u007F");
  EXPECT_EQ(EscapeForLog("caf\xC3\xA9 \xE2\x80\xA8 \xC2\x85"), "caf\xC3\xA9 \\u2028 \\u0085");
  EXPECT_EQ(EscapeForLog("\xFF\xC3"), "\\xFF\\xC3");
  EXPECT_EQ(EscapeForLog("abcdef", 3), "abc...");
  EXPECT_EQ(EscapeForLog("abc", 3), "abc");
  EXPECT_EQ(EscapeForLog("\xC3\xA9\xC3\xA9", 1), "\xC3\xA9...");
}

class ServerIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "halvern-id-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::filesystem::path root_;
};

TEST_F(ServerIdentityTest, ANewIdIsWrittenPrivatelyAndKept) {
  const auto data = root_ / "data";
  const ServerIdentity first = ServerIdentity::LoadOrCreate(data);
  const auto file = data / "serverlist-uuid";
  EXPECT_EQ(ReadFile(file), first.Id().ToString('D'));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ServerIdentity::LoadOrCreate(data).Id(), first.Id());
  EXPECT_FALSE(std::filesystem::exists(data / "serverlist-uuid.tmp"));
  const auto header = ServerCredentialsHeader(first);
  EXPECT_EQ(header.first, "x-nv-server-id");
  EXPECT_EQ(header.second, first.Id().ToString('D'));
}

TEST_F(ServerIdentityTest, AnUpperCaseIdIsAcceptedUnchangedAndOtherTextReplaced) {
  const auto file = root_ / "serverlist-uuid";
  std::ofstream(file) << "  0F8FAD5B-D9CB-469F-A165-70867728950E\n";
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(ServerIdentity::LoadOrCreate(root_).Id().ToString('D'), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(ReadFile(file), "  0F8FAD5B-D9CB-469F-A165-70867728950E\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(file, std::ios::trunc) << "not a guid";
  const ServerIdentity replaced = ServerIdentity::LoadOrCreate(root_);
  EXPECT_EQ(ReadFile(file), replaced.Id().ToString('D'));
}

TEST_F(ServerIdentityTest, AnUnwritableFolderGivesAnIdForThisRunOnly) {
  const auto blocker = root_ / "file";
  std::ofstream(blocker) << "x";
  const ServerIdentity a = ServerIdentity::LoadOrCreate(blocker / "data");
  const ServerIdentity b = ServerIdentity::LoadOrCreate(blocker / "data");
  EXPECT_NE(a.Id(), b.Id());
  EXPECT_FALSE(a.Id().IsEmpty());
}

}  // namespace
}  // namespace halvern::relay::server::masterapi::client
