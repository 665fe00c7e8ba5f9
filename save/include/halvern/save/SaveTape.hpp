#pragma once
// A save writer that records what it is told (structure, names, values) as
// compact tagged bytes instead of JSON text, so the loop thread can capture a
// document cheaply and another thread can replay it into the real writer:
// the replay makes exactly the calls the capture received, so the bytes
// written are those of writing directly. Numbers are kept in their binary
// form; non-finite ones are refused at capture, as the JSON writer refuses
// them. Structure is checked by the writer the tape is replayed into. One
// thread at a time; Clear keeps the buffer's room for the next capture.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "halvern/replication/Saves.hpp"

namespace halvern::relay::server::save {

class SaveTape final : public api::saves::ISaveWriter {
 public:
  // Inline, so a caller holding the tape itself records without a virtual call.
  void BeginObject() override { Tag(kBeginObject); }
  void EndObject() override { Tag(kEndObject); }
  void BeginArray() override { Tag(kBeginArray); }
  void EndArray() override { Tag(kEndArray); }
  void Name(std::string_view name) override { Text(kName, name); }
  void WriteString(std::string_view text) override { Text(kString, text); }
  void WriteNull() override { Tag(kNull); }
  void WriteBoolean(bool value) override { Tag(value ? kTrue : kFalse); }
  void WriteInt64(std::int64_t value) override { Value(kInt64, value); }
  void WriteUInt64(std::uint64_t value) override { Value(kUInt64, value); }
  void WriteSingle(float value) override;
  void WriteDouble(double value) override;

  // Makes every recorded call on `writer`, in order.
  void Replay(api::saves::ISaveWriter& writer) const;
  void Clear() noexcept { size_ = 0; }
  std::size_t Size() const noexcept { return size_; }
  std::size_t Capacity() const noexcept { return bytes_.size(); }

 private:
  enum : char {
    kBeginObject,
    kEndObject,
    kBeginArray,
    kEndArray,
    kName,
    kString,
    kNull,
    kFalse,
    kTrue,
    kInt64,
    kUInt64,
    kSingle,
    kDouble,
  };

  // Room for `n` more bytes at the end; returns where they go.
  char* Append(std::size_t n) {
    if (bytes_.size() - size_ < n) Grow(n);
    char* at = bytes_.data() + size_;
    size_ += n;
    return at;
  }
  void Grow(std::size_t n);
  [[noreturn]] static void ThrowTooLong();
  void Tag(char tag) { *Append(1) = tag; }
  void Text(char tag, std::string_view text) {
    if (text.size() > UINT32_MAX) ThrowTooLong();
    const auto size = static_cast<std::uint32_t>(text.size());
    char* at = Append(1 + sizeof size + text.size());
    *at = tag;
    std::memcpy(at + 1, &size, sizeof size);
    std::memcpy(at + 1 + sizeof size, text.data(), text.size());
  }
  template <class T>
  void Value(char tag, T value) {
    char* at = Append(1 + sizeof value);
    *at = tag;
    std::memcpy(at + 1, &value, sizeof value);
  }

  // Used up to size_; grown by doubling, never shrunk.
  std::vector<char> bytes_;
  std::size_t size_ = 0;
};

}  // namespace halvern::relay::server::save
