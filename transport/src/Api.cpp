// The public classes, forwarding to the core.
#include "ManagerCore.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::transport {

using detail::ManagerCore;

// ---------------------------------------------------------------- NetPeer

NetPeer::NetPeer(const std::shared_ptr<ManagerCore>& core, int id, const NetEndPoint& end_point)
    : core_(core),
      manager_(&core->owner),
      id_(id),
      end_point_(end_point),
      state_(std::make_unique<detail::PeerState>()) {}

// Defined here and not in the header, which only forward-declares PeerState: the unique_ptr that
// owns the state needs the complete type to destroy it.
NetPeer::~NetPeer() = default;

NetManager& NetPeer::Manager() const noexcept { return *manager_; }
// Read without the peer's mutex. The value can change right after the load, so a caller that sees
// Connected must still expect a later send to be dropped.
ConnectionState NetPeer::State() const noexcept { return state_->state.load(std::memory_order_acquire); }
// Unlike the atomic state, the connection number and connect time are plain fields guarded by the
// peer's mutex, so both getters lock it.
std::uint8_t NetPeer::ConnectionNumber() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->connection_number;
}
std::int64_t NetPeer::ConnectTime() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->connect_time;
}
int NetPeer::Mtu() const noexcept { return state_->mtu.load(std::memory_order_relaxed); }
// The smoothed time is kept in microseconds and the division truncates: 45900 us gives 45 ms, and
// anything under 1000 us gives 0.
int NetPeer::RoundTripTime() const noexcept {
  return static_cast<int>(state_->srtt_us.load(std::memory_order_relaxed) / 1000);
}
// Halves the already truncated milliseconds, so a round trip of 45 ms gives 22.
int NetPeer::Ping() const noexcept { return RoundTripTime() / 2; }
// A peer can outlive its manager. While the core exists its clock is used, afterwards the plain
// microsecond clock, so the call still works and the result keeps growing.
std::int64_t NetPeer::TimeSinceLastPacket() const noexcept {
  auto core = core_.lock();
  std::int64_t now = core ? core->Now() : detail::NowUs();
  return (now - state_->last_received_us.load(std::memory_order_relaxed)) / 1000;
}

void NetPeer::Send(const NetDataWriter& writer, DeliveryMethod method) { Send(writer.AsSpan(), 0, method); }
void NetPeer::Send(const NetDataWriter& writer, std::uint8_t channel, DeliveryMethod method) {
  Send(writer.AsSpan(), channel, method);
}
void NetPeer::Send(std::span<const std::uint8_t> data, DeliveryMethod method) { Send(data, 0, method); }
// The other Send overloads end up here, and this one passes on to SendInternal, so argument checks
// and the test for a living manager are in one place.
void NetPeer::Send(std::span<const std::uint8_t> data, std::uint8_t channel, DeliveryMethod method) {
  SendInternal(data.data(), 0, static_cast<int>(data.size()), channel, method);
}
// Bad arguments throw even when the manager is already gone, because they are checked before the
// core is looked up. A null pointer is accepted only with length 0.
void NetPeer::SendInternal(const std::uint8_t* data, int start, int length, std::uint8_t channel,
                           DeliveryMethod method) {
  if (start < 0) throw ArgumentOutOfRangeException("start");
  if (length < 0) throw ArgumentOutOfRangeException("length");
  if (length > 0 && data == nullptr) throw ArgumentNullException("data");
  // The locked pointer keeps the core alive until the call returns, even if the manager is
  // destroyed on another thread meanwhile. With no core left the message is dropped silently.
  auto core = core_.lock();
  if (!core) return;
  // No offset is added to a null pointer; an empty message passes it on unchanged and start is
  // then ignored.
  core->Send(*this, data ? data + start : data, length, channel, method);
}

// The span type is spelled out to select the span overload, which sends a disconnect without data.
void NetPeer::Disconnect() { Disconnect(std::span<const std::uint8_t>{}); }
void NetPeer::Disconnect(const NetDataWriter& writer) { Disconnect(writer.AsSpan()); }
// A graceful shutdown whose result is discarded, so disconnecting a peer that is already shutting
// down has no visible effect here.
void NetPeer::Disconnect(std::span<const std::uint8_t> data) {
  Shutdown(data.data(), 0, static_cast<int>(data.size()), false);
}

// Returns None once the manager is gone. With length 0 the core gets an empty span, whatever data
// and start were.
ShutdownResult NetPeer::Shutdown(const std::uint8_t* data, int start, int length, bool force) {
  if (start < 0) throw ArgumentOutOfRangeException("start");
  if (length < 0) throw ArgumentOutOfRangeException("length");
  if (length > 0 && data == nullptr) throw ArgumentNullException("data");
  auto core = core_.lock();
  if (!core) return ShutdownResult::None;
  std::span<const std::uint8_t> bytes;
  if (length > 0) bytes = std::span<const std::uint8_t>(data + start, static_cast<std::size_t>(length));
  // The core takes a shared pointer, so the peer must be owned by one; shared_from_this throws
  // otherwise.
  return core->Shutdown(shared_from_this(), bytes, force);
}

int NetPeer::GetPacketsCountInReliableQueue(std::uint8_t channel, bool ordered) const {
  std::lock_guard lock(state_->mutex);
  // Each channel number owns four consecutive slots, one per channelled method, and the method's
  // value is the offset. Channel 2 ordered is 2 * 4 + 2 = 10, unordered is 8. Delivery gets the
  // channel number back by dividing the id by 4.
  std::size_t index =
      static_cast<std::size_t>(channel) * 4 +
      static_cast<std::size_t>(ordered ? DeliveryMethod::ReliableOrdered : DeliveryMethod::ReliableUnordered);
  // A channel number out of range, or a slot whose channel does not exist, counts as zero messages
  // rather than an error.
  if (index >= state_->channels.size() || !state_->channels[index]) return 0;
  const auto& ch = *state_->channels[index];
  // Messages still waiting plus the sequence numbers between the window start and the next one to
  // use. With 3 queued, local_seq 12 and window start 7 the result is 3 + 5 = 8.
  return static_cast<int>(ch.queue.Size()) + detail::SeqDiff(ch.local_seq, ch.local_window_start);
}

// ---------------------------------------------------------------- ConnectionRequest

ConnectionRequest::ConnectionRequest(const std::shared_ptr<ManagerCore>& core, const NetEndPoint& remote,
                                     std::int64_t connect_time, std::uint8_t connection_number,
                                     std::span<const std::uint8_t> payload)
    : core_(core),
      remote_(remote),
      connect_time_(connect_time),
      connection_number_(connection_number),
      payload_(payload.begin(), payload.end()) {
  // Reads from the request's own copy of the packet, not from the caller's span, and starts past
  // the request header so that the application sees only its connection data.
  data_reader_.SetSource(payload_.data(), detail::kConnectRequestHeaderSize,
                         static_cast<int>(payload_.size()));
}

// Gives a null peer when the manager no longer exists, so the result needs a check.
NetPeerPtr ConnectionRequest::Accept() {
  auto core = core_.lock();
  if (!core) return nullptr;
  return core->Accept(*this);
}

void ConnectionRequest::Reject(std::span<const std::uint8_t> data) {
  auto core = core_.lock();
  if (!core) return;
  core->Reject(*this, data);
}

void ConnectionRequest::Reject(const std::uint8_t* data, int start, int length) {
  if (start < 0) throw ArgumentOutOfRangeException("start");
  if (length < 0) throw ArgumentOutOfRangeException("length");
  if (length > 0 && data == nullptr) throw ArgumentNullException("data");
  std::span<const std::uint8_t> bytes;
  if (length > 0) bytes = std::span<const std::uint8_t>(data + start, static_cast<std::size_t>(length));
  Reject(bytes);
}

// ---------------------------------------------------------------- NetManager

NetManager::NetManager(EventBasedNetListener& listener, NetSettings settings)
    : core_(std::make_shared<ManagerCore>(*this, listener, settings)) {}

// Stops the core, with disconnect messages, while this object is still whole: the core was built
// with a reference to it, and a caller holding a locked pointer can keep the core alive a little
// longer.
NetManager::~NetManager() { core_->Stop(true); }

// The settings object the core itself reads, so a change through this reference reaches the core
// directly.
NetSettings& NetManager::Settings() noexcept { return core_->settings; }
const NetSettings& NetManager::Settings() const noexcept { return core_->settings; }
const NetStatistics& NetManager::Statistics() const noexcept { return core_->statistics; }

bool NetManager::Start(std::string_view address_ipv4, std::string_view address_ipv6, int port,
                       bool manual_mode) {
  return core_->Start(address_ipv4, address_ipv6, port, manual_mode);
}
int NetManager::ManualReceive() { return core_->ManualReceive(); }
std::int64_t NetManager::ManualUpdate() { return core_->ManualUpdate(); }
std::array<int, 2> NetManager::Sockets() const noexcept { return core_->Sockets(); }
void NetManager::Stop(bool send_disconnect_messages) { core_->Stop(send_disconnect_messages); }
bool NetManager::IsRunning() const noexcept { return core_->IsRunning(); }
int NetManager::LocalPort() const noexcept { return core_->LocalPort(); }

NetPeerPtr NetManager::Connect(std::string_view address, int port, const NetDataWriter& connection_data) {
  return Connect(address, port, connection_data.AsSpan());
}
NetPeerPtr NetManager::Connect(std::string_view address, int port,
                               std::span<const std::uint8_t> connection_data) {
  // The port is checked before the address, and 0 passes. An address that cannot be parsed throws
  // instead of giving a null peer.
  if (port < 0 || port > 65535) throw ArgumentOutOfRangeException("port");
  auto target = NetEndPoint::Parse(address, port);
  if (!target) throw ArgumentException("Not an IP address: " + std::string(address), "address");
  return Connect(*target, connection_data);
}
NetPeerPtr NetManager::Connect(const NetEndPoint& target, std::span<const std::uint8_t> connection_data) {
  return core_->Connect(target, connection_data);
}

void NetManager::PollEvents(int max_events) { core_->PollEvents(max_events); }
void NetManager::TriggerUpdate() noexcept { core_->TriggerUpdate(); }

NetPeerPtr NetManager::FirstPeer() const { return core_->FirstPeer(); }
void NetManager::ForEachPeer(const std::function<void(const NetPeerPtr&)>& action) const {
  core_->ForEachPeer(action);
}
void NetManager::SendToPeers(std::span<const NetPeerPtr> peers, std::span<const std::uint8_t> data,
                             DeliveryMethod method) {
  SendToPeers(peers, data, 0, method);
}
void NetManager::SendToPeers(std::span<const NetPeerPtr> peers, std::span<const std::uint8_t> data,
                             std::uint8_t channel, DeliveryMethod method) {
  core_->SendMany(peers, data.data(), static_cast<int>(data.size()), channel, method);
}
// Batches have no channel parameter; they go out on channel 0.
void NetManager::SendBatchToPeers(std::span<const NetPeerPtr> peers, std::span<const BatchedMessage> messages,
                                  DeliveryMethod method) {
  core_->SendBatch(peers, messages, 0, method);
}
void NetManager::GetPeersNonAlloc(std::vector<NetPeerPtr>& peers, ConnectionState state) const {
  core_->GetPeers(peers, state);
}
NetPeerPtr NetManager::GetPeerById(int id) const { return core_->GetPeerById(id); }
int NetManager::ConnectedPeersCount() const noexcept { return core_->ConnectedPeersCount(); }
std::int64_t NetManager::ReceiveBufferBytes() const noexcept { return core_->ReceiveBufferBytes(); }

void NetManager::DisconnectPeer(const NetPeerPtr& peer) { DisconnectPeer(peer, {}); }
void NetManager::DisconnectPeer(const NetPeerPtr& peer, std::span<const std::uint8_t> data) {
  // A null peer is ignored. The manager owns its core, so it calls it directly instead of going
  // through the peer's weak pointer.
  if (!peer) return;
  core_->Shutdown(peer, data, false);
}
// Forgets the peer without sending it a disconnect packet, so no data can be given.
void NetManager::DisconnectPeerForce(const NetPeerPtr& peer) {
  if (!peer) return;
  core_->Shutdown(peer, {}, true);
}
// Collects the peers first and then shuts them down, so the loop runs over its own list of shared
// pointers while the core's set of peers may change. Any also matches peers already shutting down;
// for those the call returns None.
void NetManager::DisconnectAll() {
  std::vector<NetPeerPtr> peers;
  core_->GetPeers(peers, ConnectionState::Any);
  for (auto& p : peers) core_->Shutdown(p, {}, false);
}

}  // namespace halvern::transport
