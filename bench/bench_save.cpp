// Save storage: a 10,000-entity world (about 20 MB of indented JSON) built
// as the save worker builds it, then packed and written as it does, per
// compression level, beside plain zlib deflate of the same bytes. Best of
// three runs each. Further sections come from bench/save/*.cpp; arguments
// name the sections to run.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "SaveBench.hpp"
#include "halvern/replication/Saves.hpp"
#include "halvern/save/FileSaveStore.hpp"
#include "halvern/save/SaveArchive.hpp"
#include "halvern/save/SaveMetadata.hpp"
#include "halvern/save/SaveSlot.hpp"

namespace halvern::bench::save {

// A function-local static is constructed on first use, so section objects at namespace scope in
// several source files can register during static initialization, whichever file is initialized
// first.
std::vector<SaveBenchSectionEntry>& SaveBenchSections() {
  static std::vector<SaveBenchSectionEntry> sections;
  return sections;
}

}  // namespace halvern::bench::save

namespace {

using namespace halvern::relay::server::save;
using halvern::api::saves::JsonSaveWriter;
using Clock = std::chrono::steady_clock;

// Calls work `runs` times and keeps the smallest time, the one least disturbed by other load. The
// work must therefore be repeatable: callers overwrite or clear their output, and the one that
// appends passes runs = 1.
double BestMs(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// Entities shaped like the game's saves: an id, an archetype, and a list of
// components with numbers, texts and nested values.
void WriteEntity(JsonSaveWriter& w, int i) {
  // Four groups of eight hex digits and the terminator take 33 bytes. The products stay within a
  // 32-bit int for the indexes used here: 9,999 * 104,729 is 1,047,185,271.
  char id[40];
  std::snprintf(id, sizeof id, "%08x%08x%08x%08x", i, i * 7919, i ^ 0x5a5a5a5a, i * 104729);
  w.BeginObject();
  w.Name("Id"), w.WriteString(id);
  w.Name("Archetype"), w.WriteInt64(4 + i % 18);
  w.Name("Components"), w.BeginArray();
  for (int c = 0; c < 5; ++c) {
    w.BeginObject();
    // Each c has its own block of three values, so no type repeats within an entity: i = 4 gives
    // 1, 4, 7, 10 and 13.
    w.Name("Type"), w.WriteInt64(c * 3 + i % 3);
    w.Name("Version"), w.WriteInt64(1);
    w.Name("Data"), w.BeginObject();
    w.Name("Position"), w.BeginArray();
    for (int k = 0; k < 3; ++k) w.WriteSingle(static_cast<float>(i * 0.37 + k * 1024.125 + c));
    w.EndArray();
    w.Name("Health"), w.WriteSingle(100.0f - static_cast<float>((i + c) % 100) * 0.5f);
    w.Name("FormId"), w.WriteUInt64(0x0001F000u + static_cast<unsigned>(i * 13 + c));
    w.Name("IsDead"), w.WriteBoolean((i + c) % 11 == 0);
    w.Name("Owner"), w.WriteString(c % 2 ? "00000000000000000000000000000000" : id);
    w.Name("Name"), w.WriteString("Imperial Guard " + std::to_string(i % 500));
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// The index passed on is absolute, so an entity's content does not depend on how the world is
// split: slot 3 of the group save starts at 600 and holds the same entities 600 to 799 as the
// single document.
std::vector<std::uint8_t> BuildDocument(int first, int count) {
  JsonSaveWriter w(true);
  w.BeginObject();
  w.Name("Entities"), w.BeginArray();
  for (int i = first; i < first + count; ++i) WriteEntity(w, i);
  w.EndArray();
  w.EndObject();
  return w.ToBytes();
}

// Raw deflate of the bytes at `level`, as the archive's entries are.
std::size_t Deflate(const std::vector<std::uint8_t>& in, int level, std::vector<std::uint8_t>& out) {
  z_stream z{};
  // Negative window bits select raw deflate with a 32 KiB window and no zlib header or trailer.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The bound is asked of the initialized stream, and a buffer that large lets the single Z_FINISH
  // call complete. The vector keeps this size afterwards; the returned count tells how much of it
  // is data.
  out.resize(deflateBound(&z, in.size()));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  const std::size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

void StorageSection() {
  constexpr int kEntities = 10000, kSlots = 50;
  std::vector<std::uint8_t> content;
  const double build_ms = BestMs(3, [&] { content = BuildDocument(0, kEntities); });
  SaveMetadata m;
  m.Format = SaveFormatId::Json;
  m.EntityCount = kEntities;
  m.SavedAtUtc = "2026-12-26T22:00:00.0000000Z";
  m.AppVersion = "0.0.0";
  const auto metadata = m.ToJson();
  std::printf("world: %d entities, content.json %.1f MB\n", kEntities, content.size() / 1e6);
  std::printf("  worker, building the document (JsonSaveWriter): %8.1f ms\n\n", build_ms);

  // A ZIP entry also needs the CRC-32 of its data, which raw deflate does not compute.
  std::uint32_t crc_value = 0;
  const double crc_ms = BestMs(3, [&] {
    crc_value = static_cast<std::uint32_t>(crc32_z(crc32(0, nullptr, 0), content.data(), content.size()));
  });
  std::printf("  zlib crc32 of the content: %.1f ms (%08x)\n", crc_ms, crc_value);
  std::printf("  worker, per level     pack ms   archive MB  ratio | zlib deflate ms  MB\n");
  const auto root = std::filesystem::temp_directory_path() / "halvern-bench-save";
  std::filesystem::remove_all(root);
  SaveOptions options;
  options.RootPath = root.string();
  FileSaveStore store(options);
  std::vector<std::uint8_t> fastest;
  for (auto level : {CompressionLevel::NoCompression, CompressionLevel::Fastest, CompressionLevel::Optimal,
                     CompressionLevel::SmallestSize}) {
    std::vector<std::uint8_t> archive;
    const double pack_ms = BestMs(3, [&] { archive = SaveArchive::Pack(metadata, content, level); });
    // Pairs each archive level with the zlib level it is compared with; NoCompression falls
    // through to 0, which stores the data without compressing it.
    const int zlevel = level == CompressionLevel::Fastest        ? 1
                       : level == CompressionLevel::Optimal      ? 6
                       : level == CompressionLevel::SmallestSize ? 9
                                                                 : 0;
    // Declared outside the timed lambda, so the second and third runs reuse the buffer and need
    // not allocate it again.
    std::vector<std::uint8_t> raw;
    std::size_t raw_size = 0;
    const double zlib_ms = BestMs(3, [&] { raw_size = Deflate(content, zlevel, raw); });
    std::printf("  %-14s %12.1f %12.2f %6.1f%% | %15.1f %5.2f\n", ToString(level).c_str(), pack_ms,
                archive.size() / 1e6, 100.0 * archive.size() / content.size(), zlib_ms, raw_size / 1e6);
    if (level == CompressionLevel::Fastest) fastest = archive;
  }
  // Each run writes the same slot, so the second and third replace an existing save.
  const double write_ms = BestMs(3, [&] { store.Write(SaveSlot::Global(), fastest); });
  std::printf("\n  worker, writing the Fastest archive (temp file, fsync, renames, dir fsync): %.1f ms\n",
              write_ms);

  // The same world as a world save: 50 slots of 200 entities, one group commit.
  std::vector<std::vector<std::uint8_t>> docs;
  // A single run, because docs only grows: three would leave 150 documents for 50 slots.
  double group_build_ms = BestMs(1, [&] {
    for (int s = 0; s < kSlots; ++s)
      docs.push_back(BuildDocument(s * (kEntities / kSlots), kEntities / kSlots));
  });
  std::vector<std::vector<std::uint8_t>> packed;
  const double group_pack_ms = BestMs(3, [&] {
    packed.clear();
    for (const auto& d : docs) packed.push_back(SaveArchive::Pack(metadata, d, CompressionLevel::Fastest));
  });
  std::vector<SlotArchive> archives;
  // Indexes 0 to 48 become the areas area0 to area48 and the last becomes the global slot, with
  // packed[s] keeping each archive in step with its slot.
  for (int s = 0; s < kSlots; ++s)
    archives.push_back({s + 1 == kSlots
                            ? SaveSlot::Global()
                            : SaveSlot::ForArea(halvern::api::AreaId("area" + std::to_string(s), true)),
                        packed[s]});
  const double group_write_ms = BestMs(3, [&] { store.WriteGroup(archives); });
  std::printf("  world save as %d slots (worker): build %.1f ms, pack %.1f ms + group commit %.1f ms\n",
              kSlots, group_build_ms, group_pack_ms, group_write_ms);
  std::filesystem::remove_all(root);
}

halvern::bench::save::SaveBenchSection storage("storage", 0, StorageSection);

}  // namespace

// With arguments, only the sections they name ("bench_save stop").
int main(int argc, char** argv) {
  // A copy, so sorting and erasing leave the registry as it was.
  auto sections = halvern::bench::save::SaveBenchSections();
  // Sections of equal order keep their registration order.
  std::stable_sort(sections.begin(), sections.end(), [](auto& a, auto& b) { return a.order < b.order; });
  if (argc > 1)
    std::erase_if(sections, [&](const auto& s) {
      // A section stays if at least one argument equals its name; string_view compares the
      // characters, not the pointers. Arguments that match nothing are ignored, and if none match,
      // no section runs and the exit code is still 0.
      return std::none_of(argv + 1, argv + argc,
                          [&](const char* name) { return std::string_view(name) == s.name; });
    });
  for (const auto& s : sections) {
    std::printf("== %s ==\n", s.name);
    s.run();
    std::printf("\n");
  }
  return 0;
}
