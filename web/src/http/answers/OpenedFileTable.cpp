#include "halvern/web/http/OpenedFileTable.hpp"

#include <unistd.h>

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace halvern::relay::web {

namespace {

struct FileKey {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_s = 0, modified_ns = 0;
  std::string real_path;
  auto operator<=>(const FileKey&) const = default;
};

struct Entry {
  const OpenedFile* file = nullptr;  // which one, so a later one of the same key is not erased
  std::weak_ptr<const OpenedFile> weak;
};

struct Table {
  std::mutex mutex;
  std::map<FileKey, Entry> files;
};

Table& TheTable() {
  static Table* table = new Table;  // never destroyed: answers may end after exit's destructors
  return *table;
}

// A file's last owner: its entry goes (unless a newer file of the same key
// took its place meanwhile), then its descriptor.
struct Forget {
  FileKey key;
  void operator()(const OpenedFile* gone) const noexcept {
    {
      auto& table = TheTable();
      std::lock_guard lock(table.mutex);
      if (auto e = table.files.find(key); e != table.files.end() && e->second.file == gone)
        table.files.erase(e);
    }
    delete gone;
  }
};

}  // namespace

std::shared_ptr<const OpenedFile> OpenedFileTable::Share(int fd, const struct stat& st,
                                                         std::string real_path) noexcept {
  std::unique_ptr<OpenedFile> owned;
  try {
    owned = std::make_unique<OpenedFile>(fd, static_cast<std::uint64_t>(st.st_size), st.st_mtime, real_path);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return nullptr;
  }
  try {
    FileKey key{static_cast<std::uint64_t>(st.st_dev),         static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::uint64_t>(st.st_size),        static_cast<std::int64_t>(st.st_mtim.tv_sec),
                static_cast<std::int64_t>(st.st_mtim.tv_nsec), std::move(real_path)};
    // Made outside the lock, which its deleter takes.
    Forget forget{key};
    std::shared_ptr<const OpenedFile> file(owned.release(), std::move(forget));
    std::shared_ptr<const OpenedFile> held;
    {
      auto& table = TheTable();
      std::lock_guard lock(table.mutex);
      auto [it, added] = table.files.try_emplace(std::move(key));
      if (!added) held = it->second.weak.lock();
      if (!held) it->second = Entry{file.get(), file};
    }
    return held ? held : file;  // a new one not kept closes its descriptor
  } catch (const std::bad_alloc&) {
    return nullptr;  // what was made is given back by its owner
  }
}

std::size_t OpenedFileTable::Held() {
  auto& table = TheTable();
  std::lock_guard lock(table.mutex);
  return table.files.size();
}

}  // namespace halvern::relay::web
