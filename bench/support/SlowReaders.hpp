#pragma once
// A full connection table of readers that take a byte a second: 256
// HTTP/1.1 downloads of a 16 MB save from 4 addresses against a server of
// 256 connections (shipped limits otherwise: 240 bytes a second after 20 s).
// The kernel memory the sockets hold (both ends: the benchmark holds the
// readers) and 12 honest rounds of another address (a ping and
// the save downloaded whole, each within 5 s) while they read, beside the
// same rounds on the quiet server. Benchmark thread; blocking sockets.
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DbWebServer.hpp"
#include "support/LoopbackClient.hpp"
#include "support/RawHttp.hpp"

namespace halvern::bench {

// The kernel memory the process's sockets hold now (both ends here: the
// server and its readers), as the kernel charges it: what their receive and
// send queues hold and what is allocated ahead for them (SO_MEMINFO). The
// machine's figure (/proc/net/sockstat) would count other programs' too.
inline std::uint64_t ProcessSocketBytes() {
  std::uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) continue;
    bytes += std::uint64_t{info[SK_MEMINFO_RMEM_ALLOC]} + info[SK_MEMINFO_WMEM_QUEUED] +
             info[SK_MEMINFO_FWD_ALLOC];
  }
  return bytes;
}

inline bool SlowReaderRows(const std::filesystem::path& root) {
  using namespace std::chrono_literals;
  namespace test = relay::web::test;
  constexpr std::size_t kSave = 16'000'000;
  constexpr int kReaders = 256, kAddresses = 4, kRounds = 12;
  std::filesystem::create_directories(root / "saves");
  std::ofstream(root / "saves" / "world.sav", std::ios::binary) << std::string(kSave, 's');
  DbWebServer db(root, 4,
                 {{"Web:Limits:MaxConnections", std::to_string(kReaders)},
                  {"Web:Limits:MaxConnectionsPerAddress", "64"}});
  const std::string request =
      "GET /api/save/WorldSave HTTP/1.1\r\nHost: test\r\nCookie: " + db.AdminCookie() + "\r\n\r\n";
  // Honest rounds from 127.0.0.9: rounds answered whole and ms a round.
  const auto honest = [&](const std::function<void()>& between) {
    int whole = 0;
    double ms = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      test::RawConnection ping("127.0.0.1", db.Port(), "127.0.0.9");
      auto pong = ping.Request("GET", "/ping");
      test::RawConnection download("127.0.0.1", db.Port(), "127.0.0.9");
      std::optional<test::RawResponse> save;
      if (download.Send(request)) save = download.ReadResponse(false, 5s);
      whole += pong && pong->body == "pong" && save && save->body.size() == kSave;
      ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      between();
    }
    return std::pair{whole, ms / kRounds};
  };
  const auto base = ProcessSocketBytes();
  const auto quiet = honest([] {});
  std::vector<int> readers;
  for (int i = 0; i < kReaders; ++i) {
    const int fd = relay::web::test::ConnectFrom("127.0.0." + std::to_string(2 + i % kAddresses), db.Port());
    if (fd < 0) continue;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    readers.push_back(fd);
  }
  const auto take_a_byte = [&] {
    for (int fd : readers) {
      char byte = 0;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) (void)::recv(fd, &byte, 1, 0);
    }
  };
  for (int second = 0; second < 5; ++second) {
    take_a_byte();
    std::this_thread::sleep_for(1s);
  }
  const auto held = ProcessSocketBytes();
  const auto full = honest([&] {
    take_a_byte();
    std::this_thread::sleep_for(500ms);
  });
  for (int fd : readers) ::close(fd);
  constexpr double mb = 1e-6;
  std::printf(
      "\na table of %d connections; %zu readers of a %zu-byte save from %d addresses, a byte a second\n",
      kReaders, readers.size(), kSave, kAddresses);
  std::printf("%-36s %16s %18s %14s\n", "", "socket memory MB", "honest rounds", "ms a round");
  std::printf("%-36s %16.0f %15d/%d %14.1f\n", "quiet", static_cast<double>(base) * mb, quiet.first, kRounds,
              quiet.second);
  std::printf("%-36s %16.0f %15d/%d %14.1f\n", "the table full of byte-a-second readers",
              static_cast<double>(held) * mb, full.first, kRounds, full.second);
  return quiet.first == kRounds;
}

}  // namespace halvern::bench
