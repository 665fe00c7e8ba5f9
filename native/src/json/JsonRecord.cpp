#include "halvern/json/JsonRecord.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace halvern::json {

namespace {

char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsUpper(char c) noexcept { return c >= 'A' && c <= 'Z'; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Ordinal equality without a library call for names of up to 16 bytes: two
// overlapping loads of each name's first and last 8 (or 4) bytes.
bool SameName(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return a == b;
  auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  if (n >= 8)
    return ((load(a.data(), std::uint64_t{}) ^ load(b.data(), std::uint64_t{})) |
            (load(a.data() + n - 8, std::uint64_t{}) ^ load(b.data() + n - 8, std::uint64_t{}))) == 0;
  if (n >= 4)
    return ((load(a.data(), std::uint32_t{}) ^ load(b.data(), std::uint32_t{})) |
            (load(a.data() + n - 4, std::uint32_t{}) ^ load(b.data() + n - 4, std::uint32_t{}))) == 0;
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

constexpr std::size_t kMaxFields = FieldIndex::kMaxFields;

std::size_t NameHash(std::string_view name) noexcept {
  if (name.empty()) return 0;
  const auto first = static_cast<unsigned char>(Lower(name.front()));
  const auto last = static_cast<unsigned char>(Lower(name.back()));
  return name.size() * 0x9Du ^ first * 0x2Bu ^ last * 0x65u ^ (name.size() >> 3) * 0x11u;
}

}  // namespace

FieldIndex::FieldIndex(std::span<const FieldInfo> fields) noexcept {
  if (fields.size() > kMaxFields) return;
  for (int style = 0; style < 2; ++style) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      std::size_t slot = NameHash(fields[i].NameFor(static_cast<NameStyle>(style))) % kSlots;
      while (slots_[style][slot] != 0) slot = (slot + 1) % kSlots;
      slots_[style][slot] = static_cast<std::uint8_t>(i + 1);
    }
    bool exact = true;
    bool any_case = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::string_view a = fields[i].NameFor(static_cast<NameStyle>(style));
      for (std::size_t j = i + 1; j < fields.size(); ++j) {
        const std::string_view b = fields[j].NameFor(static_cast<NameStyle>(style));
        exact = exact && a != b;
        any_case = any_case && !EqualsIgnoreCase(a, b);
      }
    }
    distinct_[style][static_cast<int>(NameMatching::Exact)] = exact;
    distinct_[style][static_cast<int>(NameMatching::IgnoreCase)] = any_case;
  }
}

const FieldInfo* FieldIndex::Find(std::span<const FieldInfo> fields, std::string_view name, NameStyle style,
                                  NameMatching matching, std::size_t hint) const noexcept {
  const bool exact = matching == NameMatching::Exact;
  if (hint < fields.size() && distinct_[static_cast<int>(style)][static_cast<int>(matching)]) {
    const std::string_view want = fields[hint].NameFor(style);
    if (exact ? SameName(want, name) : EqualsIgnoreCase(want, name)) return &fields[hint];
  }
  const std::uint8_t* table = slots_[static_cast<int>(style)];
  const FieldInfo* found = nullptr;
  for (std::size_t slot = NameHash(name) % kSlots; table[slot] != 0; slot = (slot + 1) % kSlots) {
    const FieldInfo& f = fields[table[slot] - 1];
    const std::string_view want = f.NameFor(style);
    if (exact ? SameName(want, name) : EqualsIgnoreCase(want, name))
      if (!found || &f < found) found = &f;
  }
  return found;
}

std::string ToCamelCase(std::string_view name) {
  std::string out(name);
  if (out.empty() || !IsUpper(out[0])) return out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i == 1 && !IsUpper(out[i])) break;
    const bool has_next = i + 1 < out.size();
    if (i > 0 && has_next && !IsUpper(out[i + 1])) {
      if (out[i + 1] == ' ') out[i] = Lower(out[i]);
      break;
    }
    out[i] = Lower(out[i]);
  }
  return out;
}

void ThrowUnhandledEnumValue(std::int64_t value) {
  throw NotImplementedException("Value could not be handled: '" + std::to_string(value) + "'");
}

std::optional<std::int64_t> EnumInfo::FromStringOrDefault(std::string_view text) const noexcept {
  for (const auto& m : members)
    if (m.name == text) return m.value;
  return std::nullopt;
}

std::optional<std::int64_t> EnumInfo::FromStringIgnoreCase(std::string_view text) const noexcept {
  for (const auto& m : members)
    if (EqualsIgnoreCase(m.name, text)) return m.value;
  return std::nullopt;
}

std::optional<std::string_view> EnumInfo::NameOf(std::int64_t value) const noexcept {
  if (const EnumMember* m = MemberOf(value)) return m->name;
  return std::nullopt;
}

const EnumMember* EnumInfo::MemberOf(std::int64_t value) const noexcept {
  for (const auto& m : members)
    if (m.value == value) return &m;
  return nullptr;
}

namespace detail {
void ThrowWrongToken(JsonTokenType got, std::string_view wanted) {
  throw JsonException("The JSON value of kind '" + std::string(ToString(got)) + "' cannot be read as " +
                      std::string(wanted) + ".");
}
void ThrowNullForValue() { throw JsonException("The JSON value null cannot be converted to a value type."); }
void ThrowNullElement() { throw JsonException("The JSON value null cannot be an element of this list."); }
void ThrowTooDeep(std::size_t limit) {
  throw JsonException("The record nesting is deeper than the limit of " + std::to_string(limit) + ".");
}
}  // namespace detail

void ReadRecord(JsonReader& reader, const RecordInfo& info, void* record, const RecordOptions& options) {
  const JsonTokenType start = reader.TokenType();
  if (options.rules == RecordRules::Web) {
    if (start != JsonTokenType::StartObject) detail::ThrowWrongToken(start, std::string(info.type_name));
  } else if (start != JsonTokenType::StartObject && start != JsonTokenType::StartArray) {
    throw JsonException();
  }
  if (info.fields.size() > kMaxFields) throw InvalidOperationException("A record has too many fields.");
  const JsonTokenType end =
      start == JsonTokenType::StartObject ? JsonTokenType::EndObject : JsonTokenType::EndArray;
  const int depth = reader.CurrentDepth();
  std::array<ReadOutcome, kMaxFields> seen;
  std::fill_n(seen.begin(), info.fields.size(), ReadOutcome::Unseen);
  std::size_t next = 0;  // the field after the last one found
  while (reader.Read()) {
    const JsonTokenType t = reader.TokenType();
    if (t == end && reader.CurrentDepth() == depth) break;
    if (t != JsonTokenType::PropertyName || reader.CurrentDepth() != depth + 1) continue;
    const FieldInfo* field =
        info.index.Find(info.fields, reader.GetStringView(), options.naming, options.matching, next);
    reader.Read();
    if (!field) {
      reader.Skip();
      continue;
    }
    next = static_cast<std::size_t>(field - info.fields.data()) + 1;
    const ReadOutcome got = field->read(reader, record, options);
    if (got != ReadOutcome::Unseen) seen[static_cast<std::size_t>(field - info.fields.data())] = got;
  }
  if (options.rules == RecordRules::Web) return;
  // Presence first, then nulls, each in declared order.
  for (std::size_t i = 0; i < info.fields.size(); ++i)
    if (info.fields[i].presence == Presence::Required && seen[i] == ReadOutcome::Unseen)
      throw ArgumentException(info.RequiredText(), std::string(info.fields[i].arg));
  for (std::size_t i = 0; i < info.fields.size(); ++i)
    if (!info.fields[i].nullable && seen[i] == ReadOutcome::Null)
      throw ArgumentNullException(std::string(info.fields[i].arg), info.NotNullableText());
}

void CheckRecordForWrite(const RecordInfo& info, const void* record, const RecordOptions& options) {
  for (const FieldInfo& f : info.fields)
    if (f.is_null && f.presence == Presence::Required && f.is_null(record))
      throw ArgumentNullException(std::string(f.property), info.RequiredText());
  for (const FieldInfo& f : info.fields)
    if (f.check) f.check(record, options);
}

void WriteRecordProperties(JsonWriter& writer, const RecordInfo& info, const void* record,
                           const RecordOptions& options) {
  if (info.write_properties) return info.write_properties(writer, info, record, options);
  for (const FieldInfo& f : info.fields) {
    if (!f.is_set(record)) continue;
    writer.RawName(f.WrittenName(options.naming, writer.Escaping()));
    f.write(writer, record, options, f);
  }
}

void WriteRecord(JsonWriter& writer, const RecordInfo& info, const void* record,
                 const RecordOptions& options) {
  writer.BeginObject();
  WriteRecordProperties(writer, info, record, options);
  writer.EndObject();
}

std::string RecordText(const RecordInfo& info, const void* record) {
  std::string out = "class " + std::string(info.type_name) + " {\n";
  for (const FieldInfo& f : info.fields) {
    out += "  ";
    out += f.property;
    out += ": ";
    if (!f.secret) f.text(out, record);
    out += "\n";
  }
  out += "}\n";
  return out;
}

// ---- date, time and GUID codecs ----

ReadOutcome ValueCodec<DateTime>::Read(JsonReader& r, DateTime& out, const RecordOptions& o) {
  if (o.rules == RecordRules::MasterApi) {
    if (r.TokenType() != JsonTokenType::String)
      throw NotSupportedException("The date-time value is not supported.");
    const auto v = ParseMasterDateTime(r.GetStringView());
    if (!v) throw NotSupportedException("The date-time value is not supported.");
    out = *v;
    return ReadOutcome::Value;
  }
  if (r.TokenType() == JsonTokenType::Null) return detail::NullIntoPlain(out, o);
  const auto v = ParseIsoDateTime(r.GetStringView());
  if (!v) throw JsonException("The JSON value is not in a supported DateTime format.");
  out = *v;
  return ReadOutcome::Value;
}

ReadOutcome ValueCodec<std::optional<DateTime>>::Read(JsonReader& r, std::optional<DateTime>& out,
                                                      const RecordOptions& o) {
  if (r.TokenType() == JsonTokenType::Null) {
    out.reset();
    return ReadOutcome::Value;
  }
  if (o.rules == RecordRules::MasterApi) {
    if (r.TokenType() != JsonTokenType::String)
      throw NotSupportedException("The date-time value is not supported.");
    out = ParseMasterDateTime(r.GetStringView());
    return ReadOutcome::Value;
  }
  DateTime v;
  ValueCodec<DateTime>::Read(r, v, o);
  out = v;
  return ReadOutcome::Value;
}

ReadOutcome ValueCodec<DateTimeOffset>::Read(JsonReader& r, DateTimeOffset& out, const RecordOptions& o) {
  if (o.rules == RecordRules::MasterApi) {
    // Read as a date-time (always UTC under these rules), then given offset zero.
    DateTime v;
    ValueCodec<DateTime>::Read(r, v, o);
    out = ToDateTimeOffset(v);
    return ReadOutcome::Value;
  }
  if (r.TokenType() == JsonTokenType::Null) return detail::NullIntoPlain(out, o);
  const auto v = ParseIsoDateTimeOffset(r.GetStringView());
  if (!v) throw JsonException("The JSON value is not in a supported DateTimeOffset format.");
  out = *v;
  return ReadOutcome::Value;
}

ReadOutcome ValueCodec<DateOnly>::Read(JsonReader& r, DateOnly& out, const RecordOptions& o) {
  if (r.TokenType() == JsonTokenType::Null) {
    if (o.rules == RecordRules::MasterApi) throw NotSupportedException("The date value is not supported.");
    return detail::NullIntoPlain(out, o);
  }
  if (r.TokenType() != JsonTokenType::String) {
    if (o.rules == RecordRules::MasterApi) throw NotSupportedException("The date value is not supported.");
    detail::ThrowWrongToken(r.TokenType(), "a date");
  }
  const auto v = ParseMasterDate(r.GetStringView());
  if (!v) {
    if (o.rules == RecordRules::MasterApi) throw NotSupportedException("The date value is not supported.");
    throw JsonException("The JSON value is not in a supported date format.");
  }
  out = *v;
  return ReadOutcome::Value;
}

ReadOutcome ValueCodec<native::Guid>::Read(JsonReader& r, native::Guid& out, const RecordOptions& o) {
  if (r.TokenType() == JsonTokenType::Null) return detail::NullIntoPlain(out, o);
  const auto v = native::Guid::TryParseExact(r.GetStringView(), 'D');
  if (!v) throw FormatException("The JSON value is not in a supported Guid format.");
  out = *v;
  return ReadOutcome::Value;
}

}  // namespace halvern::json
