#include "halvern/server/network/NetworkMetrics.hpp"

#include <charconv>
#include <string>

namespace halvern::relay::server {

namespace {

std::string Num(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
std::string Num(std::int64_t v) { return std::to_string(v); }

}  // namespace

std::string NetworkMetricsWireSample::ToString() const {
  return "NetworkMetricsWireSample { InBytes = " + Num(InBytes) + ", OutBytes = " + Num(OutBytes) +
         ", InPackets = " + Num(InPackets) + ", OutPackets = " + Num(OutPackets) +
         ", PacketLoss = " + Num(PacketLoss) + ", PeerCount = " + Num(std::int64_t{PeerCount}) +
         ", EstimatedLinkInBytes = " + Num(EstimatedLinkInBytes()) +
         ", EstimatedLinkOutBytes = " + Num(EstimatedLinkOutBytes()) + " }";
}

std::string NetworkMetricsCodeEntry::ToString() const {
  return "NetworkMetricsCodeEntry { Code = " + Code + ", InBytes = " + Num(InBytes) +
         ", InMessages = " + Num(InMessages) + ", OutBytes = " + Num(OutBytes) +
         ", OutMessages = " + Num(OutMessages) + " }";
}

std::string NetworkMetricsComponentEntry::ToString() const {
  auto amp = Amplification();
  return "NetworkMetricsComponentEntry { Component = " + Component +
         ", ComponentId = " + Num(std::int64_t{ComponentId}) + ", InBytes = " + Num(InBytes) +
         ", InMessages = " + Num(InMessages) + ", OutBytes = " + Num(OutBytes) +
         ", OutMessages = " + Num(OutMessages) + ", Amplification = " + (amp ? Num(*amp) : std::string()) +
         " }";
}

std::string NetworkMetricsLoopSample::ToString() const {
  return "NetworkMetricsLoopSample { LoopTicks = " + Num(LoopTicks) + ", EcsUpdates = " + Num(EcsUpdates) +
         ", EcsMeanMs = " + Num(EcsMeanMs) + ", EcsP50Ms = " + Num(EcsP50Ms) +
         ", EcsP99Ms = " + Num(EcsP99Ms) + ", EcsMaxMs = " + Num(EcsMaxMs) +
         ", TickMeanMs = " + Num(TickMeanMs) + ", TickP50Ms = " + Num(TickP50Ms) +
         ", TickP99Ms = " + Num(TickP99Ms) + ", TickMaxMs = " + Num(TickMaxMs) +
         ", TickBusyPercent = " + Num(TickBusyPercent) + " }";
}

std::string NetworkMetricsSample::ToString() const {
  auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(Timestamp.time_since_epoch()).count();
  return "NetworkMetricsSample { Timestamp = " + Num(static_cast<std::int64_t>(secs)) +
         " ms, DurationSeconds = " + Num(DurationSeconds) + ", Wire = " + Wire.ToString() +
         ", Loop = " + Loop.ToString() + ", ByCode = NetworkMetricsCodeEntry[" +
         Num(static_cast<std::int64_t>(ByCode.size())) + "], ByComponent = NetworkMetricsComponentEntry[" +
         Num(static_cast<std::int64_t>(ByComponent.size())) + "] }";
}

}  // namespace halvern::relay::server
