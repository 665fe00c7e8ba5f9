/*
 * Picks a content coding from the request's Accept-Encoding and applies it to a response that is
 * ready but not yet sent. ApplyResponseCompression rules out answers that cannot be coded, then
 * compresses an in-memory body at once, or marks a file body with its coding for encoding later. A
 * file also needs a place from one process-wide ledger, and the place travels with the response's
 * file body.
 */
#include "halvern/web/pipeline/Compression.hpp"

#include <atomic>
#include <new>

#include <algorithm>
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
    // A missing q counts as 1. Only the parameter right after the first semicolon is looked at.
    double q = 1.0;
    if (semi != std::string_view::npos) {
      std::string_view param = Trim(item.substr(semi + 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string value(param.substr(2));
        char* end = nullptr;
        q = std::strtod(value.c_str(), &end);
        // A q without a readable number counts as 0, which refuses the coding.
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
  // -1 means not named, so "*" fills in; an explicit 0 stays. "br;q=0, *" leaves br at 0 and gives
  // gzip 1, so gzip is chosen.
  if (br < 0) br = any;
  if (gzip < 0) gzip = any;
  if (br <= 0 && gzip <= 0) return ContentCoding::None;
  return br >= gzip ? ContentCoding::Brotli : ContentCoding::Gzip;
}

bool IsCompressibleMediaType(std::string_view content_type) {
  // Parameters are cut off first: "text/html; charset=utf-8" is compared as "text/html".
  std::string_view media = Trim(content_type.substr(0, content_type.find(';')));
  for (std::string_view t : {"application/json", "application/octet-stream", "text/html", "image/svg+xml"})
    if (EqualsIgnoreCase(media, t)) return true;
  return false;
}

void ApplyResponseCompression(HttpContext& context) {
  auto& response = context.Response();
  auto& request = context.Request();
  if (request.method == "HEAD" || response.stream) return;
  // A body already coded must not be coded twice, and Content-Range counts bytes of the uncoded
  // content.
  if (response.headers.Contains("Content-Encoding") || response.headers.Contains("Content-Range")) return;
  auto type = response.headers.Get("Content-Type");
  if (!type || !IsCompressibleMediaType(*type)) return;
  if (response.body.empty() && !response.file) return;
  auto accept = request.headers.Get("Accept-Encoding");
  ContentCoding coding = accept ? ChooseContentCoding(*accept) : ContentCoding::None;
  // Added before the None return: the uncompressed answer depended on Accept-Encoding too, and a
  // cache must know that.
  response.headers.Append("Vary", "Accept-Encoding");
  if (coding == ContentCoding::None) return;
  if (response.file) {
    // A key made from the address is a temporary; the view of it is valid only until this
    // statement ends.
    const auto& seat = request.seat;
    auto place = TakeFileEncoderPlace(seat ? std::string_view(seat->address_key)
                                           : std::string_view(ClientAddressKey(request.remote_address)));
    if (!place) return;  // every place held by slow readers: sent as it is
    // Set only once the place is held, so the header and the file's coding agree.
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
    // Allocated before the ledger is asked, so a failure here leaves no place taken. The caller
    // gets it as an untyped handle whose last release destroys the reservation.
    auto place = std::make_shared<CallerLedger::Reservation>();
    auto& ledger = FileEncoders();
    if (!ledger.TakePlace(*place, nullptr, address_key, {{}, true, false}, {})) return nullptr;
    return place;
  } catch (const std::bad_alloc&) {
    return nullptr;  // what was taken is given back with the place
  }
}

std::size_t FileEncodersInFlight() noexcept { return static_cast<std::size_t>(FileEncoders().Held()); }

}  // namespace halvern::relay::web
