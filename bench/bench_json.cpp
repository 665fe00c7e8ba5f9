// The JSON layer on the master API's upload body (100 events with listings):
// the record engine writing and reading the typed request beside Boost.JSON
// serializing and parsing the same text as a tree (the floor of a general
// library doing the byte work alone, with no typed records and no checks).
// Prints the median µs per document over the repetitions (each repetition
// runs ours and the peer back to back, in turns first, so machine load falls
// on both), MB/s,
// heap allocations per document and the ratio peer/ours (above 1: ours is
// faster).
//
//   bench_json [--repetitions N] [--iterations N] [--only write|read]
//
// Both writers get the same document: Boost.JSON serializes the tree parsed
// from our text, and its output must read back as the same tree. Its text is
// a little shorter (it leaves < > & ' + as they are where ours escapes
// them); both sizes are printed and each side's MB/s is over its own output.
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AllocationCounter.hpp"
#include "halvern/masterapi/MasterApiJson.hpp"
#include "halvern/masterapi/MasterApiRecords.hpp"

namespace {

using namespace halvern::relay::server::masterapi;
namespace json = halvern::json;

struct Sample {
  double us = 0;
  double allocations = 0;
};

template <class F>
Sample Measure(int iterations, F&& call) {
  for (int i = 0; i < iterations / 20 + 1; ++i) call();
  const auto allocations = halvern::bench::AllocationCount();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) call();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return {std::chrono::duration<double, std::micro>(elapsed).count() / iterations,
          static_cast<double>(halvern::bench::AllocationCount() - allocations) / iterations};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
  const char* name;
  std::size_t bytes;
  std::vector<double> us;
  std::vector<double> allocations;
};

void Print(const Series& s) {
  const double us = Median(s.us);
  std::printf("%-40s %9.2f us/doc %8.1f MB/s %8.1f allocations/doc  (min %.2f, max %.2f)\n", s.name, us,
              static_cast<double>(s.bytes) / us, Median(s.allocations),
              *std::min_element(s.us.begin(), s.us.end()), *std::max_element(s.us.begin(), s.us.end()));
}

model::UploadTelemetryEventsRequest MakeRequest() {
  std::vector<model::ServerTelemetryEventDto> events;
  for (int i = 0; i < 100; ++i) {
    model::ServerTelemetryEventDto e(i % 2 ? "heartbeat" : "player_joined", json::UtcNow(),
                                     model::SupportedGame::Vantor, "0f8fad5b-d9cb-469f-a165-70867728950e", i);
    e.SetGamemode("co-op");
    e.SetRegion(std::nullopt);
    e.SetVarVersion("1.4.2");
    if (i % 2) {
      model::TelemetryListingDto l("A server name with some length", 16, "play.example.net", 7777, true);
      l.SetDescription("Weekly resets, friendly players <all welcome>");
      l.SetCountry("DE");
      e.ListingOption = l;
    } else {
      e.SetUserGuid("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
      e.SetReason(std::nullopt);
    }
    events.push_back(std::move(e));
  }
  return model::UploadTelemetryEventsRequest(std::move(events));
}

int Usage() {
  std::fprintf(stderr, "usage: bench_json [--repetitions N] [--iterations N] [--only write|read]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 7;
  int iterations = 1000;
  bool write = true;
  bool read = true;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--repetitions") == 0 && has_value) {
      repetitions = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--iterations") == 0 && has_value) {
      iterations = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && has_value) {
      const std::string side = argv[++i];
      if (side != "write" && side != "read") return Usage();
      write = side == "write";
      read = side == "read";
    } else {
      return Usage();
    }
  }

  const auto request = MakeRequest();
  const auto& options = client::MasterApiJsonOptions();
  const std::string text = json::Serialize(request, options);
  const boost::json::value tree = boost::json::parse(text);
  const std::string peer_text = boost::json::serialize(tree);
  if (boost::json::parse(peer_text) != tree) {
    std::fprintf(stderr, "Boost.JSON's output does not read back as the document\n");
    return 1;
  }
  if (json::Deserialize<model::UploadTelemetryEventsRequest>(text, options) != request) {
    std::fprintf(stderr, "the record engine does not read back its own document\n");
    return 1;
  }
  std::printf("document: ours %zu bytes, Boost.JSON's %zu bytes; %d repetitions of %d documents\n",
              text.size(), peer_text.size(), repetitions, iterations);

  std::size_t sink = 0;
  Series ours_write{"record engine: write request", text.size(), {}, {}};
  Series peer_write{"Boost.JSON: serialize tree (peer)", peer_text.size(), {}, {}};
  Series ours_read{"record engine: read request (checked)", text.size(), {}, {}};
  Series peer_read{"Boost.JSON: parse tree (peer)", text.size(), {}, {}};
  auto add = [](Series& s, Sample m) {
    s.us.push_back(m.us);
    s.allocations.push_back(m.allocations);
  };
  // Odd repetitions run the peer first, so neither side always follows the other.
  auto pair = [&](bool peer_first, auto&& ours, auto&& peer) {
    if (peer_first) peer();
    ours();
    if (!peer_first) peer();
  };
  for (int r = 0; r < repetitions; ++r) {
    const bool peer_first = r % 2 == 1;
    if (write)
      pair(
          peer_first,
          [&] {
            add(ours_write, Measure(iterations, [&] { sink += json::Serialize(request, options).size(); }));
          },
          [&] {
            add(peer_write, Measure(iterations, [&] { sink += boost::json::serialize(tree).size(); }));
          });
    if (read)
      pair(
          peer_first,
          [&] {
            add(ours_read, Measure(iterations, [&] {
                  sink += json::Deserialize<model::UploadTelemetryEventsRequest>(text, options).Events.size();
                }));
          },
          [&] {
            add(peer_read, Measure(iterations, [&] { sink += boost::json::parse(text).is_object(); }));
          });
  }
  if (write) {
    Print(ours_write);
    Print(peer_write);
    std::printf("write: %.2fx Boost.JSON\n", Median(peer_write.us) / Median(ours_write.us));
  }
  if (read) {
    Print(ours_read);
    Print(peer_read);
    std::printf("read: %.2fx Boost.JSON\n", Median(peer_read.us) / Median(ours_read.us));
  }
  std::printf("(checksum %zu)\n", sink);
}
