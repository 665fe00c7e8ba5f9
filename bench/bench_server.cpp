// Load run of the network server on loopback: 200 test clients in one area,
// each sending 10 custom events a second to the others of its area, for 30 s.
// The server runs in a child process, so its CPU time is its own; it prints
// that CPU time, the tick's p99 and the messages relayed per second.
//
//   bench_server [--clients N] [--seconds S] [--rate EVENTS_PER_CLIENT_PER_SECOND]
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/relayclient/RelayTestClient.hpp"
#include "halvern/server/network/RelayServer.hpp"

namespace {

using namespace halvern::relay;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kEventCode = 20;

struct Setup {
  int port = 0;
};

struct Results {
  double cpu_seconds = 0;
  double wall_seconds = 0;
  double tick_p50_ms = 0;
  double tick_p99_ms = 0;
  double tick_max_ms = 0;
  std::int64_t ticks = 0;
  std::int64_t in_messages = 0;
  std::int64_t out_messages = 0;
};

void WriteAll(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::exit(3);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}
void ReadAll(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) std::exit(3);
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::int64_t Count(const server::NetworkMetricsSample& s, bool out) {
  for (const auto& e : s.ByCode)
    if (e.Code == "Custom(" + std::to_string(kEventCode) + ")") return out ? e.OutMessages : e.InMessages;
  return 0;
}

// The server process: tickets out, then ticks at 120 Hz until told to stop.
int RunServer(int clients, int to_parent, int from_parent) {
  server::ConnectionTicketStore tickets{halvern::logging::Logger()};
  server::PeerManager peers{halvern::logging::Logger()};
  server::NetworkMetricsCollector metrics(nullptr, nullptr, halvern::logging::Logger());
  server::RelayServerOptions options;
  server::RelayServer relay(options, peers, tickets, metrics, halvern::logging::Logger());

  std::atomic<bool> measuring{false}, stop{false};
  std::vector<double> tick_ms;
  tick_ms.reserve(200'000);
  std::atomic<int> port{0};
  std::thread loop([&] {
    if (!relay.Start()) std::exit(4);
    port = relay.Port();
    constexpr auto period = std::chrono::nanoseconds(8'333'300);
    auto next = Clock::now() + period;
    while (!stop) {
      std::this_thread::sleep_until(next);
      next += period;
      if (next < Clock::now() - period) next = Clock::now() + period;
      auto start = Clock::now();
      metrics.RecordLoopTick();
      relay.PollEvents();
      relay.RaiseServerUpdate();
      relay.RunQueuedActions();
      relay.TriggerUpdate();
      auto took = Clock::now() - start;
      metrics.RecordTickDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count() / 100);
      if (measuring) tick_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    relay.Stop();
  });
  while (port == 0) std::this_thread::sleep_for(1ms);

  Setup setup{port};
  WriteAll(to_parent, &setup, sizeof setup);
  for (int i = 0; i < clients; ++i) {
    server::ConnectionTicket t;
    tickets.TryAdmit(server::Guid::NewGuid(), t);
    WriteAll(to_parent, t.Bytes.data(), t.Bytes.size());
  }

  char go = 0;
  ReadAll(from_parent, &go, 1);  // clients are in: measure
  metrics.Sample(relay.ReadWireCounters());
  const double cpu0 = CpuSeconds();
  const auto wall0 = Clock::now();
  measuring = true;

  ReadAll(from_parent, &go, 1);  // load over
  measuring = false;
  Results r;
  r.cpu_seconds = CpuSeconds() - cpu0;
  r.wall_seconds = std::chrono::duration<double>(Clock::now() - wall0).count();
  auto sample = metrics.Sample(relay.ReadWireCounters());
  r.in_messages = Count(sample, false);
  r.out_messages = Count(sample, true);
  stop = true;
  loop.join();
  std::sort(tick_ms.begin(), tick_ms.end());
  r.ticks = static_cast<std::int64_t>(tick_ms.size());
  if (!tick_ms.empty()) {
    r.tick_p50_ms = tick_ms[tick_ms.size() / 2];
    r.tick_p99_ms = tick_ms[std::min(tick_ms.size() - 1, static_cast<std::size_t>(tick_ms.size() * 0.99))];
    r.tick_max_ms = tick_ms.back();
  }
  WriteAll(to_parent, &r, sizeof r);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 200, seconds = 30, rate = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--rate") rate = std::atoi(argv[i + 1]);
  }
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) return 2;
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(up[0]);
    ::close(down[1]);
    return RunServer(clients, up[1], down[0]);
  }
  ::close(up[1]);
  ::close(down[0]);

  Setup setup;
  ReadAll(up[0], &setup, sizeof setup);
  std::vector<testing::ConnectionTicket> tickets(static_cast<std::size_t>(clients));
  for (auto& t : tickets) ReadAll(up[0], t.Bytes.data(), t.Bytes.size());

  std::vector<std::unique_ptr<testing::RelayTestClient>> fleet;
  const auto area = halvern::api::AreaId("Bench", false);
  for (int i = 0; i < clients; ++i) {
    fleet.push_back(std::make_unique<testing::RelayTestClient>(false));
    fleet.back()->Connect(setup.port, tickets[static_cast<std::size_t>(i)]);
  }
  for (auto& c : fleet) {
    if (!c->WaitWelcome(10s)) {
      std::fprintf(stderr, "a client was not welcomed\n");
      return 1;
    }
    c->JoinArea(area);
  }
  std::this_thread::sleep_for(1s);  // joins and announcements settle

  std::int64_t received0 = 0;
  for (auto& c : fleet) received0 += c->ReceivedCount();
  char go = 1;
  WriteAll(down[1], &go, 1);

  // Each client sends `rate` events a second, spread evenly over the second.
  const std::vector<std::uint8_t> payload(32, 0xAB);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  const auto slot = std::chrono::nanoseconds(1'000'000'000LL / (static_cast<long long>(rate) * clients));
  auto next = start;
  std::int64_t sent = 0;
  for (std::size_t i = 0; Clock::now() < end; i = (i + 1) % fleet.size()) {
    std::this_thread::sleep_until(next);
    next += slot;
    fleet[i]->SendCustomEvent(kEventCode, testing::RelayEventTarget::AreaOfInterestOthers, payload,
                              testing::DeliveryMethod::ReliableOrdered);
    ++sent;
  }
  // The last relays arrive: wait until deliveries stop growing for a second (at most 15 s).
  auto total = [&] {
    std::int64_t n = 0;
    for (auto& c : fleet) n += c->ReceivedCount();
    return n;
  };
  for (auto drain_end = Clock::now() + 15s; Clock::now() < drain_end;) {
    const auto before = total();
    std::this_thread::sleep_for(1s);
    if (total() == before) break;
  }
  int still_connected = 0;
  for (auto& c : fleet) still_connected += c->IsConnected() ? 1 : 0;
  WriteAll(down[1], &go, 1);

  Results r;
  ReadAll(up[0], &r, sizeof r);
  std::int64_t received = -received0;
  for (auto& c : fleet) received += c->ReceivedCount();
  int status = 0;
  waitpid(child, &status, 0);

  std::printf("bench_server clients=%d seconds=%d events_per_client_per_second=%d\n", clients, seconds, rate);
  std::printf("server_cpu_seconds=%.2f (%.1f%% of one core over %.1f s wall)\n", r.cpu_seconds,
              100.0 * r.cpu_seconds / r.wall_seconds, r.wall_seconds);
  std::printf("tick_ms p50=%.4f p99=%.4f max=%.3f ticks=%lld\n", r.tick_p50_ms, r.tick_p99_ms, r.tick_max_ms,
              static_cast<long long>(r.ticks));
  std::printf(
      "events_sent=%lld events_in=%lld relayed_out=%lld relayed_per_second=%.0f delivered_to_clients=%lld\n",
      static_cast<long long>(sent), static_cast<long long>(r.in_messages),
      static_cast<long long>(r.out_messages), static_cast<double>(r.out_messages) / r.wall_seconds,
      static_cast<long long>(received));
  std::printf("clients_connected_at_end=%d\n", still_connected);
  return 0;
}
