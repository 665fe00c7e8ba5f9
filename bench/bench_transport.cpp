// Transport throughput and cost, this library and ENet side by side, on
// loopback with the same workloads:
//   1. reliable-ordered 64-byte messages, one client to the server, msg/s
//   2. the same through a relay that drops 5% of datagrams each way, msg/s
//   3. unreliable 64-byte messages, delivered msg/s
//   4. 100 clients sending and receiving 64-byte reliable-ordered messages at
//      120 Hz: CPU seconds of the server process
//   5. heap bytes of the server process per idle connected peer (100 peers
//      that exchanged reliable messages both ways, then fell silent)
// Each workload runs 5 times, ours and ENet in turn. Each line:
// "<workload> ours=<median> enet=<median> ratio=<median ratio> runs=<ratios>",
// ratio above 1 when ours is better. Usage: bench_transport [seconds per
// throughput run] [seconds of workload 4] [workloads to run, as digits:
// default 12345] [runs, default 5]. BENCH_VERBOSE=1 adds our datagram and
// resend counts to standard error.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
  // The thread starts last, once both sockets, the server address and port_ are set, because Run
  // reads these members without a lock.
  LossyRelay(int server_port, int drop_percent) : drop_(drop_percent) {
    client_fd_ = Bind();
    server_fd_ = Bind();
    // Each direction has its own socket. What the client sends arrives at client_fd_ and leaves
    // through server_fd_, so the server sees the relay as its peer and replies to server_fd_;
    // those replies go back out through client_fd_.
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<std::uint16_t>(server_port));
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in a{};
    // Bind asks for port 0, so the port the system picked has to be read back before a client can
    // be pointed at it.
    socklen_t len = sizeof(a);
    getsockname(client_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LossyRelay() {
    // Run polls both descriptors, so the thread is joined before they are closed. An idle poll
    // gives up after 50 ms, which bounds the wait for an idle relay to see the flag.
    stop_ = true;
    thread_.join();
    close(client_fd_);
    close(server_fd_);
  }
  int Port() const { return port_; }

 private:
  static int Bind() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Asks for 4 MiB in each direction, which the kernel may cap. A burst that overflowed a socket
    // buffer would be lost on top of the chosen drop share and blur the figure.
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
  }
  // Moves datagrams in batches of up to 64 per system call, so that the relay itself costs little
  // beside the transport it stands in front of.
  void Run() {
    constexpr int kBatch = 64;
    std::vector<std::array<char, 2048>> bufs(kBatch);
    std::array<mmsghdr, kBatch> in{}, out{};
    std::array<iovec, kBatch> iov{}, oiov{};
    std::array<sockaddr_in, kBatch> from{};
    // The fixed seed gives each relay the same sequence of draws, though which datagram meets
    // which draw still depends on timing.
    std::mt19937 rng(7);
    pollfd fds[2] = {{client_fd_, POLLIN, 0}, {server_fd_, POLLIN, 0}};
    while (!stop_) {
      if (poll(fds, 2, 50) <= 0) continue;
      // Both sockets are tried whichever one poll reported; MSG_DONTWAIT makes the one with
      // nothing queued return at once instead of blocking the other direction.
      for (int side = 0; side < 2; ++side) {
        int fd = side == 0 ? client_fd_ : server_fd_;
        for (int i = 0; i < kBatch; ++i) {
          iov[i] = {bufs[i].data(), bufs[i].size()};
          // The headers are rebuilt for each batch, because recvmmsg overwrites the name length
          // and flags with what it received.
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
          // The client's address is learned from its own traffic, and before the drop draw, so
          // even a dropped datagram teaches the relay where to send replies.
          if (side == 0) client_ = from[i], have_client_ = true;
          // The draw is 0 to 99, so a drop_ of 5 discards the values 0 to 4. With both directions
          // drawn separately, a datagram and its answer both get through with a chance of 0.95 *
          // 0.95, about 0.90.
          if (static_cast<int>(rng() % 100) < drop_) continue;
          if (side == 1 && !have_client_) continue;
          // Survivors are packed to the front of the outgoing arrays: with 64 received and 3
          // dropped, m ends at 61. The length is the received one, not the 2048 bytes of the
          // buffer, which stays untouched until the send below has returned.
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
  // Percentage of datagrams to discard, applied to each direction.
  int drop_;
  int client_fd_, server_fd_;
  int port_ = 0;
  sockaddr_in server_{};
  // This address and the flag below it belong to the relay thread alone, so they need no lock;
  // stop_ is the one member that both threads use while the relay runs, hence atomic.
  sockaddr_in client_{};
  bool have_client_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------- ours

NetSettings ServerSettings() {
  // Shared by the streaming, load and idle servers, so the three are measured under the same
  // settings. No code here polls for events: the callbacks have to run without it, on the
  // library's threads, which is why the counters they touch are atomic.
  NetSettings s;
  s.UnsyncedEvents = true;
  s.AutoRecycle = true;
  s.ReuseAddress = true;
  s.DisconnectTimeout = 5000;
  return s;
}

// One client streaming to a server for the given time; delivered messages per second.
double OursStream(DeliveryMethod method, int drop_percent, double seconds) {
  // The listeners and the counters are declared before the managers that use them, so they are
  // destroyed after them and a late callback still finds them alive.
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
  // Declared after both managers, so the relay thread is gone before either of them is torn down.
  std::unique_ptr<LossyRelay> relay;
  int port = server.LocalPort();
  // Without loss the client connects straight to the server, so the lossless workloads do not pay
  // for an extra hop.
  if (drop_percent > 0) {
    relay = std::make_unique<LossyRelay>(port, drop_percent);
    port = relay->Port();
  }
  auto peer = client.Connect("127.0.0.1", port, std::span<const std::uint8_t>{});
  while (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // MTU discovery settles
  std::array<std::uint8_t, kMessageSize> msg{};
  // A reliable stream is held back by what the server has received. An unreliable one cannot be,
  // since lost messages would never close the gap and the sender would stall for good.
  bool reliable = method != DeliveryMethod::Unreliable;
  std::uint64_t sent = 0;
  std::uint64_t start_count = received.load();
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    // The check comes before a burst of 64, so the real lead can reach 4160: with 4160 sent and 64
    // received the gap is 4096, not above the limit, and one more burst goes out. Without the
    // limit the send queue would grow for the whole run.
    if (reliable && sent - (received.load(std::memory_order_relaxed) - start_count) > kMaxAhead) {
      std::this_thread::yield();
      continue;
    }
    for (int i = 0; i < 64; ++i) peer->Send(msg, method);
    sent += 64;
    // Asks for the burst to be handled now rather than at the manager's next regular update.
    client.TriggerUpdate();
    // Paces the unreliable sender, which has no other brake: 64 messages per sleep of at least 20
    // microseconds caps it at 3.2 million messages per second.
    if (!reliable) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  // The time is taken after the loop rather than from the requested seconds, so a last burst that
  // overruns the end is divided by the time it really took.
  double elapsed = Seconds(Clock::now() - start);
  if (std::getenv("BENCH_VERBOSE")) {
    std::fprintf(stderr, "  ours: sent %llu datagrams, %llu resends, rtt %d ms, mtu %d\n",
                 static_cast<unsigned long long>(client.Statistics().PacketsSent()),
                 static_cast<unsigned long long>(client.Statistics().PacketLoss()), peer->RoundTripTime(),
                 peer->Mtu());
  }
  // Counts deliveries, not sends. Messages still in flight when the loop ends are not waited for.
  return static_cast<double>(received.load() - start_count) / elapsed;
}

// ---------------------------------------------------------------- ENet

#if HALVERN_HAVE_ENET
double EnetStream(bool reliable, int drop_percent, double seconds) {
  // Mirrors the stream above with the same message size, burst, lead limit and pacing. ENet does
  // its work inside enet_host_service, so the server gets a thread of its own and the client is
  // serviced by the sending loop.
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = 0;
  // Four peers and one channel; the two zeros leave bandwidth unlimited, so ENet does not throttle
  // to a configured rate.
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
  // An ENet host may not be used by two threads at once. From here until the join, this thread is
  // the one that touches the server host, and the calling thread touches the client host.
  std::thread server_thread([&] {
    ENetEvent ev;
    while (!stop) {
      // The 1 ms wait lets the thread sleep when nothing arrives and still notice stop soon after
      // it is set.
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
  // Without the unsequenced flag, ENet numbers unreliable packets and discards those that arrive
  // late, which would count reordering as loss.
  std::uint32_t flags = reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNSEQUENCED;
  std::uint64_t sent = 0;
  std::uint64_t start_count = received.load();
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    // The same limit as in the stream above, but being over it skips just the sending. The host
    // must still be serviced below, because that is where acknowledgements are read and queued
    // packets go out; without it the gap would not close.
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
  // The rate is already taken. The server thread must have ended before its host is destroyed, or
  // it would still be servicing freed memory.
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
// 1 s / 120 is 8,333,333.3 ns, cut here to a multiple of 100 ns. Over 10 s that makes 1200 ticks
// end 40 microseconds early, at 9.99996 s.
constexpr auto kTick = std::chrono::nanoseconds(8'333'300);

// Runs server in a child process; returns its user+system CPU seconds.
template <class Server, class Clients>
double ServerCpu(Server&& server, Clients&& clients) {
  // The child first sends its port through the pipe, then serves. The clients run in the parent,
  // so their CPU time stays out of the child's figure. A failed pipe gives -1, which Compare
  // leaves out of the ratios.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    server(pipe_fds[1]);
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be flushed a second time in the child.
    _exit(0);
  }
  // With the parent's copy of the write end closed, the read below returns 0 if the child ends
  // without reporting. The port then becomes 0 and the clients are not started.
  close(pipe_fds[1]);
  int port = 0;
  if (read(pipe_fds[0], &port, sizeof(port)) != sizeof(port)) port = 0;
  close(pipe_fds[0]);
  if (port > 0) clients(port);
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and gives the usage of that one process, connecting and shutdown
  // included. User and system time are added: 1 s plus 250,000 microseconds gives 1.25.
  wait4(pid, &status, 0, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The server: waits for the clients, then ticks at 120 Hz for the duration,
// sending each peer one message per tick.
void OursServer(int report_fd, double seconds) {
  // The port is reported after Start, so the clients are not launched before there is a socket to
  // reach. Ticking begins when all clients are connected or 10 seconds have passed, whichever
  // comes first.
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
    // The deadline advances by a fixed step from the last deadline, not from the current time, so
    // a late wake-up is made up on the next tick and the rate does not drift.
    next += kTick;
    std::this_thread::sleep_until(next);
    // The list is asked for on each tick, so a peer that has left the connected state is not sent
    // to.
    server.GetPeersNonAlloc(peers, ConnectionState::Connected);
    for (auto& p : peers) p->Send(msg, DeliveryMethod::ReliableOrdered);
    // One trigger after all the sends, so a tick costs one wake-up instead of one per peer.
    server.TriggerUpdate();
  }
  std::fprintf(stderr, "  ours server received %llu messages in %llu datagrams, sent %llu datagrams\n",
               static_cast<unsigned long long>(received.load()),
               static_cast<unsigned long long>(server.Statistics().PacketsReceived()),
               static_cast<unsigned long long>(server.Statistics().PacketsSent()));
  server.Stop(true);
}

// Each client has its own manager and socket, as separate players would. The vectors are destroyed
// in reverse order, peers, then managers, then listeners, so no manager outlives the listener it
// was built on. At 120 Hz for 10 s, 100 clients send about 120,000 messages.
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
  // Leaves time for the last messages in flight to arrive before the count is printed and the
  // managers go away.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::fprintf(stderr, "  ours clients received %llu\n", static_cast<unsigned long long>(received.load()));
}

#if HALVERN_HAVE_ENET
// Unlike the server above, this one runs on a single thread: ENet receives, acknowledges and
// resends inside the service call, so the time between ticks is spent there.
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
  // Handles at most one event per call. A disconnected peer leaves the list at once, because ENet
  // reuses its slot and the pointer would no longer stand for that client.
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
      // The cast drops the fraction. With 8.33 ms left ENet waits up to 8 ms, or less if an event
      // comes; once under 1 ms remains the value is 0 and sleep_until covers the rest precisely.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      if (left <= 0) {
        std::this_thread::sleep_until(next);
        break;
      }
      handle(static_cast<int>(left));
    }
    for (auto* p : peers)
      enet_peer_send(p, 0, enet_packet_create(msg.data(), msg.size(), ENET_PACKET_FLAG_RELIABLE));
    // Sends the queued packets now; otherwise they would wait for the next service call.
    enet_host_flush(server);
  }
  std::fprintf(stderr, "  enet server received %llu\n", static_cast<unsigned long long>(received));
  enet_host_destroy(server);
}

// Each client is its own host on its own thread, waiting on its socket
// between ticks, as every client of ours waits in its receive thread.
void EnetClients(int port, double seconds) {
  // The threads capture these counters and the parameters by reference, which holds because all of
  // them are joined before the function returns.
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
      // Services the host until the given time, then keeps going until no event is left. Even when
      // the time has already passed it polls once, so a late client still reads its
      // acknowledgements.
      auto service = [&](Clock::time_point until) {
        for (;;) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
          if (left <= 0) {
            std::this_thread::sleep_until(until);
            // A negative remainder must not reach the cast below: -3 would turn into a wait of
            // over four billion milliseconds.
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
      // Taken in each thread after all clients are connected, so connecting does not use up the
      // sending time.
      auto start = Clock::now();
      auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      std::array<std::uint8_t, kMessageSize> msg{};
      auto next = start;
      // The loop counts deadlines, not clock readings, so a slow thread sends as many messages as
      // a quick one. For 10 s that is 1201, because the deadline after 1200 ticks is still 40
      // microseconds short of the end.
      while (next < end) {
        next += kTick;
        service(next);
        enet_peer_send(peer, 0, enet_packet_create(msg.data(), msg.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host);
      }
      // Keeps servicing for another 300 ms so that the last messages are received and
      // acknowledged; a plain sleep would leave them in the socket.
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

// ---------------------------------------------------------------- workload 5

constexpr int kIdlePeers = 100;

// Bytes the allocator has handed out. Large blocks that malloc maps directly are not part of
// uordblks, so hblkhd is added to include them.
std::int64_t HeapBytes() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

// Runs server in a child process; returns what it reports (a double) over the pipe.
template <class Server, class Clients>
double ChildReport(Server&& server, Clients&& clients) {
  // Three messages cross the two pipes: the child's port, one byte from the parent once the
  // clients have fallen silent, and the child's figure as a double. Any other order would leave
  // both sides blocked in a read.
  int to_parent[2], from_parent[2];
  if (pipe(to_parent) != 0 || pipe(from_parent) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(to_parent[0]);
    // Without this the child would hold a write end of the pipe it reads, and its read could not
    // end if the parent went away.
    close(from_parent[1]);
    server(to_parent[1], from_parent[0]);
    _exit(0);
  }
  close(to_parent[1]);
  close(from_parent[0]);
  int port = 0;
  if (read(to_parent[0], &port, sizeof(port)) != sizeof(port)) port = 0;
  auto keep = port > 0 ? clients(port) : nullptr;  // connected until the server has measured
  char done = 1;
  [[maybe_unused]] auto w = write(from_parent[1], &done, 1);  // clients idle: measure
  double report = -1;
  if (read(to_parent[0], &report, sizeof(report)) != sizeof(report)) report = -1;
  close(to_parent[0]);
  close(from_parent[1]);
  int status = 0;
  // The clients held by keep are released when the function returns, after the child has been
  // reaped, so their disconnects cannot disturb the measurement.
  waitpid(pid, &status, 0);
  return report;
}

// Measures the growth of the heap between a started server without peers and the same server with
// idle ones, divided by the peers still connected. Going silent is essential: the figure should
// hold what a peer keeps, not messages in flight.
void OursIdleServer(int to_parent, int from_parent) {
  EventBasedNetListener events;
  events.ConnectionRequestEvent.Add([](const ConnectionRequestPtr& r) { r->Accept(); });
  NetManager server(events, ServerSettings());
  server.Start(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // threads and their buffers are up
  const std::int64_t base = HeapBytes();
  int port = server.LocalPort();
  [[maybe_unused]] auto w = write(to_parent, &port, sizeof(port));
  auto wait_end = Clock::now() + std::chrono::seconds(10);
  while (server.ConnectedPeersCount() < kIdlePeers && Clock::now() < wait_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::array<std::uint8_t, kMessageSize> msg{};
  std::vector<NetPeerPtr> peers;
  server.GetPeersNonAlloc(peers, ConnectionState::Connected);
  // Twenty rounds, 5 ms apart, put the reliable channel to use in this direction, so that a peer
  // is measured after real traffic and not just after connecting.
  for (int i = 0; i < 20; ++i) {
    for (auto& p : peers) p->Send(msg, DeliveryMethod::ReliableOrdered);
    server.TriggerUpdate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Gives up this function's references to the peers before measuring. The vector keeps its own
  // small array, which still counts.
  peers.clear();
  char go = 0;
  // Blocks until the clients report that they are idle. The manager needs no help from this thread
  // meanwhile.
  [[maybe_unused]] auto r = read(from_parent, &go, 1);
  double per_peer = static_cast<double>(HeapBytes() - base) / server.ConnectedPeersCount();
  w = write(to_parent, &per_peer, sizeof(per_peer));
  server.Stop(false);
}

// Returns the connected clients as an opaque owner, so that ChildReport can hold ours and ENet's
// alike. The shared pointer remembers the real type, and letting go of it still runs the Fleet
// destructor.
std::shared_ptr<void> OursIdleClients(int port) {
  // The counter lives in here with the managers, not on the stack, because the connection
  // callbacks refer to it and the managers go on running after the function has returned.
  struct Fleet {
    std::atomic<int> connected{0};
    std::vector<std::unique_ptr<EventBasedNetListener>> listeners;
    std::vector<std::unique_ptr<NetManager>> managers;
    std::vector<NetPeerPtr> peers;
    // Stops each manager while the listeners and the counter still exist; the members are
    // destroyed after this body.
    ~Fleet() {
      for (auto& m : managers) m->Stop(false);
    }
  };
  auto fleet = std::make_shared<Fleet>();
  auto& connected = fleet->connected;
  auto& listeners = fleet->listeners;
  auto& managers = fleet->managers;
  auto& peers = fleet->peers;
  for (int i = 0; i < kIdlePeers; ++i) {
    listeners.push_back(std::make_unique<EventBasedNetListener>());
    listeners.back()->PeerConnectedEvent.Add([&](const NetPeerPtr&) { connected.fetch_add(1); });
    NetSettings s;
    s.UnsyncedEvents = true;
    managers.push_back(std::make_unique<NetManager>(*listeners.back(), s));
    managers.back()->Start(0);
    peers.push_back(managers.back()->Connect("127.0.0.1", port, std::span<const std::uint8_t>{}));
  }
  while (connected < kIdlePeers) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::array<std::uint8_t, kMessageSize> msg{};
  for (int round = 0; round < 20; ++round) {
    for (auto& p : peers) p->Send(msg, DeliveryMethod::ReliableOrdered);
    for (auto& m : managers) m->TriggerUpdate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // idle: windows give their arrays back
  return fleet;
}

#if HALVERN_HAVE_ENET
// ENet stands still unless it is serviced, so this thread keeps calling it while a second one
// waits on the pipe for the parent's byte.
void EnetIdleServer(int to_parent, int from_parent) {
  // Taken before the host exists, because ENet allocates the slots for all its peers when the host
  // is created. A later baseline would leave out the bulk of what a peer costs.
  const std::int64_t base = HeapBytes();
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = 0;
  ENetHost* server = enet_host_create(&address, kIdlePeers, 1, 0, 0);
  int port = server->address.port;
  [[maybe_unused]] auto w = write(to_parent, &port, sizeof(port));
  std::vector<ENetPeer*> peers;
  std::atomic<bool> measure{false};
  std::thread watcher([&] {
    char go = 0;
    [[maybe_unused]] auto r = read(from_parent, &go, 1);
    measure = true;
  });
  std::array<std::uint8_t, kMessageSize> msg{};
  int rounds = 0;
  ENetEvent ev;
  while (!measure) {
    while (enet_host_service(server, &ev, 5) > 0) {
      if (ev.type == ENET_EVENT_TYPE_CONNECT) peers.push_back(ev.peer);
      if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
    }
    // Sending starts once all 100 clients are connected and stops after 20 rounds. After that the
    // loop goes on servicing, so acknowledgements are handled and the connections stay alive until
    // the measurement.
    if (peers.size() == static_cast<std::size_t>(kIdlePeers) && rounds < 20) {
      ++rounds;
      for (auto* p : peers)
        enet_peer_send(p, 0, enet_packet_create(msg.data(), msg.size(), ENET_PACKET_FLAG_RELIABLE));
      enet_host_flush(server);
    }
  }
  watcher.join();
  double per_peer = static_cast<double>(HeapBytes() - base) / static_cast<double>(peers.size());
  w = write(to_parent, &per_peer, sizeof(per_peer));
  enet_host_destroy(server);
}

// One host carries all 100 connections here. That does not affect the figure, since the clients
// live in the parent and the heap of the child is what is measured.
std::shared_ptr<void> EnetIdleClients(int port) {
  ENetHost* host = enet_host_create(nullptr, kIdlePeers, 1, 0, 0);
  ENetAddress target{};
  enet_address_set_host(&target, "127.0.0.1");
  target.port = static_cast<enet_uint16>(port);
  std::vector<ENetPeer*> peers;
  for (int i = 0; i < kIdlePeers; ++i) peers.push_back(enet_host_connect(host, &target, 1, 0));
  int connected = 0;
  ENetEvent ev;
  // Stands in for sleep: it lets time pass while ENet still connects, acknowledges and receives.
  auto service_for = [&](std::chrono::milliseconds d) {
    for (auto end = Clock::now() + d; Clock::now() < end;) {
      while (enet_host_service(host, &ev, 1) > 0) {
        if (ev.type == ENET_EVENT_TYPE_CONNECT) ++connected;
        if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
      }
    }
  };
  // Gives up after 10 seconds, so a client that cannot connect does not hang the run.
  for (auto end = Clock::now() + std::chrono::seconds(10); connected < kIdlePeers && Clock::now() < end;)
    service_for(std::chrono::milliseconds(5));
  std::array<std::uint8_t, kMessageSize> msg{};
  for (int round = 0; round < 20; ++round) {
    for (auto* p : peers)
      enet_peer_send(p, 0, enet_packet_create(msg.data(), msg.size(), ENET_PACKET_FLAG_RELIABLE));
    service_for(std::chrono::milliseconds(5));
  }
  // The same silence as on our side, but serviced, so that the server's packets are acknowledged
  // and it can free them.
  service_for(std::chrono::milliseconds(2500));
  // The host owns its peers, so the deleter has just the host to destroy.
  return std::shared_ptr<void>(host, [](ENetHost* h) { enet_host_destroy(h); });
}
#endif

// Takes a copy because it sorts. An even count averages the middle two: 1, 2, 3 and 10 give 2.5.
// An empty list gives 0, which is the ratio printed when no pair of runs was usable.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs ours and ENet in turn `runs` times; prints the medians and the median ratio.
template <class Ours, class Enet>
void Compare(const char* name, int runs, bool higher_is_better, Ours&& ours, Enet&& enet) {
  // Each ratio pairs two neighbouring runs, so a machine that slows down during the benchmark
  // affects both sides alike. The printed ratio is the median of these, not the quotient of the
  // two medians.
  std::vector<double> o, e, ratios;
  for (int i = 0; i < runs; ++i) {
    double a = ours();
    double b = enet();
    o.push_back(a);
    e.push_back(b);
    // Turned round when lower is better: 0.5 CPU seconds for ours and 1.0 for ENet give 2.00.
    // Pairs with a zero or negative figure, such as a failed run or a build without ENet, are left
    // out.
    if (a > 0 && b > 0) ratios.push_back(higher_is_better ? a / b : b / a);
  }
  std::string list;
  for (double r : ratios) {
    char item[32];
    std::snprintf(item, sizeof item, "%s%.2f", list.empty() ? "" : ",", r);
    list += item;
  }
  std::printf("%s ours=%.4g enet=%.4g ratio=%.2f runs=%s\n", name, Median(o), Median(e), Median(ratios),
              list.c_str());
  // Shows each result as soon as its workload is done, even when the output goes to a file or a
  // pipe.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  double load_seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  // Read as a set of digits: "31" selects workloads 1 and 3, which still run in the order below.
  std::string only = argc > 3 ? argv[3] : "12345";
  int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  auto run = [&only](char w) { return only.find(w) != std::string::npos; };
#if HALVERN_HAVE_ENET
  enet_initialize();
#define ENET_OR_ZERO(expr) (expr)
#else
// The argument is dropped before compilation, so the calls to the ENet functions vanish along with
// their definitions and the ENet column reads 0.
#define ENET_OR_ZERO(expr) 0.0
#endif
  if (run('1')) {
    Compare(
        "reliable_ordered_64B_msgs_per_s", runs, true,
        [&] { return OursStream(DeliveryMethod::ReliableOrdered, 0, seconds); },
        [&] { return ENET_OR_ZERO(EnetStream(true, 0, seconds)); });
  }
  if (run('2')) {
    Compare(
        "reliable_ordered_64B_5pct_loss_msgs_per_s", runs, true,
        [&] { return OursStream(DeliveryMethod::ReliableOrdered, 5, seconds); },
        [&] { return ENET_OR_ZERO(EnetStream(true, 5, seconds)); });
  }
  if (run('3')) {
    Compare(
        "unreliable_64B_msgs_per_s", runs, true,
        [&] { return OursStream(DeliveryMethod::Unreliable, 0, seconds); },
        [&] { return ENET_OR_ZERO(EnetStream(false, 0, seconds)); });
  }
  if (run('4')) {
    // Here and in workload 5 the figure is a cost, so false turns the ratio round and a value
    // above 1 still means ours is better.
    Compare(
        "100_clients_120Hz_server_cpu_s", runs, false,
        [&] {
          return ServerCpu([&](int fd) { OursServer(fd, load_seconds); },
                           [&](int port) { OursClients(port, load_seconds); });
        },
        [&] {
          return ENET_OR_ZERO(ServerCpu([&](int fd) { EnetServer(fd, load_seconds); },
                                        [&](int port) { EnetClients(port, load_seconds); }));
        });
  }
  if (run('5')) {
    Compare(
        "idle_connected_peer_heap_bytes", runs, false,
        [&] { return ChildReport(OursIdleServer, OursIdleClients); },
        [&] { return ENET_OR_ZERO(ChildReport(EnetIdleServer, EnetIdleClients)); });
  }
#if HALVERN_HAVE_ENET
  enet_deinitialize();
#endif
  return 0;
}
