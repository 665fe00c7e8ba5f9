// The stop of the composed server with the world's cell table full (65,536
// cells over 64 areas, made by the server on its loop): the whole stop
// (relay, shutdown save on the loop, the save writer's drain) timed, and the
// log lines it writes and the flushes to disk it asks for (through the file
// store's flusher) counted, beside the same stop with no cells (the floor,
// measured in the same run), with the slot files and cell folders it
// leaves. Then the next start's restore of every cell, and that restarted
// server's stop, which removes the slots of the cells the start released
// as holding nothing (and their folders).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>

#include "SaveBench.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/save/FileFlusher.hpp"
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

// The cell folders (one an area) left under the root.
std::size_t CellFolders(const std::filesystem::path& root) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(root / "world/cells", ec), end; !ec && it != end;
       it.increment(ec))
    n += it->is_directory();
  return n;
}

// The system's flushes, counted.
class CountingFlusher final : public relay::server::save::IFileFlusher {
 public:
  int FlushFile(int fd) override {
    files_.fetch_add(1, std::memory_order_relaxed);
    return system_->FlushFile(fd);
  }
  int FlushFileSystem(int fd) override {
    file_systems_.fetch_add(1, std::memory_order_relaxed);
    return system_->FlushFileSystem(fd);
  }
  std::pair<std::size_t, std::size_t> Take() { return {files_.exchange(0), file_systems_.exchange(0)}; }

 private:
  std::shared_ptr<relay::server::save::IFileFlusher> system_ = relay::server::save::SystemFileFlusher();
  std::atomic<std::size_t> files_{0}, file_systems_{0};
};

struct StopFigures {
  double stop_ms = 0;
  std::size_t lines = 0;
  std::size_t slots = 0;
  std::size_t folders = 0;
  std::size_t fsyncs = 0;
  std::size_t syncfs = 0;
};

relay::testing::ComposedServerOptions Options(const std::filesystem::path& root,
                                              const std::shared_ptr<CountingFlusher>& flusher) {
  relay::testing::ComposedServerOptions options;
  options.settings = {{"Save:RootPath", root.string()}, {"Save:AutosaveInterval", "00:00:00"}};
  options.capture_logs = logging::LogLevel::Information;
  options.before = [flusher](relay::server::host::ServiceCollection& services) {
    services.AddSingleton<relay::server::save::IFileFlusher>(
        [flusher](relay::server::host::ServiceProvider&) { return flusher; });
  };
  return options;
}

// The stop of `server`, timed, with the lines and flushes it made.
StopFigures TimedStop(relay::testing::ComposedServer& server, CountingFlusher& flusher,
                      const std::filesystem::path& root) {
  const std::size_t before = server.Logs().size();
  flusher.Take();
  const auto start = Clock::now();
  server.Stop();
  StopFigures f;
  f.stop_ms = Ms(start);
  f.lines = server.Logs().size() - before;
  f.slots = SlotFiles(root);
  f.folders = CellFolders(root);
  std::tie(f.fsyncs, f.syncfs) = flusher.Take();
  return f;
}

StopFigures Stop(int areas, const std::filesystem::path& root) {
  std::filesystem::remove_all(root);
  const auto flusher = std::make_shared<CountingFlusher>();
  relay::testing::ComposedServer server(Options(root, flusher));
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
  std::fprintf(stderr, "  (%d cells made; stopping)\n", areas * kCellsPerArea);
  return TimedStop(server, *flusher, root);
}

struct RestartFigures {
  double start_ms = 0;
  std::size_t start_lines = 0;
  StopFigures stop;
};

// The next start on the same folder: until the world is in place, every
// saved cell restored; then its stop.
RestartFigures Restart(const std::filesystem::path& root) {
  const auto flusher = std::make_shared<CountingFlusher>();
  const auto start = Clock::now();
  relay::testing::ComposedServer server(Options(root, flusher));
  auto ready = [&] {
    for (const auto& r : server.Logs())
      if (r.message_template.starts_with("World entity")) return true;
    return false;
  };
  while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  RestartFigures r;
  r.start_ms = Ms(start);
  r.start_lines = server.Logs().size();
  std::fprintf(stderr, "  (restarted; stopping)\n");
  r.stop = TimedStop(server, *flusher, root);
  return r;
}

void PrintStop(const char* what, const StopFigures& f) {
  std::printf("  %-36s %9.1f %7zu %7zu %7zu %7zu %7zu\n", what, f.stop_ms, f.lines, f.slots, f.folders,
              f.fsyncs, f.syncfs);
}

void StopSection() {
  const auto root = std::filesystem::temp_directory_path() / "halvern-bench-save-stop";
  const StopFigures floor = Stop(0, root);
  const RestartFigures floor_restart = Restart(root);
  const StopFigures full = Stop(kAreas, root);
  const RestartFigures restart = Restart(root);
  std::filesystem::remove_all(root);
  std::printf("stop of the composed server (shutdown save and drain), log lines at Information and up,\n");
  std::printf("slot files and cell folders left, flushes asked of the disk (fsync, syncfs)\n");
  std::printf("  %-36s %9s %7s %7s %7s %7s %7s\n", "", "ms", "lines", "slots", "folders", "fsync", "syncfs");
  PrintStop("no cells (floor)", floor);
  PrintStop("65,536 cells (the table full)", full);
  std::printf("  %-36s %9.3f ms a slot over the floor\n", "",
              (full.stop_ms - floor.stop_ms) /
                  static_cast<double>(full.slots > floor.slots ? full.slots - floor.slots : 1));
  PrintStop("restarted, no cells (floor)", floor_restart.stop);
  PrintStop("restarted on the 65,536 cells", restart.stop);
  std::printf("next start, until the world is in place\n");
  std::printf("  %-36s %9.1f %7zu\n", "no cells (floor)", floor_restart.start_ms, floor_restart.start_lines);
  std::printf("  %-36s %9.1f %7zu\n", "65,536 cells restored", restart.start_ms, restart.start_lines);
}

bench::save::SaveBenchSection stop("stop", 20, StopSection);

}  // namespace
