#pragma once
// One address's HTTP/2 connections (cleartext, by prior knowledge), each
// with streams whose bodies trickle: the head of a POST to `path` that
// declares `declared` bytes, one byte of its body, then one byte a stream
// every `every`; a connection the server closes is opened again with new
// streams at the next round. Runs on its own thread until destroyed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/RawHttp2.hpp"

namespace halvern::bench {

class TrickledStreams {
 public:
  TrickledStreams(std::uint16_t port, std::string source, int connections, int streams, std::string path,
                  std::size_t declared, std::chrono::milliseconds every)
      : port_(port),
        source_(std::move(source)),
        streams_(streams),
        path_(std::move(path)),
        declared_(declared),
        every_(every),
        peers_(static_cast<std::size_t>(connections)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~TrickledStreams() {
    stop_ = true;
    thread_.join();
  }
  TrickledStreams(const TrickledStreams&) = delete;
  TrickledStreams& operator=(const TrickledStreams&) = delete;

  // Connections opened in all, and the rounds that sent to all of them.
  std::size_t Opened() const { return opened_.load(); }
  std::size_t Rounds() const { return rounds_.load(); }

 private:
  struct Peer {
    std::unique_ptr<relay::web::test::h2::RawH2> connection;
    std::vector<std::uint32_t> ids;
  };

  void Open(Peer& peer) {
    namespace h2 = relay::web::test::h2;
    peer.connection = std::make_unique<h2::RawH2>(port_, std::string(), source_);
    peer.ids.clear();
    const auto block = h2::Block({{":method", "POST"},
                                  {":scheme", "http"},
                                  {":path", path_},
                                  {":authority", "bench"},
                                  {"content-type", "application/json"},
                                  {"content-length", std::to_string(declared_)}});
    for (int i = 0; i < streams_; ++i) {
      const auto id = static_cast<std::uint32_t>(2 * i + 1);
      peer.connection->Headers(id, block, false);
      peer.connection->Send(h2::FrameBytes(h2::kData, 0, id, "{"));
      peer.ids.push_back(id);
    }
    ++opened_;
  }

  void Run() {
    namespace h2 = relay::web::test::h2;
    using namespace std::chrono_literals;
    while (!stop_) {
      const auto began = std::chrono::steady_clock::now();
      for (auto& peer : peers_) {
        if (stop_) return;
        if (!peer.connection || peer.connection->closed()) {
          Open(peer);
          continue;
        }
        for (auto id : peer.ids) peer.connection->Send(h2::FrameBytes(h2::kData, 0, id, " "));
      }
      ++rounds_;
      // What the server sends is read (and dropped) while the round waits.
      while (!stop_ && std::chrono::steady_clock::now() - began < every_)
        for (auto& peer : peers_)
          while (peer.connection && peer.connection->Next(1ms)) {
          }
    }
  }

  const std::uint16_t port_;
  const std::string source_;
  const int streams_;
  const std::string path_;
  const std::size_t declared_;
  const std::chrono::milliseconds every_;
  std::vector<Peer> peers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0}, rounds_{0};
  std::thread thread_;
};

}  // namespace halvern::bench
