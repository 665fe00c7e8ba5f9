#pragma once
// Helper threads for the capture of a world save. Run(count, work) calls
// work(i) once for every i in [0, count), on the calling thread and on the
// crew's threads, and returns when every call has returned. The caller waits
// inside Run, so the calls may read what only the caller may touch (the loop
// thread's store) provided each call changes only its own state and the calls
// only read what they share. Helpers join a run as they wake; the caller works
// too and waits only for helpers already in the run. Work must not throw. One Run at a time; the
// threads ("save-capture") start on the first Run that can use them and are
// joined by the destructor.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace halvern::relay::server::save {

class SaveCaptureCrew {
 public:
  // At most three helpers, and none on a machine with one core.
  static unsigned DefaultHelpers() noexcept;

  explicit SaveCaptureCrew(unsigned helpers = DefaultHelpers()) : helpers_(helpers) {}
  ~SaveCaptureCrew();
  SaveCaptureCrew(const SaveCaptureCrew&) = delete;
  SaveCaptureCrew& operator=(const SaveCaptureCrew&) = delete;

  void Run(std::size_t count, const std::function<void(std::size_t)>& work);
  unsigned Helpers() const noexcept { return helpers_; }

 private:
  void Serve();
  void Drain(const std::function<void(std::size_t)>& work, std::size_t count);

  const unsigned helpers_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // The current run, set under mutex_ before a generation starts; null once
  // the caller has worked through it. `active_` counts the helpers in it.
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t count_ = 0;
  std::uint64_t generation_ = 0;
  unsigned active_ = 0;
  bool stopping_ = false;
  std::atomic<std::size_t> next_{0};
};

}  // namespace halvern::relay::server::save
