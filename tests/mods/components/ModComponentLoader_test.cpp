// The mod component loader and its registration against the stand-in
// plugin host: what the mods declare reaches the all-component registry in
// arrival order after the built-in types, duplicates and late declarations
// stop the start, failures inside the mod's callbacks stay on the server's
// side, and networked mod components get ids in ordinal name order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ModsTestSupport.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/mods/ModArchetypeExtensions.hpp"
#include "halvern/mods/ModComponentReplication.hpp"
#include "halvern/mods/ModComponentsRegistration.hpp"
#include "halvern/mods/ModHostComponentLoader.hpp"
#include "halvern/mods/RuntimeProxy.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/DefaultNetworkedComponentRegistration.hpp"

namespace halvern::relay::server::mods {
namespace {

namespace mp = api::multiplayer;
using testing::ScopedEnv;
using testing::StandInInstall;

constexpr const char* kScore = "Halvern.Mods.StandIn.ScoreComponent";

class ModComponentLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoreClrHost::ForgetRuntimeForTests();
    host_ = std::make_shared<CoreClrHost>(logging::GetLogger("Tests.CoreClrHost"), install_.Program());
    proxy_ = CoreClrRuntimeProxyFactory(host_, logging::GetLogger("Tests.Proxy")).CreateProxy();
    loader_ = std::make_unique<ModHostComponentLoader>(
        *proxy_, extensions_, logging::GetLogger("Tests.Loader"), install_.Program());
  }
  void TearDown() override {
    loader_.reset();
    CoreClrHost::ForgetRuntimeForTests();
    if (proxy_ && !proxy_->Copies().CopyFolder().empty())
      std::filesystem::remove_all(proxy_->Copies().CopyFolder());
  }
  // The all-component registry of the core's types and the mods'.
  std::unique_ptr<mp::AllComponentRegistry> BuildRegistry(ModComponentsRegistration& mods) {
    mp::IAllComponentRegistration* registrations[] = {&core_, &mods};
    return std::make_unique<mp::AllComponentRegistry>(registrations);
  }
  std::vector<std::string> ModNames(const mp::AllComponentRegistry& registry) {
    struct Names final : mp::IAllComponentRegistryCallback {
      void AcceptComponent(const mp::RegisteredComponent&) override { EXPECT_TRUE(mods.empty()); }
      void AcceptModComponent(const std::string& name, const interop::ModComponentInfo&) override {
        mods.push_back(name);
      }
      std::vector<std::string> mods;
    } names;
    registry.Accept(names);
    return names.mods;
  }

  StandInInstall install_;
  ScopedEnv scenario_{"HALVERN_STANDIN_MODS"};
  std::shared_ptr<CoreClrHost> host_;
  std::shared_ptr<CoreClrRuntimeProxy> proxy_;
  ModArchetypeExtensions extensions_{logging::GetLogger("Tests.Extensions")};
  std::unique_ptr<ModHostComponentLoader> loader_;
  mp::DefaultComponentRegistration core_;
};

TEST_F(ModComponentLoaderTest, DeclaredComponentFollowsTheBuiltInTypesWithItsDescription) {
  ModComponentsRegistration mods(*loader_);
  logging::ScopedLogCapture capture(logging::LogLevel::Debug);
  auto registry = BuildRegistry(mods);
  EXPECT_EQ(ModNames(*registry), std::vector<std::string>{kScore});
  EXPECT_EQ(registry->ModComponentCount(), 1);
  ASSERT_EQ(mods.Collected().size(), 1u);
  const interop::ModComponentInfo& info = mods.Collected()[0].second;
  EXPECT_EQ(info.Stride, 4);
  EXPECT_EQ(info.Blittable, 1);
  EXPECT_TRUE(info.IsNetworked());
  std::vector<std::string> lines;
  for (const auto& r : capture.Records()) lines.push_back(r.message);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Initializing mod host AOT"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Initialized mod host AOT"), lines.end());
  // Its archetype extensions were recorded, in ordinal shape order.
  ASSERT_EQ(extensions_.Requests().size(), 2u);
  EXPECT_EQ(extensions_.Requests().begin()->first, "Halvern.SDK.Archetypes.Core.Player");
  EXPECT_EQ(extensions_.Requests().begin()->second.count(kScore), 1u);
}

TEST_F(ModComponentLoaderTest, DeclarationSets) {
  struct Case {
    const char* scenario;
    std::vector<std::string> names;
    bool networked;
  };
  const Case cases[] = {
      {"none", {}, false},
      {"wide", {kScore}, true},  // a UTF-16 name decodes to the same text
      {"local", {"Halvern.Mods.StandIn.Local"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    scenario_.Set(c.scenario);
    ModComponentsRegistration mods(*loader_);
    bool completed = false;
    loader_->OnComplete.Add([&] { completed = true; });
    auto registry = BuildRegistry(mods);
    EXPECT_TRUE(completed);  // also with nothing declared
    EXPECT_EQ(ModNames(*registry), c.names);
    for (const auto& [name, info] : mods.Collected()) EXPECT_EQ(info.IsNetworked(), c.networked);
    loader_->OnComplete.Clear();
  }
}

TEST_F(ModComponentLoaderTest, TheSameNameTwiceStopsTheStartWithTheDuplicateText) {
  scenario_.Set("duplicate");
  ModComponentsRegistration mods(*loader_);
  try {
    BuildRegistry(mods);
    FAIL() << "no refusal";
  } catch (const InvalidOperationException& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("Mod component '") + kScore +
                  "' is already registered on IAllComponentRegistry. Two mods declaring the same component "
                  "type, or one mod declaring it twice, would each get their own component id for what the "
                  "schema holds once.");
  }
}

// A declaration refused inside the mod's call (here: one made after loading
// finished) fails the load once the mod's entry has returned, on the
// server's side; the id look-up answers -1 until a handler is installed.
TEST_F(ModComponentLoaderTest, ALateDeclarationFailsAfterTheModsCallReturns) {
  ModComponentsRegistration mods(*loader_);
  auto registry = BuildRegistry(mods);
  try {
    loader_->LoadModComponents();
    FAIL() << "no refusal";
  } catch (const InvalidOperationException& e) {
    EXPECT_EQ(std::string(e.what()), std::string("Mod component '") + kScore +
                                         "' was declared after mod loading finished. It would be absent from "
                                         "the schema, so this cannot be allowed to pass quietly.");
  }
  EXPECT_EQ(mods.Collected().size(), 1u);
}

TEST_F(ModComponentLoaderTest, RegistrationWithoutCompletionRegistersNothing) {
  ModComponentsRegistration mods(*loader_);
  mods.Dispose();  // no longer hears the loader, so never completes
  mp::AllComponentRegistry registry;
  try {
    mods.Register(registry);
    FAIL() << "no refusal";
  } catch (const InvalidOperationException& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "Mod loading did not report that it had finished declaring components. Building a schema from a "
        "list that may be incomplete is how components end up missing from it permanently.");
  }
}

// Networked mod components get consecutive ids after the compiled ones, in
// ordinal name order (A before B although B was declared first); one
// without serializers gets none.
TEST_F(ModComponentLoaderTest, NetworkedIdsFollowTheCompiledOnesInOrdinalNameOrder) {
  for (const char* scenario : {"two", "local"}) {
    SCOPED_TRACE(scenario);
    scenario_.Set(scenario);
    ModComponentsRegistration mods(*loader_);
    auto components = BuildRegistry(mods);
    mp::DefaultNetworkedComponentRegistration core;
    ModNetworkedComponentRegistration mod_registration(*components);
    mp::INetworkedComponentRegistration* registrations[] = {&core, &mod_registration};
    mp::NetworkedComponentRegistry networked(registrations);
    if (std::string(scenario) == "two") {
      const int compiled = networked.Count() - 2;
      ASSERT_TRUE(networked.Find("Halvern.Mods.StandIn.A").has_value());
      EXPECT_EQ(networked.Find("Halvern.Mods.StandIn.A")->Id.Value, compiled);
      EXPECT_EQ(networked.Find("Halvern.Mods.StandIn.B")->Id.Value, compiled + 1);
    } else {
      EXPECT_FALSE(networked.Find("Halvern.Mods.StandIn.Local").has_value());
    }
  }
}

}  // namespace
}  // namespace halvern::relay::server::mods
