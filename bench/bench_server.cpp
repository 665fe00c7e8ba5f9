// Load run of the network server on loopback: 200 test clients in one area,
// each sending 10 custom events a second to the others of its area, for 30 s.
// The server runs in a child process, so its CPU time and memory are its
// own; it prints that CPU time, the tick's p99, the messages relayed per
// second, the server's peak resident memory, its datagrams per second and
// messages per datagram, the share of the events sent that reached every
// other client (counted at the clients) and the p99 delivery latency (each event carries its send time). Then
// a sweep of rates (shorter runs, doubling) finds the highest rate sustained (99.9% delivered, p99 latency
// under 100 ms, no client lost), printed beside the kernel's fan-out ceiling measured in the same run: one
// raw UDP sender to as many sockets as there are clients.
//
// The clients run in several driver processes (about 250 clients each), their
// transports in manual mode: two pump threads per process each wait on
// their clients' sockets in one epoll set, drain the readable ones and run
// the clients' passes, so a driver is not a thousand threads and the
// server's sends do not pay a wake-up per datagram. The drivers' CPU time
// (and cores by thread kind) is printed beside the server's. On a shared
// 15-core machine (load average 12 to 77) the drivers spent 0.70 to 0.76 CPU
// s per million delivered at 500 x 10/s and 0.33 to 0.41 at 1,000 x 10/s,
// against 1.10 to 1.53 and 1.14 to 3.72 with a receive and a logic thread
// per client.
//
//   bench_server [--clients N] [--seconds S] [--rate EVENTS_PER_CLIENT_PER_SECOND]
//                [--sweep-seconds S (0: no sweep)] [--driver-processes P]
//                [--driver-threads T (pump threads per driver process)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoadDriver.hpp"
#include "ThreadCpu.hpp"
#include "halvern/server/network/RelayServer.hpp"

namespace {

using namespace halvern::relay;
using namespace std::chrono_literals;
using Clock = halvern::bench::LoadClock;
using halvern::bench::CpuSeconds;
using halvern::bench::ThreadCpu;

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
  std::int64_t datagrams_out = 0;
  std::int64_t resends = 0;
  double peak_rss_mb = 0;
  ThreadCpu threads;  // the measured window's CPU by thread kind
};

// Peak resident memory of this process (VmHWM), in MB.
double PeakRssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

std::int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Delivery latencies on a log scale (1% steps from 1 us), counted on the
// pump threads, one histogram per client (merged for the report), so that no
// counter is shared by the pumps.
class LatencyHistogram {
 public:
  static constexpr std::size_t kBuckets = 2400;
  void Add(std::int64_t ns) {
    double us = std::max(1.0, static_cast<double>(ns) / 1000.0);
    auto i = static_cast<std::size_t>(std::log(us) / std::log(1.01));
    buckets_[std::min(i, buckets_.size() - 1)].fetch_add(1, std::memory_order_relaxed);
  }
  double PercentileMs(double q) const {
    std::int64_t total = 0;
    for (auto& b : buckets_) total += b.load();
    if (total == 0) return 0;
    std::int64_t want = static_cast<std::int64_t>(std::ceil(q * static_cast<double>(total))), seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i].load();
      if (seen >= want) return std::pow(1.01, static_cast<double>(i + 1)) / 1000.0;
    }
    return 0;
  }
  std::array<std::int64_t, kBuckets> Counts() const {
    std::array<std::int64_t, kBuckets> counts{};
    for (std::size_t i = 0; i < kBuckets; ++i) counts[i] = buckets_[i].load();
    return counts;
  }
  void Merge(const std::array<std::int64_t, kBuckets>& counts) {
    for (std::size_t i = 0; i < kBuckets; ++i) buckets_[i].fetch_add(counts[i], std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<std::int64_t>, kBuckets> buckets_{};
};

std::int64_t Count(const server::NetworkMetricsSample& s, bool out) {
  for (const auto& e : s.ByCode)
    if (e.Code == "Custom(" + std::to_string(kEventCode) + ")") return out ? e.OutMessages : e.InMessages;
  return 0;
}

// The server process: tickets out, then ticks at 120 Hz until told to stop.
int RunServer(int clients, halvern::bench::ParentLink& parent) {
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

  parent.Send(Setup{port});
  parent.SendTickets(tickets, clients);

  parent.WaitSignal();  // clients are in: measure
  metrics.Sample(relay.ReadWireCounters());
  const auto wire0 = relay.ReadWireCounters();
  const double cpu0 = CpuSeconds();
  const ThreadCpu threads0 = ThreadCpu::Read();
  const auto wall0 = Clock::now();
  measuring = true;

  parent.WaitSignal();  // load over
  measuring = false;
  Results r;
  r.cpu_seconds = CpuSeconds() - cpu0;
  r.threads = ThreadCpu::Read() - threads0;
  r.wall_seconds = std::chrono::duration<double>(Clock::now() - wall0).count();
  const auto wire1 = relay.ReadWireCounters();
  r.datagrams_out = wire1.PacketsOut - wire0.PacketsOut;
  r.resends = wire1.PacketLoss - wire0.PacketLoss;
  r.peak_rss_mb = PeakRssMb();
  auto sample = metrics.Sample(wire1);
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
  parent.Send(r);
  return 0;
}

// What one driver process measured, sent up its pipe.
struct DriverReport {
  std::int64_t sent = 0;
  std::int64_t delivered = 0;      // relayed custom events that reached a client
  std::int64_t delivered_all = 0;  // every message the clients received
  int still_connected = 0;
  double cpu_seconds = 0;  // the process's CPU time from the start signal to the report
  ThreadCpu threads;       // the same by thread kind
  std::array<std::int64_t, LatencyHistogram::kBuckets> latency{};
};

struct Outcome {
  Results server;
  std::int64_t sent = 0;
  std::int64_t delivered = 0;
  std::int64_t delivered_all = 0;
  int still_connected = 0;
  double p99_ms = 0;
  double driver_cpu_seconds = 0;
  ThreadCpu driver_threads;
  int driver_processes = 0;
  int pump_threads = 0;  // per driver process
  int receivers = 0;     // of each event: every other client of the area
  // Counted at the receiving clients against what the senders sent: a
  // message the server drops before it counts it shows too.
  std::int64_t Expected() const { return sent * receivers; }
  double Share() const {
    return Expected() > 0 ? static_cast<double>(delivered) / static_cast<double>(Expected()) : 0;
  }
};

// One driver process: its share of the clients, welcomed and joined; a byte
// up when ready (1) or not (0); on the go signal, `rate` events per client
// per second for `seconds`, then the drain and the report; it exits on the
// next signal.
int RunDriver(halvern::bench::ParentLink& parent, int port,
              std::span<const testing::ConnectionTicket> tickets, int seconds, int rate, int pump_threads) {
  // What each client received, counted on the pump thread that drives it.
  struct Tally {
    LatencyHistogram latency;
    std::atomic<std::int64_t> delivered{0};
  };
  std::vector<std::unique_ptr<Tally>> tallies;
  for (std::size_t i = 0; i < tickets.size(); ++i) tallies.push_back(std::make_unique<Tally>());
  std::atomic<bool> stamping{false};
  auto fleet = halvern::bench::ConnectFleet(
      port, tickets,
      [&](std::size_t i, testing::RelayTestClient& c) {
        // A relayed event starts with its code and ends with the payload, whose
        // last 8 bytes are the send time.
        c.OnMessage = [&stamping, &tally = *tallies[i]](std::span<const std::uint8_t> m) {
          if (!stamping.load(std::memory_order_relaxed) || m.size() < 9 || m[0] != kEventCode) return;
          std::int64_t sent_ns;
          std::memcpy(&sent_ns, m.data() + m.size() - 8, 8);
          tally.latency.Add(MonotonicNs() - sent_ns);
          tally.delivered.fetch_add(1, std::memory_order_relaxed);
        };
      },
      20, pump_threads);
  const bool ready = halvern::bench::WelcomeAndJoin(fleet, halvern::api::AreaId("Bench", false)).has_value();
  parent.Send(static_cast<char>(ready ? 1 : 0));
  if (!ready) return 5;
  auto total = [&] {
    std::int64_t n = 0;
    for (auto& c : fleet) n += c->ReceivedCount();
    return n;
  };
  parent.WaitSignal();
  const std::int64_t received0 = total();
  const double cpu0 = CpuSeconds();
  const ThreadCpu threads0 = ThreadCpu::Read();
  stamping = true;
  // Each client sends `rate` events a second, spread evenly over the second.
  std::vector<std::uint8_t> payload(32, 0xAB);
  DriverReport r;
  r.sent = halvern::bench::SendPaced(Clock::now(), seconds, fleet.size(), rate, [&](std::size_t i) {
    std::int64_t now_ns = MonotonicNs();
    std::memcpy(payload.data() + payload.size() - 8, &now_ns, 8);
    fleet[i]->SendCustomEvent(kEventCode, testing::RelayEventTarget::AreaOfInterestOthers, payload,
                              testing::DeliveryMethod::ReliableOrdered);
  });
  // The last relays arrive: wait until deliveries stop growing for a second (at most 15 s).
  for (auto drain_end = Clock::now() + 15s; Clock::now() < drain_end;) {
    const auto before = total();
    std::this_thread::sleep_for(1s);
    if (total() == before) break;
  }
  for (auto& c : fleet) r.still_connected += c->IsConnected() ? 1 : 0;
  r.cpu_seconds = CpuSeconds() - cpu0;
  r.threads = ThreadCpu::Read() - threads0;
  r.delivered_all = total() - received0;
  LatencyHistogram latency;
  for (auto& t : tallies) {
    r.delivered += t->delivered.load();
    latency.Merge(t->latency.Counts());
  }
  r.latency = latency.Counts();
  parent.Send(r);
  parent.WaitSignal();
  fleet.clear();
  return 0;
}

// One load run: a server process and `processes` driver processes, rate
// events per client per second.
bool RunLoad(int clients, int seconds, int rate, int processes, int pump_threads, Outcome& o) {
  halvern::bench::ServerChild child;
  if (!child.Start([clients](halvern::bench::ParentLink& parent) { return RunServer(clients, parent); }))
    return false;
  Setup setup;
  child.Receive(setup);
  const auto tickets = child.ReceiveTickets(clients);
  auto drivers = halvern::bench::StartDrivers(
      tickets, processes,
      [&](halvern::bench::ParentLink& link, std::span<const testing::ConnectionTicket> share) {
        return RunDriver(link, setup.port, share, seconds, rate, pump_threads);
      });
  if (drivers.empty()) return false;
  bool ready = true;
  for (auto& d : drivers) {
    char ok = 0;
    d->Receive(ok);
    ready = ready && ok == 1;
  }
  if (!ready) return false;
  std::this_thread::sleep_for(1s);  // joins and announcements settle

  child.Signal();
  for (auto& d : drivers) d->Signal();
  LatencyHistogram latency;
  o = Outcome{};
  o.driver_processes = static_cast<int>(drivers.size());
  o.pump_threads = pump_threads;
  o.receivers = std::max(0, clients - 1);
  for (auto& d : drivers) {
    DriverReport r;
    d->Receive(r);
    o.sent += r.sent;
    o.delivered += r.delivered;
    o.delivered_all += r.delivered_all;
    o.still_connected += r.still_connected;
    o.driver_cpu_seconds += r.cpu_seconds;
    o.driver_threads += r.threads;
    latency.Merge(r.latency);
  }
  child.Signal();
  child.Receive(o.server);
  o.p99_ms = latency.PercentileMs(0.99);
  child.Wait();
  for (auto& d : drivers) d->Signal();
  for (auto& d : drivers) d->Wait();
  return true;
}

// The kernel's fan-out ceiling: one sender thread pushes small datagrams by
// sendmmsg round-robin to `sockets` receiving sockets, drained by a few
// threads; datagrams received per second.
double RawFanoutCeiling(int sockets, double seconds) {
  std::vector<int> fds;
  std::vector<sockaddr_in> addrs;
  for (int i = 0; i < sockets; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    fds.push_back(fd);
    addrs.push_back(a);
  }
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> received{0};
  std::vector<std::thread> drains;
  constexpr int kDrains = 4;
  for (int t = 0; t < kDrains; ++t) {
    drains.emplace_back([&, t] {
      std::array<char, 2048> buf{};
      while (!stop.load(std::memory_order_relaxed)) {
        bool any = false;
        for (std::size_t i = static_cast<std::size_t>(t); i < fds.size(); i += kDrains) {
          while (recv(fds[i], buf.data(), buf.size(), 0) > 0) {
            received.fetch_add(1, std::memory_order_relaxed);
            any = true;
          }
        }
        if (!any) std::this_thread::yield();
      }
    });
  }
  int out = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 4 << 20;
  setsockopt(out, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  constexpr int kBatch = 64;
  std::array<std::uint8_t, 48> datagram{};
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::size_t next = 0;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::int64_t r0 = 0;
  while (Clock::now() < end) {
    for (int i = 0; i < kBatch; ++i, next = (next + 1) % addrs.size()) {
      iovs[static_cast<std::size_t>(i)] = iovec{datagram.data(), datagram.size()};
      msgs[static_cast<std::size_t>(i)] = mmsghdr{};
      msgs[static_cast<std::size_t>(i)].msg_hdr.msg_name = &addrs[next];
      msgs[static_cast<std::size_t>(i)].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      msgs[static_cast<std::size_t>(i)].msg_hdr.msg_iov = &iovs[static_cast<std::size_t>(i)];
      msgs[static_cast<std::size_t>(i)].msg_hdr.msg_iovlen = 1;
    }
    sendmmsg(out, msgs.data(), kBatch, 0);
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::int64_t got = received.load() - r0;
  stop = true;
  for (auto& t : drains) t.join();
  ::close(out);
  for (int fd : fds) ::close(fd);
  return static_cast<double>(got) / elapsed;
}

void PrintRun(int clients, int seconds, int rate, const Outcome& o) {
  const Results& r = o.server;
  std::printf("bench_server clients=%d seconds=%d events_per_client_per_second=%d\n", clients, seconds, rate);
  std::printf("server_cpu_seconds=%.2f (%.1f%% of one core over %.1f s wall)\n", r.cpu_seconds,
              100.0 * r.cpu_seconds / r.wall_seconds, r.wall_seconds);
  std::printf("tick_ms p50=%.4f p99=%.4f max=%.3f ticks=%lld\n", r.tick_p50_ms, r.tick_p99_ms, r.tick_max_ms,
              static_cast<long long>(r.ticks));
  std::printf(
      "events_sent=%lld events_in=%lld relayed_out=%lld relayed_per_second=%.0f delivered_to_clients=%lld\n",
      static_cast<long long>(o.sent), static_cast<long long>(r.in_messages),
      static_cast<long long>(r.out_messages), static_cast<double>(r.out_messages) / r.wall_seconds,
      static_cast<long long>(o.delivered_all));
  std::printf("server_peak_rss_mb=%.0f datagrams_per_second=%.0f messages_per_datagram=%.2f\n", r.peak_rss_mb,
              static_cast<double>(r.datagrams_out) / r.wall_seconds,
              r.datagrams_out > 0
                  ? static_cast<double>(o.delivered_all) / static_cast<double>(r.datagrams_out)
                  : 0.0);
  std::printf(
      "delivered_share=%.5f (events received by clients %lld of %lld sent x %d receivers; the server "
      "counted %lld relayed) delivery_latency_p99_ms=%.2f server_resends=%lld\n",
      o.Share(), static_cast<long long>(o.delivered), static_cast<long long>(o.Expected()), o.receivers,
      static_cast<long long>(r.out_messages), o.p99_ms, static_cast<long long>(r.resends));
  std::printf("clients_connected_at_end=%d\n", o.still_connected);
  std::printf(
      "driver_cpu_seconds=%.2f (%.1f%% of one core, %d driver processes of %d pump threads) beside "
      "server_cpu_seconds=%.2f\n",
      o.driver_cpu_seconds, 100.0 * o.driver_cpu_seconds / r.wall_seconds, o.driver_processes, o.pump_threads,
      r.cpu_seconds);
  // Where each side's cores go, and what one relayed message costs each.
  auto cores = [&](const char* side, const ThreadCpu& t) {
    std::printf("%s_cores", side);
    for (std::size_t i = 0; i < ThreadCpu::kKinds.size(); ++i)
      std::printf(" %s=%.2f", ThreadCpu::kKinds[i], t.seconds[i] / r.wall_seconds);
    std::printf("\n");
  };
  cores("server", r.threads);
  cores("driver", o.driver_threads);
  const double million = static_cast<double>(std::max<std::int64_t>(1, o.delivered_all)) / 1e6;
  std::printf("cpu_seconds_per_million_delivered server=%.2f driver=%.2f\n", r.cpu_seconds / million,
              o.driver_cpu_seconds / million);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 200, seconds = 30, rate = 10, sweep_seconds = 8, processes = 0,
      pump_threads = halvern::bench::kPumpThreads;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--rate") rate = std::atoi(argv[i + 1]);
    if (a == "--sweep-seconds") sweep_seconds = std::atoi(argv[i + 1]);
    if (a == "--driver-processes") processes = std::atoi(argv[i + 1]);
    if (a == "--driver-threads") pump_threads = std::max(1, std::atoi(argv[i + 1]));
  }
  // About 250 clients per driver process (125 to a pump thread).
  if (processes <= 0) processes = std::clamp((clients + 249) / 250, 1, 16);
  Outcome o;
  if (!RunLoad(clients, seconds, rate, processes, pump_threads, o)) return 1;
  PrintRun(clients, seconds, rate, o);
  if (sweep_seconds <= 0) return 0;

  // The sweep: double the rate while it is sustained (99.9% delivered, p99
  // latency under 100 ms, every client still connected), then one step
  // halfway back up from the last good rate.
  auto sustained = [](const Outcome& x, int n) {
    return x.Share() >= 0.999 && x.p99_ms < 100 && x.still_connected == n;
  };
  double best_relayed = 0;
  int best = 0;
  int bad = 0;
  for (int r = rate; r <= 5120; r *= 2) {
    Outcome x;
    if (!RunLoad(clients, sweep_seconds, r, processes, pump_threads, x)) break;
    std::printf("sweep rate=%d delivered_share=%.5f p99_ms=%.2f datagrams_per_second=%.0f connected=%d\n", r,
                x.Share(), x.p99_ms, static_cast<double>(x.server.datagrams_out) / x.server.wall_seconds,
                x.still_connected);
    std::fflush(stdout);
    if (!sustained(x, clients)) {
      bad = r;
      break;
    }
    best = r;
    best_relayed = static_cast<double>(x.server.out_messages) / x.server.wall_seconds;
  }
  if (best > 0 && bad > 0 && bad - best > 1) {
    int mid = best + (bad - best) / 2;
    Outcome x;
    if (RunLoad(clients, sweep_seconds, mid, processes, pump_threads, x)) {
      std::printf("sweep rate=%d delivered_share=%.5f p99_ms=%.2f datagrams_per_second=%.0f connected=%d\n",
                  mid, x.Share(), x.p99_ms,
                  static_cast<double>(x.server.datagrams_out) / x.server.wall_seconds, x.still_connected);
      if (sustained(x, clients)) {
        best = mid;
        best_relayed = static_cast<double>(x.server.out_messages) / x.server.wall_seconds;
      }
    }
  }
  const double ceiling = RawFanoutCeiling(clients, 2.0);
  const double per_client = ceiling / (static_cast<double>(clients) * std::max(1, clients - 1));
  std::printf(
      "highest_sustained_events_per_client_per_second=%d (%.0f relayed messages/s) "
      "raw_udp_fanout_ceiling_datagrams_"
      "per_second=%.0f (one message per datagram: %.1f events per client per second)\n",
      best, best_relayed, ceiling, per_client);
  return 0;
}
