// Requests per second and p99 latency of the ping route over keep-alive at
// 64 connections, beside nginx serving a static file on the same machine in
// the same run; both measured with wrk, in rounds that alternate the two
// servers, so a burst of load from elsewhere on the machine costs one round
// of one side and not the figure: each side reports its median round and
// the ratio is that of the medians. Beside them, the CPU time each server
// spent per answered request over its rounds (the figure a busy machine
// moves least), the heap allocations ours made per request and its threads'
// system calls per request (the kernel's count, `SyscallCount`). nginx is started here
// on a free port with a configuration of our own and stopped at the end. Then the
// resident set of both before and after runs of 100,000 short connections.
// Then two database-backed routes of a server with the whole route table
// over a migrated database, beside the ping figure of the same run: the
// anonymous setup status and the signed-in users list (an administrator's
// session). Last, 10,000 idle connections from 160 addresses against a
// server with the shipped limits (4,096 connections, 64 per address), and
// the latency of one-GET /ping connections from another address beside
// them, with the same figure of an idle server as the floor. Then an upload
// while 1,000 new idle connections a second from 80 addresses keep the
// table full (shipped limits): whether it completed and its time, beside
// the same upload on the quiet server as the floor ("--full-table-upload"
// runs this row alone). Last, the resident size after heads of 10 MB of tiny
// fields, each sent in 4,000-byte writes 0.5 ms apart, beside the same count
// of plain pings as the floor ("--split-heads" alone). Then the resident
// size of 200 connections from 4 addresses that each send the head of a
// 25 MB request and 20 MiB of its body (an anonymous PIN check, then a
// signed-in save upload that its route admits), beside the same connections
// with a bodyless request: the growth is bounded by the body budget.
// Then trickled bodies from 64 addresses x 64 connections (a byte every
// 10 s, re-opened a second after a close) against the whole route table with
// the shipped limits, and new clients from other addresses beside them once
// a second (a ping, an administrator's settings, a game connect, the PIN
// form) and a signed-in 1 MB save upload at 64 KiB/s, each beside its
// figure on the quiet server ("--trickled-bodies" runs this row alone).
// Then the body budget's shares: one address's 42 HTTP/2 connections of 100
// trickled PIN forms, one player token's four trickled 16 MiB uploads, and
// four large uploads of four accounts (two signed in, two unverified
// tokens; 16.7 MB at once, then 510 B/s), each beside the PIN form, a
// settings change and a 1 MB upload of others on the quiet server
// ("--body-shares" alone); last, server CPU per request
// of small-body requests on the ordinary path beside GET /ping
// ("--small-bodies" alone). Then honest slow transfers under an 8 s body
// time-out: a signed-in 4 MiB save upload at 256 KiB/s and a 16 MB save
// read at 1 MiB/s (each twice the time-out), over HTTP/1.1 and over HTTP/2
// (DATA of one stream, the windows opened again as the client reads), their
// status, bytes and time beside the same transfer unpaced over the same
// protocol on the same quiet server ("--slow-transfers" alone). Then
// strangers' sign-ins against an identity service whose code exchange
// takes 3 s (8 loops of login and a callback with a made-up code, each
// from its own address) beside a ping, an administrator's users list, a
// settings read and a settings write of other addresses, each beside its
// figure on the quiet server ("--slow-identity" alone). Then answers: a
// 16 MB save's download over HTTP/1.1 and HTTP/2 beside nginx sending the
// same file with sendfile on (seconds and server CPU a download, and each
// round's ratio of CPU), ours over HTTP/1.1 also with the kernel's bound on
// unsent bytes never set and always set, and the memory and answer
// bytes in flight of 64 HTTP/1.1 readers at a byte a second, 95 streams at
// a zero window and 40 HTTP/2 downloads read whole ("--answers" alone).
// Last, what four 16 MiB uploads at once cost the process's memory with
// their bodies in memory and in files, beside a floor ("--upload-memory"
// alone), and what a 16 MiB upload costs the server's CPU over HTTP/1.1
// with and without Expect: 100-continue and over HTTP/2, beside a floor of
// the same bytes copied from a socket to a file in 64 KiB pieces, with and
// without the same Expect exchange ("--upload-cpu" alone). Then what
// answers and uploads hold, each beside
// its quiet figure: the kernel memory of the process's sockets and the
// machine's TCP pages, honest pings and downloads and what the server
// closed itself, with a table of 256 full of readers at a byte a second,
// the bound on unsent bytes as built, never set and always set
// ("--table-readers"); 64 readers of one address that take 2 MiB fast and
// then 128 KiB a minute, and 64 idle connections that downloaded fast,
// beside an honest fast download ("--fast-then-trickling"); descriptors
// and disk held by one account's
// downloads of replaced saves at an open-file limit of 1,024
// ("--held-versions"); another account's upload beside 16 uploads at the
// minimum rate holding the upload disk budget ("--slow-uploads").
// "--cookies FOLDER N" prints N administrators' sessions of the server in
// FOLDER. "--serve FILE" runs no row: the database-backed server with one thread
// until stdin ends, its port, an administrator's cookie and its folder
// written to FILE, for a profiler's run of chosen requests.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AllocationCounter.hpp"
#include "ByteReaders.hpp"
#include "ConnectionChurn.hpp"
#include "CopyFloor.hpp"
#include "DbWebServer.hpp"
#include "FullTableUpload.hpp"
#include "HonestRequests.hpp"
#include "IdleHold.hpp"
#include "PeerProcess.hpp"
#include "PingWebServer.hpp"
#include "ResidentMemory.hpp"
#include "SocketMemory.hpp"
#include "SyscallCount.hpp"
#include "TrickledStreams.hpp"
#include "UnfinishedBodies.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/web/host/DescriptorLimit.hpp"
#if __has_include("halvern/web/http/UnsentBudget.hpp")
#include "halvern/web/http/UnsentBudget.hpp"
#endif
#include "identitystandin/StandInIdentity.hpp"
#include "support/HeldUploads.hpp"
#include "support/PacedTransfers.hpp"
#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"
#include "support/TrickledBodies.hpp"

// How the rows of fast downloads and of byte-a-second readers have the
// kernel's bound on unsent answer bytes (TCP_NOTSENT_LOWAT) set: as the
// server sets it (at accept, lifted for a client that proves fast), never,
// or always (never lifted). The server's calls come here, in this process.
enum class UnsentBoundMode { AsBuilt, Never, Always };
std::atomic<UnsentBoundMode> g_unsent_bound{UnsentBoundMode::AsBuilt};

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) noexcept {
  if (level == IPPROTO_TCP && name == TCP_NOTSENT_LOWAT) {
    const auto mode = g_unsent_bound.load();
    if (mode == UnsentBoundMode::Never) return 0;
    if (mode == UnsentBoundMode::Always && length == sizeof(int) &&
        *static_cast<const int*>(value) != halvern::relay::web::kUnsentAnswerBytes)
      return 0;  // the lifting dropped
  }
  return static_cast<int>(::syscall(SYS_setsockopt, fd, level, name, value, length));
}

namespace {

using namespace halvern::relay::web;
using halvern::bench::FreePort;
using halvern::bench::WaitListening;

const char* UnsentBoundName(UnsentBoundMode mode) {
  return mode == UnsentBoundMode::AsBuilt ? "as built"
         : mode == UnsentBoundMode::Never ? "never set"
                                          : "always set";
}

constexpr int kThreads = 4;
constexpr int kConnections = 64;
constexpr const char* kDuration = "10s";
constexpr int kRounds = 3;

struct WrkResult {
  double requests_per_second = 0;
  double requests = 0;
  std::uint64_t allocations = 0;  // by this process while wrk ran
  std::string p99;
  std::string p50;
  bool ok = false;
};

// `header`: one extra request header ("Cookie: ..."), or empty; `options`:
// more of wrk's, which win over the defaults ("-c1 -s script.lua").
WrkResult RunWrk(const std::string& url, const std::string& header = {}, const std::string& options = {}) {
  std::string cmd = "wrk -t" + std::to_string(kThreads) + " -c" + std::to_string(kConnections) + " -d" +
                    kDuration + " --latency " + url;
  if (!header.empty()) cmd += " -H '" + header + "'";
  if (!options.empty()) cmd += " " + options;
  WrkResult r;
  const auto allocations_before = halvern::bench::AllocationCount();
  const auto out = halvern::bench::RunCapture(cmd);
  r.allocations = halvern::bench::AllocationCount() - allocations_before;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    r.requests_per_second = std::stod(m[1]);
    r.ok = true;
  }
  if (std::regex_search(out, m, std::regex(R"(([0-9]+) requests in)"))) r.requests = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+(\S+))"))) r.p99 = m[1];
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+(\S+))"))) r.p50 = m[1];
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    std::cerr << out << std::endl;
    r.ok = false;  // a figure of refusals or failures is no figure of the route
  }
  return r;
}

// The round of median requests/s (the middle one of an odd count).
WrkResult Median(std::vector<WrkResult> rounds) {
  std::sort(rounds.begin(), rounds.end(),
            [](const auto& a, const auto& b) { return a.requests_per_second < b.requests_per_second; });
  return rounds.empty() ? WrkResult{} : rounds[rounds.size() / 2];
}

}  // namespace

// The upload row; false when the floor itself did not complete.
bool FullTableUploadRow() {
  constexpr std::size_t kBytes = 4 * 1024 * 1024, kRate = 400 * 1024;
  constexpr int kAddresses = 80, kPerSecond = 1'000;
  constexpr std::size_t kKeep = 5'000;  // client ends kept open: past the cap
  const auto budget = RaiseDescriptorLimit(2 * kKeep + 1'000);
  ServerLimits limits;
  limits.threads = kThreads;
  HttpServer server({{"127.0.0.1", 0, false}}, limits, std::make_shared<halvern::bench::BodySizeApp>());
  server.Start();
  const auto port = server.BoundPorts().at(0);
  const auto floor = halvern::bench::PacedUpload(port, "127.0.0.250", kBytes, kRate);
  halvern::bench::TableChurn churn(port, kAddresses, kPerSecond, kKeep);
  const auto fill_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.OpenConnections() < limits.max_connections &&
         std::chrono::steady_clock::now() < fill_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto full_at = server.OpenConnections();
  const auto opened_before = churn.Opened();
  const auto loaded = halvern::bench::PacedUpload(port, "127.0.0.250", kBytes, kRate);
  const auto churned = churn.Opened() - opened_before;
  std::printf(
      "\nA %zu KiB PUT at %zu KiB/s while %d new idle connections a second from %d addresses keep the table "
      "full (%zu of %zu open when it began; open-file limit %llu)\n",
      kBytes / 1024, kRate / 1024, kPerSecond, kAddresses, full_at, limits.max_connections,
      static_cast<unsigned long long>(budget.limit));
  std::printf("%-34s %9s %12s %9s\n", "upload", "completed", "sent KiB", "seconds");
  for (const auto& [name, r] :
       {std::pair<const char*, const halvern::bench::UploadResult&>{"quiet server", floor},
        {"beside the full table", loaded}})
    std::printf("%-34s %9s %12zu %9.2f\n", name, r.completed ? "yes" : "no", r.sent / 1024, r.seconds);
  std::printf("new idle connections during the upload: %zu; server connections open after: %zu\n", churned,
              server.OpenConnections());
  server.Stop();
  return floor.completed;
}

// A head of `bytes` of "X:y" fields after the request line.
std::string TinyFieldHead(std::size_t bytes) {
  std::string head = "GET /ping HTTP/1.1\r\nHost: bench\r\n";
  head.reserve(bytes + head.size() + 2);
  while (head.size() < bytes) head += "X:y\r\n";
  return head + "\r\n";
}

// `head` cut into writes of `write` bytes 0.5 ms apart, sent while the
// server reads them; the status answered, or 0.
int SplitHead(std::uint16_t port, const std::string& head, std::size_t write) {
  int fd = halvern::bench::ConnectFrom("127.0.0.1", port);
  if (fd < 0) return 0;
  bool ok = true;
  for (std::size_t at = 0; ok && at < head.size(); at += write) {
    const auto n = std::min(write, head.size() - at);
    ok = ::send(fd, head.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    std::this_thread::sleep_for(std::chrono::microseconds(500));  // each write read on its own
  }
  std::string got;
  char buffer[1024];
  pollfd p{fd, POLLIN, 0};
  while (got.find("\r\n") == std::string::npos && ::poll(&p, 1, 10'000) > 0) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0;
}

void SplitHeadRow() {
  constexpr std::size_t kHeads = 12, kBytes = 10'000'000, kWrite = 4'000;
  ServerLimits limits;
  limits.threads = kThreads;
  auto server = halvern::bench::MakePingWebServer(kThreads, limits);
  server->Start();
  const auto port = server->BoundPorts().at(0);
  // Both heads made first: the figures are the server's, not the client's.
  const std::string ping = TinyFieldHead(0), split = TinyFieldHead(kBytes);
  const long before = halvern::bench::RssKiB();
  int floor_status = 0;
  for (std::size_t i = 0; i < kHeads; ++i) floor_status = SplitHead(port, ping, kWrite);
  const long after_floor = halvern::bench::RssKiB();
  std::vector<long> rss;
  int status = 0;
  for (std::size_t i = 0; i < kHeads; ++i) {
    status = SplitHead(port, split, kWrite);
    rss.push_back(halvern::bench::RssKiB());
  }
  std::printf("\n%zu heads of %zu MB of tiny fields in %zu-byte writes 0.5 ms apart, %d server threads\n",
              kHeads, kBytes / 1'000'000, kWrite, kThreads);
  std::printf("%-34s %9s %12s %12s\n", "requests", "answered", "RSS before", "RSS after");
  std::printf("%-34s %9d %12ld %12ld\n", "plain pings (floor)", floor_status, before, after_floor);
  std::printf("%-34s %9d %12ld %12ld\n", "split heads", status, after_floor, rss.back());
  std::printf("RSS KiB after each split head:");
  for (long r : rss) std::printf(" %ld", r);
  std::printf("\n");
  server->Stop();
}

// Answers and latencies of each kind of honest request over `rounds`.
struct HonestFigures {
  std::size_t answered = 0, failed = 0;
  std::map<int, std::size_t> statuses;
  std::vector<double> ms;  // in order, so the last is the most
  void Add(const halvern::bench::Exchange& e) {
    if (e.status == 0) {
      ++failed;
      return;
    }
    ++answered;
    ++statuses[e.status];
    ms.insert(std::upper_bound(ms.begin(), ms.end(), e.ms), e.ms);
  }
  double Percentile(double p) const {
    if (ms.empty()) return 0;
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(static_cast<double>(ms.size()) * p))];
  }
};

// The trickled-bodies row; false when an honest request or the upload went
// unanswered beside the attack.
bool TrickledBodiesRow(const std::filesystem::path& root) {
  using namespace std::chrono_literals;
  constexpr int kAddresses = 64, kPerAddress = 64, kQuietRounds = 10, kAttackRounds = 60;
  constexpr std::size_t kUpload = 1'000'000, kUploadRate = 64 * 1024;
  const auto budget = RaiseDescriptorLimit(2 * kAddresses * kPerAddress + 1'000);
  std::filesystem::create_directories(root);
  halvern::bench::DbWebServer db(root, kThreads, {{"Web:Limits:MaxConnectionsPerAddress", "64"}});
  const auto port = db.Port();
  const std::string cookie = "Cookie: " + db.AdminCookie() + "\r\n";
  const std::string pin = R"({"Pin":"000000"})";
  struct Kind {
    const char* name;
    std::string request;
  };
  const Kind kinds[] = {
      {"GET /ping", "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n"},
      {"GET /api/admin/settings (session)",
       "GET /api/admin/settings HTTP/1.1\r\nHost: bench\r\n" + cookie + "\r\n"},
      {"POST /api/game/connect (no token)",
       "POST /api/game/connect HTTP/1.1\r\nHost: bench\r\nContent-Length: 2\r\n\r\n{}"},
      {"POST /api/setup/verify-pin",
       "POST /api/setup/verify-pin HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
       "Content-Length: " +
           std::to_string(pin.size()) + "\r\n\r\n" + pin},
  };
  const std::string upload_head = "PUT /api/save/WorldSave HTTP/1.1\r\nHost: bench\r\n" + cookie +
                                  "Content-Length: " + std::to_string(kUpload) + "\r\n\r\n";
  int next_address = 0;  // each round from addresses of its own (the PIN form's rate limit is per address)
  auto round = [&](std::vector<HonestFigures>& figures) {
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
      const auto source = "127.0.2." + std::to_string(1 + next_address++ % 250);
      figures[k].Add(halvern::bench::TimedExchange(port, source, kinds[k].request));
    }
    std::this_thread::sleep_until(began + 1s);
  };
  std::vector<HonestFigures> quiet(std::size(kinds)), loaded(std::size(kinds));
  for (int i = 0; i < kQuietRounds; ++i) round(quiet);
  auto upload_from = [&](const std::string& source) {
    const auto paced = halvern::bench::PacedBody(port, source, upload_head, kUpload, kUploadRate, "\r\n\r\n");
    return halvern::bench::Exchange{paced.sent == kUpload ? halvern::bench::StatusOf(paced.answer) : 0,
                                    paced.seconds * 1000};
  };
  const auto quiet_upload = upload_from("127.0.3.1");

  std::vector<std::string> sources;
  for (int a = 1; a <= kAddresses; ++a) sources.push_back("127.0.1." + std::to_string(a));
  halvern::relay::web::test::TrickledBodies attack(port, sources, kPerAddress, 10s, 1s);
  const auto fill_deadline = std::chrono::steady_clock::now() + 60s;
  while (attack.Open() < static_cast<std::size_t>(kAddresses * kPerAddress) &&
         std::chrono::steady_clock::now() < fill_deadline)
    std::this_thread::sleep_for(50ms);
  const auto held_at_start = attack.Open();
  // The upload runs through the middle of the rounds, from an address of its own.
  halvern::bench::Exchange loaded_upload;
  std::thread upload([&] {
    std::this_thread::sleep_for(20s);
    loaded_upload = upload_from("127.0.3.2");
  });
  for (int i = 0; i < kAttackRounds; ++i) round(loaded);
  upload.join();

  std::printf(
      "\n%d addresses x %d connections trickling bodies (Content-Length: 100, one byte, then a byte every 10 "
      "s, "
      "re-opened 1 s after a close): %zu open when the rounds began; shipped limits (4096 connections, 64 "
      "per "
      "address, bodies at 500 B/s after 20 s); open-file limit %llu\n",
      kAddresses, kPerAddress, held_at_start, static_cast<unsigned long long>(budget.limit));
  std::printf("%-36s %-8s %9s %7s %9s %9s %9s  %s\n", "new client from another address", "server", "answered",
              "failed", "p50 ms", "p99 ms", "max ms", "statuses");
  bool all_answered = true;
  for (std::size_t k = 0; k < std::size(kinds); ++k)
    for (auto [name, f] :
         {std::pair<const char*, HonestFigures*>{"quiet", &quiet[k]}, {"attacked", &loaded[k]}}) {
      std::string statuses;
      for (const auto& [status, count] : f->statuses)
        statuses += (statuses.empty() ? "" : ", ") + std::to_string(status) + ": " + std::to_string(count);
      std::printf("%-36s %-8s %9zu %7zu %9.2f %9.2f %9.2f  %s\n", kinds[k].name, name, f->answered, f->failed,
                  f->Percentile(0.5), f->Percentile(0.99), f->ms.empty() ? 0.0 : f->ms.back(),
                  statuses.c_str());
      all_answered = all_answered && f->failed == 0;
    }
  std::printf("%-36s %-8s %9s %9s\n", "signed-in 1 MB save at 64 KiB/s", "server", "status", "seconds");
  for (auto [name, e] : {std::pair<const char*, const halvern::bench::Exchange*>{"quiet", &quiet_upload},
                         {"attacked", &loaded_upload}})
    std::printf("%-36s %-8s %9d %9.2f\n", "", name, e->status, e->ms / 1000.0);
  std::printf("trickled connections answered 408: %zu, closed for room: %zu; open at the end: %zu\n",
              attack.Answered408(), attack.ClosedUnanswered(), attack.Open());
  return all_answered && quiet_upload.status == 204 && loaded_upload.status == 204;
}

// ---- fair shares of the body budget ----

// The honest requests with a body of other addresses beside a body attack:
// the PIN form, an administrator's settings change and its 1 MB save upload.
std::vector<std::pair<const char*, std::string>> HonestBodies(const std::string& cookie) {
  const std::string pin = R"({"Pin":"000000"})";
  const std::string setting = R"({"Key":"whitelist.enforced","Value":"false"})";
  const std::string save(1'000'000, 's');
  const std::string json = "Content-Type: application/json\r\n";
  return {
      {"POST /api/setup/verify-pin", "POST /api/setup/verify-pin HTTP/1.1\r\nHost: bench\r\n" + json +
                                         "Content-Length: " + std::to_string(pin.size()) + "\r\n\r\n" + pin},
      {"PUT /api/admin/settings (session)", "PUT /api/admin/settings HTTP/1.1\r\nHost: bench\r\n" + json +
                                                cookie + "Content-Length: " + std::to_string(setting.size()) +
                                                "\r\n\r\n" + setting},
      {"PUT /api/save/WorldSave 1 MB (session)",
       "PUT /api/save/WorldSave HTTP/1.1\r\nHost: bench\r\n" + cookie +
           "Content-Length: " + std::to_string(save.size()) + "\r\n\r\n" + save},
  };
}

// `rounds` of every honest kind, a second apart, each request from an
// address of its own (the PIN form's rate limit is per address).
void HonestBodyRounds(std::uint16_t port, const std::vector<std::pair<const char*, std::string>>& kinds,
                      int rounds, std::vector<HonestFigures>& figures, int& next_address) {
  using namespace std::chrono_literals;
  figures.resize(kinds.size());
  for (int i = 0; i < rounds; ++i) {
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < kinds.size(); ++k)
      figures[k].Add(halvern::bench::TimedExchange(
          port, "127.0.4." + std::to_string(1 + next_address++ % 250), kinds[k].second));
    std::this_thread::sleep_until(began + 1s);
  }
}

// False when an honest request went unanswered or was refused beside the attack.
bool PrintHonestBodies(const std::vector<std::pair<const char*, std::string>>& kinds,
                       std::vector<HonestFigures>& quiet, std::vector<HonestFigures>& attacked) {
  std::printf("%-40s %-8s %9s %7s %9s %9s %9s %9s  %s\n", "honest request from another address", "server",
              "answered", "failed", "p50 ms", "p90 ms", "p99 ms", "max ms", "statuses");
  bool served = true;
  for (std::size_t k = 0; k < kinds.size(); ++k)
    for (auto [name, f] :
         {std::pair<const char*, HonestFigures*>{"quiet", &quiet[k]}, {"attacked", &attacked[k]}}) {
      std::string statuses;
      for (const auto& [status, count] : f->statuses) {
        statuses += (statuses.empty() ? "" : ", ") + std::to_string(status) + ": " + std::to_string(count);
        served = served && status != 503 && status != 429;
      }
      const double p50 = f->Percentile(0.5), p90 = f->Percentile(0.9), p99 = f->Percentile(0.99);
      std::printf("%-40s %-8s %9zu %7zu %9.2f %9.2f %9.2f %9.2f  %s\n", kinds[k].first, name, f->answered,
                  f->failed, p50, p90, p99, f->ms.empty() ? 0.0 : f->ms.back(), statuses.c_str());
      served = served && f->failed == 0;
    }
  return served;
}

// Uploads held open: each connection sends its head (with Expect:
// 100-continue) and, once answered 100, `burst` bytes of its body, then
// `step` bytes every `interval`; a connection the server ends is opened
// again at the next step. Counts the answers to the heads.
class TrickledUploads {
 public:
  // `uploads`: the source address and head of each.
  TrickledUploads(std::uint16_t port, std::vector<std::pair<std::string, std::string>> uploads,
                  std::size_t burst, std::size_t step, std::chrono::milliseconds interval)
      : thread_([this, port, uploads = std::move(uploads), burst, step, interval] {
          using halvern::relay::web::test::RawConnection;
          std::vector<std::unique_ptr<RawConnection>> open(uploads.size());
          const std::string burst_bytes(burst, 'u'), step_bytes(step, 'u');
          while (!stop_) {
            const auto began = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < open.size(); ++i) {
              auto& c = open[i];
              if (c && c->Send(step_bytes)) continue;
              c = std::make_unique<RawConnection>("127.0.0.1", port, uploads[i].first);
              c->Send(uploads[i].second);
              auto r = c->ReadResponse(true, std::chrono::seconds(5));
              const int status = r ? r->status : 0;
              if (status == 100) c->Send(burst_bytes);
              std::lock_guard lock(mutex_);
              ++heads_[status];
              ++answered_;
            }
            while (!stop_ && std::chrono::steady_clock::now() < began + interval)
              std::this_thread::sleep_for(
                  std::min<std::chrono::milliseconds>(interval, std::chrono::milliseconds(100)));
          }
        }) {}
  ~TrickledUploads() { Stop(); }
  // Heads answered so far.
  std::size_t Held() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  // Ends the uploads; the heads' answers ("100: 4, 503: 12").
  std::string Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::string answers;
    for (const auto& [status, count] : heads_)
      answers += (answers.empty() ? "" : ", ") + std::to_string(status) + ": " + std::to_string(count);
    return answers;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<int, std::size_t> heads_;
  std::size_t answered_ = 0;
  std::thread thread_;  // last: started once the rest is made
};

// One anonymous address's 42 HTTP/2 connections of 100 trickled PIN forms
// (16 KiB declared, a byte, then a byte a stream every 10 s), then one
// player token's four trickled 16 MiB save uploads, each beside the honest
// requests of other addresses on the quiet server. The shipped limits.
bool BodySharesRows(const std::filesystem::path& root) {
  using namespace std::chrono_literals;
  constexpr int kQuietRounds = 10, kAttackRounds = 30;
  using Server = halvern::bench::DbWebServer;
  bool served = true;
  int next_address = 0;
  // A fresh server in `folder`: the honest rounds on it quiet, then beside
  // the attack `begin` starts; what `begin` returns ends the attack and
  // says what it did.
  const auto row = [&](const char* folder,
                       const std::function<std::function<std::string()>(Server&)>& begin) {
    std::filesystem::create_directories(root / folder);
    Server db(root / folder, kThreads, {{"Web:Limits:MaxConnectionsPerAddress", "64"}});
    const auto kinds = HonestBodies("Cookie: " + db.AdminCookie() + "\r\n");
    std::vector<HonestFigures> quiet, attacked;
    HonestBodyRounds(db.Port(), kinds, kQuietRounds, quiet, next_address);
    const auto end = begin(db);
    HonestBodyRounds(db.Port(), kinds, kAttackRounds, attacked, next_address);
    std::printf("\n%s\n", end().c_str());
    served = PrintHonestBodies(kinds, quiet, attacked) && served;
  };
  row("streams", [](Server& db) -> std::function<std::string()> {
    constexpr int kConnections = 42, kStreams = 100;
    auto attack = std::make_shared<halvern::bench::TrickledStreams>(
        db.Port(), "127.0.5.1", kConnections, kStreams, "/api/setup/verify-pin", 16384, 10s);
    while (attack->Rounds() < 1) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);  // what was sent is read before the figure
    const auto reserved = db.BodyBytesReserved();
    return [attack, reserved] {
      char line[512];
      std::snprintf(
          line, sizeof line,
          "one address, %d HTTP/2 connections x %d streams of POST /api/setup/verify-pin "
          "(content-length 16384, one byte, then a byte a stream every 10 s): %zu connections opened; "
          "bodies held %.1f KiB of the %llu-byte budget once they were in",
          kConnections, kStreams, attack->Opened(), static_cast<double>(reserved) / 1024.0,
          static_cast<unsigned long long>(CallerLedger::kDefaultBytes));
      return std::string(line);
    };
  });
  row("uploads", [](Server& db) -> std::function<std::string()> {
    // One player token's four uploads of 16 MiB, a byte every 10 s, each
    // opened again when the server closes it.
    const std::string head =
        "PUT /api/save/PlayerSave HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer "
        "bench.player.token\r\nExpect: 100-continue\r\nContent-Length: " +
        std::to_string(16u << 20) + "\r\n\r\n";
    auto t = std::make_shared<TrickledUploads>(
        db.Port(), std::vector<std::pair<std::string, std::string>>(4, {"127.0.5.2", head}), 1, 1, 10s);
    std::this_thread::sleep_for(1s);
    return [t] {
      return "one player token, four PUT /api/save/PlayerSave of 16 MiB (a byte, then a byte every 10 s, "
             "opened again when closed); their heads answered " +
             t->Stop() + " (100: admitted)";
    };
  });
  row("four large uploads", [](Server& db) -> std::function<std::string()> {
    // Two signed-in accounts (verified callers with accounts of their own,
    // as players whose tokens the head checks) and two tokens the head
    // cannot check, on four addresses: 16 MiB declared, 16.7 MB at once,
    // then 510 B/s, each opened again when the server ends it.
    std::vector<std::pair<std::string, std::string>> uploads;
    for (int i = 0; i < 4; ++i) {
      const std::string credentials = i % 2 == 0 ? "Cookie: " + db.AnotherAdminCookie(1 + i)
                                                 : "Authorization: Bearer forged." + std::to_string(i);
      uploads.emplace_back("127.0.5." + std::to_string(11 + i),
                           "PUT /api/save/WorldSave HTTP/1.1\r\nHost: bench\r\n" + credentials +
                               "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(16u << 20) +
                               "\r\n\r\n");
    }
    auto t = std::make_shared<TrickledUploads>(db.Port(), std::move(uploads), 16'700'000, 51, 100ms);
    while (t->Held() < 4) std::this_thread::sleep_for(50ms);  // each head answered once
    std::this_thread::sleep_for(1s);                          // what was sent is read before the figure
    const auto reserved = db.BodyBytesReserved();
    return [t, reserved] {
      char held[96];
      std::snprintf(held, sizeof held, "; bodies held %.1f MiB of the budget once they were in",
                    static_cast<double>(reserved) / (1024.0 * 1024.0));
      return "two signed-in accounts and two unverified tokens on four addresses, PUT /api/save/WorldSave "
             "of 16 MiB (16.7 MB at once, then 510 B/s, opened again when ended); their heads answered " +
             t->Stop() + " (100: admitted)" + held;
    };
  });
  return served;
}

// Small bodies on the ordinary path: server CPU per request and requests a
// second of an anonymous POST /api/auth/logout and a signed-in PUT
// /api/admin/settings (43 bytes), beside GET /ping on the same server (the
// floor), one connection each, in alternating rounds; medians.
void SmallBodyRow(const std::filesystem::path& root) {
  std::filesystem::create_directories(root);
  halvern::bench::DbWebServer db(root, kThreads);
  const auto url = "http://127.0.0.1:" + std::to_string(db.Port());
  struct Kind {
    const char* name;
    std::string path, script;
  };
  const auto script = [&](const char* name, const std::string& lua) {
    const auto file = root / name;
    std::ofstream(file) << lua;
    return file.string();
  };
  const Kind kinds[] = {
      {"GET /ping (floor)", "/ping", script("ping.lua", "")},
      {"POST /api/auth/logout (anonymous)", "/api/auth/logout",
       script("logout.lua",
              "wrk.method = \"POST\"\nwrk.body = \"{}\"\n"
              "wrk.headers[\"Content-Type\"] = \"application/json\"\n")},
      {"PUT /api/admin/settings (session)", "/api/admin/settings",
       script("settings.lua",
              "wrk.method = \"PUT\"\nwrk.body = '{\"Key\":\"whitelist.enforced\",\"Value\":\"false\"}'\n"
              "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
              "wrk.headers[\"Cookie\"] = \"" +
                  db.AdminCookie() + "\"\n")},
  };
  std::vector<std::vector<std::pair<double, double>>> rounds(
      std::size(kinds));  // µs CPU a request, requests/s
  for (int r = 0; r < kRounds; ++r)
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
      const auto cpu_before = halvern::bench::CpuSeconds();
      const auto w = RunWrk(url + kinds[k].path, {}, "-t1 -c1 -s " + kinds[k].script);
      const double cpu = halvern::bench::CpuSeconds() - cpu_before;
      if (w.ok && w.requests > 0) rounds[k].emplace_back(cpu * 1e6 / w.requests, w.requests_per_second);
    }
  std::printf("\nsmall bodies on the ordinary path, one connection, %d rounds of %s\n", kRounds, kDuration);
  std::printf("%-36s %16s %12s\n", "request", "CPU us/request", "requests/s");
  for (std::size_t k = 0; k < std::size(kinds); ++k) {
    auto& f = rounds[k];
    if (f.empty()) {
      std::printf("%-36s %16s %12s\n", kinds[k].name, "failed", "-");
      continue;
    }
    std::sort(f.begin(), f.end());
    std::printf("%-36s %16.2f %12.0f\n", kinds[k].name, f[f.size() / 2].first, f[f.size() / 2].second);
  }
}

// Honest slow transfers over HTTP/1.1 and over HTTP/2: each outlasts the
// 8 s body time-out twice over while it keeps going; beside it the same
// transfer unpaced over the same protocol (the floor), all on one server.
bool SlowTransferRows(const std::filesystem::path& root) {
  using namespace std::chrono_literals;
  namespace test = halvern::relay::web::test;
  constexpr std::size_t kUpload = 4u << 20, kSave = 16'000'000;
  std::filesystem::create_directories(root / "saves");
  halvern::bench::DbWebServer db(root, kThreads, {{"Web:Limits:BodyTimeoutSeconds", "8"}});
  const std::string cookie = "Cookie: " + db.AdminCookie() + "\r\n";
  // A protocol's upload of the save in pieces of `piece` every `every` (its
  // status), and its read of the save at `rate` bytes a second.
  struct Protocol {
    const char* name;
    std::function<int(std::size_t piece, std::chrono::microseconds every)> upload;
    std::function<test::Download(std::size_t rate)> download;
  };
  const std::string get = "GET /api/save/WorldSave HTTP/1.1\r\nHost: bench\r\n" + cookie + "\r\n";
  const Protocol protocols[] = {
      {"HTTP/1.1",
       [&](std::size_t piece, std::chrono::microseconds every) {
         return test::UploadOverHttp11(db.Port(), "PUT", "/api/save/WorldSave", cookie, kUpload, piece,
                                       every);
       },
       [&](std::size_t rate) { return test::ReadHttp11Paced(db.Port(), get, rate, 60s); }},
      {"HTTP/2",
       [&](std::size_t piece, std::chrono::microseconds every) {
         return test::UploadOverHttp2(db.Port(), "PUT", "/api/save/WorldSave", cookie, kUpload, piece, every)
             .status;
       },
       [&](std::size_t rate) {
         const auto r = test::ReadHttp2Paced(db.Port(), "/api/save/WorldSave", cookie, rate, 60s);
         return test::Download{r.status, r.body};
       }},
  };
  const auto seconds_of = [](const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  struct Row {
    const char* name;
    int status = 0;
    std::size_t bytes = 0;
    double seconds = 0;
  };
  bool ok = true;
  for (const auto& protocol : protocols) {
    std::vector<Row> rows;
    for (const auto& [name, every] :
         {std::pair{"upload 4 MiB unpaced (floor)", 0us}, std::pair{"upload 4 MiB at 256 KiB/s", 62500us}}) {
      Row row{name};
      row.seconds =
          seconds_of([&] { row.status = protocol.upload(every.count() ? 16 * 1024 : kUpload, every); });
      rows.push_back(row);  // its bytes are what the server read: told by its status alone
    }
    // The save the uploads replaced.
    std::ofstream(root / "saves" / "world.sav", std::ios::binary) << std::string(kSave, 'w');
    for (const auto& [name, rate] : {std::pair{"download 16 MB unpaced (floor)", std::size_t{1} << 40},
                                     std::pair{"download 16 MB at 1 MiB/s", std::size_t{1} << 20}}) {
      Row row{name};
      row.seconds = seconds_of([&] {
        const auto d = protocol.download(rate);
        row.status = d.status;
        row.bytes = d.body;
      });
      rows.push_back(row);
    }
    std::printf("\nhonest slow transfers over %s, Web:Limits:BodyTimeoutSeconds 8, %d server threads\n",
                protocol.name, kThreads);
    std::printf("%-34s %7s %12s %9s\n", "transfer", "status", "bytes read", "seconds");
    for (const auto& r : rows) {
      const auto bytes = r.bytes > 0 ? std::to_string(r.bytes) : std::string("-");
      std::printf("%-34s %7d %12s %9.2f\n", r.name, r.status, bytes.c_str(), r.seconds);
      ok = ok && (r.status == 204 || (r.status == 200 && r.bytes == kSave));
    }
  }
  return ok;
}

// ---- answers ----

// A 16 MB save's download from ours over HTTP/1.1 and HTTP/2 beside nginx
// sending the same file, curl the client of both, in rounds alternating the
// servers: the median seconds a download and the server's CPU a download;
// ours over HTTP/1.1 again with the kernel's bound on unsent bytes never
// set and always set (`UnsentBoundMode`).
// Then what waiting answers cost: 64 HTTP/1.1 readers of the save that take
// a byte a second through 4 KiB receive buffers, one HTTP/2 connection of 95
// streams of it at a zero window, and 40 HTTP/2 downloads of it read whole:
// the process's memory growth an answer and the server's answer bytes in
// flight while they wait and after.
bool AnswerRows(const std::filesystem::path& root) {
  using namespace std::chrono_literals;
  namespace test = halvern::relay::web::test;
  namespace h2 = test::h2;
  constexpr std::size_t kSave = 16'000'000;
  constexpr int kDownloads = 10, kDownloadRounds = 7;
  std::filesystem::create_directories(root / "saves");
  std::filesystem::create_directories(root / "nginx" / "www");
  const std::string save(kSave, 's');
  std::ofstream(root / "saves" / "world.sav", std::ios::binary) << save;
  // nginx sends the very file, not a copy: what sendfile costs follows how a
  // file's pages were written (a file of small writes costs more to send).
  std::filesystem::create_hard_link(root / "saves" / "world.sav", root / "nginx" / "www" / "save.bin");
  halvern::bench::DbWebServer db(root, kThreads);
  const auto nginx_port = FreePort(), nginx_h2_port = FreePort();
  halvern::bench::NginxPeer nginx(
      root / "nginx", kThreads,
      {"127.0.0.1:" + std::to_string(nginx_port), "127.0.0.1:" + std::to_string(nginx_h2_port) + " http2"},
      /*sendfile=*/true);
  const bool have_nginx = nginx.Started() && WaitListening(nginx_port) && WaitListening(nginx_h2_port);
  const std::string cookie = "Cookie: " + db.AdminCookie() + "\r\n";
  const auto ours = "http://127.0.0.1:" + std::to_string(db.Port()) + "/api/save/WorldSave";
  // `kDownloads` downloads of `url` one after another: seconds and server
  // CPU seconds a download; none when one was not whole.
  const auto downloads = [&](const std::string& url, const std::string& options,
                             const std::function<double()>& cpu) -> std::optional<std::pair<double, double>> {
    const auto cpu_before = cpu();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kDownloads; ++i) {
      const auto out = halvern::bench::RunCapture("curl -s -o /dev/null -w '%{http_code} %{size_download}' " +
                                                  options + " '" + url + "'");
      if (out != "200 " + std::to_string(kSave)) return std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::pair{seconds / kDownloads, (cpu() - cpu_before) / kDownloads};
  };
  // Each side's CPU to the nanosecond: a download costs a few ms, below the
  // 10 ms tick of the stat counters.
  const auto our_cpu = [] { return halvern::bench::RunSeconds(); };
  const auto nginx_cpu = [&] { return halvern::bench::TreeRunSeconds(nginx.Pid()); };
  const std::string our_cookie = "-H '" + cookie.substr(0, cookie.size() - 2) + "'";
  struct Side {
    const char* name;
    std::string url, options;
    bool ours;
    std::vector<std::pair<double, double>> rounds;
    UnsentBoundMode bound = UnsentBoundMode::AsBuilt;
  };
  // Ours and nginx over one protocol next to each other: sides 2k and 2k+1
  // make a pair in every round.
  const std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/save.bin";
  const std::string nginx_h2_url = "http://127.0.0.1:" + std::to_string(nginx_h2_port) + "/save.bin";
  const std::string prior = " --http2-prior-knowledge";
  // Then ours over HTTP/1.1 with the kernel's bound on unsent bytes never
  // set and always set, beside the rule as built.
  std::vector<Side> sides = {
      {"ours, HTTP/1.1", ours, our_cookie, true, {}},
      {"nginx, HTTP/1.1", nginx_url, "", false, {}},
      {"ours, HTTP/2", ours, our_cookie + prior, true, {}},
      {"nginx, HTTP/2", nginx_h2_url, prior, false, {}},
      {"ours, HTTP/1.1, bound never", ours, our_cookie, true, {}, UnsentBoundMode::Never},
      {"ours, HTTP/1.1, bound always", ours, our_cookie, true, {}, UnsentBoundMode::Always}};
  const char* protocols[] = {"HTTP/1.1", "HTTP/2"};
  bool ok = true;
  for (int round = 0; round < kDownloadRounds; ++round)
    for (auto& side : sides) {
      if (!side.ours && !have_nginx) continue;
      g_unsent_bound = side.bound;
      const auto got =
          downloads(side.url, side.options, side.ours ? std::function<double()>(our_cpu) : nginx_cpu);
      g_unsent_bound = UnsentBoundMode::AsBuilt;
      ok = ok && (got || !side.ours);
      if (got) side.rounds.push_back(*got);
    }
  nginx.Stop();
  std::printf(
      "\na %zu-byte save downloaded by curl, %d rounds of %d downloads alternating the servers (%d threads "
      "or workers; nginx with sendfile on); server CPU from the threads' schedstat\n",
      kSave, kDownloadRounds, kDownloads, kThreads);
  std::printf("%-24s %18s %20s\n", "server", "ms a download", "server CPU ms each");
  for (auto& side : sides) {
    if (side.rounds.empty()) {
      std::printf("%-24s %18s %20s\n", side.name, "failed", "-");
      continue;
    }
    auto by_time = side.rounds, by_cpu = side.rounds;
    std::sort(by_time.begin(), by_time.end());
    std::sort(by_cpu.begin(), by_cpu.end(), [](auto& a, auto& b) { return a.second < b.second; });
    std::printf("%-24s %18.1f %20.1f\n", side.name, by_time[by_time.size() / 2].first * 1e3,
                by_cpu[by_cpu.size() / 2].second * 1e3);
  }
  // Each round's ratio of CPU, ours over nginx's, and how many rounds ours spent no more.
  for (std::size_t k = 0; k + 1 < 4; k += 2) {
    const auto& mine = sides[k].rounds;
    const auto& peer = sides[k + 1].rounds;
    if (mine.size() != peer.size() || mine.empty()) continue;
    std::vector<double> ratios;
    std::string each;
    for (std::size_t r = 0; r < mine.size(); ++r) {
      ratios.push_back(mine[r].second / peer[r].second);
      char text[16];
      std::snprintf(text, sizeof text, " %.2f", ratios.back());
      each += text;
    }
    const auto at_most = std::count_if(ratios.begin(), ratios.end(), [](double x) { return x <= 1.0; });
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s, ours over nginx's CPU by round:%s (median %.2f; at most 1.0 in %td of %zu)\n",
                protocols[k / 2], each.c_str(), ratios[ratios.size() / 2], at_most, ratios.size());
  }
  if (!have_nginx) std::printf("nginx could not be started\n");

  // What waiting answers hold: the memory growth an answer while they wait
  // (the bench process's, which holds both ends), the answer bytes in flight
  // meanwhile, and both once they are gone.
  std::printf("\nwhat answers of the %zu-byte save hold while they wait and after\n", kSave);
  std::printf("%-44s %14s %16s %14s %14s\n", "answers", "RSS MiB each", "in flight each", "RSS MiB after",
              "in flight after");
  const auto settle = [&] {
    for (int i = 0; i < 250 && db.AnswerBytesInFlight() > 0; ++i) std::this_thread::sleep_for(20ms);
  };
  const auto h2_download = [&](h2::RawH2& c, std::uint32_t id) {
    c.Headers(id, h2::Block(test::H2Head("GET", "/api/save/WorldSave", cookie, 0)), true);
  };
  struct Waiting {
    const char* name;
    std::size_t count;
    std::function<std::function<void()>(std::size_t)> hold;  // what holds them, and its end
  };
  const Waiting waiting[] = {
      {"HTTP/1.1 readers, a byte a second, 4 KiB", 64,
       [&](std::size_t count) -> std::function<void()> {
         auto fds = std::make_shared<std::vector<int>>();
         const std::string request = "GET /api/save/WorldSave HTTP/1.1\r\nHost: bench\r\n" + cookie + "\r\n";
         for (std::size_t i = 0; i < count; ++i) {
           const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
           const int small = 4096;
           ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
           test::BindSource(fd, "127.0.0.3");
           sockaddr_in a{};
           a.sin_family = AF_INET;
           a.sin_port = htons(db.Port());
           a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
           if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
             (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
           fds->push_back(fd);
         }
         for (int second = 0; second < 3; ++second) {
           std::this_thread::sleep_for(1s);
           for (int fd : *fds) {
             char byte;
             (void)::recv(fd, &byte, 1, MSG_DONTWAIT);
           }
         }
         return [fds] {
           for (int fd : *fds) ::close(fd);
         };
       }},
      {"HTTP/2 streams at a zero window, 1 connection", 95,
       [&](std::size_t count) -> std::function<void()> {
         std::shared_ptr<h2::RawH2> c = test::H2Connection(db.Port(), 0);
         for (std::uint32_t i = 0; i < count; ++i) h2_download(*c, 2 * i + 1);
         test::ReadStreams(*c, count, 20s, true);
         std::this_thread::sleep_for(1s);
         return [c]() mutable { c.reset(); };
       }},
      {"HTTP/2 downloads read whole, 2 x 20 streams", 40,
       [&](std::size_t count) -> std::function<void()> {
         std::vector<std::thread> connections;
         for (int k = 0; k < 2; ++k)
           connections.emplace_back([&] {
             auto c = test::H2Connection(db.Port(), 1u << 30);
             for (std::uint32_t i = 0; i < count / 2; ++i) h2_download(*c, 2 * i + 1);
             for (const auto& r : test::ReadStreams(*c, count / 2, 120s))
               if (r.body != kSave) ok = false;
           });
         for (auto& t : connections) t.join();
         return [] {};
       }},
  };
  for (const auto& w : waiting) {
    settle();
    const double before = halvern::testsupport::ResidentMiB();
    auto end = w.hold(w.count);
    const double during = halvern::testsupport::ResidentMiB() - before;
    const auto in_flight = db.AnswerBytesInFlight();
    end();
    settle();
    std::printf("%-44s %14.3f %16.0f %14.1f %14llu\n", w.name, during / static_cast<double>(w.count),
                static_cast<double>(in_flight) / static_cast<double>(w.count),
                halvern::testsupport::ResidentMiB() - before,
                static_cast<unsigned long long>(db.AnswerBytesInFlight()));
  }
  return ok;
}

// ---- what an upload costs ----

// Write calls this process has made so far (each pwrite of an upload's
// file is one), from /proc/self/io.
std::uint64_t WriteCalls() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "syscw:") return value;
  return 0;
}

// A signed-in 16 MiB save upload from curl (a connection each) over
// HTTP/1.1 with and without Expect: 100-continue and over HTTP/2, beside
// the floor of the same bytes copied from a socket to a file in 64 KiB
// pieces (`CopyFloor`), with and without the same Expect exchange, in
// rounds alternating the five: the server's CPU an upload (this process's
// threads' schedstat: the floor's thread, or the server's), its time, its
// write calls, and its CPU over its own floor's (the Expect row's is the
// floor that answers 100 Continue too).
bool UploadCpuRows(const std::filesystem::path& root) {
  constexpr std::size_t kBytes = 16u << 20;
  constexpr int kUploads = 5, kUploadRounds = 5;
  std::filesystem::create_directories(root / "saves");
  const auto body = root / "upload.bin";
  std::ofstream(body, std::ios::binary) << std::string(kBytes, 'u');
  halvern::bench::DbWebServer db(root, kThreads);
  halvern::bench::CopyFloor floor(root / "saves" / "floor.sav");
  const std::string cookie = "-H 'Cookie: " + db.AdminCookie() + "'";
  const auto ours = "http://127.0.0.1:" + std::to_string(db.Port()) + "/api/save/WorldSave";
  struct Figures {
    double cpu = 0, seconds = 0, writes = 0;
  };
  struct Side {
    const char* name;
    std::string url, options;
    std::size_t floor;  // the side its CPU is set beside
    std::vector<Figures> rounds;
  };
  const auto floor_url = "http://127.0.0.1:" + std::to_string(floor.Port()) + "/f";
  std::vector<Side> sides = {
      {"floor: socket to file, 64 KiB pieces", floor_url, "-H 'Expect:'", 0, {}},
      {"floor, Expect: 100-continue", floor_url, "-H 'Expect: 100-continue'", 1, {}},
      {"ours, HTTP/1.1, Expect: 100-continue", ours, cookie + " -H 'Expect: 100-continue'", 1, {}},
      {"ours, HTTP/1.1, no Expect", ours, cookie + " -H 'Expect:'", 0, {}},
      {"ours, HTTP/2", ours, cookie + " --http2-prior-knowledge", 0, {}},
  };
  bool ok = true;
  for (int round = 0; round < kUploadRounds; ++round)
    for (auto& side : sides) {
      const auto cpu_before = halvern::bench::RunSeconds();
      const auto writes_before = WriteCalls();
      const auto start = std::chrono::steady_clock::now();
      bool whole = true;
      for (int i = 0; i < kUploads; ++i)
        whole = whole && halvern::bench::RunCapture("curl -s -o /dev/null -w '%{http_code}' --max-time 60 " +
                                                    side.options + " -T '" + body.string() + "' '" +
                                                    side.url + "'") == "204";
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ok = ok && whole;
      if (whole)
        side.rounds.push_back({(halvern::bench::RunSeconds() - cpu_before) / kUploads, seconds / kUploads,
                               static_cast<double>(WriteCalls() - writes_before) / kUploads});
    }
  std::printf(
      "\na signed-in %zu MiB save upload by curl (-T, a connection each), %d rounds of %d alternating with "
      "the "
      "floor; %d server threads; CPU from the threads' schedstat, medians\n",
      kBytes >> 20, kUploadRounds, kUploads, kThreads);
  std::printf("%-40s %10s %16s %12s %14s\n", "upload", "ms each", "server CPU ms", "of floor", "write calls");
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  for (const auto& side : sides) {
    if (side.rounds.size() != sides[side.floor].rounds.size() || side.rounds.empty()) {
      std::printf("%-40s %10s\n", side.name, "failed");
      continue;
    }
    std::vector<double> cpu, seconds, writes, of_floor;
    for (std::size_t r = 0; r < side.rounds.size(); ++r) {
      cpu.push_back(side.rounds[r].cpu);
      seconds.push_back(side.rounds[r].seconds);
      writes.push_back(side.rounds[r].writes);
      of_floor.push_back(side.rounds[r].cpu / sides[side.floor].rounds[r].cpu);  // each round's own floor
    }
    std::printf("%-40s %10.1f %16.1f %12.2f %14.0f\n", side.name, median(seconds) * 1e3, median(cpu) * 1e3,
                median(of_floor), median(writes));
  }
  return ok;
}

// ---- what answers and uploads hold ----

// The kernel's TCP memory in MB, from /proc/net/sockstat (pages; the whole
// machine's, so a quiet figure stands beside each).
// `request` on a new connection from `source`, its answer read whole: the
// status only when all of the Content-Length came within `most`.
halvern::bench::Exchange WholeAnswer(std::uint16_t port, const std::string& source,
                                     const std::string& request, std::chrono::milliseconds most) {
  halvern::bench::Exchange e;
  const auto start = std::chrono::steady_clock::now();
  const int fd = test::ConnectFrom(source, port);
  if (fd < 0) return e;
  std::string got;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
    got = test::ReadUntil(fd, "\r\n\r\n", start + most);
  const auto end = got.find("\r\n\r\n");
  const auto field = got.find("Content-Length: ");
  if (end != std::string::npos && field != std::string::npos && field < end) {
    const auto length = std::stoull(got.substr(field + 16));
    std::size_t body = got.size() - end - 4;
    std::vector<char> buffer(64 * 1024);
    while (body < length) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          start + most - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      body += static_cast<std::size_t>(n);
    }
    if (body == length) e.status = halvern::bench::StatusOf(got);
  }
  ::close(fd);
  e.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return e;
}

// "answered of asked (statuses)" of one kind of honest request.
std::string Answered(const HonestFigures& f) {
  std::string statuses;
  for (const auto& [status, count] : f.statuses)
    statuses += (statuses.empty() ? "" : ", ") + std::to_string(status) + ": " + std::to_string(count);
  if (f.failed > 0) statuses += (statuses.empty() ? "none: " : ", none: ") + std::to_string(f.failed);
  const auto ok = f.statuses.count(200) ? f.statuses.at(200) : 0;
  return std::to_string(ok) + " of " + std::to_string(f.answered + f.failed) + " (" + statuses + ")";
}

// The kernel's TCP memory in pages, the whole machine's (/proc/net/sockstat).
long TcpPages() {
  std::ifstream in("/proc/net/sockstat");
  std::string word;
  while (in >> word)
    if (word == "TCP:") {
      while (in >> word && word != "mem") {
      }
      long pages = 0;
      in >> pages;
      return pages;
    }
  return 0;
}

// The table full of readers at a byte a second: 256 readers of one save
// (a signed-in account's, from 4 addresses) on a server of 256 connections
// (Web:Limits:MaxConnections, as configured), and 12 rounds a second apart
// of a /ping and a whole download of the save by another account from
// other addresses, on the quiet server and beside the readers; the kernel
// memory of the process's sockets (the server's and the readers': their
// receive buffers are 4 KiB, so the rest is what the answers pin) and the
// machine's TCP pages with each, and what the server closed itself (its own
// count: a reader behind queued bytes sees a close late). Once with the
// kernel's bound on unsent bytes as built, then never set and always set,
// side by side. Scaled: a 6 MiB save, more than the sockets between take (a
// 4 MiB send buffer at most here), so that each answer stays under way as a
// larger one's does.
bool TableReadersRow(const std::filesystem::path& root) {
  using namespace std::chrono_literals;
  constexpr std::size_t kSave = 6u << 20, kReaders = 256;
  constexpr int kRounds = 12;
  std::filesystem::create_directories(root / "saves");
  std::ofstream(root / "saves" / "world.sav", std::ios::binary) << std::string(kSave, 's');
  std::printf(
      "\n%zu readers of a %zu MiB save at a byte a second from 4 addresses, Web:Limits:MaxConnections 256; "
      "%d rounds a second apart of a /ping and a whole download of the save by another account, each from a "
      "new address; the kernel's bound on unsent bytes (TCP_NOTSENT_LOWAT) as built, never set, always set\n",
      kReaders, kSave >> 20, kRounds);
  std::printf("%-26s %16s %14s %30s %30s %10s %16s\n", "server", "socket memory MB", "TCP pages",
              "GET /ping 200", "download whole 200", "open", "closed by server");
  bool ok = true;
  for (const auto mode : {UnsentBoundMode::AsBuilt, UnsentBoundMode::Never, UnsentBoundMode::Always}) {
    g_unsent_bound = mode;
    halvern::bench::DbWebServer db(
        root, kThreads,
        {{"Web:Limits:MaxConnections", "256"}, {"Web:Limits:MaxConnectionsPerAddress", "64"}});
    const std::string get = "GET /api/save/WorldSave HTTP/1.1\r\nHost: bench\r\n";
    const std::string reader = get + "Cookie: " + db.AdminCookie() + "\r\n\r\n";
    const std::string other = get + "Cookie: " + db.AnotherAdminCookie(1) + "\r\n\r\n";
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";
    int next = 0;
    const auto rounds = [&](HonestFigures& pings, HonestFigures& downloads) {
      for (int i = 0; i < kRounds; ++i) {
        const auto began = std::chrono::steady_clock::now();
        pings.Add(halvern::bench::TimedExchange(db.Port(), "127.0.8." + std::to_string(1 + next++ % 250),
                                                ping, 5s));
        downloads.Add(WholeAnswer(db.Port(), "127.0.8." + std::to_string(1 + next++ % 250), other, 10s));
        std::this_thread::sleep_until(began + 1s);
      }
    };
    const auto socket_mb = [] { return static_cast<double>(halvern::bench::ProcessSocketBytes()) / 1e6; };
    HonestFigures quiet_pings, quiet_downloads, pings, downloads;
    const double tcp_quiet = socket_mb();
    const long pages_quiet = TcpPages();
    if (mode == UnsentBoundMode::AsBuilt) rounds(quiet_pings, quiet_downloads);
    halvern::bench::ByteReaders readers(db.Port(), {"127.0.9.1", "127.0.9.2", "127.0.9.3", "127.0.9.4"},
                                        kReaders, reader);
    for (auto end = std::chrono::steady_clock::now() + 20s;
         readers.Opened() < kReaders && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(2s);  // the answers fill what the sockets take
    const double tcp_held = socket_mb();
    const long pages_held = TcpPages();
    const auto open_at_start = db.OpenConnections();
    const auto closes_before = db.Closes();
    rounds(pings, downloads);
    const double tcp_after = socket_mb();
    const long pages_after = TcpPages();
    const auto closes = db.Closes();
    readers.Stop();
    if (mode == UnsentBoundMode::AsBuilt) {
      std::printf("%-26s %16.1f %14ld %30s %30s %10s %16s\n", "quiet", tcp_quiet, pages_quiet,
                  Answered(quiet_pings).c_str(), Answered(quiet_downloads).c_str(), "-", "-");
      ok = quiet_pings.failed == 0 && quiet_downloads.failed == 0;
    }
    const auto by_server = [&](ServerCloses::Kind kind) { return closes[kind] - closes_before[kind]; };
    char kernel[40], pages[40], closed[64], name[48];
    std::snprintf(kernel, sizeof kernel, "%.1f->%.1f", tcp_held, tcp_after);
    std::snprintf(pages, sizeof pages, "+%ld->+%ld", pages_held - pages_quiet, pages_after - pages_quiet);
    std::snprintf(closed, sizeof closed, "%llu room, %llu rate",
                  static_cast<unsigned long long>(by_server(ServerCloses::Kind::ForRoom)),
                  static_cast<unsigned long long>(by_server(ServerCloses::Kind::BelowRate) +
                                                  by_server(ServerCloses::Kind::Stalled)));
    std::snprintf(name, sizeof name, "readers, bound %s", UnsentBoundName(mode));
    std::printf("%-26s %16s %14s %30s %30s %10zu %16s\n", name, kernel, pages, Answered(pings).c_str(),
                Answered(downloads).c_str(), open_at_start, closed);
  }
  g_unsent_bound = UnsentBoundMode::AsBuilt;
  return ok;
}

// Clients that prove fast and then nearly stop, of one address: 64
// HTTP/1.1 readers of a 16 MB save (256 KiB receive buffers) take 2 MiB
// as fast as it comes, then 2,184 bytes a second (128 KiB a minute); 64
// such readers of each of 4 addresses; then
// 64 connections of one address that each downloaded the save whole and
// wait idle (keep-alive). Beside each, and on the quiet server, 10 whole
// downloads of the save by curl from another address, one after another:
// the bytes the server's sockets queue to send (SIOCOUTQ) with the
// readers, and the median time and the server's CPU a download. The budget
// of what lifted sockets queue is sized as the host sizes it.
bool FastThenTricklingRow(const std::filesystem::path& root) {
  using namespace std::chrono_literals;
  constexpr std::size_t kSave = 16'000'000, kReaders = 64, kFast = 2u << 20, kTrickle = 2184;
  constexpr int kDownloads = 10;
  std::filesystem::create_directories(root / "saves");
  std::ofstream(root / "saves" / "world.sav", std::ios::binary) << std::string(kSave, 's');
#if __has_include("halvern/web/http/UnsentBudget.hpp")
  UnsentBudget::Process().Use(UnsentBudget::TcpPressureBytes() / UnsentBudget::kPressurePart, {});
  std::printf(
      "\nthe budget of lifted sockets' unsent bytes: %.1f MB (an eighth of tcp_mem's pressure threshold)\n",
      static_cast<double>(UnsentBudget::Process().Capacity()) / 1e6);
#endif
  halvern::bench::DbWebServer db(root, kThreads, {{"Web:Limits:MaxConnectionsPerAddress", "64"}});
  const std::string request =
      "GET /api/save/WorldSave HTTP/1.1\r\nHost: bench\r\nCookie: " + db.AdminCookie() + "\r\n\r\n";
  const std::string url = "http://127.0.0.1:" + std::to_string(db.Port()) + "/api/save/WorldSave";
  const std::string cookie = "-H 'Cookie: " + db.AdminCookie() + "'";
  struct Figures {
    double ms = 0, cpu_ms = 0;
    bool whole = true;
    std::size_t lifted = 0;  // the most sockets seen lifted meanwhile (where that is built)
  };
  const auto honest = [&]() {
    std::vector<std::pair<double, double>> each;
    Figures f;
    std::atomic<bool> done{false};
    std::atomic<std::size_t> lifted{0};
    std::thread look([&] {
      while (!done) {
#if __has_include("halvern/web/http/UnsentBudget.hpp")
        lifted = std::max(lifted.load(), UnsentBudget::Process().Lifted());
#endif
        std::this_thread::sleep_for(5ms);
      }
    });
    for (int i = 0; i < kDownloads; ++i) {
      const auto cpu = halvern::bench::RunSeconds();
      const auto start = std::chrono::steady_clock::now();
      const auto out = halvern::bench::RunCapture(
          "curl -s -o /dev/null --interface 127.0.11.2 -w '%{http_code} %{size_download}' " + cookie + " '" +
          url + "'");
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      each.emplace_back(seconds, halvern::bench::RunSeconds() - cpu);
      f.whole = f.whole && out == "200 " + std::to_string(kSave);
    }
    auto by_time = each, by_cpu = each;
    std::sort(by_time.begin(), by_time.end());
    std::sort(by_cpu.begin(), by_cpu.end(), [](auto& a, auto& b) { return a.second < b.second; });
    f.ms = by_time[by_time.size() / 2].first * 1e3;
    f.cpu_ms = by_cpu[by_cpu.size() / 2].second * 1e3;
    done = true;
    look.join();
    f.lifted = lifted;
    return f;
  };
  // A connection from the readers' address, its request sent and `want`
  // bytes of its answer read as they come; -1 when that failed.
  const auto open_reader = [&](std::size_t want, int receive_buffer,
                               const std::string& source = "127.0.11.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(db.Port());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (!test::BindSource(fd, source) || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      return -1;
    }
    std::vector<char> buffer(256 * 1024);
    for (std::size_t got = 0; got < want;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      const auto n = ::recv(fd, buffer.data(), std::min(buffer.size(), want - got), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (got >= want) return fd;
    }
    ::close(fd);
    return -1;
  };
  const auto queued_mb = [&] {
    return static_cast<double>(halvern::bench::ServerSendQueues(db.Port())) / 1e6;
  };
  // What the budget holds, where it is built.
  const auto budget_held = [](const Figures& f) {
#if __has_include("halvern/web/http/UnsentBudget.hpp")
    char held[96];
    std::snprintf(held, sizeof held, " (budget %.1f MB after; at most %zu lifted during the downloads)",
                  static_cast<double>(UnsentBudget::Process().Held()) / 1e6, f.lifted);
    return std::string(held);
#else
    return std::string();
#endif
  };
  std::printf(
      "\n%zu HTTP/1.1 readers of one address (then of each of 4) take %zu MiB of a %zu-byte save fast, then "
      "%zu bytes a second; then %zu connections of one address that downloaded it whole wait idle; beside "
      "each, %d whole downloads by curl from another address (medians)\n",
      kReaders, kFast >> 20, kSave, kTrickle, kReaders, kDownloads);
  std::printf("%-40s %22s %16s %20s\n", "beside", "server send queues MB", "ms a download",
              "server CPU ms each");
  const auto quiet = honest();
  std::printf("%-40s %22.1f %16.1f %20.1f%s%s\n", "nothing (quiet)", queued_mb(), quiet.ms, quiet.cpu_ms,
              quiet.whole ? "" : " (not whole)", budget_held(quiet).c_str());
  bool ok = quiet.whole;
  // `addresses` addresses' readers, kReaders of each.
  const auto trickling = [&](std::size_t addresses) {
    std::vector<int> readers;
    for (std::size_t a = 0; a < addresses; ++a)
      for (std::size_t i = 0; i < kReaders; ++i)
        if (const int fd = open_reader(kFast, 256 * 1024, "127.0.11." + std::to_string(10 + a)); fd >= 0)
          readers.push_back(fd);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      std::vector<char> buffer(kTrickle);
      while (!stop) {
        for (const int fd : readers) (void)::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
      }
    });
    std::this_thread::sleep_for(5s);
    const double held = queued_mb();
    const auto beside = honest();
    const double after = queued_mb();
    stop = true;
    trickle.join();
    char name[64], queues[32];
    std::snprintf(name, sizeof name, "%zu of %zu such readers, %zu address%s", readers.size(),
                  addresses * kReaders, addresses, addresses == 1 ? "" : "es");
    std::snprintf(queues, sizeof queues, "%.1f->%.1f", held, after);
    std::printf("%-40s %22s %16.1f %20.1f%s%s\n", name, queues, beside.ms, beside.cpu_ms,
                beside.whole ? "" : " (not whole)", budget_held(beside).c_str());
    for (const int fd : readers) ::close(fd);
    std::this_thread::sleep_for(2s);
    return beside.whole && readers.size() == addresses * kReaders;
  };
  ok = trickling(1) && ok;
  ok = trickling(4) && ok;
  {
    std::vector<int> idle;
    for (std::size_t i = 0; i < kReaders; ++i) {
      // The whole answer: its head and the save.
      if (const int fd = open_reader(kSave + 1, 0); fd >= 0) idle.push_back(fd);
    }
    std::this_thread::sleep_for(3s);
    const double held = queued_mb();
    const auto beside = honest();
    char name[64], queues[32];
    std::snprintf(name, sizeof name, "%zu idle after whole fast downloads", idle.size());
    std::snprintf(queues, sizeof queues, "%.1f", held);
    std::printf("%-40s %22s %16.1f %20.1f%s%s\n", name, queues, beside.ms, beside.cpu_ms,
                beside.whole ? "" : " (not whole)", budget_held(beside).c_str());
    ok = ok && beside.whole;
    for (const int fd : idle) ::close(fd);
  }
  return ok;
}

// What this process holds open: descriptors in all, and the replaced
// versions of files named `name` (deleted, still open) with their disk.
struct HeldFiles {
  std::size_t descriptors = 0, versions = 0;
  std::uint64_t disk = 0;
};
HeldFiles HeldOpen(const std::string& name) {
  HeldFiles held;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++held.descriptors;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || target.find(name) == std::string::npos || target.find(" (deleted)") == std::string::npos)
      continue;
    ++held.versions;
    struct stat s {};
    if (::stat(entry.path().c_str(), &s) == 0) held.disk += static_cast<std::uint64_t>(s.st_blocks) * 512;
  }
  return held;
}

// One account's downloads of replaced saves held: at an open-file limit of
// 1,024 (the process's, lowered for good), 1,100 rounds of the
// account's 64 KiB save upload (by curl), each followed by an HTTP/2
// download of the new version on a stream at a zero window (95 streams a
// connection, from 4 addresses), beside 100 rounds with each download read
// whole. Then what is held open (descriptors, replaced versions and their
// disk, beside Web:Limits:UploadDiskBudgetBytes of 16 MiB) and whether
// another account's upload and download, a /ping and a new file in the
// saves' folder with the folder open (as a world save's flush has) still
// go. Scaled: versions of 64 KiB, where a world's save is MiBs.
bool HeldVersionsRow(const std::filesystem::path& root) {
  using namespace std::chrono_literals;
  namespace h2 = test::h2;
  constexpr std::size_t kVersion = 64 * 1024, kRounds = 1'100, kStreams = 95, kQuietRounds = 100;
  constexpr rlim_t kLimit = 1'024;
  // The limit of a process started under `ulimit -n 1024` (soft and hard,
  // for good: the row runs in a process of its own), and the connection
  // cap sized to it as the web host does at start.
  const rlimit lowered{kLimit, kLimit};
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  const auto budget = RaiseDescriptorLimit(ServerLimits{}.max_connections);
  std::filesystem::create_directories(root / "saves");
  std::ofstream(root / "saves" / "world.sav", std::ios::binary) << std::string(kVersion, 's');
  bool ok = true;
  {
    halvern::bench::DbWebServer db(root, kThreads,
                                   {{"Web:Limits:UploadDiskBudgetBytes", "16777216"},
                                    {"Web:Limits:MaxConnections", std::to_string(budget.connections)}});
    const std::string cookie = "Cookie: " + db.AdminCookie() + "\r\n";
    const std::string other = "Cookie: " + db.AnotherAdminCookie(1) + "\r\n";
    // The uploads and the checks of others come from curl, a process of its
    // own: this one's descriptors are the server's to run out of.
    const auto version = root / "version.bin";
    std::ofstream(version, std::ios::binary) << std::string(kVersion, 'v');
    const auto base = "http://127.0.0.1:" + std::to_string(db.Port());
    const auto curl = [&](const std::string& fields, const std::string& options, const std::string& path) {
      const std::string field = fields.empty() ? "" : "-H '" + fields.substr(0, fields.size() - 2) + "' ";
      return std::atoi(halvern::bench::RunCapture("curl -s -o /dev/null -w '%{http_code}' --max-time 10 " +
                                                  field + options + " '" + base + path + "'")
                           .c_str());
    };
    const auto upload = [&](const std::string& fields) {
      return curl(fields, "-H 'Expect:' -T '" + version.string() + "'", "/api/save/WorldSave");
    };
    const auto checks = [&] {
      std::string out;
      out += "other's upload " + std::to_string(upload(other));
      out += ", other's download " + std::to_string(curl(other, "", "/api/save/WorldSave"));
      out += ", /ping " + std::to_string(curl("", "", "/ping"));
      // A world save's new file and its folder, open at once for the flush.
      const auto probe = root / "saves" / "world-save.probe";
      const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      const int folder = fd < 0 ? -1 : ::open((root / "saves").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      out += folder >= 0 ? ", a save's file and folder: opened"
                         : std::string(", a save's file and folder: ") + std::strerror(errno);
      for (int f : {fd, folder})
        if (f >= 0) ::close(f);
      std::filesystem::remove(probe);
      return out;
    };
    // Quiet: each version read whole.
    std::map<int, std::size_t> quiet_uploads;
    for (std::size_t i = 0; i < kQuietRounds; ++i) {
      ++quiet_uploads[upload(cookie)];
      (void)curl(cookie, "", "/api/save/WorldSave");
    }
    const auto quiet = HeldOpen("world.sav");
    const auto quiet_checks = checks();
    // Held: each version's download left at a zero window.
    std::vector<std::unique_ptr<h2::RawH2>> connections;
    std::map<int, std::size_t> uploads;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kRounds; ++i) {
      ++uploads[upload(cookie)];
      if (i % kStreams == 0)
        connections.push_back(
            test::H2Connection(db.Port(), 0, "127.0.10." + std::to_string(1 + connections.size() % 4)));
      const auto stream = static_cast<std::uint32_t>(2 * (i % kStreams) + 1);
      connections.back()->Headers(stream, h2::Block(test::H2Head("GET", "/api/save/WorldSave", cookie, 0)),
                                  true);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(500ms);  // the last heads answered
    const auto held = HeldOpen("world.sav");
    const auto held_checks = checks();
    const auto statuses = [](const std::map<int, std::size_t>& m) {
      std::string s;
      for (const auto& [status, count] : m)
        s += (s.empty() ? "" : ", ") + std::to_string(status) + ": " + std::to_string(count);
      return s;
    };
    std::printf(
        "\none account's %zu KiB save uploads, each followed by its download held (HTTP/2, a zero window, "
        "%zu "
        "streams a connection from 4 addresses); open-file limit %llu (connection cap sized to %zu), "
        "Web:Limits:UploadDiskBudgetBytes 16 MiB\n",
        kVersion / 1024, kStreams, static_cast<unsigned long long>(budget.limit), budget.connections);
    std::printf("%-40s %12s %10s %12s  %s\n", "rounds", "descriptors", "versions", "their MiB",
                "uploads; then");
    std::printf("%-40s %12zu %10zu %12.1f  %s; %s\n",
                (std::to_string(kQuietRounds) + " quiet (each download read whole)").c_str(),
                quiet.descriptors, quiet.versions, static_cast<double>(quiet.disk) / (1 << 20),
                statuses(quiet_uploads).c_str(), quiet_checks.c_str());
    std::printf(
        "%-40s %12zu %10zu %12.1f  %s; %s\n",
        (std::to_string(kRounds) + " held, in " + std::to_string(static_cast<int>(seconds)) + " s").c_str(),
        held.descriptors, held.versions, static_cast<double>(held.disk) / (1 << 20),
        statuses(uploads).c_str(), held_checks.c_str());
    ok = quiet_uploads.count(204) == 1 && quiet_uploads.size() == 1;
    connections.clear();
  }
  return ok;
}

// Sixteen uploads at the minimum rate holding the upload disk budget: 16
// signed-in accounts on 16 addresses, each a 16 MiB save upload, 64 KiB at
// once and then 510 B/s (opened again when ended), on a server of the
// shipped limits (a 256 MiB budget); another account's 1 MB upload from
// other addresses once a second, on the quiet server and beside them.
// Scaled: 12 rounds, not the 9 hours such an upload lasts.
bool SlowUploadsRow(const std::filesystem::path& root) {
  using namespace std::chrono_literals;
  constexpr int kQuietRounds = 6, kRounds = 12, kUploaders = 16;
  std::filesystem::create_directories(root / "saves");
  halvern::bench::DbWebServer db(root, kThreads);
  const std::string save(1'000'000, 's');
  const std::vector<std::pair<const char*, std::string>> honest = {
      {"another account's 1 MB upload",
       "PUT /api/save/WorldSave HTTP/1.1\r\nHost: bench\r\nCookie: " + db.AnotherAdminCookie(40) +
           "\r\nContent-Length: " + std::to_string(save.size()) + "\r\n\r\n" + save}};
  int next_address = 0;
  std::vector<HonestFigures> quiet, beside;
  HonestBodyRounds(db.Port(), honest, kQuietRounds, quiet, next_address);
  std::vector<std::pair<std::string, std::string>> uploads;
  for (int i = 0; i < kUploaders; ++i)
    uploads.emplace_back(
        "127.0.12." + std::to_string(1 + i),
        "PUT /api/save/WorldSave HTTP/1.1\r\nHost: bench\r\nCookie: " + db.AnotherAdminCookie(1 + i) +
            "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(16u << 20) + "\r\n\r\n");
  TrickledUploads slow(db.Port(), std::move(uploads), 64 * 1024, 51, 100ms);
  for (auto end = std::chrono::steady_clock::now() + 20s;
       slow.Held() < kUploaders && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);
  HonestBodyRounds(db.Port(), honest, kRounds, beside, next_address);
  const auto heads = slow.Stop();
  std::printf(
      "\n%d accounts on %d addresses, each a PUT /api/save/WorldSave of 16 MiB (64 KiB at once, then 510 "
      "B/s, "
      "opened again when ended), shipped limits (Web:Limits:UploadDiskBudgetBytes 256 MiB); their heads "
      "answered "
      "%s (100: admitted)\n",
      kUploaders, kUploaders, heads.c_str());
  PrintHonestBodies(honest, quiet, beside);
  return quiet[0].failed == 0;
}

// ---- a slow identity service ----

// The honest requests beside strangers' sign-ins: a ping, and an
// administrator's users list, settings read and settings write.
std::vector<std::pair<const char*, std::string>> HonestBesideSignIns(const std::string& cookie) {
  const std::string setting = R"({"Key":"whitelist.enforced","Value":"false"})";
  return {
      {"GET /ping", "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n"},
      {"GET /api/users/ (session)", "GET /api/users/ HTTP/1.1\r\nHost: bench\r\n" + cookie + "\r\n"},
      {"GET /api/admin/settings (session)",
       "GET /api/admin/settings HTTP/1.1\r\nHost: bench\r\n" + cookie + "\r\n"},
      {"PUT /api/admin/settings (session)",
       "PUT /api/admin/settings HTTP/1.1\r\nHost: bench\r\n"
       "Content-Type: application/json\r\n" +
           cookie + "Content-Length: " + std::to_string(setting.size()) + "\r\n\r\n" + setting},
  };
}

// One stranger's sign-in loop from `source` until `stop`: the login, then
// the callback with a made-up code; each callback's status is counted.
void SignInLoop(std::uint16_t port, const std::string& source, const std::atomic<bool>& stop,
                std::mutex& mutex, std::map<int, int>& statuses) {
  using namespace std::chrono_literals;
  // The sign-in routes take a Host that names this machine for the callback address.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (int i = 0; !stop; ++i) {
    test::RawConnection login("127.0.0.1", port, source);
    std::optional<test::RawResponse> r;
    if (login.Connected() && login.Send("GET /api/auth/login HTTP/1.1\r\n" + host + "\r\n"))
      r = login.ReadResponse();
    if (!r || r->status != 302) return;  // the address's logins for the minute are spent
    const auto location = r->Header("location");
    const auto at = location.find("&state=") + 7;
    const auto state = location.substr(at, location.find('&', at) - at);
    const auto cookie = r->Header("set-cookie");
    test::RawConnection callback("127.0.0.1", port, source);
    std::optional<test::RawResponse> answer;
    if (callback.Connected() &&
        callback.Send("GET /api/auth/callback?code=made-up-" + std::to_string(i) + "&state=" + state +
                      " HTTP/1.1\r\n" + host + "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n\r\n"))
      answer = callback.ReadResponse(false, 30s);
    std::lock_guard lock(mutex);
    ++statuses[answer ? answer->status : 0];
  }
}

// Strangers' sign-ins against a stand-in identity service whose code
// exchange answers after 3 s: 8 loops, each from its own address, on a
// server of kThreads web threads; the honest requests of other addresses
// once a second beside them, and on the quiet server first.
bool SlowIdentityRow(const std::filesystem::path& root) {
  using namespace std::chrono_literals;
  constexpr int kQuietRounds = 20, kAttackRounds = 20, kLoops = 8;
  std::filesystem::create_directories(root);
  halvern::test::TestPki pki;
  halvern::test::StandInIdentity identity(pki);
  identity.SetTokenDelay(3s);
  halvern::bench::DbWebServer db(root, kThreads, {{"MasterServerUrl", identity.Authority()}}, pki.CaFile());
  const auto kinds = HonestBesideSignIns("Cookie: " + db.AdminCookie() + "\r\n");
  int next_address = 0;
  std::vector<HonestFigures> quiet, attacked;
  HonestBodyRounds(db.Port(), kinds, kQuietRounds, quiet, next_address);

  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::map<int, int> callbacks;
  std::vector<std::thread> loops;
  for (int t = 0; t < kLoops; ++t)
    loops.emplace_back(SignInLoop, db.Port(), "127.0.6." + std::to_string(1 + t), std::cref(stop),
                       std::ref(mutex), std::ref(callbacks));
  const auto exchanges = [&] {
    int n = 0;
    for (const auto& r : identity.Requests()) n += r.target == "/connect/token";
    return n;
  };
  for (auto end = std::chrono::steady_clock::now() + 10s;
       exchanges() < 4 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  HonestBodyRounds(db.Port(), kinds, kAttackRounds, attacked, next_address);
  const int reached = exchanges();
  stop = true;
  for (auto& t : loops) t.join();

  std::printf(
      "\nstrangers' sign-ins (%d loops of login and a made-up code, each from its own address) "
      "against an identity service that answers the exchange after 3 s, %d web threads\n",
      kLoops, kThreads);
  const bool served = PrintHonestBodies(kinds, quiet, attacked);
  std::string statuses;
  for (const auto& [status, count] : callbacks)
    statuses += (statuses.empty() ? "" : ", ") + std::to_string(status) + ": " + std::to_string(count);
  std::printf("strangers' callbacks answered: %s; exchanges that reached the identity service: %d\n",
              statuses.c_str(), reached);
  return served;
}

// What uploads cost the server's memory: four 16 MiB uploads held at once
// at all but their last byte, then finished, over HTTP/1.1 and HTTP/2. A
// route that holds its body in memory (an anonymous route with a body limit
// of its own, on a server whose body budget fits them) beside the save
// upload, which writes its body to a file beside the save; the floor is the
// same connections with a ping. The figures are this process's resident
// set (the clients' bodies made before the first figure, and sent without
// a copy): its peak growth while they are held and what is left after.
bool UploadMemoryRows(const std::filesystem::path& root) {
  namespace test = halvern::relay::web::test;
  constexpr std::size_t kUploads = 4, kBytes = 16u << 20;
  std::filesystem::create_directories(root);
  halvern::bench::DbWebServer files(root, kThreads);
  std::vector<std::string> cookies;
  for (std::size_t i = 0; i < kUploads; ++i)
    cookies.push_back("Cookie: " + files.AnotherAdminCookie(int(i)) + "\r\n");
  // The same upload, its body held in memory.
  auto services = std::make_shared<WebServices>();
  auto routes = std::make_shared<RouteTable>();
  EndpointExtensions::MapPing(*routes);
  routes->Map("PUT", "/memory", Bind([]() { return Results::NoContent(); }))
      .AllowAnonymous()
      .WithRequestBodyLimit(kBytes);
  routes->Build(*services);
  auto app = std::make_shared<WebApplication>(services, routes, WebApplicationOptions{});
  ServerLimits limits;
  limits.threads = kThreads;
  limits.max_connections_per_address = limits.max_connections;
  limits.body_memory_budget = 4 * kUploads * kBytes;
  limits.body_budget_shares = {100, 100, 100, 100, 0};
  HttpServer memory({{"127.0.0.1", 0, false}}, limits, app);
  memory.SetHttp2Protocol(std::make_shared<Http2Protocol>());
  memory.Start();

  std::printf("\n%zu uploads of %zu MiB at once, held at all but their last byte, then finished\n", kUploads,
              kBytes >> 20);
  std::printf("%-40s %9s %16s %16s  %s\n", "upload", "protocol", "RSS peak growth", "RSS after", "answers");
  bool ok = true;
  struct Row {
    const char* name;
    bool floor, in_file;
  };
  const Row rows[] = {{"floor: GET /ping", true, false},
                      {"body in memory (PUT /memory)", false, false},
                      {"body in a file (PUT /api/save/WorldSave)", false, true}};
  for (const auto protocol : {test::Protocol::Http11, test::Protocol::Http2}) {
    for (const auto& row : rows) {
      const auto port = row.in_file ? files.Port() : memory.BoundPorts().at(0);
      // The clients' bodies made first, and sent from where they are.
      std::vector<test::HeldUpload::Options> options;
      for (std::size_t i = 0; i < kUploads; ++i)
        options.push_back(
            {protocol, "127.0.0." + std::to_string(2 + i), row.in_file ? "/api/save/WorldSave" : "/memory",
             row.in_file ? cookies[i] : std::string(), test::Pattern(kBytes, static_cast<unsigned>(i))});
      const double before = halvern::testsupport::ResidentMiB();
      std::atomic<bool> done{false};
      std::atomic<double> peak{before};
      std::thread watch([&] {
        while (!done) {
          peak = std::max(peak.load(), halvern::testsupport::ResidentMiB());
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      std::string answers;
      double after = 0;
      if (row.floor) {
        for (std::size_t i = 0; i < kUploads; ++i) {
          test::RawConnection c("127.0.0.1", port, "127.0.0." + std::to_string(2 + i));
          auto r = c.Request("GET", "/ping");
          answers += std::to_string(r ? r->status : 0) + " ";
        }
      } else {
        std::vector<std::unique_ptr<test::HeldUpload>> held;
        for (std::size_t i = 0; i < kUploads; ++i) {
          held.push_back(std::make_unique<test::HeldUpload>(port, std::move(options[i])));
          held.back()->SendAllButLast();
        }
        // What was sent is read by the server before it is finished.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (auto& upload : held) {
          const int status = upload->Finish(std::chrono::seconds(30));
          ok = ok && status == 204;
          answers += std::to_string(status) + " ";
        }
        done = true;
        watch.join();
        after = halvern::testsupport::ResidentMiB();  // the clients' bodies still held
      }
      if (!done) {
        done = true;
        watch.join();
        after = halvern::testsupport::ResidentMiB();
      }
      std::printf("%-40s %9s %12.1f MiB %12.1f MiB  %s\n", row.name, test::NameOf(protocol), peak - before,
                  after - before, answers.c_str());
    }
  }
  memory.Stop();
  return ok;
}

// Runs one row alone in a scratch folder of its own; the exit code.
int RowAlone(const char* name, const std::function<bool(const std::filesystem::path&)>& row) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("halvern-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
  const bool ok = row(root);
  std::filesystem::remove_all(root);
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--serve" && argc > 2) {
    // A profiler's server: what it needs to be asked is in argv[2].
    const auto root =
        std::filesystem::temp_directory_path() / ("halvern-serve-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    {
      halvern::bench::DbWebServer db(root, 1);
      std::ofstream(argv[2]) << db.Port() << " " << db.AdminCookie() << " " << root.string() << "\n";
      std::string line;
      while (std::getline(std::cin, line)) {
      }
    }
    std::filesystem::remove_all(root);
    return 0;
  }
  if (mode == "--cookies" && argc > 3) {
    // Sessions of administrators 1..N of the server whose folder is
    // argv[2] (its database and session key), one a line: for shapes run
    // against the shipped program (held_downloads.py), which signs no one
    // in without its identity service.
    halvern::bench::DbWebServer db(argv[2], 1);
    for (int n = 1; n <= std::atoi(argv[3]); ++n) std::printf("%s\n", db.AnotherAdminCookie(n).c_str());
    return 0;
  }
  if (mode == "--full-table-upload") return FullTableUploadRow() ? 0 : 1;
  if (mode == "--trickled-bodies") return RowAlone("trickle", TrickledBodiesRow);
  if (mode == "--slow-transfers") return RowAlone("slow", SlowTransferRows);
  if (mode == "--slow-identity") return RowAlone("identity", SlowIdentityRow);
  if (mode == "--answers") return RowAlone("answers", AnswerRows);
  if (mode == "--body-shares") return RowAlone("bodies", BodySharesRows);
  if (mode == "--upload-memory") return RowAlone("uploads", UploadMemoryRows);
  if (mode == "--upload-cpu") return RowAlone("upload-cpu", UploadCpuRows);
  if (mode == "--table-readers")
    return RowAlone("readers", [](const std::filesystem::path& root) {
      const bool table = TableReadersRow(root / "table");
      return FastThenTricklingRow(root / "trickling") && table;
    });
  if (mode == "--fast-then-trickling") return RowAlone("trickling", FastThenTricklingRow);
  if (mode == "--held-versions") return RowAlone("versions", HeldVersionsRow);
  if (mode == "--slow-uploads") return RowAlone("slow-uploads", SlowUploadsRow);
  if (mode == "--small-bodies")
    return RowAlone("bodies", [](const std::filesystem::path& root) {
      SmallBodyRow(root);
      return true;
    });
  if (mode == "--split-heads") {
    SplitHeadRow();
    return 0;
  }
  auto dir = std::filesystem::temp_directory_path() / ("halvern-bench-web-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "www");
  std::ofstream(dir / "www" / "ping") << "pong";

  // Our server: the ping route through the whole pipeline.
  auto server = halvern::bench::MakePingWebServer(kThreads);
  server->Start();
  const auto ours = server->BoundPorts().at(0);

  // nginx with one worker per wrk thread, logging off, the file from memory.
  const auto nginx_port = FreePort();
  halvern::bench::NginxPeer nginx(dir, kThreads, {"127.0.0.1:" + std::to_string(nginx_port)});
  const bool have_nginx = nginx.Started() && WaitListening(nginx_port);

  std::cout << "bench_web: wrk -t" << kThreads << " -c" << kConnections << " -d" << kDuration
            << " keep-alive, both servers with " << kThreads << " threads, " << kRounds
            << " rounds alternating the servers\n";
  const auto ours_url = "http://127.0.0.1:" + std::to_string(ours) + "/ping";
  const auto nginx_url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/ping";
  RunWrk(ours_url);  // warm-up: connections, thread caches, the allocator settled
  std::vector<WrkResult> mine_rounds, peer_rounds;
  std::uint64_t allocations = 0, syscalls = 0;
  const halvern::bench::SyscallCount syscall_count;  // of the server's threads, started by now
  double answered = 0, peer_answered = 0, cpu = 0, peer_cpu = 0;
  bool mine_ok = true;
  for (int round = 0; round < kRounds; ++round) {
    const auto cpu_before = halvern::bench::CpuSeconds();
    const auto syscalls_before = syscall_count.Read();
    mine_rounds.push_back(RunWrk(ours_url));
    syscalls += syscall_count.Read() - syscalls_before;
    cpu += halvern::bench::CpuSeconds() - cpu_before;
    allocations += mine_rounds.back().allocations;
    answered += mine_rounds.back().requests;
    mine_ok = mine_ok && mine_rounds.back().ok;
    if (!have_nginx) continue;
    const auto peer_cpu_before = halvern::bench::TreeCpuSeconds(nginx.Pid());
    peer_rounds.push_back(RunWrk(nginx_url));
    peer_cpu += halvern::bench::TreeCpuSeconds(nginx.Pid()) - peer_cpu_before;
    peer_answered += peer_rounds.back().requests;
  }
  std::printf("requests/s per round\n");
  for (int round = 0; round < kRounds; ++round) {
    std::printf("  round %d: ours %9.0f", round + 1, mine_rounds[round].requests_per_second);
    if (have_nginx) std::printf("   nginx %9.0f", peer_rounds[round].requests_per_second);
    std::printf("\n");
  }
  auto mine = Median(mine_rounds);
  mine.ok = mine_ok;
  const auto peer = Median(peer_rounds);
  std::printf("%-34s %14s %10s %10s\n", "server (median round)", "requests/s", "p50", "p99");
  std::printf("%-34s %14.0f %10s %10s\n", "halvern web host GET /ping", mine.requests_per_second,
              mine.p50.c_str(), mine.p99.c_str());
  if (have_nginx)
    std::printf("%-34s %14.0f %10s %10s\n", "nginx static file GET /ping", peer.requests_per_second,
                peer.p50.c_str(), peer.p99.c_str());
  else
    std::printf("nginx could not be started\n");
  if (have_nginx && peer.requests_per_second > 0)
    std::printf("ratio of medians: %.2f of nginx\n", mine.requests_per_second / peer.requests_per_second);
  if (answered > 0 && peer_answered > 0)
    std::printf("CPU per answered request: ours %.2f us, nginx %.2f us (ratio %.2f)\n", cpu / answered * 1e6,
                peer_cpu / peer_answered * 1e6, (peer_cpu / peer_answered) / (cpu / answered));
  if (answered > 0)
    std::printf("heap allocations per answered /ping: %.3f (%llu over %.0f requests)\n",
                static_cast<double>(allocations) / answered, static_cast<unsigned long long>(allocations),
                answered);
  if (answered > 0 && syscall_count.Available())
    std::printf("system calls per answered /ping: %.3f (%llu over %.0f requests, the process's threads)\n",
                static_cast<double>(syscalls) / answered, static_cast<unsigned long long>(syscalls),
                answered);
  else if (answered > 0)
    std::printf("system calls per answered /ping: not counted (%s)\n", syscall_count.Why().c_str());

  // Memory under connection churn: RSS after a warm-up and after each of two
  // runs of 100,000 short connections (one GET each), ours beside nginx's
  // master and workers over the same runs. Growth that the second run does
  // not repeat is the allocator settling, not memory kept per connection.
  {
    constexpr std::size_t kWarmUp = 10'000, kChurn = 100'000;
    const auto nginx_pid = have_nginx ? nginx.Pid() : pid_t{-1};
    halvern::bench::ShortConnections(ours, "/ping", kWarmUp, kThreads);
    if (have_nginx) halvern::bench::ShortConnections(nginx_port, "/ping", kWarmUp, kThreads);
    long ours_rss[3] = {halvern::bench::RssKiB()};
    long nginx_rss[3] = {have_nginx ? halvern::bench::TreeRssKiB(nginx_pid) : 0};
    std::size_t ours_ok = 0, nginx_ok = 0;
    for (int run = 1; run <= 2; ++run) {
      ours_ok += halvern::bench::ShortConnections(ours, "/ping", kChurn, kThreads);
      if (have_nginx) nginx_ok += halvern::bench::ShortConnections(nginx_port, "/ping", kChurn, kThreads);
      ours_rss[run] = halvern::bench::RssKiB();
      nginx_rss[run] = have_nginx ? halvern::bench::TreeRssKiB(nginx_pid) : 0;
    }
    std::printf("\nRSS in KiB before and after two runs of %zu short connections (after %zu to warm up)\n",
                kChurn, kWarmUp);
    std::printf("%-34s %9s %9s %9s %9s\n", "server", "before", "run 1", "run 2", "answered");
    std::printf("%-34s %9ld %9ld %9ld %9zu\n", "halvern web host (bench process)", ours_rss[0], ours_rss[1],
                ours_rss[2], ours_ok);
    if (have_nginx)
      std::printf("%-34s %9ld %9ld %9ld %9zu\n", "nginx (master and workers)", nginx_rss[0], nginx_rss[1],
                  nginx_rss[2], nginx_ok);
  }

  nginx.Stop();
  server->Stop();

  // Database-backed routes, beside the ping route of the same server.
  WrkResult ping2, status, users;
  {
    std::filesystem::create_directories(dir / "db");
    halvern::bench::DbWebServer db(dir / "db", kThreads);
    const auto base = "http://127.0.0.1:" + std::to_string(db.Port());
    ping2 = RunWrk(base + "/ping");
    status = RunWrk(base + "/api/setup/status");
    users = RunWrk(base + "/api/users/", "Cookie: " + db.AdminCookie());
  }
  std::printf("%-34s %14s %10s %10s %12s %12s\n", "full route table", "requests/s", "p50", "p99", "of /ping",
              "of nginx");
  for (const auto& [name, r] : {std::pair<const char*, const WrkResult&>{"GET /ping", ping2},
                                {"GET /api/setup/status", status},
                                {"GET /api/users/ (session)", users}}) {
    if (!r.ok) {
      std::printf("%-34s failed\n", name);
      continue;
    }
    std::printf("%-34s %14.0f %10s %10s %12.2f", name, r.requests_per_second, r.p50.c_str(), r.p99.c_str(),
                ping2.requests_per_second > 0 ? r.requests_per_second / ping2.requests_per_second : 0.0);
    if (peer.requests_per_second > 0)
      std::printf(" %12.4f\n", r.requests_per_second / peer.requests_per_second);
    else
      std::printf(" %12s\n", "-");
  }

  // Idle connections holding the table, and /ping beside them.
  {
    constexpr std::size_t kIdle = 10'000, kPings = 2'000;
    constexpr int kAddresses = 160;
    // Both ends of every connection live in this process.
    const auto budget = RaiseDescriptorLimit(2 * kIdle + 1'000);
    auto held = halvern::bench::MakePingWebServer(kThreads, ServerLimits{});
    held->Start();
    const auto port = held->BoundPorts().at(0);
    const auto floor = halvern::bench::MeasurePing(port, "127.0.0.250", kPings);
    const long rss_before = halvern::bench::RssKiB();
    const auto cpu_before = halvern::bench::CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    halvern::bench::IdleHold idle(port, kIdle, kAddresses);
    const double open_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto loaded = halvern::bench::MeasurePing(port, "127.0.0.250", kPings);
    const double cpu = halvern::bench::CpuSeconds() - cpu_before;
    std::printf(
        "\n%zu idle connections from %d addresses (opened in %.2f s; open-file limit %llu), "
        "server limits 4096 connections, 64 per address\n",
        idle.Opened(), kAddresses, open_s, static_cast<unsigned long long>(budget.limit));
    std::printf("%-34s %9s %9s %9s %9s %9s\n", "one-GET /ping connections", "answered", "failed", "p50 ms",
                "p99 ms", "max ms");
    for (const auto& [name, r] :
         {std::pair<const char*, const halvern::bench::PingLatency&>{"idle server", floor},
          {"beside the idle connections", loaded}})
      std::printf("%-34s %9zu %9zu %9.3f %9.3f %9.3f\n", name, r.answered, r.failed, r.p50_ms, r.p99_ms,
                  r.max_ms);
    std::printf(
        "idle connections closed by the server to make room: %zu of %zu; server connections open: %zu\n",
        idle.ClosedByServer(), idle.Opened(), held->OpenConnections());
    std::printf("bench process RSS %ld KiB before, %ld KiB holding them; CPU %.2f s (both ends)\n",
                rss_before, halvern::bench::RssKiB(), cpu);
    held->Stop();
  }

  const bool upload_ok = FullTableUploadRow();
  SplitHeadRow();
  // Unfinished bodies held by many connections: each row on a fresh server
  // of the whole route table whose save upload takes 32 MiB, so the 25 MB
  // upload passes its route and meets the budget alone.
  {
    constexpr std::size_t kHolders = 200, kDeclared = 25'000'000, kPart = 20u << 20;
    constexpr int kAddresses = 4;
    std::printf(
        "\n%zu connections from %d addresses, each the head of a %zu-byte request and %zu bytes of "
        "its body (body budget %llu bytes)\n",
        kHolders, kAddresses, kDeclared, kPart, static_cast<unsigned long long>(CallerLedger::kDefaultBytes));
    std::printf("%-44s %12s %12s  %s\n", "request", "RSS growth", "reserved",
                "answers (status: connections)");
    struct Row {
      const char* name;
      std::string method_target;
      bool signed_in;
      std::size_t part;
    };
    const Row rows[] = {
        {"floor: GET /ping, no body", "GET /ping", false, 0},
        {"anonymous POST /api/setup/verify-pin", "POST /api/setup/verify-pin", false, kPart},
        {"signed-in PUT /api/save/WorldSave", "PUT /api/save/WorldSave", true, kPart},
    };
    int index = 0;
    for (const auto& row : rows) {
      const auto root = dir / ("bodies-" + std::to_string(index++));
      std::filesystem::create_directories(root);
      halvern::bench::DbWebServer db(root, kThreads, {{"Web:Limits:MaxSaveUploadBytes", "33554432"}});
      std::string head = row.method_target + " HTTP/1.1\r\nHost: bench\r\n";
      if (row.signed_in) head += "Cookie: " + db.AdminCookie() + "\r\n";
      if (row.part > 0)
        head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n";
      head += "\r\n";
      const double before = halvern::testsupport::ResidentMiB();
      halvern::bench::UnfinishedBodies held(db.Port(), kHolders, kAddresses, head, row.part,
                                            std::chrono::seconds(60));
      // What was sent is read by the server before the figure is taken.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const double growth = halvern::testsupport::ResidentMiB() - before;
      std::string answers;
      for (const auto& [status, count] : held.Answers())
        answers += (answers.empty() ? "" : ", ") + std::to_string(status) + ": " + std::to_string(count);
      std::printf("%-44s %8.1f MiB %8.1f MiB  %s\n", row.name, growth,
                  static_cast<double>(db.BodyBytesReserved()) / (1024.0 * 1024.0), answers.c_str());
    }
    std::printf("(status 0: admitted, its body still arriving)\n");
  }

  const bool trickled_ok = TrickledBodiesRow(dir / "trickled");
  const bool shares_ok = BodySharesRows(dir / "shares");
  SmallBodyRow(dir / "small");
  const bool slow_ok = SlowTransferRows(dir / "slow");
  const bool identity_ok = SlowIdentityRow(dir / "identity");
  const bool answers_ok = AnswerRows(dir / "answers");
  const bool uploads_ok = UploadMemoryRows(dir / "uploads");
  const bool upload_cpu_ok = UploadCpuRows(dir / "upload-cpu");
  const bool readers_ok = TableReadersRow(dir / "readers");
  const bool trickling_ok = FastThenTricklingRow(dir / "trickling");
  // In a process of its own, whose open-file limit it lowers.
  std::fflush(stdout);
  const bool versions_ok =
      std::system((std::filesystem::read_symlink("/proc/self/exe").string() + " --held-versions").c_str()) ==
      0;
  const bool slow_uploads_ok = SlowUploadsRow(dir / "slow-uploads");
  std::filesystem::remove_all(dir);
  return mine.ok && ping2.ok && status.ok && users.ok && upload_ok && trickled_ok && shares_ok && slow_ok &&
                 identity_ok && answers_ok && uploads_ok && upload_cpu_ok && readers_ok && trickling_ok &&
                 versions_ok && slow_uploads_ok
             ? 0
             : 1;
}
