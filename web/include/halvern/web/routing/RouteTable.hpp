#pragma once
// The route table: route groups with their conventions (tag, authorization,
// rate limit), routes with their method, pattern, handler binding, filters
// and declared results. Declaring only records; Build turns every route into
// an endpoint once (metadata in order: the group's, the binding's, the
// route's own; the request delegate with its composed filters), after which
// the table is read-only and shared by all request threads without locks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/web/http/HttpContext.hpp"
#include "halvern/web/http/Results.hpp"
#include "halvern/web/routing/RoutePattern.hpp"

namespace halvern::relay::web {

class WebServices;
class EndpointFilterContext;

using RequestDelegate = std::function<void(HttpContext&)>;

struct ParameterDescription {
  std::string name;
  bool parsed_from_text = false;
  bool optional = false;
  friend bool operator==(const ParameterDescription&, const ParameterDescription&) = default;
};

struct AcceptsMetadata {
  std::string type;
  bool optional = false;
  std::vector<std::string> content_types;
  friend bool operator==(const AcceptsMetadata&, const AcceptsMetadata&) = default;
};

struct ProducesMetadata {
  int status = 200;
  std::string type;  // empty: no body type
  std::vector<std::string> content_types;
  friend bool operator==(const ProducesMetadata&, const ProducesMetadata&) = default;
};

// Where an upload's body is written, decided on its head from the route and
// the caller the head verified: beside `file`, the file it will replace
// (its folder made), or `status` to answer instead, the body unread (or
// `refusal`, an answer with a body, as the route's handler gives it).
struct UploadPlace {
  std::filesystem::path file;
  int status = 0;
  ResultPtr refusal{};
};

struct EndpointMetadata {
  std::string tag;
  bool allow_anonymous = false;
  std::optional<std::string> policy;      // none and not anonymous: the fallback policy
  std::optional<std::string> rate_limit;  // a rate-limit policy name
  std::vector<std::string> filters;       // outermost first
  std::vector<ParameterDescription> parameters;
  std::optional<AcceptsMetadata> accepts;
  bool api_endpoint = false;
  std::vector<ProducesMetadata> produces;
  // The largest body the route takes, when it has a limit of its own.
  std::optional<std::uint64_t> body_limit;
  // An upload's place (a route with a body limit of its own that names
  // one): its body goes to a file there instead of to memory.
  std::function<UploadPlace(HttpContext&)> upload_place;
};

// Wraps the handler: may run work before and after `next`, or answer itself.
class IEndpointFilter {
 public:
  virtual ~IEndpointFilter() = default;
  virtual std::string_view Name() const = 0;
  virtual ResultPtr Invoke(EndpointFilterContext& context,
                           const std::function<ResultPtr(EndpointFilterContext&)>& next) = 0;
};

// What the binder hands the table for one route: the parameter descriptions
// and accepts item (decided at build time) and the delegate builder.
struct BoundHandler {
  struct BuildInput {
    const RoutePattern& pattern;  // the combined pattern
    WebServices& services;
    std::vector<std::shared_ptr<IEndpointFilter>> filters;  // outermost first
  };
  struct Built {
    RequestDelegate handler;
    std::vector<ParameterDescription> parameters;
    std::optional<AcceptsMetadata> accepts;
    std::optional<ProducesMetadata> produces;  // for a text handler
  };
  std::function<Built(const BuildInput&)> build;
  // A row whose handler is not part of the program yet: it answers 501, and
  // filters it names need not exist.
  bool pending = false;
};

// Filters known by name, registered in the web container by their owners.
struct EndpointFilterRegistry {
  std::vector<std::shared_ptr<IEndpointFilter>> filters;
  std::shared_ptr<IEndpointFilter> Find(std::string_view name) const;
};

struct Endpoint {
  std::string method;  // "*" for the fallback
  RoutePattern pattern;
  std::string group;  // the group prefix as declared
  EndpointMetadata metadata;
  RequestDelegate handler;
  bool fallback = false;
};

class RouteTable;

class RouteBuilder {
 public:
  RouteBuilder& WithTags(std::string tag);
  RouteBuilder& AllowAnonymous();
  RouteBuilder& RequireAuthorization(std::string policy);
  RouteBuilder& RequireRateLimiting(std::string policy);
  RouteBuilder& AddEndpointFilter(std::shared_ptr<IEndpointFilter> filter);
  // A filter of the web container's registry, found when the table is built.
  RouteBuilder& AddEndpointFilter(std::string name);
  RouteBuilder& Produces(int status, std::string type = {}, std::vector<std::string> content_types = {});
  // The largest body the route takes (an upload), in place of the
  // application's small default; the server refuses a larger one with 413
  // before reading it. The function runs once, when the table is built.
  RouteBuilder& WithRequestBodyLimit(std::function<std::uint64_t(WebServices&)> limit);
  RouteBuilder& WithRequestBodyLimit(std::uint64_t limit);
  // The route's body is an upload written to a file beside the one `place`
  // names on the head (on the head's thread; it must not wait on the
  // network), never held in memory.
  RouteBuilder& WithUploadFile(std::function<UploadPlace(HttpContext&)> place);

 private:
  friend class RouteTable;
  friend class RouteGroupBuilder;
  RouteBuilder(RouteTable& table, std::size_t index) : table_(&table), index_(index) {}
  RouteTable* table_;
  std::size_t index_;
};

class RouteGroupBuilder {
 public:
  RouteGroupBuilder& WithTags(std::string tag);
  RouteGroupBuilder& AllowAnonymous();
  RouteGroupBuilder& RequireAuthorization(std::string policy);
  RouteGroupBuilder& RequireRateLimiting(std::string policy);

  RouteBuilder Map(std::string method, std::string_view pattern, BoundHandler handler);
  RouteBuilder MapGet(std::string_view pattern, BoundHandler handler) {
    return Map("GET", pattern, std::move(handler));
  }
  RouteBuilder MapPost(std::string_view pattern, BoundHandler handler) {
    return Map("POST", pattern, std::move(handler));
  }
  RouteBuilder MapPut(std::string_view pattern, BoundHandler handler) {
    return Map("PUT", pattern, std::move(handler));
  }
  RouteBuilder MapDelete(std::string_view pattern, BoundHandler handler) {
    return Map("DELETE", pattern, std::move(handler));
  }

 private:
  friend class RouteTable;
  RouteGroupBuilder(RouteTable& table, std::size_t index) : table_(&table), index_(index) {}
  RouteTable* table_;
  std::size_t index_;
};

struct RouteMatch {
  const Endpoint* endpoint = nullptr;  // null: nothing matched
  bool method_not_allowed = false;     // the path matched routes of other methods only
  std::string allow;                   // their methods, for the Allow header
  std::vector<std::pair<std::string, std::string>> values;
};

class RouteTable {
 public:
  RouteTable() = default;
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  RouteGroupBuilder MapGroup(std::string_view prefix);
  // A route outside any group ("/ping").
  RouteBuilder Map(std::string method, std::string_view pattern, BoundHandler handler);
  RouteBuilder MapGet(std::string_view pattern, BoundHandler handler) {
    return Map("GET", pattern, std::move(handler));
  }
  // Taken only when no other route matches; any method.
  RouteBuilder MapFallback(std::string_view pattern, BoundHandler handler);

  // Builds every endpoint once; later declarations fail.
  void Build(WebServices& services);
  bool IsBuilt() const noexcept { return built_; }
  const std::vector<Endpoint>& Endpoints() const noexcept { return endpoints_; }

  // Thread-safe once built.
  RouteMatch Match(std::string_view method, const std::vector<std::string>& path_segments) const;

 private:
  friend class RouteBuilder;
  friend class RouteGroupBuilder;
  struct Group {
    std::string prefix;
    RoutePattern pattern;
    std::string tag;
    bool allow_anonymous = false;
    std::optional<std::string> policy;
    std::optional<std::string> rate_limit;
  };
  struct Declaration {
    std::optional<std::size_t> group;
    std::string method;
    std::string pattern_text;
    RoutePattern pattern;
    BoundHandler handler;
    bool fallback = false;
    std::string tag;
    bool allow_anonymous = false;
    std::optional<std::string> policy;
    std::optional<std::string> rate_limit;
    std::vector<std::pair<std::string, std::shared_ptr<IEndpointFilter>>> filters;  // name, instance or none
    std::vector<ProducesMetadata> produces;
    std::function<std::uint64_t(WebServices&)> body_limit;
    std::function<UploadPlace(HttpContext&)> upload_place;
  };
  Declaration& Declare(std::optional<std::size_t> group, std::string method, std::string_view pattern,
                       BoundHandler handler);
  void EnsureOpen() const;

  std::vector<Group> groups_;
  std::vector<Declaration> declarations_;
  std::vector<Endpoint> endpoints_;
  bool built_ = false;
};

}  // namespace halvern::relay::web
