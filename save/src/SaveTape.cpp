#include "halvern/save/SaveTape.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::save {

namespace {
enum Tag : char {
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

template <class T>
T Load(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <class T>
void RequireFinite(T value) {
  if (!std::isfinite(value))
    throw ArgumentException(
        "Non-finite numbers (NaN, positive or negative infinity) cannot be written as valid JSON.", "value");
}
}  // namespace

void SaveTape::Grow(std::size_t n) {
  bytes_.resize(std::max({bytes_.size() * 2, size_ + n, std::size_t{4096}}));
}

template <class T>
void SaveTape::Value(char tag, T value) {
  char* at = Append(1 + sizeof value);
  *at = tag;
  std::memcpy(at + 1, &value, sizeof value);
}

void SaveTape::Text(char tag, std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max())
    throw ArgumentException("A save text is limited to 4 GiB.", "text");
  const auto size = static_cast<std::uint32_t>(text.size());
  char* at = Append(1 + sizeof size + text.size());
  *at = tag;
  std::memcpy(at + 1, &size, sizeof size);
  std::memcpy(at + 1 + sizeof size, text.data(), text.size());
}

void SaveTape::BeginObject() { Tag(kBeginObject); }
void SaveTape::EndObject() { Tag(kEndObject); }
void SaveTape::BeginArray() { Tag(kBeginArray); }
void SaveTape::EndArray() { Tag(kEndArray); }
void SaveTape::Name(std::string_view name) { Text(kName, name); }
void SaveTape::WriteString(std::string_view text) { Text(kString, text); }
void SaveTape::WriteNull() { Tag(kNull); }
void SaveTape::WriteBoolean(bool value) { Tag(value ? kTrue : kFalse); }
void SaveTape::WriteInt64(std::int64_t value) { Value(kInt64, value); }
void SaveTape::WriteUInt64(std::uint64_t value) { Value(kUInt64, value); }
void SaveTape::WriteSingle(float value) {
  RequireFinite(value);
  Value(kSingle, value);
}
void SaveTape::WriteDouble(double value) {
  RequireFinite(value);
  Value(kDouble, value);
}

void SaveTape::Replay(api::saves::ISaveWriter& writer) const {
  const char* at = bytes_.data();
  const char* const end = at + size_;
  while (at < end) {
    const char tag = *at++;
    switch (tag) {
      case kBeginObject:
        writer.BeginObject();
        break;
      case kEndObject:
        writer.EndObject();
        break;
      case kBeginArray:
        writer.BeginArray();
        break;
      case kEndArray:
        writer.EndArray();
        break;
      case kName:
      case kString: {
        const auto size = Load<std::uint32_t>(at);
        const std::string_view text(at + sizeof size, size);
        at += sizeof size + size;
        if (tag == kName)
          writer.Name(text);
        else
          writer.WriteString(text);
        break;
      }
      case kNull:
        writer.WriteNull();
        break;
      case kFalse:
      case kTrue:
        writer.WriteBoolean(tag == kTrue);
        break;
      case kInt64:
        writer.WriteInt64(Load<std::int64_t>(at));
        at += sizeof(std::int64_t);
        break;
      case kUInt64:
        writer.WriteUInt64(Load<std::uint64_t>(at));
        at += sizeof(std::uint64_t);
        break;
      case kSingle:
        writer.WriteSingle(Load<float>(at));
        at += sizeof(float);
        break;
      case kDouble:
        writer.WriteDouble(Load<double>(at));
        at += sizeof(double);
        break;
      default:
        // Only this class writes the bytes, so this is a fault in it.
        throw InvalidOperationException("A save tape holds an unknown record.");
    }
  }
}

}  // namespace halvern::relay::server::save
