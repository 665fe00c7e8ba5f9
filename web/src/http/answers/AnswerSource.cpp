/*
 * Hands out one body in pieces from one of three origins: memory, a file range read directly, or a
 * file range passed through an encoder. A negative fd_ means memory and a set encoder_ means
 * coded, and the methods branch on these two. A writer asks Ready for a count, then Takes no more
 * than that; coded output is made in Ready, while plain file bytes are read only in Take. offset_
 * and left_ move together and mark the raw bytes still unread.
 */
#include "AnswerSource.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "halvern/web/http/ContentEncoder.hpp"

namespace halvern::relay::web {

namespace {

// Reads exactly `n` bytes at `offset`; false on an error or an early end.
bool ReadExactly(int fd, char* out, std::size_t n, std::uint64_t offset) noexcept {
  // pread may give fewer bytes than asked, so the loop goes on from where it stopped; 0 is the
  // file's end.
  while (n > 0) {
    const auto got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

AnswerSource::AnswerSource(std::string_view bytes, AnswerMeter* meter) noexcept
    : memory_(bytes), hold_(meter) {
  hold_.Set(memory_.size());
}

// fd_ is read from file_, not from the moved-from parameter, which works because file_ is declared
// before it.
AnswerSource::AnswerSource(std::shared_ptr<const OpenedFile> file, std::uint64_t offset, std::uint64_t length,
                           std::unique_ptr<IContentEncoder> encoder, AnswerMeter* meter) noexcept
    : file_(std::move(file)),
      fd_(file_->Fd()),
      offset_(offset),
      left_(length),
      encoder_(std::move(encoder)),
      hold_(meter) {}

std::unique_ptr<AnswerSource> AnswerSource::FromFile(const HttpResponse::FileBody& file,
                                                     AnswerMeter* meter) noexcept {
  try {
    auto encoder = CreateContentEncoder(CodingOfName(file.coding));
    auto opened = file.opened;
    if (!opened) {
      const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return nullptr;
      // Until an OpenedFile has it, nothing else would close the descriptor, so a failure closes
      // it here.
      try {
        opened = std::make_shared<const OpenedFile>(fd, file.length, 0, file.path.string());
      } catch (...) {
        ::close(fd);
        throw;
      }
    }
    // A negative descriptor would make the new source pass for one in memory.
    if (opened->Fd() < 0) return nullptr;
    return std::unique_ptr<AnswerSource>(
        new AnswerSource(std::move(opened), file.offset, file.length, std::move(encoder), meter));
  } catch (const std::exception&) {
    return nullptr;  // no memory, or no encoder to be had
  }
}

AnswerSource::~AnswerSource() = default;

// Of a file this is what is left, so it is the whole length only before the first Take or Skip.
std::optional<std::uint64_t> AnswerSource::Length() const noexcept {
  if (encoder_) return std::nullopt;
  return fd_ >= 0 ? left_ : memory_.size();
}

std::optional<std::size_t> AnswerSource::Ready(std::size_t most) noexcept {
  if (fd_ < 0) return std::min(most, memory_.size() - memory_at_);
  if (!encoder_) return static_cast<std::size_t>(std::min<std::uint64_t>(most, left_));
  if (encoded_at_ == encoded_.size() && !EncodeNextPiece()) return std::nullopt;
  return std::min(most, encoded_.size() - encoded_at_);
}

// The next piece's output, from pieces that may encode to nothing (the
// encoder holding their bytes back), until some comes or the file ends.
bool AnswerSource::EncodeNextPiece() noexcept {
  static thread_local std::array<char, kEncodedPiece> raw;
  try {
    encoded_.clear();
    encoded_at_ = 0;
    // A 20,000-byte file is read as 16,384 and then 3,616 bytes. The read that brings left_ to 0
    // also finishes the encoder, so the closing bytes join the last output and EndsAfter can tell
    // its end. An empty file goes straight to Finish.
    while (encoded_.empty() && !encoder_finished_) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(raw.size(), left_));
      if (n > 0) {
        if (!ReadExactly(fd_, raw.data(), n, offset_)) return false;
        offset_ += n;
        left_ -= n;
        encoder_->Push(std::string_view(raw.data(), n), encoded_);
      }
      if (left_ == 0) {
        encoder_->Finish(encoded_);
        encoder_finished_ = true;
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  // Capacity rather than size, as clear() keeps the allocation from one piece to the next; Take
  // frees it after the last.
  hold_.Set(encoded_.capacity());
  return true;
}

bool AnswerSource::Take(char* out, std::size_t n) noexcept {
  if (fd_ < 0) {
    std::memcpy(out, memory_.data() + memory_at_, n);
    memory_at_ += n;
    return true;
  }
  if (encoder_) {
    std::memcpy(out, encoded_.data() + encoded_at_, n);
    encoded_at_ += n;
    if (encoded_at_ == encoded_.size() && encoder_finished_) {
      std::string().swap(encoded_);  // the last piece: nothing more to hold
      encoded_at_ = 0;
      hold_.Set(0);
    }
    return true;
  }
  if (n > left_ || !ReadExactly(fd_, out, n, offset_)) return false;
  offset_ += n;
  left_ -= n;
  return true;
}

bool AnswerSource::Ended() const noexcept {
  if (fd_ < 0) return memory_at_ == memory_.size();
  if (encoder_) return encoder_finished_ && encoded_at_ == encoded_.size();
  return left_ == 0;
}

bool AnswerSource::EndsAfter(std::size_t n) const noexcept {
  if (fd_ < 0) return memory_at_ + n == memory_.size();
  if (encoder_) return encoder_finished_ && encoded_at_ + n == encoded_.size();
  return n == left_;
}

void AnswerSource::Skip(std::uint64_t n) noexcept {
  // Clamped, as going past the end would wrap the unsigned left_ round to a huge length.
  n = std::min(n, left_);
  offset_ += n;
  left_ -= n;
}

}  // namespace halvern::relay::web
