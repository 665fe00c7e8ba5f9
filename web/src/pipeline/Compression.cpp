#include "halvern/web/pipeline/Compression.hpp"

#include <atomic>
#include <new>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/web/http/CallerLedger.hpp"
#include "halvern/web/http/ClientAddress.hpp"
#include "halvern/web/http/FileHold.hpp"
#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web {

namespace {

std::string_view Trim(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

class BrotliEncoder final : public IContentEncoder {
 public:
  BrotliEncoder() : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!state_) throw InvalidOperationException("Brotli encoder unavailable");
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, 0);
  }
  ~BrotliEncoder() override { BrotliEncoderDestroyInstance(state_); }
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
      if (avail_in == 0 && !BrotliEncoderHasMoreOutput(state_)) break;
    }
  }
  BrotliEncoderState* state_;
};

class GzipEncoder final : public IContentEncoder {
 public:
  GzipEncoder() {
    if (deflateInit2(&stream_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw InvalidOperationException("gzip encoder unavailable");
  }
  ~GzipEncoder() override { deflateEnd(&stream_); }
  void Push(std::string_view input, std::string& out) override { Run(input, Z_SYNC_FLUSH, out); }
  void Finish(std::string& out) override { Run({}, Z_FINISH, out); }

 private:
  void Run(std::string_view input, int flush, std::string& out) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    std::array<Bytef, 16384> buffer;
    while (true) {
      stream_.next_out = buffer.data();
      stream_.avail_out = buffer.size();
      int rc = deflate(&stream_, flush);
      if (rc == Z_STREAM_ERROR) throw InvalidOperationException("gzip compression failed");
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream_.avail_out);
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) break;
    }
  }
  z_stream stream_{};
};

}  // namespace

ContentCoding ChooseContentCoding(std::string_view accept_encoding) {
  // Highest q-value wins; on a tie, Brotli before gzip; "*" stands for both.
  double br = -1, gzip = -1, any = -1;
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view item = Trim(accept_encoding.substr(0, comma));
    accept_encoding =
        comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    if (item.empty()) continue;
    auto semi = item.find(';');
    std::string_view name = Trim(item.substr(0, semi));
    double q = 1.0;
    if (semi != std::string_view::npos) {
      std::string_view param = Trim(item.substr(semi + 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string value(param.substr(2));
        char* end = nullptr;
        q = std::strtod(value.c_str(), &end);
        if (end == value.c_str()) q = 0;
      }
    }
    if (EqualsIgnoreCase(name, "br"))
      br = q;
    else if (EqualsIgnoreCase(name, "gzip"))
      gzip = q;
    else if (name == "*")
      any = q;
  }
  if (br < 0) br = any;
  if (gzip < 0) gzip = any;
  if (br <= 0 && gzip <= 0) return ContentCoding::None;
  return br >= gzip ? ContentCoding::Brotli : ContentCoding::Gzip;
}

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

bool IsCompressibleMediaType(std::string_view content_type) {
  std::string_view media = Trim(content_type.substr(0, content_type.find(';')));
  for (std::string_view t : {"application/json", "application/octet-stream", "text/html", "image/svg+xml"})
    if (EqualsIgnoreCase(media, t)) return true;
  return false;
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
    if (rc != Z_STREAM_END) throw InvalidDataException("bad gzip data");
    return out;
  }
  return std::string(input);
}

void ApplyResponseCompression(HttpContext& context) {
  auto& response = context.Response();
  auto& request = context.Request();
  if (request.method == "HEAD" || response.stream) return;
  if (response.headers.Contains("Content-Encoding") || response.headers.Contains("Content-Range")) return;
  auto type = response.headers.Get("Content-Type");
  if (!type || !IsCompressibleMediaType(*type)) return;
  if (response.body.empty() && !response.file) return;
  auto accept = request.headers.Get("Accept-Encoding");
  ContentCoding coding = accept ? ChooseContentCoding(*accept) : ContentCoding::None;
  response.headers.Append("Vary", "Accept-Encoding");
  if (coding == ContentCoding::None) return;
  if (response.file) {
    const auto& seat = request.seat;
    auto place = TakeFileEncoderPlace(seat ? std::string_view(seat->address_key)
                                           : std::string_view(ClientAddressKey(request.remote_address)));
    if (!place) return;  // every place held by slow readers: sent as it is
    response.headers.Set("Content-Encoding", std::string(CodingName(coding)));
    response.file->coding = std::string(CodingName(coding));
    response.file->encoder_place = std::move(place);
    return;
  }
  response.headers.Set("Content-Encoding", std::string(CodingName(coding)));
  response.body = Compress(coding, response.body);
}

namespace {

// Never destroyed: answers may end after exit's destructors.
CallerLedger& FileEncoders() {
  static auto* ledger = new std::shared_ptr<CallerLedger>(std::make_shared<CallerLedger>(
      kMaxFileEncoders, CallerLedger::Shares{}, CallerLedger::Holds::Encoders));
  return **ledger;
}

}  // namespace

std::shared_ptr<void> TakeFileEncoderPlace(std::string_view address_key) {
  try {
    auto place = std::make_shared<CallerLedger::Reservation>();
    auto& ledger = FileEncoders();
    if (!ledger.TakePlace(*place, nullptr, address_key, {{}, true, false}, {})) return nullptr;
    return place;
  } catch (const std::bad_alloc&) {
    return nullptr;  // what was taken is given back with the place
  }
}

std::size_t FileEncodersInFlight() noexcept { return static_cast<std::size_t>(FileEncoders().Held()); }

ContentCoding CodingOfName(std::string_view name) {
  return name == "br" ? ContentCoding::Brotli : name == "gzip" ? ContentCoding::Gzip : ContentCoding::None;
}

}  // namespace halvern::relay::web
