// The stop of the composed server with the world's cell table full (65,536
// cells over 64 areas, made by the server on its loop): the whole stop
// (relay, shutdown save on the loop, the save writer's drain) timed, and the
// log lines it writes counted, beside the same stop with no cells (the floor,
// measured in the same run). Then the next start's restore of every cell.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "SaveBench.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace {

using namespace halvern;
using Clock = std::chrono::steady_clock;
constexpr int kAreas = 64;
constexpr int kCellsPerArea = 1024;

double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

std::size_t SlotFiles(const std::filesystem::path& root) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    n += e.path().extension() == ".sav";
  return n;
}

struct StopFigures {
  double stop_ms = 0;
  std::size_t lines = 0;
  std::size_t slots = 0;
};

relay::testing::ComposedServerOptions Options(const std::filesystem::path& root) {
  relay::testing::ComposedServerOptions options;
  options.settings = {{"Save:RootPath", root.string()}, {"Save:AutosaveInterval", "00:00:00"}};
  options.capture_logs = logging::LogLevel::Information;
  return options;
}

StopFigures Stop(int areas, const std::filesystem::path& root) {
  std::filesystem::remove_all(root);
  relay::testing::ComposedServer server(Options(root));
  auto state = server.Get<relay::server::ServerState>();
  for (int a = 0; a < areas; ++a)
    server.OnLoop([&] {
      const api::AreaId area("BenchArea" + std::to_string(a), true);
      state->TryCreateAreaScopeEntity(area);
      for (int c = 0; c < kCellsPerArea; ++c)
        state->CreateCellScopeEntity(
            api::FullCellId(area, api::CellId("BenchCell" + std::to_string(c), true)));
      return 0;
    });
  const std::size_t before = server.Logs().size();
  std::fprintf(stderr, "  (%d cells made; stopping)\n", areas * kCellsPerArea);
  const auto start = Clock::now();
  server.Stop();
  StopFigures f;
  f.stop_ms = Ms(start);
  f.lines = server.Logs().size() - before;
  f.slots = SlotFiles(root);
  return f;
}

// The next start on the same folder: until the world is in place, every
// saved cell restored.
std::pair<double, std::size_t> Restart(const std::filesystem::path& root) {
  const auto start = Clock::now();
  relay::testing::ComposedServer server(Options(root));
  auto ready = [&] {
    for (const auto& r : server.Logs())
      if (r.message_template.starts_with("World entity")) return true;
    return false;
  };
  while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double ms = Ms(start);
  const std::size_t lines = server.Logs().size();
  server.Stop();
  return {ms, lines};
}

void StopSection() {
  const auto root = std::filesystem::temp_directory_path() / "halvern-bench-save-stop";
  const StopFigures floor = Stop(0, root);
  const auto [floor_start_ms, floor_start_lines] = Restart(root);
  const StopFigures full = Stop(kAreas, root);
  const auto [start_ms, start_lines] = Restart(root);
  std::filesystem::remove_all(root);
  std::printf("stop of the composed server (shutdown save and drain), log lines at Information and up\n");
  std::printf("  %-36s %8s %7s %7s\n", "", "ms", "lines", "slots");
  std::printf("  %-36s %8.1f %7zu %7zu\n", "no cells (floor)", floor.stop_ms, floor.lines, floor.slots);
  std::printf("  %-36s %8.1f %7zu %7zu   %.3f ms a slot over the floor\n", "65,536 cells (the table full)",
              full.stop_ms, full.lines, full.slots,
              (full.stop_ms - floor.stop_ms) /
                  static_cast<double>(full.slots > floor.slots ? full.slots - floor.slots : 1));
  std::printf("next start, until the world is in place\n");
  std::printf("  %-36s %8.1f %7zu\n", "no cells (floor)", floor_start_ms, floor_start_lines);
  std::printf("  %-36s %8.1f %7zu\n", "65,536 cells restored", start_ms, start_lines);
}

bench::save::SaveBenchSection stop("stop", 20, StopSection);

}  // namespace
