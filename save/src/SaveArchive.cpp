#include "halvern/save/SaveArchive.hpp"

#include <zip.h>

#include <ctime>
#include <memory>
#include <string>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::save {

namespace {

struct ErrorGuard {
  zip_error_t error;
  ErrorGuard() { zip_error_init(&error); }
  ~ErrorGuard() { zip_error_fini(&error); }
  std::string Text() { return zip_error_strerror(&error); }
};

struct SourceDeleter {
  void operator()(zip_source_t* s) const noexcept { zip_source_free(s); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceDeleter>;

struct ArchiveDiscard {
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveDiscard>;

struct FileClose {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

// The deflate level of each compression level; 0 stores.
int DeflateLevel(CompressionLevel level) {
  switch (level) {
    case CompressionLevel::Optimal:
      return 6;  // zlib's default level
    case CompressionLevel::Fastest:
      return 1;
    case CompressionLevel::NoCompression:
      return 0;
    case CompressionLevel::SmallestSize:
      return 9;
  }
  throw ArgumentOutOfRangeException(
      "level", "Unknown compression level " + std::to_string(static_cast<std::int32_t>(level)) + ".");
}

void AddEntry(zip_t* archive, std::string_view name, std::span<const std::uint8_t> bytes, int level,
              std::time_t mtime) {
  zip_source_t* data = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
  if (!data)
    throw InvalidOperationException(std::string("Cannot add a save archive entry: ") + zip_strerror(archive));
  const zip_int64_t index = zip_file_add(archive, std::string(name).c_str(), data, 0);
  if (index < 0) {
    zip_source_free(data);
    throw InvalidOperationException(std::string("Cannot add a save archive entry: ") + zip_strerror(archive));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  const bool ok = (level == 0 ? zip_set_file_compression(archive, i, ZIP_CM_STORE, 0)
                              : zip_set_file_compression(archive, i, ZIP_CM_DEFLATE,
                                                         static_cast<zip_uint32_t>(level))) == 0 &&
                  zip_file_set_mtime(archive, i, mtime, 0) == 0;
  if (!ok)
    throw InvalidOperationException(std::string("Cannot set up a save archive entry: ") +
                                    zip_strerror(archive));
}

[[noreturn]] void Damaged(const std::string& why) {
  throw InvalidDataException("The save archive is damaged: " + why);
}

std::vector<std::uint8_t> ReadEntry(zip_t* archive, std::string_view name) {
  const std::string entry_name(name);
  const zip_int64_t index = zip_name_locate(archive, entry_name.c_str(), 0);
  if (index < 0)
    throw InvalidDataException("Not a Halvern save file: the archive has no '" + entry_name + "'.");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) != 0) Damaged(zip_strerror(archive));
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
    Damaged("'" + entry_name + "' uses compression method " + std::to_string(st.comp_method) + ".");
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    Damaged("'" + entry_name + "' is encrypted.");
  if ((st.valid & ZIP_STAT_SIZE) && st.size > SaveArchive::kMaxEntryBytes)
    Damaged("'" + entry_name + "' is larger than " + std::to_string(SaveArchive::kMaxEntryBytes) + " bytes.");
  std::unique_ptr<zip_file_t, FileClose> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!file) Damaged(zip_strerror(archive));
  // The declared size only sizes the first reservation, never beyond the cap.
  std::vector<std::uint8_t> out;
  if (st.valid & ZIP_STAT_SIZE) out.reserve(static_cast<std::size_t>(st.size));
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), chunk, sizeof chunk);
    if (n < 0) Damaged("'" + entry_name + "': " + zip_file_strerror(file.get()));
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > SaveArchive::kMaxEntryBytes)
      Damaged("'" + entry_name + "' is larger than " + std::to_string(SaveArchive::kMaxEntryBytes) +
              " bytes.");
    out.insert(out.end(), chunk, chunk + n);
  }
  if ((st.valid & ZIP_STAT_SIZE) && out.size() != st.size)
    Damaged("'" + entry_name + "' holds " + std::to_string(out.size()) + " bytes, not the " +
            std::to_string(st.size) + " its header says.");
  return out;
}

}  // namespace

std::vector<std::uint8_t> SaveArchive::Pack(std::span<const std::uint8_t> metadata,
                                            std::span<const std::uint8_t> content, CompressionLevel level) {
  const int deflate = DeflateLevel(level);
  ErrorGuard error;
  SourcePtr target(zip_source_buffer_create(nullptr, 0, 0, &error.error));
  if (!target) throw InvalidOperationException("Cannot create a save archive: " + error.Text());
  zip_source_keep(target.get());  // the archive releases its reference on close
  ArchivePtr archive(zip_open_from_source(target.get(), ZIP_TRUNCATE, &error.error));
  if (!archive) {
    zip_source_free(target.get());  // the reference zip_open_from_source did not take
    throw InvalidOperationException("Cannot create a save archive: " + error.Text());
  }
  const std::time_t now = std::time(nullptr);
  AddEntry(archive.get(), kMetadataEntry, metadata, deflate, now);
  AddEntry(archive.get(), kContentEntry, content, deflate, now);
  if (zip_close(archive.get()) != 0)
    throw InvalidOperationException(std::string("Cannot write a save archive: ") +
                                    zip_strerror(archive.get()));
  archive.release();  // closed

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(target.get(), &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      zip_source_open(target.get()) != 0)
    throw InvalidOperationException("Cannot read back a save archive.");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.size));
  const zip_int64_t n = bytes.empty() ? 0 : zip_source_read(target.get(), bytes.data(), bytes.size());
  zip_source_close(target.get());
  if (n != static_cast<zip_int64_t>(bytes.size()))
    throw InvalidOperationException("Cannot read back a save archive.");
  return bytes;
}

SaveArchiveEntries SaveArchive::Read(std::span<const std::uint8_t> bytes) {
  ErrorGuard error;
  SourcePtr source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error.error));
  if (!source) Damaged(error.Text());
  zip_source_keep(source.get());
  ArchivePtr archive(zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error.error));
  if (!archive) {
    zip_source_free(source.get());
    Damaged(error.Text());
  }
  SaveArchiveEntries entries;
  entries.Metadata = ReadEntry(archive.get(), kMetadataEntry);
  entries.Content = ReadEntry(archive.get(), kContentEntry);
  return entries;
}

}  // namespace halvern::relay::server::save
