// The IPv4 receive sockets beyond the first: with ReceiveThreads above one,
// every IPv4 socket binds the one port with SO_REUSEPORT and gets a receive
// thread of its own. The kernel picks a socket by the datagram's addresses
// and ports, so all of one peer's datagrams reach the same socket and are
// handled in order by one thread; peers, requests and events are shared by
// the threads under their own locks, as with the IPv6 socket's thread.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "ManagerCore.hpp"

namespace halvern::transport::detail {

int ManagerCore::ReceiveThreadCount() const noexcept {
  return manual_ ? 1 : std::clamp(settings.ReceiveThreads, 1, 64);
}

void ManagerCore::ShareReceivePort(int fd) const noexcept {
  if (ReceiveThreadCount() <= 1) return;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
}

bool ManagerCore::ClaimReceivePort(int fd, const NetEndPoint& address) const noexcept {
  if (ReceiveThreadCount() <= 1) return true;
  // A socket that shares its port would join another program's group on a
  // port it holds with SO_REUSEPORT; one that does not is refused there, so
  // a taken port still makes Start fail.
  if (address.Port() != 0) {
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool free = bind(probe, address.SockAddr(), address.SockAddrLength()) == 0;
    close(probe);
    if (!free) return false;
  }
  ShareReceivePort(fd);
  return true;
}

bool ManagerCore::OpenSharedReceiveSockets(int first, const NetEndPoint& address,
                                           const std::function<void(int)>& configure) {
  receive_sockets_.clear();
  receive_sockets_.push_back(std::make_unique<ReceiveSocket>());
  receive_sockets_.back()->fd = first;
  for (int i = 1; i < ReceiveThreadCount(); ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      configure(fd);
      int pmtu = IP_PMTUDISC_PROBE;  // it answers MTU probes, which must not be fragmented
      setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
      ShareReceivePort(fd);
    }
    if (fd < 0 || bind(fd, address.SockAddr(), address.SockAddrLength()) != 0) {
      if (fd >= 0) close(fd);
      CloseSharedReceiveSockets();
      return false;
    }
    receive_sockets_.push_back(std::make_unique<ReceiveSocket>());
    receive_sockets_.back()->fd = fd;
  }
  return true;
}

void ManagerCore::StartReceiveThreads() {
  for (auto& socket : receive_sockets_) {
    const int fd = socket->fd;
    receive_threads_.emplace_back([this, fd] { ReceiveLoop(fd); });
  }
  if (fd6_ >= 0) receive_threads_.emplace_back([this] { ReceiveLoop(fd6_); });
}

void ManagerCore::WakeReceiveThreads() noexcept {
  for (auto& socket : receive_sockets_) shutdown(socket->fd, SHUT_RD);
  if (fd6_ >= 0) shutdown(fd6_, SHUT_RD);
}

void ManagerCore::CloseSharedReceiveSockets() noexcept {
  // The first is fd4_, closed with the others of its family by Stop.
  for (std::size_t i = 1; i < receive_sockets_.size(); ++i) close(receive_sockets_[i]->fd);
  receive_sockets_.clear();
}

void ManagerCore::CountReceived(int fd, int datagrams) noexcept {
  for (auto& socket : receive_sockets_) {
    if (socket->fd == fd) {
      socket->datagrams.fetch_add(static_cast<std::uint64_t>(datagrams), std::memory_order_relaxed);
      return;
    }
  }
}

std::vector<std::uint64_t> ManagerCore::DatagramsBySocket() const {
  std::vector<std::uint64_t> counts;
  for (const auto& socket : receive_sockets_)
    counts.push_back(socket->datagrams.load(std::memory_order_relaxed));
  return counts;
}

}  // namespace halvern::transport::detail
