#pragma once
// A game client's side of the relay protocol on the project's transport, for
// end-to-end tests and load runs: connect with a ticket, read the welcome,
// join areas, set active cells, send and receive custom events and any other
// relay message. Events arrive on the transport's threads (or, for a manual
// client, on the thread that drives its manager); the Wait* calls block the
// test thread until something matching arrives.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/CellId.hpp"
#include "halvern/api/NetSerializationExtensions.hpp"
#include "halvern/api/PlayerId.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/replication/ConnectionTicket.hpp"
#include "halvern/server/network/RelayProtocol.hpp"
#include "halvern/transport/NetManager.hpp"

namespace halvern::relay::testing {

using api::AreaId;
using api::CellId;
using api::PlayerId;
using server::PlayerIdMode;
using server::RelayEventTarget;
using server::RelayMessageCode;
using transport::DeliveryMethod;
using ConnectionTicket = api::multiplayer::ConnectionTicket;
using namespace std::chrono_literals;

struct WelcomePacket {
  ConnectionTicket ReconnectTicket;
  PlayerId Player;
  std::int32_t NextSequence = 0;
  std::vector<PlayerId> Others;
  std::vector<std::uint8_t> Bytes;
};

struct ClientMessage {
  std::uint16_t Code = 0;
  std::vector<std::uint8_t> Bytes;  // the whole message, code included
  DeliveryMethod Method = DeliveryMethod::ReliableOrdered;

  // A reader positioned after the code.
  transport::NetDataReader Reader() const {
    transport::NetDataReader r(Bytes);
    api::GetVarUShort(r);
    return r;
  }
};

struct ClientDisconnect {
  transport::DisconnectReason Reason = transport::DisconnectReason::ConnectionFailed;
  std::vector<std::uint8_t> Data;
};

class RelayTestClient {
 public:
  // record=false only counts received messages (load runs). manual starts
  // the transport in manual mode: someone else drives Manager() (a load
  // driver's pump, many clients to a thread).
  explicit RelayTestClient(bool record = true, bool manual = false)
      : record_(record), manager_(listener_, Settings(record)) {
    listener_.PeerConnectedEvent.Add([this](const transport::NetPeerPtr&) {
      std::lock_guard lock(mutex_);
      connected_ = true;
      changed_.notify_all();
    });
    listener_.PeerDisconnectedEvent.Add(
        [this](const transport::NetPeerPtr&, const transport::DisconnectInfo& info) {
          transport::NetDataReader data = info.AdditionalData;
          std::lock_guard lock(mutex_);
          connected_ = false;
          disconnect_ = ClientDisconnect{
              info.Reason, data.IsNull() ? std::vector<std::uint8_t>{} : data.GetRemainingBytes()};
          changed_.notify_all();
        });
    listener_.NetworkReceiveEvent.Add([this](const transport::NetPeerPtr&, transport::NetPacketReader& reader,
                                             std::uint8_t,
                                             DeliveryMethod method) { OnReceive(reader, method); });
    if (!manager_.Start(transport::kIPv4Any, transport::kIPv6Any, 0, manual))
      throw std::runtime_error("the test client could not start its transport");
  }
  ~RelayTestClient() { manager_.Stop(false); }
  RelayTestClient(const RelayTestClient&) = delete;
  RelayTestClient& operator=(const RelayTestClient&) = delete;

  // A load client (record=false) asks for its logic pass when it sends and
  // otherwise runs it every 15 ms, the transport's default (acks of what it
  // receives ride with that pass, or go at once when the server asks): a
  // thousand clients passing every 5 ms cost the load driver more cores
  // than the server they measure.
  static transport::NetSettings Settings(bool record = true) {
    transport::NetSettings s;
    s.UnsyncedEvents = true;
    s.AutoRecycle = true;
    s.IPv6Enabled = false;
    s.MtuDiscovery = false;
    s.MtuOverride = 1024;
    s.UpdateTime = record ? 5 : 15;
    return s;
  }

  static std::vector<std::uint8_t> ConnectPayload(const ConnectionTicket& ticket,
                                                  PlayerIdMode mode = PlayerIdMode::Auto,
                                                  PlayerId requested = {}) {
    server::RelayConnectionOptions options;
    options.Ticket = ticket;
    options.Mode = mode;
    options.Player = requested;
    transport::NetDataWriter w;
    options.Serialize(w);
    return w.CopyData();
  }

  void Connect(int port, const ConnectionTicket& ticket, PlayerIdMode mode = PlayerIdMode::Auto,
               PlayerId requested = {}) {
    ConnectRaw(port, ConnectPayload(ticket, mode, requested));
  }
  void ConnectRaw(int port, std::span<const std::uint8_t> payload) {
    {
      std::lock_guard lock(mutex_);
      disconnect_.reset();
      welcome_.reset();
      connected_ = false;
    }
    peer_ = manager_.Connect("127.0.0.1", port, payload);
  }

  std::optional<WelcomePacket> WaitWelcome(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return welcome_.has_value() || disconnect_.has_value(); });
    return welcome_;
  }
  // WaitWelcome, throwing when none came; the message says whether the
  // server disconnected the client first (its reason and data) or nothing
  // arrived in time, so that a failed join in a log says which.
  WelcomePacket RequireWelcome(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return welcome_.has_value() || disconnect_.has_value(); });
    if (welcome_) return *welcome_;
    if (!disconnect_)
      throw std::runtime_error("no welcome within " + std::to_string(timeout.count()) + " ms");
    std::string what = "no welcome: disconnected (" + std::string(transport::ToString(disconnect_->Reason)) +
                       ", " + std::to_string(disconnect_->Data.size()) + " data bytes";
    for (std::size_t i = 0; i < disconnect_->Data.size() && i < 8; ++i)
      what += (i == 0 ? ": " : " ") + std::to_string(disconnect_->Data[i]);
    throw std::runtime_error(what + ")");
  }
  std::optional<ClientDisconnect> WaitDisconnect(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return disconnect_.has_value(); });
    return disconnect_;
  }
  bool IsConnected() {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  PlayerId Player() {
    std::lock_guard lock(mutex_);
    return welcome_ ? welcome_->Player : PlayerId{};
  }

  // The first not yet taken message with the code (and matching pred), taken
  // out of the queue; none when none arrives in time.
  std::optional<ClientMessage> WaitMessage(std::uint16_t code, std::chrono::milliseconds timeout = 5s,
                                           const std::function<bool(const ClientMessage&)>& pred = {}) {
    std::unique_lock lock(mutex_);
    std::optional<ClientMessage> found;
    changed_.wait_for(lock, timeout, [&] {
      auto it = std::find_if(messages_.begin(), messages_.end(),
                             [&](const ClientMessage& m) { return m.Code == code && (!pred || pred(m)); });
      if (it == messages_.end()) return false;
      found = std::move(*it);
      messages_.erase(it);
      return true;
    });
    return found;
  }
  template <class E>
  std::optional<ClientMessage> WaitMessage(E code, std::chrono::milliseconds timeout = 5s) {
    return WaitMessage(static_cast<std::uint16_t>(code), timeout);
  }
  // True when no message with the code arrives within the time.
  bool NoMessage(std::uint16_t code, std::chrono::milliseconds within = 150ms) {
    return !WaitMessage(code, within).has_value();
  }
  std::vector<ClientMessage> TakeMessages() {
    std::lock_guard lock(mutex_);
    std::vector<ClientMessage> out(messages_.begin(), messages_.end());
    messages_.clear();
    return out;
  }
  std::int64_t ReceivedCount() const { return received_.load(); }

  void Send(const transport::NetDataWriter& writer, DeliveryMethod method = DeliveryMethod::ReliableOrdered) {
    if (!peer_) return;
    peer_->Send(writer.AsSpan(), method);
    if (record_) return;
    manager_.TriggerUpdate();
    if (OnQueued) OnQueued();
  }
  void JoinArea(const AreaId& area) { JoinArea(area, Player()); }
  void JoinArea(const AreaId& area, PlayerId as) {
    auto w = Packet(RelayMessageCode::RequestAreaEvent);
    as.Serialize(w);
    w.Put(std::uint8_t{1});
    area.Serialize(w);
    Send(w);
  }
  void LeaveArea() {
    auto w = Packet(RelayMessageCode::RequestAreaEvent);
    Player().Serialize(w);
    w.Put(std::uint8_t{0});
    Send(w);
  }
  void SetActiveCells(std::span<const CellId> cells) {
    auto w = Packet(RelayMessageCode::RequestSetActiveCellsEvent);
    Player().Serialize(w);
    api::PutArray<CellId>(w, cells);
    Send(w);
  }
  // A custom event: code (13 and up), the sender and target header, the payload.
  void SendCustomEvent(std::uint16_t code, RelayEventTarget target, std::span<const std::uint8_t> payload,
                       DeliveryMethod method = DeliveryMethod::ReliableOrdered,
                       std::optional<PlayerId> sender = {}) {
    transport::NetDataWriter w(true, 64);
    api::PutVarUShort(w, code);
    sender.value_or(Player()).Serialize(w);
    w.Put(static_cast<std::uint8_t>(target));
    w.Put(payload);
    Send(w, method);
  }
  // Closes the connection itself (the server sees RemoteConnectionClose).
  void Close() {
    if (peer_) manager_.DisconnectPeer(peer_);
  }

  transport::NetManager& Manager() { return manager_; }

  // Called after a load client (record=false) queued a message and asked
  // for its pass: the driver of a manual client learns that it has work.
  // Set before traffic starts.
  std::function<void()> OnQueued;
  // Called on the transport's receive thread (or a manual client's driving
  // thread) with every message received
  // (load runs read their own stamps from it); set before traffic starts.
  std::function<void(std::span<const std::uint8_t>)> OnMessage;

 private:
  static transport::NetDataWriter Packet(RelayMessageCode code) {
    transport::NetDataWriter w(true, 64);
    api::PutVarUShort(w, static_cast<std::uint16_t>(code));
    return w;
  }

  void OnReceive(transport::NetPacketReader& reader, DeliveryMethod method) {
    received_.fetch_add(1, std::memory_order_relaxed);
    if (OnMessage) OnMessage(reader.Remaining());
    if (!record_ && welcome_seen_.load(std::memory_order_acquire)) return;
    ClientMessage m;
    m.Bytes = reader.GetRemainingBytes();
    m.Method = method;
    transport::NetDataReader r(m.Bytes);
    m.Code = api::GetVarUShort(r);
    std::lock_guard lock(mutex_);
    if (m.Code == static_cast<std::uint16_t>(RelayMessageCode::HandshakeConnected)) {
      WelcomePacket w;
      w.Bytes = m.Bytes;
      if (r.GetUShort() == 16) r.GetBytes(w.ReconnectTicket.Bytes);
      w.Player = PlayerId::Deserialize(r);
      w.NextSequence = r.GetInt();
      const std::int32_t others = r.GetInt();
      for (std::int32_t i = 0; i < others; ++i) w.Others.push_back(PlayerId::Deserialize(r));
      welcome_ = std::move(w);
      welcome_seen_ = true;
    }
    if (record_) messages_.push_back(std::move(m));
    changed_.notify_all();
  }

  bool record_;
  transport::EventBasedNetListener listener_;
  transport::NetManager manager_;
  transport::NetPeerPtr peer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  std::optional<ClientDisconnect> disconnect_;
  std::optional<WelcomePacket> welcome_;
  std::atomic<bool> welcome_seen_{false};
  std::deque<ClientMessage> messages_;
  std::atomic<std::int64_t> received_{0};
};

}  // namespace halvern::relay::testing
