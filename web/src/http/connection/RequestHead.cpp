/*
 * Both checks work on views into the caller's text and keep no state; they share only the
 * case-blind matching, and copying happens only where a target's parts are handed back.
 */
#include "RequestHead.hpp"

#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web::detail {

namespace {

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

int TransferFramingRefusal(std::span<const std::string_view> transfer_encodings, bool http10,
                           bool has_content_length) {
  if (transfer_encodings.empty()) return 0;
  // Decided before the list is read, so "gzip, chunked" in an HTTP/1.0 request gives 400, not 501.
  if (http10 || has_content_length) return 400;
  std::size_t chunked = 0;
  bool last_chunked = false, other = false;
  for (auto list : transfer_encodings) {
    for (;;) {
      const auto comma = list.find(',');
      const auto coding = TrimOws(list.substr(0, comma));
      // Empty elements are skipped and leave `last_chunked` as it was: "chunked, ," still ends in
      // chunked.
      if (!coding.empty()) {
        last_chunked = EqualsIgnoreCase(coding, "chunked");
        if (last_chunked)
          ++chunked;
        else
          other = true;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  // Tested before `other`, so doubtful framing wins: "chunked, gzip" and "chunked, chunked" give
  // 400, "gzip, chunked" 501.
  if (!last_chunked || chunked != 1) return 400;
  return other ? 501 : 0;
}

TargetForm ParseAbsoluteForm(std::string_view target, std::string& origin, std::string& authority) {
  std::string_view rest;
  if (StartsWithIgnoreCase(target, "http://"))
    rest = target.substr(7);
  else if (StartsWithIgnoreCase(target, "https://"))
    rest = target.substr(8);
  else
    return TargetForm::Origin;
  const auto end = rest.find_first_of("/?#");
  const auto host = rest.substr(0, end);
  if (host.empty() || host.find('@') != std::string_view::npos) return TargetForm::Invalid;
  // Written before the fragment check below, so `authority` may be changed even when the result is
  // Invalid.
  authority.assign(host);
  const auto path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!path.empty() && path.front() == '#') return TargetForm::Invalid;
  origin.clear();
  if (path.empty() || path.front() != '/') origin.push_back('/');
  origin.append(path);
  return TargetForm::Absolute;
}

}  // namespace halvern::relay::web::detail
