#include "halvern/mods/RuntimeProxy.hpp"

#include <gtest/gtest.h>

#include "ModsTestSupport.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/mods/HostErrors.hpp"
#include "halvern/mods/ModRuntimeServices.hpp"
#include "halvern/mods/PluginHostAbi.hpp"

namespace halvern::relay::server::mods {
namespace {

using testing::CopyInto;
using testing::kFixtures;
using testing::StandInInstall;

constexpr const char* kSdk =
    "Halvern.Relay.Server.Sdk, Version=1.0.0.0, Culture=neutral, PublicKeyToken=ee6665a76bcc7a0b";
constexpr const char* kPluginHostNs = "Halvern.Relay.Server.PluginHost";

// The descriptor of a record passed by value, as the initializer builds it.
ParamDesc Struct(const char* name) {
  return {ParamModDesc::None, TypeDesc{"Halvern.Relay.Server.Sdk.Interop", name, std::nullopt, 1, 1, kSdk}};
}

class RuntimeProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoreClrHost::ForgetRuntimeForTests();
    host_ = std::make_shared<CoreClrHost>(logging::GetLogger("Tests.CoreClrHost"), install_.Program());
  }
  void TearDown() override {
    CoreClrHost::ForgetRuntimeForTests();
    if (proxy_ && !proxy_->Copies().CopyFolder().empty())
      std::filesystem::remove_all(proxy_->Copies().CopyFolder());
  }
  CoreClrRuntimeProxy& Proxy() {
    if (!proxy_) proxy_ = CoreClrRuntimeProxyFactory(host_, logging::GetLogger("Tests.Proxy")).CreateProxy();
    return *proxy_;
  }
  std::string PluginHostPath() const {
    return (install_.Program() / "Halvern.Relay.Server.PluginHost.dll").string();
  }
  AssemblyProxyHandle LoadedPluginHost() {
    const auto assembly =
        Proxy().GetAssemblyFromFile(PluginHostPath(), install_.Program().string() + "/x.pdb", false);
    Proxy().LoadAssembly(assembly);
    return assembly;
  }

  StandInInstall install_;
  std::shared_ptr<CoreClrHost> host_;
  std::shared_ptr<CoreClrRuntimeProxy> proxy_;
};

TEST_F(RuntimeProxyTest, CreatingTheProxyStartsItAndLogsEachStep) {
  logging::ScopedLogCapture capture(logging::LogLevel::Debug);
  EXPECT_EQ(Proxy().State(), 2);
  std::vector<std::string> lines;
  for (const auto& r : capture.Records()) lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"Creating CoreClr runtime proxy", "CoreCLR runtime loaded",
                                             "CoreCLR runtime initialization started",
                                             "CoreCLR runtime initialized"}));
  EXPECT_EQ(capture.Records().back().level, logging::LogLevel::Information);
  EXPECT_THROW(Proxy().Load(), InvalidOperationException);
  EXPECT_THROW(Proxy().Init(false), InvalidOperationException);
}

// The initializer's road: the plugin host by file, its type, its entry with
// the two records, the call.
TEST_F(RuntimeProxyTest, LoadsThePluginHostEntryAndCallsIt) {
  const auto assembly = LoadedPluginHost();
  const auto& entry = Proxy().Assembly(assembly);
  EXPECT_EQ(entry.Data->FullName,
            "Halvern.Relay.Server.PluginHost, Version=1.2.3.4, Culture=neutral, PublicKeyToken=null");
  EXPECT_EQ(entry.Data->Path, PluginHostPath());
  EXPECT_EQ(entry.CopyPath, PluginHostPath());  // loaded in place

  const auto type = Proxy().LoadType(assembly, std::string(kPluginHostNs), "ModHost", false, std::nullopt);
  const auto method = Proxy().GetMethod(type, "InitializeManaged", true, {}, {Struct("HostInitParams")},
                                        Struct("ModPointers"));
  EXPECT_THROW((Proxy().InvokeStaticMethod<HostInitParams, ModPointers>(method, HostInitParams{})),
               InvalidOperationException);  // not loaded yet
  Proxy().LoadMethod(method);
  const ModPointers answer =
      Proxy().InvokeStaticMethod<HostInitParams, ModPointers>(method, HostInitParams{});
  EXPECT_EQ(answer.TickSystems, nullptr);
  EXPECT_EQ(answer.SeederCount, 0);
  // The result type was registered through its assembly by name.
  const auto* m = Proxy().Method(method);
  ASSERT_NE(m->ResultType, 0u);
  EXPECT_EQ(Proxy().Type({m->ResultType})->Data->AssemblyPath, "Halvern.Relay.Server.Sdk.dll");
  EXPECT_EQ(m->Signature.ToString(),
            "Halvern.Relay.Server.Sdk.Interop.ModPointers (Halvern.Relay.Server.Sdk.Interop.HostInitParams)");

  const auto aot =
      Proxy().GetMethod(type, "InitializeAotManaged", true, {}, {Struct("AotInitParams")}, ParamDesc{});
  Proxy().LoadMethod(aot);
  Proxy().InvokeStaticMethod<AotInitParams>(aot, AotInitParams{});
}

TEST_F(RuntimeProxyTest, AMissingMethodFailsWithTheHostsText) {
  const auto type =
      Proxy().LoadType(LoadedPluginHost(), std::string(kPluginHostNs), "ModHost", false, std::nullopt);
  const auto method = Proxy().GetMethod(type, "Nothing", true, {}, {}, ParamDesc{});
  try {
    Proxy().LoadMethod(method);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Failed to get function pointer for ModHost.Nothing. Error code: 0x80131513");
  }
}

TEST_F(RuntimeProxyTest, HandlesAreFoundAgainByTheirKeys) {
  const auto by_slash = Proxy().GetAssemblyFromFile(std::string("/mods/a/ModA.dll"), std::nullopt);
  EXPECT_EQ(Proxy().GetAssemblyFromFile(std::string("\\mods\\a\\ModA.dll"), std::nullopt), by_slash);
  EXPECT_EQ(Proxy().GetAssembly(kSdk), Proxy().GetAssembly(kSdk));
  EXPECT_NE(Proxy().GetAssembly(kSdk), by_slash);
  EXPECT_THROW(Proxy().GetAssemblyFromFile(std::nullopt, std::nullopt), InvalidOperationException);

  const auto assembly = LoadedPluginHost();
  const std::vector<TypeDesc> one_arg{Struct("ModPointers").Type};
  const auto list = Proxy().LoadType(assembly, std::string("System.Collections"), "List", false, one_arg);
  EXPECT_EQ(Proxy().Type(list)->Desc.Value.Name, "List`1");
  EXPECT_EQ(Proxy().LoadType(assembly, std::string("System.Collections"), "List`1", false, one_arg), list);

  const auto type = Proxy().LoadType(assembly, std::string(kPluginHostNs), "ModHost", false, std::nullopt);
  const auto a = Proxy().GetMethod(type, "Probe", true, {}, {}, ParamDesc{});
  const auto b = Proxy().GetMethod(type, "Probe", true, {}, {}, Struct("ModPointers"));
  EXPECT_EQ(a, b);
  const ParamDesc by_ref{ParamModDesc::Ref, Struct("ModPointers").Type};
  EXPECT_NE(Proxy().GetMethod(type, "Probe", true, {}, {by_ref}, ParamDesc{}), a);
  EXPECT_THROW(Proxy().GetMethod(TypeProxyHandle{}, "Probe", true, {}, {}, ParamDesc{}),
               InvalidOperationException);
}

TEST_F(RuntimeProxyTest, TypesNeedALoadedAssemblyAndANamespace) {
  const auto unloaded = Proxy().GetAssemblyFromFile(PluginHostPath() + ".other", std::nullopt, false);
  EXPECT_THROW(Proxy().GetType(unloaded, std::string("N"), std::string("T"), false, std::nullopt),
               InvalidOperationException);
  const auto assembly = LoadedPluginHost();
  const auto global = Proxy().GetType(assembly, std::nullopt, std::string("Global"), false, std::nullopt);
  for (int attempt = 0; attempt < 2; ++attempt) {  // it stays marked loaded and fails the same way
    try {
      Proxy().LoadType(global);
      FAIL();
    } catch (const InvalidOperationException& e) {
      EXPECT_STREQ(e.what(), "Type Global failed to load");
    }
  }
}

TEST_F(RuntimeProxyTest, AReloadableFileRewrittenAfterItsCopyIsCopiedAgainAndItsTypesCleared) {
  const auto source = install_.Scratch() / "mods" / "Halvern.Relay.Server.PluginHost.dll";
  CopyInto(kFixtures / "Halvern.Relay.Server.PluginHost.dll", source);
  const auto assembly = Proxy().GetAssemblyFromFile(source.string(), std::nullopt, true);
  Proxy().LoadAssembly(assembly);
  const auto& entry = Proxy().Assembly(assembly);
  const std::string renamed = "Halvern.Relay.Server.PluginHost__" + Proxy().Copies().RandomName() +
                              ", Version=1.2.3.4, Culture=neutral, PublicKeyToken=null";
  EXPECT_EQ(entry.TranslatedName.Value.FullName, renamed);
  EXPECT_EQ(entry.Data->FullName, renamed);
  EXPECT_EQ(*entry.CopyPath,
            (Proxy().Copies().CopyFolder() / "Halvern.Relay.Server.PluginHost.dll").string());
  const auto type = Proxy().LoadType(assembly, std::string(kPluginHostNs), "ModHost", false, std::nullopt);
  EXPECT_EQ(Proxy().Type(type)->Data->AssemblyFullName, renamed);
  EXPECT_EQ(Proxy().Type(type)->Data->CoreClrFullName(),
            "Halvern.Relay.Server.PluginHost.ModHost, Halvern.Relay.Server.PluginHost__" +
                Proxy().Copies().RandomName());

  // Unchanged: a forced load keeps the copy and the types.
  Proxy().LoadAssembly(assembly, true);
  EXPECT_NE(Proxy().Type(type), nullptr);
  // Rewritten later than the copy: copied again, types cleared.
  std::filesystem::last_write_time(source,
                                   std::filesystem::last_write_time(*entry.CopyPath) + std::chrono::hours(1));
  Proxy().LoadAssembly(assembly, true);
  EXPECT_EQ(Proxy().Type(type), nullptr);
  EXPECT_TRUE(entry.Types.empty());
  EXPECT_THROW(Proxy().LoadType(type), InvalidOperationException);
  EXPECT_EQ(entry.Data->FullName, renamed);
  // A fresh type under the same key is a new handle.
  EXPECT_NE(Proxy().LoadType(assembly, std::string(kPluginHostNs), "ModHost", false, std::nullopt), type);
}

TEST_F(RuntimeProxyTest, AFailedLoadIsNotLeftMarkedInProgress) {
  const auto missing =
      Proxy().GetAssemblyFromFile((install_.Program() / "Missing.dll").string(), std::nullopt, false);
  EXPECT_THROW(Proxy().LoadAssembly(missing), FileNotFoundException);
  EXPECT_FALSE(Proxy().Assembly(missing).Loading);
  try {
    Proxy().LoadAssembly(missing);
    FAIL();
  } catch (const InvalidOperationException& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to load: " + (install_.Program() / "Missing.dll").string());
  }
  EXPECT_THROW(Proxy().LoadAssembly(LoadedPluginHost(), true), InvalidOperationException);  // not reloadable
}

TEST(ModRuntimeServices, TheRuntimeStartsWhenTheProxyIsFirstResolved) {
  CoreClrHost::ForgetRuntimeForTests();
  {
    testing::TempDir empty;
    testing::ScopedEnv root("DOTNET_ROOT");
    root.Set(empty.Path().string());
    host::ServiceCollection services;
    AddModRuntime(services, empty.Path());
    host::ServiceProvider provider(std::move(services));  // nothing made yet
    EXPECT_THROW(provider.GetRequiredService<IRuntimeProxy>(), DirectoryNotFoundException);
  }
  StandInInstall install;
  host::ServiceCollection services;
  AddModRuntime(services, install.Program());
  host::ServiceProvider provider(std::move(services));
  const auto proxy = provider.GetRequiredService<IRuntimeProxy>();
  EXPECT_EQ(proxy.get(), provider.GetRequiredService<CoreClrRuntimeProxy>().get());
  EXPECT_EQ(provider.GetRequiredService<CoreClrRuntimeProxy>()->State(), 2);
  CoreClrHost::ForgetRuntimeForTests();
}

TEST(RuntimeDescriptors, TextForms) {
  const TypeDesc t{"Ns", "T", std::nullopt, 1, 1, "A"};
  EXPECT_EQ(ParamDesc{}.ToString(), "void");
  EXPECT_EQ((ParamDesc{ParamModDesc::Ref, t}).ToString(), "ref Ns.T");
  EXPECT_EQ((ParamDesc{ParamModDesc::In, t}).ToString(), "in Ns.T");
  EXPECT_EQ((ParamDesc{ParamModDesc::Out, t}).ToString(), "out Ns.T");
  EXPECT_THROW((ParamDesc{static_cast<ParamModDesc>(9), t}).ToString(), ArgumentOutOfRangeException);
  const TypeDesc g{
      "Ns", "G`2", std::vector<TypeDesc>{t, TypeDesc{std::nullopt, "U", std::nullopt, 1, 0, "A"}}, 1, 0, "A"};
  EXPECT_EQ(g.ToString(), "Ns.G`2<Ns.T, U>");
  EXPECT_THROW((TypeDesc{"Ns", "T", std::nullopt, 4, 0, "A"}).ToString(), ArgumentOutOfRangeException);
  const DelegateTypeDesc d{
      {ParamDesc{ParamModDesc::None, t}, ParamDesc{ParamModDesc::Out, g}}, {t}, ParamDesc{}};
  EXPECT_EQ(d.ToString(), "void <Ns.T>(Ns.T, out Ns.G`2<Ns.T, U>)");
  // Generic arguments compare one level deep.
  TypeDesc deep_a = g, deep_b = g;
  (*deep_b.GenericArgs)[0].GenericArgs = std::vector<TypeDesc>{t};
  EXPECT_EQ(deep_a, deep_b);
  (*deep_b.GenericArgs)[0].IsValueType = 0;
  EXPECT_FALSE(deep_a == deep_b);
}

}  // namespace
}  // namespace halvern::relay::server::mods
