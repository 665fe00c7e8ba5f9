#pragma once
// One answer's body as a writer takes it, piece by piece, over HTTP/1.1 or
// HTTP/2 alike: bytes built in memory (borrowed from the response, which the
// writer keeps until the answer is done), or a range of a file read from its
// descriptor only when the writer asks, of the length it asks, so an answer
// that waits holds no piece of its file. When the pipeline chose a coding
// the file is read 16 KiB at a time and each piece encoded; what that
// output holds until it is taken is the only piece an answer keeps. What a
// source holds is kept in its `AnswerMeter` hold.
// Threads: one (its connection's or session's); nothing here throws, so the
// HTTP/2 session's callbacks may call it.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "halvern/web/http/AnswerMeter.hpp"
#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web {

class IContentEncoder;

class AnswerSource {
 public:
  // The raw bytes of an encoded file read at once: its output waits whole
  // for the writer, so this bounds what a waiting answer holds.
  static constexpr std::size_t kEncodedPiece = 16 * 1024;

  // Bytes in memory, which must outlive the source.
  AnswerSource(std::string_view bytes, AnswerMeter* meter) noexcept;
  // A file range read from `file.opened` (held, so the answer goes on with
  // the file it was given whatever happens to its name; every answer of the
  // file shares its descriptor, read at the answer's own offset), or from
  // `file.path` opened now; null when neither can be had.
  static std::unique_ptr<AnswerSource> FromFile(const HttpResponse::FileBody& file,
                                                AnswerMeter* meter) noexcept;
  ~AnswerSource();
  AnswerSource(const AnswerSource&) = delete;
  AnswerSource& operator=(const AnswerSource&) = delete;

  bool Encoded() const noexcept { return static_cast<bool>(encoder_); }
  // The body's length when it is known before it goes (it is, unless encoded).
  std::optional<std::uint64_t> Length() const noexcept;
  // How many bytes can go next, at most `most`: what is left of bytes in
  // memory or of an uncoded file (nothing is read here), or of an encoded
  // file the output of its next piece, read and encoded now when none
  // waits. 0 once Ended(); none when the file or its encoder failed.
  std::optional<std::size_t> Ready(std::size_t most) noexcept;
  // Copies the next `n` bytes (at most what Ready told) to `out`: from
  // memory, the encoded output, or read from the file straight there. False
  // when the file cannot give them (it shrank, a read error).
  bool Take(char* out, std::size_t n) noexcept;
  // Nothing more to give.
  bool Ended() const noexcept;
  // Taking `n` more bytes (at most what Ready told) would end it.
  bool EndsAfter(std::size_t n) const noexcept;

  // Bytes in memory as they are, for a writer that sends them itself.
  std::string_view Memory() const noexcept { return memory_; }
  // An uncoded file's descriptor and the offset of what is left, for a
  // writer that sends it from the file itself (sendfile, at that offset:
  // the descriptor is shared, its file position is nobody's); -1 otherwise.
  int FileDescriptor() const noexcept { return encoder_ || fd_ < 0 ? -1 : fd_; }
  std::uint64_t FileOffset() const noexcept { return offset_; }
  // Of an uncoded file, `n` bytes the writer sent itself.
  void Skip(std::uint64_t n) noexcept;

 private:
  AnswerSource(std::shared_ptr<const OpenedFile> file, std::uint64_t offset, std::uint64_t length,
               std::unique_ptr<IContentEncoder> encoder, AnswerMeter* meter) noexcept;
  bool EncodeNextPiece() noexcept;

  std::string_view memory_;
  std::size_t memory_at_ = 0;
  std::shared_ptr<const OpenedFile> file_;
  int fd_ = -1;  // of file_
  std::uint64_t offset_ = 0, left_ = 0;
  std::unique_ptr<IContentEncoder> encoder_;
  bool encoder_finished_ = false;
  std::string encoded_;  // output of the last piece not yet taken
  std::size_t encoded_at_ = 0;
  AnswerMeter::Hold hold_;
};

}  // namespace halvern::relay::web
