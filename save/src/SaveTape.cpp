/*
 * Records save-writer calls as compact bytes and later replays them into a real writer. A record
 * is a one-byte tag, followed for names and strings by a 32-bit length and the text, and for
 * numbers by their raw bytes. Replay must read exactly the layout that was written, because
 * nothing else marks where the next record starts.
 */
#include "halvern/save/SaveTape.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::save {

namespace {
template <class T>
T Load(const char* at) {
  T value;
  // Copied instead of cast, since a value behind a one-byte tag is usually not aligned for its
  // type.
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
  // Doubling keeps repeated appends cheap, and the middle term covers one large write: at size
  // 4096, 10 more bytes give 8192, but 10,000 more give 14,096.
  bytes_.resize(std::max({bytes_.size() * 2, size_ + n, std::size_t{4096}}));
}

void SaveTape::ThrowTooLong() { throw ArgumentException("A save text is limited to 4 GiB.", "text"); }

void SaveTape::WriteSingle(float value) {
  // Checked before anything is recorded, so a refused number leaves no half-written record on the
  // tape.
  RequireFinite(value);
  Value(kSingle, value);
}
void SaveTape::WriteDouble(double value) {
  RequireFinite(value);
  Value(kDouble, value);
}

void SaveTape::Replay(api::saves::ISaveWriter& writer) const {
  const char* at = bytes_.data();
  // Ends at the written size, not at the buffer's, which Grow makes larger than needed.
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
        // Steps over length and text together: a name "id" takes 4 + 2 bytes after its tag.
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
