/*
 * Answers requests with files or in-memory bytes, including ETag checks, single byte ranges and
 * HEAD. StaticFileServer::TryServe turns the request path into checked segments, finds the type by
 * extension, opens the file through ServedFolder and passes it to SendFile. SendFile and SendBytes
 * share ApplyRange, which sets the range status and fields and tells them whether a body is still
 * due. Nothing is read from disk here: the response carries the opened file and the span to send.
 */
#include "halvern/web/pipeline/StaticFiles.hpp"

#include "halvern/web/http/RetryLater.hpp"

#include <array>
#include <charconv>
#include <ctime>

#include "halvern/web/http/CallerLedger.hpp"
#include "halvern/web/http/HttpContext.hpp"
#include "halvern/web/routing/RoutePattern.hpp"
#include "pipeline/PathSegments.hpp"

namespace halvern::relay::web {

namespace {

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

// The usual framework table, the types a web panel and its assets use.
constexpr std::array<TypeEntry, 60> kTypes{{
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"eot", "application/vnd.ms-fontobject"},
    {"gif", "image/gif"},
    {"gz", "application/x-gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "text/plain"},
    {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "application/x-font-ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xml", "text/xml"},
    {"zip", "application/x-zip-compressed"},
    {"7z", "application/x-7z-compressed"},
    {"apng", "image/apng"},
    {"aac", "audio/aac"},
    {"bin", "application/octet-stream"},
    {"cur", "image/x-icon"},
    {"flac", "audio/flac"},
    {"heic", "image/heic"},
    {"jfif", "image/jpeg"},
    {"jxl", "image/jxl"},
    {"m4a", "audio/mp4"},
    {"md", "text/markdown"},
    {"opus", "audio/ogg"},
    {"rtf", "application/rtf"},
    {"tar", "application/x-tar"},
    {"toml", "application/toml"},
    {"ts", "video/vnd.dlna.mpeg-tts"},
    {"wmv", "video/x-ms-wmv"},
    {"yaml", "text/yaml"},
    {"yml", "text/yaml"},
}};

// The fixed GMT form that HTTP dates use. gmtime_r fills a local struct, so threads do not share a
// result.
std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The whole text must be digits: an empty text, a sign, a space, trailing characters or a value
// beyond 64 bits all fail.
bool ParseNumber(std::string_view t, std::uint64_t& v) {
  if (t.empty()) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size();
}

}  // namespace

// The text after the last dot decides, without regard to case: "a.tar.gz" is looked up as "gz". A
// name without a dot, or with an unlisted extension, has no type, and TryServe then does not serve
// it.
std::optional<std::string> ContentTypeForPath(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto ext = file_name.substr(dot + 1);
  for (const auto& e : kTypes)
    if (EqualsIgnoreCase(e.ext, ext)) return std::string(e.type);
  return std::nullopt;
}

// Stricter than HasUnsafeSegment: names starting with a dot are refused too, so hidden files are
// not served from the web root.
bool IsSafePath(const std::vector<std::string>& segments) {
  for (const auto& s : segments) {
    if (s.empty() || s == "." || s == "..") return false;
    if (s.front() == '.') return false;
    for (char c : s)
      if (c == '\\' || c == '\0' || c == '/') return false;
  }
  return true;
}

bool IsUnsafeRawPath(std::string_view raw_path) {
  // A local vector, not PathSegments, so a split the thread is still using is not overwritten.
  std::vector<std::string> segments;
  return !SplitPath(raw_path, segments) || HasUnsafeSegment(segments);
}

// Segments are judged after SplitPath, so a separator found inside one did not split the path and
// could change its meaning as a file name. Dot names such as ".well-known" pass, since routes may
// use them.
bool HasUnsafeSegment(const std::vector<std::string>& segments) {
  for (const auto& s : segments) {
    if (s.empty() || s == "." || s == "..") return true;
    for (char c : s)
      if (c == '\\' || c == '\0' || c == '/') return true;
  }
  return false;
}

// Turns one Range header into an offset and length. Text it cannot use means Full, as if no range
// was asked. With size 1000, "bytes=0-99" gives offset 0, length 100; "bytes=900-" gives 900 and
// 100; "bytes=-200" gives 800 and 200. The range is written only for Partial, and its length is
// then at least 1.
RangeResult ParseRange(std::string_view header, std::uint64_t size, ByteRange& range) {
  constexpr std::string_view prefix = "bytes=";
  if (header.size() <= prefix.size() || !EqualsIgnoreCase(header.substr(0, prefix.size()), prefix))
    return RangeResult::Full;
  std::string_view spec = header.substr(prefix.size());
  // Several ranges would need a multipart answer, so the whole content is sent instead.
  if (spec.find(',') != std::string_view::npos) return RangeResult::Full;
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::Full;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    // The last b bytes.
    if (!ParseNumber(b, last)) return RangeResult::Full;
    if (last == 0 || size == 0) return RangeResult::Unsatisfiable;
    // A suffix longer than the content means all of it; without the min the offset would wrap
    // below zero.
    range.length = std::min(last, size);
    range.offset = size - range.length;
    return RangeResult::Partial;
  }
  if (!ParseNumber(a, first)) return RangeResult::Full;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    if (!ParseNumber(b, last) || last < first) return RangeResult::Full;
    // An end past the content is cut to the last byte. For size 0 this wraps, but the check of
    // first below returns before last is used.
    if (last >= size) last = size - 1;
  }
  if (first >= size) return RangeResult::Unsatisfiable;
  range.offset = first;
  // Both ends are inclusive, hence the one added.
  range.length = last - first + 1;
  return RangeResult::Partial;
}

namespace {

// The range part of a file or bytes answer: 206 with Content-Range for one
// satisfiable range, 416 for an unsatisfiable one (false: answered), else the
// whole content.
bool ApplyRange(HttpContext& context, std::uint64_t size, const std::optional<std::string>& etag,
                ByteRange& range) {
  auto& request = context.Request();
  auto& response = context.Response();
  range = {0, size};
  auto header = request.headers.Get("Range");
  if (!header) return true;
  // If-Range asks for a part only if the content is unchanged. Without a tag, or with any other
  // value, a date included, the whole content goes out, so the client cannot join parts of two
  // versions.
  if (auto if_range = request.headers.Get("If-Range"); if_range && (!etag || *if_range != *etag)) return true;
  switch (ParseRange(*header, size, range)) {
    case RangeResult::Full:
      range = {0, size};
      return true;
    case RangeResult::Partial:
      response.status = 206;
      // The end is inclusive: offset 800 and length 200 of 1000 give "bytes 800-999/1000".
      response.headers.Set("Content-Range", "bytes " + std::to_string(range.offset) + "-" +
                                                std::to_string(range.offset + range.length - 1) + "/" +
                                                std::to_string(size));
      return true;
    case RangeResult::Unsatisfiable:
      response.status = 416;
      response.headers.Set("Content-Range", "bytes */" + std::to_string(size));
      // The caller set the type before the range was judged; this answer carries no content for it
      // to describe.
      response.headers.Remove("Content-Type");
      return false;
  }
  return true;
}

}  // namespace

void SendFile(HttpContext& context, const std::shared_ptr<const OpenedFile>& file, std::string content_type) {
  SendFile(context, file, std::move(content_type), FileSendOptions{});
}

// The order matters: tag and type fields are set first, then If-None-Match is checked, then the
// range. A 304 therefore wins over a 206 or 416 and still carries the ETag. A null file becomes
// 404.
void SendFile(HttpContext& context, const std::shared_ptr<const OpenedFile>& file, std::string content_type,
              const FileSendOptions& options) {
  auto& request = context.Request();
  auto& response = context.Response();
  if (!file) {
    response.status = 404;
    return;
  }
  const auto size = file->Size();
  std::optional<std::string> etag;
  if (options.entity_tag) {
    // Modification time and size stand in for the content: time 1700000000 and size 1234 give
    // "1700000000-1234", quotes included. No file has to be read for it.
    etag = std::string("\"")
               .append(std::to_string(file->Modified()))
               .append("-")
               .append(std::to_string(size))
               .append("\"");
    response.headers.Set("ETag", *etag);
    response.headers.Set("Last-Modified", HttpDate(file->Modified()));
  }
  if (options.ranges) response.headers.Set("Accept-Ranges", "bytes");
  response.SetContentType(std::move(content_type));
  // The header is compared as a whole, so a list of tags does not match and gets the full answer.
  if (auto inm = request.headers.Get("If-None-Match"); etag && inm && (*inm == *etag || *inm == "*")) {
    response.status = 304;
    return;
  }
  ByteRange range{0, size};
  if (options.ranges && !ApplyRange(context, size, etag, range)) return;
  if (request.method == "HEAD") {
    // HEAD has no body to measure, so the length a GET would send is stated here.
    response.headers.Set("Content-Length", std::to_string(range.length));
    return;
  }
  // The shared handle goes along, keeping the opened file alive while the response holds it.
  response.file = HttpResponse::FileBody{file->RealPath(), range.offset, range.length, {}, file, {}};
}

// On null, busy tells a passing shortage, worth a retry, from a file that cannot be served. It is
// written on every call.
std::shared_ptr<const OpenedFile> OpenForAnswer(HttpContext& context, const ServedFolder& folder,
                                                const std::filesystem::path& path, bool& busy) {
  ServedFolder::Refusal refusal{};
  auto file = folder.Open(path, &refusal, context.Request().answer);
  busy = refusal == ServedFolder::Refusal::Busy;
  return file;
}

void AnswerNoDescriptor(HttpContext& context) { AnswerRetryLater(context.Response()); }

// There is no entity tag here, so a request with If-Range gets the whole content.
void SendBytes(HttpContext& context, std::string_view bytes, std::string content_type, bool ranges) {
  auto& response = context.Response();
  if (ranges) response.headers.Set("Accept-Ranges", "bytes");
  response.SetContentType(std::move(content_type));
  ByteRange range{0, bytes.size()};
  if (ranges && !ApplyRange(context, bytes.size(), std::nullopt, range)) return;
  if (context.Request().method == "HEAD") {
    response.headers.Set("Content-Length", std::to_string(range.length));
    return;
  }
  // Copied, so the caller's bytes need not outlive this call.
  response.body = std::string(bytes.substr(range.offset, range.length));
}

StaticFileServer::StaticFileServer(std::filesystem::path web_root) : root_(std::move(web_root)) {}

// False leaves the response untouched, and Dispatch goes on to the matched endpoint; true means
// the answer is complete.
bool StaticFileServer::TryServe(HttpContext& context) const {
  const auto& request = context.Request();
  if (request.method != "GET" && request.method != "HEAD") return false;
  auto& segments = PathSegments();  // within the request's pipeline, which trims it
  if (!SplitPath(request.raw_path, segments) || segments.empty() || !IsSafePath(segments)) return false;
  auto type = ContentTypeForPath(segments.back());
  if (!type) return false;
  std::filesystem::path path;
  // Appending an absolute path would replace what came before; IsSafePath has already refused any
  // segment containing a slash.
  for (const auto& s : segments) path /= s;
  bool busy = false;
  auto file = OpenForAnswer(context, root_, path, busy);
  if (!file) {
    // Busy counts as answered: falling through could turn a passing shortage into a 404 for a file
    // that exists.
    if (busy) AnswerNoDescriptor(context);
    return busy;
  }
  SendFile(context, file, *type);
  return true;
}

}  // namespace halvern::relay::web
