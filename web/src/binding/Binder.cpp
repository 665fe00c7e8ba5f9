/*
 * Holds helpers for parameter binding: they read route and query values, recognise JSON media
 * types, report failures and run a handler's result. The reporting methods that look at throw_
 * throw BadHttpRequestException with a status code when it is set, and otherwise write a debug
 * line and return. A caller must therefore still end the binding itself after a call that returns.
 */
#include "halvern/web/binding/Binder.hpp"

namespace halvern::relay::web {

namespace {
std::string Quote(std::string_view s) { return std::string(s); }
}  // namespace

// Does not look at throw_: a failed read is logged in both modes.
void LogOrThrowExceptionHelper::RequestBodyIOException() const {
  logger_.Debug("Reading the request body failed with an IOException.");
}

void LogOrThrowExceptionHelper::InvalidJsonRequestBody(const std::string& type,
                                                       const std::string& name) const {
  if (throw_)
    throw BadHttpRequestException(
        "Failed to read parameter \"" + type + " " + name + "\" from the request body as JSON.", 400);
  logger_.Debug("Failed to read parameter \"{ParameterType} {ParameterName}\" from the request body as JSON.",
                type, name);
}

void LogOrThrowExceptionHelper::ParameterBindingFailed(const std::string& type, const std::string& name,
                                                       std::string_view value) const {
  if (throw_)
    throw BadHttpRequestException(
        "Failed to bind parameter \"" + type + " " + name + "\" from \"" + Quote(value) + "\".", 400);
  logger_.Debug("Failed to bind parameter \"{ParameterType} {ParameterName}\" from \"{SourceValue}\".", type,
                name, std::string(value));
}

void LogOrThrowExceptionHelper::RequiredParameterNotProvided(const std::string& type, const std::string& name,
                                                             std::string_view source) const {
  if (throw_)
    throw BadHttpRequestException(
        "Required parameter \"" + type + " " + name + "\" was not provided from " + std::string(source) + ".",
        400);
  logger_.Debug("Required parameter \"{ParameterType} {ParameterName}\" was not provided from {Source}.",
                type, name, std::string(source));
}

void LogOrThrowExceptionHelper::ImplicitBodyNotProvided(const std::string& name) const {
  if (throw_)
    throw BadHttpRequestException("Implicit body inferred for parameter \"" + name +
                                      "\" but no body was provided. Did you mean to use a Service instead?",
                                  400);
  logger_.Debug(
      "Implicit body inferred for parameter \"{ParameterName}\" but no body was provided. Did you mean to "
      "use a "
      "Service instead?",
      name);
}

// Uses status 415, where the other throwing methods use 400. A missing content type is shown as
// "(none)".
void LogOrThrowExceptionHelper::UnexpectedJsonContentType(
    std::optional<std::string_view> content_type) const {
  std::string shown = content_type ? std::string(*content_type) : std::string("(none)");
  if (throw_)
    throw BadHttpRequestException("Expected a supported JSON media type but got \"" + shown + "\".", 415);
  logger_.Debug("Expected a supported JSON media type but got \"{ContentType}\".", shown);
}

// Parameters are ignored, so "application/json; charset=utf-8" counts as JSON.
bool IsJsonMediaType(std::string_view content_type) {
  auto semi = content_type.find(';');
  std::string_view media = content_type.substr(0, semi);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  if (EqualsIgnoreCase(media, "application/json")) return true;
  auto slash = media.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  // The length test asks for at least one character between the slash and "+json".
  // "application/a+json" has its slash at 11 and 18 characters, so 18 > 17 passes;
  // "application/+json" has 17 and fails.
  return media.size() > slash + 6 && EqualsIgnoreCase(media.substr(media.size() - 5), "+json");
}

namespace binding {

// Nullopt means that the name is absent, while a name with an empty value gives an empty string.
std::optional<std::string> ReadRouteOrQuery(const HttpContext& context, const std::string& name,
                                            bool from_route) {
  if (from_route) {
    auto v = context.RouteValue(name);
    if (!v) return std::nullopt;
    return std::string(*v);
  }
  auto values = context.Request().query.GetAll(name);
  if (values.empty()) return std::nullopt;
  if (values.size() == 1) return std::string(values.front());
  // Several values: joined with ",", empty ones left out.
  std::string joined;
  // Cleared only once a value is added, so skipped ones leave no stray comma: "a", "" and "b" give
  // "a,b". If all are empty the result is an empty string, not nullopt.
  bool first = true;
  for (auto v : values) {
    if (v.empty()) continue;
    if (!first) joined.push_back(',');
    joined.append(v);
    first = false;
  }
  return joined;
}

// A null result is allowed and leaves the response untouched.
void ExecuteResult(HttpContext& context, const ResultPtr& result) {
  if (result) result->Execute(context);
}

}  // namespace binding

}  // namespace halvern::relay::web
