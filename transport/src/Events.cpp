// Events: raised at once on the library's threads (unsynced) or queued for
// PollEvents on the application's.
#include <iterator>

#include "HandlerErrors.hpp"
#include "ManagerCore.hpp"

namespace halvern::transport::detail {

// Raises the listener event that fits ev, then lets go of what it held. An exception from a
// handler is caught and reported here, so the events behind it in the batch are still raised.
void ManagerCore::Dispatch(NetEvent& ev) {
  try {
    switch (ev.type) {
      case NetEvent::Type::Request:
        listener.ConnectionRequestEvent.Raise(ev.request);
        break;
      case NetEvent::Type::Connect:
        listener.PeerConnectedEvent.Raise(ev.peer);
        break;
      case NetEvent::Type::Disconnect: {
        DisconnectInfo info;
        info.Reason = ev.reason;
        info.SocketErrorCode = ev.socket_error;
        if (ev.packet) info.AdditionalData.SetSource(ev.packet->Bytes(), ev.offset, ev.packet->size);
        listener.PeerDisconnectedEvent.Raise(ev.peer, info);
        break;
      }
      case NetEvent::Type::Receive: {
        // Gives back the bytes counted when the message was queued, before the handler runs. In
        // queued mode the packet is set by now, because Emit has copied raw bytes into one.
        if (!settings.UnsyncedEvents) ev.peer->state_->queued_bytes.fetch_sub(ev.packet->size);
        NetPacketReader reader = ev.packet ? NetPacketReader(ev.packet->Bytes(), ev.offset, ev.packet->size)
                                           : NetPacketReader(ev.raw, ev.offset, ev.raw_size);
        listener.NetworkReceiveEvent.Raise(ev.peer, reader, ev.channel, ev.method);
        break;
      }
    }
  } catch (const std::exception& e) {
    ReportHandlerError(&e);
  } catch (...) {
    ReportHandlerError(nullptr);
  }
  // Released per event, as the polled batch itself is cleared after its last event.
  ev.packet.reset();
  ev.raw = nullptr;
  ev.peer.reset();
  ev.request.reset();
}

// Hands over the events a thread has gathered, in their order. It must run before the next
// receive, since raw events point into the receive buffer.
void ManagerCore::Emit(ThreadContext& ctx) {
  if (ctx.events.empty()) return;
  if (settings.UnsyncedEvents) {
    for (auto& ev : ctx.events) Dispatch(ev);
  } else {
    for (auto& ev : ctx.events) {
      if (ev.raw) {  // the receive buffer is about to be reused
        ev.packet = pool.Copy(ev.raw, ev.raw_size);
        ev.raw = nullptr;
      }
    }
    // Taken after the copies, so that the lock is held for the moves alone.
    std::lock_guard lock(events_mutex_);
    for (auto& ev : ctx.events) events_.push_back(std::move(ev));
  }
  ctx.events.clear();
}

// Unlike Emit it copies no raw bytes, so pass events without them.
void ManagerCore::EmitOne(NetEvent&& ev) {
  if (settings.UnsyncedEvents) {
    Dispatch(ev);
  } else {
    std::lock_guard lock(events_mutex_);
    events_.push_back(std::move(ev));
  }
}

void ManagerCore::PushDisconnect(ThreadContext& ctx, const NetPeerPtr& peer, DisconnectReason reason,
                                 PacketPtr data, int data_offset, int socket_error) {
  NetEvent ev;
  ev.type = NetEvent::Type::Disconnect;
  ev.peer = peer;
  ev.reason = reason;
  ev.packet = std::move(data);
  ev.offset = data_offset;
  ev.socket_error = socket_error;
  ctx.events.push_back(std::move(ev));
}

// A max_events of zero or less takes the whole queue. With 5 queued and a limit of 2, two are
// moved out in order and three wait for a later poll.
void ManagerCore::PollEvents(int max_events) {
  if (settings.UnsyncedEvents) return;
  // A handler that polls again, or a second thread polling at once, gets
  // nothing: the batch being dispatched is still in use.
  if (polling_active_.exchange(true, std::memory_order_acquire)) return;
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false, std::memory_order_release); }
  } reset{polling_active_};
  {
    std::lock_guard lock(events_mutex_);
    if (events_.empty()) return;
    if (max_events <= 0 || static_cast<std::size_t>(max_events) >= events_.size()) {
      polling_.swap(events_);
    } else {
      auto end = events_.begin() + max_events;
      std::move(events_.begin(), end, std::back_inserter(polling_));
      events_.erase(events_.begin(), end);
    }
  }
  // Runs without events_mutex_ held, so handlers may queue further events.
  for (auto& ev : polling_) Dispatch(ev);
  polling_.clear();
}

}  // namespace halvern::transport::detail
