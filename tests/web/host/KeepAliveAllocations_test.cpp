// Requests on a keep-alive connection to the composed web host allocate
// nothing in steady state: the connection keeps its request's context and
// its answer's progress from one request to the next. This program's
// operator new counts what the whole process allocates while a window is
// open; the client below allocates nothing itself meanwhile (a raw socket,
// fixed buffers, no assertion until the window is shut), so what is
// counted is the server's, and now and then a background task's: of a few
// windows the quietest is judged.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>

#include "host/ComposedWebHost.hpp"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
#include "ForwardedNew.hpp"

namespace halvern::relay::web {
namespace {

// One keep-alive connection whose exchanges allocate nothing.
class QuietClient {
 public:
  explicit QuietClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  ~QuietClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  QuietClient(const QuietClient&) = delete;
  QuietClient& operator=(const QuietClient&) = delete;
  bool Connected() const { return connected_; }

  // Sends `request` and reads its whole answer; false unless it is a 200.
  bool Exchange(std::string_view request) {
    for (std::size_t sent = 0; sent < request.size();) {
      const auto n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    std::size_t have = 0;
    std::size_t head_end = std::string_view::npos;
    while (head_end == std::string_view::npos) {
      if (!ReadMore(have)) return false;
      head_end = std::string_view(buffer_.data(), have).find("\r\n\r\n");
    }
    const std::string_view head(buffer_.data(), head_end);
    std::size_t length = 0;
    if (const auto at = head.find("Content-Length: "); at != std::string_view::npos) {
      const char* from = head.data() + at + 16;
      std::from_chars(from, head.data() + head.size(), length);
    }
    while (have < head_end + 4 + length)
      if (!ReadMore(have)) return false;
    return head.starts_with("HTTP/1.1 200 ") && have == head_end + 4 + length;
  }

 private:
  bool ReadMore(std::size_t& have) {
    if (have == buffer_.size()) return false;
    const auto n = ::recv(fd_, buffer_.data() + have, buffer_.size() - have, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::array<char, 4096> buffer_{};
};

class KeepAliveAllocations : public test::ComposedWebHost {};

TEST_F(KeepAliveAllocations, AKeepAliveRequestAllocatesNothing) {
  Start();
  QuietClient client(port_);
  ASSERT_TRUE(client.Connected());
  constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: test\r\n\r\n";
  // The first requests settle what a connection makes once (its context,
  // its answer's progress, the thread's caches).
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.Exchange(kPing));

  constexpr int kWindows = 5, kRequests = 100;
  std::uint64_t quietest = ~std::uint64_t{0};
  int failed = 0;
  for (int w = 0; w < kWindows; ++w) {
    g_allocations.store(0);
    g_counting.store(true);
    for (int i = 0; i < kRequests; ++i) failed += client.Exchange(kPing) ? 0 : 1;
    g_counting.store(false);
    quietest = std::min(quietest, g_allocations.load());
  }
  EXPECT_EQ(failed, 0);
  // One a request would be kRequests; a background task's now and then a few.
  EXPECT_LT(quietest, 5u) << "allocations over " << kRequests << " keep-alive requests";
}

}  // namespace
}  // namespace halvern::relay::web
