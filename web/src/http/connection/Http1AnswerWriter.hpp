#pragma once
// Writes the answers of one HTTP/1.1 connection on its socket, one at a time:
// - buffered bytes: the head from the writer's own buffer and the body from
//   the context (held until the write ends), in one gathered write;
// - a file range (`AnswerSource`): uncoded, straight from the file to the
//   socket (sendfile(2), waiting for the socket's room when it is full), so
//   however slowly it is read the connection holds no piece of it; encoded
//   (or where the file system cannot send from a file), in pieces of at most
//   64 KiB through one buffer, chunked to HTTP/1.1;
// - an event stream, pushed from any thread through `IStreamWriter` into a
//   queue of at most 4 MiB (the oldest chunks dropped), while a read on the
//   socket watches for the client leaving.
// What it holds is kept in the server's `AnswerMeter`. An answer's progress
// is what the client took (`SendProgress`: every byte the socket accepted,
// less what its queue still holds), which the connection's timer asks for
// (`PeerTook`; with no minimum rate, to restart its send time-out), and
// (`Taken`, `Left`) to judge the minimum answer rate and to tell the
// answer's pace while a write is under way. The kernel's bound on unsent bytes is lifted for a client that
// proves fast (`UnsentBound`).
// Threads: the connection's, but for the stream writer's Write and Complete.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ServerSocket.hpp"
#include "UnsentBound.hpp"
#include "halvern/web/http/AnswerMeter.hpp"
#include "halvern/web/http/HttpContext.hpp"
#include "http/answers/AnswerSource.hpp"
#include "http/answers/SendProgress.hpp"

namespace halvern::relay::web {

// The status line's words ("Not Found"; "Unknown" for none).
std::string_view ReasonPhrase(int status);

class Http1AnswerWriter {
 public:
  // What the writer needs of its connection.
  class Connection {
   public:
    // Kept by every operation the writer has pending.
    virtual std::shared_ptr<void> Keep() = 0;
    // An answer's write begins at `now`: its send time-out starts.
    virtual void ArmSendTimeout(std::chrono::steady_clock::time_point now) = 0;
    // The answer is out (or failed with `ec`); `reusable` false when its
    // framing needs the connection closed after it.
    virtual void Answered(const boost::beast::error_code& ec, std::shared_ptr<HttpContext> context,
                          bool reusable) = 0;
    // A stream waits for its next chunk: no time-out meanwhile.
    virtual void StreamWaits() = 0;
    // The stream's client went away or its write failed.
    virtual void Lost() = 0;

   protected:
    ~Connection() = default;
  };

  Http1AnswerWriter(Connection& connection, Socket& socket, AnswerMeter* meter);
  ~Http1AnswerWriter();
  Http1AnswerWriter(const Http1AnswerWriter&) = delete;
  Http1AnswerWriter& operator=(const Http1AnswerWriter&) = delete;

  // Writes the context's answer, begun at `now`; `keep_alive` what the head
  // announces.
  void Write(const std::shared_ptr<HttpContext>& context, bool keep_alive,
             std::chrono::steady_clock::time_point now);
  // A write of an answer is under way: waiting for the socket, or a file
  // answer between its turns.
  bool Writing() const noexcept { return writing_; }
  // The client took bytes since the last look (at `now`).
  bool PeerTook(std::chrono::steady_clock::time_point now) noexcept;
  // The bytes the client had taken at the last look, of all answers so far.
  std::uint64_t Taken() const noexcept { return progress_.Taken(); }
  // Every byte of all answers so far that the socket accepted.
  std::uint64_t Total() const noexcept { return progress_.Total(); }
  // Of the answer being written, the bytes the client has still to take
  // as of the last look (of an event stream, those queued); its head's
  // length and, encoded, its file's stand for what is not known yet.
  std::uint64_t Left() const noexcept;
  // The key of the client's address, whose shares the socket's lifts are
  // charged to (`UnsentBound`).
  void Client(std::string_view address_key) { unsent_.Client(address_key); }
  // What the socket queued past its bound is still charged: looked at
  // (`PeerTook`) between answers too.
  bool HoldsUnsent() const noexcept { return unsent_.Holds(); }
  // The connection closed: the stream's writer is closed, its request
  // aborted, and nothing is held any more.
  void Abort() noexcept;

 private:
  class StreamWriter;
  struct FileAnswer;

  void AppendHead(std::string& head, const HttpContext& context, std::optional<std::uint64_t> content_length,
                  bool chunked);
  bool FrameByChunks(const HttpContext& context);
  void WriteBuffered(const std::shared_ptr<HttpContext>& context);
  void StartFile(const std::shared_ptr<HttpContext>& context);
  void SendFromFile();
  void SendPiece();
  void FileDone(const boost::beast::error_code& ec);
  void StartStream(const std::shared_ptr<HttpContext>& context);
  void WatchClient();
  void QueueChunk(std::string chunk);
  void QueueEnd();
  void PumpStream();
  void Done(const boost::beast::error_code& ec);
  template <class Buffers, class Handler>
  void Send(const Buffers& buffers, Handler&& handler);
  // The socket has accepted `total` bytes in all.
  void Wrote(std::uint64_t total) noexcept;

  Connection& connection_;
  Socket& socket_;
  AnswerMeter* meter_;
  AnswerMeter::Hold hold_;  // the head, a file's piece, a stream's queue
  SendProgress progress_;
  UnsentBound unsent_;
  std::uint64_t answer_end_ = 0;   // the count of bytes written once the answer is (not of a stream)
  std::uint64_t sending_end_ = 0;  // the count once the write under way is whole
  std::uint64_t answer_base_ = 0;  // the count when the answer began
  // The answer's beginning, the time of its first write (none once taken).
  std::optional<std::chrono::steady_clock::time_point> began_at_;
  bool writing_ = false;
  bool keep_alive_ = true;
  std::string head_;
  std::shared_ptr<HttpContext> context_;  // of the answer being written
  std::optional<AnswerSource> buffered_;
  std::unique_ptr<FileAnswer> file_;
  // The event stream.
  bool streaming_ = false;
  bool stream_chunked_ = true;
  bool stream_writing_ = false;
  bool end_queued_ = false;
  std::deque<std::string> pending_;
  std::size_t pending_bytes_ = 0;
  std::string stream_chunk_;  // the chunk being written
  std::shared_ptr<StreamWriter> stream_writer_;
  boost::beast::flat_buffer watch_;
};

}  // namespace halvern::relay::web
