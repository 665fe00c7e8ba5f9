#pragma once
// A few threads ("LoadPump") that drive many manual-mode transport managers
// (load clients): each thread waits on its managers' sockets in one epoll
// set, drains every manager whose socket is readable, and about every
// millisecond gives each of its managers its update, which sends what the
// application queued (TriggerUpdate) and, every UpdateTime, the full pass.
// A thousand clients then cost a handful of threads instead of two each,
// and a server's datagram to a client that is already being drained wakes
// nobody.
//
// Add may be called from any thread while the pump runs; a manager must
// have been started in manual mode and must stay running until the pump
// has stopped (Stop, or the destructor), after which no thread touches it.
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "halvern/transport/NetManager.hpp"

namespace halvern::bench {

class ClientPump {
 public:
  explicit ClientPump(int threads) {
    for (int i = 0; i < std::max(1, threads); ++i) {
      auto lane = std::make_unique<Lane>();
      lane->epoll = epoll_create1(EPOLL_CLOEXEC);
      lanes_.push_back(std::move(lane));
    }
    for (auto& lane : lanes_) lane->thread = std::thread([this, l = lane.get()] { Run(*l); });
  }
  ~ClientPump() {
    Stop();
    for (auto& lane : lanes_) ::close(lane->epoll);
  }
  ClientPump(const ClientPump&) = delete;
  ClientPump& operator=(const ClientPump&) = delete;

  // The manager joins the next thread, round-robin.
  void Add(transport::NetManager& manager) {
    Lane& lane = *lanes_[next_++ % lanes_.size()];
    std::uint32_t index;
    {
      std::lock_guard lock(lane.mutex);
      index = static_cast<std::uint32_t>(lane.managers.size());
      lane.managers.push_back(&manager);
    }
    for (int fd : manager.Sockets()) {
      if (fd < 0) continue;
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u32 = index;
      epoll_ctl(lane.epoll, EPOLL_CTL_ADD, fd, &e);
    }
  }

  // Stops and joins the threads; idempotent.
  void Stop() {
    stop_.store(true, std::memory_order_relaxed);
    for (auto& lane : lanes_)
      if (lane->thread.joinable()) lane->thread.join();
  }

 private:
  static constexpr auto kUpdateEvery = std::chrono::milliseconds(1);
  static constexpr int kEvents = 256;

  struct Lane {
    int epoll = -1;
    std::mutex mutex;
    std::vector<transport::NetManager*> managers;  // under mutex; only grows
    std::thread thread;
  };

  void Run(Lane& lane) {
    pthread_setname_np(pthread_self(), "LoadPump");
    using Clock = std::chrono::steady_clock;
    std::vector<transport::NetManager*> mine;  // the thread's copy of lane.managers
    auto sync = [&] {
      std::lock_guard lock(lane.mutex);
      mine = lane.managers;
    };
    std::vector<epoll_event> events(kEvents);
    auto next_update = Clock::now();
    while (!stop_.load(std::memory_order_relaxed)) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_update - Clock::now());
      const int n = epoll_wait(lane.epoll, events.data(), kEvents,
                               static_cast<int>(std::max<std::int64_t>(0, wait.count())));
      for (int i = 0; i < n; ++i) {
        const std::uint32_t index = events[static_cast<std::size_t>(i)].data.u32;
        if (index >= mine.size()) sync();
        mine[index]->ManualReceive();
      }
      const auto now = Clock::now();
      if (now < next_update) continue;
      if (mine.size() != ManagerCount(lane)) sync();
      for (auto* manager : mine) manager->ManualUpdate();
      next_update = now + kUpdateEvery;
    }
  }

  static std::size_t ManagerCount(Lane& lane) {
    std::lock_guard lock(lane.mutex);
    return lane.managers.size();
  }

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace halvern::bench
