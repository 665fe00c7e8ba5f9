#pragma once
// The HTTP/1.1 server's socket and timer types: bound to their thread's own
// I/O context, so no operation goes through a type-erased executor. Shared by
// the connection and its answer writer.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>

namespace halvern::relay::web {

using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                boost::asio::wait_traits<std::chrono::steady_clock>,
                                                boost::asio::io_context::executor_type>;

}  // namespace halvern::relay::web
