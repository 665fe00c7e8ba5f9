/*
 * Exercises a bounded log store with two kinds of reader: GetHistory returns a ring of the newest
 * entries, and Subscribe hands out a queue that receives what is emitted from then on. Events go
 * straight into Emit, without the logging pipeline, so each test controls level, order and count.
 * The later tests follow a subscriber that falls behind, leaves or has its queue closed, and then
 * run several writers against one reader.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "halvern/server/logging/AdminPanelLogBuffer.hpp"

namespace halvern::relay::server {
namespace {

using logging::LogLevel;

// Emits "event {N}" straight into the buffer, as the pipeline would.
void Emit(AdminPanelLogBuffer& buffer, LogLevel level, std::int64_t n, const char* category = nullptr) {
  // The properties point at these locals, so both must stay alive until buffer.Emit returns.
  const logging::LogValue value = n;
  const logging::LogValue source = std::string(category ? category : "");
  std::vector<logging::LogProperty> props = {{"N", &value}};
  if (category) props.push_back({"SourceContext", &source});
  logging::LogEvent e;
  e.timestamp = std::chrono::system_clock::now();
  e.level = level;
  e.message_template = "event {N}";
  e.properties = props;
  buffer.Emit(e);
}

TEST(AdminPanelLogBufferTest, ShortLevels) {
  // Verbose and Debug share one short form, and a value outside the named levels, such as 9, comes
  // out as its number.
  const std::pair<LogLevel, const char*> cases[] = {
      {LogLevel::Verbose, "DBG"},     {LogLevel::Debug, "DBG"}, {LogLevel::Information, "INF"},
      {LogLevel::Warning, "WRN"},     {LogLevel::Error, "ERR"}, {LogLevel::Fatal, "FTL"},
      {static_cast<LogLevel>(9), "9"}};
  for (const auto& [level, text] : cases) EXPECT_EQ(AdminPanelLogBuffer::ShortLevel(level), text);
}

TEST(AdminPanelLogBufferTest, TruncatesByUtf16UnitsWithoutSplittingCharacters) {
  const std::string mark = "\xE2\x80\xA6 [truncated]";
  const std::string euro = "\xE2\x82\xAC";       // one unit, three bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // two units, four bytes
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string input;
    std::string expected;
  };
  // The limit counts UTF-16 units, not bytes: 8,192 euro signs take 24,576 bytes and stay whole.
  // In the straddling case 8,191 + 2 = 8,193 units; a cut at 8,192 would halve the pair, so the
  // whole character goes and 8,191 units remain before the mark.
  const std::vector<Case> cases = {
      {std::string(8192, 'a'), std::string(8192, 'a')},
      {std::string(8193, 'a'), std::string(8192, 'a') + mark},
      {repeat(euro, 8192), repeat(euro, 8192)},
      {repeat(euro, 8193), repeat(euro, 8192) + mark},
      {std::string(8190, 'a') + smile, std::string(8190, 'a') + smile},  // exactly 8,192 units
      {std::string(8191, 'a') + smile, std::string(8191, 'a') + mark},   // the pair would straddle the cut
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AdminPanelLogBuffer::Truncate(c.input), c.expected) << c.input.size();
}

TEST(AdminPanelLogBufferTest, RingKeepsTheNewestOldestFirst) {
  AdminPanelLogBuffer buffer;
  // 1,005 entries into a ring of 1,000 push out events 1 to 5.
  for (int i = 1; i <= 1005; ++i) Emit(buffer, LogLevel::Information, i);
  const auto history = buffer.GetHistory();
  ASSERT_EQ(history.size(), 1000u);
  EXPECT_EQ(history.front().Message, "event 6");
  EXPECT_EQ(history.back().Message, "event 1005");

  buffer.Clear();
  EXPECT_TRUE(buffer.GetHistory().empty());
  Emit(buffer, LogLevel::Warning, 7);
  ASSERT_EQ(buffer.GetHistory().size(), 1u);
  EXPECT_EQ(buffer.GetHistory()[0].Level, "WRN");
}

TEST(AdminPanelLogBufferTest, EntryFieldsAndTextForm) {
  AdminPanelLogBuffer buffer;
  Emit(buffer, LogLevel::Error, 1, "Halvern.Relay.Server.RelayServer");
  Emit(buffer, LogLevel::Information, 3);
  const auto h = buffer.GetHistory();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].SourceContext, "Halvern.Relay.Server.RelayServer");  // the quotes of the text form go
  EXPECT_EQ(h[1].SourceContext, std::nullopt);
  EXPECT_EQ(h[0].Exception, std::nullopt);

  // The time point is 09:00 UTC and the offset one hour, so the text shows the local time, 10:00
  // with +01:00. A missing exception prints as nothing.
  LogEntry e{{std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::hours{9},
              std::chrono::hours{1}},
             "INF",
             "hello",
             std::nullopt,
             "Cat"};
  EXPECT_EQ(e.ToString(),
            "LogEntry { Timestamp = 01/31/2025 10:00:00 +01:00, Level = INF, Message = hello, Exception = , "
            "SourceContext = Cat }");
  auto other = e;
  other.Exception = "x";
  EXPECT_NE(e, other);

  // A subscriber reads the very entry the ring keeps.
  auto sub = buffer.Subscribe();
  // The ring already holds two entries, yet the first read below gives event 4: a new subscriber
  // gets no backlog.
  Emit(buffer, LogLevel::Warning, 4, "Cat");
  auto read = sub.Reader->TryRead();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, buffer.GetHistory().back());
  EXPECT_EQ(read->Message, "event 4");
}

TEST(AdminPanelLogBufferTest, SlowSubscriberKeepsTheNewestAndStays) {
  AdminPanelLogBuffer buffer;
  auto sub = buffer.Subscribe();
  // Nobody reads, so the queue drops its oldest 1,100 - 1,024 = 76 entries and starts at 77.
  // Overflow does not count as a refused write, so the subscriber stays.
  for (int i = 1; i <= 1100; ++i) Emit(buffer, LogLevel::Information, i);
  EXPECT_EQ(buffer.SubscriberCount(), 1u);
  EXPECT_EQ(sub.Reader->Count(), 1024u);
  EXPECT_EQ(sub.Reader->TryRead()->Message, "event 77");
}

TEST(AdminPanelLogBufferTest, UnsubscribeEndsTheReaderAfterQueuedEntries) {
  AdminPanelLogBuffer buffer;
  auto a = buffer.Subscribe();
  auto b = buffer.Subscribe();
  EXPECT_NE(a.Id, b.Id);
  Emit(buffer, LogLevel::Information, 1);
  Emit(buffer, LogLevel::Information, 2);
  buffer.Unsubscribe(a.Id);
  buffer.Unsubscribe(a.Id);  // unknown now: nothing happens
  Emit(buffer, LogLevel::Information, 3);

  // No stop is ever requested, so the read loop below can end only because Unsubscribe completed
  // the queue.
  std::stop_source stop;
  std::vector<std::string> got;
  while (auto entry = a.Reader->Read(stop.get_token())) got.push_back(entry->Message);
  EXPECT_EQ(got, (std::vector<std::string>{"event 1", "event 2"}));
  EXPECT_TRUE(a.Reader->IsFinished());
  EXPECT_EQ(buffer.SubscriberCount(), 1u);
  EXPECT_EQ(b.Reader->Count(), 3u);

  // A reader waiting on an empty queue wakes when it is completed.
  std::jthread reader([&] { EXPECT_EQ(b.Reader->Read(stop.get_token()).value().Message, "event 1"); });
  reader.join();
  // These two reads take events 2 and 3, so the waiter below meets an empty queue.
  b.Reader->TryRead();
  b.Reader->TryRead();
  std::jthread waiter([&] { EXPECT_FALSE(b.Reader->Read(stop.get_token()).has_value()); });
  // Whether the waiter already blocks or has yet to call Read, completion must give it an empty
  // result; otherwise the join would hang.
  buffer.Unsubscribe(b.Id);
  waiter.join();
}

TEST(AdminPanelLogBufferTest, RefusingQueueRemovesOnlyThatSubscriber) {
  AdminPanelLogBuffer buffer;
  auto a = buffer.Subscribe();
  auto b = buffer.Subscribe();
  a.Reader->Complete();  // as if its writing side had been closed elsewhere
  // The closed queue refuses this entry, which makes Emit drop subscriber a, while b still
  // receives it.
  Emit(buffer, LogLevel::Information, 1);
  EXPECT_EQ(buffer.SubscriberCount(), 1u);
  EXPECT_EQ(b.Reader->Count(), 1u);
}

TEST(AdminPanelLogBufferTest, ConcurrentWritersNeverMixEntries) {
  AdminPanelLogBuffer buffer(64, 16);
  std::atomic<bool> done{false};
  std::jthread reader([&] {
    while (!done) {
      for (const auto& e : buffer.GetHistory()) {
        // Thread 0 logs Information, thread 1 Warning, ...; the level must match the message.
        const auto t = e.Message.substr(6, e.Message.find(' ', 6) - 6);
        // For "event 3 17" the space is found at 7, so one character, "3", is cut out and level 2
        // + 3 = 5 is expected. An entry mixed from two writers would fail here.
        ASSERT_EQ(e.Level, AdminPanelLogBuffer::ShortLevel(static_cast<LogLevel>(2 + std::stoi(t))));
      }
    }
  });
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      const logging::LogValue tv = std::int64_t{t};
      for (std::int64_t i = 0; i < 2000; ++i) {
        const logging::LogValue iv = i;
        const logging::LogProperty props[] = {{"T", &tv}, {"I", &iv}};
        logging::LogEvent e;
        e.level = static_cast<LogLevel>(2 + t);
        e.message_template = "event {T} {I}";
        e.properties = props;
        buffer.Emit(e);
      }
    });
  }
  // Destroying a jthread joins it, so all 8,000 events are in before the reader is told to stop.
  writers.clear();
  done = true;
  reader.join();
  EXPECT_EQ(buffer.GetHistory().size(), 64u);
}

}  // namespace
}  // namespace halvern::relay::server
