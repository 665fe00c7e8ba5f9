#pragma once
// The record layer: records declared in a JSON schema (tools/gen_json_records.py
// emits the C++ structs, enums and their field tables) are read and written by
// one engine driven by those tables. RecordOptions choose the dialect:
//   naming   Declared (the schema's JSON name) or CamelCase (web endpoints);
//   matching Exact (ordinal) or IgnoreCase (ASCII) member names;
//   rules    MasterApi: framing, depth rule, presence then null checks in
//            declared order with the record's two error texts, exact enum
//            texts; Web: nothing required, null into a value field and
//            every mistyped value are JsonException, enums by any-case name
//            or number.
// Tables are immutable statics; the engine keeps no state (any thread).
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "halvern/json/Box.hpp"
#include "halvern/json/JsonDateTime.hpp"
#include "halvern/json/JsonException.hpp"
#include "halvern/json/JsonReader.hpp"
#include "halvern/json/JsonWriter.hpp"
#include "halvern/json/Option.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/native/Guid.hpp"

namespace halvern::json {

enum class NameStyle : std::uint8_t { Declared, CamelCase };
enum class NameMatching : std::uint8_t { Exact, IgnoreCase };
enum class RecordRules : std::uint8_t { MasterApi, Web };

struct RecordOptions {
  NameStyle naming = NameStyle::Declared;
  NameMatching matching = NameMatching::Exact;
  RecordRules rules = RecordRules::MasterApi;
  EscapeMode escaping = EscapeMode::Default;
  bool indented = false;
  std::size_t max_depth = 64;

  // Exact names, exact matching, the master API's checks, default escaping.
  static RecordOptions MasterApi() noexcept { return {}; }
  // Declared names, any-case matching, default escaping (the context path).
  static RecordOptions WebContext() noexcept {
    return {NameStyle::Declared, NameMatching::IgnoreCase, RecordRules::Web, EscapeMode::Default, false, 64};
  }
  // Camel-case names, any-case matching, relaxed escaping (the endpoint path).
  static RecordOptions WebEndpoint() noexcept {
    return {NameStyle::CamelCase, NameMatching::IgnoreCase, RecordRules::Web, EscapeMode::Relaxed, false, 64};
  }
};

// The camel-case naming rule: UserGuid -> userGuid, ABCDef -> abcDef.
std::string ToCamelCase(std::string_view name);
// "Value could not be handled: '<n>'" (NotImplementedException).
[[noreturn]] void ThrowUnhandledEnumValue(std::int64_t value);

// ---- enumerations ----

struct EnumMember {
  std::string_view name;
  std::int64_t value;
  // The name as the writer puts it between quotes, escaped once by the
  // generator: by EscapeMode Default, Relaxed (empty views: not given).
  std::string_view written[2] = {};
};

struct EnumInfo {
  std::string_view type_name;
  std::span<const EnumMember> members;
  // The member whose name equals `text` exactly, or nothing.
  std::optional<std::int64_t> FromStringOrDefault(std::string_view text) const noexcept;
  std::optional<std::int64_t> FromStringIgnoreCase(std::string_view text) const noexcept;
  std::optional<std::string_view> NameOf(std::int64_t value) const noexcept;
  const EnumMember* MemberOf(std::int64_t value) const noexcept;
};

// Specialised by the generator: static const EnumInfo& Info().
template <class E>
struct EnumTraits;

template <class E>
std::optional<E> EnumFromStringOrDefault(std::string_view text) noexcept {
  const auto v = EnumTraits<E>::Info().FromStringOrDefault(text);
  if (!v) return std::nullopt;
  return static_cast<E>(*v);
}
// The member's JSON text; a value that is no member fails (NotImplementedException).
template <class E>
std::string_view EnumToJsonValue(E value) {
  const auto name = EnumTraits<E>::Info().NameOf(static_cast<std::int64_t>(value));
  if (!name) ThrowUnhandledEnumValue(static_cast<std::int64_t>(value));
  return *name;
}

// ---- records ----

enum class ReadOutcome : std::uint8_t { Value, Null, Unseen };

struct FieldInfo;
using FieldReadFn = ReadOutcome (*)(JsonReader&, void* record, const RecordOptions&);
using FieldWriteFn = void (*)(JsonWriter&, const void* record, const RecordOptions&, const FieldInfo&);
using FieldSetFn = bool (*)(const void* record);
using FieldTextFn = void (*)(std::string& out, const void* record);
using FieldCheckFn = void (*)(const void* record, const RecordOptions&);

enum class Presence : std::uint8_t { Required, Optional, Plain };

// A field's JSON names as the writer puts them between their quotes, escaped
// once by the generator: by[style][mode] for NameStyle Declared, CamelCase and
// EscapeMode Default, Relaxed.
struct WrittenNames {
  std::string_view by[2][2];
};

struct FieldInfo {
  std::string_view property;  // the C++ member (and text-form label)
  std::string_view json;      // the JSON name under NameStyle::Declared
  std::string_view camel;     // the JSON name under NameStyle::CamelCase
  std::string_view arg;       // the argument name of reading errors
  Presence presence;
  bool nullable;  // JSON null is an accepted value
  FieldReadFn read;
  FieldSetFn is_set;  // false: an Option that is not set (left out)
  FieldWriteFn write;
  FieldTextFn text;
  bool secret = false;           // the text form shows the label only (passwords, tokens, codes)
  FieldSetFn is_null = nullptr;  // true: storage that can hold null holds it (a boxed record)
  FieldCheckFn check = nullptr;  // the checks made before anything is written
  WrittenNames written = {};

  std::string_view NameFor(NameStyle style) const noexcept {
    return style == NameStyle::Declared ? json : camel;
  }
  // The name escaped in `mode`, ready for JsonWriter::RawName.
  std::string_view WrittenName(NameStyle style, EscapeMode mode) const noexcept {
    return written.by[static_cast<int>(style)][static_cast<int>(mode)];
  }
};

// A record's field lookup by JSON name, built once with its table: open
// addressing over a hash of the length and the ASCII-lowered first and last
// bytes (so any-case matching probes the same slots), one table per naming
// style. A probe compares each candidate whole; the lowest matching index
// wins, as a declared-order search would.
class FieldIndex {
 public:
  static constexpr std::size_t kMaxFields = 128;
  explicit FieldIndex(std::span<const FieldInfo> fields) noexcept;
  // The field named `name`, or nothing (and nothing for a table of more than
  // kMaxFields fields, which reading refuses). `hint` is the index tried
  // first (members mostly come in declared order); it is taken only where
  // the table's names are distinct under `matching`, so the answer is the
  // same as without it.
  const FieldInfo* Find(std::span<const FieldInfo> fields, std::string_view name, NameStyle style,
                        NameMatching matching, std::size_t hint) const noexcept;

 private:
  static constexpr std::size_t kSlots = 256;  // at least twice kMaxFields
  std::uint8_t slots_[2][kSlots] = {};        // field index + 1; 0 is empty
  bool distinct_[2][2] = {};                  // [style][matching]: no two names match each other
};

struct RecordInfo;
// Writes a record's members into an open object; generated per record as one
// straight run over its fields (no call through the table per field).
using RecordPropertiesWriteFn = void (*)(JsonWriter&, const RecordInfo&, const void* record,
                                         const RecordOptions&);

struct RecordInfo {
  RecordInfo(std::string_view name, std::span<const FieldInfo> table,
             RecordPropertiesWriteFn properties = nullptr) noexcept
      : type_name(name), fields(table), index(table), write_properties(properties) {}
  std::string_view type_name;
  std::span<const FieldInfo> fields;
  FieldIndex index;
  // Null: the members are written through the table's functions.
  RecordPropertiesWriteFn write_properties;
  std::string RequiredText() const {
    return "Property is required for class " + std::string(type_name) + ".";
  }
  std::string NotNullableText() const {
    return "Property is not nullable for class " + std::string(type_name) + ".";
  }
};

template <class T>
concept JsonRecordType = requires {
  { T::JsonInfo() } -> std::same_as<const RecordInfo&>;
};

// Reads one record from the reader standing on its first token; leaves the
// reader on the record's last token.
void ReadRecord(JsonReader& reader, const RecordInfo& info, void* record, const RecordOptions& options);
// Writes the record as one object / its members into an open object, as it
// goes: the checks before writing are WriteValue's and Serialize's.
void WriteRecord(JsonWriter& writer, const RecordInfo& info, const void* record,
                 const RecordOptions& options);
void WriteRecordProperties(JsonWriter& writer, const RecordInfo& info, const void* record,
                           const RecordOptions& options);
// "class Name {\n  Field: value\n...}\n".
std::string RecordText(const RecordInfo& info, const void* record);
// Master rules: the checks that a write makes before it writes anything, over
// the whole record tree: a required field that holds null (ArgumentNullException
// naming the property, "Property is required for class X."), then each
// enumeration value that is no member (NotImplementedException), in declared
// order. So a failed write never leaves an object half written.
void CheckRecordForWrite(const RecordInfo& info, const void* record, const RecordOptions& options);

// ---- value codecs: one per storage type ----

template <class T, class = void>
struct ValueCodec;

namespace detail {
// Reads into a value just default-constructed: in place where the codec can.
template <class T>
ReadOutcome ReadFresh(JsonReader& r, T& out, const RecordOptions& o) {
  if constexpr (requires { ValueCodec<T>::ReadFresh(r, out, o); })
    return ValueCodec<T>::ReadFresh(r, out, o);
  else
    return ValueCodec<T>::Read(r, out, o);
}
[[noreturn]] void ThrowWrongToken(JsonTokenType got, std::string_view wanted);
// Web rules: a null where the type has no null.
[[noreturn]] void ThrowNullForValue();
template <class T>
inline constexpr bool kIsReferenceKind = false;
template <>
inline constexpr bool kIsReferenceKind<std::string> = true;
template <class T>
inline constexpr bool kIsReferenceKind<std::vector<T>> = true;
template <class K, class T>
inline constexpr bool kIsReferenceKind<std::map<K, T>> = true;
template <class T>
inline constexpr bool kIsReferenceKind<Box<T>> = true;
[[noreturn]] void ThrowNullElement();

// Web rules: null into a plain field. Reference kinds take their empty
// value; value kinds are malformed input.
template <class T>
ReadOutcome NullIntoPlain(T& out, const RecordOptions& options) {
  if (options.rules == RecordRules::Web) {
    if constexpr (kIsReferenceKind<T> || JsonRecordType<T>)
      out = T{};
    else
      ThrowNullForValue();
  }
  return ReadOutcome::Null;
}
}  // namespace detail

template <>
struct ValueCodec<std::string> {
  static ReadOutcome Read(JsonReader& r, std::string& out, const RecordOptions& o) {
    if (r.TokenType() == JsonTokenType::Null) return detail::NullIntoPlain(out, o);
    out.assign(r.GetStringView());
    return ReadOutcome::Value;
  }
  static void Write(JsonWriter& w, const std::string& v, const RecordOptions&) { w.String(v); }
  static void Text(std::string& out, const std::string& v) { out += v; }
};

template <>
struct ValueCodec<bool> {
  static ReadOutcome Read(JsonReader& r, bool& out, const RecordOptions& o) {
    if (r.TokenType() == JsonTokenType::Null) return detail::NullIntoPlain(out, o);
    out = r.GetBoolean();
    return ReadOutcome::Value;
  }
  static void Write(JsonWriter& w, bool v, const RecordOptions&) { w.Boolean(v); }
  static void Text(std::string& out, bool v) { out += v ? "True" : "False"; }
};

template <class T>
struct ValueCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static ReadOutcome Read(JsonReader& r, T& out, const RecordOptions& o) {
    if (r.TokenType() == JsonTokenType::Null) return detail::NullIntoPlain(out, o);
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      out = r.GetByte();
    } else if constexpr (sizeof(T) <= 4 && std::is_signed_v<T>) {
      out = static_cast<T>(r.GetInt32());
    } else {
      out = static_cast<T>(r.GetInt64());
    }
    return ReadOutcome::Value;
  }
  static void Write(JsonWriter& w, T v, const RecordOptions&) {
    if constexpr (std::is_signed_v<T>)
      w.Int64(v);
    else
      w.UInt64(v);
  }
  static void Text(std::string& out, T v) { out += std::to_string(v); }
};

template <>
struct ValueCodec<double> {
  static ReadOutcome Read(JsonReader& r, double& out, const RecordOptions& o) {
    if (r.TokenType() == JsonTokenType::Null) return detail::NullIntoPlain(out, o);
    out = r.GetDouble();
    return ReadOutcome::Value;
  }
  static void Write(JsonWriter& w, double v, const RecordOptions&) { w.Double(v); }
  static void Text(std::string& out, double v) { out += FormatDouble(v); }
};

namespace detail {
// Dates, times and GUIDs are formatted straight into the writer's buffer:
// their texts hold digits, letters and - : . T Z only, but for the sign of an
// offset, always the sixth byte from the end, which Default escaping writes
// as \u002B. `format(char*)` writes at most kMaxDateTimeText bytes.
template <class F>
void WriteFormattedString(JsonWriter& w, F&& format) {
  char* const start = w.BeginRawValue(kMaxDateTimeText + 8);
  *start = '"';
  char* d = format(start + 1);
  if (w.Escaping() == EscapeMode::Default && d - start > 6 && d[-6] == '+') {
    std::memmove(d, d - 5, 5);  // "hh:mm" moves up by the five bytes the escape adds
    std::memcpy(d - 6, "\\u002B", 6);
    d += 5;
  }
  *d++ = '"';
  w.EndRawValue(d);
}
}  // namespace detail

// Master API: the sixteen exact patterns (a miss is NotSupportedException);
// web: ISO 8601 (a miss is JsonException).
template <>
struct ValueCodec<DateTime> {
  static ReadOutcome Read(JsonReader& r, DateTime& out, const RecordOptions& o);
  static void Write(JsonWriter& w, const DateTime& v, const RecordOptions& o) {
    detail::WriteFormattedString(w, [&](char* d) {
      return o.rules == RecordRules::MasterApi ? WriteRoundTrip(d, v) : WriteIso(d, v);
    });
  }
  static void Text(std::string& out, const DateTime& v) { out += FormatRoundTrip(v); }
};

template <>
struct ValueCodec<DateTimeOffset> {
  static ReadOutcome Read(JsonReader& r, DateTimeOffset& out, const RecordOptions& o);
  static void Write(JsonWriter& w, const DateTimeOffset& v, const RecordOptions& o) {
    detail::WriteFormattedString(w, [&](char* d) {
      return o.rules == RecordRules::MasterApi ? WriteRoundTrip(d, v) : WriteIso(d, v);
    });
  }
  static void Text(std::string& out, const DateTimeOffset& v) { out += FormatGeneral(v); }
};

template <>
struct ValueCodec<DateOnly> {
  static ReadOutcome Read(JsonReader& r, DateOnly& out, const RecordOptions& o);
  static void Write(JsonWriter& w, const DateOnly& v, const RecordOptions&) {
    detail::WriteFormattedString(w, [&](char* d) { return WriteDate(d, v); });
  }
  static void Text(std::string& out, const DateOnly& v) { out += FormatDate(v); }
};

template <>
struct ValueCodec<native::Guid> {
  static_assert(native::Guid::kMaxTextSize <= kMaxDateTimeText);
  static ReadOutcome Read(JsonReader& r, native::Guid& out, const RecordOptions& o);
  static void Write(JsonWriter& w, const native::Guid& v, const RecordOptions&) {
    detail::WriteFormattedString(w, [&](char* d) { return v.WriteText(d, 'D'); });
  }
  static void Text(std::string& out, const native::Guid& v) { out += v.ToString('D'); }
};

template <class E>
struct ValueCodec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static ReadOutcome Read(JsonReader& r, E& out, const RecordOptions& o) {
    const EnumInfo& info = EnumTraits<E>::Info();
    if (o.rules == RecordRules::MasterApi) {
      // Null leaves the field as it was; an unknown text is "no member".
      if (r.TokenType() == JsonTokenType::Null) return ReadOutcome::Unseen;
      const auto v = info.FromStringOrDefault(r.GetStringView());
      if (!v) return ReadOutcome::Null;
      out = static_cast<E>(*v);
      return ReadOutcome::Value;
    }
    if (r.TokenType() == JsonTokenType::Null) return detail::NullIntoPlain(out, o);
    if (r.TokenType() == JsonTokenType::Number) {
      out = static_cast<E>(r.GetInt64());
      return ReadOutcome::Value;
    }
    const auto v = info.FromStringIgnoreCase(r.GetStringView());
    if (!v)
      throw JsonException("The JSON value could not be converted to " + std::string(info.type_name) + ".");
    out = static_cast<E>(*v);
    return ReadOutcome::Value;
  }
  static void Write(JsonWriter& w, E v, const RecordOptions& o) {
    const auto n = static_cast<std::int64_t>(v);
    const EnumMember* member = EnumTraits<E>::Info().MemberOf(n);
    if (member) {
      const std::string_view written = member->written[static_cast<int>(w.Escaping())];
      if (written.data() != nullptr)
        w.RawString(written);
      else
        w.String(member->name);
    } else if (o.rules == RecordRules::MasterApi)
      ThrowUnhandledEnumValue(n);
    else
      w.Int64(n);
  }
  static void Text(std::string& out, E v) {
    const auto n = static_cast<std::int64_t>(v);
    const auto name = EnumTraits<E>::Info().NameOf(n);
    out += name ? std::string(*name) : std::to_string(n);
  }
};

template <JsonRecordType R>
struct ValueCodec<R> {
  // A record read over one already read starts afresh (no member of the
  // first survives).
  static ReadOutcome Read(JsonReader& r, R& out, const RecordOptions& o) {
    if (r.TokenType() == JsonTokenType::Null) return detail::NullIntoPlain(out, o);
    R fresh{};
    ReadRecord(r, R::JsonInfo(), &fresh, o);
    out = std::move(fresh);
    return ReadOutcome::Value;
  }
  // As Read, into a record just default-constructed (list items, option
  // values): read in place, with no move.
  static ReadOutcome ReadFresh(JsonReader& r, R& out, const RecordOptions& o) {
    if (r.TokenType() == JsonTokenType::Null) return detail::NullIntoPlain(out, o);
    ReadRecord(r, R::JsonInfo(), &out, o);
    return ReadOutcome::Value;
  }
  static void Write(JsonWriter& w, const R& v, const RecordOptions& o) {
    if constexpr (requires { &R::WriteJsonProperties; }) {
      w.BeginObject();
      R::WriteJsonProperties(w, R::JsonInfo(), &v, o);
      w.EndObject();
    } else {
      WriteRecord(w, R::JsonInfo(), &v, o);
    }
  }
  static void Text(std::string& out, const R& v) { out += RecordText(R::JsonInfo(), &v); }
};

template <class T>
struct ValueCodec<std::optional<T>> {
  static ReadOutcome Read(JsonReader& r, std::optional<T>& out, const RecordOptions& o) {
    if (r.TokenType() == JsonTokenType::Null) {
      out.reset();
      return ReadOutcome::Value;
    }
    T value{};
    const ReadOutcome got = ValueCodec<T>::Read(r, value, o);
    if (got == ReadOutcome::Value) out = std::move(value);
    if (got == ReadOutcome::Null) out.reset();
    return got;
  }
  static void Write(JsonWriter& w, const std::optional<T>& v, const RecordOptions& o) {
    if (v)
      ValueCodec<T>::Write(w, *v, o);
    else
      w.Null();
  }
  static void Text(std::string& out, const std::optional<T>& v) {
    if (v) ValueCodec<T>::Text(out, *v);
  }
};

// The master API's nullable date-time: null and a text in no pattern both
// give no value.
template <>
struct ValueCodec<std::optional<DateTime>> {
  static ReadOutcome Read(JsonReader& r, std::optional<DateTime>& out, const RecordOptions& o);
  static void Write(JsonWriter& w, const std::optional<DateTime>& v, const RecordOptions& o) {
    if (v)
      ValueCodec<DateTime>::Write(w, *v, o);
    else
      w.Null();
  }
  static void Text(std::string& out, const std::optional<DateTime>& v) {
    if (v) ValueCodec<DateTime>::Text(out, *v);
  }
};

template <class T>
struct ValueCodec<std::vector<T>> {
  static ReadOutcome Read(JsonReader& r, std::vector<T>& out, const RecordOptions& o) {
    if (r.TokenType() == JsonTokenType::Null) return detail::NullIntoPlain(out, o);
    if (r.TokenType() != JsonTokenType::StartArray) detail::ThrowWrongToken(r.TokenType(), "an array");
    std::vector<T> items;
    while (r.Read() && r.TokenType() != JsonTokenType::EndArray) {
      // A null element takes the element type's null (or its empty value).
      // Read in place (a failure drops the whole local list); vector<bool>
      // has no element to refer to.
      ReadOutcome got;
      if constexpr (std::is_same_v<T, bool>) {
        bool item{};
        got = ValueCodec<T>::Read(r, item, o);
        items.push_back(item);
      } else {
        got = detail::ReadFresh<T>(r, items.emplace_back(), o);
      }
      // Master rules: a null element of a value kind has no value to take
      // (lists that keep nulls hold optional elements).
      if constexpr (!detail::kIsReferenceKind<T>) {
        if (got == ReadOutcome::Null && o.rules == RecordRules::MasterApi) detail::ThrowNullElement();
      }
    }
    out = std::move(items);
    return ReadOutcome::Value;
  }
  static void Write(JsonWriter& w, const std::vector<T>& v, const RecordOptions& o) {
    w.BeginArray();
    for (const auto& item : v) ValueCodec<T>::Write(w, item, o);
    w.EndArray();
  }
  static void Text(std::string& out, const std::vector<T>&) { out += "List"; }
};

template <class T>
struct ValueCodec<std::map<std::string, T>> {
  static ReadOutcome Read(JsonReader& r, std::map<std::string, T>& out, const RecordOptions& o) {
    if (r.TokenType() == JsonTokenType::Null) return detail::NullIntoPlain(out, o);
    if (r.TokenType() != JsonTokenType::StartObject) detail::ThrowWrongToken(r.TokenType(), "an object");
    std::map<std::string, T> items;
    while (r.Read() && r.TokenType() != JsonTokenType::EndObject) {
      std::string key = r.GetString();
      r.Read();
      T item{};
      if (ValueCodec<T>::Read(r, item, o) != ReadOutcome::Unseen) items[std::move(key)] = std::move(item);
    }
    out = std::move(items);
    return ReadOutcome::Value;
  }
  static void Write(JsonWriter& w, const std::map<std::string, T>& v, const RecordOptions& o) {
    w.BeginObject();
    for (const auto& [key, item] : v) {
      w.Name(key);
      ValueCodec<T>::Write(w, item, o);
    }
    w.EndObject();
  }
  static void Text(std::string& out, const std::map<std::string, T>&) { out += "Dictionary"; }
};

namespace detail {
// Nesting of boxed records in one text form (a thread's own count).
struct BoxTextDepth {
  static int& Count() noexcept {
    thread_local int count = 0;
    return count;
  }
};
[[noreturn]] void ThrowTooDeep(std::size_t limit);
}  // namespace detail

// A boxed record: null is an empty box. Writing deeper than the options'
// nesting limit fails (JsonException) and the text form stops there, so a
// long chain of nodes ends as reading it would.
template <JsonRecordType R>
struct ValueCodec<Box<R>> {
  static ReadOutcome Read(JsonReader& r, Box<R>& out, const RecordOptions& o) {
    if (r.TokenType() == JsonTokenType::Null) {
      out.Reset();
      return ReadOutcome::Null;
    }
    R fresh{};
    ReadRecord(r, R::JsonInfo(), &fresh, o);
    out = Box<R>(std::move(fresh));
    return ReadOutcome::Value;
  }
  static void Write(JsonWriter& w, const Box<R>& v, const RecordOptions& o) {
    if (!v) {
      w.Null();
      return;
    }
    if (w.Depth() >= o.max_depth) detail::ThrowTooDeep(o.max_depth);
    WriteRecord(w, R::JsonInfo(), &*v, o);
  }
  static void Text(std::string& out, const Box<R>& v) {
    if (!v) return;
    int& depth = detail::BoxTextDepth::Count();
    if (depth >= 64) {
      out += "...";
      return;
    }
    ++depth;
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth};
    out += RecordText(R::JsonInfo(), &*v);
  }
};

// ---- field tables ----

namespace detail {
template <class M>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
  using Record = R;
  using Type = T;
};

template <class T>
struct IsOption : std::false_type {};
template <class T>
struct IsOption<Option<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<Box<T>> : std::true_type {};

// Whether a value of the storage type can fail the checks before writing:
// it holds an enumeration, a record or a box somewhere.
template <class T>
constexpr bool NeedsCheck() {
  if constexpr (std::is_enum_v<T> || JsonRecordType<T> || IsBox<T>::value)
    return true;
  else if constexpr (IsOption<T>::value)
    return NeedsCheck<typename T::ValueType>();
  else if constexpr (IsOptional<T>::value || IsVector<T>::value)
    return NeedsCheck<typename T::value_type>();
  else if constexpr (IsMap<T>::value)
    return NeedsCheck<typename T::mapped_type>();
  else
    return false;
}

// The checks before writing, for one value of any storage type.
template <class T>
void CheckValue(const T& v, const RecordOptions& o) {
  if constexpr (std::is_enum_v<T>) {
    if (!EnumTraits<T>::Info().NameOf(static_cast<std::int64_t>(v)))
      ThrowUnhandledEnumValue(static_cast<std::int64_t>(v));
  } else if constexpr (JsonRecordType<T>) {
    if constexpr (requires { &T::CheckJsonProperties; })
      T::CheckJsonProperties(T::JsonInfo(), &v, o);
    else
      CheckRecordForWrite(T::JsonInfo(), &v, o);
  } else if constexpr (IsOptional<T>::value || IsBox<T>::value) {
    if (v) CheckValue(*v, o);
  } else if constexpr (IsVector<T>::value) {
    for (const auto& item : v) CheckValue(item, o);
  } else if constexpr (IsMap<T>::value) {
    for (const auto& [key, item] : v) CheckValue(item, o);
  }
}

template <auto Member>
struct FieldOps {
  using Traits = MemberTraits<decltype(Member)>;
  using Record = typename Traits::Record;
  using Type = typename Traits::Type;

  static ReadOutcome Read(JsonReader& r, void* record, const RecordOptions& o) {
    Type& field = static_cast<Record*>(record)->*Member;
    if constexpr (IsOption<Type>::value) {
      using V = typename Type::ValueType;
      if (r.TokenType() == JsonTokenType::Null) {
        // Enumerations under the master rules: null leaves the field unseen.
        if constexpr (std::is_enum_v<V>) {
          if (o.rules == RecordRules::MasterApi) return ReadOutcome::Unseen;
        }
        field = Option<V>(std::nullopt);
        return ReadOutcome::Null;
      }
      if constexpr (std::is_enum_v<V>) {
        // An unknown text may leave the field as it was.
        V value{};
        const ReadOutcome got = ValueCodec<V>::Read(r, value, o);
        if (got == ReadOutcome::Value) field = Option<V>(std::move(value));
        if (got == ReadOutcome::Null) field = Option<V>(std::nullopt);
        return got;
      } else {
        // Other kinds give a value or fail for a token that is not null.
        const ReadOutcome got = ReadFresh<V>(r, field.Emplace(), o);
        if (got == ReadOutcome::Null) field = Option<V>(std::nullopt);
        return got;
      }
    } else {
      return ValueCodec<Type>::Read(r, field, o);
    }
  }
  static bool IsNull(const void* record) {
    [[maybe_unused]] const Type& field = static_cast<const Record*>(record)->*Member;
    if constexpr (IsBox<Type>::value || IsOptional<Type>::value)
      return !field;
    else
      return false;
  }
  static void Check(const void* record, const RecordOptions& o) {
    const Type& field = static_cast<const Record*>(record)->*Member;
    if constexpr (IsOption<Type>::value) {
      if (field.Value()) CheckValue(*field.Value(), o);
    } else {
      CheckValue(field, o);
    }
  }
  static bool IsSet(const void* record) {
    if constexpr (IsOption<Type>::value)
      return (static_cast<const Record*>(record)->*Member).IsSet();
    else
      return true;
  }
  static void Write(JsonWriter& w, const void* record, const RecordOptions& o, const FieldInfo& info) {
    const Type& field = static_cast<const Record*>(record)->*Member;
    if constexpr (IsOption<Type>::value) {
      if (!field.Value()) {
        if (!info.nullable && o.rules == RecordRules::MasterApi)
          throw InvalidOperationException("The optional property '" + std::string(info.json) +
                                          "' is set without a value but may not be null.");
        w.Null();
        return;
      }
      ValueCodec<typename Type::ValueType>::Write(w, *field.Value(), o);
    } else {
      ValueCodec<Type>::Write(w, field, o);
    }
  }
  static void Text(std::string& out, const void* record) {
    const Type& field = static_cast<const Record*>(record)->*Member;
    if constexpr (IsOption<Type>::value) {
      if (field.Value()) ValueCodec<typename Type::ValueType>::Text(out, *field.Value());
    } else {
      ValueCodec<Type>::Text(out, field);
    }
  }
};
}  // namespace detail

// One entry of a generated field table.
template <auto Member>
constexpr FieldInfo MakeField(std::string_view property, std::string_view json, std::string_view camel,
                              std::string_view arg, Presence presence, bool nullable, bool secret,
                              const WrittenNames& written) {
  using Ops = detail::FieldOps<Member>;
  using Type = typename Ops::Type;
  constexpr bool can_be_null = detail::IsBox<Type>::value || detail::IsOptional<Type>::value;
  return FieldInfo{property,
                   json,
                   camel,
                   arg,
                   presence,
                   nullable,
                   &Ops::Read,
                   &Ops::IsSet,
                   &Ops::Write,
                   &Ops::Text,
                   secret,
                   can_be_null ? &Ops::IsNull : nullptr,
                   detail::NeedsCheck<Type>() ? &Ops::Check : nullptr,
                   written};
}

// One member of a generated properties writer: left out when it is an
// Option that is not set, else its pre-escaped name and its value.
template <auto Member>
inline void WriteMember(JsonWriter& w, const void* record, const FieldInfo& field, const RecordOptions& o) {
  using Ops = detail::FieldOps<Member>;
  using Type = typename Ops::Type;
  const std::string_view name = field.WrittenName(o.naming, w.Escaping());
  if constexpr (detail::IsOption<Type>::value) {
    if (!Ops::IsSet(record)) return;
    // Text, the most common member, goes with its name in one step.
    if constexpr (std::is_same_v<typename Type::ValueType, std::string>) {
      const auto& value = (static_cast<const typename Ops::Record*>(record)->*Member).Value();
      if (value) return w.RawNameString(name, *value);
    }
  } else if constexpr (std::is_same_v<Type, std::string>) {
    return w.RawNameString(name, static_cast<const typename Ops::Record*>(record)->*Member);
  }
  w.RawName(name);
  Ops::Write(w, record, o, field);
}

// The two passes of a generated check, as CheckRecordForWrite makes them:
// first each required member that holds null, then each member's values.
template <auto Member>
inline void CheckMemberNull(const RecordInfo& info, const FieldInfo& field, const void* record) {
  using Type = typename detail::FieldOps<Member>::Type;
  if constexpr (detail::IsBox<Type>::value || detail::IsOptional<Type>::value) {
    if (field.presence == Presence::Required && detail::FieldOps<Member>::IsNull(record))
      throw ArgumentNullException(std::string(field.property), info.RequiredText());
  }
}
template <auto Member>
inline void CheckMemberValue(const void* record, const RecordOptions& o) {
  using Type = typename detail::FieldOps<Member>::Type;
  if constexpr (detail::NeedsCheck<Type>()) detail::FieldOps<Member>::Check(record, o);
}

// ---- whole documents ----

// Reads a value from the reader standing on its first token.
template <class T>
T ReadValue(JsonReader& reader, const RecordOptions& options) {
  T value{};
  ValueCodec<T>::Read(reader, value, options);
  return value;
}

// Master rules: the whole value is checked first (CheckRecordForWrite), so a
// failed write leaves the writer as it was.
template <class T>
void WriteValue(JsonWriter& writer, const T& value, const RecordOptions& options) {
  if constexpr (detail::NeedsCheck<T>()) {
    if (options.rules == RecordRules::MasterApi) detail::CheckValue(value, options);
  }
  ValueCodec<T>::Write(writer, value, options);
}

namespace detail {
// Web rules: reader and conversion faults surface as JsonException.
template <class F>
auto UnderRules(const RecordOptions& options, F&& body) -> decltype(body()) {
  if (options.rules == RecordRules::MasterApi) return body();
  try {
    return body();
  } catch (const JsonException&) {
    throw;
  } catch (const InvalidOperationException& e) {
    throw JsonException(e.what());
  } catch (const FormatException& e) {
    throw JsonException(e.what());
  } catch (const NotSupportedException& e) {
    throw JsonException(e.what());
  }
}
}  // namespace detail

// The whole text must be one JSON value (white space aside). A JSON null
// gives nothing without reading a record.
template <class T>
std::optional<T> DeserializeNullable(std::string_view json, const RecordOptions& options) {
  return detail::UnderRules(options, [&]() -> std::optional<T> {
    JsonReader reader(json, JsonReaderOptions{options.max_depth});
    reader.Read();
    std::optional<T> result;
    if (reader.TokenType() != JsonTokenType::Null) result = ReadValue<T>(reader, options);
    if (reader.Read()) throw JsonException("Text follows the JSON value.");
    return result;
  });
}

// As above; a JSON null is an error of the reader's kind.
template <class T>
T Deserialize(std::string_view json, const RecordOptions& options) {
  auto result = DeserializeNullable<T>(json, options);
  if (!result) throw JsonException("The JSON value is null.");
  return std::move(*result);
}

// The buffer starts at the size of the thread's last text of the same type
// (and an eighth more), so a repeated document is allocated once, not grown
// by doubling.
template <class T>
std::string Serialize(const T& value, const RecordOptions& options) {
  thread_local std::size_t last_size = 0;
  JsonWriter writer(JsonWriterOptions{options.escaping, options.indented, 1000});
  writer.Reserve(last_size + last_size / 8);
  WriteValue(writer, value, options);
  std::string text = writer.Take();
  last_size = text.size();
  // A small text after a large one does not keep the large one's room.
  if (text.capacity() > 2 * text.size() + 4096) text.shrink_to_fit();
  return text;
}

}  // namespace halvern::json
