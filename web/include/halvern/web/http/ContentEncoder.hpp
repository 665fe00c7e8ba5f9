#pragma once
// The content codings the server writes (Brotli and gzip, both at their
// fastest level) and their encoders: the compression step encodes buffered
// bodies at once, the answer source encodes file bodies chunk by chunk as the
// writer reads them. Pure functions; an encoder belongs to one response and
// its writer's thread at a time.
#include <memory>
#include <string>
#include <string_view>

namespace halvern::relay::web {

enum class ContentCoding { None, Brotli, Gzip };

std::string_view CodingName(ContentCoding coding);  // "br", "gzip"
ContentCoding CodingOfName(std::string_view name);  // CodingName's inverse; None for any other

class IContentEncoder {
 public:
  virtual ~IContentEncoder() = default;
  // Appends the encoded form of `input` to `out`.
  virtual void Push(std::string_view input, std::string& out) = 0;
  virtual void Finish(std::string& out) = 0;
};
// Null for ContentCoding::None.
std::unique_ptr<IContentEncoder> CreateContentEncoder(ContentCoding coding);

std::string Compress(ContentCoding coding, std::string_view input);
// Gunzip and Brotli decoding, for checks of what the server wrote.
std::string Decompress(ContentCoding coding, std::string_view input);

}  // namespace halvern::relay::web
