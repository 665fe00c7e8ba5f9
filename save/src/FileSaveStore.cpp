#include "halvern/save/FileSaveStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <sstream>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::save {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNoFlush = std::numeric_limits<std::int64_t>::min();

// What each file-system step goes through: the test hook before it, the
// flusher for the flushes, and the mark of the flush running now (a waiting
// stop reads it from another thread).
struct StoreIo {
  const FileSaveStore::StepHook* hook;
  IFileFlusher* flusher;
  std::atomic<std::int64_t>* flush_began;
  void operator()(std::string_view step, const fs::path& path) const {
    if (hook && *hook) (*hook)(step, path);
  }
  // 0, or the errno of the failure.
  int FlushFile(int fd) const {
    return Flushing([&] { return flusher->FlushFile(fd); });
  }
  int FlushFileSystem(int fd) const {
    return Flushing([&] { return flusher->FlushFileSystem(fd); });
  }

 private:
  template <class F>
  int Flushing(const F& flush) const {
    flush_began->store(std::chrono::steady_clock::now().time_since_epoch().count());
    const int error = flush();
    flush_began->store(kNoFlush);
    return error;
  }
};

[[noreturn]] void ThrowIo(const std::string& what, const fs::path& path, int error) {
  throw IOException(what + " '" + path.string() + "': " + std::strerror(error));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool Exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// `path` created or truncated, open for writing.
Fd CreateFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) ThrowIo("Cannot create", path, errno);
  return fd;
}

void WriteAll(const Fd& fd, const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowIo("Cannot write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

// The file's data on the storage device before it is renamed into place.
void WriteFileSynced(const StoreIo& io, const fs::path& path, std::span<const std::uint8_t> bytes) {
  Fd fd = CreateFile(path);
  WriteAll(fd, path, bytes);
  io("sync-file", path);
  if (const int error = io.FlushFile(fd.get())) ThrowIo("Cannot flush", path, error);
  if (::close(fd.release()) != 0) ThrowIo("Cannot close", path, errno);
}

// A rename or a new entry survives power loss only once its directory is synced.
void SyncDirectory(const StoreIo& io, const fs::path& dir) {
  io("sync-dir", dir);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) ThrowIo("Cannot open the directory", dir, errno);
  if (const int error = io.FlushFile(fd.get()); error != 0 && error != EINVAL)
    ThrowIo("Cannot flush the directory", dir, error);
}

// From this many files (or folders) on one file system, one flush of it
// costs less than a flush of each.
constexpr std::size_t kFileSystemFlushFiles = 64;

// The renames and unlinks of a group on the device, its folders flushed as
// its temp files are: once for each file system that holds many of them
// (syncfs), one by one on one that holds few, and one by one when the flush
// of the file system fails. A flush per folder costs a device round trip
// each: minutes on a busy disk for a world of thousands of areas.
void SyncDirectories(const StoreIo& io, const std::set<fs::path>& dirs) {
  struct OnDevice {
    dev_t device;
    std::vector<const fs::path*> dirs;
  };
  std::vector<OnDevice> devices;
  for (const auto& dir : dirs) {
    struct stat st;
    const bool seen = ::stat(dir.c_str(), &st) == 0;
    // A folder removed by hand holds nothing left to flush; one that cannot
    // be looked at otherwise fails on its own flush below.
    if (!seen && errno == ENOENT) continue;
    const dev_t device = seen ? st.st_dev : 0;
    auto on =
        std::find_if(devices.begin(), devices.end(), [&](const OnDevice& d) { return d.device == device; });
    if (on == devices.end()) on = devices.insert(devices.end(), OnDevice{device, {}});
    on->dirs.push_back(&dir);
  }
  for (const OnDevice& on : devices) {
    if (on.device != 0 && on.dirs.size() >= kFileSystemFlushFiles) {
      const fs::path& dir = *on.dirs.front();
      io("sync-fs", dir);
      Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd.get() >= 0 && io.FlushFileSystem(fd.get()) == 0) continue;
    }
    for (const fs::path* dir : on.dirs) SyncDirectory(io, *dir);
  }
}

// Creates `dir` and every missing directory above it, syncing the parent of each.
void EnsureDirectory(const StoreIo& io, const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !Exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    io("mkdir", *it);
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
      ThrowIo("Cannot create the directory", *it, errno);
    const fs::path parent = it->parent_path();
    SyncDirectory(io, parent.empty() ? fs::path(".") : parent);
  }
}

void RenameReplace(const StoreIo& io, const fs::path& from, const fs::path& to) {
  io("rename", from);
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowIo("Cannot rename to '" + to.string() + "'", from, errno);
}

void RemoveIfPresent(const StoreIo& io, const fs::path& path) {
  io("unlink", path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) ThrowIo("Cannot delete", path, errno);
}

// The `files` (SlotFileIndex bits) of the slot whose primary is `primary`,
// the backup first: a crash between the unlinks of a removal that is not
// journaled leaves the last primary, never an older backup that a load
// would take for the slot.
void RemoveSlotFiles(const StoreIo& io, const fs::path& primary, std::uint8_t files) {
  if (files & SlotFileIndex::kBackup) RemoveIfPresent(io, primary.string() + ".bak");
  if (files & SlotFileIndex::kPrimary) RemoveIfPresent(io, primary);
  if (files & SlotFileIndex::kTemp) RemoveIfPresent(io, primary.string() + ".tmp");
  if (files & SlotFileIndex::kRestoreTemp) RemoveIfPresent(io, primary.string() + ".restore.tmp");
}

// The slot's backup, when it has one: a slot that keeps none.
void DropBackup(const StoreIo& io, SlotFileIndex& files, const SaveSlot& slot, const fs::path& bak) {
  if (!(files.Of(slot) & SlotFileIndex::kBackup)) return;
  RemoveIfPresent(io, bak);
  files.Drop(slot, SlotFileIndex::kBackup);
}

// Removes the folder `folder` (relative to `root`) of a slot's files, and
// each folder above it that this leaves empty, while they are below the
// layer's own folder ("world/cells", "world/areas"; the others' slots sit
// in it), which stays. Only an empty folder goes: one holding anything (a
// file put there by hand, a slot the index does not know) or that is a
// link to another disk stays, quietly. Each removed folder leaves `dirs`,
// the parent of the last one goes in: its entry is what a crash must not
// bring back.
void RemoveEmptyFolders(const StoreIo& io, const fs::path& root, std::string folder,
                        std::set<fs::path>& dirs) {
  constexpr std::string_view kLayers[] = {"world/cells/", "world/areas/"};
  const auto layer = std::find_if(std::begin(kLayers), std::end(kLayers),
                                  [&](std::string_view l) { return folder.starts_with(l); });
  if (layer == std::end(kLayers)) return;
  bool removed = false;
  while (folder.size() >= layer->size()) {
    const fs::path dir = root / folder;
    io("rmdir", dir);
    if (::rmdir(dir.c_str()) != 0) break;
    dirs.erase(dir);
    removed = true;
    folder.resize(folder.rfind('/'));
  }
  if (removed) dirs.insert(root / folder);
}

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    ThrowIo("Cannot open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) ThrowIo("Cannot read", path, errno);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowIo("Cannot read", path, errno);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

fs::path WithSuffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

// Every regular file below `root`, in a folder linked in from elsewhere (a
// symbolic link to a directory, such as a slot folder on another disk) too;
// a directory met again (a link back up the tree) is walked once.
template <class Visit>
void ForEachFile(const fs::path& root, const Visit& visit) {
  std::set<std::pair<dev_t, ino_t>> walked;
  const auto first_time = [&](const fs::path& dir) {
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && walked.insert({st.st_dev, st.st_ino}).second;
  };
  first_time(root);
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it(root,
              fs::directory_options::skip_permission_denied | fs::directory_options::follow_directory_symlink,
              ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) {
      if (!first_time(it->path())) it.disable_recursion_pending();
    } else if (it->is_regular_file(ec)) {
      visit(it->path());
    }
  }
}

// The archive to primary + ".tmp", on the device. A write that fails (a full
// disk) removes what it wrote, so no partial file stays behind.
void WriteTemp(const StoreIo& io, const fs::path& primary, std::span<const std::uint8_t> bytes,
               const fs::path& root) {
  const fs::path tmp = WithSuffix(primary, ".tmp");
  try {
    EnsureDirectory(io, primary.parent_path());
    WriteFileSynced(io, tmp, bytes);
  } catch (const IOException&) {
    ::unlink(tmp.c_str());
    throw;
  }
  io("tmp-written", root);
}

// A group's temp files on the device. Each file's writeback starts as soon
// as it is written; once all are written, each file system that holds many
// of them is flushed once (syncfs, on a directory of it opened before the
// first byte went to it, so that it reports every writeback error since). A
// slot folder an operator linked to another disk is its own file system,
// flushed on its own. A flush per file costs one device round trip per slot:
// milliseconds each on a busy disk, minutes for a world of 65,536 cells. The
// files of a file system that holds few (a player's save, a few slots linked
// elsewhere) are flushed one by one: a flush of the whole file system also
// waits for every other program's writes, and stalls whatever else of this
// process writes to that file system meanwhile (the log), for nothing a few
// files need. When a file system's flush fails, each of its files is flushed
// on its own, so only the slots whose file failed are left out.
class TempFiles {
 public:
  TempFiles(const StoreIo& io, const fs::path& root, const std::function<void()>& step)
      : io_(io), step_(step) {
    // The root's first: most groups are on no other.
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0)
      file_systems_.push_back({st.st_dev, std::move(fd), root});
  }

  // Writes `bytes` to `tmp` (its directory `dir` made once a group); false
  // with `error` set when it cannot.
  bool Write(const fs::path& dir, const fs::path& tmp, std::span<const std::uint8_t> bytes, std::size_t id,
             std::string& error) {
    std::size_t on = 0;
    try {
      if (!made_.contains(dir)) {
        EnsureDirectory(io_, dir);
        made_.insert(dir);
      }
      Fd fd = CreateFile(tmp);
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) ThrowIo("Cannot read", tmp, errno);
      on = FileSystemOf(st.st_dev, dir);
      WriteAll(fd, tmp, bytes);
      // Only a hint: the flush below is what counts.
      (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      if (::close(fd.release()) != 0) ThrowIo("Cannot close", tmp, errno);
    } catch (const IOException& ex) {
      ::unlink(tmp.c_str());
      error = ex.what();
      // A failed slot is a step too: a full disk fails every one.
      if (step_) step_();
      return false;
    }
    written_.push_back({tmp, id, on});
    ++file_systems_[on].files;
    if (step_) step_();
    return true;
  }
  // Flushes every file written; then the ids whose file failed, with why.
  std::vector<std::pair<std::size_t, std::string>> Finish() {
    std::vector<std::pair<std::size_t, std::string>> failed;
    std::vector<bool> flushed(file_systems_.size(), false);
    for (std::size_t i = 0; i < file_systems_.size(); ++i) {
      const FileSystem& on = file_systems_[i];
      if (on.files < kFileSystemFlushFiles || on.fd.get() < 0) continue;
      io_("sync-fs", on.dir);
      flushed[i] = io_.FlushFileSystem(on.fd.get()) == 0;
      if (flushed[i] && step_) step_();
    }
    for (const auto& file : written_) {
      if (flushed[file.file_system]) continue;
      io_("sync-file", file.tmp);
      Fd fd(::open(file.tmp.c_str(), O_RDONLY | O_CLOEXEC));
      const int error = fd.get() < 0 ? errno : io_.FlushFile(fd.get());
      if (error != 0) {
        ::unlink(file.tmp.c_str());
        failed.emplace_back(file.id, "Cannot flush '" + file.tmp.string() + "': " + std::strerror(error));
      }
      if (step_) step_();
    }
    return failed;
  }

 private:
  struct FileSystem {
    dev_t device;
    Fd fd;  // a directory on it; -1 when none could be opened (its files are flushed one by one)
    fs::path dir;
    std::size_t files = 0;
  };
  struct Written {
    fs::path tmp;
    std::size_t id;
    std::size_t file_system;
  };
  // The file system of a file just made in `dir`, opened on `dir` when new.
  // Keyed by the file's device, not the directory's: on a layered file
  // system the two differ.
  std::size_t FileSystemOf(dev_t device, const fs::path& dir) {
    for (std::size_t i = 0; i < file_systems_.size(); ++i)
      if (file_systems_[i].device == device) return i;
    file_systems_.push_back({device, Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), dir});
    return file_systems_.size() - 1;
  }

  const StoreIo& io_;
  const std::function<void()>& step_;
  std::vector<FileSystem> file_systems_;
  std::set<fs::path> made_;
  std::vector<Written> written_;
};

// The commit journal: what the renames and removals of one group are,
// written and synced before the first rename. "r" moves the primary over the
// backup first, "d" deletes the backup after, "-" does neither; "x" removes
// every file of the slot (after all the renames). The last line holds the
// CRC-32 of everything before it, so a damaged journal is never acted on.
constexpr std::string_view kJournalHeader = "halvern-save-commit 1";

struct JournalEntry {
  char action;  // 'r', 'd', '-' or 'x'
  std::string stem;
};

std::string JournalText(const std::vector<JournalEntry>& entries) {
  std::string body = std::string(kJournalHeader) + "\n" + std::to_string(entries.size()) + "\n";
  for (const auto& e : entries) body += std::string(1, e.action) + " " + e.stem + "\n";
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  char tail[32];
  std::snprintf(tail, sizeof tail, "end %08lx\n", static_cast<unsigned long>(crc));
  return body + tail;
}

std::optional<std::vector<JournalEntry>> ParseJournal(std::string_view text) {
  const auto end = text.rfind("end ");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  const std::string_view body = text.substr(0, end);
  char expected[32];
  std::snprintf(expected, sizeof expected, "end %08lx\n",
                static_cast<unsigned long>(
                    crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  if (text.substr(end) != expected) return std::nullopt;
  std::istringstream in{std::string(body)};
  std::string line;
  if (!std::getline(in, line) || line != kJournalHeader) return std::nullopt;
  if (!std::getline(in, line)) return std::nullopt;
  std::size_t count = 0;
  try {
    count = std::stoul(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<JournalEntry> entries;
  while (std::getline(in, line)) {
    if (line.size() < 3 || line[1] != ' ' || std::string_view("rd-x").find(line[0]) == std::string_view::npos)
      return std::nullopt;
    auto stem = line.substr(2);
    // Only names of real slots: a journal never steers a path outside the root.
    if (!SaveSlot::TryParse(stem + ".sav")) return std::nullopt;
    entries.push_back({line[0], std::move(stem)});
  }
  if (entries.size() != count) return std::nullopt;
  return entries;
}

}  // namespace

FileSaveStore::FileSaveStore(const SaveOptions& options, std::shared_ptr<IFileFlusher> flusher)
    : root_(options.RootPath),
      segment_backups_(options.SegmentBackups),
      flusher_(flusher ? std::move(flusher) : SystemFileFlusher()),
      flush_began_(kNoFlush) {
  Recover();
}

std::optional<std::chrono::steady_clock::time_point> FileSaveStore::FlushRunningSince() const {
  const std::int64_t began = flush_began_.load();
  if (began == kNoFlush) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(began));
}

void FileSaveStore::IndexFiles() {
  std::unordered_map<SaveSlot, std::uint8_t> files;
  ForEachFile(RootDir(), [&](const fs::path& path) {
    std::string relative = path.lexically_relative(RootDir()).generic_string();
    // A name that is no slot's is never read. Temp files were removed before.
    const bool backup = relative.ends_with(".sav.bak");
    if (backup) relative.resize(relative.size() - 4);
    if (auto slot = SaveSlot::TryParse(relative))
      files[*slot] |= backup ? SlotFileIndex::kBackup : SlotFileIndex::kPrimary;
  });
  files_.Reset(std::move(files));
}

fs::path FileSaveStore::PrimaryPath(const SaveSlot& slot) const {
  // Stems use "/", which is also this platform's separator.
  return root_ / (slot.Stem() + ".sav");
}

bool FileSaveStore::KeepsBackup(const SaveSlot& slot) const noexcept {
  return slot.Layer == SaveLayer::Global || slot.Layer == SaveLayer::Player || segment_backups_;
}

bool FileSaveStore::IsUnreadable(const SaveSlot& slot) const {
  std::lock_guard lock(unreadable_mutex_);
  return unreadable_.contains(slot);
}

bool FileSaveStore::TakeUnreadable(const SaveSlot& slot) {
  std::lock_guard lock(unreadable_mutex_);
  return unreadable_.erase(slot) > 0;
}

void FileSaveStore::MarkPrimaryUnreadable(const SaveSlot& slot) {
  std::lock_guard lock(unreadable_mutex_);
  unreadable_.insert(slot);
}

void FileSaveStore::Write(const SaveSlot& slot, std::span<const std::uint8_t> archive) {
  const StoreIo io{&step_hook_, flusher_.get(), &flush_began_};
  const fs::path primary = PrimaryPath(slot);
  const fs::path dir = primary.parent_path();
  const fs::path tmp = WithSuffix(primary, ".tmp");
  const fs::path bak = WithSuffix(primary, ".bak");
  files_.Add(slot, SlotFileIndex::kTemp);
  WriteTemp(io, primary, archive, root_);
  const bool keeps = KeepsBackup(slot);
  // A primary that failed to read or decode is replaced, never made the backup.
  if (keeps && !IsUnreadable(slot) && Exists(primary)) {
    files_.Add(slot, SlotFileIndex::kBackup);
    RenameReplace(io, primary, bak);
    io("rotated", root_);
  }
  files_.Add(slot, SlotFileIndex::kPrimary);
  RenameReplace(io, tmp, primary);
  files_.Drop(slot, SlotFileIndex::kTemp);
  io("renamed", root_);
  if (!keeps) DropBackup(io, files_, slot, bak);
  SyncDirectory(io, dir);
  TakeUnreadable(slot);
}

std::vector<SlotWriteFailure> FileSaveStore::WriteGroup(std::span<const SlotArchive> archives) {
  return WriteGroupWithProgress(archives, {});
}

std::vector<SlotWriteFailure> FileSaveStore::WriteGroupWithProgress(std::span<const SlotArchive> archives,
                                                                    const std::function<void()>& step) {
  return CommitGroup(archives, {}, step);
}

std::vector<SlotWriteFailure> FileSaveStore::CommitGroup(std::span<const SlotArchive> archives,
                                                         std::span<const SaveSlot> removals,
                                                         const std::function<void()>& step) {
  const StoreIo io{&step_hook_, flusher_.get(), &flush_began_};
  std::vector<SlotWriteFailure> failed;
  // 1. Every archive to its temp file, on the device; a slot that cannot be
  // written is left out with its last good file.
  std::vector<std::string> stem_of(archives.size());
  std::vector<bool> ok(archives.size(), false);
  std::unordered_set<std::string> stems;
  if (!archives.empty()) {
    // The root exists before the first temp file, so that its flush is opened
    // first (a root that cannot be made fails each slot below).
    try {
      EnsureDirectory(io, root_);
    } catch (const IOException&) {
    }
    TempFiles temps(io, RootDir(), step);
    for (std::size_t i = 0; i < archives.size(); ++i) {
      const auto& a = archives[i];
      std::string error;
      try {
        stem_of[i] = a.Slot.Stem();
        if (!stems.insert(stem_of[i]).second)
          throw ArgumentException("The slot " + stem_of[i] + ".sav appears twice in one group.", "archives");
      } catch (const Exception& ex) {
        failed.push_back({a.Slot, ex.what()});
        continue;
      }
      const fs::path primary = PrimaryPath(a.Slot);
      files_.Add(a.Slot, SlotFileIndex::kTemp);
      if (!temps.Write(primary.parent_path(), WithSuffix(primary, ".tmp"), a.Bytes, i, error)) {
        failed.push_back({a.Slot, error});
        continue;
      }
      ok[i] = true;
      io("tmp-written", root_);
    }
    for (auto& [i, error] : temps.Finish()) {
      ok[i] = false;
      failed.push_back({archives[i].Slot, std::move(error)});
    }
  }
  std::vector<JournalEntry> entries;
  std::vector<const SlotArchive*> written;
  for (std::size_t i = 0; i < archives.size(); ++i) {
    if (!ok[i]) continue;
    const bool keeps = KeepsBackup(archives[i].Slot);
    const char action = !keeps ? 'd' : (IsUnreadable(archives[i].Slot) ? '-' : 'r');
    entries.push_back({action, std::move(stem_of[i])});
    written.push_back(&archives[i]);
  }
  // The removals after the writes, in the same journal: a crash leaves the
  // world of the group or the one before, never the new one with slots it
  // no longer holds. A slot without a file has nothing to remove; one the
  // group writes (or names twice) is not removed.
  std::vector<const SaveSlot*> removed;
  for (const SaveSlot& slot : removals) {
    if (files_.Of(slot) == 0) continue;
    std::string stem = slot.Stem();
    if (!stems.insert(stem).second) continue;
    entries.push_back({'x', std::move(stem)});
    removed.push_back(&slot);
  }
  if (entries.empty()) return failed;
  // 2. The journal: from its rename on, the group is committed.
  const fs::path journal = root_ / kJournalName;
  const fs::path journal_tmp = WithSuffix(journal, ".tmp");
  bool journaled = true;
  try {
    EnsureDirectory(io, root_);
    const std::string text = JournalText(entries);
    WriteFileSynced(io, journal_tmp,
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    RenameReplace(io, journal_tmp, journal);
  } catch (const IOException&) {
    // Not committed: nothing of the group may stay behind.
    ::unlink(journal_tmp.c_str());
    for (std::size_t i = 0; i < written.size(); ++i)
      ::unlink(WithSuffix(root_ / (entries[i].stem + ".sav"), ".tmp").c_str());
    // Removals alone still go on a disk too full for a journal, each whole
    // (backup first): that is when freeing space matters most.
    if (!written.empty()) throw;
    journaled = false;
  }
  if (journaled) {
    SyncDirectory(io, RootDir());
    io("journal-committed", root_);
  }
  // 3. The renames, then the removals, then their directories on the device
  // together, the journal removed.
  std::set<fs::path> dirs;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const JournalEntry& e = entries[i];  // the written slots' entries come first
    const fs::path primary = root_ / (e.stem + ".sav");
    const fs::path tmp = WithSuffix(primary, ".tmp"), bak = WithSuffix(primary, ".bak");
    const SaveSlot& slot = written[i]->Slot;
    if (e.action == 'r' && Exists(primary)) {
      files_.Add(slot, SlotFileIndex::kBackup);
      RenameReplace(io, primary, bak);
    }
    files_.Add(slot, SlotFileIndex::kPrimary);
    RenameReplace(io, tmp, primary);
    files_.Drop(slot, SlotFileIndex::kTemp);
    if (e.action == 'd') DropBackup(io, files_, slot, bak);
    dirs.insert(primary.parent_path());
    io("renamed", root_);
    if (step) step();
  }
  // A removal that fails is that slot's failure alone: the group's writes
  // are in place, and the other removals go on. The folders they leave
  // without a slot go once all are done.
  std::vector<bool> removed_ok(removed.size(), false);
  std::vector<std::string> emptied;
  for (std::size_t i = written.size(); i < entries.size(); ++i) {
    const fs::path primary = root_ / (entries[i].stem + ".sav");
    const std::size_t r = i - written.size();
    try {
      RemoveSlotFiles(io, primary, files_.Of(*removed[r]));
      removed_ok[r] = true;
      if (files_.Drop(*removed[r], SlotFileIndex::kEvery))
        emptied.push_back(SlotFileIndex::FolderOfStem(entries[i].stem));
    } catch (const IOException& ex) {
      failed.push_back({*removed[r], ex.what()});
    }
    dirs.insert(primary.parent_path());
    io("removed", root_);
    if (step) step();
  }
  for (std::string& folder : emptied) RemoveEmptyFolders(io, root_, std::move(folder), dirs);
  SyncDirectories(io, dirs);
  if (journaled) {
    RemoveIfPresent(io, journal);
    SyncDirectory(io, RootDir());
    io("journal-removed", root_);
  }
  for (const auto* a : written) TakeUnreadable(a->Slot);
  for (std::size_t r = 0; r < removed.size(); ++r)
    if (removed_ok[r]) TakeUnreadable(*removed[r]);
  return failed;
}

void FileSaveStore::Recover() {
  const StoreIo io{&step_hook_, flusher_.get(), &flush_began_};
  const fs::path root = RootDir();
  if (!Exists(root)) {
    IndexFiles();
    return;
  }
  const fs::path journal = root_ / kJournalName;
  if (auto bytes = ReadWholeFile(journal)) {
    auto entries =
        ParseJournal(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (entries) {
      // Finish the renames a crash interrupted; a slot without its temp file
      // is done. Which files a removed slot still has is not known yet.
      std::set<fs::path> dirs;
      std::set<std::string> removed_from;
      for (const auto& e : *entries) {
        const fs::path primary = root_ / (e.stem + ".sav");
        const fs::path tmp = WithSuffix(primary, ".tmp"), bak = WithSuffix(primary, ".bak");
        dirs.insert(primary.parent_path());
        if (e.action == 'x') {
          RemoveSlotFiles(io, primary, SlotFileIndex::kEvery);
          removed_from.insert(SlotFileIndex::FolderOfStem(e.stem));
          continue;
        }
        if (Exists(tmp)) {
          if (e.action == 'r' && Exists(primary)) RenameReplace(io, primary, bak);
          RenameReplace(io, tmp, primary);
        }
        if (e.action == 'd') RemoveIfPresent(io, bak);
      }
      // Deepest first: a long name's parts nest.
      for (auto it = removed_from.rbegin(); it != removed_from.rend(); ++it)
        RemoveEmptyFolders(io, root_, *it, dirs);
      SyncDirectories(io, dirs);
    }
    RemoveIfPresent(io, journal);
    SyncDirectory(io, RootDir());
  }
  // What is left are the temp files of writes that never committed.
  RemoveIfPresent(io, WithSuffix(journal, ".tmp"));
  std::vector<fs::path> leftovers;
  ForEachFile(RootDir(), [&](const fs::path& path) {
    const auto name = path.filename().string();
    if (name.ends_with(".sav.tmp") || name.ends_with(".sav.restore.tmp")) leftovers.push_back(path);
  });
  for (const auto& path : leftovers) RemoveIfPresent(io, path);
  IndexFiles();
}

std::vector<SaveSlot> FileSaveStore::List() const {
  std::vector<SaveSlot> slots;
  std::error_code ec;
  if (!fs::is_directory(RootDir(), ec)) return slots;
  // A set beside the list: a pairwise check took minutes for a world of
  // 65,536 cells at every start.
  std::unordered_set<SaveSlot> seen;
  const auto add = [&](const fs::path& path) {
    if (auto slot = SlotAt(path); slot && seen.insert(*slot).second) slots.push_back(std::move(*slot));
  };
  std::vector<fs::path> backups;
  ForEachFile(RootDir(), [&](const fs::path& path) {
    const auto name = path.filename().string();
    if (name.ends_with(".sav"))
      add(path);
    else if (name.ends_with(".sav.bak"))
      backups.push_back(path);
  });
  for (const auto& path : backups) {
    auto text = path.string();
    add(fs::path(text.substr(0, text.size() - 4)));
  }
  return slots;
}

std::optional<SaveSlot> FileSaveStore::SlotAt(const fs::path& path) const {
  const auto relative = path.lexically_relative(RootDir()).generic_string();
  if (relative.empty() || relative.starts_with("..")) return std::nullopt;
  return SaveSlot::TryParse(relative);
}

void FileSaveStore::AddSlot(std::vector<SaveSlot>& list, const fs::path& path) const {
  auto slot = SlotAt(path);
  if (!slot) return;
  if (std::find(list.begin(), list.end(), *slot) == list.end()) list.push_back(*slot);
}

std::optional<std::vector<std::uint8_t>> FileSaveStore::ReadFile(SaveSource source,
                                                                 const SaveSlot& slot) const {
  if (source != SaveSource::Primary && source != SaveSource::Backup)
    throw ArgumentOutOfRangeException("source", ToString(source) + " is not a file.");
  // A slot never saved costs a look-up, no file open.
  if (!files_.MayRead(slot)) return std::nullopt;
  const fs::path path =
      source == SaveSource::Primary ? PrimaryPath(slot) : WithSuffix(PrimaryPath(slot), ".bak");
  const StoreIo io{&step_hook_, flusher_.get(), &flush_began_};
  io("read", path);
  return ReadWholeFile(path);
}

void FileSaveStore::PromoteBackup(const SaveSlot& slot) {
  const StoreIo io{&step_hook_, flusher_.get(), &flush_began_};
  const fs::path primary = PrimaryPath(slot);
  const fs::path bak = WithSuffix(primary, ".bak");
  auto bytes = ReadWholeFile(bak);
  if (!bytes) return;
  const fs::path copy = WithSuffix(primary, ".restore.tmp");
  files_.Add(slot, SlotFileIndex::kRestoreTemp);
  WriteFileSynced(io, copy, *bytes);
  io("restore-written", root_);
  files_.Add(slot, SlotFileIndex::kPrimary);
  RenameReplace(io, copy, primary);
  files_.Drop(slot, SlotFileIndex::kRestoreTemp);
  SyncDirectory(io, primary.parent_path());
  TakeUnreadable(slot);
}

void FileSaveStore::Delete(const SaveSlot& slot) {
  const StoreIo io{&step_hook_, flusher_.get(), &flush_began_};
  const std::uint8_t files = files_.Of(slot);
  if (files != 0) {
    const std::string stem = slot.Stem();
    const fs::path primary = root_ / (stem + ".sav");
    RemoveSlotFiles(io, primary, files);
    // Its folder flushed, or the parent of the folders that went with it.
    std::set<fs::path> dirs{primary.parent_path()};
    if (files_.Drop(slot, SlotFileIndex::kEvery))
      RemoveEmptyFolders(io, root_, SlotFileIndex::FolderOfStem(stem), dirs);
    SyncDirectories(io, dirs);
  }
  TakeUnreadable(slot);
}

}  // namespace halvern::relay::server::save
