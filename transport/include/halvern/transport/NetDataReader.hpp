#pragma once
// The reader over a received message. It does not own its bytes. Every read
// is bounded by the end of the message's data; a failed read throws and leaves
// the position where it was.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::transport {

class NetDataReader {
 public:
  NetDataReader() = default;
  explicit NetDataReader(std::span<const std::uint8_t> data) { SetSource(data); }
  NetDataReader(const std::uint8_t* data, int offset, int end) { SetSource(data, offset, end); }
  explicit NetDataReader(const NetDataWriter& writer) { SetSource(writer.AsSpan()); }

  void SetSource(std::span<const std::uint8_t> data) {
    SetSource(data.data(), 0, static_cast<int>(data.size()));
  }
  // Reads data[offset, end).
  void SetSource(const std::uint8_t* data, int offset, int end) {
    data_ = data;
    offset_ = offset;
    position_ = offset;
    end_ = end;
  }
  void Clear() noexcept { data_ = nullptr, offset_ = position_ = end_ = 0; }

  const std::uint8_t* RawData() const noexcept { return data_; }
  int UserDataOffset() const noexcept { return offset_; }
  int UserDataSize() const noexcept { return end_ - offset_; }
  int RawDataSize() const noexcept { return end_; }
  int Position() const noexcept { return position_; }
  void SetPosition(int position) {
    if (position < offset_ || position > end_) throw ArgumentOutOfRangeException("position");
    position_ = position;
  }
  int AvailableBytes() const noexcept { return end_ - position_; }
  bool EndOfData() const noexcept { return position_ >= end_; }
  bool IsNull() const noexcept { return data_ == nullptr; }
  // The unread bytes.
  std::span<const std::uint8_t> Remaining() const noexcept {
    return {data_ + position_, static_cast<std::size_t>(AvailableBytes())};
  }

  void SkipBytes(int count) {
    Require(count);
    position_ += count;
  }

  std::uint8_t GetByte() {
    if (position_ >= end_) throw IndexOutOfRangeException("Index was outside the bounds of the array.");
    return data_[position_++];
  }
  std::int8_t GetSByte() { return static_cast<std::int8_t>(GetByte()); }
  bool GetBool() { return GetByte() != 0; }
  std::int16_t GetShort() { return GetRaw<std::int16_t>(); }
  std::uint16_t GetUShort() { return GetRaw<std::uint16_t>(); }
  std::int32_t GetInt() { return GetRaw<std::int32_t>(); }
  std::uint32_t GetUInt() { return GetRaw<std::uint32_t>(); }
  std::int64_t GetLong() { return GetRaw<std::int64_t>(); }
  std::uint64_t GetULong() { return GetRaw<std::uint64_t>(); }
  float GetFloat() { return GetRaw<float>(); }
  double GetDouble() { return GetRaw<double>(); }

  void GetBytes(std::span<std::uint8_t> out) {
    Require(static_cast<int>(out.size()));
    if (!out.empty()) std::memcpy(out.data(), data_ + position_, out.size());
    position_ += static_cast<int>(out.size());
  }
  std::vector<std::uint8_t> GetRemainingBytes() {
    std::vector<std::uint8_t> out(data_ + position_, data_ + end_);
    position_ = end_;
    return out;
  }

  // The writer's string form. max_length (UTF-8 bytes, 0: none) rejects longer strings.
  std::string GetString(int max_length = 0) {
    int start = position_;
    std::uint16_t size = GetUShort();
    if (size == 0) return {};
    int n = size - 1;
    if (max_length > 0 && n > max_length) {
      position_ = start;
      throw FormatException("String length " + std::to_string(n) + " exceeds the maximum of " +
                            std::to_string(max_length));
    }
    if (n > AvailableBytes()) {
      position_ = start;
      throw ArgumentException("Destination array was not long enough.", "count");
    }
    std::string s(reinterpret_cast<const char*>(data_ + position_), static_cast<std::size_t>(n));
    position_ += n;
    return s;
  }
  std::vector<std::string> GetStringArray(int max_length = 0) {
    int start = position_;
    std::uint16_t count = GetUShort();
    std::vector<std::string> out;
    // Each string takes at least two bytes, which bounds what a hostile count can reserve.
    out.reserve(std::min<std::size_t>(count, static_cast<std::size_t>(AvailableBytes() / 2)));
    try {
      for (std::uint16_t i = 0; i < count; ++i) out.push_back(GetString(max_length));
    } catch (...) {
      position_ = start;
      throw;
    }
    return out;
  }
  // Unsigned 16-bit count, then raw elements.
  template <class T>
  std::vector<T> GetArray() {
    static_assert(std::is_trivially_copyable_v<T>);
    int start = position_;
    std::uint16_t count = GetUShort();
    int bytes = static_cast<int>(count * sizeof(T));
    if (bytes > AvailableBytes()) {
      position_ = start;
      throw ArgumentException("Destination array was not long enough.", "count");
    }
    std::vector<T> out(count);
    if (bytes) std::memcpy(out.data(), data_ + position_, static_cast<std::size_t>(bytes));
    position_ += bytes;
    return out;
  }

  template <class T>
  T GetRaw() {
    static_assert(std::is_trivially_copyable_v<T>);
    constexpr int n = static_cast<int>(sizeof(T));
    if (position_ >= end_) throw ArgumentOutOfRangeException("startIndex");
    if (end_ - position_ < n) throw ArgumentException("Destination array was not long enough.", "value");
    T value;
    std::memcpy(&value, data_ + position_, sizeof(T));
    position_ += n;
    return value;
  }

  // Reads without advancing.
  std::uint8_t PeekByte() const {
    if (position_ >= end_) throw IndexOutOfRangeException("Index was outside the bounds of the array.");
    return data_[position_];
  }

 private:
  void Require(int count) const {
    if (count < 0) throw ArgumentOutOfRangeException("count");
    if (count > end_ - position_) throw ArgumentException("Destination array was not long enough.", "count");
  }

  const std::uint8_t* data_ = nullptr;
  int offset_ = 0;
  int position_ = 0;
  int end_ = 0;
};

}  // namespace halvern::transport
