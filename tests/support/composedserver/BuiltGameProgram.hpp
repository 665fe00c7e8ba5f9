#pragma once
// The program's build (BuildProgram) with the shipped game module alone (no
// web host, no mods) on a save folder of its own, for suites that inspect the
// composed container; its host is not run. One thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TempSaveRoot.hpp"
#include "halvern/app/ShippedModules.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"

namespace halvern::relay::testing {

class BuiltGameProgram {
 public:
  explicit BuiltGameProgram(std::vector<std::pair<std::string, std::string>> settings = {
                                {"Server:Port", "7777"}}) {
    settings.push_back(saves_.Setting());
    server::host::ConfigurationBuilder builder;
    builder.Add(std::make_unique<server::host::MemoryConfigurationSource>(std::move(settings)));
    server::ProgramOptions options;
    options.console_lifetime = false;
    program_ = server::BuildProgram(builder.Build(), app::ShippedModulesOnly({"game"}), options);
  }
  server::host::ServiceProvider& Provider() { return *program_.provider; }

 private:
  testsupport::TempSaveRoot saves_;  // first: it outlives the server
  server::Program program_;
};

// A suite over one BuiltGameProgram, built before its first test and
// released after its last (the process has one schema, so one at a time).
class BuiltGameSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() { program_ = new BuiltGameProgram; }
  static void TearDownTestSuite() {
    delete program_;
    program_ = nullptr;
  }
  template <class T>
  static std::shared_ptr<T> Get() {
    return program_->Provider().GetRequiredService<T>();
  }

 private:
  static inline BuiltGameProgram* program_ = nullptr;
};

}  // namespace halvern::relay::testing
