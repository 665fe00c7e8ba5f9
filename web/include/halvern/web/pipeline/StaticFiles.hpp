#pragma once
// Static files of the panel and file answers with ranges. The request path
// is decoded once; a path with "..", ".", empty inner segments, backslashes
// or NUL is refused before the file system is touched, and no segment may
// begin with "."; only regular files with a known content type whose opened
// file lies under the web root are served (`ServedFolder`). A file that
// exists but finds no descriptor is answered 503 with Retry-After, never
// 404 (a client would take the file for gone). Any thread; no state beyond
// the root.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/web/pipeline/ServedFolder.hpp"

namespace halvern::relay::web {

class HttpContext;

// The framework's table of extensions ("html" -> "text/html", ...); none
// for an unknown extension. The extension is compared without regard to case.
std::optional<std::string> ContentTypeForPath(std::string_view file_name);

// The safe-path rule over decoded segments.
bool IsSafePath(const std::vector<std::string>& segments);
// Whether the raw path breaks the rule (404 before anything else).
bool IsUnsafeRawPath(std::string_view raw_path);
// The same rule for a path already split by SplitPath.
bool HasUnsafeSegment(const std::vector<std::string>& segments);

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
enum class RangeResult { Full, Partial, Unsatisfiable };
// One "bytes=" range against a file of `size` bytes; several ranges or a
// malformed header serve the whole file.
RangeResult ParseRange(std::string_view header, std::uint64_t size, ByteRange& range);

// Answers with an opened file (from a `ServedFolder`; null: 404): 200, or
// 206/416 for a Range; HEAD without a body. ETag/Last-Modified, 304 for a
// matching If-None-Match.
void SendFile(HttpContext& context, const std::shared_ptr<const OpenedFile>& file, std::string content_type);
// The same with range processing and the entity tag (with Last-Modified) each
// switched on or off.
struct FileSendOptions {
  bool ranges = true;
  bool entity_tag = true;
};
void SendFile(HttpContext& context, const std::shared_ptr<const OpenedFile>& file, std::string content_type,
              const FileSendOptions& options);
// The file at `path` in `folder`, held for this request's answer
// (`HttpRequest::answer`, so that a full table of served files may take
// room from it); null with `busy` set when it exists but no descriptor
// could be had for it.
std::shared_ptr<const OpenedFile> OpenForAnswer(HttpContext& context, const ServedFolder& folder,
                                                const std::filesystem::path& path, bool& busy);
// 503 with Retry-After: a file that exists but found no descriptor.
void AnswerNoDescriptor(HttpContext& context);
// Bytes held in memory, answered as SendFile answers a file without an entity tag.
void SendBytes(HttpContext& context, std::string_view bytes, std::string content_type, bool ranges);

class StaticFileServer {
 public:
  explicit StaticFileServer(std::filesystem::path web_root);
  const std::filesystem::path& Root() const noexcept { return root_.Path(); }
  const ServedFolder& Folder() const noexcept { return root_; }
  // Serves GET and HEAD requests for existing files; false otherwise.
  bool TryServe(HttpContext& context) const;

 private:
  ServedFolder root_;
};

}  // namespace halvern::relay::web
