#include "halvern/mods/AssemblyImage.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "MetadataLayout.hpp"
#include "halvern/mods/HostErrors.hpp"

namespace halvern::relay::server::mods {

using namespace metadata;
using Layout = AssemblyImage::Layout;

namespace {

[[noreturn]] void Bad(const std::string& what) {
  throw BadImageFormatException("Not a valid assembly: " + what + ".");
}

std::uint16_t U16(std::span<const std::uint8_t> b, std::uint64_t at) {
  if (at + 2 > b.size()) Bad("truncated");
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t U32(std::span<const std::uint8_t> b, std::uint64_t at) {
  if (at + 4 > b.size()) Bad("truncated");
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint64_t U64(std::span<const std::uint8_t> b, std::uint64_t at) {
  return U32(b, at) | (static_cast<std::uint64_t>(U32(b, at + 4)) << 32);
}

void ParsePe(Layout& l) {
  const std::span<const std::uint8_t> f = l.file;
  if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z') Bad("no DOS header");
  l.pe_offset = U32(f, 0x3C);
  if (U32(f, l.pe_offset) != 0x00004550u) Bad("no PE signature");
  const std::uint64_t coff = std::uint64_t{l.pe_offset} + 4;
  l.section_count = U16(f, coff + 2);
  const std::uint16_t optional_size = U16(f, coff + 16);
  l.optional_offset = static_cast<std::uint32_t>(coff + 20);
  const std::uint16_t magic = U16(f, l.optional_offset);
  std::uint32_t rva_count_at = 0, directories_at = 0;
  if (magic == 0x10b) {
    rva_count_at = 92;
    directories_at = 96;
  } else if (magic == 0x20b) {
    rva_count_at = 108;
    directories_at = 112;
  } else {
    Bad("unknown optional header");
  }
  const std::uint32_t rva_count = U32(f, std::uint64_t{l.optional_offset} + rva_count_at);
  if (rva_count < 15 || directories_at + std::uint64_t{rva_count} * 8 > optional_size)
    Bad("no CLI header directory");
  l.directories_offset = l.optional_offset + directories_at;
  l.section_table_offset = l.optional_offset + optional_size;
  if (l.section_count == 0 || l.section_count > 96) Bad("bad section count");
  for (std::uint32_t i = 0; i < l.section_count; ++i) {
    const std::uint64_t s = std::uint64_t{l.section_table_offset} + i * 40;
    if (s + 40 > f.size()) Bad("truncated section table");
    l.sections.push_back({U32(f, s + 8), U32(f, s + 12), U32(f, s + 16), U32(f, s + 20)});
    if (std::uint64_t{l.sections.back().raw_ptr} + l.sections.back().raw_size > f.size())
      Bad("section data past the end of the file");
  }
}

}  // namespace

std::uint32_t Layout::RvaToOffset(std::uint32_t rva, std::uint32_t size) const {
  for (const auto& s : sections) {
    if (rva < s.va) continue;
    const std::uint64_t rel = rva - s.va;
    if (rel + size > s.raw_size) continue;
    const std::uint64_t at = std::uint64_t{s.raw_ptr} + rel;
    if (at + size > file.size()) Bad("section data past the end of the file");
    return static_cast<std::uint32_t>(at);
  }
  Bad("address outside every section");
}

std::string_view Layout::String(std::uint32_t index) const {
  if (index == 0) return {};  // always the empty string
  if (index >= strings_size) Bad("string index out of range");
  const char* begin = reinterpret_cast<const char*>(file.data()) + strings_offset + index;
  const char* end = static_cast<const char*>(std::memchr(begin, 0, strings_size - index));
  if (!end) Bad("unterminated string");
  return {begin, static_cast<std::size_t>(end - begin)};
}

std::span<const std::uint8_t> Layout::Blob(std::uint32_t index) const {
  if (index == 0) return {};  // always the empty blob
  if (index >= blob_size) Bad("blob index out of range");
  const std::uint8_t* p = file.data() + blob_offset + index;
  const std::uint32_t left = blob_size - index;
  std::uint32_t length = 0, header = 0;
  if ((p[0] & 0x80) == 0) {
    length = p[0];
    header = 1;
  } else if ((p[0] & 0xC0) == 0x80) {
    if (left < 2) Bad("truncated blob");
    length = ((p[0] & 0x3Fu) << 8) | p[1];
    header = 2;
  } else if ((p[0] & 0xE0) == 0xC0) {
    if (left < 4) Bad("truncated blob");
    length = ((p[0] & 0x1Fu) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
             (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
    header = 4;
  } else {
    Bad("bad blob length");
  }
  if (std::uint64_t{header} + length > left) Bad("truncated blob");
  return {p + header, length};
}

std::uint32_t Layout::IndexWidth(std::uint8_t kind) const {
  if (kind == kStr) return (heap_sizes & 1) ? 4 : 2;
  if (kind == kGuid) return (heap_sizes & 2) ? 4 : 2;
  if (kind == kBlob) return (heap_sizes & 4) ? 4 : 2;
  if (kind == kU16) return 2;
  if (kind == kU32) return 4;
  if (kind >= kCoded) {
    const auto& c = kCodedIndices[kind - kCoded];
    std::uint32_t max_rows = 0;
    for (std::uint8_t i = 0; i < c.count; ++i)
      if (c.tables[i] != kNoTable) max_rows = std::max(max_rows, rows[c.tables[i]]);
    return max_rows < (1u << (16 - c.bits)) ? 2 : 4;
  }
  return rows[kind] < 65536 ? 2 : 4;
}

std::uint32_t Layout::RowSize(std::uint32_t table) const {
  std::uint32_t size = 0;
  for (std::uint8_t c = 0; c < kTables[table].count; ++c) size += IndexWidth(kTables[table].columns[c]);
  return size;
}

std::uint32_t Layout::Cell(std::uint32_t table, std::uint32_t row, std::uint32_t column) const {
  return cells[table][std::size_t{row} * kTables[table].count + column];
}

std::pair<std::uint32_t, std::uint32_t> Layout::Decode(std::uint8_t coded, std::uint32_t value) const {
  const auto& c = kCodedIndices[coded - kCoded];
  const std::uint32_t tag = value & ((1u << c.bits) - 1);
  if (tag >= c.count || c.tables[tag] == kNoTable) Bad("bad coded index");
  return {c.tables[tag], value >> c.bits};
}

namespace {

void ParseMetadata(Layout& l) {
  const std::span<const std::uint8_t> f = l.file;
  const std::uint64_t dir = std::uint64_t{l.directories_offset} + 14 * 8;
  const std::uint32_t cli_rva = U32(f, dir), cli_size = U32(f, dir + 4);
  if (cli_rva == 0 || cli_size < 72) Bad("no CLI header");
  l.cli_offset = l.RvaToOffset(cli_rva, 72);
  const std::uint32_t md_rva = U32(f, l.cli_offset + 8), md_size = U32(f, l.cli_offset + 12);
  if (md_size < 20) Bad("no metadata");
  l.metadata_offset = l.RvaToOffset(md_rva, md_size);
  l.metadata_size = md_size;
  const auto md = f.subspan(l.metadata_offset, md_size);
  if (U32(md, 0) != 0x424A5342u) Bad("no metadata signature");
  const std::uint32_t version_length = U32(md, 12);
  if (version_length > 255 || 16 + std::uint64_t{version_length} + 4 > md.size()) Bad("bad metadata version");
  l.version.assign(md.begin() + 16, md.begin() + 16 + version_length);
  std::uint64_t at = 16 + version_length;
  l.metadata_flags = U16(md, at);
  const std::uint16_t stream_count = U16(md, at + 2);
  at += 4;
  if (stream_count > 16) Bad("too many metadata streams");
  const Layout::Stream* tables = nullptr;
  for (std::uint16_t i = 0; i < stream_count; ++i) {
    Layout::Stream s;
    s.offset = U32(md, at);
    s.size = U32(md, at + 4);
    at += 8;
    std::size_t n = 0;
    while (true) {
      if (at + n >= md.size() || n > 32) Bad("bad stream name");
      if (md[at + n] == 0) break;
      ++n;
    }
    s.name.assign(reinterpret_cast<const char*>(md.data() + at), n);
    at += (n + 4) & ~std::size_t{3};
    if (std::uint64_t{s.offset} + s.size > md.size())
      Bad("stream " + s.name + " past the end of the metadata");
    l.streams.push_back(s);
  }
  for (const auto& s : l.streams) {
    const std::uint32_t offset = l.metadata_offset + s.offset;
    if (s.name == "#Strings") {
      l.strings_offset = offset;
      l.strings_size = s.size;
    } else if (s.name == "#Blob") {
      l.blob_offset = offset;
      l.blob_size = s.size;
    } else if (s.name == "#~" || s.name == "#-") {
      tables = &s;
    }
  }
  if (!tables) Bad("no metadata tables");
  const auto t = md.subspan(tables->offset, tables->size);
  l.tables_major = t.size() > 4 ? t[4] : 0;
  l.tables_minor = t.size() > 5 ? t[5] : 0;
  if (t.size() < 24) Bad("truncated metadata tables");
  l.heap_sizes = t[6];
  l.valid = U64(t, 8);
  l.sorted = U64(t, 16);
  std::uint64_t p = 24;
  for (std::uint32_t i = 0; i < 64; ++i) {
    if (!(l.valid >> i & 1)) continue;
    if (i >= kTableCount) Bad("unknown metadata table " + std::to_string(i));
    l.rows[i] = U32(t, p);
    p += 4;
  }
  if (l.heap_sizes & 0x40) p += 4;
  for (std::uint32_t i = 0; i < kTableCount; ++i) {
    if (l.rows[i] == 0) continue;
    const std::uint32_t row_size = l.RowSize(i);
    if (p + std::uint64_t{row_size} * l.rows[i] > t.size())
      Bad("truncated metadata table " + std::to_string(i));
    auto& cells = l.cells[i];
    cells.reserve(std::size_t{l.rows[i]} * kTables[i].count);
    for (std::uint32_t r = 0; r < l.rows[i]; ++r) {
      for (std::uint8_t c = 0; c < kTables[i].count; ++c) {
        const std::uint32_t w = l.IndexWidth(kTables[i].columns[c]);
        cells.push_back(w == 2 ? U16(t, p) : U32(t, p));
        p += w;
      }
    }
  }
}

AssemblyName NameOfRow(const Layout& l, std::uint32_t table, std::uint32_t row) {
  AssemblyName n;
  if (table == kAssembly) {
    n.Version = {
        static_cast<std::uint16_t>(l.Cell(table, row, 1)), static_cast<std::uint16_t>(l.Cell(table, row, 2)),
        static_cast<std::uint16_t>(l.Cell(table, row, 3)), static_cast<std::uint16_t>(l.Cell(table, row, 4))};
    const auto key = l.Blob(l.Cell(table, row, 6));
    if (!key.empty()) n.PublicKeyToken = PublicKeyTokenOf(key);
    n.Name = std::string(l.String(l.Cell(table, row, 7)));
    n.Culture = std::string(l.String(l.Cell(table, row, 8)));
  } else {
    n.Version = {
        static_cast<std::uint16_t>(l.Cell(table, row, 0)), static_cast<std::uint16_t>(l.Cell(table, row, 1)),
        static_cast<std::uint16_t>(l.Cell(table, row, 2)), static_cast<std::uint16_t>(l.Cell(table, row, 3))};
    const auto key = l.Blob(l.Cell(table, row, 5));
    if (l.Cell(table, row, 4) & 1) {
      if (!key.empty()) n.PublicKeyToken = PublicKeyTokenOf(key);
    } else if (!key.empty()) {
      if (key.size() != 8) Bad("bad public key token");
      n.PublicKeyToken.assign(key.begin(), key.end());
    }
    n.Name = std::string(l.String(l.Cell(table, row, 6)));
    n.Culture = std::string(l.String(l.Cell(table, row, 7)));
  }
  if (n.Name.empty()) Bad("assembly without a name");
  return n;
}

// The 1-based rows of a list column [first, end) of the given parent row.
std::pair<std::uint32_t, std::uint32_t> ListRange(const Layout& l, std::uint32_t table, std::uint32_t row,
                                                  std::uint32_t column, std::uint32_t target) {
  const std::uint32_t first = l.Cell(table, row, column);
  const std::uint32_t end = row + 1 < l.rows[table] ? l.Cell(table, row + 1, column) : l.rows[target] + 1;
  if (first == 0 || first > end || end > l.rows[target] + 1) Bad("bad member list");
  return {first, end};
}

}  // namespace

const MethodDefinition* TypeDefinition::FindMethod(std::string_view name) const noexcept {
  for (const auto& m : Methods)
    if (m.Name == name) return &m;
  return nullptr;
}

const TypeDefinition* AssemblyImage::FindType(std::string_view ns, std::string_view name) const noexcept {
  for (const auto& t : types_)
    if (t.Namespace == ns && t.Name == name) return &t;
  return nullptr;
}

AssemblyImage AssemblyImage::ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw FileNotFoundException("Could not read assembly file '" + path.string() + "'.", path.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Read(std::move(bytes));
}

AssemblyImage AssemblyImage::Read(std::vector<std::uint8_t> bytes) {
  auto layout = std::make_shared<Layout>();
  Layout& l = *layout;
  l.file = std::move(bytes);
  ParsePe(l);
  ParseMetadata(l);
  if (l.rows[kAssembly] != 1) Bad("no assembly manifest");

  AssemblyImage image;
  image.name_ = NameOfRow(l, kAssembly, 0);
  for (std::uint32_t r = 0; r < l.rows[kAssemblyRef]; ++r)
    image.references_.push_back(NameOfRow(l, kAssemblyRef, r));

  // Methods through the pointer table when an unoptimized stream has one.
  auto method_row = [&](std::uint32_t i) {
    if (l.rows[kMethodPtr] == 0) return i;
    if (i == 0 || i > l.rows[kMethodPtr]) Bad("bad method pointer");
    return l.Cell(kMethodPtr, i - 1, 0);
  };
  std::vector<std::uint32_t> owner(l.rows[kMethodDef] + 1, 0);  // 1-based type row per method
  std::vector<bool> nested(l.rows[kTypeDef] + 1, false);
  for (std::uint32_t r = 0; r < l.rows[kNestedClass]; ++r) {
    const std::uint32_t t = l.Cell(kNestedClass, r, 0);
    if (t == 0 || t > l.rows[kTypeDef]) Bad("bad nested class");
    nested[t] = true;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> type_methods;  // method rows per type
  for (std::uint32_t r = 0; r < l.rows[kTypeDef]; ++r) {
    const auto [first, end] = ListRange(l, kTypeDef, r, 5, l.rows[kMethodPtr] ? kMethodPtr : kMethodDef);
    for (std::uint32_t i = first; i < end; ++i) {
      const std::uint32_t m = method_row(i);
      if (m == 0 || m > l.rows[kMethodDef]) Bad("bad method index");
      owner[m] = r + 1;
    }
    type_methods.emplace_back(first, end);
  }
  auto type_name = [&](std::uint32_t table,
                       std::uint32_t row) -> std::pair<std::string_view, std::string_view> {
    if (row == 0 || row > l.rows[table]) Bad("bad type index");
    return {l.String(l.Cell(table, row - 1, 2)), l.String(l.Cell(table, row - 1, 1))};
  };
  std::vector<bool> unmanaged_callers_only(l.rows[kMethodDef] + 1, false);
  for (std::uint32_t r = 0; r < l.rows[kCustomAttribute]; ++r) {
    const auto [parent_table, parent] = l.Decode(kHasCustomAttribute, l.Cell(kCustomAttribute, r, 0));
    const auto [ctor_table, ctor] = l.Decode(kCustomAttributeType, l.Cell(kCustomAttribute, r, 1));
    if (parent_table != kMethodDef || parent == 0 || parent > l.rows[kMethodDef]) continue;
    std::pair<std::string_view, std::string_view> attribute;
    if (ctor_table == kMethodDef) {
      if (ctor == 0 || ctor > l.rows[kMethodDef] || owner[ctor] == 0) Bad("bad attribute constructor");
      attribute = type_name(kTypeDef, owner[ctor]);
    } else {
      if (ctor == 0 || ctor > l.rows[kMemberRef]) Bad("bad attribute constructor");
      const auto [class_table, klass] = l.Decode(kMemberRefParent, l.Cell(kMemberRef, ctor - 1, 0));
      if (class_table != kTypeRef && class_table != kTypeDef) continue;
      attribute = type_name(class_table, klass);
    }
    if (attribute.first == "System.Runtime.InteropServices" &&
        attribute.second == "UnmanagedCallersOnlyAttribute")
      unmanaged_callers_only[parent] = true;
  }
  for (std::uint32_t r = 0; r < l.rows[kTypeDef]; ++r) {
    if (nested[r + 1]) continue;
    TypeDefinition t;
    t.Flags = l.Cell(kTypeDef, r, 0);
    t.Name = std::string(l.String(l.Cell(kTypeDef, r, 1)));
    t.Namespace = std::string(l.String(l.Cell(kTypeDef, r, 2)));
    for (std::uint32_t i = type_methods[r].first; i < type_methods[r].second; ++i) {
      const std::uint32_t m = method_row(i);
      MethodDefinition md;
      md.Flags = static_cast<std::uint16_t>(l.Cell(kMethodDef, m - 1, 2));
      md.Name = std::string(l.String(l.Cell(kMethodDef, m - 1, 3)));
      md.UnmanagedCallersOnly = unmanaged_callers_only[m];
      t.Methods.push_back(std::move(md));
    }
    image.types_.push_back(std::move(t));
  }
  image.layout_ = std::move(layout);
  return image;
}

}  // namespace halvern::relay::server::mods
