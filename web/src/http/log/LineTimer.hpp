#pragma once
// The timer turns of a server's counted lines (`CountedLine::Later`): each
// turn waits on a timer of its own on the given executor, so lines that
// share a thread never cancel each other's turn. A turn whose executor's
// context stops before it is due never runs.
// Threads: any; the task runs on the executor.
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "halvern/web/http/CountedLine.hpp"

namespace halvern::relay::web {

template <class Executor>
void RunLineTurn(const Executor& executor, CountedLine::Clock::duration delay, std::function<void()> task) {
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, delay);
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
    if (!ec) task();
  });
}

}  // namespace halvern::relay::web
