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
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::json {

enum class EscapeMode : std::uint8_t { Default, Relaxed };

// Appends `text` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view text, EscapeMode mode);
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

  const std::string& Text() const noexcept { return buffer_; }
  std::string Take() noexcept { return std::move(buffer_); }
  EscapeMode Escaping() const noexcept { return options_.escaping; }
  // Nesting depth of open objects and arrays.
  std::size_t Depth() const noexcept { return scopes_.size(); }
  // True once one complete value stands at the root.
  bool Complete() const noexcept { return scopes_.empty() && root_written_; }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name (escaped by the writer's mode).
  void Name(std::string_view name);
  // A member name given as already-escaped text without quotes (pre-encoded
  // names: the caller guarantees that it needs no escaping in this mode).
  void RawName(std::string_view escaped);
  void String(std::string_view text);
  void Null();
  void Boolean(bool value);
  void Int64(std::int64_t value);
  void UInt64(std::uint64_t value);
  // Fails with ArgumentException for NaN and infinities; nothing is written.
  void Double(double value);
  void Single(float value);
  // A value given as finished JSON text (numbers, nested documents).
  void RawValue(std::string_view json);

 private:
  enum class Scope : std::uint8_t { Object, Array };
  void BeforeValue();
  void NewLine();
  void Open(Scope scope, char c);
  void Close(Scope scope, char c);

  JsonWriterOptions options_;
  std::string buffer_;
  std::vector<Scope> scopes_;
  std::vector<bool> scope_has_items_;
  bool expect_value_ = false;
  bool root_written_ = false;
};

}  // namespace halvern::json
