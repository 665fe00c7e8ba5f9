#pragma once
// A save folder of one composed server of a test: a scratch folder of its own
// (see TempFolder), so that no two servers ever restore each other's world.
// Removed with the object. Any thread; not shared.
#include <string>
#include <utility>

#include "TempFolder.hpp"

namespace halvern::testsupport {

class TempSaveRoot : public TempFolder {
 public:
  TempSaveRoot() : TempFolder("saves") {}
  // The configuration entry that points a composed server here.
  std::pair<std::string, std::string> Setting() const { return {"Save:RootPath", String()}; }
};

}  // namespace halvern::testsupport
