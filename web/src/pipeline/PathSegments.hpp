#pragma once
// The request path split into segments, per thread: its storage serves
// every request the thread handles, so splitting a path allocates nothing
// in steady state. Valid until the thread's next split; a request's
// pipeline (`WebApplication::ProcessRequest`) gives back the storage of a
// path of many segments when it ends (`TrimPathSegments`).
// Threads: each its own.
#include <cstddef>
#include <string>
#include <vector>

namespace halvern::relay::web {

inline std::vector<std::string>& PathSegments() {
  thread_local std::vector<std::string> segments;
  return segments;
}

// A path of many segments does not leave their storage with the thread.
struct TrimPathSegments {
  static constexpr std::size_t kKept = 32;
  TrimPathSegments() = default;
  TrimPathSegments(const TrimPathSegments&) = delete;
  TrimPathSegments& operator=(const TrimPathSegments&) = delete;
  ~TrimPathSegments() {
    auto& segments = PathSegments();
    if (segments.capacity() > kKept) std::vector<std::string>().swap(segments);
  }
};

}  // namespace halvern::relay::web
