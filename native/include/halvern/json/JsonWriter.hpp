#pragma once
// A forward-only JSON text writer into an owned UTF-8 buffer. One writer per
// thread (no locks). Compact by default; indented output uses two spaces and
// "\n". Strings are escaped by one of two modes:
//   Default: everything outside printable ASCII, the HTML-sensitive
//            characters < > & ' + ` and '"' become \uXXXX (upper-case hex);
//   Relaxed: only what JSON requires ('"', '\\', control characters);
// \b \f \n \r \t and '\\' always take their short forms. Invalid UTF-8 is
// written as U+FFFD. Doubles use the shortest text that reads back to the
// same value, laid out as the platform's "R" form (1, 0.5, 1E+21, 1E-07).
// Names known in advance (record fields, enumeration members) are escaped
// once, when their tables are generated, and written through RawName and
// RawString, which copy them as they are. The buffer grows to at least twice
// its size; Reserve sizes it up front.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace halvern::json {

enum class EscapeMode : std::uint8_t { Default, Relaxed };

// Appends `text` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view text, EscapeMode mode);
// The most bytes a quoted, escaped string of `size` bytes of text takes.
constexpr std::size_t MaxEscapedSize(std::size_t size) noexcept { return size * 6 + 2; }
// Writes `text` as a quoted, escaped JSON string at `out`, which has room for
// MaxEscapedSize(text.size()) bytes; returns the end of what it wrote.
char* WriteJsonString(char* out, std::string_view text, EscapeMode mode) noexcept;
// Appends the shortest round-trip text of a finite double ("R" layout).
void AppendDouble(std::string& out, double value);
// The shortest round-trip text of a finite double.
std::string FormatDouble(double value);

struct JsonWriterOptions {
  EscapeMode escaping = EscapeMode::Default;
  bool indented = false;
  std::size_t max_depth = 1000;
};

class JsonWriter {
 public:
  explicit JsonWriter(JsonWriterOptions options = {});

  const std::string& Text() const {
    buffer_.resize(used_);
    return buffer_;
  }
  std::string Take() noexcept {
    buffer_.resize(used_);
    used_ = 0;
    return std::move(buffer_);
  }
  // Makes room for a text of `bytes` in all, so that a writer that knows
  // about how much it will write grows its buffer once.
  void Reserve(std::size_t bytes) {
    if (buffer_.size() < bytes) buffer_.resize(bytes);
  }
  EscapeMode Escaping() const noexcept { return options_.escaping; }
  // Nesting depth of open objects and arrays.
  std::size_t Depth() const noexcept { return frames_.size(); }
  // True once one complete value stands at the root.
  bool Complete() const noexcept { return frames_.empty() && root_written_; }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name (escaped by the writer's mode).
  void Name(std::string_view name);
  // A member name given as already-escaped text without quotes (pre-encoded
  // names: the caller guarantees that it is this mode's escaped form).
  void RawName(std::string_view escaped) {
    if (expect_value_ || frames_.empty() || (frames_.back() & kArray) != 0) ThrowMisplacedName();
    expect_value_ = true;
    Commit(NameAt(Lead(Room(LeadRoom() + escaped.size() + 4), frames_.back()), escaped));
  }
  // RawName(escaped) then String(text), in one step (record members).
  void RawNameString(std::string_view escaped, std::string_view text) {
    if (expect_value_ || frames_.empty() || (frames_.back() & kArray) != 0) ThrowMisplacedName();
    char* d = Room(LeadRoom() + escaped.size() + 4 + MaxEscapedSize(text.size()));
    d = NameAt(Lead(d, frames_.back()), escaped);
    Commit(WriteJsonString(d, text, options_.escaping));
  }
  void String(std::string_view text) {
    BeforeValue();
    Commit(WriteJsonString(Room(MaxEscapedSize(text.size())), text, options_.escaping));
  }
  // A string value given as already-escaped text without quotes (names of
  // enumeration members, escaped when their tables are generated).
  void RawString(std::string_view escaped) {
    BeforeValue();
    char* d = Room(escaped.size() + 2);
    *d++ = '"';
    d = CopyShort(d, escaped);
    *d++ = '"';
    Commit(d);
  }
  void Null() {
    BeforeValue();
    Commit(Copy(Room(4), "null"));
  }
  void Boolean(bool value) {
    BeforeValue();
    Commit(Copy(Room(5), value ? std::string_view("true") : std::string_view("false")));
  }
  void Int64(std::int64_t value) {
    BeforeValue();
    char* d = Room(24);
    Commit(std::to_chars(d, d + 24, value).ptr);
  }
  void UInt64(std::uint64_t value) {
    BeforeValue();
    char* d = Room(24);
    Commit(std::to_chars(d, d + 24, value).ptr);
  }
  // Fails with ArgumentException for NaN and infinities; nothing is written.
  void Double(double value);
  void Single(float value);
  // A value the caller writes in place: room for at most `n` bytes at the
  // returned pointer, then EndRawValue with the end of what it wrote (the
  // caller guarantees it is one JSON value in this mode's escaping).
  char* BeginRawValue(std::size_t n) {
    BeforeValue();
    return Room(n);
  }
  void EndRawValue(char* end) noexcept { Commit(end); }
  // A value given as finished JSON text (numbers, nested documents).
  void RawValue(std::string_view json);

 private:
  // One open object or array: whether it is an array and has items.
  static constexpr char kArray = 1;
  static constexpr char kHasItems = 2;
  // Room for `n` more bytes at the end of the text.
  char* Room(std::size_t n) {
    if (buffer_.size() - used_ < n) Grow(n);
    return buffer_.data() + used_;
  }
  void Grow(std::size_t n);
  void Append(std::string_view text);
  // The text now ends at `end` (within the room asked for).
  void Commit(char* end) noexcept { used_ = static_cast<std::size_t>(end - buffer_.data()); }
  // Writes "escaped": (and the space of indented output) at d.
  char* NameAt(char* d, std::string_view escaped) const noexcept {
    *d++ = '"';
    d = CopyShort(d, escaped);
    *d++ = '"';
    *d++ = ':';
    if (options_.indented) *d++ = ' ';
    return d;
  }
  // As Copy, in a few fixed-size moves for the usual name of up to 16 bytes.
  static char* CopyShort(char* d, std::string_view text) noexcept {
    const char* s = text.data();
    const std::size_t n = text.size();
    if (n > 16) return Copy(d, text);
    if (n >= 8) {
      std::memcpy(d, s, 8);
      std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(d, s, 4);
      std::memcpy(d + n - 4, s + n - 4, 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
    }
    return d + n;
  }
  static char* Copy(char* d, std::string_view text) noexcept {
    std::memcpy(d, text.data(), text.size());
    return d + text.size();
  }
  // The most bytes a comma and, indented, a new line with its indent take.
  std::size_t LeadRoom() const noexcept { return 2 + (options_.indented ? frames_.size() * 2 : 0); }
  // Writes the comma (when the scope has items) and the new line of the next
  // member or item at `d`; returns the end.
  char* Lead(char* d, char& frame) const noexcept {
    if (frame & kHasItems) *d++ = ',';
    frame |= kHasItems;
    return options_.indented ? NewLine(d) : d;
  }
  char* NewLine(char* d) const noexcept;
  [[noreturn]] static void ThrowMisplacedName();
  // A value right after its name (the common case) needs nothing before it.
  void BeforeValue() {
    if (expect_value_) {
      expect_value_ = false;
      return;
    }
    BeforeOtherValue();
  }
  void BeforeOtherValue();
  void Open(char kind, char c);
  void Close(char kind, char c);

  JsonWriterOptions options_;
  // [0, used_) is the text; the rest is room to write into, trimmed by
  // Text() and Take().
  mutable std::string buffer_;
  std::size_t used_ = 0;
  // One byte per open scope; a string, so shallow documents allocate none.
  std::string frames_;
  bool expect_value_ = false;
  bool root_written_ = false;
};

}  // namespace halvern::json
