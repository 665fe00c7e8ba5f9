#pragma once
// The failure kinds of mod hosting that the shared hierarchy lacks: a missing
// folder, a missing file (with its name kept apart) and a file that is not a
// readable assembly. All are I/O errors of the shared hierarchy.
#include <string>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::mods {

class DirectoryNotFoundException : public IOException {
 public:
  explicit DirectoryNotFoundException(const std::string& message) : IOException(message) {}
};

class FileNotFoundException : public IOException {
 public:
  FileNotFoundException(const std::string& message, std::string file_name)
      : IOException(message), file_name_(std::move(file_name)) {}
  const std::string& FileName() const noexcept { return file_name_; }

 private:
  std::string file_name_;
};

// A file that is truncated, malformed or holds no assembly.
class BadImageFormatException : public IOException {
 public:
  explicit BadImageFormatException(const std::string& message) : IOException(message) {}
};

}  // namespace halvern::relay::server::mods

namespace halvern::relay::server::mods {

// The platform loader could not load a native library.
class DllNotFoundException : public Exception {
 public:
  explicit DllNotFoundException(const std::string& message) : Exception(message) {}
};

// A native library lacks an export.
class EntryPointNotFoundException : public Exception {
 public:
  explicit EntryPointNotFoundException(const std::string& message) : Exception(message) {}
};

}  // namespace halvern::relay::server::mods
