#pragma once
// HTTP/2 by prior knowledge: the protocol that takes over a connection the
// server recognised by its preface. Each connection is one libnghttp2 session
// on one of the protocol's own single-threaded I/O contexts; requests run on
// that thread through the same IHttpApplication as HTTP/1.1, within the same
// ServerLimits mapped to their HTTP/2 forms plus the stream caps below. A
// connection in the server's table is judged for room by the pace of all
// its answers together, at the rate its socket takes them.
// Threads: Serve on any server thread; Stop on the host's thread; event
// stream writers from any thread. Neither nghttp2 nor Asio appears here.
#include <cstdint>
#include <memory>

#include "halvern/web/http/HttpServer.hpp"

namespace halvern::relay::web {

struct Http2Limits {
  std::uint32_t max_concurrent_streams = 100;  // SETTINGS_MAX_CONCURRENT_STREAMS
  std::uint32_t initial_window_size = 256 * 1024;
  // Queued event-stream bytes of one connection, all its streams together;
  // over it the oldest chunks are dropped.
  std::size_t max_queued_stream_bytes = 4 * 1024 * 1024;
  // Resets a peer may cause before the connection is refused (a burst, then
  // a rate per second).
  std::uint64_t reset_burst = 1000;
  std::uint64_t resets_per_second = 33;
};

class Http2Protocol final : public IConnectionProtocol {
 public:
  explicit Http2Protocol(Http2Limits limits = {});
  ~Http2Protocol() override;
  Http2Protocol(const Http2Protocol&) = delete;
  Http2Protocol& operator=(const Http2Protocol&) = delete;

  void Serve(int socket_fd, std::string already_read, std::string remote_address,
             std::shared_ptr<IHttpApplication> app, const ServerLimits& limits,
             std::shared_ptr<void> address_slot, std::shared_ptr<ConnectionTable::Place> place) override;
  std::size_t OpenConnections() const override;
  // Closes every session (aborting open streams) and joins the threads.
  void Stop() override;
  void UseMemoryBudget(std::shared_ptr<CallerLedger> budget) override;
  void UseUploadBudget(std::shared_ptr<CallerLedger> budget,
                       std::shared_ptr<UploadsInFlight> in_flight) override;
  void UseDescriptorBudget(std::shared_ptr<CallerLedger> budget) override;
  void UseAnswerMeter(std::shared_ptr<AnswerMeter> meter) override;
  void UseServerCloses(std::shared_ptr<ServerCloses> closes) override;
  void UseAddressSlots(const AddressSlots& slots) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvern::relay::web
