#pragma once
// The master API's JSON options: every record is read and written through
// these (exact member names, the presence and null checks with the records'
// own error texts, exact enum texts, the default escaping, compact output,
// nesting at most 64). Immutable; any thread.
#include "halvern/json/JsonRecord.hpp"

namespace halvern::relay::server::masterapi::client {

inline const json::RecordOptions& MasterApiJsonOptions() noexcept {
  static const json::RecordOptions options = json::RecordOptions::MasterApi();
  return options;
}

}  // namespace halvern::relay::server::masterapi::client
