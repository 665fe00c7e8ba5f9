#!/usr/bin/env python3
"""Generates networked component records from a declarative JSON schema.

    gen_components.py [--depfile FILE] SCHEMA.json OUTPUT_HEADER

The schema lists value records and components; every field names a kind from
the catalogue below. A kind fixes the C++ storage type and the codec (a C++
type in halvern/replication/ComponentSupport.hpp) that encodes, decodes, saves
and change-tests it, so each rule is written once and every component uses it.

Each generated member group of a component has its own emitter (descriptor,
change record, construction, per-field members, masks, full and delta forms,
reads, save form, record layout, layout checks, field table); emit_component
only puts them in order.
"""

import json
import keyword
import os
import re
import sys


class SchemaError(Exception):
    pass


IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
CPP_TYPE = re.compile(r"^(::)?[A-Za-z_][A-Za-z0-9_:<>, ]*$")


def fmt_float(value):
    text = repr(float(value))
    if "e" not in text and "." not in text:
        text += ".0"
    return text + "f"


# ---------------------------------------------------------------------------
# The catalogue of field kinds. Each entry: storage type, the value type that
# setters take and getters return, the codec, and the settings it takes.
# ---------------------------------------------------------------------------

def _pod(cpp):
    return {"storage": cpp, "codec": "PodCodec<%s>" % cpp, "params": {}}


KINDS = {
    "u8": _pod("std::uint8_t"),
    "i8": _pod("std::int8_t"),
    "u16": _pod("std::uint16_t"),
    "i16": _pod("std::int16_t"),
    "u32": _pod("std::uint32_t"),
    "i32": _pod("std::int32_t"),
    "u64": _pod("std::uint64_t"),
    "i64": _pod("std::int64_t"),
    "double": {"storage": "double", "codec": "DoubleCodec", "params": {}},
    "bool": {"storage": "std::uint8_t", "value": "bool", "codec": "BoolByteCodec", "params": {}},
    "bool_strict": {"storage": "bool", "codec": "StrictBoolCodec", "params": {}},
    "enum": {"storage": "{type}", "codec": "PodCodec<{type}>", "params": {"type": "type"}},
    "float": {"storage": "float", "codec": "FloatCodec", "params": {}},
    "quantized": {"storage": "float", "codec": "QuantizedFloatCodec<BoundOf({min}), BoundOf({max}), {bits}>",
                  "params": {"min": "float", "max": "float", "bits": "bits"}},
    "quantized_vector3": {"storage": "::halvern::numerics::Vector3",
                          "codec": "QuantizedVector3Codec<BoundOf({min}), BoundOf({max}), {bits}>",
                          "params": {"min": "float", "max": "float", "bits": "bits"}},
    "angle": {"storage": "float", "codec": "AngleCodec<{bits}>", "params": {"bits": "angle_bits"}},
    "half": {"storage": "float", "codec": "HalfCodec", "params": {}},
    "half_vector2": {"storage": "::halvern::numerics::Vector2", "codec": "HalfVector2Codec", "params": {}},
    "half_vector3": {"storage": "::halvern::numerics::Vector3", "codec": "HalfVector3Codec", "params": {}},
    "vector3": {"storage": "::halvern::numerics::Vector3", "codec": "Vector3Codec", "params": {}},
    "vector4": {"storage": "::halvern::numerics::Vector4", "codec": "Vector4Codec", "params": {}},
    "player_id": {"storage": "::halvern::api::PlayerId", "codec": "PlayerIdCodec", "params": {}},
    "network_id": {"storage": "::halvern::api::multiplayer::NetworkId", "codec": "NetworkIdCodec", "params": {}},
    "area_id": {"storage": "::halvern::api::AreaId", "codec": "AreaIdCodec", "params": {}},
    "cell_id": {"storage": "::halvern::api::CellId", "codec": "CellIdCodec", "params": {}},
    "full_cell_id": {"storage": "::halvern::api::FullCellId", "codec": "FullCellIdCodec", "params": {}},
    "component_mask": {"storage": "::halvern::api::multiplayer::NetworkedComponentMask",
                       "codec": "ComponentMaskCodec", "params": {}},
    "string64": {"storage": "::halvern::native::NativeString64",
                 "codec": "NativeStringCodec<::halvern::native::NativeString64>", "params": {}},
    "string256": {"storage": "::halvern::native::NativeString256",
                  "codec": "NativeStringCodec<::halvern::native::NativeString256>", "params": {}},
    "interned": {"storage": "::halvern::native::NativeString256", "codec": "InternedStringFieldCodec",
                 "params": {}},
    # A value record of the schema or a C++ type with the record members.
    "record": {"storage": "{type}", "codec": "RecordCodec<{type}>", "params": {"type": "type"}},
    "list": {"storage": "::halvern::native::NativeList<{element_storage}>",
             "codec": "ListCodec<{element_codec}>", "params": {"element": "kind", "capacity": "count"}},
    "dict": {"storage": "::halvern::native::NativeDictionary<{key_storage}, {value_storage}, {hash}>",
             "codec": "DictCodec<{key_codec}, {value_codec}, {hash}>",
             "params": {"key": "kind", "value": "kind", "hash": "type", "capacity": "count"}},
}

CONTAINER_KINDS = {"list", "dict"}
# Members and nested names every component has.
RESERVED = {"Mask", "Fields", "ChangeComponent", "IndexedValue", "Serialize", "Deserialize", "WriteDelta",
            "ReadDelta", "DeserializeTracking", "ReadDeltaTracking", "Assign", "Dispose", "DisposeIfCreated", "Init",
            "ClearDirty", "IsDirty", "ClearApiFlag", "ChangedFromApi", "MarkChangedFromApi", "MarkAllChangedFromApi",
            "DirtyMask", "ApiMask", "SaveName", "SaveVersion", "WriteSave", "ReadSave", "GetChangeComponent",
            "GetIndexedValue", "Mark", "MarkFromApi", "IsAcceptable"}
FLOAT_KINDS = {"float", "quantized", "quantized_vector3", "angle", "half", "half_vector2", "half_vector3",
               "vector3", "vector4", "double"}
DELIVERY = {"Unreliable", "ReliableOrdered"}


class Field:
    pass


# Names of the value records read so far, so that messages call them records.
RECORD_NAMES = set()


def where(owner, field=None):
    what = "record" if owner in RECORD_NAMES else "component"
    text = "%s '%s'" % (what, owner) if field is None else "%s '%s', field '%s'" % (what, owner, field)
    return text


def resolve_kind(spec, owner, fname, records, nested=False):
    """Returns (storage, value, codec, is_container) for a kind spec."""
    if isinstance(spec, str):
        spec = {"kind": spec}
    if not isinstance(spec, dict) or "kind" not in spec:
        raise SchemaError("%s: a field needs a \"kind\"" % where(owner, fname))
    kind = spec["kind"]
    if kind not in KINDS:
        raise SchemaError("%s: unknown kind '%s' (known: %s)" % (where(owner, fname), kind,
                                                                 ", ".join(sorted(KINDS))))
    entry = KINDS[kind]
    subst = {}
    allowed = set(entry["params"]) | {"kind", "name", "save", "save_name", "save_default", "save_reset",
                                      "save_required", "comment"}
    for key in spec:
        if key not in allowed:
            raise SchemaError("%s: kind '%s' takes no setting '%s'" % (where(owner, fname), kind, key))
    for pname, ptype in entry["params"].items():
        if pname not in spec:
            raise SchemaError("%s: kind '%s' needs the setting '%s'" % (where(owner, fname), kind, pname))
        value = spec[pname]
        if ptype == "float":
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise SchemaError("%s: '%s' must be a number" % (where(owner, fname), pname))
            subst[pname] = fmt_float(value)
        elif ptype == "bits":
            if value not in (8, 16, 24) or isinstance(value, bool):
                raise SchemaError("%s: quantized fields use 8, 16 or 24 bits, not %r" % (where(owner, fname), value))
            subst[pname] = str(value)
        elif ptype == "angle_bits":
            if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= 31:
                raise SchemaError("%s: angle bits must be 1 to 31, not %r" % (where(owner, fname), value))
            subst[pname] = str(value)
        elif ptype == "type":
            if not isinstance(value, str) or not CPP_TYPE.match(value):
                raise SchemaError("%s: '%s' must name a C++ type" % (where(owner, fname), pname))
            if kind == "record" and "::" not in value and value not in records:
                raise SchemaError("%s: record type '%s' is not declared in the schema" % (where(owner, fname), value))
            subst[pname] = value
        elif ptype == "count":
            if isinstance(value, bool) or not isinstance(value, int) or value < 0:
                raise SchemaError("%s: '%s' must be a count of 0 or more" % (where(owner, fname), pname))
            subst[pname] = str(value)
        elif ptype == "kind":
            if nested:
                raise SchemaError("%s: containers cannot nest" % where(owner, fname))
            st, _val, codec, _c = resolve_kind(value, owner, fname, records, nested=True)
            subst[pname + "_storage"] = st
            subst[pname + "_codec"] = codec
            subst[pname + "_kind"] = value if isinstance(value, str) else value.get("kind")
    storage = entry["storage"].format(**subst)
    value_type = entry.get("value", entry["storage"]).format(**subst)
    codec = entry["codec"].format(**subst)
    if kind == "dict" and subst.get("key_kind") in CONTAINER_KINDS | FLOAT_KINDS:
        raise SchemaError("%s: a dictionary key cannot be of kind '%s'" % (where(owner, fname), subst["key_kind"]))
    return storage, value_type, codec, kind in CONTAINER_KINDS


def lower_first(name):
    return name[0].lower() + name[1:]


def snake(name):
    s = re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", name)
    s = re.sub(r"(?<=[A-Z])([A-Z][a-z])", r"_\1", s)
    return s.lower()


def parse_fields(owner, raw_fields, records, is_record, packed=False):
    if not isinstance(raw_fields, list) or not raw_fields:
        raise SchemaError("%s: \"fields\" must be a non-empty list" % where(owner))
    fields = []
    seen = set()
    for i, raw in enumerate(raw_fields):
        if not isinstance(raw, dict):
            raise SchemaError("%s: field %d must be an object" % (where(owner), i))
        name = raw.get("name")
        if not isinstance(name, str) or not IDENT.match(name) or keyword.iskeyword(name) or not name[0].isupper():
            raise SchemaError("%s: field %d has no valid name (%r); names start with an upper-case letter"
                              % (where(owner), i, name))
        if name in seen:
            raise SchemaError("%s: field '%s' is declared twice" % (where(owner), name))
        if name in RESERVED:
            raise SchemaError("%s: the name '%s' is taken by a generated member" % (where(owner, name), name))
        seen.add(name)
        f = Field()
        f.name = name
        f.index = i
        f.kind = raw.get("kind")
        f.storage, f.value, f.codec, f.container = resolve_kind(raw, owner, name, records)
        if is_record and f.container:
            raise SchemaError("%s: value records hold no containers" % where(owner, name))
        f.member = snake(name) + "_"
        f.save = raw.get("save", True)
        f.save_name = raw.get("save_name", name)
        f.save_default = raw.get("save_default")
        f.save_required = raw.get("save_required", False)
        f.save_reset = bool(raw.get("save_reset", False))
        if not is_record and (f.save_default is not None or f.save_reset):
            raise SchemaError("%s: \"save_default\" and \"save_reset\" are for value records"
                              % where(owner, name))
        f.capacity = int(raw.get("capacity", 0))
        f.float_kind = f.kind in FLOAT_KINDS
        f.packed = packed
        if packed and f.container:
            raise SchemaError("%s: a packed type holds no containers" % where(owner, name))
        fields.append(f)
    names = {f.name for f in fields}
    for f in fields:
        if f.name + "Kind" in names:
            raise SchemaError("%s: the name '%sKind' is taken by the field's codec" % (where(owner, f.name + "Kind"), f.name))
    return fields


def mask_type(owner, count):
    if count <= 8:
        return "std::uint8_t", 1
    if count <= 32:
        return "std::uint32_t", 4
    if count <= 64:
        return "std::uint64_t", 8
    raise SchemaError("%s: %d fields do not fit a 64-bit mask" % (where(owner), count))


def parse_size(owner, raw, key):
    """A byte size from the layout tables, or None when not given."""
    value = raw.get(key)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
        raise SchemaError("%s: \"%s\" must be a size in bytes, not %r" % (where(owner), key, value))
    return value


def parse_pack(owner, raw, default):
    """1: packed (no padding, alignment 1); 0: natural alignment."""
    value = raw.get("pack", default)
    if isinstance(value, bool) or value not in (0, 1):
        raise SchemaError("%s: \"pack\" is 1 (packed) or 0 (natural alignment), not %r" % (where(owner), value))
    return value == 1


SCHEMA_KEYS = {"namespace", "full_name_prefix", "type_list", "includes", "records", "components", "pack",
               "extends", "extensible", "header", "external", "lists", "lists_name", "comment"}


def parse_schema(doc, path, seen=frozenset()):
    if not isinstance(doc, dict):
        raise SchemaError("the schema must be a JSON object")
    for key in doc:
        if key not in SCHEMA_KEYS:
            raise SchemaError("unknown schema setting '%s'" % key)
    if "extends" in doc and not isinstance(doc["extends"], str):
        raise SchemaError("\"extends\" is the path of the schema this one extends")
    base = load_base(doc["extends"], path, seen | {os.path.abspath(path)}) if "extends" in doc else None
    if base is not None and not base["header"]:
        raise SchemaError("the schema it extends, %s, needs \"header\" (the include path of its header)"
                          % os.path.basename(base["file"]))
    has_savable_list = isinstance(doc.get("lists"), dict) and "savable" in doc["lists"]
    for key in ("namespace", "full_name_prefix", "type_list"):
        if not isinstance(doc.get(key), str) or not doc[key]:
            raise SchemaError("the schema needs \"%s\"" % key)
    if isinstance(doc.get("pack", 0), bool) or doc.get("pack", 0) not in (0, 1):
        raise SchemaError("\"pack\" is 1 (packed) or 0 (natural alignment), not %r" % (doc["pack"],))
    default_pack = doc.get("pack", 0)
    records = {}
    for raw in doc.get("records", []):
        name = raw.get("name")
        if not isinstance(name, str) or not IDENT.match(name):
            raise SchemaError("record %r: invalid name" % (name,))
        if name in records:
            raise SchemaError("record '%s' is declared twice" % name)
        records[name] = raw
        RECORD_NAMES.add(name)
    parsed_records = []
    for name, raw in records.items():
        for key in raw:
            if key not in ("name", "fields", "size", "pack", "comment", "save_form"):
                raise SchemaError("%s: unknown setting '%s'" % (where(name), key))
        if raw.get("save_form", "generated") != "generated":
            raise SchemaError("%s: a record's save_form is 'generated'" % where(name))
        pack = parse_pack(name, raw, default_pack)
        rec = {"name": name, "fields": parse_fields(name, raw.get("fields"), records, True, pack),
               "size": parse_size(name, raw, "size"), "pack": pack}
        parsed_records.append(rec)
    comps = []
    names = set(records)
    for raw in doc.get("components", []):
        name = raw.get("name")
        if not isinstance(name, str) or not IDENT.match(name) or not name.endswith("Component"):
            raise SchemaError("component %r: a component name is an identifier ending in 'Component'" % (name,))
        if name in names:
            raise SchemaError("%s: declared twice" % where(name))
        names.add(name)
        known = {"name", "fields", "delivery", "savable", "save_name", "save_version", "save_form",
                 "server_authoritative", "index", "record_order", "constructor", "size", "change_size",
                 "comment", "registration", "extra_members", "pack", "save_registered",
                 "notes_changed_rows"}
        for key in raw:
            if key not in known:
                raise SchemaError("%s: unknown setting '%s'" % (where(name), key))
        c = {"name": name}
        c["pack"] = parse_pack(name, raw, default_pack)
        c["fields"] = parse_fields(name, raw.get("fields"), records, False, c["pack"])
        c["mask"], c["mask_bytes"] = mask_type(name, len(c["fields"]))
        c["delivery"] = raw.get("delivery", "ReliableOrdered")
        if c["delivery"] not in DELIVERY:
            raise SchemaError("%s: delivery '%s' is neither Unreliable nor ReliableOrdered" % (where(name), c["delivery"]))
        c["interned"] = any(f.kind == "interned" or (f.kind == "list" and "InternedStringFieldCodec" in f.codec)
                            for f in c["fields"])
        if c["interned"] and c["delivery"] != "ReliableOrdered":
            raise SchemaError("%s: has an interned field, which needs ReliableOrdered" % where(name))
        # Save members follow from "save_form"; whether the component is
        # registered as savable, from the savable list. A schema without that
        # list may still say "savable": true (save members, and registered
        # unless "save_registered": false).
        legacy_savable = raw.get("savable")
        legacy_registered = raw.get("save_registered")
        for key, value in (("savable", legacy_savable), ("save_registered", legacy_registered)):
            if value is not None and has_savable_list:
                raise SchemaError("%s: \"%s\" comes from the savable list; save members come from "
                                  "\"save_form\"" % (where(name), key))
        if legacy_registered and not legacy_savable:
            raise SchemaError("%s: save_registered needs a save form (savable)" % where(name))
        c["savable"] = bool(legacy_savable if legacy_registered is None else legacy_registered)
        c["declared"] = set(raw)
        c["save_name"] = raw.get("save_name", name)
        c["save_version"] = raw.get("save_version", 1)
        if not isinstance(c["save_name"], str) or not c["save_name"]:
            raise SchemaError("%s: save_name must be a text" % where(name))
        if isinstance(c["save_version"], bool) or not isinstance(c["save_version"], int) \
                or not 0 <= c["save_version"] <= 65535:
            raise SchemaError("%s: save_version must be a number from 0 to 65535" % where(name))
        c["save_form"] = raw.get("save_form", "generated" if legacy_savable else None)
        if c["save_form"] not in (None, "generated", "custom"):
            raise SchemaError("%s: save_form is 'generated' or 'custom'" % where(name))
        c["has_save"] = c["save_form"] is not None
        c["server_authoritative"] = bool(raw.get("server_authoritative", False))
        # Its sender reads only the rows that may have changed (the store's
        # changed-row tracking): for a large value in many rows, few changing.
        c["notes_changed_rows"] = raw.get("notes_changed_rows", False)
        if not isinstance(c["notes_changed_rows"], bool):
            raise SchemaError("%s: notes_changed_rows is true or false" % where(name))
        c["index"] = raw.get("index")
        fnames = [f.name for f in c["fields"]]
        if c["index"] is not None and c["index"] not in fnames:
            raise SchemaError("%s: the indexed field '%s' is not a field" % (where(name), c["index"]))
        order = raw.get("record_order")
        if order is not None:
            if sorted(order) != sorted(fnames + ["$masks"]):
                raise SchemaError("%s: record_order must list every field once and \"$masks\"" % where(name))
        c["record_order"] = order or ["$masks"] + fnames
        c["constructor"] = raw.get("constructor", "none")
        if c["constructor"] not in ("none", "fields", "allocator"):
            raise SchemaError("%s: constructor is 'none', 'fields' or 'allocator'" % where(name))
        c["containers"] = [f for f in c["fields"] if f.container]
        if c["constructor"] == "allocator" and not c["containers"]:
            raise SchemaError("%s: an allocator constructor needs a container field" % where(name))
        c["size"] = parse_size(name, raw, "size")
        c["change_size"] = parse_size(name, raw, "change_size")
        if c["change_size"] is not None and c["change_size"] != 4 * len(c["fields"]):
            raise SchemaError("%s: \"change_size\" is %d, but the change record of %d fields has %d bytes"
                              % (where(name), c["change_size"], len(c["fields"]), 4 * len(c["fields"])))
        extra = raw.get("extra_members", [])
        if not isinstance(extra, list) or not all(isinstance(x, str) and x.strip().endswith(";") for x in extra):
            raise SchemaError("%s: extra_members lists member declarations, each ending in ';'" % where(name))
        c["extra_members"] = extra
        comps.append(c)
    if not comps and not parsed_records:
        raise SchemaError("the schema declares nothing")
    schema_file = os.path.abspath(path)
    for c in comps:
        c["namespace"] = doc["namespace"]
        c["file"] = schema_file
    external = parse_external(doc)
    lists = parse_lists(doc, comps, external, base, schema_file)
    extensible = doc.get("extensible", False)
    if not isinstance(extensible, bool):
        raise SchemaError("\"extensible\" is true or false")
    check_required_lists(lists, comps, base, schema_file, extensible)
    apply_savable_list(lists, comps)
    header = doc.get("header")
    if header is not None and (not isinstance(header, str) or not header.endswith(".hpp")):
        raise SchemaError("\"header\" is the include path of the generated header")
    chain_lists = {name: list(names) for name, names in (base["chain_lists"] if base else {}).items()}
    list_origin = {name: dict(origins) for name, origins in (base["list_origin"] if base else {}).items()}
    for name, lst in (lists or {}).items():
        chain_lists[name] = chain_lists.get(name, []) + lst["names"]
        list_origin.setdefault(name, {}).update({n: schema_file for n in lst["names"]})
    return {
        "doc": doc, "records": parsed_records, "comps": comps, "lists": lists, "external": external,
        "base": base, "header": header, "file": schema_file,
        "all_components": (base["all_components"] if base else []) + comps,
        # As an extending schema names them: qualified with this namespace.
        "all_external": dict(list((base["all_external"] if base else {}).items())
                             + [(n, cpp if cpp.startswith("::") else "::%s::%s" % (doc["namespace"], cpp))
                                for n, cpp in external.items()]),
        "chain_lists": chain_lists, "list_origin": list_origin,
        "files": (base["files"] if base else []) + [schema_file],
    }


# ---------------------------------------------------------------------------
# Registration lists. Their order is protocol (the networked ids, the store's
# struct indexes and the senders' order follow it), so they live in the schema
# and nothing is numbered by hand. Each list has a role: which entries it may
# hold, which extra data an entry carries, and which components must be in it.
# A schema may extend another ("extends", a path relative to the schema): its
# lists may then name the base's components, and the rules of the lists are
# checked over both, since the base's components may be registered by the
# extending schema. Types declared outside any schema ("external": names, or
# name -> C++ type) may be named too.
# ---------------------------------------------------------------------------

SCOPE_LISTS = ("world", "player", "area", "cell")
LIST_ROLES = {
    # required: every generated component of the schema chain is in it once.
    # generated: only generated components. own: only this schema's components.
    "networked": {"required": True, "generated": True, "extra": {}},
    "all": {"required": True, "generated": False, "extra": {}},
    "savable": {"required": False, "generated": True, "own": True,
                "extra": {"save_name": "string", "save_version": "version"}},
    "native": {"required": False, "generated": False, "extra": {}},
    "tags": {"required": False, "generated": False, "extra": {}},
}
for _scope in SCOPE_LISTS:
    LIST_ROLES[_scope] = {"required": False, "generated": False, "extra": {"save_layer": "save_layer"}}
LIST_TYPE_NAMES = {"networked": "Networked", "all": "All", "savable": "Savable", "native": "Native",
                   "tags": "Tags", "world": "World", "player": "Player", "area": "Area", "cell": "Cell"}
SAVE_LAYERS = {"Global": 0, "Player": 1, "Area": 2, "Cell": 3}


def in_list(list_name):
    return "list '%s'" % list_name


def parse_external(doc):
    raw = doc.get("external", {})
    if isinstance(raw, list):
        raw = {name: name for name in raw}
    if not isinstance(raw, dict):
        raise SchemaError("\"external\" lists type names, or maps each name to its C++ type")
    for name, cpp in raw.items():
        if not IDENT.match(name) or not isinstance(cpp, str) or not CPP_TYPE.match(cpp):
            raise SchemaError("external type %r: needs a name and a C++ type" % (name,))
    return dict(raw)


def parse_entry(list_name, role, raw):
    """An entry: a type name, or an object with "component" and the role's extra data."""
    if isinstance(raw, str):
        return {"name": raw}
    if not isinstance(raw, dict) or not isinstance(raw.get("component"), str):
        raise SchemaError("%s: an entry is a type name or an object with \"component\", not %r"
                          % (in_list(list_name), raw))
    entry = {"name": raw["component"]}
    for key, value in raw.items():
        if key == "component":
            continue
        kind = role["extra"].get(key)
        if kind is None:
            raise SchemaError("%s, component '%s': entries of this list take no '%s'"
                              % (in_list(list_name), entry["name"], key))
        if kind == "string" and not (isinstance(value, str) and value):
            raise SchemaError("%s, component '%s': '%s' must be a text" % (in_list(list_name), entry["name"], key))
        if kind == "version" and (isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 65535):
            raise SchemaError("%s, component '%s': '%s' must be a number from 0 to 65535"
                              % (in_list(list_name), entry["name"], key))
        if kind == "save_layer":
            if value not in SAVE_LAYERS:
                raise SchemaError("%s, component '%s': save_layer is one of %s, not %r"
                                  % (in_list(list_name), entry["name"], ", ".join(SAVE_LAYERS), value))
            value = SAVE_LAYERS[value]
        entry[key] = value
    return entry


class TypeSource:
    """Every name a list may hold, with its C++ type and where it comes from."""

    def __init__(self, comps, external, base, schema_file):
        self.cpp = {}
        self.origin = {}       # name -> file of the schema that generates it, or None (external)
        self.own = {c["name"] for c in comps}
        for chain in ([base] if base else []):
            for c in chain["all_components"]:
                self.cpp[c["name"]] = "::%s::%s" % (c["namespace"], c["name"])
                self.origin[c["name"]] = c["file"]
            for name, cpp in chain["all_external"].items():
                self.cpp.setdefault(name, cpp)
                self.origin.setdefault(name, None)
        for name, cpp in external.items():
            self.cpp[name] = cpp
            self.origin[name] = None
        for c in comps:
            self.cpp[c["name"]] = c["name"]
            self.origin[c["name"]] = schema_file


def parse_lists(doc, comps, external, base, schema_file):
    raw_lists = doc.get("lists")
    if raw_lists is None:
        return None
    if not isinstance(raw_lists, dict):
        raise SchemaError("\"lists\" maps each list name to its ordered entries")
    if not isinstance(doc.get("lists_name"), str) or not IDENT.match(doc["lists_name"]):
        raise SchemaError("a schema with \"lists\" needs \"lists_name\", the C++ name of the lists")
    source = TypeSource(comps, external, base, schema_file)
    lists = {}
    for list_name, raw_entries in raw_lists.items():
        role = LIST_ROLES.get(list_name)
        if role is None:
            raise SchemaError("unknown list '%s' (known: %s)" % (list_name, ", ".join(sorted(LIST_ROLES))))
        if not isinstance(raw_entries, list):
            raise SchemaError("%s: must be an ordered array of entries" % in_list(list_name))
        entries = []
        # name -> the file whose list holds it already
        seen = {}
        if base:
            seen = {n: base["list_origin"][list_name][n] for n in base["chain_lists"].get(list_name, [])}
        for raw in raw_entries:
            entry = parse_entry(list_name, role, raw)
            name = entry["name"]
            if name not in source.cpp:
                raise SchemaError("%s: '%s' is neither a component of this schema or of the schema it extends "
                                  "nor declared in \"external\"" % (in_list(list_name), name))
            if name in seen:
                also = "" if seen[name] == schema_file else " (once in %s)" % os.path.basename(seen[name])
                raise SchemaError("%s: component '%s' appears twice%s" % (in_list(list_name), name, also))
            if role["generated"] and source.origin[name] is None:
                raise SchemaError("%s: '%s' is external; this list holds generated components only"
                                  % (in_list(list_name), name))
            if role.get("own") and name not in source.own:
                raise SchemaError("%s: component '%s' is not of this schema; a component is savable where it "
                                  "is generated" % (in_list(list_name), name))
            seen[name] = schema_file
            entry["cpp"] = source.cpp[name]
            entries.append(entry)
        layered = [i for i, e in enumerate(entries) if "save_layer" in e]
        if len(layered) > 1:
            raise SchemaError("%s: only one entry holds the scope's save_layer" % in_list(list_name))
        if layered and layered[0] != 0:
            raise SchemaError("%s, component '%s': the entry holding the scope's save_layer comes first"
                              % (in_list(list_name), entries[layered[0]]["name"]))
        lists[list_name] = {"entries": entries, "names": [e["name"] for e in entries]}
    return lists


def check_required_lists(lists, comps, base, schema_file, extensible):
    """Every generated component is in each required list, over the chain."""
    if lists is None:
        return
    chain = [(c["name"], schema_file) for c in comps]
    if base:
        chain = [(c["name"], c["file"]) for c in base["all_components"]] + chain
    for list_name, role in LIST_ROLES.items():
        if not role["required"]:
            continue
        names = set(lists.get(list_name, {}).get("names", []))
        if base:
            names |= set(base["chain_lists"].get(list_name, []))
        for name, origin in chain:
            if name in names:
                continue
            if extensible and origin == schema_file:
                continue  # a schema extending this one registers it
            where_from = "" if origin == schema_file else " (of %s)" % os.path.basename(origin)
            raise SchemaError("%s: component '%s'%s is missing" % (in_list(list_name), name, where_from))


def apply_savable_list(lists, comps):
    """Savable-ness comes from the savable list; the save form from the fields."""
    if lists is None or "savable" not in lists:
        return
    by_name = {c["name"]: c for c in comps}
    for entry in lists["savable"]["entries"]:
        c = by_name[entry["name"]]
        if not c["has_save"]:
            raise SchemaError("%s: component '%s' has no save form (\"save_form\")"
                              % (in_list("savable"), c["name"]))
        for key in ("save_name", "save_version"):
            if key in entry and key in c["declared"] and c[key] != entry[key]:
                raise SchemaError("%s, component '%s': %s %r differs from the component's %r"
                                  % (in_list("savable"), c["name"], key, entry[key], c[key]))
            if key in entry:
                c[key] = entry[key]
        c["savable"] = True


def load_base(path, schema_path, seen):
    """The schema that this one extends, parsed, with its own chain."""
    base_path = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(schema_path)), path))
    if base_path in seen:
        raise SchemaError("\"extends\" loops back to %s" % os.path.basename(base_path))
    try:
        with open(base_path, encoding="utf-8") as fh:
            base_doc = json.load(fh)
    except (OSError, ValueError) as exc:
        raise SchemaError("cannot read the schema it extends, %s: %s" % (path, exc))
    try:
        return parse_schema(base_doc, base_path, seen | {base_path})
    except SchemaError as exc:
        raise SchemaError("in the schema it extends, %s: %s" % (os.path.basename(base_path), exc))


# ---------------------------------------------------------------------------
# Emission.
# ---------------------------------------------------------------------------

class Out:
    def __init__(self):
        self.lines = []

    def __call__(self, text=""):
        self.lines.append(text)

    def text(self):
        return "\n".join(self.lines) + "\n"


def codec_alias(f):
    return "%sKind" % f.name


PACKED = "::halvern::api::multiplayer::PackedField"


def load(f, member, obj=""):
    """An expression of the field's stored value (a copy when packed)."""
    return "%s%s%s" % (obj, member, ".Load()" if f.packed else "")


def modify(f, member, stmt):
    """A statement running stmt(ref) on the stored value: in place, or on a
    copy that is stored back when the member is packed."""
    if f.packed:
        return "%s.Modify([&](%s& stored) { %s });" % (member, f.storage, stmt("stored"))
    return stmt(member)


def declare(f, member):
    if f.packed:
        return "%s<%s> %s{};" % (PACKED, f.storage, member)
    return "%s %s{};" % (f.storage, member)


def saved_records(schema):
    """The records with a save form: those that declare one ("save_form") and
    those a save form writes, reached from a saved field of a component with
    a save form, directly or through other records."""
    doc = schema["doc"]
    raw_records = {r["name"]: r for r in doc.get("records", [])}
    saved_components = {c["name"] for c in schema["comps"] if c["has_save"]}

    def referenced(raw_fields):
        found = set()

        def walk(x):
            if isinstance(x, dict):
                if x.get("type") in raw_records:
                    found.add(x["type"])
                for v in x.values():
                    walk(v)
            elif isinstance(x, list):
                for v in x:
                    walk(v)
        for raw in raw_fields:
            if raw.get("save", True):
                walk(raw)
        return found

    pending = {name for name, raw in raw_records.items() if "save_form" in raw}
    for raw in doc.get("components", []):
        if raw.get("name") in saved_components:
            pending |= referenced(raw.get("fields", []))
    saved = set()
    while pending:
        name = pending.pop()
        if name not in saved:
            saved.add(name)
            pending |= referenced(raw_records[name].get("fields", []))
    return saved


def emit_record(o, rec, prefix, has_save):
    name = rec["name"]
    fields = rec["fields"]
    o("// Value record %s." % name)
    o("struct %s {" % name)
    o("  static constexpr std::string_view kTypeName = \"%s\";" % name)
    o("  static constexpr std::string_view kFullTypeName = \"%s.%s\";" % (prefix, name))
    o("  static constexpr ::halvern::TypeKind kTypeKind = ::halvern::TypeKind::Other;")
    o("  static constexpr int kMinWireSize = %s;" % " + ".join("%s::kMinWireSize" % f.codec for f in fields))
    for f in fields:
        o("  %s" % declare(f, f.name))
    o()
    o("  friend bool operator==(const %s& a, const %s& b) noexcept {" % (name, name))
    o("    return %s;" % " && ".join("::halvern::native::detail::ElementEquals(%s, %s)" % (load(f, f.name, "a."), load(f, f.name, "b.")) for f in fields))
    o("  }")
    o("  // False when a float member is not finite (refused from clients).")
    o("  bool IsAcceptable() const noexcept {")
    o("    return %s;" % " && ".join("%s::Acceptable(%s)" % (f.codec, load(f, f.name)) for f in fields))
    o("  }")
    o("  void Serialize(::halvern::transport::NetDataWriter& writer) const {")
    for f in fields:
        o("    %s::Write(writer, %s);" % (f.codec, load(f, f.name)))
    o("  }")
    o("  void Deserialize(::halvern::transport::NetDataReader& reader) {")
    for f in fields:
        o("    %s" % modify(f, f.name, lambda m, f=f: "%s::Read(reader, %s);" % (f.codec, m)))
    o("  }")
    if not has_save:
        # No save form writes this record, so it has none of its own.
        o("};")
        emit_size_checks(o, name, rec["size"], rec["pack"])
        o()
        return
    o("  void WriteSave(::halvern::api::saves::ISaveWriter& writer, ::halvern::api::saves::ISaveWriteContext& context) const {")
    o("    writer.BeginObject();")
    for f in fields:
        if not f.save:
            continue
        o("    writer.Name(\"%s\");" % f.save_name)
        o("    %s::WriteSave(writer, context, %s);" % (f.codec, load(f, f.name)))
    o("    writer.EndObject();")
    o("  }")
    o("  void ReadSave(::halvern::api::saves::ISaveReader& reader, ::halvern::api::saves::ISaveLoadContext& context) {")
    # A missing key leaves its field as it was, unless the field is reset first.
    for f in fields:
        if f.save_default is not None:
            o("    %s = %s;" % (f.name, fmt_float(f.save_default) if f.float_kind else str(f.save_default)))
        elif f.save_reset:
            o("    %s = %s{};" % (f.name, f.storage))
    o("    reader.BeginObject();")
    for f in fields:
        if not f.save:
            continue
        if f.save_required:
            o("    reader.Name(\"%s\");" % f.save_name)
            o("    %s" % modify(f, f.name, lambda m, f=f: "%s::ReadSave(reader, context, %s);" % (f.codec, m)))
        else:
            o("    if (reader.TryName(\"%s\")) %s"
              % (f.save_name, modify(f, f.name, lambda m, f=f: "%s::ReadSave(reader, context, %s);" % (f.codec, m))))
    o("    reader.EndObject();")
    o("  }")
    o("};")
    emit_size_checks(o, name, rec["size"], rec["pack"])
    o()


def component_flags(c):
    flags = ["::halvern::kTypeFlagNetworked"]
    if c["savable"]:
        flags.append("::halvern::kTypeFlagSavable")
    if c["index"]:
        flags.append("::halvern::kTypeFlagIndexed")
    if c["server_authoritative"]:
        flags.append("::halvern::kTypeFlagServerAuthoritative")
    if c["interned"]:
        flags.append("::halvern::kTypeFlagInterned")
    return flags


def cpp_bool(value):
    return "true" if value else "false"


def field_bit(f):
    return "static_cast<Mask>(Mask{1} << %d)" % f.index


def emit_descriptor(o, c, prefix):
    """The self-description: names, kind, flags, delivery, mask type."""
    name = c["name"]
    n = len(c["fields"])
    o("  static constexpr std::string_view kTypeName = \"%s\";" % name)
    o("  static constexpr std::string_view kFullTypeName = \"%s.%s\";" % (prefix, name))
    o("  static constexpr ::halvern::TypeKind kTypeKind = ::halvern::TypeKind::Component;")
    o("  static constexpr std::uint32_t kTypeFlags = %s;" % " | ".join(component_flags(c)))
    o("  static constexpr int kFieldCount = %d;" % n)
    o("  static constexpr ::halvern::api::multiplayer::ComponentDelivery kDelivery = ::halvern::api::multiplayer::ComponentDelivery::%s;" % c["delivery"])
    o("  static constexpr bool kServerAuthoritative = %s;" % cpp_bool(c["server_authoritative"]))
    if c["notes_changed_rows"]:
        o("  static constexpr bool kNotesChangedRows = true;")
    o("  static constexpr bool kInterned = %s;" % cpp_bool(c["interned"]))
    o("  static constexpr bool kSavable = %s;" % cpp_bool(c["savable"]))
    o("  static constexpr bool kHasSaveForm = %s;" % cpp_bool(c["has_save"]))
    o("  static constexpr bool kHasContainers = %s;" % cpp_bool(c["containers"]))
    o("  using Mask = %s;" % c["mask"])
    o("  static constexpr Mask kAllFields = static_cast<Mask>(0x%XULL);" % ((1 << n) - 1))
    o()


def emit_change_record(o, c, prefix):
    """The nested change record: one 4-byte stamp per field."""
    name = c["name"]
    o("  // One stamp per field: the observed time of the last accepted tracked write.")
    o("  struct ChangeComponent {")
    o("    static constexpr std::string_view kTypeName = \"%s.ChangeComponent\";" % name)
    o("    static constexpr std::string_view kFullTypeName = \"%s.%s+ChangeComponent\";" % (prefix, name))
    o("    static constexpr ::halvern::TypeKind kTypeKind = ::halvern::TypeKind::ChangeRecord;")
    for f in c["fields"]:
        o("    std::uint32_t %sLastChanged = 0;" % f.name)
    o("  };")
    o()
    o("  struct Fields;")
    o()


def emit_codec_aliases(o, c):
    for f in c["fields"]:
        o("  using %s = %s;" % (codec_alias(f), f.codec))
    o()


def emit_construction(o, c):
    """Constructors, Init and the change-record type."""
    name = c["name"]
    fields = c["fields"]
    if c["constructor"] != "none":
        o("  %s() = default;" % name)
    if c["constructor"] == "fields":
        params = ", ".join("const %s& %s" % (f.value, lower_first(f.name)) for f in fields)
        o("  %s%s(%s) {" % ("explicit " if len(fields) == 1 else "", name, params))
        for f in fields:
            o("    %s" % modify(f, f.member, lambda m, f=f: "%s::Store(%s, %s);" % (codec_alias(f), m, lower_first(f.name))))
        o("  }")
    if c["constructor"] == "allocator":
        o("  // The containers come from the constructor, not from Init.")
        o("  explicit %s(::halvern::native::AllocatorKind allocator) {" % name)
        for f in c["containers"]:
            o("    %s::Create(%s, allocator, %d);" % (codec_alias(f), f.member, f.capacity))
        o("  }")
    elif c["containers"]:
        o("  // Creates every container empty with its initial capacity.")
        o("  void Init(::halvern::native::AllocatorKind allocator) {")
        for f in c["containers"]:
            o("    %s::Create(%s, allocator, %d);" % (codec_alias(f), f.member, f.capacity))
        o("  }")
    o("  static const ::halvern::TypeDescriptor& GetChangeComponent() noexcept {")
    o("    return ::halvern::DescriptorOf<ChangeComponent>();")
    o("  }")
    o()


def emit_list_accessors(o, f):
    F, A, bit = f.name, codec_alias(f), field_bit(f)
    o("  %s::Element Get%s(std::int32_t index) const { return %s::At(%s, index); }" % (A, F, A, f.member))
    o("  void Set%s(std::int32_t index, const %s::Element& value) {" % (F, A))
    o("    if (%s::SetAt(%s, index, value)) Mark(%s);" % (A, f.member, bit))
    o("  }")
    o("  bool Contains%s(const %s::Element& value) const { return %s::Contains(%s, value); }"
      % (F, A, A, f.member))
    o("  void Add%s(const %s::Element& value) {" % (F, A))
    o("    %s::Add(%s, value);" % (A, f.member))
    o("    Mark(%s);" % bit)
    o("  }")
    o("  void Insert%s(std::int32_t index, const %s::Element& value) {" % (F, A))
    o("    %s::Insert(%s, index, value);" % (A, f.member))
    o("    Mark(%s);" % bit)
    o("  }")
    o("  %s::Element RemoveAt%s(std::int32_t index) {" % (A, F))
    o("    auto removed = %s::RemoveAt(%s, index);" % (A, f.member))
    o("    Mark(%s);" % bit)
    o("    return removed;")
    o("  }")
    o("  void Clear%s() {" % F)
    o("    %s::Clear(%s);" % (A, f.member))
    o("    Mark(%s);" % bit)
    o("  }")


def emit_dict_accessors(o, f):
    F, A, bit = f.name, codec_alias(f), field_bit(f)
    o("  %s::Value Get%s(const %s::Key& key) const { return %s::Get(%s, key); }" % (A, F, A, A, f.member))
    o("  void Set%s(const %s::Key& key, const %s::Value& value) {" % (F, A, A))
    o("    if (%s::Set(%s, key, value)) Mark(%s);" % (A, f.member, bit))
    o("  }")
    o("  bool Contains%sKey(const %s::Key& key) const { return %s::ContainsKey(%s, key); }"
      % (F, A, A, f.member))
    o("  bool Contains%s(const %s::Key& key, const %s::Value& value) const {" % (F, A, A))
    o("    return %s::Contains(%s, key, value);" % (A, f.member))
    o("  }")
    o("  bool TryGet%sValue(const %s::Key& key, %s::Value& value) const {" % (F, A, A))
    o("    return %s::TryGetValue(%s, key, value);" % (A, f.member))
    o("  }")
    o("  bool Add%s(const %s::Key& key, const %s::Value& value) {" % (F, A, A))
    o("    const bool added = %s::Add(%s, key, value);" % (A, f.member))
    o("    Mark(%s);" % bit)
    o("    return added;")
    o("  }")
    o("  void Clear%s() {" % F)
    o("    %s::Clear(%s);" % (A, f.member))
    o("    Mark(%s);" % bit)
    o("  }")
    o("  bool Remove%s(const %s::Key& key) {" % (F, A))
    o("    const bool removed = %s::Remove(%s, key);" % (A, f.member))
    o("    Mark(%s);" % bit)
    o("    return removed;")
    o("  }")


def emit_field_members(o, f):
    """One field's members: dirty test, getter, setters, API setter, stamp."""
    F, A, bit = f.name, codec_alias(f), field_bit(f)
    o("  // %s (bit %d)" % (F, f.index))
    o("  bool Is%sDirty() const noexcept { return (dirty_mask_ & %s) != 0; }" % (F, bit))
    o("  void Set%sDirty() noexcept { Mark(%s); }" % (F, bit))
    if f.container:
        o("  const %s& Get%s() const { return %s::Require(%s); }" % (f.storage, F, A, f.member))
        o("  %s& Get%s() { return %s::Require(%s); }" % (f.storage, F, A, f.member))
        o("  void Set%s(const %s& value) {" % (F, f.storage))
        o("    if (!%s::Changed(%s, value)) return;" % (A, f.member))
        o("    %s::Store(%s, value);" % (A, f.member))
        o("    Mark(%s);" % bit)
        o("  }")
        o("  std::int32_t %sCount() const { return %s::Count(%s); }" % (F, A, f.member))
        if f.kind == "list":
            emit_list_accessors(o, f)
        else:
            emit_dict_accessors(o, f)
        o("  void %s_SetFromApi(const %s& value, std::int32_t id) {" % (F, f.storage))
    else:
        o("  %s %s() const noexcept { return %s::Get(%s); }" % (f.value, F, A, load(f, f.member)))
        o("  void Set%s(const %s& value) {" % (F, f.value))
        o("    if (!%s::Changed(%s, value)) return;" % (A, load(f, f.member)))
        o("    %s" % modify(f, f.member, lambda m: "%s::Store(%s, value);" % (A, m)))
        o("    Mark(%s);" % bit)
        o("  }")
        o("  void %s_SetFromApi(const %s& value, std::int32_t id) {" % (F, f.value))
    o("    if (%s::Changed(%s, value)) {" % (A, load(f, f.member)))
    o("      %s" % modify(f, f.member, lambda m: "%s::Store(%s, value);" % (A, m)))
    o("      MarkFromApi(%s);" % bit)
    o("    }")
    o("    %sNotifyChanged(id);" % F)
    o("  }")
    o("  void %sNotifyChanged(std::int32_t id) {" % F)
    o("    ::halvern::api::multiplayer::detail::StampField<ChangeComponent, &ChangeComponent::%sLastChanged>(id);" % F)
    o("  }")
    o()


def emit_api_mask_members(o, c):
    o("  void ClearApiFlag() noexcept { api_mask_ = 0; }")
    o("  void ClearApiFlag(int bit) noexcept {")
    o("    api_mask_ &= static_cast<Mask>(~::halvern::api::multiplayer::detail::MaskBit<Mask>(bit));")
    o("  }")
    o("  bool ChangedFromApi() const noexcept { return api_mask_ != 0; }")
    o("  void MarkChangedFromApi() noexcept { api_mask_ = dirty_mask_; }")
    o("  void MarkAllChangedFromApi() noexcept { api_mask_ = kAllFields; }")
    o("  Mask DirtyMask() const noexcept { return dirty_mask_; }")
    o("  Mask ApiMask() const noexcept { return api_mask_; }")
    o()


def emit_full_form(o, c):
    o("  // Full form: every field in order, no mask.")
    o("  void Serialize(::halvern::transport::NetDataWriter& writer) const {")
    for f in c["fields"]:
        o("    %s::Write(writer, %s);" % (codec_alias(f), load(f, f.member)))
    o("  }")


def emit_delta_form(o, c):
    o("  // Delta form: the dirty mask in its full width, then the flagged fields.")
    o("  void WriteDelta(::halvern::transport::NetDataWriter& writer) const {")
    o("    const Mask mask = dirty_mask_;")
    o("    writer.Put(mask);")
    for f in c["fields"]:
        o("    if (mask & static_cast<Mask>(Mask{1} << %d)) %s::Write(writer, %s);" % (f.index, codec_alias(f), load(f, f.member)))
    o("  }")


class ReadEmitter:
    """The four read paths (full and delta, untracked and tracked).

    Path numbers: 0 Deserialize, 1 DeserializeTracking, 2 ReadDelta,
    3 ReadDeltaTracking. Every container field has its own per-thread
    scratch per path, and the tracked paths one more for dropped values."""

    def __init__(self, o, c):
        self.o = o
        self.c = c
        self.k = len(c["containers"])
        self.cont_pos = {f.name: i for i, f in enumerate(c["containers"])}

    def scratch_index(self, path, f, branch):
        # Deserialize: k, DeserializeTracking: 2k, ReadDelta: k, ReadDeltaTracking: 2k.
        i, k = self.cont_pos[f.name], self.k
        if path == 0:
            return i
        if path == 1:
            return k + 2 * i + branch
        if path == 2:
            return 3 * k + i
        return 4 * k + 2 * i + branch

    def guard(self, f, var):
        # Only what a save writes must be finite: a client's NaN or infinity
        # there is refused, since the save writer would refuse it later. A
        # hand-written save form may write any field.
        c = self.c
        saved = f.save if c["save_form"] == "generated" else True
        if c["savable"] and saved and (f.float_kind or f.kind in ("record", "list", "dict")):
            return "if (%s::Acceptable(%s)) " % (codec_alias(f), var)
        return ""

    def scratch(self, pad, path, f, branch):
        self.o("%s  auto& scratch = ::halvern::api::multiplayer::detail::Scratch<%s, %d, %s>();"
               % (pad, self.c["name"], self.scratch_index(path, f, branch), f.storage))

    def apply(self, f, path, pad):
        """Reads one value and applies it through the plain setter."""
        o, A = self.o, codec_alias(f)
        if f.container:
            self.scratch(pad, path, f, 0)
            o("%s  %s::Read(reader, scratch);" % (pad, A))
            o("%s  %sSet%s(scratch);" % (pad, self.guard(f, "scratch"), f.name))
        else:
            o("%s  %s value{};" % (pad, f.value))
            o("%s  %s::Read(reader, value);" % (pad, A))
            o("%s  %sSet%s(value);" % (pad, self.guard(f, "value"), f.name))

    def plain_read(self, f, path, indent):
        pad = " " * indent
        self.o("%s{" % pad)
        self.apply(f, path, pad)
        self.o("%s}" % pad)

    def tracked_read(self, f, path, indent):
        o, A = self.o, codec_alias(f)
        pad = " " * indent
        o("%sif (::halvern::api::multiplayer::detail::IsStale<ChangeComponent, &ChangeComponent::%sLastChanged>(id)) {" % (pad, f.name))
        if f.container:
            self.scratch(pad, path, f, 1)
            o("%s  %s::Read(reader, scratch);" % (pad, A))
        else:
            o("%s  %s dropped{};" % (pad, f.value))
            o("%s  %s::Read(reader, dropped);" % (pad, A))
        o("%s} else {" % pad)
        self.apply(f, path, pad)
        o("%s  ::halvern::api::multiplayer::detail::StampField<ChangeComponent, &ChangeComponent::%sLastChanged>(id);" % (pad, f.name))
        o("%s}" % pad)

    def emit(self):
        o, fields = self.o, self.c["fields"]
        o("  void Deserialize(::halvern::transport::NetDataReader& reader) {")
        for f in fields:
            self.plain_read(f, 0, 4)
        o("  }")
        o("  void DeserializeTracking(::halvern::transport::NetDataReader& reader, std::int32_t id) {")
        for f in fields:
            self.tracked_read(f, 1, 4)
        o("  }")
        o("  void ReadDelta(::halvern::transport::NetDataReader& reader) {")
        o("    const Mask mask = reader.GetRaw<Mask>();")
        for f in fields:
            o("    if (mask & static_cast<Mask>(Mask{1} << %d))" % f.index)
            self.plain_read(f, 2, 6)
        o("  }")
        o("  void ReadDeltaTracking(::halvern::transport::NetDataReader& reader, std::int32_t id) {")
        o("    const Mask mask = reader.GetRaw<Mask>();")
        for f in fields:
            o("    if (mask & static_cast<Mask>(Mask{1} << %d)) {" % f.index)
            self.tracked_read(f, 3, 6)
            o("    }")
        o("  }")
        o()


def emit_dirty_members(o, c):
    o("  void ClearDirty() noexcept { dirty_mask_ = 0; }")
    o("  bool IsDirty() const noexcept { return dirty_mask_ != 0; }")
    o("  void ClearDirty(int bit) noexcept {")
    o("    dirty_mask_ &= static_cast<Mask>(~::halvern::api::multiplayer::detail::MaskBit<Mask>(bit));")
    o("  }")


def emit_assign_dispose(o, c):
    o("  // Every field through its plain setter; the other record's masks are not copied.")
    o("  void Assign(const %s& other) {" % c["name"])
    for f in c["fields"]:
        if f.container:
            o("    Set%s(other.%s);" % (f.name, f.member))
        else:
            o("    Set%s(%s::Get(%s));" % (f.name, codec_alias(f), load(f, f.member, "other.")))
    o("  }")
    if c["containers"]:
        o("  // Frees every container that was created, then throws for the first")
        o("  // one never created (a value decoded part way leaks nothing).")
        o("  void Dispose() {")
        for f in c["containers"]:
            o("    const bool %s_created = %s::DisposeIfCreated(%s);" % (snake(f.name), codec_alias(f), f.member))
        for f in c["containers"]:
            o("    if (!%s_created) %s::Require(%s);" % (snake(f.name), codec_alias(f), f.member))
        o("  }")
        o("  // Frees the containers that were created and skips the others: the")
        o("  // store's release of a value it owns (a zero value has none created).")
        o("  void DisposeIfCreated() {")
        for f in c["containers"]:
            o("    %s::DisposeIfCreated(%s);" % (codec_alias(f), f.member))
        o("  }")


def emit_save_form(o, c):
    if not c["has_save"]:
        return
    fields = c["fields"]
    o()
    o("  static constexpr std::string_view kSaveName = \"%s\";" % c["save_name"])
    o("  static constexpr std::uint16_t kSaveVersion = %d;" % c["save_version"])
    o("  std::string_view SaveName() const noexcept { return kSaveName; }")
    o("  std::uint16_t SaveVersion() const noexcept { return kSaveVersion; }")
    if c["save_form"] == "custom":
        o("  // Hand-written save form (see the component's own source file).")
        o("  void WriteSave(::halvern::api::saves::ISaveWriter& writer, ::halvern::api::saves::ISaveWriteContext& context) const;")
        o("  void ReadSave(::halvern::api::saves::ISaveReader& reader, ::halvern::api::saves::ISaveLoadContext& context);")
        return
    o("  void WriteSave(::halvern::api::saves::ISaveWriter& writer, ::halvern::api::saves::ISaveWriteContext& context) const {")
    o("    writer.BeginObject();")
    for f in fields:
        if not f.save:
            continue
        o("    writer.Name(\"%s\");" % f.save_name)
        o("    %s::WriteSave(writer, context, %s);" % (codec_alias(f), load(f, f.member)))
    o("    writer.EndObject();")
    o("  }")
    o("  // Stores straight into the fields: a restored component is clean.")
    o("  void ReadSave(::halvern::api::saves::ISaveReader& reader, ::halvern::api::saves::ISaveLoadContext& context) {")
    o("    reader.BeginObject();")
    for f in fields:
        if not f.save:
            continue
        if f.container:
            o("    if (reader.TryName(\"%s\")) %s::ReadSave(reader, context, %s::Require(%s));"
              % (f.save_name, codec_alias(f), codec_alias(f), f.member))
        else:
            o("    if (reader.TryName(\"%s\")) %s"
              % (f.save_name, modify(f, f.member, lambda m, f=f: "%s::ReadSave(reader, context, %s);" % (codec_alias(f), m))))
    o("    reader.EndObject();")
    o("  }")


def emit_hooks(o, c):
    """Hand-written member declarations and the value-index getter."""
    if c["extra_members"]:
        o()
        o("  // Hand-written members (see the component's own source file).")
        for decl in c["extra_members"]:
            o("  %s" % decl.strip())
    if c["index"]:
        f = next(x for x in c["fields"] if x.name == c["index"])
        o()
        o("  using IndexedValue = %s;" % f.value)
        o("  IndexedValue GetIndexedValue() const noexcept { return %s::Get(%s); }" % (codec_alias(f), load(f, f.member)))


def emit_record_layout(o, c):
    """The private part: the marking helper and the stored members in order."""
    o()
    o(" private:")
    # Mark: a plain setter (an API change when the write context says so);
    # MarkFromApi: a _SetFromApi setter.
    for marker, api in (("Mark", "if (::halvern::api::multiplayer::ComponentWriteContext::CurrentRef().FromApi) "
                                 "api_mask_ |= bit;"),
                        ("MarkFromApi", "api_mask_ |= bit;")):
        o("  void %s(Mask bit) noexcept {" % marker)
        o("    dirty_mask_ |= bit;")
        o("    %s" % api)
        if c["notes_changed_rows"]:
            o("    ::kelpie::engine::ecs::ChangedRowLog<%s>::Note(this);" % c["name"])
        o("  }")
    o()
    by_name = {f.name: f for f in c["fields"]}
    for entry in c["record_order"]:
        if entry == "$masks" and c["pack"]:
            o("  %s<Mask> dirty_mask_{};" % PACKED)
            o("  %s<Mask> api_mask_{};" % PACKED)
        elif entry == "$masks":
            o("  Mask dirty_mask_ = 0;")
            o("  Mask api_mask_ = 0;")
        else:
            f = by_name[entry]
            o("  %s" % declare(f, f.member))


def emit_size_checks(o, name, size, packed):
    """Mods read the store's arrays raw: the layout is part of the contract."""
    o("static_assert(std::is_trivially_copyable_v<%s>);" % name)
    if packed:
        o("static_assert(alignof(%s) == 1, \"%s is packed\");" % (name, name))
    if size is not None:
        o("static_assert(sizeof(%s) == %d, \"%s: the layout gives %d bytes\");" % (name, size, name, size))


def emit_layout_checks(o, c):
    name = c["name"]
    emit_size_checks(o, name, c["size"], c["pack"])
    change = "%s::ChangeComponent" % name
    if c["change_size"] is not None:
        o("static_assert(sizeof(%s) == %d, \"%s: the layout gives %d bytes\");"
          % (change, c["change_size"], change, c["change_size"]))
    else:
        o("static_assert(sizeof(%s) == %d, \"one 4-byte stamp per field\");" % (change, 4 * len(c["fields"])))
    o()


def emit_field_table(o, c):
    """Per-field access without naming the members."""
    name = c["name"]
    o("// Field table of %s: per-field access without naming the members." % name)
    o("struct %s::Fields {" % name)
    for f in c["fields"]:
        A = "%s::%s" % (name, codec_alias(f))
        vt = f.storage if f.container else f.value
        o("  static constexpr ::halvern::api::mapping::data::Field<%s, %s> %s{" % (name, vt, f.name))
        o("      %d," % f.index)
        o("      [](const %s& c) -> %s { return %s; }," % (name, vt, ("c.%s" % f.member) if f.container else "%s::Get(%s)" % (A, load(f, f.member, "c."))))
        o("      [](%s& c, const %s& v) { c.Set%s(v); }," % (name, vt, f.name))
        o("      [](%s& c, const %s& v, std::int32_t id) { c.%s_SetFromApi(v, id); }," % (name, vt, f.name))
        o("      [](const %s& c) { return (c.api_mask_ & static_cast<%s::Mask>(%s::Mask{1} << %d)) != 0; }};"
          % (name, name, name, f.index))
    o("};")
    o()


def emit_component(o, c, prefix):
    """One component: the struct with every generated member group, its
    layout checks and its field table."""
    o("struct %s {" % c["name"])
    emit_descriptor(o, c, prefix)
    emit_change_record(o, c, prefix)
    emit_codec_aliases(o, c)
    emit_construction(o, c)
    for f in c["fields"]:
        emit_field_members(o, f)
    emit_api_mask_members(o, c)
    emit_full_form(o, c)
    emit_delta_form(o, c)
    ReadEmitter(o, c).emit()
    emit_dirty_members(o, c)
    emit_assign_dispose(o, c)
    emit_save_form(o, c)
    emit_hooks(o, c)
    emit_record_layout(o, c)
    o("};")
    emit_layout_checks(o, c)
    emit_field_table(o, c)


def emit_lists(o, schema):
    """One TypeList per registration list, and the extra data of its entries
    as constexpr arrays in the same order."""
    lists = schema["lists"]
    if lists is None:
        return
    doc = schema["doc"]
    o("// Registration lists. Their order is protocol: networked ids, the store's")
    o("// struct indexes and the senders' order follow it.")
    o("struct %s {" % doc["lists_name"])
    for list_name, lst in lists.items():
        type_name = LIST_TYPE_NAMES[list_name]
        entries = lst["entries"]
        o("  using %s = ::halvern::TypeList<%s>;" % (type_name, ", ".join(e["cpp"] for e in entries)))
        if list_name == "savable":
            by_name = {c["name"]: c for c in schema["comps"]}
            o("  static constexpr std::array<std::string_view, %d> kSavableSaveNames{%s};"
              % (len(entries), ", ".join("\"%s\"" % by_name[e["name"]]["save_name"] for e in entries)))
            o("  static constexpr std::array<std::uint16_t, %d> kSavableSaveVersions{%s};"
              % (len(entries), ", ".join(str(by_name[e["name"]]["save_version"]) for e in entries)))
        if list_name in SCOPE_LISTS:
            layers = [e for e in entries if "save_layer" in e]
            if layers:
                o("  // The %s scope's SaveLayer, held by %s." % (list_name, layers[0]["name"]))
                o("  static constexpr std::int32_t k%sSaveLayer = %d;" % (type_name, layers[0]["save_layer"]))
    o("};")
    o()


def emit(schema, schema_path):
    doc, records, comps = schema["doc"], schema["records"], schema["comps"]
    o = Out()
    o("// Generated by tools/gen_components.py from %s. Do not edit." % os.path.basename(schema_path))
    o("#pragma once")
    if schema["lists"] is not None:
        o("#include <array>")
    o("#include <cstdint>")
    o("#include <string_view>")
    o("#include <type_traits>")
    o()
    o("#include \"halvern/native/TypeDescriptor.hpp\"")
    o("#include \"halvern/replication/ComponentSupport.hpp\"")
    if any(c["notes_changed_rows"] for c in comps):
        o("#include \"kelpie/ecs/ChangedRowLog.hpp\"")
    if schema["base"] is not None:
        o("#include \"%s\"" % schema["base"]["header"])
    for inc in doc.get("includes", []):
        o("#include \"%s\"" % inc)
    o()
    o("namespace %s {" % doc["namespace"])
    o()
    o("using namespace ::halvern::api::multiplayer::codecs;")
    o()
    prefix = doc["full_name_prefix"]
    saved = saved_records(schema)
    for rec in records:
        emit_record(o, rec, prefix, rec["name"] in saved)
    for c in comps:
        emit_component(o, c, prefix)
    o("// Every component of this schema in declaration order, for per-type code.")
    o("using %s = ::halvern::TypeList<%s>;" % (doc["type_list"], ", ".join(c["name"] for c in comps)))
    o("using %sChangeRecords = ::halvern::TypeList<%s>;"
      % (doc["type_list"], ", ".join("%s::ChangeComponent" % c["name"] for c in comps)))
    o()
    emit_lists(o, schema)
    o("}  // namespace %s" % doc["namespace"])
    return o.text()


def write_depfile(path, out_path, files):
    """Ninja's depfile: the header also depends on the schemas it extends."""
    def esc(p):
        return p.replace("\\", "/").replace(" ", "\\ ")
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("%s: %s\n" % (esc(out_path), " ".join(esc(f) for f in files)))


def main(argv):
    args = argv[1:]
    depfile = None
    if len(args) == 4 and args[0] == "--depfile":
        depfile, args = args[1], args[2:]
    if len(args) != 2:
        sys.stderr.write("usage: gen_components.py [--depfile FILE] SCHEMA.json OUTPUT_HEADER\n")
        return 2
    schema_path, out_path = args
    try:
        with open(schema_path, encoding="utf-8") as fh:
            doc = json.load(fh)
    except (OSError, ValueError) as exc:
        sys.stderr.write("%s: error: cannot read the schema: %s\n" % (schema_path, exc))
        return 1
    try:
        schema = parse_schema(doc, schema_path)
        text = emit(schema, schema_path)
    except SchemaError as exc:
        sys.stderr.write("%s: error: %s\n" % (schema_path, exc))
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    if depfile:
        write_depfile(depfile, out_path, schema["files"])
    # Leave an unchanged header alone so dependants do not rebuild.
    try:
        with open(out_path, encoding="utf-8") as fh:
            if fh.read() == text:
                return 0
    except OSError:
        pass
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as fh:
        fh.write(text)
    os.replace(tmp, out_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
