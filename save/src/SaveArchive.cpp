/*
 * Packs save metadata and content into a two-entry zip archive in memory, and reads such an
 * archive back. Pack compresses both entries with zlib up front, offers them to libzip through a
 * callback source, lets zip_close assemble the file in a buffer source and then copies that buffer
 * out. Read opens the bytes with libzip's consistency checks and extracts both entries under a
 * size cap, reporting bad input as InvalidDataException. In both directions an extra reference is
 * taken on the source, because the archive handle consumes one and the SourcePtr frees another.
 */
#include "halvern/save/SaveArchive.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::save {

namespace {

// libzip may allocate the message text inside the zip_error_t, so Text copies it into a string
// that outlives the guard.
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

// Discarding drops the handle without writing anything, which is the right end for an archive
// abandoned by an exception. Pack's success path closes the handle itself and then releases the
// pointer.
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
  // Reached when the enum holds a number that is none of its members, which a cast can produce.
  throw ArgumentOutOfRangeException(
      "level", "Unknown compression level " + std::to_string(static_cast<std::int32_t>(level)) + ".");
}

// One entry's data, deflated by zlib in one pass (libzip's own deflate runs
// at a larger memory level and in small chunks, about a quarter slower) or
// stored. libzip copies data whose stat names its method, size and CRC as it
// is, so the archive's framing stays libzip's.
struct PreparedEntry {
  std::vector<std::uint8_t> deflated;  // empty when stored
  // Views either `deflated` or the caller's own bytes, so a stored entry needs the caller's buffer
  // until zip_close. Moving the struct keeps the view valid because the vector's storage moves
  // along; a copy would still view the original's storage.
  std::span<const std::uint8_t> data;  // what goes into the file
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = ZIP_CM_STORE;
  std::size_t pos = 0;
  zip_error_t error;
};

PreparedEntry Prepare(std::span<const std::uint8_t> bytes, int level) {
  PreparedEntry e;
  zip_error_init(&e.error);
  e.size = bytes.size();
  // Zip records the CRC of the uncompressed bytes, so it is taken from the input for both methods.
  // crc32_z accepts a size_t length and needs no splitting, unlike the deflate loop below.
  e.crc = static_cast<std::uint32_t>(crc32_z(crc32(0, nullptr, 0), bytes.data(), bytes.size()));
  if (level == 0) {
    e.data = bytes;
    return e;
  }
  z_stream z{};
  // Negative window bits give raw deflate without zlib's header and trailer, the form a zip entry
  // holds.
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw InvalidOperationException("Cannot start deflate.");
  // deflateBound is the worst-case output size, so the loop has no need to grow the buffer.
  e.deflated.resize(deflateBound(&z, bytes.size()));
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.next_out = e.deflated.data();
  int rc = Z_OK;
  // avail_in and avail_out are 32-bit: feed at most 1 GiB at a time.
  while (rc == Z_OK) {
    const std::size_t in_left = bytes.size() - (z.next_in - bytes.data());
    const std::size_t out_left = e.deflated.size() - (z.next_out - e.deflated.data());
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out_left, 1u << 30));
    // Z_FINISH is passed once the remaining input fits into this call. With 1.5 GiB, the first
    // call gets 1 GiB and Z_NO_FLUSH, and once that is consumed the next gets 0.5 GiB and
    // Z_FINISH. Empty input finishes on the first call. Any result but Z_OK ends the loop, and
    // just Z_STREAM_END counts as success.
    rc = deflate(&z, z.avail_in == in_left ? Z_FINISH : Z_NO_FLUSH);
  }
  const std::size_t produced = z.next_out - e.deflated.data();
  // Released before the result is checked, so the throw below does not leak zlib's state.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw InvalidOperationException("Cannot deflate a save archive entry.");
  e.deflated.resize(produced);
  // Viewed after the resize, so the span's length is the compressed size.
  e.data = e.deflated;
  e.method = ZIP_CM_DEFLATE;
  return e;
}

// libzip calls this while zip_close runs, with `state` pointing at the PreparedEntry given to
// AddEntry. Opening rewinds to the start and reads then advance `pos`, so a second pass over the
// data works too.
zip_int64_t PreparedSource(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& e = *static_cast<PreparedEntry*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      e.pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // At the end of the data this yields 0, which libzip takes as end of file.
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), e.data.size() - e.pos);
      if (n > 0) std::memcpy(data, e.data.data() + e.pos, n);
      e.pos += n;
      return static_cast<zip_int64_t>(n);
    }
    // Nothing to release: the entry belongs to Pack, not to the source.
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) return -1;
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // `size` is the uncompressed length, while `comp_size` is the number of bytes that reads
      // will deliver; for a stored entry the two are equal.
      st->size = e.size;
      st->comp_size = e.data.size();
      st->crc = e.crc;
      st->comp_method = e.method;
      st->encryption_method = ZIP_EM_NONE;
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD |
                  ZIP_STAT_ENCRYPTION_METHOD;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&e.error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      // Seeking is not listed, so libzip reads this source front to back.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&e.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

void AddEntry(zip_t* archive, std::string_view name, PreparedEntry& entry, std::time_t mtime) {
  zip_source_t* data = zip_source_function(archive, PreparedSource, &entry);
  if (!data)
    throw InvalidOperationException(std::string("Cannot add a save archive entry: ") + zip_strerror(archive));
  // The name is copied into a string because a string_view need not end in a null. A successful
  // add hands the source to the archive; after a failed one it is still ours to free.
  const zip_int64_t index = zip_file_add(archive, std::string(name).c_str(), data, 0);
  if (index < 0) {
    zip_source_free(data);
    throw InvalidOperationException(std::string("Cannot add a save archive entry: ") + zip_strerror(archive));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  // The method must equal the one the source's stat reports, or libzip would recode the data
  // instead of copying it.
  if (zip_set_file_compression(archive, i, entry.method, 0) != 0 ||
      zip_file_set_mtime(archive, i, mtime, 0) != 0)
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
  // A field of zip_stat_t means something just when its bit in `valid` is set, hence the paired
  // tests here and below.
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
    Damaged("'" + entry_name + "' uses compression method " + std::to_string(st.comp_method) + ".");
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    Damaged("'" + entry_name + "' is encrypted.");
  // Turns an oversized entry away before anything is decompressed. The header may lack a size or
  // state a wrong one, so the loop below also checks the bytes that really arrive.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > SaveArchive::kMaxEntryBytes)
    Damaged("'" + entry_name + "' is larger than " + std::to_string(SaveArchive::kMaxEntryBytes) + " bytes.");
  std::unique_ptr<zip_file_t, FileClose> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!file) Damaged(zip_strerror(archive));
  // The declared size only sizes the first reservation, never beyond the cap.
  std::vector<std::uint8_t> out;
  if (st.valid & ZIP_STAT_SIZE) out.reserve(static_cast<std::size_t>(st.size));
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    // Reading on until 0 also lets libzip compare the CRC at the end of the data; a mismatch comes
    // back as a negative count.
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
  // The entries outlive the archive: libzip reads them when it is closed.
  auto metadata_entry = Prepare(metadata, deflate);
  auto content_entry = Prepare(content, deflate);
  ErrorGuard error;
  SourcePtr target(zip_source_buffer_create(nullptr, 0, 0, &error.error));
  if (!target) throw InvalidOperationException("Cannot create a save archive: " + error.Text());
  zip_source_keep(target.get());  // the archive releases its reference on close
  // ZIP_TRUNCATE starts a new archive instead of parsing the empty buffer as an existing one.
  ArchivePtr archive(zip_open_from_source(target.get(), ZIP_TRUNCATE, &error.error));
  if (!archive) {
    zip_source_free(target.get());  // the reference zip_open_from_source did not take
    throw InvalidOperationException("Cannot create a save archive: " + error.Text());
  }
  const std::time_t now = std::time(nullptr);
  AddEntry(archive.get(), kMetadataEntry, metadata_entry, now);
  AddEntry(archive.get(), kContentEntry, content_entry, now);
  // A successful close frees the handle, so the release must follow before anything can throw. A
  // failed close leaves the handle valid, both for the error text and for ArchivePtr to discard.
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
  // The 0 means libzip neither owns nor frees the bytes, so they must outlive the archive handle;
  // ReadEntry copies out what is returned.
  SourcePtr source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error.error));
  if (!source) Damaged(error.Text());
  zip_source_keep(source.get());
  // ZIP_CHECKCONS makes the open fail when the archive's directory and its local headers disagree.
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
