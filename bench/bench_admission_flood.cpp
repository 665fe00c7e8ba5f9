// A flood of refused connection requests against the network server on
// loopback, with the program's own log outputs (a rolling file): 60,000
// requests with unknown tickets and 60,000 with a malformed payload, sent
// open loop at a fixed rate from 256 sockets. Prints the requests answered,
// the datagrams the kernel dropped at the server's socket (/proc/net/udp)
// and the log lines and bytes written, beside the same flood with logging
// turned off as the floor (each twice, floor first and last, to show the
// machine's noise).
//
//   bench_admission_flood [--rate REQUESTS_PER_SECOND] [--requests N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/relayclient/RelayTestClient.hpp"
#include "halvern/server/logging/RelayLogging.hpp"
#include "halvern/server/network/RelayServer.hpp"

namespace {

using namespace halvern;
using namespace halvern::relay;
using namespace halvern::relay::server;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The drops column of /proc/net/udp for the socket bound to the port.
long long KernelDrops(int port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  long long drops = 0;
  char hex_port[8];
  std::snprintf(hex_port, sizeof hex_port, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() < 5 || local.substr(local.size() - 5) != hex_port) continue;
    std::string field, last;
    while (fields >> field) last = field;
    drops += std::atoll(last.c_str());
  }
  return drops;
}

struct Run {
  int sent = 0;
  int answered = 0;
  long long kernel_drops = 0;
  double seconds = 0;
};

Run Flood(int port, int requests, int rate) {
  constexpr int kSockets = 256;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  for (int i = 0; i < kSockets; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fds.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread reader([&] {
    std::uint8_t buffer[1500];
    while (!done.load()) {
      bool any = false;
      for (int fd : fds) {
        while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
          if ((buffer[0] & 0x1F) == 9) ++answered;
          any = true;
        }
      }
      if (!any) std::this_thread::sleep_for(200us);
    }
  });
  const auto good = testing::RelayTestClient::ConnectPayload(NewConnectionTicket());
  auto bad = good;
  bad[0] = 15;
  const long long drops_before = KernelDrops(port);
  Run run;
  const auto start = Clock::now();
  std::int64_t connect_time = 1'000'000;
  for (int i = 0; i < requests; ++i) {
    const auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * i / rate));
    while (Clock::now() < due) {
    }
    const auto& payload = (i & 1) ? bad : good;
    std::uint8_t packet[13 + 64];
    packet[0] = 5;
    const std::uint32_t protocol = 0x31544C48;
    std::memcpy(packet + 1, &protocol, 4);
    ++connect_time;
    std::memcpy(packet + 5, &connect_time, 8);
    std::memcpy(packet + 13, payload.data(), payload.size());
    ::send(fds[static_cast<std::size_t>(i) % fds.size()], packet, 13 + payload.size(), 0);
    ++run.sent;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(1s);  // the last answers
  done = true;
  reader.join();
  run.answered = answered.load();
  run.kernel_drops = KernelDrops(port) - drops_before;
  for (int fd : fds) close(fd);
  return run;
}

struct LogFiles {
  long long lines = 0, bytes = 0;
};
LogFiles Measure(const std::filesystem::path& folder) {
  LogFiles f;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    f.bytes += static_cast<long long>(e.file_size());
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) ++f.lines;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int rate = 60'000, requests = 120'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rate") == 0) rate = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
  }
  std::printf("bench_admission_flood requests=%d rate=%d/s (half unknown tickets, half malformed)\n",
              requests, rate);
  for (bool logging_on : {false, true, true, false}) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("halvern-flood-" + std::to_string(getpid()) + (logging_on ? "-on" : "-off"));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    LoggingSetup setup;
    setup.log_directory = folder;
    setup.console = nullptr;
    ConfigureRelayLogging(setup);
    if (!logging_on) {
      logging::LogConfiguration off;
      off.minimum_level = logging::LogLevel::Fatal;
      logging::ConfigureLogging(off);
    }
    Run run;
    int port = 0;
    {
      ConnectionTicketStore tickets(logging::GetLogger("Halvern.Relay.Server.ConnectionTicketStore"));
      PeerManager peers(logging::GetLogger("Halvern.Relay.Server.PeerManager"));
      NetworkMetricsCollector metrics(nullptr, nullptr,
                                      logging::GetLogger("Halvern.Relay.Server.NetworkMetricsCollector"));
      RelayServer relay({}, peers, tickets, metrics, logging::GetLogger("Halvern.Relay.Server.RelayServer"));
      SelfHostedConnectionValidator validator(
          relay, tickets, peers, {}, [] { return false; },
          logging::GetLogger("Halvern.Relay.Server.SelfHostedConnectionValidator"));
      validator.Start();
      if (!relay.Start()) return 1;
      port = relay.Port();
      run = Flood(port, requests, rate);
      relay.Stop();
    }
    CloseAndFlushRelayLogging();
    const auto files = Measure(folder);
    std::printf(
        "%-12s sent=%d in %.2f s answered=%d (%.2f%%) kernel_drops=%lld log_lines=%lld log_bytes=%lld\n",
        logging_on ? "logging on" : "floor (off)", run.sent, run.seconds, run.answered,
        100.0 * run.answered / std::max(1, run.sent), run.kernel_drops, files.lines, files.bytes);
    std::filesystem::remove_all(folder);
  }
  return 0;
}
