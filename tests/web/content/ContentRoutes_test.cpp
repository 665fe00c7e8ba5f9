// The content, mods, card and save routes through the whole pipeline (routing,
// binding, compression), with callers made by a test authentication handler:
// a game client's token, a bearer without the game scope, the API key, or an
// administrator session with given permissions.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ContentFixture.hpp"
#include "WebDbFixture.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/ServerOptions.hpp"
#include "halvern/web/auth/Permission.hpp"
#include "halvern/web/auth/WebAuthentication.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/content/ContentEndpoints.hpp"
#include "halvern/web/content/ModManager.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/data/WebDatabaseFeature.hpp"
#include "halvern/web/endpoints/EndpointExtensions.hpp"
#include "halvern/web/host/UptimeTracker.hpp"
#include "halvern/web/host/WebHostedService.hpp"
#include "halvern/web/pipeline/Compression.hpp"
#include "halvern/web/pipeline/WebApplication.hpp"

namespace halvern::relay::web {
namespace {

namespace host = server::host;
using testing::WriteFile;

// "X-Test-Caller": "game:<guid>", "bearer:<guid>", "key", "session:<guid>[:<permission>]".
class TestAuth final : public IAuthenticationHandler, public IAuthorizationHandler {
 public:
  // Turns the header into an identity. Without the header the user stays as it was, which
  // Authorize answers with a challenge, seen by the tests as 401. "game" and "bearer" differ just
  // in the scope claim, so a test can show that a user id alone does not make a game client.
  void Authenticate(HttpContext& context) override {
    auto caller = context.Request().headers.Get("X-Test-Caller");
    if (!caller) return;
    std::string text(*caller);
    // Gives the field at index i between colons: for "session:G:players.manage", part(2) is
    // "players.manage". Do not ask for a field that is not there: find then gives npos, adding 1
    // wraps to 0 and the first field comes back. That is why the third field is read only after
    // two colons were counted.
    auto part = [&](int i) {
      std::size_t start = 0;
      for (int k = 0; k < i; ++k) start = text.find(':', start) + 1;
      return text.substr(start, text.find(':', start) - start);
    };
    const auto kind = part(0);
    ClaimsIdentity identity;
    if (kind == "key") {
      identity.authentication_type = "ApiKey";
    } else if (kind == "game" || kind == "bearer") {
      identity.authentication_type = "AuthenticationTypes.Federation";
      identity.claims.push_back({"sub", part(1)});
      if (kind == "game") identity.claims.push_back({"scope", std::string(kGameScope)});
    } else if (kind == "session") {
      identity.authentication_type = std::string(kSessionAuthenticationType);
      identity.claims.push_back({"sub", part(1)});
      if (std::count(text.begin(), text.end(), ':') == 2)
        identity.claims.push_back({std::string(claim_types::PermissionClaim), part(2)});
    }
    context.User().identities = {identity};
  }
  // The policy in the metadata is ignored: an authenticated caller passes. The 403 answers in the
  // save tests therefore do not come from here.
  AuthorizationResult Authorize(HttpContext& context, const EndpointMetadata&) override {
    return context.User().IsAuthenticated() ? AuthorizationResult::Allow : AuthorizationResult::Challenge;
  }
};

// A copy of the response that outlives its HttpContext. A route may answer with text in body or
// with a file range, and coding on that range names a compression still to be applied when it is
// sent.
struct Answer {
  int status = 0;
  std::string body;
  HttpHeaders headers;
  std::optional<HttpResponse::FileBody> file;
  std::string Header(std::string_view name) const { return std::string(headers.Get(name).value_or("")); }
  // The bytes the client gets: the body, or a file range read from the file
  // the answer opened (from its path when it opened none).
  std::string Bytes() const {
    if (!file) return body;
    std::string raw(file->length, '\0');
    if (file->opened) {
      // pread reads at the given offset and leaves the descriptor's position alone. A short read
      // cuts the string and a failed one empties it, so zero padding cannot pass for content in a
      // comparison.
      const auto got = ::pread(file->opened->Fd(), raw.data(), raw.size(), static_cast<off_t>(file->offset));
      raw.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      return raw;
    }
    std::ifstream in(file->path, std::ios::binary);
    raw.assign(std::istreambuf_iterator<char>(in), {});
    return raw.substr(file->offset, file->length);
  }
};

// Runs the routes over real files in a temporary folder. SetUp writes content and card; a test
// then calls Start itself, so that it can pass settings, before it uses Send, Mods or the save
// store.
class ContentRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteContentFixture(folder_.Path());
    WriteFile(folder_.Path() / "branding" / "card" / "index.html", "<html>card</html>");
    WriteFile(folder_.Path() / "branding" / "card" / "fonts" / "a.woff2", "font");
    WriteFile(folder_.Path() / "branding" / "card" / "logo.png", "png");
  }
  // Builds the parts in the order they need one another: configuration, options, relay services,
  // web services, routes and last the application. The configuration has the in-memory source
  // alone, so a test's settings are not mixed with those of the machine.
  void Start(std::vector<std::pair<std::string, std::string>> settings = {}) {
    settings.emplace_back("Server:Port", "27015");
    host::ConfigurationBuilder builder;
    builder.Add(std::make_unique<host::MemoryConfigurationSource>(settings));
    const auto configuration = builder.Build();
    options_ = std::make_shared<WebOptions>(WebOptions::Bind(*configuration, folder_.Path()));
    host::ServiceCollection relay_services;
    relay_services.AddInstance(
        std::make_shared<server::ServerOptions>(server::ServerOptions::Bind(*configuration)));
    WebDatabaseFeature::AddWebDatabase(relay_services, *configuration, console_);
    ContentFeature::AddContent(relay_services, *configuration);
    relay_ = std::make_unique<host::ServiceProvider>(std::move(relay_services));
    services_ = std::make_shared<WebServices>();
    services_->AddInstance(std::make_shared<BindingOptions>());
    services_->AddInstance(std::make_shared<EndpointFilterRegistry>());
    services_->AddInstance(std::make_shared<UptimeTracker>());
    WebApplicationOptions pipeline;
    // Two passes, so that the features have registered their services before the first of them
    // shapes the pipeline from those services. A feature may leave either function unset, hence
    // the checks.
    for (const auto& feature : relay_->GetServices<WebFeature>())
      if (feature->configure_services) feature->configure_services(*services_, *relay_, *options_);
    for (const auto& feature : relay_->GetServices<WebFeature>())
      if (feature->configure_pipeline) feature->configure_pipeline(pipeline, *services_);
    // Only the routes of this feature are under test; the rest of the table
    // names services these tests do not register.
    routes_ = std::make_shared<RouteTable>();
    auto mods = routes_->MapGroup("/api/mods").RequireAuthorization("AnyAuthenticatedPolicy");
    mods.MapGet("/", ModsEndpoints::GetMods());
    auto content = routes_->MapGroup("/api/content").RequireAuthorization("AnyAuthenticatedPolicy");
    content.MapGet("/index", ContentEndpoints::GetIndex());
    content.MapGet("/blobs/{sha256}", ContentEndpoints::GetBlob());
    auto card = routes_->MapGroup("/api/card").AllowAnonymous();
    card.MapGet("", CardEndpoints::GetCard());
    card.MapGet("/files/{**path}", CardEndpoints::GetAsset());
    auto save = routes_->MapGroup("/api/save").RequireAuthorization("AnyAuthenticatedPolicy");
    save.MapGet("/{type}", SaveEndpoints::Download());
    save.MapPut("/{type}", SaveEndpoints::Upload()).WithRequestBodyLimit(SaveEndpoints::UploadLimit);
    routes_->Build(*services_);
    auto auth = std::make_shared<TestAuth>();
    pipeline.authentication = auth;
    pipeline.authorization = auth;
    app_ = std::make_shared<WebApplication>(services_, routes_, std::move(pipeline));
  }
  void TearDown() override { std::fclose(console_); }

  // Runs one request through the application in the calling thread, without a socket. The target
  // keeps its query while raw_path ends before the "?", and path is the same text with no
  // percent-decoding here. An empty caller sends no header, which makes the request anonymous.
  Answer Send(const std::string& method, const std::string& path, const std::string& caller,
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::optional<std::string> body = std::nullopt) {
    HttpRequest request;
    request.method = method;
    request.target = path;
    request.raw_path = path.substr(0, path.find('?'));
    request.path = request.raw_path;
    if (path.find('?') != std::string::npos)
      request.query = QueryString::Parse(path.substr(path.find('?') + 1));
    request.remote_address = "10.0.0.1";
    if (!caller.empty()) request.headers.Set("X-Test-Caller", caller);
    for (auto& [n, v] : headers) request.headers.Set(n, v);
    if (body) {
      request.body = *body;
      request.has_body = !body->empty();
    }
    auto context = app_->CreateContext(std::move(request));
    app_->ProcessRequest(*context);
    const auto& r = context->Response();
    return Answer{r.status, r.body, r.headers, r.file};
  }
  std::shared_ptr<ModManager> Mods() { return services_->GetRequired<ModManager>(); }
  // Gives an empty string when the package or path is not in the index, so check the result before
  // building a blob address from it; "/blobs/" with nothing after it would test something else.
  std::string ShaOf(const std::string& package, const std::string& path) {
    for (const auto& p : Mods()->Index()->Packages)
      for (const auto& f : p.Files)
        if (p.Id == package && f.Path == path) return f.Sha256;
    return {};
  }
  std::string Game(const native::Guid& g) { return "game:" + g.ToString(); }

  testing::TempFolder folder_;
  std::shared_ptr<WebOptions> options_;
  std::unique_ptr<host::ServiceProvider> relay_;
  std::shared_ptr<WebServices> services_;
  std::shared_ptr<RouteTable> routes_;
  std::shared_ptr<WebApplication> app_;
  std::FILE* console_ = std::tmpfile();
  native::Guid player_ = native::Guid::NewGuid();
};

TEST_F(ContentRoutesTest, IndexIsCompressedJsonAndNeedsACaller) {
  Start();
  EXPECT_EQ(Send("GET", "/api/content/index", "").status, 401);
  auto plain = Send("GET", "/api/content/index", Game(player_));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      plain.body.rfind("{\"formatVersion\":1,\"packages\":[{\"kind\":\"loader\",\"id\":\"modloader\"", 0),
      0u);
  EXPECT_NE(plain.body.find("\"urls\":null"), std::string::npos);
  auto gz = Send("GET", "/api/content/index", Game(player_), {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(Decompress(ContentCoding::Gzip, gz.body), plain.body);
}

TEST_F(ContentRoutesTest, BlobsAsATable) {
  Start();
  const auto esp = ShaOf("alpha", "data.esp");
  const auto ogg = ShaOf("alpha", "music.ogg");
  const auto manifest = ShaOf("alpha", "manifest.json");
  ASSERT_FALSE(esp.empty());
  // A range: 206 with its headers, never compressed.
  auto part = Send("GET", "/api/content/blobs/" + esp, Game(player_),
                   {{"Range", "bytes=0-99"}, {"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("Content-Range"), "bytes 0-99/4096");
  EXPECT_EQ(part.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(part.Header("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(part.Header("Content-Encoding"), "");
  EXPECT_EQ(part.Header("ETag"), "");
  EXPECT_EQ(part.Bytes(), std::string(100, 'd'));
  // Whole: compressible content is compressed by the writer, stored blobs never.
  auto whole = Send("GET", "/api/content/blobs/" + esp, Game(player_), {{"Accept-Encoding", "br"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.Header("Content-Encoding"), "br");
  ASSERT_TRUE(whole.file);
  EXPECT_EQ(whole.file->coding, "br");
  auto stored = Send("GET", "/api/content/blobs/" + ogg, Game(player_), {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.Header("Content-Type"), "application/vnd.halvern.stored");
  EXPECT_EQ(stored.Header("Content-Encoding"), "");
  EXPECT_EQ(stored.file->coding, "");
  EXPECT_EQ(stored.Bytes(), std::string(2048, 'o'));
  // The generated manifest comes from memory.
  auto generated = Send("GET", "/api/content/blobs/" + manifest, Game(player_));
  EXPECT_EQ(generated.status, 200);
  EXPECT_EQ(generated.Header("Content-Type"), "application/octet-stream");
  EXPECT_NE(generated.body.find("\"UniqueId\": \"alpha\""), std::string::npos);
  auto upper = esp;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is matched by its exact text, so the same blob in upper case is missing. The
  // long-lived Cache-Control of a hit must not appear on the 404, or a client could go on treating
  // the blob as absent.
  auto missing = Send("GET", "/api/content/blobs/" + upper, Game(player_));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("Cache-Control"), "");
}

TEST_F(ContentRoutesTest, ModListDependsOnTheCaller) {
  Start();
  auto client = Send("GET", "/api/mods", Game(player_));
  EXPECT_EQ(client.status, 200);
  EXPECT_EQ(client.body.rfind("{\"loaderVersion\":null,\"mods\":[{\"hash\":\"", 0), 0u);
  EXPECT_EQ(client.body.find("gamma"), std::string::npos);
  auto admin = Send("GET", "/api/mods/", "session:" + player_.ToString());
  // A session sees server-only mods too, with an empty hash since there is no package to check.
  // The trailing slash reaches the same route as the path without it.
  EXPECT_NE(admin.body.find("{\"hash\":\"\",\"uniqueId\":\"gamma\""), std::string::npos);
  EXPECT_NE(admin.body.find("{\"uniqueId\":\"gamma\",\"minimumVersion\":\"1.0\"}"), std::string::npos);
  // Mod lists are never compressed.
  EXPECT_EQ(Send("GET", "/api/mods", Game(player_), {{"Accept-Encoding", "gzip"}}).Header("Content-Encoding"),
            "");
}

TEST_F(ContentRoutesTest, CardPageAndAssets) {
  Start();
  auto page = Send("GET", "/api/card", "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(page.Header("Content-Encoding"), "gzip");
  auto font = Send("GET", "/api/card/files/fonts/a.woff2", "");
  EXPECT_EQ(font.status, 200);
  EXPECT_EQ(font.Header("Content-Type"), "font/woff2");
  auto png =
      Send("GET", "/api/card/files/logo.png", "", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-0"}});
  EXPECT_EQ(png.status, 200);  // no range processing
  EXPECT_EQ(png.Header("Content-Encoding"), "");
  EXPECT_EQ(Send("GET", "/api/card/files/index.html", "").status, 404);
  EXPECT_EQ(Send("GET", "/api/card/files/nothing.png", "").status, 404);
  // An empty catch-all is a missing required value, whatever the query says.
  auto empty = Send("GET", "/api/card/files/?path=logo.png", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "");
}

TEST_F(ContentRoutesTest, SaveFilesRoundTripAndStayTheCallersOwn) {
  Start();
  const auto other = native::Guid::NewGuid();
  EXPECT_EQ(Send("GET", "/api/save/WorldSave", Game(player_)).status, 404);
  // 7 is no known type, but while nothing has been saved the answer is 404. The same request gives
  // 400 further down, after two uploads have created the folder.
  EXPECT_EQ(Send("GET", "/api/save/7", Game(player_)).status, 404);  // no folder yet
  EXPECT_EQ(Send("PUT", "/api/save/PlayerSave", Game(player_), {}, std::string("mine")).status, 204);
  // 1 is the number of PlayerSave, as 0 is of WorldSave, and "+1" below is read as the same
  // number. The first four bytes mark a zip file, and the download's Content-Type follows the
  // content, since both players use the same save type.
  EXPECT_EQ(Send("PUT", "/api/save/1", Game(other), {}, std::string("PK\x03\x04zip")).status, 204);
  auto mine = Send("GET", "/api/save/PlayerSave", Game(player_));
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.Bytes(), "mine");
  EXPECT_EQ(mine.Header("Content-Type"), "application/octet-stream");
  const auto name = "player_" + player_.ToString('N') + ".sav";
  EXPECT_EQ(mine.Header("Content-Disposition"),
            "attachment; filename=" + name + "; filename*=UTF-8''" + name);
  EXPECT_TRUE(std::filesystem::exists(folder_.Path() / "saves" / "players" / name));
  auto theirs = Send("GET", "/api/save/+1", Game(other));
  EXPECT_EQ(theirs.Bytes(), std::string("PK\x03\x04zip"));
  EXPECT_EQ(theirs.Header("Content-Type"), "application/zip");
  auto bad = Send("GET", "/api/save/7", Game(player_));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"code\":\"Save.InvalidFileType\"}");
  // Type names are matched with their case. The empty body shows a refusal other than that of "7",
  // which carries an error code.
  auto lower = Send("PUT", "/api/save/worldsave", Game(player_), {}, std::string("x"));
  EXPECT_EQ(lower.status, 400);
  EXPECT_EQ(lower.body, "");
  // A key or a session: no player GUID, or none of their own.
  EXPECT_EQ(Send("PUT", "/api/save/PlayerSave", "key", {}, std::string("x")).status, 401);
  // A bearer token without the game scope is no game client.
  EXPECT_EQ(Send("GET", "/api/save/PlayerSave", "bearer:" + player_.ToString()).status, 403);
  EXPECT_EQ(Send("PUT", "/api/save/PlayerSave", "", {}, std::string("x")).status, 401);
}

TEST_F(ContentRoutesTest, WorldSaveWritersAsATable) {
  Start();
  const auto admin = native::Guid::NewGuid();
  const auto superuser = native::Guid::NewGuid();
  {
    // The block ends the unit of work and closes its connection before a request is sent. The
    // player gets a right that does not matter here, and the superuser gets no permission row, so
    // its access comes from the flag passed to Insert.
    SqliteConnection connection(options_->ConnectionString);
    UnitOfWork uow(connection);
    auto id = UserRepository(uow).Insert(admin.ToString(), "admin", std::nullopt, false);
    PermissionRepository(uow).AddPermission(id, Permission::SettingsManage);
    UserRepository(uow).Insert(superuser.ToString(), "root", std::nullopt, true);
    auto other = UserRepository(uow).Insert(player_.ToString(), "p", std::nullopt, false);
    PermissionRepository(uow).AddPermission(other, Permission::PlayersManage);
  }
  // The rows show where a right may come from. A session brings it as a claim, so player_ succeeds
  // with settings.manage although the database gives that id another right. A game token has no
  // such claim here, so admin succeeds through the database. The same admin with a bearer token
  // lacking the game scope is refused. The refused rows come first, while there is no world save.
  const struct {
    std::string caller;
    int status;
  } rows[] = {
      {Game(player_), 403},  // a plain player (another right does not count)
      {"bearer:" + admin.ToString(), 403},
      {"session:" + player_.ToString() + ":players.manage", 403},
      {"key", 204},
      {"session:" + player_.ToString() + ":settings.manage", 204},
      {Game(admin), 204},
      {Game(superuser), 204},
  };
  for (const auto& row : rows) {
    const std::string bytes = "world by " + row.caller;
    EXPECT_EQ(Send("PUT", "/api/save/WorldSave", row.caller, {}, bytes).status, row.status) << row.caller;
    auto now = Send("GET", "/api/save/0", Game(player_));
    if (row.status == 204) {
      EXPECT_EQ(now.Bytes(), bytes);
      EXPECT_EQ(now.Header("Content-Disposition"),
                "attachment; filename=world.sav; filename*=UTF-8''world.sav");
    } else {
      EXPECT_NE(now.Bytes(), bytes);
    }
  }
}

TEST_F(ContentRoutesTest, ABrokenWriteLeavesTheOldSave) {
  Start({{"Web:Limits:MaxSaveUploadBytes", "64"}});
  ASSERT_EQ(Send("PUT", "/api/save/PlayerSave", Game(player_), {}, std::string("old save")).status, 204);
  auto store = services_->GetRequired<SaveFileStore>();
  // The hook throws when the store reports the named step. The old save must survive a failure at
  // each of the three, which it can because the new bytes go to a temporary file that takes the
  // old one's place by the rename.
  for (const char* step : {"write", "sync", "rename"}) {
    store->SetStepHookForTesting([step](std::string_view s) {
      if (s == step) throw IOException("disk gone");
    });
    EXPECT_THROW(Send("PUT", "/api/save/PlayerSave", Game(player_), {}, std::string("new save")),
                 IOException);
    store->SetStepHookForTesting({});
    EXPECT_EQ(Send("GET", "/api/save/PlayerSave", Game(player_)).Bytes(), "old save") << step;
  }
  // A crash before the rename leaves at most the temporary file, which is never read.
  for (const auto& entry : std::filesystem::directory_iterator(folder_.Path() / "saves" / "players"))
    EXPECT_TRUE(entry.path().extension() == ".sav" || entry.path().extension() == ".tmp") << entry.path();
  // Over the save upload limit: refused, the old save kept.
  EXPECT_EQ(Send("PUT", "/api/save/PlayerSave", Game(player_), {}, std::string(65, 'x')).status, 413);
  EXPECT_EQ(Send("GET", "/api/save/PlayerSave", Game(player_)).Bytes(), "old save");
  // The server's limit before the body is read: the upload route's own, the
  // small default on the download route and on paths no route serves.
  auto limit = [this](const char* method, const char* target) {
    HttpRequest head;
    head.method = method;
    head.target = target;
    head.raw_path = head.target.substr(0, head.target.find('?'));
    HttpContext context(std::move(head), nullptr);
    return app_->AdmitBody(context, 30'000'000).body_limit;
  };
  EXPECT_EQ(limit("PUT", "/api/save/PlayerSave"), 64u);
  // The route is found without regard to case and with the query cut off, and 1 leads to the same
  // upload route as PlayerSave.
  EXPECT_EQ(limit("PUT", "/API/SAVE/1?x=1"), 64u);
  // The path is the same but the method is not, so the limit belongs to the endpoint. In the next
  // case "saved" merely starts like "save" and matches no route.
  EXPECT_EQ(limit("GET", "/api/save/PlayerSave"), WebApplicationOptions::kDefaultBodyLimit);
  EXPECT_EQ(limit("PUT", "/api/saved"), WebApplicationOptions::kDefaultBodyLimit);
}

TEST_F(ContentRoutesTest, ConcurrentUploadsOfOneFileLeaveOneWholeUpload) {
  Start();
  std::vector<std::thread> threads;
  std::vector<std::string> bodies;
  // Each body is 100,000 copies of one letter, a to h, so a mix or a cut of two uploads would
  // equal none of them. The vector is filled before the threads start, because growing it would
  // move strings they are reading.
  for (int i = 0; i < 8; ++i) bodies.push_back(std::string(100'000, static_cast<char>('a' + i)));
  // i is captured by value; by reference the threads would read a counter that the loop is still
  // changing.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { Send("PUT", "/api/save/PlayerSave", Game(player_), {}, bodies[i]); });
  for (auto& t : threads) t.join();
  const auto now = Send("GET", "/api/save/PlayerSave", Game(player_)).Bytes();
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), now), bodies.end());
}

}  // namespace
}  // namespace halvern::relay::web
