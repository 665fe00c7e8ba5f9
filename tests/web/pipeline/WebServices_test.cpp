/*
 * Checks how a service container makes and shares singletons, both when many threads ask first at
 * once and when a factory gives null. Services are registered on one shared WebServices, then
 * resolved through scopes made from it. Counters captured by reference record the factory runs,
 * which tells a stored object from a newly made one.
 */
#include "halvern/web/http/WebServices.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace halvern::relay::web {
namespace {

struct Made {
  int value = 0;
};
struct Given {};
struct Outer {
  std::shared_ptr<Made> inner;
};

// Request threads ask for singletons all at once; one made on first use is
// made once, and every thread gets that one, read without a lock afterwards.
TEST(WebServices, ASingletonIsMadeOnceWhateverTheThreadsAskingAtOnce) {
  auto services = std::make_shared<WebServices>();
  std::atomic<int> made{0};
  services->AddSingleton<Made>([&](RequestServices&) {
    made.fetch_add(1);
    // Gives other threads a chance to enter the factory too, so that a missing guard would more
    // likely show as a count above 1.
    std::this_thread::yield();
    return std::make_shared<Made>(Made{7});
  });
  // A singleton that asks for another while it is made.
  services->AddSingleton<Outer>(
      [](RequestServices& scope) { return std::make_shared<Outer>(Outer{scope.GetRequired<Made>()}); });
  const auto given = std::make_shared<Given>();
  services->AddInstance(given);

  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<Made>> seen(kThreads);
  std::vector<std::shared_ptr<Outer>> outers(kThreads);
  std::vector<std::shared_ptr<Given>> givens(kThreads);
  // Holds early threads back until all are started, so their first requests overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto scope = services->CreateScope();
      // Outer comes first, so Made is first asked for inside Outer's factory; a lock held there
      // that cannot be re-entered would hang. Each thread writes only its own slots.
      outers[i] = scope->GetRequired<Outer>();
      seen[i] = scope->GetRequired<Made>();
      givens[i] = scope->GetRequired<Given>();
    });
  go = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(made.load(), 1);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(outers[i], outers[0]);
    EXPECT_EQ(outers[i]->inner, seen[0]);
    EXPECT_EQ(givens[i], given);
  }
  EXPECT_EQ(seen[0]->value, 7);
}

TEST(WebServices, ASingletonThatCouldNotBeMadeIsAskedForAgain) {
  auto services = std::make_shared<WebServices>();
  int calls = 0;
  services->AddSingleton<Made>([&](RequestServices&) -> std::shared_ptr<Made> {
    return ++calls == 1 ? nullptr : std::make_shared<Made>();
  });
  auto scope = services->CreateScope();
  // The null is handed out but not kept: the second Get runs the factory again, the third reuses
  // its object, so calls ends at 2.
  EXPECT_EQ(scope->Get<Made>(), nullptr);
  const auto second = scope->Get<Made>();
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(scope->Get<Made>(), second);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace halvern::relay::web
