/*
 * Drives requests through a RouteTable into handlers wrapped by Bind, and checks which arguments
 * arrive or which status or exception comes back. The fixture registers its services, maps four
 * routes and builds the table in SetUp; Send then matches a path, copies the route values into a
 * fresh HttpContext and runs the endpoint. The handlers store what they received in fixture
 * fields, so loops that send several requests reset those fields before each send. Binding
 * failures show up as statuses here, while a derived fixture sets the throw flag to see them as
 * exceptions. The tests at the end build their own tables for filters, missing services and
 * handler results.
 */
#include "halvern/web/binding/Binder.hpp"

#include <gtest/gtest.h>

#include "halvern/web/WebRecords.hpp"
#include "halvern/web/binding/WebTypeNames.hpp"
#include "halvern/web/routing/RouteTable.hpp"

namespace halvern::relay::web {
namespace {

// The 7 lets the list handler prove that the registered instance arrived through its service
// parameter.
struct Repo {
  int id = 7;
};

// Filled by position in the list handler, so the field order has to follow the braces there. The
// -1 values differ from the route's defaults of 0 and 50, so a check of a default cannot pass on a
// record the handler did not fill.
struct Bound {
  bool called = false;
  std::int32_t offset = -1, limit = -1;
  std::optional<std::string> search, scope;
  GamePlayerSort sort{};
  SortDirection direction{};
  std::optional<std::int32_t> active;
  bool online = false;
};

// A table with one route per binding shape, and a way to send it requests.
class BinderTest : public ::testing::Test {
 protected:
  // The order of the MapGet, MapPost and MapPut calls matters: the metadata test reads the list
  // route as Endpoints()[0] and the ban route as Endpoints()[1].
  void SetUp() override {
    services_->AddInstance(std::make_shared<Repo>());
    // throw_mode_ is copied into the options here, so changing it after SetUp has no effect on the
    // built routes.
    services_->AddInstance(std::make_shared<BindingOptions>(BindingOptions{throw_mode_}));
    auto admin = table_.MapGroup("/api/admin");
    // The descriptors after the lambda pair with its parameters by position, and the text in a
    // descriptor is the name looked up in the request. So "activeWithinDays" feeds active and
    // "onlineOnly" feeds online.
    admin.MapGet(
        "/game-players",
        Bind(
            [this](std::shared_ptr<Repo> repo, std::int32_t offset, std::int32_t limit,
                   std::optional<std::string> search, std::optional<std::string> scope, GamePlayerSort sort,
                   SortDirection direction, std::optional<std::int32_t> active, bool online) {
              // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda
              // returns a result.
              EXPECT_EQ(repo->id, 7);
              bound_ = {true, offset, limit, search, scope, sort, direction, active, online};
              return Results::Ok();
            },
            Service<Repo>("repo"), Value<std::int32_t>("offset").Default(0),
            Value<std::int32_t>("limit").Default(50), Value<std::optional<std::string>>("search"),
            Value<std::optional<std::string>>("scope"),
            Value<GamePlayerSort>("sort").Default(GamePlayerSort::LastJoinedAt),
            Value<SortDirection>("direction").Default(SortDirection::Descending),
            Value<std::optional<std::int32_t>>("activeWithinDays"),
            Value<bool>("onlineOnly").Default(false)));
    // The optional type of the body is what lets this route run with no body or a JSON null; the
    // superuser route takes the plain type and answers 400 to both.
    admin.MapPost(
        "/game-players/{userGuid:guid}/ban",
        Bind(
            [this](native::Guid guid, std::optional<BanPlayerRequest> request, const ClaimsPrincipal&) {
              // A separate flag is needed because ban_ is empty both when the handler did not run
              // and when it ran with a null request.
              ban_called_ = true;
              ban_guid_ = guid;
              ban_ = request;
              return Results::NoContent();
            },
            Value<native::Guid>("userGuid"), Body<std::optional<BanPlayerRequest>>("request"),
            Principal("principal")));
    // The {type} segment has no constraint, so text such as "nope" still matches the route and it
    // is the binder that turns it down with 400.
    admin.MapPut("/superuser/{type}",
                 Bind(
                     [this](SaveFileType type, UpdateSuperuserRequest request) {
                       put_called_ = true;
                       type_ = type;
                       superuser_ = request;
                       return Results::NoContent();
                     },
                     Value<SaveFileType>("type"), Body<UpdateSuperuserRequest>("request")));
    // Both parameters are required: neither has a default or an optional type. One comes from the
    // path, the other from the query.
    admin.MapGet("/need/{id}", Bind(
                                   [this](std::int32_t id, std::string q) {
                                     need_called_ = true;
                                     need_id_ = id;
                                     need_q_ = q;
                                     return Results::Ok();
                                   },
                                   Value<std::int32_t>("id"), Value<std::string>("q")));
    // Build comes after the mapping and after the services are registered, because it checks
    // service parameters: it throws if one names an unregistered type.
    table_.Build(*services_);
  }

  // Stands in for the server: it fills the request, matches the path and runs the handler on the
  // calling thread. The returned context carries the response. If no route matches, it records a
  // test failure and returns the context with no handler run.
  std::unique_ptr<HttpContext> Send(const std::string& method, const std::string& target,
                                    std::optional<std::string> content_type = std::nullopt,
                                    std::string body = {}, bool has_body = false) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    auto q = target.find('?');
    // Without a '?' q is npos and substr keeps the whole target. With "/api/admin/need/5?q=a" the
    // path becomes "/api/admin/need/5" and the query "q=a".
    r.raw_path = target.substr(0, q);
    r.path = r.raw_path;
    // A target that ends in '?' is fine: substr at the end of the string gives an empty query,
    // which is how the first query case is sent.
    if (q != std::string::npos) r.query = QueryString::Parse(target.substr(q + 1));
    if (content_type) r.headers.Set("Content-Type", *content_type);
    // Has to be worked out before the body is moved on the next line. Passing has_body as true
    // with empty text describes a request that announces a body but carries nothing.
    r.has_body = has_body || !body.empty();
    r.body = std::move(body);
    auto ctx = std::make_unique<HttpContext>(std::move(r), services_->CreateScope());
    std::vector<std::string> segments;
    SplitPath(ctx->Request().raw_path, segments);
    auto match = table_.Match(method, segments);
    EXPECT_NE(match.endpoint, nullptr) << target;
    if (!match.endpoint) return ctx;
    // The route values must be in the context before the handler runs, since that is where the
    // bound parameters find {type}, {id} and {userGuid}.
    ctx->RouteValues() = match.values;
    match.endpoint->handler(*ctx);
    return ctx;
  }

  bool throw_mode_ = false;
  std::shared_ptr<WebServices> services_ = std::make_shared<WebServices>();
  RouteTable table_;
  Bound bound_;
  bool ban_called_ = false;
  native::Guid ban_guid_;
  std::optional<BanPlayerRequest> ban_;
  bool put_called_ = false;
  SaveFileType type_{};
  std::optional<UpdateSuperuserRequest> superuser_;
  bool need_called_ = false;
  std::int32_t need_id_ = 0;
  std::string need_q_;
};

// A case with status 400 has no check, because its handler must not run and there is nothing bound
// to look at.
TEST_F(BinderTest, QueryValuesOfThePlayersList) {
  struct Case {
    std::string query;
    int status;
    std::function<void(const Bound&)> check;
  };
  // Enum names are case-sensitive, numbers are taken as they are, and a comma list combines names:
  // "JoinCount,Nickname" gives 3, the same as Nickname alone. Query names ignore case. An empty
  // limit counts as absent and takes the default 50. Repeated values join with commas and empty
  // ones drop out, so "limit=20&limit=30" does not parse as a number while "limit=&limit=20" gives
  // 20. 2147483648 is one past the int32 range.
  const std::vector<Case> cases = {
      {"", 200,
       [](const Bound& b) {
         EXPECT_EQ(b.offset, 0);
         EXPECT_EQ(b.limit, 50);
         EXPECT_FALSE(b.search);
         EXPECT_FALSE(b.scope);
         EXPECT_EQ(b.sort, GamePlayerSort::LastJoinedAt);
         EXPECT_EQ(b.direction, SortDirection::Descending);
         EXPECT_FALSE(b.active);
         EXPECT_FALSE(b.online);
       }},
      {"sort=Nickname&direction=Ascending", 200,
       [](const Bound& b) {
         EXPECT_EQ(b.sort, GamePlayerSort::Nickname);
         EXPECT_EQ(b.direction, SortDirection::Ascending);
       }},
      {"sort=nickname", 400, nullptr},
      {"sort=3", 200, [](const Bound& b) { EXPECT_EQ(b.sort, GamePlayerSort::Nickname); }},
      {"sort=7", 200, [](const Bound& b) { EXPECT_EQ(static_cast<int>(b.sort), 7); }},
      {"sort=JoinCount,Nickname", 200, [](const Bound& b) { EXPECT_EQ(static_cast<int>(b.sort), 3); }},
      {"limit=", 200, [](const Bound& b) { EXPECT_EQ(b.limit, 50); }},
      {"limit=abc", 400, nullptr},
      {"limit=20&limit=30", 400, nullptr},
      {"limit=&limit=20", 200, [](const Bound& b) { EXPECT_EQ(b.limit, 20); }},
      {"LIMIT=5", 200, [](const Bound& b) { EXPECT_EQ(b.limit, 5); }},
      {"limit=%20-12%20", 200, [](const Bound& b) { EXPECT_EQ(b.limit, -12); }},
      {"limit=2147483648", 400, nullptr},
      {"onlineOnly=TRUE", 200, [](const Bound& b) { EXPECT_TRUE(b.online); }},
      {"onlineOnly=1", 400, nullptr},
      {"activeWithinDays=", 200, [](const Bound& b) { EXPECT_FALSE(b.active); }},
      {"activeWithinDays=30", 200, [](const Bound& b) { EXPECT_EQ(b.active, 30); }},
      {"search=&scope=banned", 200,
       [](const Bound& b) {
         // A present but empty text stays an empty string, whereas an empty value for the optional
         // number above becomes null.
         EXPECT_EQ(b.search, std::string());
         EXPECT_EQ(b.scope, std::string("banned"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Without the reset, called would stay true from an earlier case and a 400 would look as if
    // its handler had run.
    bound_ = {};
    auto ctx = Send("GET", "/api/admin/game-players?" + c.query);
    EXPECT_EQ(ctx->Response().status, c.status);
    // Holds for refused requests too: in this mode a binding failure sets the status and writes no
    // text.
    EXPECT_TRUE(ctx->Response().body.empty());
    EXPECT_EQ(bound_.called, c.status == 200);
    if (c.check && bound_.called) c.check(bound_);
  }
}

TEST_F(BinderTest, RouteValuesParseByTheirTypeAndRequiredValuesMustBePresent) {
  // The second member is the enum's expected number, or -1 where the request must fail with 400.
  // Signs and leading zeros are accepted, so "+1" and "01" both give 1; a trailing comma, wrong
  // case, trailing letters or a value beyond int32 are refused.
  const std::vector<std::pair<std::string, int>> types = {
      {"0", 0},           {"1", 1},          {"+1", 1},
      {"01", 1},          {"7", 7},          {"WorldSave,PlayerSave", 1},
      {"PlayerSave", 1},  {"worldsave", -1}, {"WorldSave,", -1},
      {"2147483648", -1}, {"1x", -1}};
  for (const auto& [text, want] : types) {
    SCOPED_TRACE(text);
    put_called_ = false;
    // The body is valid in each round, so the status depends on the route text alone.
    auto ctx = Send("PUT", "/api/admin/superuser/" + text, "application/json", "{\"isSuperuser\":true}");
    if (want < 0) {
      EXPECT_EQ(ctx->Response().status, 400);
      EXPECT_FALSE(put_called_);
    } else {
      EXPECT_EQ(ctx->Response().status, 204);
      EXPECT_EQ(static_cast<int>(type_), want);
    }
  }
  // A required query value that is missing fails; present and empty takes the empty text.
  auto missing = Send("GET", "/api/admin/need/5");
  EXPECT_EQ(missing->Response().status, 400);
  // The flag is not reset in this test, so this check must stay ahead of the sends that reach the
  // handler.
  EXPECT_FALSE(need_called_);
  auto empty = Send("GET", "/api/admin/need/5?q=");
  EXPECT_EQ(empty->Response().status, 200);
  EXPECT_EQ(need_q_, "");
  auto joined = Send("GET", "/api/admin/need/5?q=a&q=&q=b");
  // The empty middle value is dropped before joining, so the result is "a,b" and not "a,,b".
  EXPECT_EQ(need_q_, "a,b");
}

TEST_F(BinderTest, BodiesFollowTheBodyRules) {
  const std::string guid = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
  const std::string path = "/api/admin/game-players/" + guid + "/ban";
  // has_body is kept apart from body so that a request without a body and one with an empty body
  // can both be described.
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    bool has_body;
    int status;
    bool called;
  };
  // The content type is judged once a body is present and before its text is parsed: "{}" as
  // text/plain gives 415, but text/plain with no body passes. A "+json" suffix and a charset
  // parameter are accepted. Anything but white space after the first JSON value, as in "{} {}", is
  // refused.
  const std::vector<Case> cases = {
      {std::nullopt, "", false, 204, true},                          // no body: null
      {"text/plain", "", false, 204, true},                          // no body, any type
      {"application/json", "{}", true, 204, true},                   // both members null
      {"application/json; charset=utf-8", "null", true, 204, true},  // JSON null: null
      {"application/problem+json", "{\"REASON\":\"x\"}", true, 204, true},
      {"text/plain", "{}", true, 415, false},
      {std::nullopt, "{}", true, 415, false},
      {"application/json", "{", true, 400, false},
      {"application/json", "", true, 400, false},  // announced but empty
      {"application/json", "{\"reason\":5}", true, 400, false},
      {"application/json", "{} {}", true, 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(none)") + " " + c.body);
    ban_called_ = false;
    ban_.reset();
    auto ctx = Send("POST", path, c.content_type, c.body, c.has_body);
    EXPECT_EQ(ctx->Response().status, c.status);
    EXPECT_EQ(ban_called_, c.called);
    EXPECT_TRUE(ctx->Response().body.empty());
  }
  // Member names match without regard to case, and the unknown "extra" is skipped together with
  // its array.
  auto named = Send("POST", path, "application/json", "{\"REASON\":\"griefing\",\"extra\":[1,2]}");
  // Stops the test here when no request was bound, since the following lines dereference ban_.
  ASSERT_TRUE(ban_);
  EXPECT_EQ(ban_->Reason, std::string("griefing"));
  EXPECT_FALSE(ban_->ExpiresAt);
  EXPECT_EQ(ban_guid_.ToString(), guid);
}

// The body type here is not optional, so a missing body and a JSON null both give 400. The boolean
// takes neither the string "true" nor null, yet leaving the member out, as in "{}", is allowed.
TEST_F(BinderTest, RequiredBodyAndStrictNumbers) {
  struct Case {
    std::string body;
    bool has_body;
    int status;
  };
  const std::vector<Case> cases = {
      {"", false, 400},
      {"null", true, 400},
      {"{\"isSuperuser\":\"true\"}", true, 400},
      {"{\"isSuperuser\":null}", true, 400},
      {"{\"IsSuperuser\":true}", true, 204},
      {"{}", true, 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    put_called_ = false;
    // Type 0 binds, which leaves the body to decide the status.
    auto ctx = Send("PUT", "/api/admin/superuser/0", "application/json", c.body, c.has_body);
    EXPECT_EQ(ctx->Response().status, c.status);
    EXPECT_EQ(put_called_, c.status == 204);
  }
}

TEST_F(BinderTest, AValueFailureMarksButABodyFailureEndsAtOnce) {
  // The value fails first (marked), then the body is read: its refusal decides.
  auto ctx = Send("PUT", "/api/admin/superuser/nope", "text/plain", "{}");
  EXPECT_EQ(ctx->Response().status, 415);
  // This body reads without error, so the mark left by "nope" stands and gives 400 with the
  // handler skipped.
  auto ctx2 = Send("PUT", "/api/admin/superuser/nope", "application/json", "{}");
  EXPECT_EQ(ctx2->Response().status, 400);
  EXPECT_FALSE(put_called_);
}

// No request is sent: the descriptions are there as soon as SetUp has built the table.
TEST_F(BinderTest, MetadataIsDecidedOnceFromTheDeclarations) {
  const auto& list = table_.Endpoints()[0].metadata;
  ASSERT_EQ(list.parameters.size(), 9u);
  // The second flag is true where the request may leave the value out, through a default or an
  // optional type. The first is true for the number and the guid, which are parsed from text, and
  // false for the service, the string and the body.
  EXPECT_EQ(list.parameters[0], (ParameterDescription{"repo", false, false}));
  EXPECT_EQ(list.parameters[1], (ParameterDescription{"offset", true, true}));
  EXPECT_EQ(list.parameters[3], (ParameterDescription{"search", false, true}));
  EXPECT_FALSE(list.accepts);
  EXPECT_FALSE(list.api_endpoint);
  const auto& ban = table_.Endpoints()[1].metadata;
  ASSERT_TRUE(ban.accepts);
  // Lists just application/json, although the body test shows that a "+json" type is accepted as
  // well.
  EXPECT_EQ(*ban.accepts, (AcceptsMetadata{"BanPlayerRequest", true, {"application/json"}}));
  EXPECT_TRUE(ban.api_endpoint);
  EXPECT_EQ(ban.parameters[0], (ParameterDescription{"userGuid", true, false}));
  EXPECT_EQ(ban.parameters[1], (ParameterDescription{"request", false, true}));
}

class ThrowModeTest : public BinderTest {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp, which copies the flag into BindingOptions and builds the
    // table.
    throw_mode_ = true;
    BinderTest::SetUp();
  }
};

TEST_F(ThrowModeTest, FailuresRaiseTheBadRequestTexts) {
  // Sends one request and compares the exception's text and status. A request that raises nothing
  // is reported as a failure, and an exception of another type leaves the lambda and fails the
  // test.
  auto expect = [&](const std::string& method, const std::string& target, std::optional<std::string> type,
                    std::string body, const std::string& message, int status) {
    try {
      Send(method, target, type, body);
      ADD_FAILURE() << "no error for " << target;
    } catch (const BadHttpRequestException& e) {
      EXPECT_EQ(std::string(e.what()), message);
      EXPECT_EQ(e.StatusCode(), status);
    }
  };
  expect("GET", "/api/admin/need/5", std::nullopt, "",
         "Required parameter \"string q\" was not provided from route or query string.", 400);
  // The message carries a registered display name and not the C++ one: SaveFileType appears as
  // SaveEndpoints.FileType. The same request gives a plain 400 when throwing is off.
  expect("PUT", "/api/admin/superuser/nope", "application/json", "{}",
         "Failed to bind parameter \"SaveEndpoints.FileType type\" from \"nope\".", 400);
  expect("PUT", "/api/admin/superuser/0", "text/plain", "{}",
         "Expected a supported JSON media type but got \"text/plain\".", 415);
  expect("PUT", "/api/admin/superuser/0", "application/json", "{",
         "Failed to read parameter \"UpdateSuperuserRequest request\" from the request body as JSON.", 400);
  // A JSON null for a required body is reported as no body at all, not as unreadable JSON.
  expect("PUT", "/api/admin/superuser/0", "application/json", "null",
         "Implicit body inferred for parameter \"request\" but no body was provided. Did you mean to use a "
         "Service "
         "instead?",
         400);
}

// Filters: the first added runs first, a marked request runs the filters but
// not the handler, a filter may replace an argument.
class RecordingFilter final : public IEndpointFilter {
 public:
  // Keeps a reference to the log, so the vector must outlive the filter; the test declares it
  // before the table that holds the filters.
  RecordingFilter(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  std::string_view Name() const override { return name_; }
  ResultPtr Invoke(EndpointFilterContext& c,
                   const std::function<ResultPtr(EndpointFilterContext&)>& next) override {
    log_.push_back(name_ + ">");
    // The name also selects the behaviour. The argument is overwritten before next runs, so the
    // handler sees 99, and the type given to GetArgument must be that of the handler's parameter.
    // The slot can be written even when the id did not bind.
    if (name_ == "Replace") c.GetArgument<std::int32_t>(0) = 99;
    // The inner filter or the handler runs inside this call, which is why the closing entries are
    // logged in reverse order.
    auto r = next(c);
    log_.push_back("<" + name_);
    return r;
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(BinderFilters, FilteredPathOrderMarkAndReplacement) {
  std::vector<std::string> log;
  auto services = std::make_shared<WebServices>();
  RouteTable table;
  std::int32_t seen = 0;
  table
      .MapGet("/f/{id}", Bind(
                             [&](std::int32_t id) {
                               log.push_back("handler");
                               seen = id;
                               return Results::NoContent();
                             },
                             Value<std::int32_t>("id")))
      .AddEndpointFilter(std::make_shared<RecordingFilter>("Outer", log))
      .AddEndpointFilter(std::make_shared<RecordingFilter>("Replace", log));
  table.Build(*services);
  // Does by hand what the fixture's Send does. The path must match a mapped route, since the
  // endpoint is used without a check.
  auto run = [&](const std::string& path) {
    HttpRequest r;
    r.method = "GET";
    r.raw_path = r.path = path;
    HttpContext ctx(std::move(r), services->CreateScope());
    std::vector<std::string> seg;
    SplitPath(path, seg);
    auto m = table.Match("GET", seg);
    ctx.RouteValues() = m.values;
    m.endpoint->handler(ctx);
    return ctx.Response().status;
  };
  // The path binds 5, then the second filter replaces it with 99 before the handler stores it.
  EXPECT_EQ(run("/f/5"), 204);
  EXPECT_EQ(seen, 99);
  EXPECT_EQ(log, (std::vector<std::string>{"Outer>", "Replace>", "handler", "<Replace", "<Outer"}));
  log.clear();
  // "abc" fails to bind and marks the request: both filters still log their way in and out, but no
  // "handler" entry appears between them.
  EXPECT_EQ(run("/f/abc"), 400);
  EXPECT_EQ(log, (std::vector<std::string>{"Outer>", "Replace>", "<Replace", "<Outer"}));
}

TEST(BinderServices, AServiceParameterMustNameARegisteredType) {
  auto services = std::make_shared<WebServices>();
  RouteTable table;
  table.MapGet("/s", Bind([](std::shared_ptr<Repo>) { return Results::Ok(); }, Service<Repo>("repo")));
  // Nothing registers Repo here, so the mistake surfaces while building the table and not on the
  // first request.
  EXPECT_THROW(table.Build(*services), InvalidOperationException);
}

TEST(BinderResults, NullResultAndTextResults) {
  auto services = std::make_shared<WebServices>();
  RouteTable table;
  // The return type is spelled out because a bare nullptr would not deduce to ResultPtr.
  table.MapGet("/null", Bind([]() -> ResultPtr { return nullptr; }));
  // A returned string becomes the response body, and the content type the handler has set itself
  // is kept.
  table.MapGet("/text", Bind(
                            [](HttpContext& c) -> std::string {
                              c.Response().SetContentType("text/csv");
                              return "a,b";
                            },
                            Context("context")));
  table.Build(*services);
  HttpRequest r;
  // The request is copied and not moved because the second context needs it as well. The handlers
  // are called by index, so no path has to match.
  HttpContext ctx(r, services->CreateScope());
  try {
    table.Endpoints()[0].handler(ctx);
    // Reached when the handler does not throw; it ends the test as failed.
    FAIL();
  } catch (const InvalidOperationException& e) {
    EXPECT_EQ(std::string(e.what()), "The IResult returned by the Delegate must not be null.");
  }
  HttpContext text(r, services->CreateScope());
  table.Endpoints()[1].handler(text);
  EXPECT_EQ(text.Response().body, "a,b");
  EXPECT_EQ(*text.Response().headers.Get("Content-Type"), "text/csv");
}

}  // namespace
}  // namespace halvern::relay::web
