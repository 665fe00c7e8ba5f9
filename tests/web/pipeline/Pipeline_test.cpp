/*
 * Checks the web pipeline from its parts up to the assembled application. The early tests call the
 * rate limiter, CORS, compression, range parsing and folder code directly, mostly through
 * hand-built contexts that no route has seen. PipelineTest then lays out a temporary web root,
 * maps a handful of routes and sends requests through WebApplication, reading the outcome from the
 * returned context instead of a socket. Time comes from a FakeClock wherever windows matter, so
 * tests move it by hand and do not sleep. The encoder count and the table of opened files outlive
 * a single test, so tests on them compare with a value taken at the start.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "FakeClock.hpp"
#include "halvern/web/WebRecords.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/endpoints/EndpointExtensions.hpp"
#include "halvern/web/http/ClientAddress.hpp"
#include "halvern/web/http/OpenedFileTable.hpp"
#include "halvern/web/pipeline/Compression.hpp"
#include "halvern/web/pipeline/Cors.hpp"
#include "halvern/web/pipeline/RateLimiter.hpp"
#include "halvern/web/pipeline/ServedFolder.hpp"
#include "halvern/web/pipeline/StaticFiles.hpp"
#include "halvern/web/pipeline/WebApplication.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;

using FakeClock = testsupport::FakeClock;

// The window opens with the first call at 1000 s and lasts 60 s for this policy. Eight calls fit
// in it, the ninth is refused, and the count starts afresh at 1060 s.
TEST(RateLimiter, FixedWindowPerPolicyAndPartitionOnAFakeClock) {
  FakeClock clock{std::chrono::seconds(1000)};
  FixedWindowRateLimiter limiter(DefaultRateLimitPolicies(), clock.Fn());
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(limiter.TryAcquire("verify-pin", "ip:a").acquired) << i;
  auto ninth = limiter.TryAcquire("verify-pin", "ip:a");
  EXPECT_FALSE(ninth.acquired);
  // The clock has not moved since the first call, so the wait reported is the full window.
  EXPECT_EQ(ninth.retry_after, 60s);
  // Other partitions and policies have their own windows.
  EXPECT_TRUE(limiter.TryAcquire("verify-pin", "ip:b").acquired);
  EXPECT_TRUE(limiter.TryAcquire("game-connect", "ip:a").acquired);
  clock.Advance(59s);
  // At 1059 s the window is still live. One second later it has ended, so a window covers its
  // start but not the instant 60 s after it.
  EXPECT_FALSE(limiter.TryAcquire("verify-pin", "ip:a").acquired);
  clock.Advance(1s);
  EXPECT_TRUE(limiter.TryAcquire("verify-pin", "ip:a").acquired);
  // A policy name that was not configured throws instead of letting the caller through uncounted,
  // so a misspelt name on a route shows up at once.
  EXPECT_THROW(limiter.TryAcquire("nope", "ip:a"), InvalidOperationException);
}

// With one permit per window, a refusal proves that the key's window is still in the table, and a
// grant proves that it was absent or over. The assertions below use this to see which entries were
// evicted.
TEST(RateLimiter, EachPolicyHasItsOwnBoundedTableThatEvictsTheLongestIdle) {
  FakeClock clock{std::chrono::seconds(1000)};
  // The last argument caps each policy's table at 4 windows; the loop below fills the one for
  // "card" exactly, with ip:0 to ip:3 first used at 1000 to 1003 s.
  FixedWindowRateLimiter limiter({{"card", 1, 60s}, {"game-connect", 1, 60s}}, clock.Fn(), 4);
  EXPECT_TRUE(limiter.TryAcquire("game-connect", "user:a").acquired);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(limiter.TryAcquire("card", "ip:" + std::to_string(i)).acquired);
    clock.Advance(1s);
  }
  // A flood on one policy never fills another's table.
  EXPECT_TRUE(limiter.TryAcquire("game-connect", "user:b").acquired);
  // user:a took its permit at 1000 s, and at 1004 s it is still refused, so the four "card"
  // entries did not push it out.
  EXPECT_FALSE(limiter.TryAcquire("game-connect", "user:a").acquired);
  // Full of live windows: a new caller is counted, and the longest idle goes.
  EXPECT_FALSE(limiter.TryAcquire("card", "ip:1").acquired);  // ip:1 used last now; ip:0 idles longest
  // The table is full, so this call evicts ip:0, last used at 1000 s. The refused call just before
  // counts as a use of ip:1; without it ip:1 would be the next oldest, at 1001 s.
  EXPECT_TRUE(limiter.TryAcquire("card", "ip:new").acquired);
  // The newcomer's window was really stored: had it been admitted without an entry, this second
  // call would pass too.
  EXPECT_FALSE(limiter.TryAcquire("card", "ip:new").acquired);
  EXPECT_EQ(limiter.LiveWindows("card"), 4u);
  // Both survived the eviction. ip:0 is not asked, because that call would open a window for it
  // and evict another entry, changing what is being checked.
  EXPECT_FALSE(limiter.TryAcquire("card", "ip:1").acquired);
  EXPECT_FALSE(limiter.TryAcquire("card", "ip:2").acquired);
  // Idle for a whole window: dropped.
  clock.Advance(61s);
  // The clock reads 1065 s and the last use of any older entry was at 1004 s, 61 s before. One
  // call clears them all, which leaves just ip:other.
  EXPECT_TRUE(limiter.TryAcquire("card", "ip:other").acquired);
  EXPECT_EQ(limiter.LiveWindows("card"), 1u);
}

// One IPv6 subscriber commonly holds a whole /64, so counting by full address would give such a
// caller a new allowance for each address. IPv4 addresses, including those mapped into IPv6, keep
// their full text, as does text that does not parse as an address.
TEST(ClientAddress, Ipv6CallersCountByTheirSlash64) {
  const struct {
    std::string address, key;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"unknown", "unknown"},
      {"2001:db8::zz", "2001:db8::zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientAddressKey(c.address), c.key) << c.address;
}

// The key comes from the "sub" claim when that holds a usable GUID, and from the address
// otherwise. The "user:" and "ip:" prefixes keep the two kinds of key apart.
TEST(RateLimiter, PartitionKeyPrefersTheUserGuid) {
  HttpRequest r;
  r.remote_address = "::ffff:10.0.0.1";
  HttpContext c(r, std::make_shared<WebServices>()->CreateScope());
  EXPECT_EQ(GetPartitionKey(c), "ip:::ffff:10.0.0.1");
  c.User().identities[0].claims.push_back({"sub", "{6F9619FF-8B86-D011-B42D-00CF4FC964FF}"});
  // The GUID is normalised before it becomes a key: braces go and letters turn to lower case, so
  // two spellings of one user share a window.
  EXPECT_EQ(GetPartitionKey(c), "user:6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  c.User().identities[0].claims[0].value = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(GetPartitionKey(c), "ip:::ffff:10.0.0.1");
  HttpContext none(HttpRequest{}, std::make_shared<WebServices>()->CreateScope());
  EXPECT_EQ(GetIpAddress(none), "unknown");
  HttpRequest v6;
  v6.remote_address = "2001:db8:1:2:aaaa::5";
  HttpContext six(v6, std::make_shared<WebServices>()->CreateScope());
  EXPECT_EQ(GetPartitionKey(six), "ip:2001:db8:1:2::/64");
  // Just the partition key is shortened to the /64; GetIpAddress still gives the full address of
  // the caller.
  EXPECT_EQ(GetIpAddress(six), "2001:db8:1:2:aaaa::5");
}

// Builds a context by hand, with its own service scope and no routing. The raw and the decoded
// path get the same text, so percent escapes are not decoded here.
HttpContext MakeContext(std::string method, std::string path,
                        std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.method = std::move(method);
  r.raw_path = r.path = std::move(path);
  for (auto& [n, v] : headers) r.headers.Append(n, v);
  return HttpContext(std::move(r), std::make_shared<WebServices>()->CreateScope());
}

TEST(Cors, AnyOriginAndListedOriginsWithCredentials) {
  CorsPolicy any{true, {}, false};
  auto c = MakeContext("GET", "/x", {{"Origin", "https://a.example"}});
  // A plain GET is no preflight, so the call returns false and the request would go on to its
  // handler. AddCorsFields is a separate step that runs in either case.
  EXPECT_FALSE(AnswerPreflight(any, c));
  AddCorsFields(any, c);
  EXPECT_EQ(*c.Response().headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(c.Response().headers.Contains("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(c.Response().headers.Contains("Vary"));  // "*" is the same for every origin

  // The fields are: allow any origin, the listed origins, and allow credentials. The first is
  // false here, so the "*" in the list gets no special meaning.
  CorsPolicy listed{false, {"*", "https://panel.example"}, true};
  auto ok = MakeContext("OPTIONS", "/api/x",
                        {{"Origin", "https://panel.example"},
                         {"Access-Control-Request-Method", "PUT"},
                         {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_TRUE(AnswerPreflight(listed, ok));
  AddCorsFields(listed, ok);
  EXPECT_EQ(ok.Response().status, 204);
  // With credentials the browser rejects "*", so the answer has to name the one origin that asked.
  EXPECT_EQ(*ok.Response().headers.Get("Access-Control-Allow-Origin"), "https://panel.example");
  EXPECT_EQ(*ok.Response().headers.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(*ok.Response().headers.Get("Access-Control-Allow-Methods"), "PUT");
  // The answer now depends on the Origin header. Without Vary a shared cache could hand one
  // origin's answer to another.
  EXPECT_EQ(*ok.Response().headers.Get("Vary"), "Origin");
  // "*" among several entries is an ordinary text: another origin is refused.
  auto other = MakeContext("GET", "/api/x", {{"Origin", "https://evil.example"}});
  EXPECT_FALSE(AnswerPreflight(listed, other));
  AddCorsFields(listed, other);
  EXPECT_FALSE(other.Response().headers.Contains("Access-Control-Allow-Origin"));
  // A refusal carries Vary too: otherwise a cached answer without the allow field could be served
  // to the listed origin and block it.
  EXPECT_EQ(*other.Response().headers.Get("Vary"), "Origin");
}

// The fields an answer made without the pipeline gets are the ones the
// pipeline gives, for each policy and origin.
TEST(Cors, AnswersMadeWithoutThePipelineGetTheSameFields) {
  const CorsPolicy any{true, {}, false}, listed{false, {"https://panel.example"}, true};
  struct Case {
    const char* name;
    // A reference, so the policies must outlive the table of cases; both are declared before it.
    const CorsPolicy& policy;
    std::string origin;
  };
  const Case cases[] = {{"any origin", any, "https://a.example"},
                        {"a listed origin", listed, "https://panel.example"},
                        {"a listed origin in other case", listed, "HTTPS://PANEL.example"},
                        {"an origin not listed", listed, "https://evil.example"}};
  for (const auto& k : cases) {
    auto c = MakeContext("POST", "/api/x", {{"Origin", k.origin}});
    AddCorsFields(k.policy, c);
    std::vector<std::pair<std::string, std::string>> fields;
    // This overload needs no context, just the policy and the origin text, and appends its fields
    // to the vector.
    AddCorsFields(k.policy, k.origin, fields);
    std::vector<std::pair<std::string, std::string>> piped;
    for (const auto& [name, value] : c.Response().headers.Fields()) piped.emplace_back(name, value);
    // Compares names, values and order. The case proves that both ways agree, not which fields are
    // right; the test above pins those for some of the origins.
    EXPECT_EQ(fields, piped) << k.name;
  }
}

// Each file answer encoded as it goes holds an encoder while its reader
// takes it, however slowly: past the places, files go out as they are, and
// one address holds a quarter of them at most.
TEST(Compression, FileAnswersPastTheEncodersPlacesGoOutAsTheyAre) {
  // Makes one compressed file answer for an address. The body has a path and a length of 100000
  // but no opened file, since the coding is chosen before any byte is read. The context is
  // returned by pointer because its lifetime is what holds the encoder's place: keeping it in a
  // vector plays the slow reader.
  const auto file_answer = [](const std::string& address) {
    auto c = std::make_unique<HttpContext>(MakeContext("GET", "/index.html", {{"Accept-Encoding", "gzip"}}));
    c->Request().remote_address = address;
    c->Response().headers.Set("Content-Type", "text/html");
    c->Response().file = HttpResponse::FileBody{"/index.html", 0, 100000, {}, nullptr, {}};
    ApplyResponseCompression(*c);
    return c;
  };
  const auto encoded = [](const std::unique_ptr<HttpContext>& c) {
    // Get yields an optional, so a missing header compares unequal and counts as not encoded.
    return c->Response().headers.Get("Content-Encoding") == "gzip";
  };
  // The count is shared by the whole process, so later checks start from this value instead of
  // assuming zero.
  const auto before = FileEncodersInFlight();
  constexpr std::size_t kQuarter = kMaxFileEncoders / 4;
  std::vector<std::unique_ptr<HttpContext>> waiting;
  // One address: a quarter, then its files go out as they are.
  for (std::size_t i = 0; i < kQuarter; ++i) {
    waiting.push_back(file_answer("192.0.2.1"));
    ASSERT_TRUE(encoded(waiting.back())) << i;
  }
  // This address already holds a quarter of the places. Its next file is still answered, just
  // without a coding, though other places are free.
  const auto over_share = file_answer("192.0.2.1");
  EXPECT_FALSE(over_share->Response().headers.Contains("Content-Encoding"));
  EXPECT_TRUE(over_share->Response().file->coding.empty());
  // Other addresses take the rest.
  for (std::size_t i = before + kQuarter; i < kMaxFileEncoders; ++i) {
    waiting.push_back(file_answer("192.0.2." + std::to_string(2 + i % 5)));
    ASSERT_TRUE(encoded(waiting.back())) << i;
  }
  EXPECT_EQ(FileEncodersInFlight(), kMaxFileEncoders);
  // This address holds nothing yet, so what stops it is the total and not the share of one
  // address.
  const auto plain = file_answer("198.51.100.1");
  EXPECT_FALSE(plain->Response().headers.Contains("Content-Encoding"));
  EXPECT_TRUE(plain->Response().file->coding.empty());
  // Vary is set even when the file goes out plain, since the same request may get gzip once a
  // place is free. A cache must not treat the plain form as the answer for everyone.
  EXPECT_EQ(plain->Response().headers.Get("Vary"), "Accept-Encoding");

  // An answer that ends gives its place back.
  waiting.pop_back();
  // The place freed by the destroyed context is taken here and given back at the end of the
  // statement, when the temporary context is destroyed.
  EXPECT_TRUE(encoded(file_answer("198.51.100.1")));
  waiting.clear();
  // The two plain answers are still alive at this point, so the match also shows that an answer
  // without a coding holds no place.
  EXPECT_EQ(FileEncodersInFlight(), before);
}

TEST(Compression, CodingChoiceAndRoundTrips) {
  struct Case {
    std::string accept;
    ContentCoding want;
  };
  // The higher q value wins, so "br;q=0.5, gzip;q=1" gives gzip. On a tie, or for "*", Brotli is
  // preferred. A coding with q=0 is ruled out, and when none is left the body goes out as it is.
  for (const auto& c : std::vector<Case>{{"gzip, br", ContentCoding::Brotli},
                                         {"gzip", ContentCoding::Gzip},
                                         {"br;q=0.5, gzip;q=1", ContentCoding::Gzip},
                                         {"*", ContentCoding::Brotli},
                                         {"identity", ContentCoding::None},
                                         {"br;q=0, gzip;q=0", ContentCoding::None},
                                         {"", ContentCoding::None}})
    EXPECT_EQ(ChooseContentCoding(c.accept), c.want) << c.accept;
  std::string text(100000, 'x');
  for (auto coding : {ContentCoding::Brotli, ContentCoding::Gzip}) {
    auto packed = Compress(coding, text);
    // A run of 100000 equal letters must shrink below 10000 bytes, which would catch a coder that
    // merely wraps its input.
    EXPECT_LT(packed.size(), text.size() / 10);
    EXPECT_EQ(Decompress(coding, packed), text);
  }
  // Parameters after the media type do not affect the match. The plain text type below is refused,
  // so the rule is not simply any "text/" type.
  EXPECT_TRUE(IsCompressibleMediaType("application/json; charset=utf-8"));
  EXPECT_TRUE(IsCompressibleMediaType("image/svg+xml"));
  EXPECT_FALSE(IsCompressibleMediaType("image/png"));
  EXPECT_FALSE(IsCompressibleMediaType("text/plain"));
}

// The rule looks at the raw path, where escapes are still visible. "%2e%2e" is "..", "%5c" a
// backslash, "%2f" a slash that would split a segment after routing, and "%00" would cut a C
// string short. A broken escape such as "%zz" and an empty segment are refused as well, but a
// trailing slash is allowed.
TEST(StaticFiles, SafePathRuleAndContentTypes) {
  struct Case {
    std::string raw;
    bool unsafe;
  };
  for (const auto& c : std::vector<Case>{{"/a/b.js", false},
                                         {"/../etc/passwd", true},
                                         {"/a/%2e%2e/b", true},
                                         {"/a/./b", true},
                                         {"/a//b", true},
                                         {"/a%5cb", true},
                                         {"/a%00b", true},
                                         {"/a%2fb", true},
                                         {"/a%zz", true},
                                         {"/", false},
                                         {"/settings/", false}})
    EXPECT_EQ(IsUnsafeRawPath(c.raw), c.unsafe) << c.raw;
  // Names that start with a dot are refused even when the path has no traversal in it.
  EXPECT_FALSE(IsSafePath({".env"}));
  EXPECT_EQ(ContentTypeForPath("app.JS"), std::string("text/javascript"));
  EXPECT_EQ(ContentTypeForPath("index.html"), std::string("text/html"));
  // An extension that is not known gives an empty result, not a default type, so the caller must
  // test it before use.
  EXPECT_FALSE(ContentTypeForPath("file.unknownext"));
}

// Ranges are parsed against a length of 100 and come back as offset and length, while the header's
// end is inclusive: "bytes=0-9" is {0, 10}. "bytes=-5" means the last five bytes, {95, 5}, and
// "bytes=50-500" is cut at the end to {50, 50}. A start at or past the end is unsatisfiable.
// Malformed ranges, several ranges and other units are ignored, which means the full body.
TEST(StaticFiles, RangeParsing) {
  struct Case {
    std::string header;
    RangeResult result;
    ByteRange range;
  };
  for (const auto& c : std::vector<Case>{{"bytes=0-9", RangeResult::Partial, {0, 10}},
                                         {"bytes=90-", RangeResult::Partial, {90, 10}},
                                         {"bytes=-5", RangeResult::Partial, {95, 5}},
                                         {"bytes=50-500", RangeResult::Partial, {50, 50}},
                                         {"bytes=100-", RangeResult::Unsatisfiable, {}},
                                         {"bytes=0-1,5-6", RangeResult::Full, {}},
                                         {"bytes=9-3", RangeResult::Full, {}},
                                         {"items=0-1", RangeResult::Full, {}},
                                         {"bytes=-0", RangeResult::Unsatisfiable, {}}}) {
    ByteRange r;
    EXPECT_EQ(ParseRange(c.header, 100, r), c.result) << c.header;
    // The range is compared just for partial results; for the others the table gives no expected
    // bytes.
    if (c.result == RangeResult::Partial) {
      EXPECT_EQ(r.offset, c.range.offset) << c.header;
      EXPECT_EQ(r.length, c.range.length) << c.header;
    }
  }
}

// The one rule for every served or packaged file, on the opened file.
TEST(ServedFolder, TheOpenedFileMustLieInsideTheFolder) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart, and the removal that follows clears what an earlier
  // run with the same id may have left.
  const auto base = fs::temp_directory_path() / ("halvern-served-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "folder" / "sub");
  fs::create_directories(base / "outside");
  std::ofstream(base / "folder" / "a.txt") << "a";
  std::ofstream(base / "folder" / "sub" / "b.txt") << "bb";
  std::ofstream(base / "outside" / "secret") << "secret";
  // The name begins with "folder" on purpose: a check that compares path text without a separator
  // would take it for something inside.
  std::ofstream(base / "folder-sibling") << "sibling";
  fs::create_symlink(base / "outside" / "secret", base / "folder" / "out.txt");
  // A relative target is resolved from the directory of the link, so this one climbs out of the
  // folder, whereas "a.txt" below stays in it.
  fs::create_symlink("../folder-sibling", base / "folder" / "sibling.txt");
  fs::create_symlink("a.txt", base / "folder" / "in.txt");
  fs::create_symlink("dangling", base / "folder" / "dangling.txt");
  fs::create_directory_symlink(base / "outside", base / "folder" / "dir");
  fs::create_directory_symlink("sub", base / "folder" / "deep");
  // Opening a FIFO for reading normally blocks until a writer appears. No writer comes here, so an
  // Open that waited would hang the test.
  ASSERT_EQ(::mkfifo((base / "folder" / "fifo").c_str(), 0600), 0);
  // The folder itself may be reached through a link.
  fs::create_directory_symlink(base / "folder", base / "alias");
  using R = ServedFolder::Refusal;
  // A link is judged by where it ends: "deep/b.txt" passes through a link and is accepted, while
  // "dir/secret" is refused although its text stays inside. A dangling link counts as missing, not
  // as outside.
  const struct {
    std::string path;
    R refusal;
    std::uint64_t size;
  } cases[] = {
      {"a.txt", R::None, 1},         {"sub/b.txt", R::None, 2},
      {"in.txt", R::None, 1},        {"deep/b.txt", R::None, 2},
      {"out.txt", R::Outside, 0},    {"sibling.txt", R::Outside, 0},
      {"dir/secret", R::Outside, 0}, {"../outside/secret", R::Outside, 0},
      {"missing", R::Missing, 0},    {"dangling.txt", R::Missing, 0},
      {"fifo", R::NotRegular, 0},    {"sub", R::NotRegular, 0},
  };
  for (const auto& folder : {ServedFolder(base / "folder"), ServedFolder(base / "alias")}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(folder.Path().string() + " " + c.path);
      R refusal{};
      auto file = folder.Open(c.path, &refusal);
      EXPECT_EQ(refusal, c.refusal);
      EXPECT_EQ(static_cast<bool>(file), c.refusal == R::None);
      if (file) {
        EXPECT_EQ(file->Size(), c.size);
      }
    }
    // An absolute path is held to the same rule.
    EXPECT_TRUE(folder.Open(base / "folder" / "a.txt"));
    // In the second round the folder is reached as "alias", yet the absolute path through "folder"
    // just above was accepted. Both sides must therefore be compared by their real location, not
    // by their spelling.
    EXPECT_FALSE(folder.Open(base / "outside" / "secret"));
  }
  fs::remove_all(base);
}

// Answers of one file share its descriptor while any holds it: the same
// file by another name too, but not a file renamed over it, nor one changed
// since (a new size), and the entry goes with the last holder.
TEST(ServedFolder, OpensOfOneFileShareItsDescriptor) {
  namespace fs = std::filesystem;
  const auto base = fs::temp_directory_path() / ("halvern-shared-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  std::ofstream(base / "a.txt") << "aaaa";
  fs::create_symlink("a.txt", base / "link.txt");
  const ServedFolder folder(base);
  // The table serves the whole process, so the test counts from what is held already.
  const auto held = OpenedFileTable::Served().Held();
  auto first = folder.Open("a.txt");
  ASSERT_TRUE(first);
  EXPECT_EQ(folder.Open("a.txt"), first);
  EXPECT_EQ(folder.Open("link.txt"), first);
  // Three opens under two names added one entry, because the link leads to the same file.
  EXPECT_EQ(OpenedFileTable::Served().Held(), held + 1);

  std::ofstream(base / "new.txt") << "bbbbbb";
  // The rename puts a different file under the old name. The old one lives on through the
  // descriptor that "first" holds, so a lookup by name alone would wrongly return it.
  fs::rename(base / "new.txt", base / "a.txt");
  auto renamed = folder.Open("a.txt");
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed, first);
  EXPECT_EQ(renamed->Size(), 6u);
  // Appending keeps the same file but makes it 7 bytes long instead of 6. Sharing the old entry
  // would send a stale length. The temporary stream closes at the end of the statement, so the
  // byte is on file before the next Open.
  std::ofstream(base / "a.txt", std::ios::app) << "b";
  auto grown = folder.Open("a.txt");
  ASSERT_TRUE(grown);
  EXPECT_NE(grown, renamed);
  EXPECT_EQ(grown->Size(), 7u);
  char byte = 0;
  // pread takes its own offset and leaves the descriptor's position alone, which matters when
  // several answers read through one descriptor.
  EXPECT_EQ(::pread(first->Fd(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'a') << "the first answer still reads the file it opened";

  first.reset();
  renamed.reset();
  grown.reset();
  EXPECT_EQ(OpenedFileTable::Served().Held(), held);
  fs::remove_all(base);
}

// The whole pipeline over a temporary web root.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture do not share a web root even
    // when they run at once in separate processes.
    root_ = std::filesystem::temp_directory_path() /
            ("halvern-web-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "wwwroot" / "assets");
    Write("wwwroot/index.html", "<html>panel</html>");
    Write("wwwroot/assets/app.js", std::string(5000, 'j'));
    // One file is hidden inside the web root and the next lies beside it; the path tests expect
    // 404 for both.
    Write("wwwroot/.secret.txt", "hidden");
    Write("secret.txt", "outside");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }

  // Maps the routes, builds the table and then hands it to the application, in that order. A
  // second call replaces the routes, the application and the limiter with its counts, so a test
  // may rebuild with other options. Without a web root there are neither static files nor the
  // panel fallback.
  void Build(bool with_web_root = true) {
    auto services = std::make_shared<WebServices>();
    routes_ = std::make_shared<RouteTable>();
    EndpointExtensions::MapPing(*routes_);
    routes_->MapGroup("/api/setup")
        .AllowAnonymous()
        .MapPost("/verify-pin", Bind([] { return Results::NoContent(); }))
        .RequireRateLimiting("verify-pin");
    routes_->MapGroup("/api/content").AllowAnonymous().MapGet("/index", Bind([] {
                                                                return Results::Ok(ContentIndex(1, {}));
                                                              }));
    // Unlike the groups above, this route does not allow anonymous callers, and the options name
    // no authorizer.
    routes_->MapGet("/api/secure", Bind([] { return Results::Ok(); }));
    WebApplicationOptions options;
    if (with_web_root) {
      options.web_root = root_ / "wwwroot";
      auto web_root = *options.web_root;
      // The "nonfile" constraint keeps paths that look like file names out of the fallback, so
      // "/missing.js" stays a 404 instead of getting the panel's HTML.
      routes_
          ->MapFallback("{*path:nonfile}",
                        Bind([web_root](HttpContext& c) { WebApplication::PanelFallback(c, web_root); },
                             Context("context")))
          .AllowAnonymous();
    }
    options.rate_limiter = std::make_shared<FixedWindowRateLimiter>(DefaultRateLimitPolicies(), clock_.Fn());
    routes_->Build(*services);
    app_ = std::make_shared<WebApplication>(services, routes_, std::move(options));
  }

  // Sends one request through the application and returns the context for inspection. The path is
  // passed undecoded in both fields. The remote address is fixed, so anonymous requests of one
  // test fall into the same rate limit partition.
  std::unique_ptr<HttpContext> Run(const std::string& method, const std::string& path,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.method = method;
    r.raw_path = path;
    r.path = path;
    r.remote_address = "::ffff:127.0.0.1";
    for (auto& [n, v] : headers) r.headers.Append(n, v);
    auto ctx = app_->CreateContext(std::move(r));
    app_->ProcessRequest(*ctx);
    return ctx;
  }
  // Reads the slice that the answer describes, from offset for length bytes. The response must
  // have a file, since the optional is dereferenced unchecked.
  static std::string FileText(const HttpContext& c) {
    const auto& f = *c.Response().file;
    std::ifstream in(f.path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return all.substr(f.offset, f.length);
  }

  std::filesystem::path root_;
  // The limiter reads its time through this clock, so the clock is declared before app_ and is
  // destroyed after it.
  FakeClock clock_{std::chrono::seconds(1000)};
  std::shared_ptr<RouteTable> routes_;
  std::shared_ptr<WebApplication> app_;
};

TEST_F(PipelineTest, PanelFilesFallbackAndApiPaths) {
  Build();
  struct Case {
    std::string path;
    int status;
    std::string body;  // the file's text, "" for none
  };
  // Paths without a file extension get the index, even nested ones such as "/players/42". Those
  // under "/api" do not, in whatever case they are written, so an API client sees a 404 and not a
  // page of HTML.
  for (const auto& c : std::vector<Case>{{"/assets/app.js", 200, std::string(5000, 'j')},
                                         {"/settings", 200, "<html>panel</html>"},
                                         {"/", 200, "<html>panel</html>"},
                                         {"/players/42", 200, "<html>panel</html>"},
                                         {"/api/nothing", 404, ""},
                                         {"/API/nothing/deeper", 404, ""},
                                         {"/missing.js", 404, ""},
                                         {"/.secret.txt", 404, ""},
                                         {"/../secret.txt", 404, ""},
                                         {"/assets/..%2f..%2fsecret.txt", 404, ""},
                                         {"/%2e%2e/secret.txt", 404, ""}}) {
    SCOPED_TRACE(c.path);
    auto ctx = Run("GET", c.path);
    EXPECT_EQ(ctx->Response().status, c.status);
    if (c.body.empty()) {
      EXPECT_FALSE(ctx->Response().file);
    } else {
      ASSERT_TRUE(ctx->Response().file);
      EXPECT_EQ(FileText(*ctx), c.body);
    }
  }
  EXPECT_EQ(*Run("GET", "/settings")->Response().headers.Get("Content-Type"), "text/html");
  auto ping = Run("GET", "/ping");
  EXPECT_EQ(ping->Response().body, "pong");
  EXPECT_EQ(*ping->Response().headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

// Links under the web root: followed while the opened file stays inside,
// refused when it leaves, for static files and for the panel's index alike.
TEST_F(PipelineTest, LinksLeavingTheWebRootAreRefused) {
  namespace fs = std::filesystem;
  fs::create_symlink(root_ / "secret.txt", root_ / "wwwroot" / "leak.txt");
  // This link leads to the parent of the web root, so "/up/secret.txt" has no ".." in it and can
  // be refused only by looking at where the opened file lies.
  fs::create_directory_symlink(root_, root_ / "wwwroot" / "up");
  fs::create_symlink("assets/app.js", root_ / "wwwroot" / "alias.js");
  Build();
  EXPECT_EQ(Run("GET", "/leak.txt")->Response().status, 404);
  EXPECT_EQ(Run("GET", "/up/secret.txt")->Response().status, 404);
  EXPECT_EQ(FileText(*Run("GET", "/alias.js")), std::string(5000, 'j'));
  // The index is swapped after Build, so the check has to happen when the request opens the file
  // and not once at startup.
  fs::remove(root_ / "wwwroot" / "index.html");
  fs::create_symlink(root_ / "secret.txt", root_ / "wwwroot" / "index.html");
  auto fallback = Run("GET", "/settings");
  EXPECT_EQ(fallback->Response().status, 404);
  EXPECT_FALSE(fallback->Response().file);
}

TEST_F(PipelineTest, MissingIndexAndMissingWebRoot) {
  std::filesystem::remove(root_ / "wwwroot" / "index.html");
  Build();
  EXPECT_EQ(Run("GET", "/settings")->Response().status, 404);
  // The files are still on disk, but the rebuilt application has no web root, so even the asset is
  // a 404 while mapped routes such as "/ping" go on working.
  Build(false);
  EXPECT_EQ(Run("GET", "/settings")->Response().status, 404);
  EXPECT_EQ(Run("GET", "/assets/app.js")->Response().status, 404);
  EXPECT_EQ(Run("GET", "/ping")->Response().body, "pong");
}

TEST_F(PipelineTest, RangesOnStaticFiles) {
  Build();
  auto part = Run("GET", "/assets/app.js", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part->Response().status, 206);
  EXPECT_EQ(*part->Response().headers.Get("Content-Range"), "bytes 10-19/5000");
  // Both ends of the range count, so bytes 10 to 19 make 10 bytes.
  EXPECT_EQ(part->Response().file->length, 10u);
  auto past = Run("GET", "/assets/app.js", {{"Range", "bytes=6000-"}});
  EXPECT_EQ(past->Response().status, 416);
  // A 416 has no range to name, so it gives "*" and the real size, from which the client can
  // choose a valid range.
  EXPECT_EQ(*past->Response().headers.Get("Content-Range"), "bytes */5000");
  auto etag = std::string(*part->Response().headers.Get("ETag"));
  // The tag came with a partial answer and is sent back for the whole file: it identifies the
  // file's content, not the slice.
  EXPECT_EQ(Run("GET", "/assets/app.js", {{"If-None-Match", etag}})->Response().status, 304);
}

TEST_F(PipelineTest, CompressionOnlyInTheContentBranch) {
  Build();
  auto json = Run("GET", "/api/content/index", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(json->Response().status, 200);
  // The client accepts both codings with equal weight, so the preference for Brotli decides.
  EXPECT_EQ(*json->Response().headers.Get("Content-Encoding"), "br");
  EXPECT_EQ(Decompress(ContentCoding::Brotli, json->Response().body),
            "{\"formatVersion\":1,\"packages\":[]}");
  auto gz = Run("GET", "/api/content/index", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(Decompress(ContentCoding::Gzip, gz->Response().body), "{\"formatVersion\":1,\"packages\":[]}");
  auto plain = Run("GET", "/api/content/index");
  EXPECT_EQ(plain->Response().body, "{\"formatVersion\":1,\"packages\":[]}");
  // Outside the branch nothing is compressed.
  auto page = Run("GET", "/settings", {{"Accept-Encoding", "br"}});
  // The page is HTML and the client accepts Brotli, so the path is what keeps it uncompressed.
  EXPECT_FALSE(page->Response().headers.Contains("Content-Encoding"));
}

TEST_F(PipelineTest, NinthPinCheckIsRateLimitedWithTheContractBody) {
  Build();
  // The clock stands still during the test, so the eight requests share one window and the refusal
  // after them reports the full 60 seconds.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Run("POST", "/api/setup/verify-pin")->Response().status, 204);
  auto refused = Run("POST", "/api/setup/verify-pin");
  EXPECT_EQ(refused->Response().status, 429);
  EXPECT_EQ(*refused->Response().headers.Get("Retry-After"), "60");
  EXPECT_EQ(*refused->Response().headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(refused->Response().body, "{\"Code\":\"RateLimit.Exceeded\"}");
  // Routes without the policy are not counted.
  EXPECT_EQ(Run("GET", "/ping")->Response().status, 200);
}

TEST_F(PipelineTest, RoutesThatAreNotAnonymousAreRefusedWithoutAnAuthorizer) {
  Build(false);
  // With no authorizer to ask, a route that needs a signed-in user is refused and its handler does
  // not run.
  EXPECT_EQ(Run("GET", "/api/secure")->Response().status, 401);
  // The path is known but not for this method, which gives 405, not the 404 of an unknown path.
  EXPECT_EQ(Run("DELETE", "/ping")->Response().status, 405);
}

}  // namespace
}  // namespace halvern::relay::web
