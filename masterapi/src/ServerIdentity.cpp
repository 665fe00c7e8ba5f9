#include "halvern/masterapi/ServerIdentity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace halvern::relay::server::masterapi::client {

namespace {

// Writes the text to a new 0600 temporary file, syncs it and renames it over
// `target`. False on any failure (the temporary file is removed).
bool WritePrivateFile(const std::filesystem::path& target, const std::string& text) {
  std::filesystem::path temp = target;
  temp += ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

ServerIdentity ServerIdentity::LoadOrCreate(const std::filesystem::path& data_folder) {
  try {
    std::error_code ec;
    std::filesystem::create_directories(data_folder, ec);
    const std::filesystem::path file = data_folder / "serverlist-uuid";
    if (std::filesystem::is_regular_file(file, ec)) {
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (in.good() || in.eof()) {
        if (const auto id = native::Guid::TryParse(text.str())) {
          // Kept as it is; only its mode is tightened.
          ::chmod(file.c_str(), 0600);
          return ServerIdentity(*id);
        }
      }
    }
    const native::Guid id = native::Guid::NewGuid();
    if (WritePrivateFile(file, id.ToString('D'))) return ServerIdentity(id);
  } catch (const std::exception&) {
    // Unreadable or unwritable: a random id for this run only.
  }
  return ServerIdentity(native::Guid::NewGuid());
}

}  // namespace halvern::relay::server::masterapi::client
