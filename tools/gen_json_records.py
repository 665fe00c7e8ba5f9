#!/usr/bin/env python3
"""Generates JSON records, enumerations and their field tables from a schema.

    gen_json_records.py SCHEMA.json OUTPUT_HEADER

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
reading errors; default the camel-case name).

Types: string bool u8 i32 i64 double datetime datetimeoffset date guid, an
enumeration or a record of the same schema (records listed after the records
they hold), list<T> and map<T> (string keys).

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


class Generator:
    def __init__(self, schema):
        self.schema = schema
        self.ns = schema.get("namespace")
        if not self.ns:
            raise SchemaError("the schema needs a namespace")
        self.enums = {e["name"]: e for e in schema.get("enums", [])}
        self.records = {}
        self.order = []

    def cpp_type(self, type_text, where):
        match = re.fullmatch(r"(list|map)<(.+)>", type_text)
        if match:
            inner = self.cpp_type(match.group(2), where)
            if match.group(1) == "list":
                return "std::vector<%s>" % inner
            return "std::map<std::string, %s>" % inner
        if type_text in SCALARS:
            return SCALARS[type_text][0]
        if type_text in self.enums:
            return type_text
        if type_text in self.records:
            return type_text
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
            out.append("        {%s, %d}," % (cpp_string(m.get("json", m["name"])), m["value"]))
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
        doc = record.get("doc")
        if doc:
            out.append("// " + doc)
        out.append("struct %s {" % name)
        for r in rows:
            init = "{}" if r["storage"] in ("bool", "std::uint8_t", "std::int32_t", "std::int64_t", "double") \
                or (r["value"] in self.enums and r["presence"] != "optional") else ""
            out.append("  %s %s%s;" % (r["storage"], r["member"], init))
        out.append("")
        out.append("  %s() = default;" % name)
        if rows:
            params = []
            inits = []
            for r in rows:
                default = " = {}" if r["presence"] == "optional" else ""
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
                tables.append("      MakeField<&%s::%s>(%s, %s, %s, %s, Presence::%s, %s)," % (
                    name, r["member"], cpp_string(r["f"]["name"]), cpp_string(r["json"]), cpp_string(r["camel"]),
                    cpp_string(r["arg"]), presence_names[r["presence"]], "true" if r["nullable"] else "false"))
            tables.append("  };")
            tables.append("  static const halvern::json::RecordInfo kInfo{%s, kFields};" % cpp_string(name))
        else:
            tables.append("  static const halvern::json::RecordInfo kInfo{%s, {}};" % cpp_string(name))
        tables.append("  return kInfo;")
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
        tables = []
        for record in self.schema.get("records", []):
            self.emit_record(record, out, tables)
        out.extend(tables)
        out.append("}  // namespace %s" % self.ns)
        out.append("")
        return "\n".join(out)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: gen_json_records.py SCHEMA.json OUTPUT_HEADER\n")
        return 2
    schema_path, out_path = argv[1], argv[2]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    try:
        text = Generator(schema).generate(schema_path.replace("\\", "/").split("/")[-1])
    except SchemaError as e:
        sys.stderr.write("%s: %s\n" % (schema_path, e))
        return 1
    try:
        with open(out_path, encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
