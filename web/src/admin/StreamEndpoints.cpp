/*
 * Serves the network metrics and the server log to the admin panel, as a one-time history or as a
 * live event stream. A stream handler sets the headers and leaves a callback on the response;
 * given the writer, the callback sends the history and then hands over to RunSubscription. From
 * there an EventFeed carries new items from the subscription's queue to the writer, each turned
 * into JSON by EventText. A stream ends when the client goes away or when its queue finishes.
 */
#include "AdminSupport.hpp"
#include "EventFeed.hpp"
#include "halvern/server/logging/AdminPanelLogBuffer.hpp"
#include "halvern/server/network/NetworkMetrics.hpp"
#include "halvern/web/admin/AdminEndpoints.hpp"
#include "halvern/web/binding/Binder.hpp"

namespace halvern::relay::web {
namespace {

using server::AdminPanelLogBuffer;
using server::NetworkMetricsCollector;

// The clock's own unit is converted to database ticks before the epoch is added, since the sum
// only makes sense in one unit.
std::int64_t UtcTicks(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<DbTicks>(t.time_since_epoch()).count() + json::kUnixEpochTicks;
}

// The link estimates and each component's amplification are computed by calls on the sample, so
// the record holds plain results.
web::NetworkMetricsSample ToRecord(const server::NetworkMetricsSample& s) {
  web::NetworkMetricsSample r;
  r.Timestamp = json::DateTimeOffset{UtcTicks(s.Timestamp), 0};
  r.DurationSeconds = s.DurationSeconds;
  r.Wire.InBytes = s.Wire.InBytes;
  r.Wire.OutBytes = s.Wire.OutBytes;
  r.Wire.InPackets = s.Wire.InPackets;
  r.Wire.OutPackets = s.Wire.OutPackets;
  r.Wire.PacketLoss = s.Wire.PacketLoss;
  r.Wire.PeerCount = s.Wire.PeerCount;
  r.Wire.EstimatedLinkInBytes = s.Wire.EstimatedLinkInBytes();
  r.Wire.EstimatedLinkOutBytes = s.Wire.EstimatedLinkOutBytes();
  const auto& l = s.Loop;
  // Filled by position: the values must stay in the order in which the record declares its fields,
  // or figures would silently change places.
  r.Loop = web::NetworkMetricsLoopSample{l.LoopTicks, l.EcsUpdates, l.EcsMeanMs,      l.EcsP50Ms,
                                         l.EcsP99Ms,  l.EcsMaxMs,   l.TickMeanMs,     l.TickP50Ms,
                                         l.TickP99Ms, l.TickMaxMs,  l.TickBusyPercent};
  for (const auto& c : s.ByCode)
    r.ByCode.push_back(
        web::NetworkMetricsCodeEntry{c.Code, c.InBytes, c.InMessages, c.OutBytes, c.OutMessages});
  for (const auto& c : s.ByComponent)
    r.ByComponent.push_back(web::NetworkMetricsComponentEntry{
        c.Component, c.ComponentId, c.InBytes, c.InMessages, c.OutBytes, c.OutMessages, c.Amplification()});
  return r;
}

// An overload of the metrics conversion above; EventText picks between them by the type of its
// item.
web::LogEntry ToRecord(const server::LogEntry& e) {
  web::LogEntry r;
  // The offset's count is divided by 60 and then narrowed to 16 bits: 7200 becomes 120, and -12600
  // becomes -210.
  r.Timestamp = json::DateTimeOffset{UtcTicks(e.Timestamp.Time),
                                     static_cast<std::int16_t>(e.Timestamp.Offset.count() / 60)};
  r.Level = e.Level;
  r.Message = e.Message;
  r.Exception = e.Exception;
  r.SourceContext = e.SourceContext;
  return r;
}

// One event: a single data line of the record's JSON in its declared names.
template <class T>
std::string EventText(const T& item) {
  // The blank line ends the event; without it a browser would keep waiting and join the next data
  // line to this one.
  return "data: " + WriteContractJson(ToRecord(item)) + "\n\n";
}

void SetStreamHeaders(HttpResponse& response, bool no_proxy_buffering) {
  response.status = 200;
  response.headers.Set("Content-Type", "text/event-stream");
  response.headers.Set("Cache-Control", "no-cache");
  response.headers.Set("Connection", "keep-alive");
  // Tells an nginx proxy in front of the server to pass events on at once instead of collecting
  // them.
  if (no_proxy_buffering) response.headers.Set("X-Accel-Buffering", "no");
}

// Ties a subscription to the request: the feed runs until the client goes
// away (then the subscription is removed) or the queue completes.
template <class Source, class Item>
void RunSubscription(const std::shared_ptr<Source>& source, const std::shared_ptr<AbortSignal>& aborted,
                     const std::shared_ptr<IStreamWriter>& writer,
                     std::function<void(const native::Guid&)> on_end,
                     std::function<void(const native::Guid&)> on_cancel) {
  auto subscription = source->Subscribe();
  const auto id = subscription.Id;
  // Holds the id of the abort registration. The completion callback is built before that id
  // exists, so both share this cell; 0 means there is nothing to remove yet.
  auto token = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto feed = std::make_shared<admin::EventFeed<Item>>(
      writer, subscription.Reader, [](const Item& item) { return EventText(item); },
      [on_end, id, aborted, token] {
        // Ended on the server side: the subscription is gone already.
        if (on_end) on_end(id);
        if (auto t = token->load()) aborted->Remove(t);
      });
  feed->Start();
  // This callback owns the feed: the queue's hook holds only a weak reference, so without it the
  // feed would be destroyed when this function returns. Detach comes before Unsubscribe so that a
  // queue finishing because of the removal is not taken for an end on the server side, and on_end
  // stays silent.
  token->store(aborted->OnAbort([source, feed, id, on_cancel] {
    feed->Detach();
    source->Unsubscribe(id);
    if (on_cancel) on_cancel(id);
  }));
}

}  // namespace

BoundHandler MetricsEndpoints::GetHistory() {
  return Bind(
      [](HttpContext& context) -> ResultPtr {
        auto collector = context.Services().GetRequired<NetworkMetricsCollector>();
        NetworkMetricsHistoryResponse r;
        r.SampleIntervalMs = kSampleIntervalMs;
        for (const auto& s : collector->GetHistory()) r.Samples.push_back(ToRecord(s));
        return Results::Ok(r);
      },
      Context("context"));
}

// Sends the stored samples first and new ones as they arrive. The callback captures the collector
// and the abort signal themselves and does not use the request context.
BoundHandler MetricsEndpoints::Stream() {
  return Bind(
      [](HttpContext& context) -> ResultPtr {
        auto collector = context.Services().GetRequired<NetworkMetricsCollector>();
        auto aborted = context.Aborted();
        auto& response = context.Response();
        SetStreamHeaders(response, true);
        response.stream = [collector, aborted](std::shared_ptr<IStreamWriter> writer) {
          // The retry field sets the browser's reconnect delay to 2000 milliseconds. It goes out
          // in one write together with the whole history.
          std::string head = "retry: 2000\n\n";
          for (const auto& s : collector->GetHistory()) head += EventText(s);
          writer->Write(std::move(head));
          auto logger = std::make_shared<logging::Logger>(
              logging::GetLogger("Halvern.Relay.Server.Metrics.NetworkMetrics"));
          // The item type has to be spelled out, because no parameter of RunSubscription lets the
          // compiler deduce it.
          RunSubscription<NetworkMetricsCollector, server::NetworkMetricsSample>(
              collector, aborted, writer,
              [logger](const native::Guid& id) {
                logger->Warning("Metrics stream {SubscriberId} ended server-side without cancellation", id);
              },
              [logger](const native::Guid& id) {
                logger->Debug("Metrics stream {SubscriberId} cancelled by the client", id);
              });
        };
        return EmptyResult::Instance();
      },
      Context("context"));
}

// Works like the metrics stream, but sends no retry field and writes each history entry
// separately.
BoundHandler TerminalEndpoints::Stream() {
  return Bind(
      [](HttpContext& context) -> ResultPtr {
        auto buffer = context.Services().GetRequired<AdminPanelLogBuffer>();
        auto aborted = context.Aborted();
        auto& response = context.Response();
        SetStreamHeaders(response, false);
        response.stream = [buffer, aborted](std::shared_ptr<IStreamWriter> writer) {
          for (const auto& e : buffer->GetHistory()) writer->Write(EventText(e));
          // Both callbacks are left empty, which is why RunSubscription tests them first: calling
          // an empty std::function throws.
          RunSubscription<AdminPanelLogBuffer, server::LogEntry>(buffer, aborted, writer, {}, {});
        };
        return EmptyResult::Instance();
      },
      Context("context"));
}

BoundHandler TerminalEndpoints::Clear() {
  return Bind(
      [](HttpContext& context) -> ResultPtr {
        context.Services().GetRequired<AdminPanelLogBuffer>()->Clear();
        return Results::NoContent();
      },
      Context("context"));
}

}  // namespace halvern::relay::web
