#include "halvern/replication/Saves.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "halvern/json/JsonWriter.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::api::saves {

// ---- writer ----

JsonSaveWriter::JsonSaveWriter(bool indented) : indented_(indented) {}
JsonSaveWriter::~JsonSaveWriter() = default;

std::vector<std::uint8_t> JsonSaveWriter::ToBytes() const { return {buffer_.begin(), buffer_.end()}; }

void JsonSaveWriter::NewLine() {
  if (!indented_) return;
  buffer_.push_back('\n');
  buffer_.append(scopes_.size() * 2, ' ');
}

void JsonSaveWriter::BeforeValue() {
  if (scopes_.empty()) {
    if (root_written_) throw InvalidOperationException("Cannot write a second JSON value at the root.");
    root_written_ = true;
    return;
  }
  if (scopes_.back() == Scope::Object) {
    if (!expect_value_)
      throw InvalidOperationException("Cannot write a value inside an object without a property name.");
    expect_value_ = false;
    return;
  }
  if (scope_has_items_.back()) buffer_.push_back(',');
  scope_has_items_.back() = true;
  NewLine();
}

void JsonSaveWriter::BeginObject() {
  if (scopes_.size() >= 1000)
    throw InvalidOperationException("The maximum JSON nesting depth of 1000 was exceeded.");
  BeforeValue();
  buffer_.push_back('{');
  scopes_.push_back(Scope::Object);
  scope_has_items_.push_back(false);
}

void JsonSaveWriter::BeginArray() {
  if (scopes_.size() >= 1000)
    throw InvalidOperationException("The maximum JSON nesting depth of 1000 was exceeded.");
  BeforeValue();
  buffer_.push_back('[');
  scopes_.push_back(Scope::Array);
  scope_has_items_.push_back(false);
}

void JsonSaveWriter::EndObject() {
  if (scopes_.empty() || scopes_.back() != Scope::Object || expect_value_)
    throw InvalidOperationException("Cannot end an object here.");
  const bool had = scope_has_items_.back();
  scopes_.pop_back();
  scope_has_items_.pop_back();
  if (had) NewLine();
  buffer_.push_back('}');
}

void JsonSaveWriter::EndArray() {
  if (scopes_.empty() || scopes_.back() != Scope::Array)
    throw InvalidOperationException("Cannot end an array here.");
  const bool had = scope_has_items_.back();
  scopes_.pop_back();
  scope_has_items_.pop_back();
  if (had) NewLine();
  buffer_.push_back(']');
}

void JsonSaveWriter::Name(std::string_view name) {
  if (scopes_.empty() || scopes_.back() != Scope::Object || expect_value_)
    throw InvalidOperationException("Cannot write a property name here.");
  if (scope_has_items_.back()) buffer_.push_back(',');
  scope_has_items_.back() = true;
  NewLine();
  AppendEscaped(name);
  buffer_.push_back(':');
  if (indented_) buffer_.push_back(' ');
  expect_value_ = true;
}

// The shared JSON string escaping (default mode: the save files' form).
void JsonSaveWriter::AppendEscaped(std::string_view text) {
  json::AppendJsonString(buffer_, text, json::EscapeMode::Default);
}

void JsonSaveWriter::WriteString(std::string_view text) {
  BeforeValue();
  AppendEscaped(text);
}

void JsonSaveWriter::WriteNull() {
  BeforeValue();
  Raw("null");
}

void JsonSaveWriter::WriteBoolean(bool value) {
  BeforeValue();
  Raw(value ? "true" : "false");
}

namespace {
template <class T>
std::string_view Chars(char (&buf)[64], T value) {
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return {buf, static_cast<std::size_t>(res.ptr - buf)};
}
}  // namespace

void JsonSaveWriter::WriteInt64(std::int64_t value) {
  char buf[64];
  BeforeValue();
  Raw(Chars(buf, value));
}

void JsonSaveWriter::WriteUInt64(std::uint64_t value) {
  char buf[64];
  BeforeValue();
  Raw(Chars(buf, value));
}

void JsonSaveWriter::WriteSingle(float value) {
  if (!std::isfinite(value))
    throw ArgumentException(
        "Non-finite numbers (NaN, positive or negative infinity) cannot be written as valid JSON.", "value");
  char buf[64];
  BeforeValue();
  Raw(Chars(buf, value));
}

void JsonSaveWriter::WriteDouble(double value) {
  if (!std::isfinite(value))
    throw ArgumentException(
        "Non-finite numbers (NaN, positive or negative infinity) cannot be written as valid JSON.", "value");
  char buf[64];
  BeforeValue();
  Raw(Chars(buf, value));
}

// ---- reader ----

struct JsonSaveReader::Impl {
  struct Frame {
    bool is_array;
    const boost::json::value* value;
    std::size_t next = 0;  // array frames: index of the next element
  };
  boost::json::value root;
  const boost::json::value* current = nullptr;
  std::vector<Frame> frames;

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
  template <class T>
  T ReadInteger() const {
    const auto& v = Current();
    if (!v.is_number()) throw InvalidOperationException("The save value is not a number.");
    if (v.is_int64()) {
      const std::int64_t x = v.get_int64();
      if constexpr (std::is_unsigned_v<T>) {
        if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max())
          throw FormatException("The save value is out of range for its type.");
      } else {
        if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
          throw FormatException("The save value is out of range for its type.");
      }
      return static_cast<T>(x);
    }
    if (v.is_uint64()) {
      const std::uint64_t x = v.get_uint64();
      if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        throw FormatException("The save value is out of range for its type.");
      return static_cast<T>(x);
    }
    throw FormatException("The save value is not an integer.");
  }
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
  options.max_depth = 64;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  boost::system::error_code ec;
  impl_->root = boost::json::parse(boost::json::string_view(utf8.data(), utf8.size()), ec, {}, options);
  if (ec) throw JsonSyntaxException("The save document is not valid JSON: " + ec.message());
  impl_->current = &impl_->root;
}

JsonSaveReader::JsonSaveReader(std::span<const std::uint8_t> utf8)
    : JsonSaveReader(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size())) {}

JsonSaveReader::~JsonSaveReader() = default;

void JsonSaveReader::BeginObject() { impl_->frames.push_back({false, &impl_->Current()}); }

void JsonSaveReader::EndObject() {
  if (impl_->frames.empty()) throw InvalidOperationException("There is no save frame to leave.");
  impl_->frames.pop_back();
}

void JsonSaveReader::BeginArray() {
  const auto& v = impl_->Current();
  if (!v.is_array()) throw InvalidOperationException("The save value is not an array.");
  impl_->frames.push_back({true, &v});
}

void JsonSaveReader::EndArray() { EndObject(); }

bool JsonSaveReader::HasMoreElements() {
  if (impl_->frames.empty() || !impl_->frames.back().is_array)
    throw InvalidOperationException("The innermost save frame is not an array.");
  auto& frame = impl_->frames.back();
  const auto& arr = frame.value->get_array();
  if (frame.next >= arr.size()) return false;
  impl_->current = &arr[frame.next++];
  return true;
}

void JsonSaveReader::Name(std::string_view name) {
  const auto* v = impl_->Find(name);
  if (!v) throw KeyNotFoundException("The save object has no property '" + std::string(name) + "'.");
  impl_->current = v;
}

bool JsonSaveReader::TryName(std::string_view name) {
  const auto* v = impl_->Find(name);
  if (!v) return false;
  impl_->current = v;
  return true;
}

std::string JsonSaveReader::ReadString() {
  const auto& v = impl_->Current();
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
