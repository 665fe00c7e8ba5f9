#pragma once
// The files answers are read from, one descriptor for every answer of the
// same file: an answer holds its file until its reader is done (an HTTP/2
// stream at a zero window until its send time-out), so without sharing one
// connection's hundred streams of a save would hold a hundred descriptors
// of the reserve that the save store, the database and accept() need.
// A file is known by (device, inode, size, last-write time, real path): a
// save replaced by a rename is a new inode, so its old and new downloads
// each read the file they opened. Reads are pread at the answer's own
// offset (and sendfile with an explicit one), never the descriptor's file
// position, so sharing is safe. The table holds weak references only; an
// entry goes with the last answer of its file.
// Threads: any; one mutex, held for a lookup or a removal only.
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>

#include "halvern/web/http/OpenedFile.hpp"

namespace halvern::relay::web {

class OpenedFileTable {
 public:
  // The opened file of `fd` (owned from here on), whose fstat is `st`: the
  // one already held for the same file, `fd` then closed, or a new one.
  // Null only when no memory could be had (`fd` closed too).
  static std::shared_ptr<const OpenedFile> Share(int fd, const struct stat& st,
                                                 std::string real_path) noexcept;
  // Distinct files held now.
  static std::size_t Held();
};

}  // namespace halvern::relay::web
