#pragma once
// A strict, forward-only JSON token reader over UTF-8 text it does not own.
// One reader per thread (its getters share a scratch buffer). Strict: RFC 8259 grammar only (no comments, no
// trailing commas, no leading zeros, no bare words), valid UTF-8 and escapes
// in strings, nesting at most `max_depth` (64 by default), and nothing but
// white space after the one root value. Grammar faults throw JsonException.
// Value getters throw InvalidOperationException for a token of the wrong kind
// and FormatException for a number that does not fit the asked type or is
// not written as a plain integer where one is asked.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::json {

enum class JsonTokenType : std::uint8_t {
  None,
  StartObject,
  EndObject,
  StartArray,
  EndArray,
  PropertyName,
  String,
  Number,
  True,
  False,
  Null,
};

std::string_view ToString(JsonTokenType type) noexcept;

struct JsonReaderOptions {
  std::size_t max_depth = 64;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view utf8, JsonReaderOptions options = {});

  // Moves to the next token. Returns false once the root value is complete
  // and only white space is left; throws JsonException on malformed input
  // (including an empty document and text after the root value).
  bool Read();
  JsonTokenType TokenType() const noexcept { return token_; }
  // Depth of the current token: the root's start is 0, its members 1; an end
  // token has the depth of its start.
  int CurrentDepth() const noexcept { return depth_; }
  // Byte offset just past the current token.
  std::size_t Position() const noexcept { return pos_; }
  // The raw text of the current token (strings and names without quotes,
  // escapes left as written).
  std::string_view RawToken() const noexcept { return raw_; }
  bool ValueIsEscaped() const noexcept { return escaped_; }

  // PropertyName or String: the text with escapes resolved. Null gives
  // nothing from GetStringOrNull; other tokens are invalid operations.
  std::string GetString() const;
  std::optional<std::string> GetStringOrNull() const;
  // As GetString, without a copy: a view into the input when the token has
  // no escapes, else into the reader's scratch buffer (reused, so the view
  // lasts until the next GetStringView).
  std::string_view GetStringView() const;
  // Compares a PropertyName or String with `text` without building a string.
  bool ValueTextEquals(std::string_view text) const;
  bool GetBoolean() const;
  // Plain integers only: an optional minus and digits.
  bool TryGetInt32(std::int32_t& value) const noexcept;
  bool TryGetInt64(std::int64_t& value) const noexcept;
  bool TryGetUInt64(std::uint64_t& value) const noexcept;
  std::int32_t GetInt32() const;
  std::int64_t GetInt64() const;
  std::uint8_t GetByte() const;
  // Any JSON number within the finite double range.
  double GetDouble() const;

  // On a PropertyName: moves to its value, then as below. On a start token:
  // moves to the matching end token. Otherwise does nothing.
  void Skip();

 private:
  enum class Expect : std::uint8_t { Value, NameOrEnd, Name, CommaOrEnd, ValueOrEnd, Done };
  [[noreturn]] void Fail(const std::string& what) const;
  void SkipWhiteSpace() noexcept;
  void ReadValueToken();
  void ReadStringToken();
  void ReadNumberToken();
  void ReadLiteral(std::string_view word, JsonTokenType type);
  void Open(bool object);
  void Close(bool object);
  void AfterValue() noexcept;
  void RequireNumber() const;
  void RequireText() const;

  std::string_view text_;
  std::size_t pos_ = 0;
  JsonReaderOptions options_;
  std::vector<bool> stack_;  // true: object
  Expect expect_ = Expect::Value;
  JsonTokenType token_ = JsonTokenType::None;
  std::string_view raw_;
  int depth_ = 0;
  bool escaped_ = false;
  bool plain_integer_ = false;
  mutable std::string scratch_;  // unescaped text of the last escaped GetStringView
};

}  // namespace halvern::json
