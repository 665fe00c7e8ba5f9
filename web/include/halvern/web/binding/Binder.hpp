#pragma once
// The one route binder. A route is a handler plus typed parameter
// declarations in handler order:
//   Value<T>("name")           a route value when the combined pattern names
//                              it (case ignored), else the query value;
//                              T = string, Guid, int32, bool, an enumeration
//                              or std::optional of one; .Default(v) makes it
//                              optional with that default
//   Body<T>("name")            the JSON request body (T or std::optional<T>,
//                              the optional form allows an absent body)
//   Service<T>("name")         a service of the request (std::shared_ptr<T>)
//   Context("name"), Principal("name"), Aborted("name")   the request itself
// Everything that depends on the declarations (sources, the service check,
// metadata, filter composition) is decided once, when the table is built;
// per request only values are read and parsed. Failures follow one rule set:
// a body failure ends the request at once (415 or 400); a value failure
// marks it and binding goes on; a marked request answers 400 with an empty
// body and the handler does not run. Request threads, any number at once.
#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/web/binding/ValueParsing.hpp"
#include "halvern/web/http/BadHttpRequest.hpp"
#include "halvern/web/http/HttpContext.hpp"
#include "halvern/web/http/Results.hpp"
#include "halvern/web/http/WebServices.hpp"
#include "halvern/web/json/WebJson.hpp"
#include "halvern/web/routing/RouteTable.hpp"

namespace halvern::relay::web {

// How binding failures are reported: Debug events (report mode, the
// default) or a BadHttpRequestException (throw mode, development only).
struct BindingOptions {
  bool throw_on_bad_request = false;
};

// The binding-failure reporter, one per endpoint.
class LogOrThrowExceptionHelper {
 public:
  LogOrThrowExceptionHelper(logging::Logger logger, bool throw_on_bad_request)
      : logger_(std::move(logger)), throw_(throw_on_bad_request) {}
  void RequestBodyIOException() const;
  void InvalidJsonRequestBody(const std::string& type, const std::string& name) const;
  void ParameterBindingFailed(const std::string& type, const std::string& name, std::string_view value) const;
  void RequiredParameterNotProvided(const std::string& type, const std::string& name,
                                    std::string_view source) const;
  void ImplicitBodyNotProvided(const std::string& name) const;
  void UnexpectedJsonContentType(std::optional<std::string_view> content_type) const;

 private:
  logging::Logger logger_;
  bool throw_;
};

// The log category of binding failures.
inline constexpr std::string_view kRequestBindingCategory = "Halvern.Relay.Web.RequestBinding";

// The handler's arguments on the filtered path, by position.
class EndpointFilterContext {
 public:
  EndpointFilterContext(HttpContext& http, std::vector<std::any> arguments)
      : http_(http), arguments_(std::move(arguments)) {}
  HttpContext& Http() noexcept { return http_; }
  std::vector<std::any>& Arguments() noexcept { return arguments_; }
  template <class T>
  T& GetArgument(std::size_t index) {
    return std::any_cast<T&>(arguments_.at(index));
  }

 private:
  HttpContext& http_;
  std::vector<std::any> arguments_;
};

// "application/json" or any "+json" type, parameters allowed, case ignored.
bool IsJsonMediaType(std::string_view content_type);

namespace binding {

// The raw text of a route or query value: none when missing.
std::optional<std::string> ReadRouteOrQuery(const HttpContext& context, const std::string& name,
                                            bool from_route);

// Runs a pipeline's or a handler's answer: a result executes itself, text
// is written (with the text type unless one is set, when `set_text_type`).
void ExecuteResult(HttpContext& context, const ResultPtr& result);

// A handler's text return on the filtered path: written without a content type.
class TextReturn final : public IResult {
 public:
  explicit TextReturn(std::string text) : text_(std::move(text)) {}
  void Execute(HttpContext& context) override { context.Response().body = std::move(text_); }

 private:
  std::string text_;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct Unwrap {
  using type = T;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
};

enum class Outcome { Bound, Ended };

}  // namespace binding

template <class T>
struct Value {
  using Stored = T;
  using Inner = typename binding::Unwrap<T>::type;
  explicit Value(std::string name) : name_(std::move(name)) {}
  Value&& Default(T value) && {
    default_ = std::move(value);
    return std::move(*this);
  }

  bool IsOptional() const { return binding::IsOptional<T>::value || default_.has_value(); }
  ParameterDescription Describe() const { return {name_, ValueParser<Inner>::kParsedFromText, IsOptional()}; }
  void Prepare(const BoundHandler::BuildInput& in) {
    from_route_ = in.pattern.HasParameter(name_);
    type_name_ = TypeName<T>::Get();
  }
  static std::optional<AcceptsMetadata> Accepts() { return std::nullopt; }

  binding::Outcome Bind(HttpContext& ctx, const LogOrThrowExceptionHelper& reporter, bool& marked,
                        Stored& out) const {
    auto text = binding::ReadRouteOrQuery(ctx, name_, from_route_);
    const bool optional = IsOptional();
    if (!text) {
      if (optional) {
        out = DefaultValue();
      } else {
        reporter.RequiredParameterNotProvided(type_name_, name_, "route or query string");
        marked = true;
      }
      return binding::Outcome::Bound;
    }
    if (auto parsed = ValueParser<Inner>::Parse(*text)) {
      out = Stored(std::move(*parsed));
      return binding::Outcome::Bound;
    }
    if (text->empty()) {
      // Present but empty: the default, or the zero value, without a failure.
      out = optional ? DefaultValue() : Stored{};
      return binding::Outcome::Bound;
    }
    if (!optional) reporter.ParameterBindingFailed(type_name_, name_, *text);
    marked = true;
    return binding::Outcome::Bound;
  }
  static decltype(auto) Pass(Stored& s) { return s; }

 private:
  Stored DefaultValue() const { return default_ ? *default_ : Stored{}; }
  std::string name_;
  std::optional<T> default_;
  bool from_route_ = false;
  std::string type_name_;
};

template <class T>
struct Body {
  using Stored = T;
  using Record = typename binding::Unwrap<T>::type;
  static constexpr bool kOptional = binding::IsOptional<T>::value;
  explicit Body(std::string name) : name_(std::move(name)) {}

  ParameterDescription Describe() const { return {name_, false, kOptional}; }
  void Prepare(const BoundHandler::BuildInput& in) {
    if (in.services.template IsService<Record>())
      throw InvalidOperationException("The body parameter \"" + name_ + "\" names a registered service type");
    type_name_ = TypeName<T>::Get();
  }
  std::optional<AcceptsMetadata> Accepts() const {
    return AcceptsMetadata{TypeName<Record>::Get(), kOptional, {"application/json"}};
  }

  binding::Outcome Bind(HttpContext& ctx, const LogOrThrowExceptionHelper& reporter, bool&,
                        Stored& out) const {
    auto& request = ctx.Request();
    std::optional<Record> value;
    if (request.has_body) {
      auto content_type = request.headers.Get("Content-Type");
      if (!content_type || !IsJsonMediaType(*content_type)) {
        reporter.UnexpectedJsonContentType(content_type);
        ctx.Response().status = 415;
        return binding::Outcome::Ended;
      }
      std::string error;
      if (!ReadWebJson<Record>(request.body, value, error)) {
        reporter.InvalidJsonRequestBody(type_name_, name_);
        ctx.Response().status = 400;
        return binding::Outcome::Ended;
      }
    }
    if (!value) {
      if (!kOptional) {
        reporter.ImplicitBodyNotProvided(name_);
        ctx.Response().status = 400;
        return binding::Outcome::Ended;
      }
      out = Stored{};
      return binding::Outcome::Bound;
    }
    out = Stored(std::move(*value));
    return binding::Outcome::Bound;
  }
  static decltype(auto) Pass(Stored& s) { return s; }

 private:
  std::string name_;
  std::string type_name_;
};

template <class T>
struct Service {
  using Stored = std::shared_ptr<T>;
  explicit Service(std::string name) : name_(std::move(name)) {}
  ParameterDescription Describe() const { return {name_, false, false}; }
  void Prepare(const BoundHandler::BuildInput& in) {
    // A type the container does not know would be read as a body, which the
    // contracts cannot describe: the endpoint build fails.
    if (!in.services.template IsService<T>())
      throw InvalidOperationException("The parameter \"" + name_ +
                                      "\" names a type that is not a registered service");
  }
  static std::optional<AcceptsMetadata> Accepts() { return std::nullopt; }
  binding::Outcome Bind(HttpContext& ctx, const LogOrThrowExceptionHelper&, bool&, Stored& out) const {
    out = ctx.Services().template GetRequired<T>();
    return binding::Outcome::Bound;
  }
  static decltype(auto) Pass(Stored& s) { return s; }

 private:
  std::string name_;
};

namespace binding {
// Request-context parameters: never missing.
template <class S, class Get>
struct ContextParameter {
  using Stored = S;
  explicit ContextParameter(std::string name) : name_(std::move(name)) {}
  ParameterDescription Describe() const { return {name_, false, false}; }
  void Prepare(const BoundHandler::BuildInput&) {}
  static std::optional<AcceptsMetadata> Accepts() { return std::nullopt; }
  Outcome Bind(HttpContext& ctx, const LogOrThrowExceptionHelper&, bool&, Stored& out) const {
    out = Get{}(ctx);
    return Outcome::Bound;
  }
  static decltype(auto) Pass(Stored& s) {
    if constexpr (std::is_pointer_v<S>)
      return *s;
    else
      return (s);
  }
  std::string name_;
};
struct GetContext {
  HttpContext* operator()(HttpContext& c) const { return &c; }
};
struct GetPrincipal {
  const ClaimsPrincipal* operator()(HttpContext& c) const { return &c.User(); }
};
struct GetAborted {
  std::shared_ptr<AbortSignal> operator()(HttpContext& c) const { return c.Aborted(); }
};
}  // namespace binding

using Context = binding::ContextParameter<HttpContext*, binding::GetContext>;
using Principal = binding::ContextParameter<const ClaimsPrincipal*, binding::GetPrincipal>;
using Aborted = binding::ContextParameter<std::shared_ptr<AbortSignal>, binding::GetAborted>;

namespace binding {

template <class Handler, class... P>
class BoundRoute {
 public:
  BoundRoute(Handler handler, std::tuple<P...> params)
      : handler_(std::move(handler)), params_(std::move(params)) {}

  BoundHandler::Built Build(const BoundHandler::BuildInput& in) {
    BoundHandler::Built built;
    std::apply([&](auto&... p) { (p.Prepare(in), ...); }, params_);
    std::apply([&](auto&... p) { (built.parameters.push_back(p.Describe()), ...); }, params_);
    std::apply([&](auto&... p) { ((built.accepts ? void() : void(built.accepts = p.Accepts())), ...); },
               params_);
    using Return = decltype(Invoke(std::declval<std::tuple<typename P::Stored...>&>()));
    if constexpr (std::is_convertible_v<Return, std::string> && !std::is_same_v<Return, ResultPtr>)
      built.produces = ProducesMetadata{200, "string", {"text/plain"}};

    bool throw_mode = false;
    if (in.services.template IsService<BindingOptions>())
      throw_mode = in.services.template GetRequired<BindingOptions>()->throw_on_bad_request;
    auto reporter =
        std::make_shared<LogOrThrowExceptionHelper>(logging::GetLogger(kRequestBindingCategory), throw_mode);
    auto self = std::make_shared<BoundRoute>(*this);
    if (in.filters.empty()) {
      built.handler = [self, reporter](HttpContext& ctx) { self->RunUnfiltered(ctx, *reporter); };
    } else {
      auto filters = in.filters;
      built.handler = [self, reporter, filters](HttpContext& ctx) {
        self->RunFiltered(ctx, *reporter, filters);
      };
    }
    return built;
  }

 private:
  using Values = std::tuple<typename P::Stored...>;

  decltype(auto) Invoke(Values& values) { return InvokeWith(std::index_sequence_for<P...>{}, values); }
  template <std::size_t... I>
  decltype(auto) InvokeWith(std::index_sequence<I...>, Values& values) {
    return handler_(std::tuple_element_t<I, std::tuple<P...>>::Pass(std::get<I>(values))...);
  }

  // Binds in handler order; false when a body failure ended the request.
  bool BindAll(HttpContext& ctx, const LogOrThrowExceptionHelper& reporter, bool& marked,
               Values& values) const {
    return BindEach(std::index_sequence_for<P...>{}, ctx, reporter, marked, values);
  }
  template <std::size_t... I>
  bool BindEach(std::index_sequence<I...>, HttpContext& ctx, const LogOrThrowExceptionHelper& reporter,
                bool& marked, Values& values) const {
    return ((std::get<I>(params_).Bind(ctx, reporter, marked, std::get<I>(values)) == Outcome::Bound) && ...);
  }

  void RunUnfiltered(HttpContext& ctx, const LogOrThrowExceptionHelper& reporter) {
    Values values{};
    bool marked = false;
    if (!BindAll(ctx, reporter, marked, values)) return;
    if (marked) {
      ctx.Response().status = 400;
      return;
    }
    using Return = decltype(Invoke(values));
    if constexpr (std::is_void_v<Return>) {
      Invoke(values);
    } else if constexpr (std::is_same_v<std::decay_t<Return>, ResultPtr>) {
      ResultPtr result = Invoke(values);
      if (!result) throw InvalidOperationException("The IResult returned by the Delegate must not be null.");
      result->Execute(ctx);
    } else {
      std::string text = Invoke(values);
      if (!ctx.Response().headers.Contains("Content-Type")) ctx.Response().SetContentType(kTextContentType);
      ctx.Response().body = std::move(text);
    }
  }

  void RunFiltered(HttpContext& ctx, const LogOrThrowExceptionHelper& reporter,
                   const std::vector<std::shared_ptr<IEndpointFilter>>& filters) {
    Values values{};
    bool marked = false;
    if (!BindAll(ctx, reporter, marked, values)) return;
    if (marked) ctx.Response().status = 400;
    std::vector<std::any> args;
    args.reserve(sizeof...(P));
    std::apply([&](auto&... v) { (args.emplace_back(std::move(v)), ...); }, values);
    EndpointFilterContext fc(ctx, std::move(args));

    std::function<ResultPtr(EndpointFilterContext&)> final_step =
        [this](EndpointFilterContext& c) -> ResultPtr {
      if (c.Http().Response().status == 400) return EmptyResult::Instance();
      Values back = ReadBack(c, std::index_sequence_for<P...>{});
      using Return = decltype(Invoke(back));
      if constexpr (std::is_void_v<Return>) {
        Invoke(back);
        return nullptr;
      } else if constexpr (std::is_same_v<std::decay_t<Return>, ResultPtr>) {
        ResultPtr result = Invoke(back);
        if (!result)
          throw InvalidOperationException("The IResult returned by the Delegate must not be null.");
        return result;
      } else {
        return std::make_shared<TextReturn>(std::string(Invoke(back)));
      }
    };
    // The filter added first runs first.
    std::function<ResultPtr(EndpointFilterContext&)> pipeline = final_step;
    for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
      auto filter = *it;
      auto next = pipeline;
      pipeline = [filter, next](EndpointFilterContext& c) { return filter->Invoke(c, next); };
    }
    if (ResultPtr result = pipeline(fc)) result->Execute(ctx);
  }

  template <std::size_t... I>
  static Values ReadBack(EndpointFilterContext& c, std::index_sequence<I...>) {
    return Values{c.GetArgument<std::tuple_element_t<I, Values>>(I)...};
  }

  Handler handler_;
  std::tuple<P...> params_;
};

}  // namespace binding

// Declares a route's binding: the handler and its parameters in handler order.
template <class Handler, class... P>
BoundHandler Bind(Handler handler, P... params) {
  auto route = std::make_shared<binding::BoundRoute<Handler, P...>>(std::move(handler),
                                                                    std::make_tuple(std::move(params)...));
  return BoundHandler{[route](const BoundHandler::BuildInput& in) { return route->Build(in); }};
}

}  // namespace halvern::relay::web
