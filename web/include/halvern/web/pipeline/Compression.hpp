#pragma once
// Response compression for the content and card branch: Brotli, then gzip,
// the first the client accepts (by its q-values, then this order), both at
// their fastest level, only for the four media types of the API. A response
// that already has an encoding or a Content-Range is left alone. Buffered
// bodies are compressed at once; file bodies by the writer, chunk by chunk,
// through an encoder (http/ContentEncoder.hpp). Runs on the request's
// thread; the encoders' places are shared by all threads.
#include <memory>
#include <string>
#include <string_view>

#include "halvern/web/http/ContentEncoder.hpp"

namespace halvern::relay::web {

class HttpContext;

ContentCoding ChooseContentCoding(std::string_view accept_encoding);
// "application/json", "application/octet-stream", "text/html", "image/svg+xml".
bool IsCompressibleMediaType(std::string_view content_type);

// Applies compression to the response (after the endpoint ran); sets
// Content-Encoding and Vary. File bodies get `response_coding` for the writer,
// and one of the file encoders' places (below); with none free the file goes
// out as it is.
void ApplyResponseCompression(HttpContext& context);

// A file encoded as it is sent holds its encoder's state (about 140 KiB,
// gzip or brotli alike) for as long as its reader takes, however slowly:
// at most this many at once, so slow readers of compressed files cost a
// bounded 35 MiB together, and a quarter of them at most to one address
// (`ClientAddressKey`; the process's ledger of encoders' places), so one
// client's slow readers cannot leave every other client's files
// uncompressed.
inline constexpr std::size_t kMaxFileEncoders = 256;
// A place for one file encoder of the client at `address_key`, given back
// when the last copy goes; null when all are taken, or the address's
// share. Any thread.
std::shared_ptr<void> TakeFileEncoderPlace(std::string_view address_key);
std::size_t FileEncodersInFlight() noexcept;

}  // namespace halvern::relay::web
