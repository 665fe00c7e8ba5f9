#pragma once
// Route patterns: literal segments (matched without regard to case),
// parameters "{name}", constrained parameters "{name:guid}", the catch-all
// "{**name}" (the rest of the path, slashes kept, possibly empty) and the
// fallback's "{*name:nonfile}" (any path whose last segment has no file
// extension). A trailing slash is not significant. Parsed once; matching is a
// pure function of the decoded path segments.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern::relay::web {

enum class SegmentKind { Literal, Parameter, CatchAll };
enum class RouteConstraint { None, Guid, NonFile };

struct RouteSegment {
  SegmentKind kind = SegmentKind::Literal;
  std::string text;  // the literal, or the parameter's name
  RouteConstraint constraint = RouteConstraint::None;
};

class RoutePattern {
 public:
  // Fails with ArgumentException on a malformed pattern.
  static RoutePattern Parse(std::string_view pattern);
  // The group prefix followed by the route's own pattern.
  static RoutePattern Combine(const RoutePattern& prefix, const RoutePattern& route);

  const std::string& Text() const noexcept { return text_; }
  const std::vector<RouteSegment>& Segments() const noexcept { return segments_; }
  std::vector<std::string> ParameterNames() const;
  bool HasParameter(std::string_view name) const;  // letter case ignored

  // Matches decoded path segments (no empty trailing segment); fills `values`
  // with the captured route values. A catch-all that captured nothing leaves
  // its value out.
  bool Match(const std::vector<std::string>& path_segments,
             std::vector<std::pair<std::string, std::string>>& values) const;
  // Orders candidates that match the same path: lower is preferred. Ranked
  // once when the pattern is made, so matching a request allocates nothing.
  const std::vector<int>& Precedence() const noexcept { return precedence_; }

 private:
  std::vector<int> RankSegments() const;

  std::string text_;
  std::vector<RouteSegment> segments_;
  std::vector<int> precedence_;
};

// Splits a raw request path into percent-decoded segments; false when the
// encoding is broken. A trailing "/" adds no segment.
bool SplitPath(std::string_view raw_path, std::vector<std::string>& segments);

}  // namespace halvern::relay::web
