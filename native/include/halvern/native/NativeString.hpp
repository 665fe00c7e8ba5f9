#pragma once
// Fixed-capacity inline strings: byte 0 the length in bytes, byte 1 the
// encoding flag (0 UTF-8, 1 UTF-16LE), then the text. They are plain bytes so
// that components holding them stay trivially copyable.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "halvern/logging/Log.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/native/KeyedHash.hpp"
#include "halvern/native/Utf16.hpp"

namespace halvern::native {

enum class NativeStringEncoding : std::uint8_t { Utf8 = 0, Utf16 = 1 };

namespace detail {
template <std::size_t N>
struct NativeStringNames;
template <>
struct NativeStringNames<64> {
  static constexpr std::string_view kTypeName = "NativeString64";
  static constexpr std::string_view kLegacyName = "UnmanagedString64";
};
template <>
struct NativeStringNames<256> {
  static constexpr std::string_view kTypeName = "NativeString256";
  static constexpr std::string_view kLegacyName = "UnmanagedString256";
};
}  // namespace detail

template <std::size_t N>
class BasicNativeString {
 public:
  static_assert(N >= 3 && N <= 256);
  static constexpr std::size_t kSize = N;
  // Text bytes; the length byte can never reach 255.
  static constexpr std::size_t kCapacity = N - 2;
  static constexpr std::string_view kTypeName = detail::NativeStringNames<N>::kTypeName;

  // The empty value (length 0, flag 0).
  constexpr BasicNativeString() noexcept = default;

  // Encodes text (UTF-8) as UTF-16 when wide, else as UTF-8.
  BasicNativeString(std::string_view text, bool wide) { Assign(text, wide); }
  explicit BasicNativeString(std::u16string_view text) : BasicNativeString(Utf16ToUtf8(text), true) {}

  // From stored parts (a decoded wire value, a copied component field).
  static BasicNativeString FromRaw(NativeStringEncoding encoding, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kCapacity) {
      throw InvalidOperationException("A " + std::string(kTypeName) + " of " + std::to_string(bytes.size()) +
                                      " bytes exceeds its capacity of " + std::to_string(kCapacity));
    }
    BasicNativeString s;
    s.length_ = static_cast<std::uint8_t>(bytes.size());
    s.encoding_ = static_cast<std::uint8_t>(encoding);
    if (!bytes.empty()) std::memcpy(s.bytes_.data(), bytes.data(), bytes.size());
    return s;
  }

  std::uint8_t Length() const noexcept { return length_; }
  bool IsEmpty() const noexcept { return length_ == 0; }
  NativeStringEncoding Encoding() const noexcept { return static_cast<NativeStringEncoding>(encoding_); }
  bool IsWide() const noexcept { return encoding_ == 1; }
  std::span<const std::uint8_t> Bytes() const noexcept { return {bytes_.data(), length_}; }

  // The text decoded by the flag, as UTF-8; empty for length 0.
  std::string ToManaged() const {
    if (IsWide()) return DecodeUtf16(Bytes());
    return std::string(reinterpret_cast<const char*>(bytes_.data()), length_);
  }
  std::string ToString() const { return ToManaged(); }
  // Logged as its text, unquoted.
  friend logging::LogValue ToLogValue(const BasicNativeString& s) {
    return logging::LogScalar{s.ToManaged()};
  }
  std::u16string ToUtf16() const { return Utf8ToUtf16(ToManaged()); }

  // Length, flag and the first length bytes; the same text in UTF-8 and UTF-16 differs.
  friend bool operator==(const BasicNativeString& a, const BasicNativeString& b) noexcept {
    if (&a == &b) return true;
    return a.length_ == b.length_ && a.encoding_ == b.encoding_ &&
           std::memcmp(a.bytes_.data(), b.bytes_.data(), a.length_) == 0;
  }

  // h = length; h = h * 397 ^ byte for each text byte (32-bit wrap); the flag is not hashed.
  std::int32_t GetHashCode() const noexcept {
    std::uint32_t h = length_;
    for (std::size_t i = 0; i < length_; ++i) h = (h * 397u) ^ bytes_[i];
    return static_cast<std::int32_t>(h);
  }
  // The text bytes, then the length: the key of std::hash (KeyedHash). The
  // length after the bytes keeps two strings hashed in a row apart.
  void HashInto(SipHasher& hasher) const noexcept {
    hasher.Write(Bytes());
    hasher.WriteByte(length_);
  }

 private:
  void Assign(std::string_view text, bool wide) {
    // The encoder works in a 1,020-byte scratch area; text beyond that is
    // refused by the encoder itself.
    std::array<std::uint8_t, 1020> scratch;
    std::size_t needed = wide ? EncodeUtf16(text, scratch) : EncodeUtf8(text, scratch);
    if (needed > scratch.size()) {
      throw ArgumentException("The output byte buffer is too small to contain the encoded data.", "bytes");
    }
    if (needed > kCapacity) {
      throw InvalidOperationException("String \"" + std::string(text) +
                                      "\" is too long to be converted to an " +
                                      std::string(detail::NativeStringNames<N>::kLegacyName));
    }
    length_ = static_cast<std::uint8_t>(needed);
    encoding_ = wide ? 1 : 0;
    std::memcpy(bytes_.data(), scratch.data(), needed);
  }

  std::uint8_t length_ = 0;
  std::uint8_t encoding_ = 0;
  std::array<std::uint8_t, kCapacity> bytes_{};
};

using NativeString64 = BasicNativeString<64>;
using NativeString256 = BasicNativeString<256>;
static_assert(sizeof(NativeString64) == 64 && sizeof(NativeString256) == 256);
static_assert(std::is_trivially_copyable_v<NativeString256>);

// Hash functor of the native dictionaries keyed by native strings: the
// hashes they store stay GetHashCode, unkeyed.
struct NativeStringHash {
  template <std::size_t N>
  std::int32_t operator()(const BasicNativeString<N>& s) const noexcept {
    return s.GetHashCode();
  }
};
using NativeStringHash256 = NativeStringHash;
using NativeStringHash64 = NativeStringHash;

}  // namespace halvern::native

// Keyed per process (KeyedHash): a client's names cannot be chosen to collide.
template <std::size_t N>
struct std::hash<halvern::native::BasicNativeString<N>> {
  std::size_t operator()(const halvern::native::BasicNativeString<N>& s) const noexcept {
    return halvern::native::KeyedHash(s);
  }
};
