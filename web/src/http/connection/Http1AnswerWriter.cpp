#include "Http1AnswerWriter.hpp"
#include "DateHeader.hpp"
#include "http/answers/AnswerBody.hpp"

#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

namespace halvern::relay::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::string_view_literals;

namespace {

constexpr std::size_t kPiece = 64 * 1024;                // a file answer's buffer, at most
constexpr std::size_t kSendStep = 64 * 1024;             // the most one write of an answer takes
constexpr std::size_t kFromFileTurn = 1024 * 1024;       // sent from a file before the thread's other work
constexpr std::size_t kKeptHeadBytes = 4096;             // of the head buffer, between answers
constexpr std::size_t kMaxPendingStreamBytes = 4 << 20;  // an event stream's queue

void AppendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void AppendChunkSize(std::string& out, std::size_t size) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, size, 16).ptr;
  out.append(digits, end);
  out += "\r\n";
}

bool IsHttp10(const HttpContext& context) { return context.Request().protocol == "HTTP/1.0"; }

}  // namespace

std::string_view ReasonPhrase(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? std::string_view("Unknown") : std::string_view(r.data(), r.size());
}

// A file answer: its source, its framing and its piece buffer.
struct Http1AnswerWriter::FileAnswer {
  std::unique_ptr<AnswerSource> source;
  bool chunked = false;    // encoded to HTTP/1.1; to HTTP/1.0 as it is, to the close
  bool from_file = false;  // sent from the file by the kernel
  bool began = false;      // some of the body went
  std::string piece;
};

class Http1AnswerWriter::StreamWriter final : public IStreamWriter {
 public:
  StreamWriter(std::weak_ptr<void> connection, Http1AnswerWriter& writer)
      : connection_(std::move(connection)), writer_(writer), executor_(writer.socket_.get_executor()) {}
  bool Write(std::string chunk) override {
    if (chunk.empty()) return IsOpen();
    auto keep = connection_.lock();
    if (!keep || !open_.load()) return false;
    asio::post(executor_, [keep, writer = &writer_, chunk = std::move(chunk)]() mutable {
      writer->QueueChunk(std::move(chunk));
    });
    return true;
  }
  void Complete() override {
    if (!open_.exchange(false)) return;
    if (auto keep = connection_.lock())
      asio::post(executor_, [keep, writer = &writer_] { writer->QueueEnd(); });
  }
  bool IsOpen() const override { return open_.load() && !connection_.expired(); }
  void Close() { open_.store(false); }

 private:
  std::weak_ptr<void> connection_;  // the writer lives as long as its connection
  Http1AnswerWriter& writer_;
  asio::io_context::executor_type executor_;
  std::atomic<bool> open_{true};
};

Http1AnswerWriter::Http1AnswerWriter(Connection& connection, Socket& socket, AnswerMeter* meter)
    : connection_(connection), socket_(socket), meter_(meter), hold_(meter) {}

Http1AnswerWriter::~Http1AnswerWriter() = default;

bool Http1AnswerWriter::PeerTook(std::chrono::steady_clock::time_point now) noexcept {
  const bool took = progress_.PeerTook(socket_.native_handle());
  if (writing_ || unsent_.Holds())
    unsent_.Look(socket_.native_handle(), now, progress_.Total(), progress_.Taken());
  return took;
}

std::uint64_t Http1AnswerWriter::Left() const noexcept {
  const auto taken = progress_.Taken();
  const auto end = streaming_ ? sending_end_ : answer_end_;
  return (streaming_ ? pending_bytes_ : 0) + (end > taken ? end - taken : 0);
}

void Http1AnswerWriter::Write(const std::shared_ptr<HttpContext>& context, bool keep_alive,
                              std::chrono::steady_clock::time_point now) {
  keep_alive_ = keep_alive;
  answer_base_ = progress_.Total();
  began_at_ = now;
  unsent_.Begin(now, answer_base_);
  const auto& response = context->Response();
  const bool whole = detail::BodyOf(*context) == detail::AnswerBody::Whole;
  if (response.stream && whole) return StartStream(context);
  if (response.file && whole) return StartFile(context);
  WriteBuffered(context);
}

// A body whose length is not known ahead: chunked to HTTP/1.1; HTTP/1.0 has
// no chunks, so there it ends with the connection.
bool Http1AnswerWriter::FrameByChunks(const HttpContext& context) {
  if (!IsHttp10(context)) return true;
  keep_alive_ = false;
  return false;
}

void Http1AnswerWriter::AppendHead(std::string& head, const HttpContext& context,
                                   std::optional<std::uint64_t> content_length, bool chunked) {
  const auto& response = context.Response();
  head += IsHttp10(context) ? "HTTP/1.0 "sv : "HTTP/1.1 "sv;
  AppendNumber(head, static_cast<std::uint64_t>(std::max(response.status, 0)));
  head.push_back(' ');
  head += ReasonPhrase(response.status);
  head += "\r\n"sv;
  bool has_date = false;
  for (const auto& [name, value] : response.headers.Fields()) {
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
        EqualsIgnoreCase(name, "Connection"))
      continue;
    if (EqualsIgnoreCase(name, "Date")) has_date = true;
    // Header values never carry a line break onto the wire.
    if (value.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n: ") != std::string::npos)
      continue;
    head += name;
    head += ": "sv;
    head += value;
    head += "\r\n"sv;
  }
  if (!has_date) {
    head += "Date: "sv;
    head += detail::DateHeader();
    head += "\r\n"sv;
  }
  head += "Server: Halvern\r\n"sv;
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n"sv;
  } else if (content_length) {
    head += "Content-Length: "sv;
    AppendNumber(head, *content_length);
    head += "\r\n"sv;
  }
  if (!keep_alive_)
    head += "Connection: close\r\n"sv;
  else if (IsHttp10(context))
    head += "Connection: keep-alive\r\n"sv;  // an HTTP/1.0 client closes unless told
  head += "\r\n"sv;
}

// Writes all of `buffers`, its progress counted as the socket takes them
// (each write step at most kSendStep), the send time-out started. The
// completion condition is not asked after the step that ends the write, so
// its handler counts what the whole write took.
template <class Buffers, class Handler>
void Http1AnswerWriter::Send(const Buffers& buffers, Handler&& handler) {
  writing_ = true;
  // The answer's first write is at its beginning's time: one clock read.
  connection_.ArmSendTimeout(began_at_ ? *std::exchange(began_at_, std::nullopt)
                                       : std::chrono::steady_clock::now());
  const auto base = progress_.Total();
  sending_end_ = base + asio::buffer_size(buffers);
  asio::async_write(
      socket_, buffers,
      [this, base](const beast::error_code& ec, std::size_t sent) -> std::size_t {
        if (sent != 0) Wrote(base + sent);  // asked first before any step
        return ec ? 0 : kSendStep;
      },
      [this, base, keep = connection_.Keep(), handler = std::forward<Handler>(handler)](
          const beast::error_code& ec, std::size_t sent) mutable {
        if (ec)
          progress_.Written(base + sent);
        else
          Wrote(base + sent);
        writing_ = false;
        handler(ec);
      });
}

// Below kFastBytes of an answer the bound cannot be lifted: no clock read.
void Http1AnswerWriter::Wrote(std::uint64_t total) noexcept {
  progress_.Written(total);
  if (total - answer_base_ >= UnsentBound::kFastBytes)
    unsent_.Wrote(socket_.native_handle(), std::chrono::steady_clock::now(), total);
}

// ---- buffered answers ----
// The head from the writer's own buffer, the body from the context, which
// is held until the write ends: one gathered send, nothing copied.
void Http1AnswerWriter::WriteBuffered(const std::shared_ptr<HttpContext>& context) {
  const auto& response = context->Response();
  const auto has = detail::BodyOf(*context);
  std::optional<std::uint64_t> length;
  if (has == detail::AnswerBody::LengthOnly) length = detail::LengthWithoutBody(response);
  if (has == detail::AnswerBody::Whole) length = response.body.size();
  head_.clear();
  AppendHead(head_, *context, length, false);
  if (head_.capacity() > kKeptHeadBytes) head_.shrink_to_fit();
  buffered_.emplace(has == detail::AnswerBody::Whole ? std::string_view(response.body) : std::string_view(),
                    meter_);
  hold_.Set(head_.size());
  context_ = context;
  const auto body = buffered_->Memory();
  answer_end_ = progress_.Total() + head_.size() + body.size();
  const std::array<asio::const_buffer, 2> out{asio::buffer(head_), asio::buffer(body.data(), body.size())};
  Send(out, [this](const beast::error_code& ec) {
    buffered_.reset();
    Done(ec);
  });
}

void Http1AnswerWriter::Done(const beast::error_code& ec) {
  unsent_.End(socket_.native_handle());
  hold_.Set(0);
  connection_.Answered(ec, std::move(context_), keep_alive_);
}

// ---- file answers ----
void Http1AnswerWriter::StartFile(const std::shared_ptr<HttpContext>& context) {
  auto source = AnswerSource::FromFile(*context->Response().file, meter_);
  if (!source) {
    context->Response() = HttpResponse{};
    context->Response().status = 404;
    return WriteBuffered(context);
  }
  file_ = std::make_unique<FileAnswer>();
  file_->from_file = !source->Encoded();
  file_->chunked = source->Encoded() && FrameByChunks(*context);
  head_.clear();
  AppendHead(head_, *context, source->Length(), file_->chunked);
  answer_end_ =
      progress_.Total() + head_.size() + source->Length().value_or(context->Response().file->length);
  file_->source = std::move(source);
  hold_.Set(head_.size());
  context_ = context;
  Send(asio::buffer(head_), [this](const beast::error_code& ec) {
    if (ec) return FileDone(ec);
    if (file_->source->Ended()) return FileDone({});  // an empty file: its head is the whole answer
    if (!file_->from_file) return SendPiece();
    // The kernel's sends return when the socket is full: once, for every turn.
    beast::error_code e;
    socket_.native_non_blocking(true, e);
    SendFromFile();
  });
}

// Straight from the file to the socket, as much as the socket takes; on a
// full socket, again once it has room. A turn ends after kFromFileTurn, so a
// fast reader does not keep the thread from its other connections.
void Http1AnswerWriter::SendFromFile() {
  auto& source = *file_->source;
  // Writing from here to FileDone, between turns too: a reader faster than
  // the file never fills the socket, so only the timer's look at what it
  // took keeps its send time-out moving.
  writing_ = true;
  std::size_t turn = 0;
  while (!source.Ended()) {
    if (turn >= kFromFileTurn)
      return asio::post(socket_.get_executor(), [this, keep = connection_.Keep()] {
        if (file_) SendFromFile();
      });
    auto offset = static_cast<off_t>(source.FileOffset());
    const auto want = std::min<std::uint64_t>(*source.Length(), kFromFileTurn - turn);
    const auto sent = ::sendfile(socket_.native_handle(), source.FileDescriptor(), &offset, want);
    if (sent > 0) {
      source.Skip(static_cast<std::uint64_t>(sent));
      Wrote(progress_.Total() + static_cast<std::uint64_t>(sent));
      turn += static_cast<std::size_t>(sent);
      file_->began = true;
      continue;
    }
    // Bytes are left (an empty file never comes here), so none sent is the
    // file's end before the length promised: it shrank.
    if (sent == 0) {
      keep_alive_ = false;
      return FileDone(asio::error::eof);
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      connection_.ArmSendTimeout(std::chrono::steady_clock::now());
      return socket_.async_wait(Socket::wait_write,
                                [this, keep = connection_.Keep()](const beast::error_code& e) {
                                  if (e) return FileDone(e);
                                  SendFromFile();
                                });
    }
    // A file the kernel cannot send from goes in pieces; one that ended
    // early (it shrank) or failed cannot keep the length promised. A client
    // that left (EPIPE, ECONNRESET) ends the answer with its connection,
    // quietly: the process ignores SIGPIPE.
    if (sent < 0 && (errno == EINVAL || errno == ENOSYS) && !file_->began) {
      file_->from_file = false;
      return SendPiece();
    }
    keep_alive_ = false;
    return FileDone(asio::error::eof);
  }
  FileDone({});
}

// The next piece through the buffer: the encoded output of as many pieces
// of the file as fit (chunked to HTTP/1.1), or up to kPiece of it as it is.
void Http1AnswerWriter::SendPiece() {
  auto& f = *file_;
  auto& source = *f.source;
  f.piece.clear();
  constexpr std::size_t kFraming = 32;  // a chunk's size line and its end
  while (!source.Ended() && f.piece.size() + kFraming < kPiece) {
    const auto ready = source.Ready(kPiece - f.piece.size() - kFraming);
    if (!ready || *ready == 0) {
      keep_alive_ = false;  // what was promised cannot come
      return FileDone(asio::error::eof);
    }
    if (f.chunked) AppendChunkSize(f.piece, *ready);
    const auto at = f.piece.size();
    f.piece.resize(at + *ready);
    if (!source.Take(f.piece.data() + at, *ready)) {
      keep_alive_ = false;
      return FileDone(asio::error::eof);
    }
    if (f.chunked) f.piece += "\r\n";
    if (!source.Encoded()) break;  // a whole piece already
  }
  const bool last = source.Ended();
  if (last && f.chunked) f.piece += "0\r\n\r\n";
  if (f.piece.empty()) return FileDone({});
  f.began = true;
  hold_.Set(f.piece.capacity());
  Send(asio::buffer(f.piece), [this, last](const beast::error_code& ec) {
    if (ec || last) return FileDone(ec);
    SendPiece();
  });
}

void Http1AnswerWriter::FileDone(const beast::error_code& ec) {
  unsent_.End(socket_.native_handle());
  writing_ = false;
  file_.reset();
  hold_.Set(0);
  context_.reset();  // not kept for the next request: its file goes with it
  connection_.Answered(ec, nullptr, keep_alive_);
}

// ---- streamed answers (event streams) ----
void Http1AnswerWriter::StartStream(const std::shared_ptr<HttpContext>& context) {
  streaming_ = true;
  context_ = context;
  stream_chunked_ = FrameByChunks(*context);
  head_.clear();
  AppendHead(head_, *context, std::nullopt, stream_chunked_);
  hold_.Set(head_.size());
  Send(asio::buffer(head_), [this](const beast::error_code& ec) {
    if (ec || !streaming_) return connection_.Lost();
    connection_.StreamWaits();
    hold_.Set(0);
    auto& response = context_->Response();
    response.started = true;
    stream_writer_ = std::make_shared<StreamWriter>(connection_.Keep(), *this);
    WatchClient();
    response.stream(stream_writer_);
  });
}

// While a stream runs, a read that ends means the client went away.
void Http1AnswerWriter::WatchClient() {
  socket_.async_read_some(watch_.prepare(1024),
                          [this, keep = connection_.Keep()](const beast::error_code& ec, std::size_t n) {
                            if (ec) return connection_.Lost();
                            watch_.consume(n);
                            if (streaming_) WatchClient();
                          });
}

void Http1AnswerWriter::QueueChunk(std::string chunk) {
  if (!streaming_) return;
  // A client that does not read: its queue is bounded, the oldest dropped.
  if (pending_bytes_ > kMaxPendingStreamBytes) {
    pending_bytes_ -= pending_.front().size();
    pending_.pop_front();
  }
  if (stream_chunked_) {
    std::string framed;
    framed.reserve(chunk.size() + 24);
    AppendChunkSize(framed, chunk.size());
    framed += chunk;
    framed += "\r\n";
    chunk = std::move(framed);
  }
  pending_bytes_ += chunk.size();
  pending_.push_back(std::move(chunk));
  PumpStream();
}

void Http1AnswerWriter::QueueEnd() {
  if (!streaming_) return;
  end_queued_ = true;
  PumpStream();
}

void Http1AnswerWriter::PumpStream() {
  hold_.Set(pending_bytes_ + stream_chunk_.size());  // what waits behind a write too
  if (stream_writing_) return;
  if (pending_.empty()) {
    if (!end_queued_) return;
    stream_writing_ = true;
    // Unframed (HTTP/1.0), the close ends the body.
    stream_chunk_ = stream_chunked_ ? "0\r\n\r\n" : "";
    return Send(asio::buffer(stream_chunk_), [this](const beast::error_code& ec) {
      stream_writing_ = false;
      streaming_ = false;
      end_queued_ = false;
      stream_writer_.reset();
      stream_chunk_.clear();
      // The watch read still runs; the connection closes rather than racing it.
      keep_alive_ = false;
      hold_.Set(0);
      context_.reset();
      connection_.Answered(ec, nullptr, false);
    });
  }
  stream_writing_ = true;
  stream_chunk_ = std::move(pending_.front());
  pending_bytes_ -= stream_chunk_.size();
  pending_.pop_front();
  Send(asio::buffer(stream_chunk_), [this](const beast::error_code& ec) {
    stream_writing_ = false;
    stream_chunk_.clear();
    if (ec) return connection_.Lost();
    // An idle stream has no deadline; one with chunks queued is still judged.
    if (pending_.empty() && !end_queued_) connection_.StreamWaits();
    PumpStream();
  });
}

void Http1AnswerWriter::Abort() noexcept {
  const bool was_streaming = streaming_;
  streaming_ = false;
  if (stream_writer_) stream_writer_->Close();
  stream_writer_.reset();
  // A stream's context goes now (its services with it); any other answer's
  // is what a pending write still points into, and goes with its end.
  if (was_streaming && context_) {
    context_->Aborted()->Abort();
    context_.reset();
  }
  pending_.clear();
  pending_bytes_ = 0;
  hold_.Set(0);
}

}  // namespace halvern::relay::web
