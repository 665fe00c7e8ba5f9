#pragma once
// A few threads ("LoadPump") that drive many manual-mode transport managers
// (load clients): each thread waits on its managers' sockets in one epoll
// set and drains every manager whose socket is readable; about every
// millisecond it updates the managers that were poked (the application
// queued something: Poke after TriggerUpdate) or whose pass is due (the
// time ManualUpdate returned). A thousand clients then cost a handful of
// threads instead of two each, a server's datagram to a client that is
// already being drained wakes nobody, and an idle client costs nothing
// between its passes.
//
// Add and Poke may be called from any thread while the pump runs; a
// manager must have been started in manual mode and must stay running until
// the pump has stopped (Stop, or the destructor), after which no thread
// touches it.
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

  // A manager's place in the pump: Poke has it updated at the next turn.
  class Entry {
   public:
    explicit Entry(transport::NetManager& manager) : manager_(manager) {}
    void Poke() noexcept { poked_.store(true, std::memory_order_release); }

   private:
    friend class ClientPump;
    transport::NetManager& manager_;
    std::atomic<bool> poked_{true};
    std::chrono::steady_clock::time_point due_{};  // the pump thread's
  };

  // The manager joins the next thread, round-robin; the entry lives as long
  // as the pump.
  Entry& Add(transport::NetManager& manager) {
    Lane& lane = *lanes_[next_++ % lanes_.size()];
    std::uint32_t index;
    Entry* entry;
    {
      std::lock_guard lock(lane.mutex);
      index = static_cast<std::uint32_t>(lane.entries.size());
      lane.entries.push_back(std::make_unique<Entry>(manager));
      entry = lane.entries.back().get();
    }
    for (int fd : manager.Sockets()) {
      if (fd < 0) continue;
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u32 = index;
      epoll_ctl(lane.epoll, EPOLL_CTL_ADD, fd, &e);
    }
    return *entry;
  }

  // Stops and joins the threads; idempotent.
  void Stop() {
    stop_.store(true, std::memory_order_relaxed);
    for (auto& lane : lanes_)
      if (lane->thread.joinable()) lane->thread.join();
  }

 private:
  static constexpr auto kTurn = std::chrono::milliseconds(1);
  static constexpr int kEvents = 256;

  struct Lane {
    int epoll = -1;
    std::mutex mutex;
    std::vector<std::unique_ptr<Entry>> entries;  // under mutex; only grows
    std::thread thread;
  };

  void Run(Lane& lane) {
    pthread_setname_np(pthread_self(), "LoadPump");
    using Clock = std::chrono::steady_clock;
    std::vector<Entry*> mine;  // the thread's copy of lane.entries
    auto sync = [&] {
      std::lock_guard lock(lane.mutex);
      for (std::size_t i = mine.size(); i < lane.entries.size(); ++i) mine.push_back(lane.entries[i].get());
    };
    std::vector<epoll_event> events(kEvents);
    auto next_turn = Clock::now();
    while (!stop_.load(std::memory_order_relaxed)) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_turn - Clock::now());
      const int n = epoll_wait(lane.epoll, events.data(), kEvents,
                               static_cast<int>(std::max<std::int64_t>(0, wait.count())));
      for (int i = 0; i < n; ++i) {
        const std::uint32_t index = events[static_cast<std::size_t>(i)].data.u32;
        if (index >= mine.size()) sync();
        mine[index]->manager_.ManualReceive();
      }
      auto now = Clock::now();
      if (now < next_turn) continue;
      sync();
      for (Entry* e : mine) {
        if (now < e->due_ && !e->poked_.load(std::memory_order_relaxed)) continue;
        e->poked_.exchange(false, std::memory_order_acquire);  // a later poke stays for the next turn
        e->due_ = now + std::chrono::microseconds(e->manager_.ManualUpdate());
      }
      next_turn = now + kTurn;
    }
  }

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace halvern::bench
