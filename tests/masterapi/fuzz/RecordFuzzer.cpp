// Feeds arbitrary text to the record reader under the master API's rules (the
// three upload records and the event) and the web's rules. A read either
// fails with one of the system's error kinds or gives a record that writes
// and reads back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "halvern/masterapi/MasterApiRecords.hpp"

namespace {

using namespace halvern::relay::server::masterapi::model;
namespace json = halvern::json;

template <class R>
void RoundTrip(std::string_view text, const json::RecordOptions& options) {
  std::optional<R> record;
  try {
    record = json::DeserializeNullable<R>(text, options);
  } catch (const halvern::Exception&) {
    return;  // refused input: fine
  }
  if (!record) return;
  std::string written;
  try {
    written = json::Serialize(*record, options);
  } catch (const halvern::Exception&) {
    // A value read under the web rules may have no text form under them
    // (enum numbers); the master rules never read one.
    if (options.rules == json::RecordRules::MasterApi) std::abort();
    return;
  }
  const R again = json::Deserialize<R>(written, options);
  if (!(again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto master = json::RecordOptions::MasterApi();
  RoundTrip<UploadTelemetryEventsRequest>(text, master);
  RoundTrip<UploadTelemetryEventsResponse>(text, master);
  RoundTrip<BannedHeartbeatResponse>(text, master);
  RoundTrip<ServerTelemetryEventDto>(text, master);
  RoundTrip<ServerTelemetryEventDto>(text, json::RecordOptions::WebEndpoint());
  RoundTrip<Error>(text, json::RecordOptions::WebContext());
  return 0;
}
