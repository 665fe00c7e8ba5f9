// The renamed copy: the metadata is rebuilt (tables re-encoded with the
// index widths the grown heaps need) and placed in a section of its own at
// the end of the image, so that method bodies, resources and field data keep
// their addresses. Headers grow by one file alignment when the new section
// header does not fit.
#include <algorithm>

#include "MetadataLayout.hpp"
#include "halvern/mods/AssemblyImage.hpp"
#include "halvern/mods/HostErrors.hpp"

namespace halvern::relay::server::mods {

using namespace metadata;
using Layout = AssemblyImage::Layout;

namespace {

void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(const std::vector<std::uint8_t>& in, std::size_t at) {
  return in[at] | (in[at + 1] << 8) | (in[at + 2] << 16) | (static_cast<std::uint32_t>(in[at + 3]) << 24);
}
void Append16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Append32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Pad4(std::vector<std::uint8_t>& out) {
  while (out.size() % 4) out.push_back(0);
}
std::uint32_t Align(std::uint64_t v, std::uint32_t a) {
  const std::uint64_t r = a ? (v + a - 1) / a * a : v;
  if (r > 0xFFFFFFFFu) throw BadImageFormatException("Not a valid assembly: image too large.");
  return static_cast<std::uint32_t>(r);
}

struct Heaps {
  std::vector<std::uint8_t> strings;
  std::vector<std::uint8_t> blob;

  std::uint32_t AddString(const std::string& s) {
    if (s.empty()) return 0;
    if (strings.empty()) strings.push_back(0);
    const auto at = static_cast<std::uint32_t>(strings.size());
    strings.insert(strings.end(), s.begin(), s.end());
    strings.push_back(0);
    return at;
  }
  std::uint32_t AddBlob(std::span<const std::uint8_t> b) {
    if (b.empty()) return 0;
    if (blob.empty()) blob.push_back(0);
    const auto at = static_cast<std::uint32_t>(blob.size());
    if (b.size() < 0x80) {
      blob.push_back(static_cast<std::uint8_t>(b.size()));
    } else if (b.size() < 0x4000) {
      blob.push_back(static_cast<std::uint8_t>(0x80 | (b.size() >> 8)));
      blob.push_back(static_cast<std::uint8_t>(b.size()));
    } else {
      Append32(blob, 0);
      blob[at] = static_cast<std::uint8_t>(0xC0 | (b.size() >> 24));
      blob[at + 1] = static_cast<std::uint8_t>(b.size() >> 16);
      blob[at + 2] = static_cast<std::uint8_t>(b.size() >> 8);
      blob[at + 3] = static_cast<std::uint8_t>(b.size());
    }
    blob.insert(blob.end(), b.begin(), b.end());
    return at;
  }
};

void SetIdentity(Layout& l, Heaps& heaps, std::uint32_t table, std::uint32_t row, const AssemblyName& name) {
  auto& c = l.cells[table];
  const std::size_t base = std::size_t{row} * kTables[table].count;
  const std::size_t v = table == kAssembly ? 1 : 0;  // first version column
  c[base + v] = name.Version.Major;
  c[base + v + 1] = name.Version.Minor;
  c[base + v + 2] = name.Version.Build;
  c[base + v + 3] = name.Version.Revision;
  c[base + v + 4] &= ~1u;  // no full public key
  c[base + v + 5] = heaps.AddBlob(name.PublicKeyToken);
  c[base + v + 6] = heaps.AddString(name.Name);
  c[base + v + 7] = heaps.AddString(name.Culture);
}

std::vector<std::uint8_t> EncodeTables(const Layout& l) {
  std::vector<std::uint8_t> out;
  Append32(out, 0);
  out.push_back(l.tables_major);
  out.push_back(l.tables_minor);
  out.push_back(l.heap_sizes);
  out.push_back(1);
  std::uint64_t valid = 0;
  for (std::uint32_t i = 0; i < kTableCount; ++i)
    if (l.rows[i]) valid |= std::uint64_t{1} << i;
  Append32(out, static_cast<std::uint32_t>(valid));
  Append32(out, static_cast<std::uint32_t>(valid >> 32));
  Append32(out, static_cast<std::uint32_t>(l.sorted));
  Append32(out, static_cast<std::uint32_t>(l.sorted >> 32));
  for (std::uint32_t i = 0; i < kTableCount; ++i)
    if (l.rows[i]) Append32(out, l.rows[i]);
  if (l.heap_sizes & 0x40) Append32(out, 0);
  for (std::uint32_t i = 0; i < kTableCount; ++i) {
    std::size_t k = 0;
    for (std::uint32_t r = 0; r < l.rows[i]; ++r) {
      for (std::uint8_t c = 0; c < kTables[i].count; ++c) {
        const std::uint32_t value = l.cells[i][k++];
        if (l.IndexWidth(kTables[i].columns[c]) == 2)
          Append16(out, value);
        else
          Append32(out, value);
      }
    }
  }
  Pad4(out);
  return out;
}

}  // namespace

std::vector<std::uint8_t> AssemblyImage::WriteRenamed(const AssemblyName& new_name,
                                                      const ReferenceTranslator& translate) const {
  if (!new_name.PublicKeyToken.empty())
    throw ArgumentException("A renamed assembly cannot carry a public key token.", "newName");
  if (new_name.Name.empty()) throw ArgumentException("The assembly name is empty.", "newName");
  Layout l = *layout_;
  Heaps heaps;
  heaps.strings.assign(l.file.begin() + l.strings_offset, l.file.begin() + l.strings_offset + l.strings_size);
  heaps.blob.assign(l.file.begin() + l.blob_offset, l.file.begin() + l.blob_offset + l.blob_size);

  SetIdentity(l, heaps, kAssembly, 0, new_name);
  for (std::uint32_t r = 0; r < l.rows[kAssemblyRef]; ++r) {
    if (auto to = translate ? translate(references_[r]) : std::nullopt)
      SetIdentity(l, heaps, kAssemblyRef, r, *to);
  }
  Pad4(heaps.strings);
  Pad4(heaps.blob);
  l.heap_sizes =
      static_cast<std::uint8_t>((l.heap_sizes & ~0x05) | (heaps.strings.size() >= 0x10000 ? 1 : 0) |
                                (heaps.blob.size() >= 0x10000 ? 4 : 0));

  // The metadata root with its streams in their old order.
  const auto tables = EncodeTables(l);
  std::vector<std::uint8_t> md;
  Append32(md, 0x424A5342u);
  Append16(md, 1);
  Append16(md, 1);
  Append32(md, 0);
  Append32(md, static_cast<std::uint32_t>(l.version.size()));
  md.insert(md.end(), l.version.begin(), l.version.end());
  Pad4(md);
  Append16(md, l.metadata_flags);
  Append16(md, static_cast<std::uint32_t>(l.streams.size()));
  std::vector<std::vector<std::uint8_t>> bodies;
  for (const auto& s : l.streams) {
    if (s.name == "#~" || s.name == "#-") {
      bodies.push_back(tables);
    } else if (s.name == "#Strings") {
      bodies.push_back(heaps.strings);
    } else if (s.name == "#Blob") {
      bodies.push_back(heaps.blob);
    } else {
      const auto at = l.file.begin() + l.metadata_offset + s.offset;
      bodies.emplace_back(at, at + s.size);
      Pad4(bodies.back());
    }
  }
  std::size_t header_size = md.size();
  for (const auto& s : l.streams) header_size += 8 + ((s.name.size() + 4) & ~std::size_t{3});
  std::size_t offset = header_size;
  for (std::size_t i = 0; i < l.streams.size(); ++i) {
    Append32(md, static_cast<std::uint32_t>(offset));
    Append32(md, static_cast<std::uint32_t>(bodies[i].size()));
    md.insert(md.end(), l.streams[i].name.begin(), l.streams[i].name.end());
    md.push_back(0);
    Pad4(md);
    offset += bodies[i].size();
  }
  for (const auto& b : bodies) md.insert(md.end(), b.begin(), b.end());

  // The image: headers, old sections, then the new metadata section.
  std::vector<std::uint8_t> out = l.file;
  const std::size_t opt = l.optional_offset;
  const std::uint32_t section_alignment = Get32(out, opt + 32);
  const std::uint32_t file_alignment = Get32(out, opt + 36);
  auto power_of_two = [](std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
  if (!power_of_two(file_alignment) || file_alignment < 512 || file_alignment > 0x10000 ||
      !power_of_two(section_alignment) || section_alignment < file_alignment)
    throw BadImageFormatException("Not a valid assembly: bad section or file alignment.");
  std::uint32_t size_of_headers = Get32(out, opt + 60);
  const std::size_t dirs = l.directories_offset;
  Put32(out, dirs + 4 * 8, 0);  // certificate table: a file range that no longer holds
  Put32(out, dirs + 4 * 8 + 4, 0);
  Put32(out, dirs + 6 * 8, 0);  // debug directory: copies carry no symbols
  Put32(out, dirs + 6 * 8 + 4, 0);
  Put32(out, opt + 64, 0);  // checksum

  std::uint32_t first_va = 0xFFFFFFFFu, first_raw = 0xFFFFFFFFu;
  std::uint64_t image_end = 0;
  for (const auto& s : l.sections) {
    first_va = std::min(first_va, s.va);
    if (s.raw_ptr) first_raw = std::min(first_raw, s.raw_ptr);
    image_end =
        std::max<std::uint64_t>(image_end, std::uint64_t{s.va} + std::max(s.virtual_size, s.raw_size));
  }
  const std::size_t table_end = std::size_t{l.section_table_offset} + l.section_count * 40;
  std::size_t cli = l.cli_offset;  // moves with the sections when the headers grow
  if (table_end > first_raw)
    throw BadImageFormatException("Not a valid assembly: the headers overlap the section data.");
  if (table_end + 40 > std::min<std::size_t>(size_of_headers, first_raw)) {
    const std::uint32_t grown = Align(table_end + 40, file_alignment);
    if (grown > first_va) throw BadImageFormatException("Not a valid assembly: no room for another section.");
    const std::uint32_t shift = grown > first_raw ? Align(grown - first_raw, file_alignment) : 0;
    if (shift) {
      out.insert(out.begin() + first_raw, shift, 0);
      for (std::uint32_t i = 0; i < l.section_count; ++i) {
        const std::size_t at = l.section_table_offset + i * 40 + 20;
        if (Get32(out, at)) Put32(out, at, Get32(out, at) + shift);
      }
    }
    size_of_headers = grown;
    Put32(out, opt + 60, size_of_headers);
    if (l.cli_offset >= first_raw) cli += shift;
  }
  Put32(out, cli + 16, Get32(out, cli + 16) & ~0x8u);  // not strong-name signed
  Put32(out, cli + 32, 0);
  Put32(out, cli + 36, 0);
  const std::uint32_t va = Align(image_end, section_alignment);
  const std::uint32_t raw_ptr = Align(out.size(), file_alignment);
  const std::uint32_t raw_size = Align(md.size(), file_alignment);
  out.resize(raw_ptr, 0);
  out.insert(out.end(), md.begin(), md.end());
  out.resize(std::size_t{raw_ptr} + raw_size, 0);

  const std::size_t header = table_end;
  std::fill(out.begin() + header, out.begin() + header + 40, 0);
  static constexpr char kName[8] = {'.', 'm', 'e', 't', 'a'};
  std::copy(kName, kName + 8, out.begin() + header);
  Put32(out, header + 8, static_cast<std::uint32_t>(md.size()));
  Put32(out, header + 12, va);
  Put32(out, header + 16, raw_size);
  Put32(out, header + 20, raw_ptr);
  Put32(out, header + 36, 0x40000040u);  // initialized data, readable
  Put16(out, l.pe_offset + 4 + 2, l.section_count + 1);
  Put32(out, opt + 56, Align(std::uint64_t{va} + md.size(), section_alignment));
  Put32(out, opt + 8, Get32(out, opt + 8) + raw_size);
  Put32(out, cli + 8, va);
  Put32(out, cli + 12, static_cast<std::uint32_t>(md.size()));
  return out;
}

}  // namespace halvern::relay::server::mods
