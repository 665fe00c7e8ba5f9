#include "halvern/mods/AssemblyReload.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "ModsTestSupport.hpp"
#include "TimedCommand.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::mods {
namespace {

using testing::kFixtures;
using testing::TempDir;

constexpr const char* kMscorlib =
    "mscorlib, Version=4.0.0.0, Culture=neutral, PublicKeyToken=b77a5c561934e089";
constexpr const char* kSdk =
    "Halvern.Relay.Server.Sdk, Version=1.0.0.0, Culture=neutral, PublicKeyToken=ee6665a76bcc7a0b";
constexpr const char* kPluginHost =
    "Halvern.Relay.Server.PluginHost, Version=1.2.3.4, Culture=neutral, PublicKeyToken=null";

std::vector<std::string> FullNames(const std::vector<AssemblyName>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(n.FullName());
  return out;
}

// Copies into this process's copy folder, removed at the end of the test.
class AssemblyCopyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!copies_.CopyFolder().empty()) std::filesystem::remove_all(copies_.CopyFolder());
  }
  std::string Source(const char* file) { return (kFixtures / file).string(); }
  std::string Renamed(const char* simple, const char* version) {
    return std::string(simple) + "__" + copies_.RandomName() + ", Version=" + version +
           ", Culture=neutral, PublicKeyToken=null";
  }

  AssemblyCopyHelper copies_;
  AssemblyRenameHelper renames_;
};

TEST(ReloadPatternHelper, RawNamesOfFullNamesAndPaths) {
  EXPECT_EQ(ReloadPatternHelper::GetRawFromPath("/mods/a/ModA.dll"), "ModA");
  EXPECT_EQ(ReloadPatternHelper::GetRawFromPath("C:\\mods\\a\\ModA.dll"), "ModA");
  EXPECT_EQ(ReloadPatternHelper::GetRawFromPath("ModA.dll"), "ModA");
  EXPECT_EQ(ReloadPatternHelper::GetRawFromPath("/mods/ModA.exe"), "ModA.exe");
  EXPECT_EQ(
      ReloadPatternHelper::GetRawFromName("ModA, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null"),
      "ModA");
  EXPECT_EQ(ReloadPatternHelper::GetRawFromName("Gen[[A, B]], X"), "Gen[[A, B]]");
  EXPECT_THROW(ReloadPatternHelper::GetRawFromName("ModA"), ArgumentOutOfRangeException);
}

TEST(ReloadPatternHelper, TheLastMatchingPatternDecides) {
  ReloadPatternHelper helper;
  EXPECT_FALSE(helper.ShouldReloadRawName("ModA"));
  helper.AddPattern(std::regex(".*"), true);
  helper.AddPattern(std::regex("^Halvern\\.Relay\\.Server\\.PluginHost"), false);
  EXPECT_FALSE(helper.ShouldReloadRawName("Halvern.Relay.Server.PluginHost"));
  EXPECT_TRUE(helper.ShouldReloadRawName("ModA"));
}

TEST(ReloadPatternHelper, FindsANamedAssemblyInTheEnabledFoldersInOrder) {
  TempDir a, b;
  testing::WriteText(a.Path() / "ModA.dll", "a");
  testing::WriteText(b.Path() / "ModA.dll", "b");
  testing::WriteText(b.Path() / "ModB.dll", "b");
  ReloadPatternHelper helper;
  helper.AddSearchFolder(a.Path().string(), false);
  helper.AddSearchFolder(b.Path().string(), true);
  helper.AddSearchFolder(a.Path().string(), true);
  const auto found = helper.ResolveAsmNamePath("ModA");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, b.Path().string() + "/ModA.dll");
  EXPECT_EQ(found->second, b.Path().string() + "/ModA.pdb");
  EXPECT_FALSE(helper.ResolveAsmNamePath("ModC"));
}

TEST_F(AssemblyCopyTest, WithoutReloadTheFileIsReadInPlace) {
  const auto clone =
      copies_.CreateAssemblyClone(false, Source("Halvern.Relay.Server.PluginHost.dll"), "x.pdb", renames_);
  EXPECT_EQ(clone.Path, Source("Halvern.Relay.Server.PluginHost.dll"));
  EXPECT_EQ(clone.PdbPath, "x.pdb");
  EXPECT_EQ(clone.FullName, kPluginHost);
  EXPECT_EQ(clone.References, (std::vector<std::string>{kSdk, kMscorlib}));
  EXPECT_TRUE(renames_.Table().empty());
  EXPECT_TRUE(copies_.CopyFolder().empty());
}

TEST_F(AssemblyCopyTest, ACopyReadsBackUnderItsNewNameWithRewrittenReferences) {
  const auto sdk = copies_.CreateAssemblyClone(true, Source("Halvern.Relay.Server.Sdk.dll"), "", renames_);
  const auto host =
      copies_.CreateAssemblyClone(true, Source("Halvern.Relay.Server.PluginHost.dll"), "", renames_);
  ASSERT_EQ(copies_.RandomName().size(), 12u);
  EXPECT_EQ(copies_.RandomName()[8], '.');
  EXPECT_EQ(copies_.CopyFolder(), std::filesystem::temp_directory_path() / copies_.RandomName());
  EXPECT_EQ(sdk.Path, (copies_.CopyFolder() / "Halvern.Relay.Server.Sdk.dll").string());
  EXPECT_EQ(sdk.FullName, kSdk);
  EXPECT_EQ(host.References, (std::vector<std::string>{kSdk, kMscorlib}));  // as read, before the rewrite
  EXPECT_EQ(renames_.TranslateName(kSdk).Value.FullName, Renamed("Halvern.Relay.Server.Sdk", "1.0.0.0"));

  const auto sdk_copy = AssemblyImage::ReadFile(sdk.Path);
  EXPECT_EQ(sdk_copy.Name().FullName(), Renamed("Halvern.Relay.Server.Sdk", "1.0.0.0"));  // key dropped
  EXPECT_EQ(FullNames(sdk_copy.References()), std::vector<std::string>{kMscorlib});
  const auto host_copy = AssemblyImage::ReadFile(host.Path);
  EXPECT_EQ(host_copy.Name().FullName(), Renamed("Halvern.Relay.Server.PluginHost", "1.2.3.4"));
  EXPECT_EQ(FullNames(host_copy.References()),
            (std::vector<std::string>{Renamed("Halvern.Relay.Server.Sdk", "1.0.0.0"), kMscorlib}));
  // The rest of the metadata is intact.
  const auto* mod_host = host_copy.FindType("Halvern.Relay.Server.PluginHost", "ModHost");
  ASSERT_NE(mod_host, nullptr);
  ASSERT_NE(mod_host->FindMethod("InitializeUnmanaged"), nullptr);
  EXPECT_TRUE(mod_host->FindMethod("InitializeUnmanaged")->UnmanagedCallersOnly);
}

TEST_F(AssemblyCopyTest, CopyingTwiceReplacesTheFirstCopyAndDropsTheCulture) {
  const auto first =
      copies_.CreateAssemblyCloneForReload(Source("Halvern.Fixtures.Culture.dll"), "", renames_);
  const auto second =
      copies_.CreateAssemblyCloneForReload(Source("Halvern.Fixtures.Culture.dll"), "", renames_);
  EXPECT_EQ(first.Path, second.Path);
  const auto expected = Renamed("Halvern.Fixtures.Culture", "2.0.1.7");
  EXPECT_EQ(AssemblyImage::ReadFile(second.Path).Name().FullName(), expected);
  EXPECT_EQ(renames_.Table().size(), 1u);
  EXPECT_EQ(
      renames_.Table().at("Halvern.Fixtures.Culture, Version=2.0.1.7, Culture=fr-FR, PublicKeyToken=null"),
      expected);
}

// A copy already has room for another section header: the second rename
// writes without growing the headers, and the chain of names is followed.
TEST_F(AssemblyCopyTest, ACopyOfACopyFollowsTheChain) {
  const auto first =
      copies_.CreateAssemblyCloneForReload(Source("Halvern.Relay.Server.Sdk.dll"), "", renames_);
  const auto second = copies_.CreateAssemblyCloneForReload(first.Path, "", renames_);
  EXPECT_EQ(second.FullName, Renamed("Halvern.Relay.Server.Sdk", "1.0.0.0"));
  const std::string twice = "Halvern.Relay.Server.Sdk__" + copies_.RandomName() + "__" +
                            copies_.RandomName() + ", Version=1.0.0.0, Culture=neutral, PublicKeyToken=null";
  EXPECT_EQ(renames_.TranslateName(kSdk).Value.FullName, twice);
  const auto image = AssemblyImage::ReadFile(second.Path);
  EXPECT_EQ(image.Name().FullName(), twice);
  EXPECT_NE(image.FindType("Halvern.Relay.Server.Sdk.Interop", "HostInitParams"), nullptr);
}

TEST_F(AssemblyCopyTest, AFileThatIsNoAssemblyLeavesNoEntry) {
  TempDir dir;
  testing::WriteText(dir.Path() / "Broken.dll", "MZ not really");
  EXPECT_THROW(copies_.CreateAssemblyCloneForReload((dir.Path() / "Broken.dll").string(), "", renames_),
               IOException);
  EXPECT_TRUE(renames_.Table().empty());
}

// Only where the mono runtime happens to be installed: load the renamed pair
// and call from the plugin host copy into the SDK copy.
TEST_F(AssemblyCopyTest, TheRenamedPairLoadsAndCallsAcrossInMono) {
  using halvern::testsupport::RunCommand;
  if (!RunCommand("command -v mono > /dev/null 2>&1", std::chrono::seconds(10)).Succeeded())
    GTEST_SKIP() << "mono is not installed";
  const auto sdk = copies_.CreateAssemblyCloneForReload(Source("Halvern.Relay.Server.Sdk.dll"), "", renames_);
  const auto host =
      copies_.CreateAssemblyCloneForReload(Source("Halvern.Relay.Server.PluginHost.dll"), "", renames_);
  const std::string command =
      "mono '" + Source("RenameProbe.exe") + "' '" + sdk.Path + "' '" + host.Path + "' 2>&1";
  const auto run = RunCommand(command, std::chrono::seconds(60));
  const auto& output = run.output;
  EXPECT_EQ(run.status, 0) << (run.timed_out ? "timed out\n" : "") << output;
  const std::string sdk_name = "Halvern.Relay.Server.Sdk__" + copies_.RandomName();
  EXPECT_EQ(output, "sdk " + Renamed("Halvern.Relay.Server.Sdk", "1.0.0.0") + "\nhost " +
                        Renamed("Halvern.Relay.Server.PluginHost", "1.2.3.4") + "\nref " +
                        Renamed("Halvern.Relay.Server.Sdk", "1.0.0.0") + "\nref " + kMscorlib + "\nprobe " +
                        sdk_name + "\n");
}

TEST(AssemblyRenameHelper, TranslatesThroughTheChainOfCopies) {
  AssemblyRenameHelper renames;
  renames.Record("A, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null",
                 "A__one, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null");
  renames.Record("A__one, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null",
                 "A__two, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null");
  const auto t = renames.TranslateName("A, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null");
  EXPECT_EQ(t.Given.FullName, "A, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null");
  EXPECT_EQ(t.Value.FullName, "A__two, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null");
  EXPECT_EQ(renames.TranslateName("B, Version=1.0.0.0").Value.FullName, "B, Version=1.0.0.0");

  TypeDesc named{"Ns", "T", std::nullopt, 1, 1, "A, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null"};
  EXPECT_EQ(renames.TranslateType(named).Assembly,
            "A__two, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null");
  const TypeDesc pointer{std::nullopt, std::nullopt, std::vector<TypeDesc>{named}, 2, 0, std::nullopt};
  const auto p = renames.TranslateType(pointer);
  EXPECT_EQ(p.Kind, 2);
  EXPECT_EQ(p.IsValueType, 1);
  EXPECT_FALSE(p.Name);
  EXPECT_EQ(p.ToString(), "Ns.T*");
  const auto a =
      renames.TranslateType({std::nullopt, std::nullopt, std::vector<TypeDesc>{named}, 3, 0, std::nullopt});
  EXPECT_EQ(a.Name, "Array");
  EXPECT_EQ(a.Namespace, "System");
  EXPECT_EQ(a.Assembly, std::string(kCoreLibraryFullName));
  EXPECT_EQ(a.ToString(), "Ns.T[]");
  EXPECT_THROW(renames.TranslateType({"Ns", std::nullopt, std::nullopt, 1, 0, std::nullopt}),
               InvalidOperationException);
  EXPECT_THROW(renames.TranslateType({"Ns", "T", std::nullopt, 7, 0, std::nullopt}),
               ArgumentOutOfRangeException);
  const ParamDesc void_result{};
  EXPECT_EQ(renames.TranslateParam(void_result).ToString(), "void");
}

}  // namespace
}  // namespace halvern::relay::server::mods
