// What clients that proved fast and then nearly stopped pin of the kernel's
// memory, against the composed web host: the bytes the server's sockets
// queue past their bound come from the process's budget by the address's
// share, so 64 such readers of one address hold at most that share beside
// their bounds, and an honest fast download from another address beside
// them still has its socket's bound lifted; over both protocols. The
// address's share is set to about four lifts of the budget the host reads
// from the kernel, so what the test pins stays small; the readers' receive
// buffers are small too.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/http/UnsentBudget.hpp"
#include "host/ComposedWebHost.hpp"
#include "support/PacedSockets.hpp"
#include "support/RawHttp.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLift = 2u << 20;  // UnsentBound::kLiftBytes
constexpr std::size_t kFile = 24u << 20;
constexpr std::size_t kReaders = 64;
constexpr std::size_t kFastPart = 2u << 20;  // what each reader takes fast before it nearly stops

class UnsentBudgetHost : public test::ComposedWebHost {
 protected:
  // The bytes the server's sockets of peers at `peer` (an IPv4 address,
  // also as IPv6 mapped) have queued in all (SIOCOUTQ), and how many there are.
  std::pair<std::uint64_t, std::size_t> ServerQueues(const std::string& peer) const {
    in_addr want{};
    inet_pton(AF_INET, peer.c_str(), &want);
    std::uint64_t bytes = 0;
    std::size_t sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      sockaddr_storage local{}, remote{};
      socklen_t local_length = sizeof local, remote_length = sizeof remote;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0)
        continue;
      std::uint16_t port = 0;
      in_addr from{};
      if (local.ss_family == AF_INET) {
        port = ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
        from = reinterpret_cast<sockaddr_in&>(remote).sin_addr;
      } else if (local.ss_family == AF_INET6) {
        port = ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
        std::memcpy(&from, reinterpret_cast<sockaddr_in6&>(remote).sin6_addr.s6_addr + 12, 4);
      }
      if (port != port_ || from.s_addr != want.s_addr) continue;
      int queued = 0;
      if (::ioctl(fd, SIOCOUTQ, &queued) != 0) continue;
      bytes += static_cast<std::uint64_t>(queued);
      ++sockets;
    }
    return {bytes, sockets};
  }
};

// Reads `want` bytes of what `c` brings, as fast as it comes; false on a
// close or after `within`.
bool ReadFast(test::RawConnection& c, std::size_t want, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  std::vector<char> buffer(64 * 1024);
  std::size_t got = 0;
  while (got < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{c.Fd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const auto n = ::recv(c.Fd(), buffer.data(), std::min(buffer.size(), want - got), 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

TEST_F(UnsentBudgetHost, ReadersThatProvedFastThenNearlyStoppedHoldAtMostTheirAddressShare) {
  const auto pressure = UnsentBudget::TcpPressureBytes();
  ASSERT_GT(pressure, 0u) << "the kernel's TCP memory cannot be read";
  const auto budget = pressure / UnsentBudget::kPressurePart;
  // The address's and connection's share: about four lifts.
  const auto percent = std::clamp<std::uint64_t>((4 * kLift * 100 + budget - 1) / budget, 1, 100);
  std::ofstream(root_ / "wwwroot" / "big.bin", std::ios::binary) << std::string(kFile, 'b');
  Start({{"Web:Limits:BodyBudgetPercentPerAddress", std::to_string(percent)},
         {"Web:Limits:BodyBudgetPercentPerConnection", std::to_string(percent)}});
  ASSERT_EQ(UnsentBudget::Process().Capacity(), budget);
  const CallerLedger ledger(budget, CallerLedger::ForUploads([&] {
                              CallerLedger::Shares s;
                              s.per_address = s.per_connection = static_cast<unsigned>(percent);
                              return s;
                            }()),
                            CallerLedger::Holds::Unsent);
  const auto share = ledger.Largest({{}, true, false}).bytes;
  ASSERT_GE(share, kLift);

  struct Case {
    const char* protocol;
    std::string request;
  };
  const Case cases[] = {{"HTTP/1.1", "GET /big.bin HTTP/1.1\r\nHost: test\r\n\r\n"},
                        {"HTTP/2", test::H2WideGet("/big.bin", "")}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.protocol);
    std::vector<std::unique_ptr<test::RawConnection>> readers;
    for (std::size_t i = 0; i < kReaders; ++i) {
      auto c = std::make_unique<test::RawConnection>("127.0.0.1", port_, "", 64 * 1024);
      ASSERT_TRUE(c->Connected()) << i;
      ASSERT_TRUE(c->Send(k.request)) << i;
      ASSERT_TRUE(ReadFast(*c, kFastPart, 10s)) << "reader " << i << " had no 2 MiB";
      readers.push_back(std::move(c));
    }
    // They read no more: the server's sockets fill what they may queue, and
    // the looks that find their clients slower bound them again.
    std::uint64_t queued = 0, held = 0;
    std::size_t sockets = 0, steady = 0;
    for (const auto end = Clock::now() + 15s; steady < 8 && Clock::now() < end;) {
      std::this_thread::sleep_for(250ms);
      const auto [now_queued, now_sockets] = ServerQueues("127.0.0.1");
      const auto now_held = UnsentBudget::Process().Held();
      const bool same = now_queued == queued && now_held == held && UnsentBudget::Process().Lifted() == 0;
      steady = same ? steady + 1 : 0;
      queued = now_queued;
      held = now_held;
      sockets = now_sockets;
    }
    EXPECT_EQ(sockets, kReaders);
    EXPECT_EQ(UnsentBudget::Process().Lifted(), 0u) << "a lift kept by a client that nearly stopped";
    EXPECT_LE(held, share);
    // Each socket its bound (and a write's step past it), the address its share.
    const std::uint64_t most = share + kReaders * (kUnsentAnswerBytes + 128 * 1024);
    EXPECT_LE(queued, most) << "the readers' sockets queue " << queued << " bytes; their share is " << share;

    // An honest fast download from another address is lifted beside them.
    test::RawConnection honest("127.0.0.1", port_, "127.0.0.2");
    ASSERT_TRUE(honest.Connected());
    ASSERT_TRUE(honest.Send(k.request));
    const auto lifted_before = UnsentBudget::Process().Lifted();
    bool lifted = false;
    std::size_t got = 0;
    std::vector<char> buffer(256 * 1024);
    for (const auto end = Clock::now() + 20s; got < kFile && Clock::now() < end;) {
      pollfd p{honest.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const auto n = ::recv(honest.Fd(), buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      lifted = lifted || UnsentBudget::Process().Lifted() > lifted_before;
    }
    EXPECT_GE(got, kFile) << "the honest download was not whole";
    EXPECT_TRUE(lifted) << "the honest fast download was never lifted";
    EXPECT_LE(ServerQueues("127.0.0.1").first, most);
    // The readers gone, so is what they held (and their places of the address).
    readers.clear();
    for (const auto end = Clock::now() + 10s;
         (UnsentBudget::Process().Held() > 0 || ServerQueues("127.0.0.1").second > 0) && Clock::now() < end;)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(UnsentBudget::Process().Held(), 0u);
  }
}

}  // namespace
}  // namespace halvern::relay::web
