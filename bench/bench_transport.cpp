// Transport throughput and cost, this library and ENet side by side, on
// loopback with the same workloads:
//   1. reliable-ordered 64-byte messages, one client to the server, msg/s
//   2. the same through a relay that drops 5% of datagrams each way, msg/s
//   3. unreliable 64-byte messages, delivered msg/s
//   4. 100 clients sending and receiving 64-byte reliable-ordered messages at
//      120 Hz: CPU seconds of the server process
// Each line: "<workload> ours=<v> enet=<v> ratio=<r>", ratio above 1 when ours
// is better. Usage: bench_transport [seconds per throughput run] [seconds of
// workload 4] [workloads to run, as digits: default 1234]. BENCH_VERBOSE=1
// adds our datagram and resend counts to standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "halvern/transport/NetManager.hpp"

#if HALVERN_HAVE_ENET
#include <enet/enet.h>
#endif

namespace {

using namespace halvern::transport;
using Clock = std::chrono::steady_clock;
constexpr int kMessageSize = 64;
constexpr int kMaxAhead = 4096;  // messages the sender may be ahead of the receiver

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Forwards datagrams between one client and a server, dropping a share of
// them in both directions.
class LossyRelay {
 public:
  LossyRelay(int server_port, int drop_percent) : drop_(drop_percent) {
    client_fd_ = Bind();
    server_fd_ = Bind();
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<std::uint16_t>(server_port));
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(client_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    close(client_fd_);
    close(server_fd_);
  }
  int Port() const { return port_; }

 private:
  static int Bind() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
  }
  void Run() {
    constexpr int kBatch = 64;
    std::vector<std::array<char, 2048>> bufs(kBatch);
    std::array<mmsghdr, kBatch> in{}, out{};
    std::array<iovec, kBatch> iov{}, oiov{};
    std::array<sockaddr_in, kBatch> from{};
    std::mt19937 rng(7);
    pollfd fds[2] = {{client_fd_, POLLIN, 0}, {server_fd_, POLLIN, 0}};
    while (!stop_) {
      if (poll(fds, 2, 50) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        int fd = side == 0 ? client_fd_ : server_fd_;
        for (int i = 0; i < kBatch; ++i) {
          iov[i] = {bufs[i].data(), bufs[i].size()};
          in[i] = {};
          in[i].msg_hdr.msg_name = &from[i];
          in[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
          in[i].msg_hdr.msg_iov = &iov[i];
          in[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(fd, in.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) continue;
        int m = 0;
        for (int i = 0; i < n; ++i) {
          if (side == 0) client_ = from[i], have_client_ = true;
          if (static_cast<int>(rng() % 100) < drop_) continue;
          if (side == 1 && !have_client_) continue;
          oiov[m] = {bufs[i].data(), in[i].msg_len};
          out[m] = {};
          out[m].msg_hdr.msg_name = side == 0 ? &server_ : &client_;
          out[m].msg_hdr.msg_namelen = sizeof(sockaddr_in);
          out[m].msg_hdr.msg_iov = &oiov[m];
          out[m].msg_hdr.msg_iovlen = 1;
          ++m;
        }
        if (m > 0) sendmmsg(side == 0 ? server_fd_ : client_fd_, out.data(), static_cast<unsigned>(m), 0);
      }
    }
  }
  int drop_;
  int client_fd_, server_fd_;
  int port_ = 0;
  sockaddr_in server_{};
  sockaddr_in client_{};
  bool have_client_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------- ours

NetSettings ServerSettings() {
  NetSettings s;
  s.UnsyncedEvents = true;
  s.AutoRecycle = true;
  s.ReuseAddress = true;
  s.DisconnectTimeout = 5000;
  return s;
}

// One client streaming to a server for the given time; delivered messages per second.
double OursStream(DeliveryMethod method, int drop_percent, double seconds) {
  EventBasedNetListener server_events, client_events;
  std::atomic<std::uint64_t> received{0};
  server_events.ConnectionRequestEvent.Add([](const ConnectionRequestPtr& r) { r->Accept(); });
  server_events.NetworkReceiveEvent.Add(
      [&](const NetPeerPtr&, NetPacketReader&, std::uint8_t, DeliveryMethod) {
        received.fetch_add(1, std::memory_order_relaxed);
      });
  std::atomic<bool> connected{false};
  client_events.PeerConnectedEvent.Add([&](const NetPeerPtr&) { connected = true; });
  NetManager server(server_events, ServerSettings());
  NetSettings cs;
  cs.UnsyncedEvents = true;
  cs.EnableStatistics = true;
  NetManager client(client_events, cs);
  server.Start(0);
  client.Start(0);
  std::unique_ptr<LossyRelay> relay;
  int port = server.LocalPort();
  if (drop_percent > 0) {
    relay = std::make_unique<LossyRelay>(port, drop_percent);
    port = relay->Port();
  }
  auto peer = client.Connect("127.0.0.1", port, std::span<const std::uint8_t>{});
  while (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // MTU discovery settles
  std::array<std::uint8_t, kMessageSize> msg{};
  bool reliable = method != DeliveryMethod::Unreliable;
  std::uint64_t sent = 0;
  std::uint64_t start_count = received.load();
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (reliable && sent - (received.load(std::memory_order_relaxed) - start_count) > kMaxAhead) {
      std::this_thread::yield();
      continue;
    }
    for (int i = 0; i < 64; ++i) peer->Send(msg, method);
    sent += 64;
    client.TriggerUpdate();
    if (!reliable) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  double elapsed = Seconds(Clock::now() - start);
  if (std::getenv("BENCH_VERBOSE")) {
    std::fprintf(stderr, "  ours: sent %llu datagrams, %llu resends, rtt %d ms, mtu %d\n",
                 static_cast<unsigned long long>(client.Statistics().PacketsSent()),
                 static_cast<unsigned long long>(client.Statistics().PacketLoss()), peer->RoundTripTime(),
                 peer->Mtu());
  }
  return static_cast<double>(received.load() - start_count) / elapsed;
}

// ---------------------------------------------------------------- ENet

#if HALVERN_HAVE_ENET
double EnetStream(bool reliable, int drop_percent, double seconds) {
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = 0;
  ENetHost* server = enet_host_create(&address, 4, 1, 0, 0);
  ENetAddress bound{};
  bound.port = server->address.port;
  int port = bound.port;
  std::unique_ptr<LossyRelay> relay;
  if (drop_percent > 0) {
    relay = std::make_unique<LossyRelay>(port, drop_percent);
    port = relay->Port();
  }
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread server_thread([&] {
    ENetEvent ev;
    while (!stop) {
      while (enet_host_service(server, &ev, 1) > 0) {
        if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
          received.fetch_add(1, std::memory_order_relaxed);
          enet_packet_destroy(ev.packet);
        }
      }
    }
  });
  ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
  ENetAddress target{};
  enet_address_set_host(&target, "127.0.0.1");
  target.port = static_cast<enet_uint16>(port);
  ENetPeer* peer = enet_host_connect(client, &target, 1, 0);
  ENetEvent ev;
  bool connected = false;
  while (!connected) {
    if (enet_host_service(client, &ev, 10) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) connected = true;
  }
  std::array<std::uint8_t, kMessageSize> msg{};
  std::uint32_t flags = reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNSEQUENCED;
  std::uint64_t sent = 0;
  std::uint64_t start_count = received.load();
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (!reliable || sent - (received.load(std::memory_order_relaxed) - start_count) <= kMaxAhead) {
      for (int i = 0; i < 64; ++i) enet_peer_send(peer, 0, enet_packet_create(msg.data(), msg.size(), flags));
      sent += 64;
    }
    while (enet_host_service(client, &ev, 0) > 0) {
      if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
    }
    if (!reliable) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  double elapsed = Seconds(Clock::now() - start);
  double rate = static_cast<double>(received.load() - start_count) / elapsed;
  stop = true;
  server_thread.join();
  enet_peer_reset(peer);
  enet_host_destroy(client);
  enet_host_destroy(server);
  return rate;
}
#endif

// ---------------------------------------------------------------- workload 4

constexpr int kClients = 100;
constexpr auto kTick = std::chrono::nanoseconds(8'333'300);

// Runs server in a child process; returns its user+system CPU seconds.
template <class Server, class Clients>
double ServerCpu(Server&& server, Clients&& clients) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    server(pipe_fds[1]);
    _exit(0);
  }
  close(pipe_fds[1]);
  int port = 0;
  if (read(pipe_fds[0], &port, sizeof(port)) != sizeof(port)) port = 0;
  close(pipe_fds[0]);
  if (port > 0) clients(port);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The server: waits for the clients, then ticks at 120 Hz for the duration,
// sending each peer one message per tick.
void OursServer(int report_fd, double seconds) {
  EventBasedNetListener events;
  std::atomic<std::uint64_t> received{0};
  events.ConnectionRequestEvent.Add([](const ConnectionRequestPtr& r) { r->Accept(); });
  events.NetworkReceiveEvent.Add(
      [&](const NetPeerPtr&, NetPacketReader&, std::uint8_t, DeliveryMethod) { received.fetch_add(1); });
  NetSettings settings = ServerSettings();
  settings.EnableStatistics = true;
  NetManager server(events, settings);
  server.Start(0);
  int port = server.LocalPort();
  [[maybe_unused]] auto w = write(report_fd, &port, sizeof(port));
  close(report_fd);
  auto wait_end = Clock::now() + std::chrono::seconds(10);
  while (server.ConnectedPeersCount() < kClients && Clock::now() < wait_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::array<std::uint8_t, kMessageSize> msg{};
  std::vector<NetPeerPtr> peers;
  auto next = Clock::now();
  auto end = next + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    next += kTick;
    std::this_thread::sleep_until(next);
    server.GetPeersNonAlloc(peers, ConnectionState::Connected);
    for (auto& p : peers) p->Send(msg, DeliveryMethod::ReliableOrdered);
    server.TriggerUpdate();
  }
  std::fprintf(stderr, "  ours server received %llu messages in %llu datagrams, sent %llu datagrams\n",
               static_cast<unsigned long long>(received.load()),
               static_cast<unsigned long long>(server.Statistics().PacketsReceived()),
               static_cast<unsigned long long>(server.Statistics().PacketsSent()));
  server.Stop(true);
}

void OursClients(int port, double seconds) {
  std::atomic<std::uint64_t> received{0};
  std::atomic<int> connected{0};
  std::vector<std::unique_ptr<EventBasedNetListener>> listeners;
  std::vector<std::unique_ptr<NetManager>> managers;
  std::vector<NetPeerPtr> peers;
  for (int i = 0; i < kClients; ++i) {
    listeners.push_back(std::make_unique<EventBasedNetListener>());
    listeners.back()->PeerConnectedEvent.Add([&](const NetPeerPtr&) { connected.fetch_add(1); });
    listeners.back()->NetworkReceiveEvent.Add(
        [&](const NetPeerPtr&, NetPacketReader&, std::uint8_t, DeliveryMethod) { received.fetch_add(1); });
    NetSettings s;
    s.UnsyncedEvents = true;
    managers.push_back(std::make_unique<NetManager>(*listeners.back(), s));
    managers.back()->Start(0);
    peers.push_back(managers.back()->Connect("127.0.0.1", port, std::span<const std::uint8_t>{}));
  }
  while (connected < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::array<std::uint8_t, kMessageSize> msg{};
  auto next = Clock::now();
  auto end = next + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    next += kTick;
    std::this_thread::sleep_until(next);
    for (int i = 0; i < kClients; ++i) {
      peers[static_cast<std::size_t>(i)]->Send(msg, DeliveryMethod::ReliableOrdered);
      managers[static_cast<std::size_t>(i)]->TriggerUpdate();
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::fprintf(stderr, "  ours clients received %llu\n", static_cast<unsigned long long>(received.load()));
}

#if HALVERN_HAVE_ENET
void EnetServer(int report_fd, double seconds) {
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = 0;
  ENetHost* server = enet_host_create(&address, kClients + 8, 1, 0, 0);
  int port = server->address.port;
  [[maybe_unused]] auto w = write(report_fd, &port, sizeof(port));
  close(report_fd);
  std::vector<ENetPeer*> peers;
  std::uint64_t received = 0;
  ENetEvent ev;
  auto handle = [&](int timeout_ms) {
    if (enet_host_service(server, &ev, static_cast<enet_uint32>(timeout_ms)) > 0) {
      if (ev.type == ENET_EVENT_TYPE_CONNECT) peers.push_back(ev.peer);
      if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
        ++received;
        enet_packet_destroy(ev.packet);
      }
      if (ev.type == ENET_EVENT_TYPE_DISCONNECT) std::erase(peers, ev.peer);
    }
  };
  auto wait_end = Clock::now() + std::chrono::seconds(10);
  while (peers.size() < static_cast<std::size_t>(kClients) && Clock::now() < wait_end) handle(5);
  std::array<std::uint8_t, kMessageSize> msg{};
  auto next = Clock::now();
  auto end = next + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    next += kTick;
    // Events until the tick is due (ENet waits in whole milliseconds).
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      if (left <= 0) {
        std::this_thread::sleep_until(next);
        break;
      }
      handle(static_cast<int>(left));
    }
    for (auto* p : peers)
      enet_peer_send(p, 0, enet_packet_create(msg.data(), msg.size(), ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(server);
  }
  std::fprintf(stderr, "  enet server received %llu\n", static_cast<unsigned long long>(received));
  enet_host_destroy(server);
}

// Each client is its own host on its own thread, waiting on its socket
// between ticks, as every client of ours waits in its receive thread.
void EnetClients(int port, double seconds) {
  std::atomic<std::uint64_t> received{0};
  std::atomic<int> connected{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      ENetHost* host = enet_host_create(nullptr, 1, 1, 0, 0);
      ENetAddress target{};
      enet_address_set_host(&target, "127.0.0.1");
      target.port = static_cast<enet_uint16>(port);
      ENetPeer* peer = enet_host_connect(host, &target, 1, 0);
      ENetEvent ev;
      auto service = [&](Clock::time_point until) {
        for (;;) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
          if (left <= 0) {
            std::this_thread::sleep_until(until);
            left = 0;
          }
          int r = enet_host_service(host, &ev, static_cast<enet_uint32>(left));
          if (r > 0) {
            if (ev.type == ENET_EVENT_TYPE_CONNECT) connected.fetch_add(1);
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
              received.fetch_add(1);
              enet_packet_destroy(ev.packet);
            }
            continue;
          }
          if (Clock::now() >= until) return;
        }
      };
      while (connected.load() < kClients) service(Clock::now() + std::chrono::milliseconds(1));
      auto start = Clock::now();
      auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      std::array<std::uint8_t, kMessageSize> msg{};
      auto next = start;
      while (next < end) {
        next += kTick;
        service(next);
        enet_peer_send(peer, 0, enet_packet_create(msg.data(), msg.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host);
      }
      service(end + std::chrono::milliseconds(300));
      enet_peer_reset(peer);
      enet_host_destroy(host);
    });
  }
  for (auto& t : threads) t.join();
  std::fprintf(stderr, "  enet clients received %llu (%d connected)\n",
               static_cast<unsigned long long>(received.load()), connected.load());
}
#endif

void PrintLine(const char* name, double ours, double enet, bool higher_is_better) {
  double ratio = 0;
  if (ours > 0 && enet > 0) ratio = higher_is_better ? ours / enet : enet / ours;
  std::printf("%s ours=%.4g enet=%.4g ratio=%.2f\n", name, ours, enet, ratio);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  double load_seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  std::string only = argc > 3 ? argv[3] : "1234";
  auto run = [&only](char w) { return only.find(w) != std::string::npos; };
  double enet1 = 0, enet2 = 0, enet3 = 0, enet4 = 0;
#if HALVERN_HAVE_ENET
  enet_initialize();
#endif

  if (run('1')) {
    double ours1 = OursStream(DeliveryMethod::ReliableOrdered, 0, seconds);
#if HALVERN_HAVE_ENET
    enet1 = EnetStream(true, 0, seconds);
#endif
    PrintLine("reliable_ordered_64B_msgs_per_s", ours1, enet1, true);
  }

  if (run('2')) {
    double ours2 = OursStream(DeliveryMethod::ReliableOrdered, 5, seconds);
#if HALVERN_HAVE_ENET
    enet2 = EnetStream(true, 5, seconds);
#endif
    PrintLine("reliable_ordered_64B_5pct_loss_msgs_per_s", ours2, enet2, true);
  }

  if (run('3')) {
    double ours3 = OursStream(DeliveryMethod::Unreliable, 0, seconds);
#if HALVERN_HAVE_ENET
    enet3 = EnetStream(false, 0, seconds);
#endif
    PrintLine("unreliable_64B_msgs_per_s", ours3, enet3, true);
  }

  if (run('4')) {
    double ours4 = ServerCpu([&](int fd) { OursServer(fd, load_seconds); },
                             [&](int port) { OursClients(port, load_seconds); });
#if HALVERN_HAVE_ENET
    enet4 = ServerCpu([&](int fd) { EnetServer(fd, load_seconds); },
                      [&](int port) { EnetClients(port, load_seconds); });
#endif
    PrintLine("100_clients_120Hz_server_cpu_s", ours4, enet4, false);
  }
#if HALVERN_HAVE_ENET
  enet_deinitialize();
#endif
  return 0;
}
