// Feeds arbitrary text to the model records that nest, hold nodes, lists with
// null elements, maps, optional enumerations and dates. A read either fails
// with one of the system's error kinds or gives a record that writes; its
// text reads back, and from the second round on the text is a fixed point
// (an optional enumeration written as null reads back as not set).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "halvern/masterapi/MasterApiModels.hpp"

namespace {

using namespace halvern::relay::server::masterapi::model;
namespace json = halvern::json;

template <class R>
void FixedPoint(std::string_view text) {
  const auto options = json::RecordOptions::MasterApi();
  std::optional<R> record;
  try {
    record = json::DeserializeNullable<R>(text, options);
  } catch (const halvern::Exception&) {
    return;  // refused input: fine
  }
  if (!record) return;
  (void)record->ToString();
  // Whatever the master rules read, they can write.
  const std::string first = json::Serialize(*record, options);
  const std::string second = json::Serialize(json::Deserialize<R>(first, options), options);
  const std::string third = json::Serialize(json::Deserialize<R>(second, options), options);
  if (third != second) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FixedPoint<JsonNode>(text);
  FixedPoint<KeyValuePairOfStringAndJsonNode>(text);
  FixedPoint<RelayTelemetry>(text);
  FixedPoint<ProblemDetails>(text);
  FixedPoint<ServerListPageResponse>(text);
  FixedPoint<QueueStatusResponse>(text);
  FixedPoint<ModeratorNoteDto>(text);
  FixedPoint<BulkUpdateUserRequest>(text);
  FixedPoint<GetBannerResponse>(text);
  FixedPoint<AdminUserView>(text);
  return 0;
}
