#include "halvern/web/http/HttpContext.hpp"

#include <gtest/gtest.h>

#include "halvern/web/http/WebServices.hpp"

namespace halvern::relay::web {
namespace {

std::vector<std::pair<std::string, std::string>> FieldsOf(const HttpHeaders& headers) {
  return {headers.Fields().begin(), headers.Fields().end()};
}

// Fields keep their arrival order through every edit, and storage kept from
// a cleared set never shows through.
TEST(HttpHeaders, EditsKeepOrderAndClearedStorageNeverShows) {
  HttpHeaders h;
  h.Append("A", "1");
  h.Append("Set-Cookie", "x");
  h.Append("B", "2");
  h.Append("set-cookie", "y");
  h.Set("SET-COOKIE", "z");  // replaces both, goes last
  EXPECT_EQ(FieldsOf(h),
            (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}, {"SET-COOKIE", "z"}}));
  EXPECT_EQ(h.GetAll("set-cookie"), (std::vector<std::string_view>{"z"}));
  h.Remove("a");
  EXPECT_EQ(FieldsOf(h), (std::vector<std::pair<std::string, std::string>>{{"B", "2"}, {"SET-COOKIE", "z"}}));
  EXPECT_FALSE(h.Contains("A"));

  h.Clear();
  EXPECT_TRUE(h.Fields().empty());
  EXPECT_FALSE(h.Get("B"));
  h.Append("C", std::string(1000, 'c'));  // over what a cleared field keeps
  h.Append("D", "4");
  EXPECT_EQ(FieldsOf(h),
            (std::vector<std::pair<std::string, std::string>>{{"C", std::string(1000, 'c')}, {"D", "4"}}));
  h.Clear();
  h.Append("E", "5");
  EXPECT_EQ(FieldsOf(h), (std::vector<std::pair<std::string, std::string>>{{"E", "5"}}));
}

// A copy holds the live fields only; a moved-from set is empty (the
// HTTP/2 session reads a stream's headers after handing them on).
TEST(HttpHeaders, ACopyHoldsTheLiveFieldsAndAMovedFromSetIsEmpty) {
  HttpHeaders h;
  h.Append("A", "1");
  h.Append("B", "2");
  h.Remove("B");  // kept storage beyond the live field
  const HttpHeaders copy = h;
  EXPECT_EQ(FieldsOf(copy), (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
  HttpHeaders moved = std::move(h);
  EXPECT_EQ(FieldsOf(moved), (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
  EXPECT_TRUE(h.Fields().empty());  // NOLINT(bugprone-use-after-move): the state after a move is the point
  h.Append("C", "3");
  EXPECT_EQ(FieldsOf(h), (std::vector<std::pair<std::string, std::string>>{{"C", "3"}}));
  HttpHeaders assigned;
  assigned.Append("X", "9");
  assigned = std::move(moved);
  EXPECT_EQ(FieldsOf(assigned), (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
  EXPECT_TRUE(moved.Fields().empty());  // NOLINT(bugprone-use-after-move)
}

struct Marker {
  int value = 0;
};

// A context that served a request, with everything a handler may leave on it.
std::unique_ptr<HttpContext> Served(const std::shared_ptr<WebServices>& root) {
  HttpRequest request;
  request.method = "POST";
  request.target = "/a/b?x=1";
  request.path = request.raw_path = "/a/b";
  request.query = QueryString::Parse("x=1");
  request.headers.Append("Cookie", "session=1");
  request.body = "{}";
  request.has_body = true;
  auto c = std::make_unique<HttpContext>(std::move(request), root->CreateScope());
  c->Response().status = 201;
  c->Response().headers.Append("Set-Cookie", "s=1");
  c->Response().body = "made";
  c->Response().file = HttpResponse::FileBody{"/tmp/x", 0, 1, {}, nullptr, {}};
  c->Response().started = true;
  c->User().identities = {ClaimsIdentity{"Cookies", {{"sub", "u"}}}, ClaimsIdentity{"Bearer", {}}};
  c->RouteValues().emplace_back("id", "7");
  c->Services().Get<Marker>();  // a scoped service made for this request
  return c;
}

// Recycling leaves the context as a new one would be, and refuses while
// anything the next request would share is still held elsewhere.
TEST(HttpContext, RecycleEmptiesItOrRefusesWhileSharedStateIsHeld) {
  auto root = std::make_shared<WebServices>();
  int made = 0;
  root->AddScoped<Marker>([&](RequestServices&) {
    ++made;
    return std::make_shared<Marker>();
  });

  auto c = Served(root);
  ASSERT_TRUE(c->Recycle());
  const auto& q = c->Request();
  EXPECT_TRUE(q.method.empty() && q.target.empty() && q.path.empty() && q.raw_path.empty());
  EXPECT_TRUE(q.query.pairs.empty() && q.headers.Fields().empty() && q.body.empty());
  EXPECT_FALSE(q.has_body);
  const auto& r = c->Response();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.headers.Fields().empty() && r.body.empty());
  EXPECT_FALSE(r.file || r.stream || r.started);
  ASSERT_EQ(c->User().identities.size(), 1u);
  EXPECT_FALSE(c->User().IsAuthenticated());
  EXPECT_TRUE(c->User().identities.front().claims.empty());
  EXPECT_TRUE(c->RouteValues().empty());
  c->Services().Get<Marker>();
  EXPECT_EQ(made, 2) << "the next request gets its own scoped services";

  struct Case {
    const char* name;
    std::function<std::function<void()>(HttpContext&)> hold;  // returns what releases the hold
  };
  const Case cases[] = {
      {"services held",
       [](HttpContext& x) {
         auto held = x.ServicesPtr();
         return [held]() mutable { held.reset(); };
       }},
      {"abort signal held",
       [](HttpContext& x) {
         auto held = x.Aborted();
         return [held]() mutable { held.reset(); };
       }},
      {"abort callback pending",
       [](HttpContext& x) {
         x.Aborted()->OnAbort([] {});
         return [] {};
       }},
      {"aborted",
       [](HttpContext& x) {
         x.Aborted()->Abort();
         return [] {};
       }},
  };
  for (const auto& k : cases) {
    auto x = Served(root);
    auto release = k.hold(*x);
    EXPECT_FALSE(x->Recycle()) << k.name;
    release();
  }
}

}  // namespace
}  // namespace halvern::relay::web
