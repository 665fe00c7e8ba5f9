#pragma once
// Checks once, after the content build, that every remote file of the
// content index answers a HEAD request with a success status and its
// declared size, and warns about each one that does not. One request at a
// time on its own thread, 10 seconds each; it never delays the start and
// only logs. Stop (or destruction) aborts the request in flight at once and
// ends the check without further lines.
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "halvern/logging/Log.hpp"
#include "halvern/web/WebRecords.hpp"

namespace halvern::relay::web {

class RemoteFileChecker {
 public:
  explicit RemoteFileChecker(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~RemoteFileChecker();
  RemoteFileChecker(const RemoteFileChecker&) = delete;
  RemoteFileChecker& operator=(const RemoteFileChecker&) = delete;

  // Runs the check on the caller's thread.
  void Check(const ContentIndex& index, std::stop_token stop) const;
  // Runs the check on a thread of its own (one at a time).
  void Start(ContentIndex index);
  void Stop();
  // Waits for a started check to end (tests).
  void Join();

 private:
  logging::Logger logger_;
  std::chrono::milliseconds timeout_;
  std::jthread worker_;
};

}  // namespace halvern::relay::web
