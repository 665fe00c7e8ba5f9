#pragma once
// The relay loop of a composed server that ticks only when asked: the host
// runs it on its loop thread as usual, and another thread (a fuzzer's) asks
// for a number of ticks, or for work on the loop thread, and waits for them.
// So the world sees exactly the ticks the caller wants, in its order, with
// no timer, while it is held: it starts held unless made ticking on its own
// (`free`, so that a composed server's start and its clients' connects see
// ticks), Hold stops the ticking on its own and TickFreely lets it tick on
// its own again (for the stop). Step, OnLoop and Hold from one thread; Stop
// from the host.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>

#include "halvern/server/loop/IRelayServerLoop.hpp"
#include "halvern/server/network/RelayServer.hpp"

namespace halvern::relay::testing {

class SteppedRelayLoop final : public server::IRelayServerLoop {
 public:
  explicit SteppedRelayLoop(std::shared_ptr<server::RelayServer> server, bool free = false)
      : server_(std::move(server)), free_(free) {}

  std::future<void> StartAsync(const std::stop_token&) override {
    std::promise<void> done;
    server_->Start();
    done.set_value();
    return done.get_future();
  }

  void Run(const std::stop_token&, const std::function<void()>& pump) override {
    server_->GetScheduler().EnsureThread();
    std::unique_lock lock(mutex_);
    running_ = true;
    changed_.notify_all();
    for (;;) {
      if (free_) {
        // Ticking on its own, as the server loop does, until the stop.
        changed_.wait_for(lock, std::chrono::milliseconds(1), [&] { return stopping_ || !free_; });
        if (stopping_) break;
        if (!free_) continue;
        lock.unlock();
        Tick(pump);
        lock.lock();
        continue;
      }
      changed_.wait(lock, [&] { return stopping_ || free_ || work_; });
      if (stopping_) break;
      if (!work_) continue;
      auto work = std::move(work_);
      work_ = nullptr;
      lock.unlock();
      work(pump);
      lock.lock();
      done_ = true;
      changed_.notify_all();
    }
    running_ = false;
    changed_.notify_all();
  }

  void Stop() override {
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !running_; });
    }
    server_->Stop();
  }

  // Waits until the host runs the loop.
  void WaitRunning() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_; });
  }

  // Runs `ticks` ticks of the server loop (pump, poll, the update event,
  // the queued actions, the sender's wake-up) and returns after them.
  void Step(int ticks) {
    OnLoopThread([this, ticks](const std::function<void()>& pump) {
      for (int i = 0; i < ticks; ++i) Tick(pump);
    });
  }

  // From now on the loop ticks on its own, every millisecond (the stop's
  // work on the loop thread, the shutdown save, needs ticks).
  void TickFreely() {
    std::lock_guard lock(mutex_);
    free_ = true;
    changed_.notify_all();
  }

  // From now on the loop ticks only when asked; returns between two ticks.
  void Hold() {
    {
      std::lock_guard lock(mutex_);
      free_ = false;
      changed_.notify_all();
    }
    OnLoop([] {});
  }

  // Runs f on the loop thread, between ticks.
  void OnLoop(const std::function<void()>& f) {
    OnLoopThread([&f](const std::function<void()>&) { f(); });
  }

 private:
  void Tick(const std::function<void()>& pump) {
    // As the server loop does: a tick that throws is logged and the next
    // one runs.
    try {
      pump();
      server_->PollEvents();
      server_->RaiseServerUpdate();
      server_->RunQueuedActions();
      server_->TriggerUpdate();
    } catch (const std::exception&) {
    }
  }

  void OnLoopThread(std::function<void(const std::function<void()>&)> work) {
    std::unique_lock lock(mutex_);
    work_ = std::move(work);
    done_ = false;
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_ || !running_; });
  }

  std::shared_ptr<server::RelayServer> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void(const std::function<void()>&)> work_;
  bool running_ = false;
  bool stopping_ = false;
  bool done_ = false;
  bool free_ = false;
};

}  // namespace halvern::relay::testing
