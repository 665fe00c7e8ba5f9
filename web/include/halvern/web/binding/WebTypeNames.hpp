#pragma once
// Type names of the web records and enumerations where the binding's
// messages print them differently from the schema's names.
#include <string>

#include "halvern/web/WebRecords.hpp"
#include "halvern/web/binding/ValueParsing.hpp"

namespace halvern::relay::web {

template <>
struct TypeName<SaveFileType> {
  static std::string Get() { return "SaveEndpoints.FileType"; }
};

}  // namespace halvern::relay::web
