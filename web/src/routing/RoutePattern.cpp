#include "halvern/web/routing/RoutePattern.hpp"

#include "halvern/native/Errors.hpp"
#include "halvern/web/binding/ValueParsing.hpp"
#include "halvern/web/http/HttpContext.hpp"
#include "halvern/web/http/PercentDecode.hpp"

namespace halvern::relay::web {

namespace {

// The last segment has a file extension: a '.' after its first character
// that is not the last character.
bool HasFileExtension(std::string_view segment) {
  auto dot = segment.rfind('.');
  return dot != std::string_view::npos && dot + 1 < segment.size();
}

}  // namespace

bool SplitPath(std::string_view raw_path, std::vector<std::string>& segments) {
  segments.clear();
  if (!raw_path.empty() && raw_path.front() == '/') raw_path.remove_prefix(1);
  if (!raw_path.empty() && raw_path.back() == '/') raw_path.remove_suffix(1);
  if (raw_path.empty()) return true;
  std::string decoded;
  while (true) {
    auto slash = raw_path.find('/');
    std::string_view part = raw_path.substr(0, slash);
    if (!PercentDecode(part, decoded)) return false;
    segments.push_back(decoded);
    if (slash == std::string_view::npos) break;
    raw_path.remove_prefix(slash + 1);
  }
  return true;
}

RoutePattern RoutePattern::Parse(std::string_view pattern) {
  RoutePattern p;
  p.text_ = std::string(pattern);
  std::string_view rest = pattern;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    RouteSegment seg;
    if (part.empty())
      throw ArgumentException("The route pattern has an empty segment: " + p.text_, "pattern");
    if (part.front() == '{') {
      if (part.back() != '}') throw ArgumentException("Unclosed route parameter in " + p.text_, "pattern");
      std::string_view inner = part.substr(1, part.size() - 2);
      seg.kind = SegmentKind::Parameter;
      if (inner.substr(0, 2) == "**") {
        seg.kind = SegmentKind::CatchAll;
        inner.remove_prefix(2);
      } else if (inner.substr(0, 1) == "*") {
        seg.kind = SegmentKind::CatchAll;
        inner.remove_prefix(1);
      }
      auto colon = inner.find(':');
      seg.text = std::string(inner.substr(0, colon));
      if (colon != std::string_view::npos) {
        auto c = inner.substr(colon + 1);
        if (c == "guid")
          seg.constraint = RouteConstraint::Guid;
        else if (c == "nonfile")
          seg.constraint = RouteConstraint::NonFile;
        else
          throw ArgumentException("Unknown route constraint '" + std::string(c) + "'", "pattern");
      }
      if (seg.text.empty()) throw ArgumentException("A route parameter has no name: " + p.text_, "pattern");
      if (seg.kind == SegmentKind::CatchAll && !rest.empty())
        throw ArgumentException("A catch-all parameter must be last: " + p.text_, "pattern");
    } else {
      seg.text = std::string(part);
    }
    p.segments_.push_back(std::move(seg));
  }
  p.precedence_ = p.RankSegments();
  return p;
}

RoutePattern RoutePattern::Combine(const RoutePattern& prefix, const RoutePattern& route) {
  RoutePattern p;
  std::string a = prefix.text_, b = route.text_;
  while (!a.empty() && a.back() == '/') a.pop_back();
  if (!b.empty() && b.front() != '/') b.insert(b.begin(), '/');
  p.text_ = a + b;
  if (p.text_.empty()) p.text_ = '/';
  p.segments_ = prefix.segments_;
  p.segments_.insert(p.segments_.end(), route.segments_.begin(), route.segments_.end());
  p.precedence_ = p.RankSegments();
  return p;
}

std::vector<std::string> RoutePattern::ParameterNames() const {
  std::vector<std::string> names;
  for (const auto& s : segments_)
    if (s.kind != SegmentKind::Literal) names.push_back(s.text);
  return names;
}

bool RoutePattern::HasParameter(std::string_view name) const {
  for (const auto& s : segments_)
    if (s.kind != SegmentKind::Literal && EqualsIgnoreCase(s.text, name)) return true;
  return false;
}

bool RoutePattern::Match(const std::vector<std::string>& path,
                         std::vector<std::pair<std::string, std::string>>& values) const {
  values.clear();
  std::size_t i = 0;
  for (const auto& seg : segments_) {
    if (seg.kind == SegmentKind::CatchAll) {
      std::string rest;
      for (std::size_t j = i; j < path.size(); ++j) {
        if (j > i) rest.push_back('/');
        rest += path[j];
      }
      if (seg.constraint == RouteConstraint::NonFile && i < path.size() && HasFileExtension(path.back()))
        return false;
      if (!rest.empty()) values.emplace_back(seg.text, std::move(rest));
      return true;
    }
    if (i >= path.size()) return false;
    const std::string& part = path[i];
    if (seg.kind == SegmentKind::Literal) {
      if (!EqualsIgnoreCase(seg.text, part)) return false;
    } else {
      if (part.empty()) return false;
      if (seg.constraint == RouteConstraint::Guid && !ParseGuidText(part)) return false;
      values.emplace_back(seg.text, part);
    }
    ++i;
  }
  return i == path.size();
}

std::vector<int> RoutePattern::RankSegments() const {
  std::vector<int> p;
  for (const auto& s : segments_) {
    if (s.kind == SegmentKind::Literal)
      p.push_back(0);
    else if (s.kind == SegmentKind::Parameter)
      p.push_back(s.constraint == RouteConstraint::None ? 2 : 1);
    else
      p.push_back(s.constraint == RouteConstraint::None ? 3 : 4);
  }
  return p;
}

}  // namespace halvern::relay::web
