#pragma once
// One HTTP/2 answer read whole by a raw peer (support/RawHttp2.hpp): its
// header fields decoded (HPACK, with the connection's own table, so every
// header block of the connection goes through one reader in order) and its
// DATA frames' payloads as they came, for tests of what frames the body.
// A target that links this links nghttp2 (its HPACK decoder only).
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/RawHttp2.hpp"

namespace halvern::relay::web::test::h2 {

struct Answer {
  std::vector<std::pair<std::string, std::string>> fields;  // in order, names as sent
  std::string body;                                         // the DATA frames' payloads
  bool ended = false;                                       // END_STREAM came (no reset)
  bool reset = false;
  // The field's value, or none when the answer has no such field.
  std::optional<std::string> Field(const std::string& name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return std::nullopt;
  }
};

// Decodes the server's header blocks of one connection.
class FieldReader {
 public:
  FieldReader() { nghttp2_hd_inflate_new(&inflater_); }
  ~FieldReader() { nghttp2_hd_inflate_del(inflater_); }
  FieldReader(const FieldReader&) = delete;
  FieldReader& operator=(const FieldReader&) = delete;
  // The fields of one whole block; false when it does not decode.
  bool Read(const std::string& block, std::vector<std::pair<std::string, std::string>>& fields) {
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) return false;
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        fields.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                            std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return true;
      }
      if (used == 0 && left == 0) return false;
    }
  }

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
};

// Frames of `c` until `stream` ends or is reset, or `most` passes: its
// answer. Every header block of the connection read meanwhile goes through
// `reader`; SETTINGS are acknowledged.
inline Answer ReadAnswer(RawH2& c, FieldReader& reader, std::uint32_t stream,
                         std::chrono::milliseconds most = std::chrono::seconds(20)) {
  Answer a;
  std::string block;
  std::uint32_t block_stream = 0;
  bool end_after_block = false;
  const auto deadline = std::chrono::steady_clock::now() + most;
  Frame f;
  while (!a.ended && !a.reset && std::chrono::steady_clock::now() < deadline) {
    if (!c.Next(f, std::chrono::seconds(1))) {
      if (c.closed()) break;
      continue;
    }
    if (f.type == kSettings && !(f.flags & kAck)) c.Send(FrameBytes(kSettings, kAck, 0, ""));
    if (f.type == kHeaders || f.type == kContinuation) {
      if (f.type == kHeaders) block.clear(), block_stream = f.stream;
      block += f.payload;  // the server pads nothing and sets no priority
      if (f.flags & kEndHeaders) {
        std::vector<std::pair<std::string, std::string>> fields;
        if (!reader.Read(block, fields)) break;
        if (block_stream == stream) a.fields.insert(a.fields.end(), fields.begin(), fields.end());
      }
    }
    if (f.stream != stream) continue;
    if (f.type == kData) a.body += f.payload;
    if (f.type == kRst) a.reset = true;
    if ((f.type == kData || f.type == kHeaders) && (f.flags & kEndStream)) end_after_block = true;
    // A HEADERS frame's end of the stream comes after its block's last CONTINUATION.
    if (end_after_block && (f.type == kData || (f.flags & kEndHeaders))) a.ended = true;
  }
  return a;
}

}  // namespace halvern::relay::web::test::h2
