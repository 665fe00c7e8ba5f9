#pragma once
// Response compression for the content and card branch: Brotli, then gzip,
// the first the client accepts (by its q-values, then this order), both at
// their fastest level, only for the four media types of the API. A response
// that already has an encoding or a Content-Range is left alone. Buffered
// bodies are compressed at once; file bodies by the writer, chunk by chunk,
// through an encoder. Pure functions; an encoder belongs to one response.
#include <memory>
#include <string>
#include <string_view>

namespace halvern::relay::web {

class HttpContext;

enum class ContentCoding { None, Brotli, Gzip };

ContentCoding ChooseContentCoding(std::string_view accept_encoding);
std::string_view CodingName(ContentCoding coding);  // "br", "gzip"
// "application/json", "application/octet-stream", "text/html", "image/svg+xml".
bool IsCompressibleMediaType(std::string_view content_type);

class IContentEncoder {
 public:
  virtual ~IContentEncoder() = default;
  // Appends the encoded form of `input` to `out`.
  virtual void Push(std::string_view input, std::string& out) = 0;
  virtual void Finish(std::string& out) = 0;
};
std::unique_ptr<IContentEncoder> CreateContentEncoder(ContentCoding coding);

std::string Compress(ContentCoding coding, std::string_view input);
// Gunzip and Brotli decoding, for checks of what the server wrote.
std::string Decompress(ContentCoding coding, std::string_view input);

// Applies compression to the response (after the endpoint ran); sets
// Content-Encoding and Vary. File bodies get `response_coding` for the writer.
void ApplyResponseCompression(HttpContext& context);

// The coding the writer must apply to a file body (set by ApplyResponseCompression).
ContentCoding PendingFileCoding(const HttpContext& context);

}  // namespace halvern::relay::web
