#include "halvern/save/FileSaveStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <sstream>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::save {

namespace fs = std::filesystem;

namespace {

// Reports each file-system step to the test hook before it is taken.
struct Trace {
  const FileSaveStore::StepHook* hook;
  void operator()(std::string_view step, const fs::path& path) const {
    if (hook && *hook) (*hook)(step, path);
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

// The bytes to `path`, created or truncated; the file is left open.
Fd WriteFileOpen(const fs::path& path, std::span<const std::uint8_t> bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) ThrowIo("Cannot create", path, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowIo("Cannot write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

// The file's data on the storage device before it is renamed into place.
void WriteFileSynced(const Trace& trace, const fs::path& path, std::span<const std::uint8_t> bytes) {
  Fd fd = WriteFileOpen(path, bytes);
  trace("sync-file", path);
  if (::fsync(fd.get()) != 0) ThrowIo("Cannot flush", path, errno);
  if (::close(fd.release()) != 0) ThrowIo("Cannot close", path, errno);
}

// A rename or a new entry survives power loss only once its directory is synced.
void SyncDirectory(const Trace& trace, const fs::path& dir) {
  trace("sync-dir", dir);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) ThrowIo("Cannot open the directory", dir, errno);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) ThrowIo("Cannot flush the directory", dir, errno);
}

// Creates `dir` and every missing directory above it, syncing the parent of each.
void EnsureDirectory(const Trace& trace, const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !Exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    trace("mkdir", *it);
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
      ThrowIo("Cannot create the directory", *it, errno);
    const fs::path parent = it->parent_path();
    SyncDirectory(trace, parent.empty() ? fs::path(".") : parent);
  }
}

void RenameReplace(const Trace& trace, const fs::path& from, const fs::path& to) {
  trace("rename", from);
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowIo("Cannot rename to '" + to.string() + "'", from, errno);
}

void RemoveIfPresent(const Trace& trace, const fs::path& path) {
  trace("unlink", path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) ThrowIo("Cannot delete", path, errno);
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

// The archive to primary + ".tmp", on the device. A write that fails (a full
// disk) removes what it wrote, so no partial file stays behind.
void WriteTemp(const Trace& trace, const fs::path& primary, std::span<const std::uint8_t> bytes,
               const fs::path& root) {
  const fs::path tmp = WithSuffix(primary, ".tmp");
  try {
    EnsureDirectory(trace, primary.parent_path());
    WriteFileSynced(trace, tmp, bytes);
  } catch (const IOException&) {
    ::unlink(tmp.c_str());
    throw;
  }
  trace("tmp-written", root);
}

// A group's temp files on the device. Each file's writeback starts as soon
// as it is written; once all are written, one flush of the file system
// (syncfs, on a directory opened before the first write, so that it reports
// every writeback error since) puts them on the device together. A flush per
// file costs one device round trip per slot: milliseconds each on a busy disk,
// minutes for a world of 65,536 cells. A small group (a player's save) is
// flushed file by file: a flush of the whole file system also waits for
// every other program's writes, and stalls whatever else of this process
// writes to that file system meanwhile (the log), for nothing a few files
// need. When the group flush fails, each file is flushed on its own, so
// only the slots whose file failed are left out.
class TempFiles {
 public:
  TempFiles(const Trace& trace, const fs::path& root, const std::function<void()>& step)
      : trace_(trace),
        root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        root_path_(root),
        step_(step) {}

  // Writes `bytes` to `tmp` (its directory `dir` made once a group); false
  // with `error` set when it cannot.
  bool Write(const fs::path& dir, const fs::path& tmp, std::span<const std::uint8_t> bytes, std::size_t id,
             std::string& error) {
    try {
      if (!made_.contains(dir)) {
        EnsureDirectory(trace_, dir);
        made_.insert(dir);
      }
      Fd fd = WriteFileOpen(tmp, bytes);
      // Only a hint: the flush below is what counts.
      (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      if (::close(fd.release()) != 0) ThrowIo("Cannot close", tmp, errno);
    } catch (const IOException& ex) {
      ::unlink(tmp.c_str());
      error = ex.what();
      return false;
    }
    written_.push_back({tmp, id});
    if (step_) step_();
    return true;
  }
  // Flushes every file written; then the ids whose file failed, with why.
  std::vector<std::pair<std::size_t, std::string>> Finish() {
    std::vector<std::pair<std::size_t, std::string>> failed;
    if (written_.empty()) return failed;
    if (written_.size() >= kFileSystemFlushFiles && root_.get() >= 0) {
      trace_("sync-fs", root_path_);
      if (::syncfs(root_.get()) == 0) {
        if (step_) step_();
        return failed;
      }
    }
    for (const auto& file : written_) {
      trace_("sync-file", file.tmp);
      Fd fd(::open(file.tmp.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        const int error = errno;
        ::unlink(file.tmp.c_str());
        failed.emplace_back(file.id, "Cannot flush '" + file.tmp.string() + "': " + std::strerror(error));
      }
      if (step_) step_();
    }
    return failed;
  }

 private:
  // From this many files one flush of the file system costs less than a
  // flush per file.
  static constexpr std::size_t kFileSystemFlushFiles = 64;
  struct Written {
    fs::path tmp;
    std::size_t id;
  };
  const Trace& trace_;
  Fd root_;
  fs::path root_path_;
  const std::function<void()>& step_;
  std::set<fs::path> made_;
  std::vector<Written> written_;
};

// The commit journal: what the renames of one group are, written and synced
// before the first rename. "r" moves the primary over the backup first, "d"
// deletes the backup after, "-" does neither. The last line holds the CRC-32
// of everything before it, so a damaged journal is never acted on.
constexpr std::string_view kJournalHeader = "halvern-save-commit 1";

struct JournalEntry {
  char action;  // 'r', 'd' or '-'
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
    if (line.size() < 3 || line[1] != ' ' || (line[0] != 'r' && line[0] != 'd' && line[0] != '-'))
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

FileSaveStore::FileSaveStore(const SaveOptions& options)
    : root_(options.RootPath), segment_backups_(options.SegmentBackups) {
  Recover();
}

void FileSaveStore::IndexFiles() {
  std::unordered_set<SaveSlot> slots;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(RootDir(), fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string relative = it->path().lexically_relative(RootDir()).generic_string();
    // A backup stands for its slot too; a name that is no slot's is never read.
    if (relative.ends_with(".sav.bak")) relative.resize(relative.size() - 4);
    if (auto slot = SaveSlot::TryParse(relative)) slots.insert(*slot);
  }
  std::lock_guard lock(known_mutex_);
  known_ = std::move(slots);
}

void FileSaveStore::Know(const SaveSlot& slot) {
  std::lock_guard lock(known_mutex_);
  known_.insert(slot);
}

void FileSaveStore::Forget(const SaveSlot& slot) {
  std::lock_guard lock(known_mutex_);
  known_.erase(slot);
}

bool FileSaveStore::Knows(const SaveSlot& slot) const {
  std::lock_guard lock(known_mutex_);
  return known_.contains(slot);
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
  const Trace trace{&step_hook_};
  const fs::path primary = PrimaryPath(slot);
  const fs::path dir = primary.parent_path();
  const fs::path tmp = WithSuffix(primary, ".tmp");
  const fs::path bak = WithSuffix(primary, ".bak");
  WriteTemp(trace, primary, archive, root_);
  Know(slot);
  const bool keeps = KeepsBackup(slot);
  // A primary that failed to read or decode is replaced, never made the backup.
  if (keeps && !IsUnreadable(slot) && Exists(primary)) {
    RenameReplace(trace, primary, bak);
    trace("rotated", root_);
  }
  RenameReplace(trace, tmp, primary);
  trace("renamed", root_);
  if (!keeps) RemoveIfPresent(trace, bak);
  SyncDirectory(trace, dir);
  TakeUnreadable(slot);
}

std::vector<SlotWriteFailure> FileSaveStore::WriteGroup(std::span<const SlotArchive> archives) {
  return WriteGroupWithProgress(archives, {});
}

std::vector<SlotWriteFailure> FileSaveStore::WriteGroupWithProgress(std::span<const SlotArchive> archives,
                                                                    const std::function<void()>& step) {
  const Trace trace{&step_hook_};
  std::vector<SlotWriteFailure> failed;
  // 1. Every archive to its temp file, on the device; a slot that cannot be
  // written is left out with its last good file.
  std::vector<std::string> stem_of(archives.size());
  std::vector<bool> ok(archives.size(), false);
  {
    std::unordered_set<std::string> stems;
    // The root exists before the first temp file, so that its flush is opened
    // first (a root that cannot be made fails each slot below).
    try {
      EnsureDirectory(trace, root_);
    } catch (const IOException&) {
    }
    TempFiles temps(trace, RootDir(), step);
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
      if (!temps.Write(primary.parent_path(), WithSuffix(primary, ".tmp"), a.Bytes, i, error)) {
        failed.push_back({a.Slot, error});
        continue;
      }
      ok[i] = true;
      trace("tmp-written", root_);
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
  if (entries.empty()) return failed;
  // 2. The journal: from its rename on, the group is committed.
  const fs::path journal = root_ / kJournalName;
  const fs::path journal_tmp = WithSuffix(journal, ".tmp");
  try {
    EnsureDirectory(trace, root_);
    const std::string text = JournalText(entries);
    WriteFileSynced(trace, journal_tmp,
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    RenameReplace(trace, journal_tmp, journal);
  } catch (const IOException&) {
    // Not committed: nothing of the group may stay behind.
    ::unlink(journal_tmp.c_str());
    for (const auto& e : entries) ::unlink(WithSuffix(root_ / (e.stem + ".sav"), ".tmp").c_str());
    throw;
  }
  SyncDirectory(trace, RootDir());
  trace("journal-committed", root_);
  // 3. The renames, then their directories on the device (the first flush
  // carries the renames of all), the journal removed.
  std::set<fs::path> dirs;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    const fs::path primary = root_ / (e.stem + ".sav");
    const fs::path tmp = WithSuffix(primary, ".tmp"), bak = WithSuffix(primary, ".bak");
    Know(written[i]->Slot);  // entries and written run in step
    if (e.action == 'r' && Exists(primary)) RenameReplace(trace, primary, bak);
    RenameReplace(trace, tmp, primary);
    if (e.action == 'd') RemoveIfPresent(trace, bak);
    dirs.insert(primary.parent_path());
    trace("renamed", root_);
    if (step) step();
  }
  for (const auto& dir : dirs) SyncDirectory(trace, dir);
  RemoveIfPresent(trace, journal);
  SyncDirectory(trace, RootDir());
  trace("journal-removed", root_);
  for (const auto* a : written) TakeUnreadable(a->Slot);
  return failed;
}

void FileSaveStore::Recover() {
  const Trace trace{&step_hook_};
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
      // Finish the renames a crash interrupted; a slot without its temp file is done.
      std::set<fs::path> dirs;
      for (const auto& e : *entries) {
        const fs::path primary = root_ / (e.stem + ".sav");
        const fs::path tmp = WithSuffix(primary, ".tmp"), bak = WithSuffix(primary, ".bak");
        if (Exists(tmp)) {
          if (e.action == 'r' && Exists(primary)) RenameReplace(trace, primary, bak);
          RenameReplace(trace, tmp, primary);
        }
        if (e.action == 'd') RemoveIfPresent(trace, bak);
        dirs.insert(primary.parent_path());
      }
      for (const auto& dir : dirs) SyncDirectory(trace, dir);
    }
    RemoveIfPresent(trace, journal);
    SyncDirectory(trace, RootDir());
  }
  // What is left are the temp files of writes that never committed.
  RemoveIfPresent(trace, WithSuffix(journal, ".tmp"));
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::recursive_directory_iterator it(RootDir(), fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.ends_with(".sav.tmp") || name.ends_with(".sav.restore.tmp")) leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) RemoveIfPresent(trace, path);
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
  for (fs::recursive_directory_iterator it(RootDir(), fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto name = it->path().filename().string();
    if (name.ends_with(".sav"))
      add(it->path());
    else if (name.ends_with(".sav.bak"))
      backups.push_back(it->path());
  }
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
  if (!Knows(slot)) return std::nullopt;
  const fs::path path =
      source == SaveSource::Primary ? PrimaryPath(slot) : WithSuffix(PrimaryPath(slot), ".bak");
  Trace{&step_hook_}("read", path);
  return ReadWholeFile(path);
}

void FileSaveStore::PromoteBackup(const SaveSlot& slot) {
  const Trace trace{&step_hook_};
  const fs::path primary = PrimaryPath(slot);
  const fs::path bak = WithSuffix(primary, ".bak");
  auto bytes = ReadWholeFile(bak);
  if (!bytes) return;
  const fs::path copy = WithSuffix(primary, ".restore.tmp");
  WriteFileSynced(trace, copy, *bytes);
  trace("restore-written", root_);
  RenameReplace(trace, copy, primary);
  SyncDirectory(trace, primary.parent_path());
  TakeUnreadable(slot);
}

// The backup goes first: a crash between the two unlinks leaves the last
// primary, never an older backup that a load would take for the slot.
void FileSaveStore::Delete(const SaveSlot& slot) {
  const Trace trace{&step_hook_};
  const fs::path primary = PrimaryPath(slot);
  RemoveIfPresent(trace, WithSuffix(primary, ".bak"));
  RemoveIfPresent(trace, primary);
  RemoveIfPresent(trace, WithSuffix(primary, ".tmp"));
  RemoveIfPresent(trace, WithSuffix(primary, ".restore.tmp"));
  std::error_code ec;
  if (fs::is_directory(primary.parent_path(), ec)) SyncDirectory(trace, primary.parent_path());
  Forget(slot);
  TakeUnreadable(slot);
}

}  // namespace halvern::relay::server::save
