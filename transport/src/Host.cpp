// Host and threads: the sockets, the receive threads and the logic threads
// (one per lane, each sending for the peers whose id falls to it).
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ManagerCore.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::transport::detail {
namespace {

void NameThread(const char* name) noexcept { pthread_setname_np(pthread_self(), name); }

}  // namespace

ManagerCore::ManagerCore(NetManager& owner_manager, EventBasedNetListener& event_listener, NetSettings s)
    : owner(owner_manager), listener(event_listener), settings(s) {
  settings.LogicThreads = std::clamp(settings.LogicThreads, 1, 64);
  for (int i = 0; i < settings.LogicThreads; ++i) lanes_.push_back(std::make_unique<LogicLane>());
}

ManagerCore::~ManagerCore() { Stop(true); }

bool ManagerCore::Start(std::string_view ipv4, std::string_view ipv6, int port, bool manual) {
  if (port < 0 || port > 65535) throw ArgumentOutOfRangeException("port");
  if (IsRunning()) return false;
  auto a4 = NetEndPoint::Parse(ipv4, port);
  if (!a4 || a4->IsIPv6())
    throw ArgumentException("Not an IPv4 address: " + std::string(ipv4), "addressIPv4");
  auto a6 = NetEndPoint::Parse(ipv6, port);
  if (!a6 || !a6->IsIPv6())
    throw ArgumentException("Not an IPv6 address: " + std::string(ipv6), "addressIPv6");
  if (settings.ChannelsCount < 1 || settings.ChannelsCount > 64) {
    throw ArgumentOutOfRangeException("ChannelsCount", "Channels count must be between 1 and 64");
  }
  manual_ = manual;  // before the sockets: a manual owner reads one IPv4 socket

  auto configure = [](int fd) {
    int size = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    timeval timeout{0, 200'000};  // the receive thread looks at the running flag this often
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  };
  // Address reuse is switched on after binding, so that a port another
  // socket already holds still makes Start fail.
  auto reuse = [this](int fd) {
    if (!settings.ReuseAddress) return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  };

  int fd4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd4 < 0) return false;
  configure(fd4);
  int pmtu = IP_PMTUDISC_PROBE;  // MTU probes must not be fragmented
  setsockopt(fd4, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
  if (!ClaimReceivePort(fd4, *a4) || bind(fd4, a4->SockAddr(), a4->SockAddrLength()) != 0) {
    close(fd4);
    return false;
  }
  reuse(fd4);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  getsockname(fd4, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  int local_port = NetEndPoint(reinterpret_cast<sockaddr*>(&bound), bound_len).Port();

  int fd6 = -1;
  if (settings.IPv6Enabled) {
    fd6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd6 >= 0) {
      configure(fd6);
      int one = 1;
      setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
      int pmtu6 = IPV6_PMTUDISC_PROBE;
      setsockopt(fd6, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu6, sizeof(pmtu6));
      auto bind6 = *NetEndPoint::Parse(ipv6, local_port);
      if (bind(fd6, bind6.SockAddr(), bind6.SockAddrLength()) != 0) {
        int err = errno;
        close(fd6);
        fd6 = -1;
        // A machine without IPv6 runs on IPv4 alone; a taken port is a failure.
        if (err == EADDRINUSE && port != 0) {
          close(fd4);
          return false;
        }
      } else {
        reuse(fd6);
      }
    }
  }
  if (!OpenSharedReceiveSockets(fd4, *NetEndPoint::Parse(ipv4, local_port), configure)) {
    close(fd4);
    if (fd6 >= 0) close(fd6);
    return false;
  }
  fd4_ = fd4;
  fd6_ = fd6;
  local_port_ = local_port;
  const std::int64_t started = Now();
  for (auto& lane : lanes_) {
    lane->update_requested.store(false);
    lane->next_full_us = started;
  }
  if (manual && !manual_state_) manual_state_ = std::make_unique<ManualState>(*this);
  if (manual) manual_state_->ctx.sender.SetSockets(fd4_, fd6_);
  running_.store(true, std::memory_order_release);
  if (manual) return true;
  for (std::size_t i = 0; i < lanes_.size(); ++i)
    lanes_[i]->thread = std::thread([this, i] { LogicLoop(i); });
  StartReceiveThreads();
  return true;
}

void ManagerCore::Stop(bool send_disconnects) {
  auto self = std::this_thread::get_id();
  for (auto& lane : lanes_) {
    if (lane->thread.joinable() && lane->thread.get_id() == self)
      throw InvalidOperationException("Stop cannot be called from the transport's own threads");
  }
  for (auto& t : receive_threads_) {
    if (t.get_id() == self)
      throw InvalidOperationException("Stop cannot be called from the transport's own threads");
  }
  if (manual_thread_.load() == self)
    throw InvalidOperationException("Stop cannot be called from inside a manual receive or update");
  if (!running_.exchange(false, std::memory_order_acq_rel)) return;
  WakeReceiveThreads();
  for (auto& lane : lanes_) {
    {
      std::lock_guard lock(lane->mutex);
      lane->update_requested.store(true);
    }
    lane->cv.notify_all();
  }
  for (auto& lane : lanes_)
    if (lane->thread.joinable()) lane->thread.join();
  for (auto& t : receive_threads_) t.join();
  receive_threads_.clear();

  std::vector<NetPeerPtr> peers;
  {
    std::unique_lock lock(peers_mutex_);
    peers.swap(peer_list_);
    peer_table_.clear();
    peers_by_address_.clear();
    free_ids_.clear();
  }
  for (auto& peer : peers) {
    PeerState& s = *peer->state_;
    std::lock_guard lock(s.mutex);
    auto st = s.state.load();
    if (send_disconnects && (st == ConnectionState::Connected || st == ConnectionState::ShutdownRequested)) {
      std::uint8_t packet[kDisconnectHeaderSize];
      int size = WriteDisconnect(packet, PacketKind::Disconnect, s.connection_number, s.connect_time);
      SendDirect(peer->EndPoint(), packet, size);
    }
    SetState(s, ConnectionState::Disconnected);
  }
  {
    std::lock_guard lock(requests_mutex_);
    for (auto& [_, r] : requests_) r->TryAnswer();
    requests_.clear();
  }
  {
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }
  {
    std::lock_guard lock(delayed_mutex_);
    delayed_.clear();
  }
  for (auto& lane : lanes_) {
    std::lock_guard lock(lane->mutex);
    lane->ready.clear();
  }
  CloseSharedReceiveSockets();
  if (fd4_ >= 0) close(fd4_);
  if (fd6_ >= 0) close(fd6_);
  fd4_ = fd6_ = -1;
  local_port_ = 0;
}

void ManagerCore::TriggerUpdate() noexcept {
  // Only the lanes something was queued for since the last flush: each
  // wake-up is a syscall (and, on a virtual machine, an interrupt to
  // another core) paid by the caller's update. The others have nothing to
  // send now; their own period covers acks, resends and pings as ever.
  // One wake-up per pass: flushes asked for before a logic thread takes
  // the request ride with it, and cost no lock or syscall.
  for (auto& lane : lanes_) {
    if (!lane->queued.exchange(false, std::memory_order_acq_rel)) continue;
    if (lane->update_requested.exchange(true, std::memory_order_acq_rel)) continue;
    { std::lock_guard lock(lane->mutex); }
    lane->cv.notify_one();
  }
}

std::size_t ManagerCore::LaneOf(const NetPeer& peer) const noexcept {
  return static_cast<std::size_t>(peer.Id()) % lanes_.size();
}

void ManagerCore::StartWithoutSockets() {
  if (IsRunning()) return;
  running_.store(true, std::memory_order_release);
}

void ManagerCore::ReceiveLoop(int fd) {
  NameThread("ReceiveThread");
  ThreadContext ctx(*this);
  // Its acks and answers leave by its own socket (the same port).
  ctx.sender.SetSockets(fd == fd6_ ? fd4_ : fd, fd6_);
  ReceiveScratch scratch;
  // Blocks for the first datagram and takes what else is waiting; Stop
  // wakes it by shutting the socket's receive side.
  while (IsRunning()) ReceiveBatch(ctx, fd, scratch, MSG_WAITFORONE);
}

int ManagerCore::ReceiveBatch(ThreadContext& ctx, int fd, ReceiveScratch& scratch, int flags) {
  constexpr int kBatch = ReceiveScratch::kBatch;
  auto& msgs = scratch.msgs;
  for (int i = 0; i < kBatch; ++i) {
    scratch.iovs[i] = iovec{scratch.buffers[i].data(), scratch.buffers[i].size()};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = &scratch.addresses[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &scratch.iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n = recvmmsg(fd, msgs.data(), kBatch, flags, nullptr);
  if (n <= 0) return n;
  CountReceived(fd, n);
  for (int i = 0; i < n; ++i) {
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
    NetEndPoint from(reinterpret_cast<sockaddr*>(&scratch.addresses[i]), msgs[i].msg_hdr.msg_namelen);
    ProcessDatagram(ctx, from, std::span<const std::uint8_t>(scratch.buffers[i].data(), msgs[i].msg_len));
  }
  FinishBatch(ctx);
  return n;
}

namespace {

constexpr std::int64_t kLogicSpinUs = 50;

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

void ManagerCore::LogicLoop(std::size_t index) {
  NameThread("LogicThread");
  LogicLane& lane = *lanes_[index];
  ThreadContext ctx(*this);
  ctx.sender.SetSockets(fd4_, fd6_);
  // A full pass every period or on TriggerUpdate (the application's flush);
  // between them, short passes for the peers whose window an ack opened.
  // After a pass that work asked for, the thread watches the flags a short
  // while before it sleeps: an application flushing in a loop (or acks
  // opening the window) then costs no sleep and wake-up per flush.
  bool asked = false;
  while (IsRunning()) {
    if (asked) {
      for (std::int64_t until = NowUs() + kLogicSpinUs;
           !lane.update_requested.load(std::memory_order_relaxed) &&
           !lane.ready_waiting.load(std::memory_order_relaxed) && NowUs() < until;) {
        CpuRelax();
      }
    }
    std::unique_lock lock(lane.mutex);
    lane.cv.wait_for(lock, std::chrono::microseconds(std::max<std::int64_t>(0, lane.next_full_us - Now())),
                     [&] { return lane.update_requested.load() || !lane.ready.empty() || !IsRunning(); });
    if (!IsRunning()) break;
    asked = LaneTurn(ctx, index, lock);
  }
}

bool ManagerCore::LaneTurn(ThreadContext& ctx, std::size_t index,
                           std::unique_lock<native::RankedMutex>& lock) {
  LogicLane& lane = *lanes_[index];
  const bool requested = lane.update_requested.exchange(false);
  const bool asked = requested || !lane.ready.empty();
  const bool full = requested || Now() >= lane.next_full_us;
  lane.ready_waiting.store(false, std::memory_order_relaxed);
  lane.taken.swap(lane.ready);
  lock.unlock();
  const std::int64_t period_us = (settings.SimulateLatency ? 1 : std::max(1, settings.UpdateTime)) * 1000ll;
  const std::int64_t now = Now();
  if (full) {
    lane.taken.clear();
    RunLane(ctx, index, now);
    lane.next_full_us = now + period_us;
  } else {
    RunReady(ctx, lane.taken, now);
  }
  return asked;
}

void ManagerCore::RunReady(ThreadContext& ctx, std::vector<NetPeerPtr>& peers, std::int64_t now) {
  for (auto& peer : peers) {
    PeerState& s = *peer->state_;
    bool more;
    ctx.sender.MakeRoom();
    {
      std::lock_guard lock(s.mutex);
      s.ready = false;
      if (s.state.load() != ConnectionState::Connected) continue;
      ctx.sender.Begin(peer->EndPoint(), s.mtu);
      more = WriteChannels(ctx.sender, s, now, true);
    }
    if (more) DrainPeer(ctx, peer, now);
  }
  peers.clear();
  ctx.sender.Flush();
}

void ManagerCore::RunLogicOnce(ThreadContext& ctx, std::int64_t now) {
  RunLane(ctx, static_cast<std::size_t>(-1), now);
}

void ManagerCore::RunLane(ThreadContext& ctx, std::size_t lane, std::int64_t now) {
  const bool all = lane >= lanes_.size();
  if (all || lane == 0) ExpireRequests(now);
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    if (!all && i != lane) continue;
    std::lock_guard lock(lanes_[i]->mutex);
    lanes_[i]->ready.clear();  // this pass covers them
  }
  {
    std::shared_lock lock(peers_mutex_);
    if (all || lanes_.size() == 1) {
      ctx.peers.assign(peer_list_.begin(), peer_list_.end());
    } else {
      ctx.peers.clear();
      for (const auto& peer : peer_list_)
        if (LaneOf(*peer) == lane) ctx.peers.push_back(peer);
    }
  }
  for (auto& peer : ctx.peers) {
    if (UpdatePeer(ctx, peer, now)) DrainPeer(ctx, peer, now);
  }
  ctx.peers.clear();
  ctx.sender.Flush();
  for (auto& r : ctx.removals) {
    RemovePeer(r.peer);
    if (r.raise) PushDisconnect(ctx, r.peer, r.reason, {}, 0, r.socket_error);
  }
  ctx.removals.clear();
  Emit(ctx);
  if (all || lane == 0) SendDelayed(Now());
}

void ManagerCore::ExpireRequests(std::int64_t now) {
  std::lock_guard lock(requests_mutex_);
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (now - it->second->created_us_ > settings.DisconnectTimeout * 1000ll) {
      it->second->TryAnswer();
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace halvern::transport::detail
