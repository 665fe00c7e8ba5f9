// Card files encoded as they go (gzip, Brotli) by the composed web host,
// over HTTP/2 and HTTP/1.1 alike: what arrives decodes to the file, and the
// framing tells no length but the body's own. Over HTTP/2 a content-length,
// when one is sent, is the DATA frames' total; over HTTP/1.1 an encoded
// body comes in chunks and the connection serves the next request. Sizes at
// the edges of the 16 KiB piece an encoder reads at once, an empty file,
// and one past the first windows; the file as it is beside them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "halvern/web/pipeline/Compression.hpp"
#include "host/ComposedWebHost.hpp"
#include "support/H2Answer.hpp"
#include "support/PacedTransfers.hpp"
#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
namespace h2 = test::h2;

// Text that compresses little, so an encoded file spans pieces and frames.
std::string Scrambled(std::size_t size) {
  std::string text;
  text.reserve(size);
  std::uint32_t x = 2463534242u;
  while (text.size() < size) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    text += static_cast<char>('0' + x % 75);
  }
  return text;
}

// What `bytes` decode to, or a mark that they do not.
std::string Decoded(ContentCoding coding, const std::string& bytes) {
  try {
    return Decompress(coding, bytes);
  } catch (const std::exception&) {
    return "(" + std::to_string(bytes.size()) + " bytes that do not decode)";
  }
}

class EncodedFileAnswers : public test::ComposedWebHost {};

TEST_F(EncodedFileAnswers, BytesDecodeToTheFileAndTheFramingTellsTheirOwnLength) {
  constexpr std::size_t kPiece = 16 * 1024;
  const std::size_t sizes[] = {0, 1, kPiece - 1, kPiece, kPiece + 1, 300'000};
  const auto folder = root_ / "branding" / "card";
  std::filesystem::create_directories(folder);
  for (auto size : sizes)
    std::ofstream(folder / ("f" + std::to_string(size) + ".svg"), std::ios::binary) << Scrambled(size);
  Start();
  struct Coding {
    const char* name;  // as asked and told; "" for the file as it is
    ContentCoding coding;
  };
  const Coding codings[] = {
      {"", ContentCoding::None}, {"gzip", ContentCoding::Gzip}, {"br", ContentCoding::Brotli}};
  for (auto size : sizes)
    for (const auto& k : codings) {
      const std::string coding = k.name;
      SCOPED_TRACE(std::to_string(size) + " bytes, " + (coding.empty() ? "as it is" : coding));
      const auto file = Scrambled(size);
      const std::string path = "/api/card/files/f" + std::to_string(size) + ".svg";

      auto c = test::H2Connection(port_, 1u << 30);
      auto head = test::H2Head("GET", path, "", 0);
      if (!coding.empty()) head.emplace_back("accept-encoding", coding);
      c->Headers(1, h2::Block(head), true);
      h2::FieldReader reader;
      const auto two = h2::ReadAnswer(*c, reader, 1);
      ASSERT_TRUE(two.ended) << "HTTP/2: the stream did not end whole";
      EXPECT_EQ(two.Field(":status"), "200");
      EXPECT_EQ(two.Field("content-encoding").value_or(""), coding);
      EXPECT_TRUE(Decoded(k.coding, two.body) == file) << "HTTP/2: what came does not decode to the file";
      const auto length = two.Field("content-length");
      if (length) {
        EXPECT_EQ(*length, std::to_string(two.body.size())) << "HTTP/2: the length told";
      }
      if (coding.empty()) {
        EXPECT_EQ(length, std::to_string(size)) << "HTTP/2: a file as it is tells its length";
      }

      test::RawConnection one("127.0.0.1", port_);
      ASSERT_TRUE(one.Send("GET " + path + " HTTP/1.1\r\nHost: test\r\n" +
                           (coding.empty() ? "" : "Accept-Encoding: " + coding + "\r\n") + "\r\n"));
      const auto r = one.ReadResponse(false, 20s);
      ASSERT_TRUE(r) << "HTTP/1.1: no whole answer";
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->Header("content-encoding"), coding);
      EXPECT_TRUE(Decoded(k.coding, r->body) == file) << "HTTP/1.1: what came does not decode to the file";
      if (coding.empty()) {
        EXPECT_EQ(r->Header("content-length"), std::to_string(size));
      } else {
        EXPECT_EQ(r->Header("transfer-encoding"), "chunked");
        EXPECT_EQ(r->Header("content-length"), "");
      }
      const auto next = one.Request("GET", "/ping");
      EXPECT_TRUE(next && next->body == "pong") << "HTTP/1.1: the connection after the answer";
    }
}

}  // namespace
}  // namespace halvern::relay::web
