#include "halvern/web/content/FileHashCache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <memory>
#include <sstream>

#include "halvern/json/JsonException.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/web/json/WebJson.hpp"

namespace halvern::relay::web {

namespace {

// Ticks from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000;

std::string Hex(const unsigned char* digest, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0xF];
  }
  return out;
}

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string HashFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IOException("Could not open '" + path.string() + "' for hashing");
  std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::array<char, 65536> buffer;
  while (true) {
    const auto n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      ::close(fd);
      throw IOException("Could not read '" + path.string() + "'");
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return Hex(digest, length);
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return Hex(digest, length);
}

std::int64_t FileHashCache::LastWriteTicks(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw IOException("Could not read the attributes of '" + path.string() + "'");
  return kUnixEpochTicks + static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10'000'000 +
         static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 100;
}

FileHashCache FileHashCache::Load(std::filesystem::path cache_file, logging::Logger logger) {
  FileHashCache cache(std::move(cache_file), std::move(logger));
  std::error_code ec;
  if (!std::filesystem::exists(cache.cache_file_, ec)) return cache;
  std::ifstream in(cache.cache_file_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::optional<std::map<std::string, Entry>> entries;
  std::string error;
  if (!in.good() && !in.eof()) {
    IOException e("Could not read " + cache.cache_file_.string());
    cache.logger_.Warning(e, "Could not read the file hash cache {CacheFile}, rehashing everything",
                          cache.cache_file_.string());
  } else if (!ReadContractJson<std::map<std::string, Entry>>(text.str(), entries, error)) {
    json::JsonException e(error);
    cache.logger_.Warning(e, "Could not read the file hash cache {CacheFile}, rehashing everything",
                          cache.cache_file_.string());
  } else if (entries) {
    cache.loaded_ = std::move(*entries);
  }
  return cache;
}

std::string FileHashCache::GetSha256(const std::filesystem::path& full_path) {
  std::error_code ec;
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(full_path, ec));
  if (ec) throw IOException("Could not read the size of '" + full_path.string() + "'");
  const auto ticks = LastWriteTicks(full_path);
  const std::string key = full_path.string();
  Entry entry;
  if (auto it = loaded_.find(key);
      it != loaded_.end() && it->second.Size == size && it->second.LastWriteTicks == ticks) {
    entry = it->second;
  } else {
    entry = Entry(size, ticks, HashFile(full_path));
    ++hashed_;
  }
  used_[key] = entry;
  return entry.Sha256;
}

void FileHashCache::Save() const {
  try {
    std::filesystem::create_directories(cache_file_.parent_path());
    const std::string text = WriteContractJson(used_);
    auto temp = cache_file_;
    temp += ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.close();
      if (!out) throw IOException("Could not write " + temp.string());
    }
    std::filesystem::rename(temp, cache_file_);
  } catch (const std::filesystem::filesystem_error& e) {
    logger_.Warning(e, "Could not write the file hash cache {CacheFile}", cache_file_.string());
  } catch (const IOException& e) {
    logger_.Warning(e, "Could not write the file hash cache {CacheFile}", cache_file_.string());
  }
}

}  // namespace halvern::relay::web
