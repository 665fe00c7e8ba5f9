/*
 * Builds a throwaway .NET install and program folder on disk, starts CoreClrHost over them, and
 * compares paths, log lines and exception texts word for word. HOME and DOTNET_ROOT point into the
 * temporary folder, and a test adds just the pieces its step needs: resolver, runtime
 * configuration, then the plugin host assembly with its twin. Constructing the host already starts
 * the runtime, so start failures surface from MakeHost, while GetMethodPointer needs a started
 * runtime. That started state belongs to the process, not to one host, so it is forgotten between
 * tests.
 */
#include "halvern/mods/CoreClrHost.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "ModsTestSupport.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/mods/HostErrors.hpp"
#include "halvern/mods/PluginHostAbi.hpp"

namespace halvern::relay::server::mods {
namespace {

using testing::CopyInto;
using testing::kFixtures;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteText;

constexpr const char* kPluginHostDll = "Halvern.Relay.Server.PluginHost.dll";

// An install root with the stand-in resolver and a program folder with the
// runtime configuration, the plugin host assembly and its native twin.
class CoreClrHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoreClrHost::ForgetRuntimeForTests();
    home_.Set((temp_.Path() / "home").string());
    // The folder named here does not exist yet: a test that calls neither AddFxr nor Ready has the
    // variable set with nothing behind it.
    dotnet_root_.Set(Root());
  }
  void TearDown() override { CoreClrHost::ForgetRuntimeForTests(); }

  std::string Root() const { return (temp_.Path() / "dotnet").string(); }
  std::filesystem::path Program() const { return temp_.Path() / "program"; }
  std::string FxrFolder(const std::string& version) const { return Root() + "/host/fxr/" + version; }

  // Passing false leaves an empty version folder, which still takes part in the choice of version
  // but fails once the library is needed.
  void AddFxr(const std::string& version, bool with_library = true) {
    std::filesystem::create_directories(FxrFolder(version));
    if (with_library) CopyInto(HALVERN_STANDIN_HOSTFXR, FxrFolder(version) + "/libhostfxr.so");
  }
  // properties: the members of "configProperties", as JSON text.
  void WriteConfig(const std::string& properties = "") {
    // The properties are pasted unchecked between the inner braces, so they must be valid JSON
    // members: "StandIn.Initialize": 1 becomes {"StandIn.Initialize": 1}, and the empty default
    // gives {}. An earlier configuration is replaced.
    WriteText(
        Program() / "runtimeconfig.json",
        R"({"runtimeOptions": {"tfm": "net10.0", "framework": {"name": "Microsoft.NETCore.App", "version": "10.0.0"},
                  "configProperties": {)" +
            properties + "}}}");
  }
  // The twin has to sit in the same folder as the assembly, or lookups fail with 0x8007007E.
  void PlacePluginHost() {
    CopyInto(kFixtures / kPluginHostDll, Program() / kPluginHostDll);
    CopyInto(kFixtures / "Halvern.Relay.Server.Sdk.dll", Program() / "Halvern.Relay.Server.Sdk.dll");
    CopyInto(HALVERN_STANDIN_PLUGINHOST, Program() / "Halvern.Relay.Server.PluginHost.so");
  }
  void Ready(const std::string& properties = "") {
    AddFxr("10.0.1");
    WriteConfig(properties);
    PlacePluginHost();
  }
  // The assembly name is given in its long form on purpose, since lookups must cut it down to the
  // part before the first comma. Another name keeps everything else valid, so a miss can only come
  // from the type.
  CoreClrTypeData ModHostType(std::string name = "ModHost") const {
    return {"Halvern.Relay.Server.PluginHost", std::move(name),
            "Halvern.Relay.Server.PluginHost, Version=1.2.3.4, Culture=neutral, PublicKeyToken=null",
            (Program() / kPluginHostDll).string()};
  }
  CoreClrHost MakeHost() { return CoreClrHost(logging::GetLogger("Tests.CoreClrHost"), Program()); }

  // Catches E and types derived from it; an exception of another type escapes and fails the test.
  // The fixed text for a call that returns makes the comparison fail with a readable difference.
  template <class E>
  std::string FailureOf(auto&& call) {
    try {
      call();
    } catch (const E& e) {
      return e.what();
    }
    return "(no failure)";
  }

  // Declared first and so destroyed last: both variables get their old values back before the
  // folder they point into is removed.
  TempDir temp_;
  ScopedEnv home_{"HOME"};
  ScopedEnv dotnet_root_{"DOTNET_ROOT"};
};

// Tests that need the search to miss the system folders skip themselves when one of these holds
// host/fxr. The list must stay in step with the system candidates in the expected message below.
bool SystemInstallationPresent() {
  for (const char* root : {"/usr/lib/dotnet", "/usr/lib64/dotnet", "/usr/share/dotnet"})
    if (std::filesystem::is_directory(std::string(root) + "/host/fxr")) return true;
  return false;
}

TEST_F(CoreClrHostTest, WithoutAnInstallationListsEveryCandidate) {
  if (SystemInstallationPresent()) GTEST_SKIP() << "a runtime is installed on this machine";
  const std::string expected =
      "Cannot locate a .NET installation containing host/fxr, which is required to run server-side mods. "
      "Looked in: /usr/lib/dotnet, /usr/lib64/dotnet, /usr/share/dotnet, " +
      (temp_.Path() / "home").string() +
      "/.dotnet. Install the .NET 10 runtime, or set DOTNET_ROOT to the directory that contains it.";
  // Unset and empty are the same; the constructor fails, so the host cannot be created.
  dotnet_root_.Unset();
  EXPECT_EQ(FailureOf<DirectoryNotFoundException>([&] { MakeHost(); }), expected);
  dotnet_root_.Set("");
  EXPECT_EQ(FailureOf<DirectoryNotFoundException>([&] { MakeHost(); }), expected);
  // Without a home folder the candidate is the relative ".dotnet".
  home_.Unset();
  // The text on both sides pins the candidate exactly: a path such as "/x/.dotnet" would not
  // match, because ", " must come directly before the dot.
  EXPECT_NE(
      FailureOf<DirectoryNotFoundException>([&] { MakeHost(); }).find("/usr/share/dotnet, .dotnet. Install"),
      std::string::npos);
}

TEST_F(CoreClrHostTest, FindsTheRootInTheHomeFolderWhenNoVariableIsSet) {
  if (SystemInstallationPresent()) GTEST_SKIP() << "a runtime is installed on this machine";
  dotnet_root_.Unset();
  const auto home_root = (temp_.Path() / "home" / ".dotnet").string();
  // A version folder without its library lets the search accept this root and then stop, so the
  // path in the error shows which root was taken.
  std::filesystem::create_directories(home_root + "/host/fxr/10.0.1");
  logging::ScopedLogCapture capture(logging::LogLevel::Debug);
  EXPECT_EQ(FailureOf<FileNotFoundException>([&] { MakeHost(); }),
            "libhostfxr.so not found at expected location: " + home_root + "/host/fxr/10.0.1/libhostfxr.so");
  ASSERT_FALSE(capture.Records().empty());
  EXPECT_EQ(capture.Records().front().message, "Found .NET root at \"" + home_root + "\"");
}

TEST_F(CoreClrHostTest, AVariableRootWithoutFxrFailsWithoutFallingBack) {
  EXPECT_EQ(
      FailureOf<DirectoryNotFoundException>([&] { MakeHost(); }),
      "No hostfxr directory at: " + Root() + "/host/fxr. The .NET installation at '" + Root() +
          "' is incomplete; install the .NET 10 runtime, or point DOTNET_ROOT at a complete installation.");
  // An existing but empty host/fxr moves the failure one step on, from the missing directory to
  // the missing versions.
  std::filesystem::create_directories(Root() + "/host/fxr");
  EXPECT_EQ(FailureOf<DirectoryNotFoundException>([&] { MakeHost(); }),
            "No hostfxr version directories found.");
}

TEST_F(CoreClrHostTest, ChoosesTheHighestVersionFolderOverOlderAndPreviewOnes) {
  // Compared as text, "8.0.11", "9.0.0.0.1" and "preview" would all sort above "10.0.1", so the
  // versions must be compared by number. Each folder gets a library, so a wrong choice shows up as
  // a wrong path rather than as a missing file.
  for (const char* v : {"8.0.11", "preview", "10.0.1", "10.0.0-rc.1", "10.0", "9.0.0.0.1"}) AddFxr(v);
  WriteConfig();
  logging::ScopedLogCapture capture(logging::LogLevel::Debug);
  auto host = MakeHost();
  EXPECT_EQ(host.GetHostFxrPath(), FxrFolder("10.0.1") + "/libhostfxr.so");
  EXPECT_EQ(capture.Records().front().message, "Using .NET root from DOTNET_ROOT: \"" + Root() + "\"");
  // A highest folder without the library fails; older ones are not tried.
  AddFxr("11.0.0", false);
  // The same host gave 10.0.1 a moment ago, so the path is searched for again on a call and not
  // remembered from the start.
  EXPECT_EQ(FailureOf<FileNotFoundException>([&] { host.GetHostFxrPath(); }),
            "libhostfxr.so not found at expected location: " + FxrFolder("11.0.0") + "/libhostfxr.so");
}

TEST_F(CoreClrHostTest, NeedsTheRuntimeConfigBesideTheProgram) {
  AddFxr("10.0.1");
  // Written out instead of using FailureOf because the message carries no path; the file is
  // checked through FileName().
  try {
    MakeHost();
    FAIL();
  } catch (const FileNotFoundException& e) {
    EXPECT_STREQ(e.what(), "Runtime config not found");
    EXPECT_EQ(e.FileName(), (Program() / "runtimeconfig.json").string());
  }
}

TEST_F(CoreClrHostTest, AResolverWithoutTheExportsIsALoaderError) {
  std::filesystem::create_directories(FxrFolder("10.0.1"));
  // The plugin host twin is a loadable library that lacks the resolver's functions, so loading
  // succeeds and the first symbol lookup is what fails.
  CopyInto(HALVERN_STANDIN_PLUGINHOST, FxrFolder("10.0.1") + "/libhostfxr.so");
  WriteConfig();
  EXPECT_EQ(
      FailureOf<EntryPointNotFoundException>([&] { MakeHost(); }),
      "Unable to find an entry point named 'hostfxr_initialize_for_runtime_config' in shared library '" +
          FxrFolder("10.0.1") + "/libhostfxr.so'.");
  // A loaded library is never overwritten: the broken one is a newer version.
  WriteText(FxrFolder("10.0.2") + "/libhostfxr.so", "not a library");
  EXPECT_THROW(MakeHost(), DllNotFoundException);
}

TEST_F(CoreClrHostTest, ObtainsThePluginHostsInitializePointerFromTheFixture) {
  Ready();
  auto host = MakeHost();
  logging::ScopedLogCapture capture(logging::LogLevel::Debug);
  host.InitializeRuntime();  // started already: nothing, not even a log line
  EXPECT_TRUE(capture.Records().empty());

  // The lookup asks for the unmanaged counterpart: InitializeManaged becomes InitializeUnmanaged,
  // as the third log line shows. It must run before the dlopen below, which finds only a library
  // that is already loaded.
  void* pointer = host.GetMethodPointer(ModHostType(), "InitializeManaged");
  void* twin = dlopen((Program() / "Halvern.Relay.Server.PluginHost.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(twin, nullptr);
  // The export name is the namespace with underscores for dots, then the type, then the method,
  // also joined by underscores.
  EXPECT_EQ(pointer, dlsym(twin, "Halvern_Relay_Server_PluginHost_ModHost_InitializeUnmanaged"));
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message,
            "Loading method from assembly \"" + (Program() / kPluginHostDll).string() + "\"");
  EXPECT_EQ(records[1].message,
            "Type string is \"Halvern.Relay.Server.PluginHost.ModHost, Halvern.Relay.Server.PluginHost\"");
  EXPECT_EQ(records[2].message, "Method name is \"InitializeUnmanaged\"");

  // Calling through the pointer also exercises the ABI, with both structures passed by value.
  const ModPointers answer = reinterpret_cast<InitializeUnmanagedFn>(pointer)(HostInitParams{});
  EXPECT_EQ(answer.TickSystems, nullptr);
  EXPECT_EQ(answer.SeederCount, 0);

  EXPECT_EQ(host.GetMethodPointer(ModHostType(), "InitializeAotManaged"),
            dlsym(twin, "Halvern_Relay_Server_PluginHost_ModHost_InitializeAotUnmanaged"));
  dlclose(twin);  // drops only the reference taken above
}

TEST_F(CoreClrHostTest, AMissAgainstTheMetadataGivesTheTextWithItsCode) {
  Ready();
  auto host = MakeHost();
  struct Case {
    CoreClrTypeData type;
    const char* method;
    const char* message;
  };
  // Changes the path alone and keeps type and assembly name valid, so the file is the only
  // possible cause of the miss.
  auto in_file = [&](const char* file) {
    auto t = ModHostType();
    t.AssemblyPath = (Program() / file).string();
    return t;
  };
  // The method name is switched before the type is looked up: the row for the type Missing asks
  // for InitializeManaged, yet its text says InitializeUnmanaged. Names such as NotExported pass
  // through unchanged.
  const Case cases[] = {
      {ModHostType(), "InitializeNothing",
       "Failed to get function pointer for ModHost.InitializeNothing. Error code: 0x80131513"},
      {ModHostType("Missing"), "InitializeManaged",
       "Failed to get function pointer for Missing.InitializeUnmanaged. Error code: 0x80131522"},
      {ModHostType(), "NotExported",
       "Failed to get function pointer for ModHost.NotExported. Error code: 0x8013153A"},
      {ModHostType("Instance"), "NotStatic",
       "Failed to get function pointer for Instance.NotStatic. Error code: 0x8013153A"},
      {in_file("Absent.dll"), "InitializeManaged",
       "Failed to get function pointer for ModHost.InitializeUnmanaged. Error code: 0x80070002"},
      {in_file("runtimeconfig.json"), "InitializeManaged",
       "Failed to get function pointer for ModHost.InitializeUnmanaged. Error code: 0x8007000B"},
      // The file at the path is another assembly.
      {in_file("Halvern.Relay.Server.Sdk.dll"), "InitializeManaged",
       "Failed to get function pointer for ModHost.InitializeUnmanaged. Error code: 0x80131040"},
  };
  // One host serves all rows, so a failed lookup must leave the runtime usable for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FailureOf<Exception>([&] { host.GetMethodPointer(c.type, c.method); }), c.message);
  }
  // The right assembly without its native twin beside it.
  auto moved = in_file("Copy/Halvern.Relay.Server.PluginHost.dll");
  CopyInto(kFixtures / kPluginHostDll, moved.AssemblyPath);
  EXPECT_EQ(FailureOf<Exception>([&] { host.GetMethodPointer(moved, "InitializeManaged"); }),
            "Failed to get function pointer for ModHost.InitializeUnmanaged. Error code: 0x8007007E");
}

TEST_F(CoreClrHostTest, EachForcedResultGivesItsText) {
  struct Case {
    std::string property;
    std::string message;
  };
  // Start and delegate codes are printed as signed decimals, lookup codes as unpadded hex:
  // 0x80008096 is 2147516566 unsigned, less 4294967296 gives -2147450730, while a lookup result of
  // 1 prints as 0x1. The "null" rows return code 0 without an output, which still counts as
  // failure.
  const Case cases[] = {
      // Only 0 with an output is success; the documented success variants are failures too.
      {R"("StandIn.Initialize": 1)", "Failed to initialize CoreCLR. Error code: 1"},
      {R"("StandIn.Initialize": 2)", "Failed to initialize CoreCLR. Error code: 2"},
      {R"("StandIn.Initialize": "0x80008096")", "Failed to initialize CoreCLR. Error code: -2147450730"},
      {R"("StandIn.Initialize": "null")", "Failed to initialize CoreCLR. Error code: 0"},
      {R"("StandIn.GetDelegate": "0x80008081")",
       "Failed to get load_assembly delegate. Error code: -2147450751"},
      {R"("StandIn.GetDelegate": "null")", "Failed to get load_assembly delegate. Error code: 0"},
      {R"("StandIn.LoadAssembly": "0x80131534")",
       "Failed to get function pointer for ModHost.InitializeUnmanaged. Error code: 0x80131534"},
      {R"("StandIn.LoadAssembly": 1)",
       "Failed to get function pointer for ModHost.InitializeUnmanaged. Error code: 0x1"},
      {R"("StandIn.LoadAssembly": "null")",
       "Failed to get function pointer for ModHost.InitializeUnmanaged. Error code: 0x0"},
  };
  Ready();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property);
    // Rows that get past the start leave a runtime behind, which would keep the next row's
    // configuration from being read.
    CoreClrHost::ForgetRuntimeForTests();
    WriteConfig(c.property);
    // Start and lookup share one call, so the row need not say which of them throws.
    EXPECT_EQ(FailureOf<Exception>([&] {
                auto host = MakeHost();
                host.GetMethodPointer(ModHostType(), "InitializeManaged");
              }),
              c.message);
  }
}

TEST_F(CoreClrHostTest, AFailedStartCanBeRetriedAndALookupNeedsAStart) {
  Ready(R"("StandIn.Initialize": 1)");
  EXPECT_THROW(MakeHost(), Exception);
  // Nothing is forgotten between the two attempts: a failed start must not count as started.
  WriteConfig();
  auto host = MakeHost();
  EXPECT_NE(host.GetMethodPointer(ModHostType(), "InitializeManaged"), nullptr);
  // The host object is still alive here, yet its lookup fails, because it checks the shared state
  // on the call.
  CoreClrHost::ForgetRuntimeForTests();
  EXPECT_EQ(FailureOf<InvalidOperationException>(
                [&] { host.GetMethodPointer(ModHostType(), "InitializeManaged"); }),
            "You must call InitializeRuntime first.");
}

TEST(CoreClrTypeData, FullNameNamesTheSimpleAssemblyName) {
  CoreClrTypeData type{"Halvern.Mods", "Thing", "ModA, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null",
                       "/x"};
  EXPECT_EQ(type.CoreClrFullName(), "Halvern.Mods.Thing, ModA");
  // An empty namespace keeps its dot, so the name starts with one.
  type.Namespace.clear();
  EXPECT_EQ(type.CoreClrFullName(), ".Thing, ModA");
}

}  // namespace
}  // namespace halvern::relay::server::mods
