#include "halvern/web/routing/RouteTable.hpp"

#include <algorithm>

#include "halvern/native/Errors.hpp"
#include "halvern/web/http/WebServices.hpp"

namespace halvern::relay::web {

std::shared_ptr<IEndpointFilter> EndpointFilterRegistry::Find(std::string_view name) const {
  for (const auto& f : filters)
    if (f->Name() == name) return f;
  return nullptr;
}

RouteBuilder& RouteBuilder::WithTags(std::string tag) {
  table_->declarations_[index_].tag = std::move(tag);
  return *this;
}
RouteBuilder& RouteBuilder::AllowAnonymous() {
  table_->declarations_[index_].allow_anonymous = true;
  return *this;
}
RouteBuilder& RouteBuilder::RequireAuthorization(std::string policy) {
  table_->declarations_[index_].policy = std::move(policy);
  return *this;
}
RouteBuilder& RouteBuilder::RequireRateLimiting(std::string policy) {
  table_->declarations_[index_].rate_limit = std::move(policy);
  return *this;
}
RouteBuilder& RouteBuilder::AddEndpointFilter(std::shared_ptr<IEndpointFilter> filter) {
  std::string name(filter->Name());
  table_->declarations_[index_].filters.emplace_back(std::move(name), std::move(filter));
  return *this;
}
RouteBuilder& RouteBuilder::AddEndpointFilter(std::string name) {
  table_->declarations_[index_].filters.emplace_back(std::move(name), nullptr);
  return *this;
}
RouteBuilder& RouteBuilder::Produces(int status, std::string type, std::vector<std::string> content_types) {
  table_->declarations_[index_].produces.push_back({status, std::move(type), std::move(content_types)});
  return *this;
}

RouteBuilder& RouteBuilder::WithRequestBodyLimit(std::function<std::uint64_t(WebServices&)> limit) {
  table_->declarations_[index_].body_limit = std::move(limit);
  return *this;
}
RouteBuilder& RouteBuilder::WithRequestBodyLimit(std::uint64_t limit) {
  return WithRequestBodyLimit([limit](WebServices&) { return limit; });
}

RouteBuilder& RouteBuilder::WithUploadFile(std::function<UploadPlace(HttpContext&)> place) {
  table_->declarations_[index_].upload_place = std::move(place);
  return *this;
}

RouteGroupBuilder& RouteGroupBuilder::WithTags(std::string tag) {
  table_->groups_[index_].tag = std::move(tag);
  return *this;
}
RouteGroupBuilder& RouteGroupBuilder::AllowAnonymous() {
  table_->groups_[index_].allow_anonymous = true;
  return *this;
}
RouteGroupBuilder& RouteGroupBuilder::RequireAuthorization(std::string policy) {
  table_->groups_[index_].policy = std::move(policy);
  return *this;
}
RouteGroupBuilder& RouteGroupBuilder::RequireRateLimiting(std::string policy) {
  table_->groups_[index_].rate_limit = std::move(policy);
  return *this;
}
RouteBuilder RouteGroupBuilder::Map(std::string method, std::string_view pattern, BoundHandler handler) {
  table_->Declare(index_, std::move(method), pattern, std::move(handler));
  return RouteBuilder(*table_, table_->declarations_.size() - 1);
}

void RouteTable::EnsureOpen() const {
  if (built_) throw InvalidOperationException("The route table is already built");
}

RouteGroupBuilder RouteTable::MapGroup(std::string_view prefix) {
  EnsureOpen();
  Group g;
  g.prefix = std::string(prefix);
  g.pattern = RoutePattern::Parse(prefix);
  groups_.push_back(std::move(g));
  return RouteGroupBuilder(*this, groups_.size() - 1);
}

RouteTable::Declaration& RouteTable::Declare(std::optional<std::size_t> group, std::string method,
                                             std::string_view pattern, BoundHandler handler) {
  EnsureOpen();
  Declaration d;
  d.group = group;
  d.method = std::move(method);
  d.pattern_text = std::string(pattern);
  d.pattern = RoutePattern::Parse(pattern);
  d.handler = std::move(handler);
  declarations_.push_back(std::move(d));
  return declarations_.back();
}

RouteBuilder RouteTable::Map(std::string method, std::string_view pattern, BoundHandler handler) {
  Declare(std::nullopt, std::move(method), pattern, std::move(handler));
  return RouteBuilder(*this, declarations_.size() - 1);
}

RouteBuilder RouteTable::MapFallback(std::string_view pattern, BoundHandler handler) {
  auto& d = Declare(std::nullopt, "*", pattern, std::move(handler));
  d.fallback = true;
  return RouteBuilder(*this, declarations_.size() - 1);
}

void RouteTable::Build(WebServices& services) {
  EnsureOpen();
  std::shared_ptr<EndpointFilterRegistry> registry;
  if (services.IsService<EndpointFilterRegistry>()) registry = services.GetRequired<EndpointFilterRegistry>();
  for (auto& d : declarations_) {
    Endpoint e;
    e.method = d.method;
    e.fallback = d.fallback;
    const Group* g = d.group ? &groups_[*d.group] : nullptr;
    e.group = g ? g->prefix : std::string();
    e.pattern = g ? RoutePattern::Combine(g->pattern, d.pattern) : d.pattern;
    // The group's conventions, then the binding's, then the route's own.
    auto& m = e.metadata;
    if (g) {
      m.tag = g->tag;
      m.allow_anonymous = g->allow_anonymous;
      m.policy = g->policy;
      m.rate_limit = g->rate_limit;
    }
    std::vector<std::shared_ptr<IEndpointFilter>> filters;
    for (auto& [name, filter] : d.filters) {
      auto found = filter ? filter : (registry ? registry->Find(name) : nullptr);
      if (!found && !d.handler.pending)
        throw InvalidOperationException("The endpoint filter '" + name + "' of " + d.method + " " +
                                        e.pattern.Text() + " is not registered");
      if (found) filters.push_back(found);
      m.filters.push_back(name);
    }
    BoundHandler::BuildInput input{e.pattern, services, filters};
    auto built = d.handler.build(input);
    m.parameters = std::move(built.parameters);
    m.accepts = built.accepts;
    m.api_endpoint = built.accepts.has_value();
    if (built.produces) m.produces.push_back(*built.produces);
    if (!d.tag.empty()) m.tag = d.tag;
    if (d.allow_anonymous) m.allow_anonymous = true;
    if (d.policy) {
      m.policy = d.policy;
      m.allow_anonymous = false;
    }
    if (d.rate_limit) m.rate_limit = d.rate_limit;
    for (auto& p : d.produces) m.produces.push_back(p);
    if (d.body_limit) m.body_limit = d.body_limit(services);
    if (d.body_limit) m.upload_place = d.upload_place;
    e.handler = std::move(built.handler);
    endpoints_.push_back(std::move(e));
  }
  built_ = true;
}

RouteMatch RouteTable::Match(std::string_view method, const std::vector<std::string>& path) const {
  RouteMatch result;
  const Endpoint* best = nullptr;
  const std::vector<int>* best_precedence = nullptr;
  // Each pattern's values, in storage that serves every request of the thread.
  thread_local std::vector<std::pair<std::string, std::string>> values;
  const Endpoint* fallback = nullptr;
  for (const auto& e : endpoints_) {
    if (!e.pattern.Match(path, values)) continue;
    if (e.fallback) {
      if (!fallback) fallback = &e;  // its values taken again if it is the one
      continue;
    }
    bool method_ok = e.method == method || (method == "HEAD" && e.method == "GET");
    if (!method_ok) {
      if (result.allow.find(e.method) == std::string::npos) {
        if (!result.allow.empty()) result.allow += ", ";
        result.allow += e.method;
      }
      continue;
    }
    const auto& precedence = e.pattern.Precedence();
    if (!best || precedence < *best_precedence) {
      best = &e;
      best_precedence = &precedence;
      result.values = values;
    }
  }
  if (best) {
    result.endpoint = best;
    result.allow.clear();
    return result;
  }
  if (fallback) {
    result.endpoint = fallback;
    fallback->pattern.Match(path, result.values);
    result.allow.clear();
    return result;
  }
  result.method_not_allowed = !result.allow.empty();
  return result;
}

}  // namespace halvern::relay::web
