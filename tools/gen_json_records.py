#!/usr/bin/env python3
"""Generates JSON records, enumerations and their field tables from a schema.

    gen_json_records.py SCHEMA.json OUTPUT_HEADER [--samples SAMPLES_HEADER]

The schema declares each record once:

    {
      "namespace": "halvern::relay::server::masterapi::model",
      "enums": [{"name": "SupportedGame", "underlying": "i32",
                 "members": [{"name": "Brisel", "value": 1}]}],
      "records": [{"name": "Error", "fields": [
          {"name": "Code", "json": "code", "type": "string",
           "presence": "required"}]}]
    }

Field keys: "name" (C++ member, text-form label, declared JSON name unless
"json" is given), "type" (below), "presence" ("required", "optional": held in
Option<T>, left out when not set; "plain": neither, the web's records),
"nullable" (JSON null is a value: optional<T> storage for plain fields; for
optional fields, whether a null is allowed), "arg" (the argument name of
reading errors; default the camel-case name), "secret" (the text form shows
the label only: passwords, tokens, codes), "default" (the constructor
parameter's default, a JSON string or number; never on the first parameter).

Types: string bool u8 i32 i64 double datetime datetimeoffset date guid, an
enumeration or a record of the same schema (records listed after the records
they hold), list<T> and map<T> (string keys), nullable<T> inside a list or map
(elements that may be null: std::optional<T>), and box<R> (a record held
through halvern::json::Box, which may be the record being declared).

"extern" lists enumerations and records declared by another schema whose
header "includes" names: [{"name": "SupportedGame", "kind": "enum",
"sample": "Vantor"}]. The same namespace is assumed.

--samples also writes a test header with, per record, three JSON texts in
the writer's own form: every field set, the required fields only, and the
optional fields null (optional enumerations left out: their null is no
value); records that hold a required box get none (no text can end them).

The emitted code holds data and tables only; the one engine that reads and
writes them is halvern/json/JsonRecord.hpp.
"""

import json
import re
import sys

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")

SCALARS = {
    "string": ("std::string", True),
    "bool": ("bool", False),
    "u8": ("std::uint8_t", False),
    "i32": ("std::int32_t", False),
    "i64": ("std::int64_t", False),
    "double": ("double", False),
    "datetime": ("halvern::json::DateTime", False),
    "datetimeoffset": ("halvern::json::DateTimeOffset", False),
    "date": ("halvern::json::DateOnly", False),
    "guid": ("halvern::native::Guid", False),
}

UNDERLYING = {"i32": "std::int32_t", "u8": "std::uint8_t", "i64": "std::int64_t"}


class SchemaError(Exception):
    pass


def camel_case(name):
    """The camel-case naming rule of the engine (halvern::json::ToCamelCase)."""
    chars = list(name)
    if not chars or not chars[0].isupper():
        return name
    for i in range(len(chars)):
        if i == 1 and not chars[i].isupper():
            break
        has_next = i + 1 < len(chars)
        if i > 0 and has_next and not chars[i + 1].isupper():
            if chars[i + 1] == " ":
                chars[i] = chars[i].lower()
            break
        chars[i] = chars[i].lower()
    return "".join(chars)


def cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


SHORT_ESCAPES = {"\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t", "\b": "\\b", "\f": "\\f"}
HTML_SENSITIVE = "<>&'+`"


def json_escape(text, relaxed):
    """A name as halvern::json's writer escapes it in one mode (without quotes):
    names are escaped here once, so the writer copies them as they are."""
    out = []
    for ch in text:
        cp = ord(ch)
        if ch in SHORT_ESCAPES:
            out.append(SHORT_ESCAPES[ch])
        elif ch == '"':
            out.append('\\"' if relaxed else "\\u0022")
        elif ch in HTML_SENSITIVE:
            out.append(ch if relaxed else "\\u%04X" % cp)
        elif cp < 0x20 or cp == 0x7F:
            out.append("\\u%04X" % cp)
        elif cp < 0x7F:
            out.append(ch)
        elif relaxed and not (0x80 <= cp <= 0x9F or cp in (0x2028, 0x2029)):
            out.append(ch)
        elif cp >= 0x10000:
            cp -= 0x10000
            out.append("\\u%04X\\u%04X" % (0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF)))
        else:
            out.append("\\u%04X" % cp)
    return "".join(out)


def written_names(declared, camel):
    """The WrittenNames initializer: [Declared, CamelCase] x [Default, Relaxed]."""
    return "{{{%s, %s}, {%s, %s}}}" % tuple(cpp_string(json_escape(n, r)) for n in (declared, camel)
                                             for r in (False, True))


class Generator:
    def __init__(self, schema):
        self.schema = schema
        self.ns = schema.get("namespace")
        if not self.ns:
            raise SchemaError("the schema needs a namespace")
        self.enums = {e["name"]: e for e in schema.get("enums", [])}
        self.records = {}
        self.order = []
        self.current = None
        self.extern_enums = {}
        self.extern_records = set()
        for x in schema.get("extern", []):
            if x.get("kind") == "enum":
                self.extern_enums[x["name"]] = x
            elif x.get("kind") == "record":
                self.extern_records.add(x["name"])
            else:
                raise SchemaError("extern %s: kind must be enum or record" % x.get("name"))

    def is_enum(self, name):
        return name in self.enums or name in self.extern_enums

    def qualified(self, name):
        # Qualified so that a field may share its type's name (Region Region).
        return "::%s::%s" % (self.ns, name)

    def cpp_type(self, type_text, where, inner=False):
        match = re.fullmatch(r"(list|map|nullable|box)<(.+)>", type_text)
        if match:
            kind = match.group(1)
            if kind == "box":
                name = match.group(2)
                if name != self.current and name not in self.records:
                    raise SchemaError("%s: box<%s> needs a record of this schema" % (where, name))
                return "halvern::json::Box<%s>" % self.qualified(name)
            if kind == "nullable" and not inner:
                raise SchemaError("%s: nullable<T> only inside a list or map (use \"nullable\")" % where)
            elem = self.cpp_type(match.group(2), where, inner=kind in ("list", "map"))
            if kind == "list":
                return "std::vector<%s>" % elem
            if kind == "map":
                return "std::map<std::string, %s>" % elem
            return "std::optional<%s>" % elem
        if type_text in SCALARS:
            return SCALARS[type_text][0]
        if self.is_enum(type_text):
            return self.qualified(type_text)
        if type_text in self.records or type_text in self.extern_records:
            return self.qualified(type_text)
        raise SchemaError("%s: unknown type '%s' (records must be declared before use)" % (where, type_text))

    def field_storage(self, field, where):
        value = self.cpp_type(field["type"], where)
        presence = field.get("presence", "required")
        nullable = bool(field.get("nullable", False))
        if presence == "optional":
            return value, "halvern::json::Option<%s>" % value, presence, nullable
        if presence == "required":
            return value, value, presence, nullable
        if presence == "plain":
            if nullable:
                return value, "std::optional<%s>" % value, presence, nullable
            return value, value, presence, nullable
        raise SchemaError("%s: presence must be required, optional or plain" % where)

    def emit_enum(self, enum, out):
        name = enum["name"]
        underlying = UNDERLYING.get(enum.get("underlying", "i32"))
        if not underlying or not IDENT.match(name):
            raise SchemaError("enum %s: bad name or underlying type" % name)
        members = ", ".join("%s = %d" % (m["name"], m["value"]) for m in enum["members"])
        out.append("enum class %s : %s { %s };" % (name, underlying, members))
        out.append("")

    def emit_enum_traits(self, enum, out):
        name = enum["name"]
        full = "::%s::%s" % (self.ns, name)
        out.append("template <>")
        out.append("struct halvern::json::EnumTraits<%s> {" % full)
        out.append("  static const EnumInfo& Info() {")
        out.append("    static constexpr EnumMember kMembers[] = {")
        for m in enum["members"]:
            text = m.get("json", m["name"])
            out.append("        {%s, %d, {%s, %s}}," % (cpp_string(text), m["value"], cpp_string(json_escape(text, False)),
                                                      cpp_string(json_escape(text, True))))
        out.append("    };")
        out.append("    static const EnumInfo kInfo{%s, kMembers};" % cpp_string(name))
        out.append("    return kInfo;")
        out.append("  }")
        out.append("};")
        out.append("")

    def emit_record(self, record, out, tables):
        name = record["name"]
        if not IDENT.match(name):
            raise SchemaError("record name '%s'" % name)
        fields = record.get("fields", [])
        if len(fields) > 128:
            raise SchemaError("record %s has more than 128 fields" % name)
        rows = []
        seen = set()
        self.current = name
        for f in fields:
            where = "%s.%s" % (name, f.get("name"))
            if not IDENT.match(f.get("name", "")):
                raise SchemaError("%s: bad field name" % where)
            if f["name"] in seen:
                raise SchemaError("%s: repeated field" % where)
            seen.add(f["name"])
            value, storage, presence, nullable = self.field_storage(f, where)
            member = f["name"] + ("Option" if presence == "optional" else "")
            json_name = f.get("json", f["name"])
            camel = f["json"] if "json" in f else camel_case(f["name"])
            arg = f.get("arg", camel_case(f["name"]))
            rows.append(dict(f=f, value=value, storage=storage, presence=presence, nullable=nullable,
                             member=member, json=json_name, camel=camel, arg=arg))
        self.records[name] = record
        record["_rows"] = rows
        doc = record.get("doc")
        if doc:
            out.append("// " + doc)
        out.append("struct %s {" % name)
        for r in rows:
            init = "{}" if r["storage"] in ("bool", "std::uint8_t", "std::int32_t", "std::int64_t", "double") \
                or (self.is_enum(r["f"]["type"]) and r["presence"] != "optional") else ""
            out.append("  %s %s%s;" % (r["storage"], r["member"], init))
        out.append("")
        out.append("  %s() = default;" % name)
        if rows:
            params = []
            inits = []
            for i, r in enumerate(rows):
                # Never on the first parameter: the default constructor stays the only one.
                default = ""
                if "default" in r["f"]:
                    if i == 0:
                        raise SchemaError("%s.%s: no default on the first field" % (name, r["f"]["name"]))
                    d = r["f"]["default"]
                    default = " = " + (cpp_string(d) if isinstance(d, str) else str(d))
                elif r["presence"] == "optional" and i > 0:
                    default = " = {}"
                params.append("%s %s%s" % (r["storage"], r["arg"], default))
                inits.append("%s(std::move(%s))" % (r["member"], r["arg"]))
            explicit = "explicit " if len(rows) == 1 or rows[1]["presence"] == "optional" else ""
            out.append("  %s%s(%s)" % (explicit, name, ", ".join(params)))
            out.append("      : %s {}" % ", ".join(inits))
        for r in rows:
            if r["presence"] != "optional":
                continue
            n = r["f"]["name"]
            v = r["value"]
            out.append("  // The value of %s: empty when not set or set to null." % r["member"])
            out.append("  const std::optional<%s>& %s() const noexcept { return %s.Value(); }" % (v, n, r["member"]))
            out.append("  void Set%s(std::optional<%s> value) { %s = halvern::json::Option<%s>::Of(std::move(value)); }"
                       % (n, v, r["member"], v))
        out.append("")
        out.append("  std::string ToString() const { return halvern::json::RecordText(JsonInfo(), this); }")
        out.append("  static const halvern::json::RecordInfo& JsonInfo();")
        out.append("  static void WriteJsonProperties(halvern::json::JsonWriter& w, const halvern::json::RecordInfo& info,")
        out.append("                                  const void* record, const halvern::json::RecordOptions& o);")
        out.append("  static void CheckJsonProperties(const halvern::json::RecordInfo& info, const void* record,")
        out.append("                                  const halvern::json::RecordOptions& o);")
        out.append("  friend bool operator==(const %s&, const %s&) = default;" % (name, name))
        out.append("};")
        out.append("")
        presence_names = {"required": "Required", "optional": "Optional", "plain": "Plain"}
        tables.append("inline const halvern::json::RecordInfo& %s::JsonInfo() {" % name)
        tables.append("  using halvern::json::MakeField;")
        tables.append("  using halvern::json::Presence;")
        if rows:
            tables.append("  static const halvern::json::FieldInfo kFields[] = {")
            for r in rows:
                tables.append("      MakeField<&%s::%s>(%s, %s, %s, %s, Presence::%s, %s, %s," % (
                    name, r["member"], cpp_string(r["f"]["name"]), cpp_string(r["json"]), cpp_string(r["camel"]),
                    cpp_string(r["arg"]), presence_names[r["presence"]], "true" if r["nullable"] else "false",
                    "true" if r["f"].get("secret") else "false"))
                tables.append("                %s)," % written_names(r["json"], r["camel"]))
            tables.append("  };")
            tables.append("  static const halvern::json::RecordInfo kInfo{%s, kFields, &%s::WriteJsonProperties};"
                          % (cpp_string(name), name))
        else:
            tables.append("  static const halvern::json::RecordInfo kInfo{%s, {}, &%s::WriteJsonProperties};"
                          % (cpp_string(name), name))
        tables.append("  return kInfo;")
        tables.append("}")
        tables.append("")
        # The members in declared order, each written inline from its type.
        tables.append("inline void %s::WriteJsonProperties([[maybe_unused]] halvern::json::JsonWriter& w," % name)
        tables.append("                                    [[maybe_unused]] const halvern::json::RecordInfo& info,")
        tables.append("                                    [[maybe_unused]] const void* record,")
        tables.append("                                    [[maybe_unused]] const halvern::json::RecordOptions& o) {")
        for i, r in enumerate(rows):
            tables.append("  halvern::json::WriteMember<&%s::%s>(w, record, info.fields[%d], o);" % (name, r["member"], i))
        tables.append("}")
        tables.append("")
        # The checks before a write, in CheckRecordForWrite's order, each
        # present only where the member's type can fail one.
        tables.append("inline void %s::CheckJsonProperties([[maybe_unused]] const halvern::json::RecordInfo& info," % name)
        tables.append("                                    [[maybe_unused]] const void* record,")
        tables.append("                                    [[maybe_unused]] const halvern::json::RecordOptions& o) {")
        for i, r in enumerate(rows):
            tables.append("  halvern::json::CheckMemberNull<&%s::%s>(info, info.fields[%d], record);" % (name, r["member"], i))
        for r in rows:
            tables.append("  halvern::json::CheckMemberValue<&%s::%s>(record, o);" % (name, r["member"]))
        tables.append("}")
        tables.append("")

    def generate(self, schema_name):
        out = ["// Generated by tools/gen_json_records.py from %s. Do not edit." % schema_name,
               "#pragma once",
               "#include <cstdint>",
               "#include <map>",
               "#include <optional>",
               "#include <string>",
               "#include <vector>",
               "",
               '#include "halvern/json/JsonRecord.hpp"',
               ""]
        for inc in self.schema.get("includes", []):
            out.append('#include "%s"' % inc)
        out.append("namespace %s {" % self.ns)
        out.append("")
        for enum in self.schema.get("enums", []):
            self.emit_enum(enum, out)
        out.append("}  // namespace %s" % self.ns)
        out.append("")
        for enum in self.schema.get("enums", []):
            self.emit_enum_traits(enum, out)
        out.append("namespace %s {" % self.ns)
        out.append("")
        for record in self.schema.get("records", []):
            out.append("struct %s;" % record["name"])
        out.append("")
        tables = []
        for record in self.schema.get("records", []):
            self.emit_record(record, out, tables)
        out.extend(tables)
        out.append("}  // namespace %s" % self.ns)
        out.append("")
        return "\n".join(out)


class Samples:
    """JSON texts of every record in the writer's own form (Default escaping)."""

    def __init__(self, gen):
        self.gen = gen

    def enum_text(self, name):
        if name in self.gen.enums:
            members = self.gen.enums[name]["members"]
            m = members[-1]
            return '"%s"' % m.get("json", m["name"])
        return '"%s"' % self.gen.extern_enums[name]["sample"]

    def value(self, type_text):
        match = re.fullmatch(r"(list|map|nullable|box)<(.+)>", type_text)
        if match:
            kind, inner = match.group(1), match.group(2)
            if kind == "box":
                return None
            if kind == "nullable":
                return self.value(inner)
            elem = self.value(inner)
            nullable = inner.startswith("nullable<")
            if kind == "list":
                return "[%s%s]" % (elem, ",null" if nullable else "")
            return '{"a":%s%s}' % (elem, ',"b":null' if nullable else "")
        fixed = {
            "string": '"text"', "bool": "true", "u8": "5", "i32": "-7", "i64": "9007199254740993",
            "double": "1.5", "datetime": '"2024-05-01T10:30:00.1234567Z"',
            "datetimeoffset": '"2024-05-01T10:30:00.1234567\\u002B00:00"', "date": '"2024-05-01"',
            "guid": '"0f8fad5b-d9cb-469f-a165-70867728950e"',
        }
        if type_text in fixed:
            return fixed[type_text]
        if self.gen.is_enum(type_text):
            return self.enum_text(type_text)
        return self.record(self.gen.records[type_text], "full")

    def record(self, record, variant):
        parts = []
        for r in record["_rows"]:
            f = r["f"]
            if r["presence"] == "required" or r["presence"] == "plain":
                v = self.value(f["type"])
                if v is None:
                    return None
            elif variant == "minimal":
                continue
            elif variant == "nulls":
                if self.gen.is_enum(f["type"]):
                    continue
                v = "null"
            else:
                v = self.value(f["type"])
                if v is None:
                    v = "null"
            parts.append('"%s":%s' % (r["json"], v))
        return "{" + ",".join(parts) + "}"

    def header(self, schema_name):
        ns = self.gen.ns
        out = ["// Generated by tools/gen_json_records.py from %s. Do not edit." % schema_name,
               "// Test data: every record's JSON in three states, in the writer's own form.",
               "#pragma once",
               "#include <string_view>",
               "#include <tuple>",
               "",
               "namespace %s::samples {" % ns,
               "",
               "template <class R>",
               "struct SampleOf;",
               ""]
        sampled, unsampled = [], []
        for record in self.gen.schema.get("records", []):
            texts = [self.record(record, v) for v in ("full", "minimal", "nulls")]
            if texts[0] is None:
                unsampled.append(record["name"])
                continue
            sampled.append(record["name"])
            out.append("template <>")
            out.append("struct SampleOf<::%s::%s> {" % (ns, record["name"]))
            for label, text in zip(("kFull", "kMinimal", "kNulls"), texts):
                out.append('  static constexpr std::string_view %s = R"json(%s)json";' % (label, text))
            out.append("};")
            out.append("")
        out.append("using Sampled = std::tuple<%s>;" % ", ".join("::%s::%s" % (ns, n) for n in sampled))
        out.append("inline constexpr std::string_view kUnsampled[] = {%s};" %
                   ", ".join(cpp_string(n) for n in unsampled) if unsampled else
                   "inline constexpr std::string_view kUnsampled[] = {\"\"};")
        out.append("")
        out.append("}  // namespace %s::samples" % ns)
        out.append("")
        return "\n".join(out)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    samples_path = None
    if len(argv) == 5 and argv[3] == "--samples":
        samples_path = argv[4]
        argv = argv[:3]
    if len(argv) != 3:
        sys.stderr.write("usage: gen_json_records.py SCHEMA.json OUTPUT_HEADER [--samples SAMPLES_HEADER]\n")
        return 2
    schema_path, out_path = argv[1], argv[2]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    schema_name = schema_path.replace("\\", "/").split("/")[-1]
    try:
        gen = Generator(schema)
        text = gen.generate(schema_name)
        samples = Samples(gen).header(schema_name) if samples_path else None
    except SchemaError as e:
        sys.stderr.write("%s: %s\n" % (schema_path, e))
        return 1
    write_if_changed(out_path, text)
    if samples_path:
        write_if_changed(samples_path, samples)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
