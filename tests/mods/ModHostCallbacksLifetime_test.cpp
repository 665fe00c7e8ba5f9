// Taking the callback table down while a mod thread is inside an entry,
// waiting for a loop thread that does not pump (as at process exit): the
// table goes only once the call has left, and the call is cut short rather
// than left holding the table across its wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/mods/ModHostCallbacks.hpp"
#include "kelpie/ecs/CommandBuffer.hpp"
#include "kelpie/ecs/EntityStore.hpp"
#include "kelpie/ecs/Registration.hpp"

namespace halvern::relay::server::mods {
namespace {

using namespace std::chrono_literals;

TEST(ModHostCallbacksLifetime, TheTableGoesOnlyAfterACallWaitingForTheLoopHasLeft) {
  // The scheduler's command buffer needs a store, the store a schema; no call here reaches either.
  static kelpie::engine::ecs::NativeAOT aot;
  kelpie::engine::ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  kelpie::engine::ecs::EntityStore store;
  kelpie::engine::ecs::CommandBuffer buffer(store);
  ServerEcsStoreBinding::CommandBufferScheduler scheduler(buffer, logging::GetLogger("Test.Scheduler"));
  // The loop thread is this one, and it never pumps.
  scheduler.BindToCurrentThread();

  ModHostWorld world;
  world.Scheduler = &scheduler;
  world.WorldWait = 500ms;
  auto table = std::make_unique<ModHostCallbacks>(world, logging::GetLogger("Test.ModHost"));
  const HostInitParams entries = table->Table();

  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  std::atomic<std::int32_t> parent{-5};
  std::thread mod([&] { parent = entries.GetParent(7); });
  // The mod's call is carried to the loop thread and waits there.
  for (int i = 0; i < 5000 && !scheduler.HasQueuedActions(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(scheduler.HasQueuedActions());

  const auto start = std::chrono::steady_clock::now();
  table.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  mod.join();

  EXPECT_EQ(parent.load(), 0);  // the entry's failure result
  EXPECT_LT(took, 30s);         // cut short, not left to the world wait
  int lines = 0;
  for (const auto& r : capture.Records()) lines += r.message.find("GetParent") != std::string::npos;
  EXPECT_EQ(lines, 1);
  // No table any more: the entry answers its default at once.
  EXPECT_EQ(entries.GetParent(7), 0);
}

}  // namespace
}  // namespace halvern::relay::server::mods
