#pragma once
// How the server ends a connection's socket, HTTP/1.1 and HTTP/2 alike:
// - Graceful: its peer may still read what was sent (the shutdown's FIN goes
//   behind the queued bytes);
// - Reset: an answer the server cuts (its client too slow, or its place
//   needed). What the socket queued is dropped at once, so the kernel
//   memory a reader that does not read pins goes back, and the client learns
//   of the cut at once rather than behind minutes of queued bytes at its
//   pace.
// Threads: the socket's.
#include <boost/asio.hpp>
#include <cstdint>

namespace halvern::relay::web {

enum class Ending : std::uint8_t { Graceful, Reset };

template <class Socket>
void EndSocket(Socket& socket, Ending how) noexcept {
  boost::system::error_code ec;
  if (how == Ending::Reset)
    socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
  else
    socket.shutdown(boost::asio::socket_base::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace halvern::relay::web
