#pragma once
// SipHash-c-d of a byte stream written in pieces (SipHasher: 1-3): a 64-bit
// keyed hash that one who does not know the 128-bit key cannot steer, so
// that names a client chooses cannot be picked offline to share a table's
// bucket. The value depends on the key: it is for in-process tables only,
// never for the wire, files or logs. A value type on the caller's stack: no
// allocation, no locks; each hasher is used by one thread. A piece boundary
// does not change the value (Write("ab") == Write("a"), Write("b")): callers
// that hash several fields delimit them (a length after each) themselves.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace halvern::native {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// kCompression rounds per 8-byte word, kFinal rounds at the end.
template <int kCompression, int kFinal>
class BasicSipHasher {
 public:
  explicit BasicSipHasher(const SipKey& key) noexcept
      : v0_(key.k0 ^ 0x736f6d6570736575ull),
        v1_(key.k1 ^ 0x646f72616e646f6dull),
        v2_(key.k0 ^ 0x6c7967656e657261ull),
        v3_(key.k1 ^ 0x7465646279746573ull) {}

  void Write(std::span<const std::uint8_t> bytes) noexcept {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    length_ += n;
    // Top up a partial word first.
    while (tail_bytes_ != 0 && n != 0) {
      Push(*p++);
      --n;
    }
    for (; n >= 8; p += 8, n -= 8) Compress(LoadLittle(p));
    while (n-- != 0) Push(*p++);
  }
  void WriteByte(std::uint8_t byte) noexcept {
    ++length_;
    Push(byte);
  }

  // The hash of everything written; the hasher is left as it was.
  std::uint64_t Finish() const noexcept {
    BasicSipHasher s = *this;
    const std::uint64_t last = s.tail_ | (static_cast<std::uint64_t>(length_ & 0xff) << 56);
    s.Compress(last);
    s.v2_ ^= 0xff;
    for (int i = 0; i < kFinal; ++i) s.Round();
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
  }

 private:
  static std::uint64_t LoadLittle(const std::uint8_t* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
  }
  void Push(std::uint8_t byte) noexcept {
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_bytes_);
    if (++tail_bytes_ == 8) {
      Compress(tail_);
      tail_ = 0;
      tail_bytes_ = 0;
    }
  }
  void Compress(std::uint64_t m) noexcept {
    v3_ ^= m;
    for (int i = 0; i < kCompression; ++i) Round();
    v0_ ^= m;
  }
  void Round() noexcept {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // the bytes of an unfinished word, little-endian
  unsigned tail_bytes_ = 0;
  std::uint64_t length_ = 0;
};

// One round a word is enough for tables, whose values are never shown.
using SipHasher = BasicSipHasher<1, 3>;

}  // namespace halvern::native
