// Feeds arbitrary text to the route binder's value parsers and to the web
// contract reader. The first byte picks the target; the rest is the text.
// A record that reads must write and read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "halvern/web/WebRecords.hpp"
#include "halvern/web/binding/ValueParsing.hpp"
#include "halvern/web/json/WebJson.hpp"

namespace halvern::relay::web {
namespace {

template <class T>
void RoundTrip(std::string_view text, bool contract) {
  std::optional<T> value;
  std::string error;
  bool ok = contract ? ReadContractJson<T>(text, value, error) : ReadWebJson<T>(text, value, error);
  if (!ok || !value) return;
  std::string written;
  try {
    written = contract ? WriteContractJson(*value) : WriteEndpointJson(*value);
  } catch (const Exception&) {
    return;  // a value that cannot be written (a double that is not finite) fails cleanly
  }
  std::optional<T> again;
  bool ok2 = contract ? ReadContractJson<T>(written, again, error) : ReadWebJson<T>(written, again, error);
  if (!ok2 || !again || !(*again == *value)) std::abort();
}

int FuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t op = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (op % 12) {
    case 0:
      if (auto g = ParseGuidText(text); g && ParseGuidText(g->ToString()) != g) std::abort();
      break;
    case 1:
      if (auto v = ParseInt32Text(text); v && ParseInt32Text(std::to_string(*v)) != v) std::abort();
      break;
    case 2:
      (void)ParseBoolText(text);
      break;
    case 3:
      (void)ValueParser<GamePlayerSort>::Parse(text);
      (void)ValueParser<SaveFileType>::Parse(text);
      break;
    case 4:
      RoundTrip<BanPlayerRequest>(text, false);
      break;
    case 5:
      RoundTrip<UserResponse>(text, false);
      break;
    case 6:
      RoundTrip<GamePlayersPagedResponse>(text, false);
      break;
    case 7:
      RoundTrip<ContentIndex>(text, false);
      break;
    case 8:
      RoundTrip<ModManifest>(text, true);
      break;
    case 9:
      RoundTrip<RemoteFilesDocument>(text, true);
      break;
    case 10:
      RoundTrip<OidcTokenResponse>(text, true);
      break;
    default:
      RoundTrip<GameConnectForbiddenResponse>(text, op & 0x80);
      break;
  }
  return 0;
}

}  // namespace
}  // namespace halvern::relay::web

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return halvern::relay::web::FuzzOne(data, size);
}
