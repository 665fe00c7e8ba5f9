#pragma once
// The growable little-endian byte buffer every message is written into.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/native/Errors.hpp"

namespace halvern::transport {

static_assert(std::endian::native == std::endian::little, "the wire forms assume a little-endian host");

class NetDataWriter {
 public:
  static constexpr int kDefaultCapacity = 64;

  NetDataWriter() : NetDataWriter(true, kDefaultCapacity) {}
  NetDataWriter(bool auto_resize, int initial_capacity)
      : data_(static_cast<std::size_t>(initial_capacity < 0 ? 0 : initial_capacity)),
        auto_resize_(auto_resize) {}

  // A writer over a copy of bytes, positioned after them.
  static NetDataWriter FromBytes(std::span<const std::uint8_t> bytes, bool auto_resize = true) {
    NetDataWriter writer(auto_resize, static_cast<int>(bytes.size()));
    if (!bytes.empty()) std::memcpy(writer.data_.data(), bytes.data(), bytes.size());
    writer.position_ = static_cast<int>(bytes.size());
    return writer;
  }

  // The written length; also where the next put goes. Setting it neither
  // clears nor resizes, so it is used to drop a tail or to back-patch.
  int Length() const noexcept { return position_; }
  void SetLength(int length) {
    if (length < 0 || length > Capacity()) throw ArgumentOutOfRangeException("value");
    position_ = length;
  }
  void Reset() noexcept { position_ = 0; }
  // Empties the writer, making room for at least size bytes.
  void Reset(int size) {
    ResizeIfNeed(size);
    position_ = 0;
  }

  int Capacity() const noexcept { return static_cast<int>(data_.size()); }
  bool AutoResize() const noexcept { return auto_resize_; }
  const std::uint8_t* Data() const noexcept { return data_.data(); }
  std::uint8_t* Data() noexcept { return data_.data(); }
  std::span<const std::uint8_t> AsSpan() const noexcept {
    return {data_.data(), static_cast<std::size_t>(position_)};
  }
  std::vector<std::uint8_t> CopyData() const { return {data_.begin(), data_.begin() + position_}; }

  // Grows the buffer to hold at least new_size bytes (auto-resizing writers
  // only; the growth rule is max(needed, 2 x capacity)).
  void ResizeIfNeed(int new_size) {
    if (new_size <= Capacity()) return;
    if (!auto_resize_) throw IndexOutOfRangeException("Index was outside the bounds of the array.");
    std::size_t grown = std::max<std::size_t>(static_cast<std::size_t>(new_size), data_.size() * 2);
    data_.resize(grown);
  }
  void EnsureFit(int additional) { ResizeIfNeed(position_ + additional); }

  void Put(std::uint8_t v) { PutRaw(v); }
  void Put(std::int8_t v) { PutRaw(v); }
  void Put(bool v) { PutRaw(static_cast<std::uint8_t>(v ? 1 : 0)); }
  void Put(std::int16_t v) { PutRaw(v); }
  void Put(std::uint16_t v) { PutRaw(v); }
  void Put(std::int32_t v) { PutRaw(v); }
  void Put(std::uint32_t v) { PutRaw(v); }
  void Put(std::int64_t v) { PutRaw(v); }
  void Put(std::uint64_t v) { PutRaw(v); }
  void Put(float v) { PutRaw(v); }
  void Put(double v) { PutRaw(v); }

  // Raw bytes, no prefix.
  void Put(std::span<const std::uint8_t> bytes) { PutBytes(bytes.data(), static_cast<int>(bytes.size())); }
  void PutBytes(const void* bytes, int count) {
    if (count < 0) throw ArgumentOutOfRangeException("count");
    if (count == 0) return;
    EnsureFit(count);
    std::memcpy(data_.data() + position_, bytes, static_cast<std::size_t>(count));
    position_ += count;
  }

  // Unsigned 16-bit (UTF-8 byte count + 1, 0 for an empty string), then the bytes.
  // max_length limits the UTF-8 bytes written (0: no limit beyond the 16-bit form).
  void Put(std::string_view utf8, int max_length = 0) {
    std::size_t n = utf8.size();
    std::size_t limit = 65534;
    if (max_length > 0 && static_cast<std::size_t>(max_length) < limit)
      limit = static_cast<std::size_t>(max_length);
    if (n > limit) n = TruncateUtf8(utf8, limit);
    if (n == 0) {
      PutRaw(static_cast<std::uint16_t>(0));
      return;
    }
    EnsureFit(2 + static_cast<int>(n));
    PutRaw(static_cast<std::uint16_t>(n + 1));
    std::memcpy(data_.data() + position_, utf8.data(), n);
    position_ += static_cast<int>(n);
  }
  void Put(const char* utf8) { Put(std::string_view(utf8 ? utf8 : "")); }
  void Put(const std::string& utf8) { Put(std::string_view(utf8)); }

  // Unsigned 16-bit element count, then the raw elements.
  template <class T>
  void PutArray(std::span<const T> values) {
    static_assert(std::is_trivially_copyable_v<T>);
    PutRaw(static_cast<std::uint16_t>(values.size()));
    PutBytes(values.data(), static_cast<int>(values.size() * sizeof(T)));
  }
  // Unsigned 16-bit count, then each string in the string form.
  void PutArray(std::span<const std::string> values) {
    PutRaw(static_cast<std::uint16_t>(values.size()));
    for (const auto& s : values) Put(std::string_view(s));
  }

  // Stores a value at an absolute offset inside what is written (back-patching).
  template <class T>
  void PutAt(int offset, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (offset < 0 || offset + static_cast<int>(sizeof(T)) > position_)
      throw ArgumentOutOfRangeException("offset");
    std::memcpy(data_.data() + offset, &value, sizeof(T));
  }

  template <class T>
  void PutRaw(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    constexpr int n = static_cast<int>(sizeof(T));
    if (position_ + n > Capacity()) ResizeIfNeed(position_ + n);
    std::memcpy(data_.data() + position_, &value, sizeof(T));
    position_ += n;
  }

 private:
  // Largest prefix of at most limit bytes that does not split a UTF-8 sequence.
  static std::size_t TruncateUtf8(std::string_view s, std::size_t limit) {
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
  }

  std::vector<std::uint8_t> data_;
  int position_ = 0;
  bool auto_resize_ = true;
};

}  // namespace halvern::transport
