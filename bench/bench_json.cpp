// The JSON layer on the master API's upload body (100 events with listings):
// the record engine writing and reading the typed request beside Boost.JSON
// serializing and parsing the same text as a tree (the floor of a general
// library doing the byte work alone, with no typed records and no checks).
// Prints µs per document, MB/s and heap allocations per document.
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "AllocationCounter.hpp"
#include "halvern/masterapi/MasterApiJson.hpp"
#include "halvern/masterapi/MasterApiRecords.hpp"

namespace {

using namespace halvern::relay::server::masterapi;
namespace json = halvern::json;

template <class F>
void Measure(const char* name, int iterations, std::size_t bytes, F&& call) {
  for (int i = 0; i < 50; ++i) call();
  const auto allocations = halvern::bench::AllocationCount();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) call();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double us = std::chrono::duration<double, std::micro>(elapsed).count() / iterations;
  const double allocs = static_cast<double>(halvern::bench::AllocationCount() - allocations) / iterations;
  std::printf("%-44s %9.2f us/doc %8.1f MB/s %9.1f allocations/doc\n", name, us,
              static_cast<double>(bytes) / us, allocs);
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

}  // namespace

int main() {
  const auto request = MakeRequest();
  const auto& options = client::MasterApiJsonOptions();
  const std::string text = json::Serialize(request, options);
  const boost::json::value tree = boost::json::parse(text);
  std::printf("document: %zu bytes\n", text.size());
  std::size_t sink = 0;
  Measure("record engine: write request", 2000, text.size(),
          [&] { sink += json::Serialize(request, options).size(); });
  Measure("Boost.JSON: serialize tree (peer)", 2000, text.size(),
          [&] { sink += boost::json::serialize(tree).size(); });
  Measure("record engine: read request (checked)", 2000, text.size(), [&] {
    sink += json::Deserialize<model::UploadTelemetryEventsRequest>(text, options).Events.size();
  });
  Measure("Boost.JSON: parse tree (peer)", 2000, text.size(),
          [&] { sink += boost::json::parse(text).is_object(); });
  std::printf("(checksum %zu)\n", sink);
}
