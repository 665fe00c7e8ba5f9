#pragma once
// The load benchmarks' client driver. The server under load runs in a forked
// child, so its CPU time and memory are its own; it talks to the parent over
// two pipes (setup, tickets and figures up as raw bytes, one-byte signals
// down). One test client per ticket, joined to an area, sending at an even
// pace, round-robin. The clients run their transports in manual mode, a
// few pump threads to a driver process (ClientPump), and may be spread over
// several forked driver processes (StartDrivers), so that the driver is
// not the limit, nor the wake-ups of thousands of threads the server's
// cost. Single-threaded use from each process's main thread; the clients'
// OnMessage runs on the pump threads.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "../../tests/support/relayclient/RelayTestClient.hpp"
#include "ClientPump.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"

namespace halvern::bench {

using LoadClock = std::chrono::steady_clock;

// The load clients of one process and the pump that drives them. Indexed
// and walked like a vector of client pointers; clear (or the destructor)
// stops the pump before the clients go.
class LoadFleet {
 public:
  using Client = std::unique_ptr<relay::testing::RelayTestClient>;
  explicit LoadFleet(int pump_threads) : pump_(std::make_unique<ClientPump>(pump_threads)) {}
  LoadFleet(LoadFleet&&) noexcept = default;
  LoadFleet& operator=(LoadFleet&&) noexcept = default;
  ~LoadFleet() { clear(); }

  // A new manual client, driven by the pump from now on.
  relay::testing::RelayTestClient& Add() {
    clients_.push_back(std::make_unique<relay::testing::RelayTestClient>(false, true));
    auto& client = *clients_.back();
    ClientPump::Entry& entry = pump_->Add(client.Manager());
    client.OnQueued = [&entry] { entry.Poke(); };
    return client;
  }
  std::size_t size() const noexcept { return clients_.size(); }
  Client& operator[](std::size_t i) { return clients_[i]; }
  auto begin() { return clients_.begin(); }
  auto end() { return clients_.end(); }
  void clear() {
    if (pump_) pump_->Stop();
    clients_.clear();
  }

 private:
  std::vector<Client> clients_;
  std::unique_ptr<ClientPump> pump_;  // declared last: gone first
};

// Pump threads per driver process: each waits on its clients' sockets.
inline constexpr int kPumpThreads = 2;

// Whole writes and reads on a pipe; a closed pipe ends the process (the
// other side is gone, so the run is over).
inline void WriteAll(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::exit(3);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}
inline void ReadAll(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) std::exit(3);
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// User and system CPU time of this process so far.
inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The server child's end of the pipes.
class ParentLink {
 public:
  ParentLink(int to_parent, int from_parent) : to_parent_(to_parent), from_parent_(from_parent) {}

  template <class T>
  void Send(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    WriteAll(to_parent_, &value, sizeof value);
  }
  // `count` tickets admitted by `store`, one per client.
  void SendTickets(relay::server::ConnectionTicketStore& store, int count) {
    for (int i = 0; i < count; ++i) {
      relay::server::ConnectionTicket t;
      store.TryAdmit(relay::server::Guid::NewGuid(), t);
      WriteAll(to_parent_, t.Bytes.data(), t.Bytes.size());
    }
  }
  // Blocks until the parent signals.
  void WaitSignal() {
    char go = 0;
    ReadAll(from_parent_, &go, 1);
  }

 private:
  int to_parent_;
  int from_parent_;
};

// The parent's end: the forked server child and its pipes.
class ServerChild {
 public:
  ServerChild() = default;
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;
  ~ServerChild() {
    if (from_child_ >= 0) ::close(from_child_);
    if (to_child_ >= 0) ::close(to_child_);
  }

  // Forks; the child runs `server(ParentLink&)` and exits with what it
  // returns (it dies with the parent). False when the pipes or the fork fail.
  template <class Server>
  bool Start(Server&& server) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(up[0]);
      ::close(down[1]);
      ParentLink link(up[1], down[0]);
      std::exit(server(link));
    }
    ::close(up[1]);
    ::close(down[0]);
    from_child_ = up[0];
    to_child_ = down[1];
    return true;
  }

  template <class T>
  void Receive(T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    ReadAll(from_child_, &value, sizeof value);
  }
  std::vector<relay::testing::ConnectionTicket> ReceiveTickets(int count) {
    std::vector<relay::testing::ConnectionTicket> tickets(static_cast<std::size_t>(count));
    for (auto& t : tickets) ReadAll(from_child_, t.Bytes.data(), t.Bytes.size());
    return tickets;
  }
  void Signal() {
    const char go = 1;
    WriteAll(to_child_, &go, 1);
  }
  // Waits for the child to exit.
  void Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
};

// Forks `processes` driver processes (at most one per ticket) and gives
// each an even share of the tickets: driver(link, share) runs in the child,
// which exits with what it returns. Empty when a fork fails. The drivers run
// a few nice levels below the server: the scheduler shares cores by thread,
// and on a machine short of cores the server's handful, not a thousand
// clients' two thousand, should be the last to wait.
inline constexpr int kDriverNice = 5;
template <class Driver>
std::vector<std::unique_ptr<ServerChild>> StartDrivers(
    const std::vector<relay::testing::ConnectionTicket>& tickets, int processes, Driver&& driver) {
  std::vector<std::unique_ptr<ServerChild>> drivers;
  const std::size_t n = std::max<std::size_t>(1, std::min<std::size_t>(tickets.size(), processes));
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t begin = tickets.size() * p / n, end = tickets.size() * (p + 1) / n;
    std::span<const relay::testing::ConnectionTicket> share(tickets.data() + begin, end - begin);
    drivers.push_back(std::make_unique<ServerChild>());
    if (!drivers.back()->Start([&](ParentLink& link) {
          setpriority(PRIO_PROCESS, 0, kDriverNice);
          return driver(link, share);
        }))
      return {};
  }
  return drivers;
}

// One client per ticket, connecting to the server on loopback `port`, run
// by `pump_threads` pump threads; `prepare(i, client)` runs before client i
// connects (to set OnMessage).
// With `wave` > 0 the clients connect `wave` at a time, each wave welcomed
// (10 s at most) before the next, so that several driver processes starting
// at once stay within the server's bound on pending connection requests.
template <class Prepare>
LoadFleet ConnectFleet(int port, std::span<const relay::testing::ConnectionTicket> tickets, Prepare&& prepare,
                       std::size_t wave = 0, int pump_threads = kPumpThreads) {
  using namespace std::chrono_literals;
  LoadFleet fleet(pump_threads);
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    auto& client = fleet.Add();
    prepare(i, client);
    client.Connect(port, tickets[i]);
    if (wave > 0 && (i + 1) % wave == 0) {
      for (std::size_t j = i + 1 - wave; j <= i; ++j) fleet[j]->WaitWelcome(10s);
    }
  }
  return fleet;
}

// Each client's welcome (10 s each), then its join to `area`. The welcomes in
// fleet order; none, said on stderr, when a client was not welcomed.
inline std::optional<std::vector<relay::testing::WelcomePacket>> WelcomeAndJoin(LoadFleet& fleet,
                                                                                const api::AreaId& area) {
  using namespace std::chrono_literals;
  std::vector<relay::testing::WelcomePacket> welcomes;
  for (auto& c : fleet) {
    auto welcome = c->WaitWelcome(10s);
    if (!welcome) {
      std::fprintf(stderr, "a client was not welcomed\n");
      return std::nullopt;
    }
    welcomes.push_back(std::move(*welcome));
    c->JoinArea(area);
  }
  return welcomes;
}

// Calls `send(i)` for client i = 0, 1, ... round-robin, `rate` times a second
// per client, the calls spread evenly, until `seconds` after `start`.
// Returns the calls made.
template <class Send>
std::int64_t SendPaced(LoadClock::time_point start, int seconds, std::size_t clients, int rate, Send&& send) {
  const auto end = start + std::chrono::seconds(seconds);
  const auto slot = std::chrono::nanoseconds(
      1'000'000'000LL / (static_cast<long long>(rate) * static_cast<long long>(clients)));
  auto next = start;
  std::int64_t calls = 0;
  for (std::size_t i = 0; LoadClock::now() < end; i = (i + 1) % clients) {
    std::this_thread::sleep_until(next);
    next += slot;
    send(i);
    ++calls;
  }
  return calls;
}

}  // namespace halvern::bench
