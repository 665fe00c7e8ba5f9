#pragma once
// Carries work from any thread to the thread that owns some state (the loop
// thread for the network server and the world). On the owner thread an action
// runs at once; from any other thread (or while a hold is in progress) it is
// queued in its action group and run by PendingActionUpdater::Update on the
// owner thread. Groups are one per kind of action (the action's type with its
// argument types), created at first use and run in that order.
//
// An unbound scheduler (owner none) makes no thread check and runs inline.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "halvern/api/ThreadIdentity.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::api {

namespace detail {
std::string DemangledTypeName(const std::type_info& type);
}

class PendingActionSchedulerBase {
 public:
  // Bound to the creating thread.
  explicit PendingActionSchedulerBase(logging::Logger logger);
  virtual ~PendingActionSchedulerBase() = default;
  PendingActionSchedulerBase(const PendingActionSchedulerBase&) = delete;
  PendingActionSchedulerBase& operator=(const PendingActionSchedulerBase&) = delete;

  ThreadRef OwnerThread() const noexcept { return ThreadRef{owner_.load(std::memory_order_acquire)}; }
  // Another thread, or none (ThreadRef{}) for no thread check.
  void SetOwnerThread(ThreadRef thread) noexcept { owner_.store(thread.number, std::memory_order_release); }
  void BindToCurrentThread() noexcept { SetOwnerThread(CurrentThread()); }

  // True when unbound or called on the owner thread.
  bool IsOnOwnerThread() const noexcept {
    int owner = owner_.load(std::memory_order_acquire);
    return owner == 0 || owner == CurrentThread().number;
  }
  // InvalidOperationException "This call should be made from the thread that
  // created the scheduler. Expected: <owner>, Actual: <caller>" off the owner thread.
  void EnsureThread() const;

  // The writer itself on the owner thread (or unbound), as a non-owning
  // pointer valid for the current call only; elsewhere a new auto-growing
  // writer holding a copy of the written bytes, so the caller may reuse its own.
  std::shared_ptr<transport::NetDataWriter> MakeSafe(transport::NetDataWriter& writer) const;
  // The reader itself, or a reader over a copy of its unread bytes.
  std::shared_ptr<transport::NetDataReader> MakeSafe(transport::NetDataReader& reader) const;
  // A reader over a copy of the reader's unread bytes, on any thread.
  static std::shared_ptr<transport::NetDataReader> CopyOf(transport::NetDataReader& reader);

  // A hold makes Schedule on the owner thread queue instead of running inline.
  void BeginHold();
  // InvalidOperationException "No hold in progress" when none is.
  void EndHold();
  int HoldCount() const noexcept { return hold_count_.load(std::memory_order_acquire); }

  bool HasQueuedActions() const noexcept { return queued_count_.load(std::memory_order_acquire) > 0; }

  // The error of a RunSynchronously that waited too long (made, not thrown).
  TimeoutException MakeTimeoutException(int timeout_ms) const;

 protected:
  class ActionGroupBase {
   public:
    explicit ActionGroupBase(const void* key, std::string name) : key_(key), name_(std::move(name)) {}
    virtual ~ActionGroupBase() = default;
    const void* Key() const noexcept { return key_; }
    const std::string& Name() const noexcept { return name_; }
    // Under the scheduler's lock: moves the queued actions aside for RunTaken.
    virtual void Take() = 0;
    // Outside the lock, on the owner thread: runs what Take moved aside.
    virtual void RunTaken(PendingActionSchedulerBase& scheduler) = 0;

   private:
    const void* key_;
    std::string name_;
  };

  // Under the lock: the group for key, created on first use by make.
  template <class Group, class Make>
  Group& GroupFor(const void* key, Make&& make) {
    for (auto& g : groups_)
      if (g->Key() == key) return static_cast<Group&>(*g);
    groups_.push_back(make());
    return static_cast<Group&>(*groups_.back());
  }

  void NoteQueued() noexcept { queued_count_.fetch_add(1, std::memory_order_acq_rel); }
  void LogGroupFailure(const ActionGroupBase& group, const std::exception* ex);
  std::mutex& Mutex() noexcept { return mutex_; }

 private:
  friend class PendingActionUpdater;
  void Update();

  logging::Logger logger_;
  std::atomic<int> owner_;
  std::atomic<int> hold_count_{0};
  std::atomic<int> queued_count_{0};
  bool updating_ = false;
  std::mutex mutex_;
  std::vector<std::unique_ptr<ActionGroupBase>> groups_;
};

// Runs a scheduler's queued action groups; held by the loop that owns the thread.
class PendingActionUpdater {
 public:
  explicit PendingActionUpdater(PendingActionSchedulerBase& scheduler) : scheduler_(&scheduler) {}
  // On the owner thread: runs the queued groups in order, each group's actions
  // in order. A failing action is logged "Error while updating pending action
  // group {GroupName}" and the rest still run. Does nothing while a hold is in
  // progress or while an earlier Update is still running.
  void Update() { scheduler_->Update(); }

 private:
  PendingActionSchedulerBase* scheduler_;
};

// TContext: the state the actions work on (the network thread context, the
// store's command buffer). Actions are callables (TContext&, Args...).
template <class TContext>
class PendingActionScheduler : public PendingActionSchedulerBase {
 public:
  PendingActionScheduler(TContext& context, logging::Logger logger)
      : PendingActionSchedulerBase(std::move(logger)), context_(&context) {}

  TContext& Context() noexcept { return *context_; }

  // On the owner thread (or unbound) with no hold: runs queued actions first,
  // then the action at once (its error reaches the caller). Otherwise stores
  // the action and copies of the arguments in the action's group.
  template <class F, class... Args>
  void Schedule(F&& action, Args&&... args) {
    if (IsOnOwnerThread() && HoldCount() <= 0) {
      if (HasQueuedActions()) PendingActionUpdater(*this).Update();
      std::invoke(action, *context_, std::forward<Args>(args)...);
      return;
    }
    Enqueue(std::forward<F>(action), std::forward<Args>(args)...);
  }

  // Runs func on the owner thread and returns its result: inline on that
  // thread or when unbound; otherwise queued and awaited for at most
  // timeout_ms (TimeoutException; the queued call is not withdrawn). Errors of
  // func reach the caller.
  template <class F, class... Args>
  auto RunSynchronously(int timeout_ms, F&& func, Args&&... args)
      -> std::invoke_result_t<F&, TContext&, std::decay_t<Args>&...> {
    using R = std::invoke_result_t<F&, TContext&, std::decay_t<Args>&...>;
    if (IsOnOwnerThread()) return std::invoke(func, *context_, std::forward<Args>(args)...);
    auto completion = std::make_shared<Completion<R>>();
    Enqueue(
        [completion, fn = std::decay_t<F>(std::forward<F>(func))](TContext& context,
                                                                  std::decay_t<Args>&... a) {
          try {
            if constexpr (std::is_void_v<R>) {
              std::invoke(fn, context, a...);
              completion->Complete();
            } else {
              completion->Complete(std::invoke(fn, context, a...));
            }
          } catch (...) {
            completion->Fail(std::current_exception());
          }
        },
        std::forward<Args>(args)...);
    if (!completion->WaitFor(timeout_ms)) throw MakeTimeoutException(timeout_ms);
    return completion->Get();
  }

 private:
  template <class R>
  struct Completion {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, char, std::optional<R>> value;

    template <class... V>
    void Complete(V&&... v) {
      std::lock_guard lock(mutex);
      if constexpr (!std::is_void_v<R>) value.emplace(std::forward<V>(v)...);
      done = true;
      done_cv.notify_all();
    }
    void Fail(std::exception_ptr e) {
      std::lock_guard lock(mutex);
      error = std::move(e);
      done = true;
      done_cv.notify_all();
    }
    bool WaitFor(int timeout_ms) {
      std::unique_lock lock(mutex);
      return done_cv.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)), [&] { return done; });
    }
    R Get() {
      std::lock_guard lock(mutex);
      if (error) std::rethrow_exception(error);
      if constexpr (!std::is_void_v<R>) return std::move(*value);
    }
  };

  template <class F, class... Args>
  class Group final : public ActionGroupBase {
   public:
    using ActionGroupBase::ActionGroupBase;
    using Item = std::tuple<F, Args...>;

    template <class... A>
    void Push(A&&... item) {
      queued_.emplace_back(std::forward<A>(item)...);
    }
    void Take() override { taken_.swap(queued_); }
    void RunTaken(PendingActionSchedulerBase& base) override {
      auto& scheduler = static_cast<PendingActionScheduler&>(base);
      for (Item& item : taken_) {
        try {
          std::apply([&](F& f, Args&... a) { std::invoke(f, *scheduler.context_, a...); }, item);
        } catch (const std::exception& ex) {
          scheduler.LogGroupFailure(*this, &ex);
        } catch (...) {
          scheduler.LogGroupFailure(*this, nullptr);
        }
      }
      taken_.clear();  // keeps the capacity for the next round
    }

   private:
    std::vector<Item> queued_;
    std::vector<Item> taken_;
  };

  template <class F, class... Args>
  struct GroupKey {
    static constexpr char kTag = 0;
  };

  template <class F, class... Args>
  void Enqueue(F&& action, Args&&... args) {
    using G = Group<std::decay_t<F>, std::decay_t<Args>...>;
    const void* key = &GroupKey<std::decay_t<F>, std::decay_t<Args>...>::kTag;
    std::lock_guard lock(Mutex());
    G& group = GroupFor<G>(
        key, [&] { return std::make_unique<G>(key, detail::DemangledTypeName(typeid(std::decay_t<F>))); });
    group.Push(std::forward<F>(action), std::forward<Args>(args)...);
    NoteQueued();
  }

  TContext* context_;
};

}  // namespace halvern::api
