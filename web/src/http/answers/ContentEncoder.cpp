/*
 * Compresses and expands bodies as Brotli or gzip. Each encoder appends to the caller's string,
 * and its Run drains the library through a 16 KiB buffer: Push flushes, so the output covers all
 * input so far, and Finish closes the stream, so it comes last. Compress makes both calls over a
 * whole input; Decompress does the reverse in one go and accepts only a stream that reaches its
 * end.
 */
#include "halvern/web/http/ContentEncoder.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <array>
#include <cstdint>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::web {

namespace {

class BrotliEncoder final : public IContentEncoder {
 public:
  BrotliEncoder() : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!state_) throw InvalidOperationException("Brotli encoder unavailable");
    // 0 is the fastest quality, trading size for time.
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, 0);
  }
  ~BrotliEncoder() override { BrotliEncoderDestroyInstance(state_); }
  // The flush lets a client decode all that was pushed without waiting for the next piece, at some
  // cost in size.
  void Push(std::string_view input, std::string& out) override { Run(input, BROTLI_OPERATION_FLUSH, out); }
  void Finish(std::string& out) override { Run({}, BROTLI_OPERATION_FINISH, out); }

 private:
  void Run(std::string_view input, BrotliEncoderOperation op, std::string& out) {
    std::size_t avail_in = input.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    std::array<std::uint8_t, 16384> buffer;
    while (true) {
      std::size_t avail_out = buffer.size();
      std::uint8_t* next_out = buffer.data();
      if (!BrotliEncoderCompressStream(state_, op, &avail_in, &next_in, &avail_out, &next_out, nullptr))
        throw InvalidOperationException("Brotli compression failed");
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
      // Used-up input is not enough: when the buffer filled, output may still wait inside the
      // encoder, and the operation is complete only once both are empty.
      if (avail_in == 0 && !BrotliEncoderHasMoreOutput(state_)) break;
    }
  }
  BrotliEncoderState* state_;
};

class GzipEncoder final : public IContentEncoder {
 public:
  GzipEncoder() {
    // 15 is the largest window (32 KiB), and the added 16 asks zlib for a gzip header and trailer
    // instead of its own.
    if (deflateInit2(&stream_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw InvalidOperationException("gzip encoder unavailable");
  }
  ~GzipEncoder() override { deflateEnd(&stream_); }
  void Push(std::string_view input, std::string& out) override { Run(input, Z_SYNC_FLUSH, out); }
  void Finish(std::string& out) override { Run({}, Z_FINISH, out); }

 private:
  void Run(std::string_view input, int flush, std::string& out) {
    // zlib's field may lack const; deflate only reads the input.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    std::array<Bytef, 16384> buffer;
    while (true) {
      stream_.next_out = buffer.data();
      stream_.avail_out = buffer.size();
      int rc = deflate(&stream_, flush);
      // Z_BUF_ERROR is let through: it only says that no progress was possible, as when nothing
      // was left to flush.
      if (rc == Z_STREAM_ERROR) throw InvalidOperationException("gzip compression failed");
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream_.avail_out);
      // A full buffer may hide more output, so a flush ends only with room to spare: 40,000 bytes
      // come out as 16,384, 16,384 and 7,232, and the third round stops. Finishing goes by
      // Z_STREAM_END instead, as the trailer must be out too.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) break;
    }
  }
  // Zeroed so that deflateInit2 finds null allocator fields and uses zlib's own.
  z_stream stream_{};
};

}  // namespace

std::string_view CodingName(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Brotli:
      return "br";
    case ContentCoding::Gzip:
      return "gzip";
    default:
      return "";
  }
}

// An exact, lower-case match: "GZIP" or an unknown name gives None, for which CreateContentEncoder
// returns null and Compress hands the input back as it is.
ContentCoding CodingOfName(std::string_view name) {
  return name == "br" ? ContentCoding::Brotli : name == "gzip" ? ContentCoding::Gzip : ContentCoding::None;
}

std::unique_ptr<IContentEncoder> CreateContentEncoder(ContentCoding coding) {
  if (coding == ContentCoding::Brotli) return std::make_unique<BrotliEncoder>();
  if (coding == ContentCoding::Gzip) return std::make_unique<GzipEncoder>();
  return nullptr;
}

std::string Compress(ContentCoding coding, std::string_view input) {
  std::string out;
  auto encoder = CreateContentEncoder(coding);
  if (!encoder) return std::string(input);
  encoder->Push(input, out);
  encoder->Finish(out);
  return out;
}

std::string Decompress(ContentCoding coding, std::string_view input) {
  std::string out;
  if (coding == ContentCoding::Brotli) {
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::size_t avail_in = input.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    std::array<std::uint8_t, 16384> buffer;
    BrotliDecoderResult rc;
    do {
      std::size_t avail_out = buffer.size();
      std::uint8_t* next_out = buffer.data();
      rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // All input was given at once, so a decoder still wanting more means the data was cut short,
    // which is refused like corrupt data.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS) throw InvalidDataException("bad Brotli data");
    return out;
  }
  if (coding == ContentCoding::Gzip) {
    z_stream s{};
    inflateInit2(&s, 15 + 16);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    s.avail_in = static_cast<uInt>(input.size());
    std::array<Bytef, 16384> buffer;
    int rc;
    do {
      s.next_out = buffer.data();
      s.avail_out = buffer.size();
      rc = inflate(&s, Z_NO_FLUSH);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - s.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&s);
    // Input cut short ends the loop with Z_BUF_ERROR, so anything but Z_STREAM_END is bad; the
    // state is freed before this throw.
    if (rc != Z_STREAM_END) throw InvalidDataException("bad gzip data");
    return out;
  }
  return std::string(input);
}

}  // namespace halvern::relay::web
