/*
 * Writes save data as JSON text and reads it back through a cursor over a fully parsed document.
 * The writer passes structure on to a JsonWriter and formats numbers itself. The reader keeps a
 * stack of entered objects and arrays plus one current value: Name, TryName and HasMoreElements
 * move the current value, the Read methods look at it, and the Begin methods enter it. Leaving a
 * frame does not restore the current value, so the next one must be selected by name or element
 * before reading on.
 */
#include "halvern/replication/Saves.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "halvern/json/JsonWriter.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::api::saves {

// ---- writer ----

JsonSaveWriter::JsonSaveWriter(bool indented)
    : writer_(json::JsonWriterOptions{json::EscapeMode::Default, indented, 1000}) {}
JsonSaveWriter::~JsonSaveWriter() = default;

std::vector<std::uint8_t> JsonSaveWriter::ToBytes() const { return {Text().begin(), Text().end()}; }

void JsonSaveWriter::BeginObject() { writer_.BeginObject(); }
void JsonSaveWriter::EndObject() { writer_.EndObject(); }
void JsonSaveWriter::BeginArray() { writer_.BeginArray(); }
void JsonSaveWriter::EndArray() { writer_.EndArray(); }
void JsonSaveWriter::Name(std::string_view name) { writer_.Name(name); }
void JsonSaveWriter::WriteString(std::string_view text) { writer_.String(text); }
void JsonSaveWriter::WriteNull() { writer_.Null(); }
void JsonSaveWriter::WriteBoolean(bool value) { writer_.Boolean(value); }

namespace {
// Save files keep numbers in their plain shortest form ("1e+15"), not the
// contracts' layout, so the digits are written here and passed on raw.
template <class T>
void WriteChars(json::JsonWriter& writer, T value) {
  // Ample for the shortest form of a 64-bit integer or a double, so the conversion does not run
  // out of room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  writer.RawValue({buf, static_cast<std::size_t>(res.ptr - buf)});
}

template <class T>
void WriteFinite(json::JsonWriter& writer, T value) {
  // JSON has no notation for NaN or infinity, so they are refused before anything is written.
  if (!std::isfinite(value))
    throw ArgumentException(
        "Non-finite numbers (NaN, positive or negative infinity) cannot be written as valid JSON.", "value");
  WriteChars(writer, value);
}
}  // namespace

void JsonSaveWriter::WriteInt64(std::int64_t value) { WriteChars(writer_, value); }
void JsonSaveWriter::WriteUInt64(std::uint64_t value) { WriteChars(writer_, value); }
// Kept as a float all the way, so 0.1f is written as 0.1 and not with the extra digits of its
// double value.
void JsonSaveWriter::WriteSingle(float value) { WriteFinite(writer_, value); }
void JsonSaveWriter::WriteDouble(double value) { WriteFinite(writer_, value); }

// ---- reader ----

struct JsonSaveReader::Impl {
  struct Frame {
    bool is_array;
    const boost::json::value* value;
    std::size_t next = 0;  // array frames: index of the next element
  };
  // The whole document is parsed once and freed at once: one arena for it.
  boost::json::monotonic_resource resource;
  boost::json::value root = boost::json::value(boost::json::storage_ptr(&resource));
  // Points into root, as do the frames. The tree is not changed after parsing, so these pointers
  // stay valid as long as the reader.
  const boost::json::value* current = nullptr;
  std::vector<Frame> frames;

  // BeginObject does not check the type of the value it enters, so entering a non-object shows up
  // here, at the first lookup by name.
  const boost::json::object& InnermostObject() const {
    if (frames.empty() || frames.back().is_array)
      throw InvalidOperationException("The innermost save frame is not an object.");
    const auto* obj = frames.back().value->if_object();
    if (!obj) throw InvalidOperationException("The current save value is not an object.");
    return *obj;
  }
  const boost::json::value* Find(std::string_view name) const {
    const auto& obj = InnermostObject();
    // The last occurrence wins when a name repeats.
    const boost::json::value* found = nullptr;
    for (const auto& kv : obj)
      if (kv.key() == name) found = &kv.value();
    return found;
  }
  const boost::json::value& Current() const {
    if (!current) throw InvalidOperationException("There is no current save value.");
    return *current;
  }
  // Takes the current number only if it is an integer that fits T: 300 read as a byte throws
  // FormatException, and so does 5.0, which the parser stores as a double.
  template <class T>
  T ReadInteger() const {
    const auto& v = Current();
    if (!v.is_number()) throw InvalidOperationException("The save value is not a number.");
    if (v.is_int64()) {
      const std::int64_t x = v.get_int64();
      if constexpr (std::is_unsigned_v<T>) {
        // The sign is tested first because the cast would turn -1 into the largest uint64, which a
        // read as uint64 would accept.
        if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max())
          throw FormatException("The save value is out of range for its type.");
      } else {
        if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
          throw FormatException("The save value is out of range for its type.");
      }
      return static_cast<T>(x);
    }
    // The parser uses this kind only for integers above the int64 maximum, so only a read as
    // uint64 can succeed here.
    if (v.is_uint64()) {
      const std::uint64_t x = v.get_uint64();
      if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        throw FormatException("The save value is out of range for its type.");
      return static_cast<T>(x);
    }
    throw FormatException("The save value is not an integer.");
  }
  // Integers are accepted too, so a whole number saved as 1 can be read as a float. Those beyond
  // 2^53 may be rounded.
  double ReadNumber() const {
    const auto& v = Current();
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    throw InvalidOperationException("The save value is not a number.");
  }
};

namespace {
// Duplicate names stay, in order, so that lookups can take the last one.
class KeepDuplicates {};
}  // namespace

JsonSaveReader::JsonSaveReader(std::string_view utf8) : impl_(std::make_unique<Impl>()) {
  boost::json::parse_options options;
  // Documents nested deeper than this are reported as a parse error.
  options.max_depth = 64;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  boost::system::error_code ec;
  // Parsing with the same storage as root lets the assignment take over the tree instead of
  // copying it. Strings are copied into the tree, so the input text is needed only during
  // construction.
  impl_->root = boost::json::parse(boost::json::string_view(utf8.data(), utf8.size()), ec,
                                   boost::json::storage_ptr(&impl_->resource), options);
  if (ec) throw JsonSyntaxException("The save document is not valid JSON: " + ec.message());
  impl_->current = &impl_->root;
}

JsonSaveReader::JsonSaveReader(std::span<const std::uint8_t> utf8)
    : JsonSaveReader(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size())) {}

JsonSaveReader::~JsonSaveReader() = default;

// Returns to the document root for another pass without parsing again.
void JsonSaveReader::Reset() noexcept {
  impl_->frames.clear();
  impl_->current = &impl_->root;
}

void JsonSaveReader::BeginObject() { impl_->frames.push_back({false, &impl_->Current()}); }

void JsonSaveReader::EndObject() {
  if (impl_->frames.empty()) throw InvalidOperationException("There is no save frame to leave.");
  impl_->frames.pop_back();
}

void JsonSaveReader::BeginArray() {
  const auto& v = impl_->Current();
  // Checked on entry, so HasMoreElements can take the array without testing its type.
  if (!v.is_array()) throw InvalidOperationException("The save value is not an array.");
  impl_->frames.push_back({true, &v});
}

void JsonSaveReader::EndArray() { EndObject(); }

// Not a pure query: each true result also moves the current value to the next element, so call it
// once per element. For an array of two it returns true, true, false.
bool JsonSaveReader::HasMoreElements() {
  if (impl_->frames.empty() || !impl_->frames.back().is_array)
    throw InvalidOperationException("The innermost save frame is not an array.");
  auto& frame = impl_->frames.back();
  const auto& arr = frame.value->get_array();
  if (frame.next >= arr.size()) return false;
  // The position lives in the frame, so reading nested objects or arrays inside an element does
  // not disturb it.
  impl_->current = &arr[frame.next++];
  return true;
}

void JsonSaveReader::Name(std::string_view name) {
  const auto* v = impl_->Find(name);
  if (!v) throw KeyNotFoundException("The save object has no property '" + std::string(name) + "'.");
  impl_->current = v;
}

// When the name is missing, the current value stays where it was, so a following read would see
// the old one.
bool JsonSaveReader::TryName(std::string_view name) {
  const auto* v = impl_->Find(name);
  if (!v) return false;
  impl_->current = v;
  return true;
}

std::string JsonSaveReader::ReadString() {
  const auto& v = impl_->Current();
  // Null reads as an empty string; call IsNull first where the difference matters.
  if (v.is_null()) return {};
  if (!v.is_string()) throw InvalidOperationException("The save value is not a string.");
  return std::string(v.get_string());
}

bool JsonSaveReader::IsNull() { return impl_->Current().is_null(); }

bool JsonSaveReader::ReadBoolean() {
  const auto& v = impl_->Current();
  if (!v.is_bool()) throw InvalidOperationException("The save value is not a boolean.");
  return v.get_bool();
}

std::uint8_t JsonSaveReader::ReadByte() { return impl_->ReadInteger<std::uint8_t>(); }
std::uint16_t JsonSaveReader::ReadUInt16() { return impl_->ReadInteger<std::uint16_t>(); }
std::int32_t JsonSaveReader::ReadInt32() { return impl_->ReadInteger<std::int32_t>(); }
std::uint32_t JsonSaveReader::ReadUInt32() { return impl_->ReadInteger<std::uint32_t>(); }
std::int64_t JsonSaveReader::ReadInt64() { return impl_->ReadInteger<std::int64_t>(); }
std::uint64_t JsonSaveReader::ReadUInt64() { return impl_->ReadInteger<std::uint64_t>(); }

// Checks the range before narrowing, because converting a double beyond the float range is
// undefined. Infinity fails the same test.
float JsonSaveReader::ReadSingle() {
  const double d = impl_->ReadNumber();
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
    throw FormatException("The save value is out of range for a single.");
  return static_cast<float>(d);
}

double JsonSaveReader::ReadDouble() {
  const double d = impl_->ReadNumber();
  if (!std::isfinite(d)) throw FormatException("The save value is out of range for a double.");
  return d;
}

}  // namespace halvern::api::saves
