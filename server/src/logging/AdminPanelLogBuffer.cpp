/*
 * Keeps the latest log entries in a fixed ring and passes each new one on to live subscribers.
 * Emit renders and shortens the event, claims a slot through an atomic counter, stores the entry
 * and then writes it to each subscriber's channel. Neither the ring nor the subscriber list is
 * locked for reading: entries are immutable and the list is replaced as a whole under a mutex that
 * only writers take. GetHistory copies the ring from oldest to newest.
 */
#include "halvern/server/logging/AdminPanelLogBuffer.hpp"

#include <algorithm>

namespace halvern::relay::server {

namespace {

// Bytes of the UTF-8 sequence starting at s[i]; a malformed one counts as one byte.
std::size_t SequenceLength(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 0xE2 >> 4 is 0xE, so 3 bytes. A continuation
  // byte in first place matches no pattern and counts as 1.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as one byte, which also keeps the loop below
  // inside the text.
  if (i + len > s.size()) return 1;
  for (std::size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return len;
}

std::string_view OrEmpty(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}

}  // namespace

std::string LogEntryTimestamp::ToString() const {
  std::string out;
  logging::AppendTimestamp(out, Time, Offset, "");
  return out;
}

std::string LogEntry::ToString() const {
  std::string out = "LogEntry { Timestamp = ";
  out += Timestamp.ToString();
  out += ", Level = ";
  out += Level;
  out += ", Message = ";
  out += Message;
  out += ", Exception = ";
  out += OrEmpty(Exception);
  out += ", SourceContext = ";
  out += OrEmpty(SourceContext);
  out += " }";
  return out;
}

AdminPanelLogBuffer::AdminPanelLogBuffer(std::int32_t ring_capacity, std::int32_t subscriber_capacity)
    : ring_capacity_(std::max(ring_capacity, 1)),
      subscriber_capacity_(std::max(subscriber_capacity, 1)),
      ring_(std::make_unique<std::atomic<std::shared_ptr<const LogEntry>>[]>(
          static_cast<std::size_t>(ring_capacity_))),
      subscribers_(std::make_shared<const SubscriberList>()) {}

AdminPanelLogBuffer::~AdminPanelLogBuffer() {
  // Ends the channels of those still subscribed; they share ownership of their channel, so it can
  // outlive this buffer.
  for (const auto& [id, channel] : *subscribers_.load()) channel->Complete();
}

std::string AdminPanelLogBuffer::ShortLevel(logging::LogLevel level) {
  switch (level) {
    case logging::LogLevel::Verbose:
    case logging::LogLevel::Debug:
      return "DBG";
    case logging::LogLevel::Information:
      return "INF";
    case logging::LogLevel::Warning:
      return "WRN";
    case logging::LogLevel::Error:
      return "ERR";
    case logging::LogLevel::Fatal:
      return "FTL";
  }
  // Reached only by a value outside the enum, which is shown as its number.
  return std::to_string(static_cast<int>(level));
}

// Measures length in UTF-16 units but cuts the UTF-8 text between whole sequences. The marker is
// added on top of the limit, so a shortened text is a little longer than kMaxTextLength units.
std::string AdminPanelLogBuffer::Truncate(std::string_view text) {
  std::size_t units = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size();) {
    const auto len = SequenceLength(text, i);
    const std::size_t add = len == 4 ? 2 : 1;  // a 4-byte sequence is a surrogate pair
    // Remembers the first sequence that no longer fits; text.size() stands for no cut so far. With
    // one unit left, a 4-byte sequence needs two and is dropped whole.
    if (units + add > kMaxTextLength && cut == text.size()) cut = i;
    units += add;
    i += len;
  }
  if (units <= kMaxTextLength) return std::string(text);
  std::string out(text.substr(0, cut));
  out += "\xE2\x80\xA6 [truncated]";
  return out;
}

void AdminPanelLogBuffer::Emit(const logging::LogEvent& event) {
  // Not a thread-local buffer: objects torn down at exit log after the main
  // thread's thread-local objects are gone.
  std::string message;
  logging::RenderMessage(message, event.message_template, event.properties, false);

  auto entry = std::make_shared<LogEntry>();
  entry->Timestamp = LogEntryTimestamp{event.timestamp, event.utc_offset};
  entry->Level = ShortLevel(event.level);
  entry->Message = Truncate(message);
  if (!event.exception.empty()) entry->Exception = Truncate(event.exception);
  if (const auto* source = event.FindProperty("SourceContext")) {
    std::string text;
    logging::AppendValue(text, *source, "", false);
    // A string value may be rendered with quotes around it, so they are trimmed from both ends:
    // "Relay.Server" in quotes becomes the bare name, and text of nothing but quotes becomes
    // empty.
    if (!text.empty() && (text.front() == '"' || text.back() == '"')) {
      const auto first = text.find_first_not_of('"');
      text = first == std::string::npos ? std::string()
                                        : text.substr(first, text.find_last_not_of('"') - first + 1);
    }
    entry->SourceContext = std::move(text);
  }

  // Gives this event a number of its own, so concurrent calls get successive slots. With a
  // capacity of 4, event 5 goes to slot 1 and replaces event 1.
  const auto n = written_.fetch_add(1, std::memory_order_acq_rel);
  std::shared_ptr<const LogEntry> published = entry;
  ring_[static_cast<std::size_t>(n % ring_capacity_)].store(published, std::memory_order_release);

  // Walks a snapshot of the list. RemoveSubscriber installs a new list and leaves this one
  // unchanged, so removing during the loop is allowed.
  const auto subscribers = subscribers_.load(std::memory_order_acquire);
  for (const auto& [id, channel] : *subscribers) {
    // A subscriber whose channel refuses the entry is dropped, so a slow reader does not hold up
    // logging.
    if (!channel->TryWrite(*published)) RemoveSubscriber(id, false);
  }
}

std::vector<LogEntry> AdminPanelLogBuffer::GetHistory() const {
  const auto n = written_.load(std::memory_order_acquire);
  // With a capacity of 4 and 6 events written, k is 4 and the walk starts at (6 - 4) % 4 = slot 2,
  // then 3, 0 and 1, which is events 2 to 5 in order.
  const auto k = std::min<std::int64_t>(ring_capacity_, n);
  std::vector<LogEntry> out;
  out.reserve(static_cast<std::size_t>(k));
  for (std::int64_t i = 0; i < k; ++i) {
    // A slot may still be empty while its event is being stored, or after a clear.
    if (auto entry =
            ring_[static_cast<std::size_t>((n - k + i) % ring_capacity_)].load(std::memory_order_acquire))
      out.push_back(*entry);
  }
  return out;
}

// A caller that subscribes and then reads the history can meet the same entry in both, as Emit
// stores it in the ring and also sends it to the channel.
AdminPanelLogBuffer::Subscription AdminPanelLogBuffer::Subscribe() {
  Subscription s{std::make_shared<Channel>(static_cast<std::size_t>(subscriber_capacity_)),
                 native::Guid::NewGuid()};
  std::lock_guard lock(subscribers_mutex_);
  // Copied and then swapped in, because Emit may be reading the current list without the mutex.
  auto next = std::make_shared<SubscriberList>(*subscribers_.load());
  next->emplace_back(s.Id, s.Reader);
  subscribers_.store(std::move(next), std::memory_order_release);
  return s;
}

void AdminPanelLogBuffer::Unsubscribe(const native::Guid& id) { RemoveSubscriber(id, true); }

void AdminPanelLogBuffer::RemoveSubscriber(const native::Guid& id, bool complete) {
  std::shared_ptr<Channel> removed;
  {
    std::lock_guard lock(subscribers_mutex_);
    const auto current = subscribers_.load();
    auto next = std::make_shared<SubscriberList>();
    for (const auto& item : *current) {
      if (item.first == id)
        removed = item.second;
      else
        next->push_back(item);
    }
    // An unknown id, or one already removed by Emit, changes nothing.
    if (!removed) return;
    subscribers_.store(std::move(next), std::memory_order_release);
  }
  if (complete) removed->Complete();
}

void AdminPanelLogBuffer::Clear() {
  // Resetting the counter first makes GetHistory see an empty ring while the slots are still being
  // cleared. Subscribers keep their channels.
  written_.exchange(0, std::memory_order_acq_rel);
  for (std::int32_t i = 0; i < ring_capacity_; ++i)
    ring_[static_cast<std::size_t>(i)].store(nullptr, std::memory_order_release);
}

std::size_t AdminPanelLogBuffer::SubscriberCount() const { return subscribers_.load()->size(); }

}  // namespace halvern::relay::server
