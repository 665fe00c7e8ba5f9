/*
 * Checks how mod folders become an ordered list of packages, how versions are compared and how
 * manifests are read and written. The folder tests share the ModsFolder fixture, which gives each
 * of them its own temporary root; Mod fills it with manifests, whose text often comes from
 * Manifest and Dep, and the locator then runs over it. A mod that cannot be used is skipped with a
 * warning and raises no exception, so the tests look at the log as well as at the result.
 */
#include "halvern/api/ModPackageLocator.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::api::loader {
namespace {

namespace fs = std::filesystem;

struct ModsFolder : ::testing::Test {
  fs::path root;
  void SetUp() override {
    std::random_device rd;
    // Two random draws in the name keep test processes that run at the same time out of each
    // other's folders.
    root = fs::temp_directory_path() / ("halvern-mods-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  // Writes the text exactly as given, so a test can also plant broken JSON. The stream is a
  // temporary that closes at the end of its statement, so the file is complete before the locator
  // reads it.
  void Mod(const std::string& folder, const std::string& manifest_json) {
    fs::create_directories(root / folder);
    std::ofstream(root / folder / "manifest.json") << manifest_json;
  }
  // deps goes between the brackets as it is, so a caller with several dependencies joins the Dep
  // results with commas. Nothing is escaped, so ids must be plain text.
  static std::string Manifest(const std::string& id, const std::string& version,
                              const std::string& deps = "") {
    return R"({"UniqueId": ")" + id + R"(", "Version": ")" + version + R"(", "Dependencies": [)" + deps +
           "]}";
  }
  // An empty min leaves the key out altogether instead of writing an empty version.
  static std::string Dep(const std::string& id, const std::string& min = "") {
    return R"({"UniqueId": ")" + id + "\"" + (min.empty() ? "" : R"(, "MinimumVersion": ")" + min + "\"") +
           "}";
  }
  std::vector<std::string> LocatedIds() {
    std::vector<std::string> ids;
    for (const auto& p : ModPackageLocator(logging::Logger()).Locate(root)) {
      ids.push_back(*p.Manifest.UniqueId);
      // A package must point at the mod's own folder, directly below the root.
      EXPECT_EQ(p.Directory.parent_path(), root);
    }
    return ids;
  }
};

// Returns templates rather than finished messages, because the messages can contain the random
// folder name. Each record is also checked to be a warning.
std::vector<std::string> Templates(logging::ScopedLogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.Sink().Records()) {
    EXPECT_EQ(r.level, logging::LogLevel::Warning) << r.message;
    out.push_back(r.message_template);
  }
  return out;
}

TEST_F(ModsFolder, MissingFolderGivesNoPackagesAndOneLine) {
  logging::ScopedLogCapture capture;
  EXPECT_TRUE(ModPackageLocator(logging::GetLogger("Test.Locator")).Locate(root / "absent").empty());
  EXPECT_EQ(Templates(capture), std::vector<std::string>{"Mods directory '{ModsDirectory}' not found"});
  const auto records = capture.Sink().Records();
  const auto* dir = records[0].Find("ModsDirectory");
  // Find returns a pointer that is dereferenced below, so the test must stop here if the property
  // is absent.
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(std::get<std::string>(*dir), (root / "absent").string());
}

TEST_F(ModsFolder, DependenciesComeFirstOtherwiseFolderNameOrder) {
  // alpha has the first folder but needs core and util, and util needs core, so the result starts
  // core, util, alpha. The minimum 1.2 is met by 1.10 only when the parts are compared as numbers.
  Mod("1-alpha", Manifest("alpha", "1.0", Dep("core", "1.2") + "," + Dep("util")));
  Mod("2-beta", Manifest("beta", "1.0"));
  Mod("3-util", Manifest("util", "0.1", Dep("core")));
  Mod("4-core", Manifest("core", "1.10"));
  EXPECT_EQ(LocatedIds(), (std::vector<std::string>{"core", "util", "alpha", "beta"}));
}

TEST_F(ModsFolder, InvalidDuplicateAndUnsatisfiableModsAreSkipped) {
  fs::create_directories(root / "no-manifest");
  Mod("bad-json", "{not json");
  Mod("blank-id", R"({"UniqueId": "  "})");
  Mod("null-doc", "null");
  Mod("wrong-type", R"({"UniqueId": 5})");
  Mod("dup-1", Manifest("dup", "1.0"));
  // The later folder loses although its version is higher. That leaves dup at 1.0, which is too
  // old for the minimum of 1.5 in old-dep but enough for fine.
  Mod("dup-2", Manifest("dup", "2.0"));
  Mod("missing-dep", Manifest("needs-ghost", "1.0", Dep("ghost")));
  Mod("old-dep", Manifest("needs-new-dup", "1.0", Dep("dup", "1.5")));
  // Neither mod of the circle is located. The log gives one line for the circle itself and one for
  // the mod whose dependency was thereby skipped.
  Mod("cycle-a", Manifest("a", "1.0", Dep("b")));
  Mod("cycle-b", Manifest("b", "1.0", Dep("a")));
  // Skipping spreads: needs-ghost exists but lacks its own dependency, so c, which needs it, goes
  // too.
  Mod("on-skipped", Manifest("c", "1.0", Dep("needs-ghost")));
  Mod("fine", Manifest("fine", "1.0", Dep("dup", "1.0")));
  EXPECT_EQ(LocatedIds(), (std::vector<std::string>{"dup", "fine"}));
  // Starts after LocatedIds, so that the lines compared below come from the second run alone.
  logging::ScopedLogCapture capture;
  auto packages = ModPackageLocator(logging::GetLogger("Test.Locator")).Locate(root);
  // One line per skipped folder or mod, in folder order then dependency order.
  EXPECT_EQ(
      Templates(capture),
      (std::vector<std::string>{
          "Skipping mod folder '{ModDir}': its {ManifestFile} is invalid",       // bad-json
          "Skipping mod folder '{ModDir}': its {ManifestFile} has no UniqueId",  // blank-id
          "Skipping mod '{ModId}' in '{ModDir}': '{OtherDir}' already has that UniqueId",
          "Skipping mod folder '{ModDir}': it has no {ManifestFile}",            // no-manifest
          "Skipping mod folder '{ModDir}': its {ManifestFile} has no UniqueId",  // null-doc
          "Skipping mod folder '{ModDir}': its {ManifestFile} is invalid",       // wrong-type
          "Skipping mod '{ModId}': circular dependency",
          "Skipping mod '{ModId}': its dependency '{DepId}' is skipped",
          "Skipping mod '{ModId}': it depends on '{DepId}', which was not found",
          "Skipping mod '{ModId}': it requires '{DepId}' version {MinVer} or higher, but found {ActualVer}",
          "Skipping mod '{ModId}': its dependency '{DepId}' is skipped",  // on-skipped
      }));
  EXPECT_EQ(packages[0].Directory.filename(), "dup-1");  // the first folder keeps the id
}

TEST(ModPackageLocatorTest, VersionRule) {
  struct Case {
    std::optional<std::string> found;
    std::optional<std::string> minimum;
    bool satisfied;
  };
  // A blank minimum is met even by a missing version, but a real minimum is not. Versions with two
  // or more numeric parts compare by number, so 1.10.0 meets 1.9.0, and 1.0 meets 1.0.0. Other
  // texts compare as text: "10" fails against "9" because '1' sorts before '9', and "ALPHA" meets
  // "alpha", which plain byte order would refuse.
  const std::vector<Case> cases = {
      {"1.0", std::nullopt, true},
      {std::nullopt, "", true},
      {std::nullopt, " ", true},
      {std::nullopt, "1.0", false},
      {"1.10.0", "1.9.0", true},
      {"1.9", "1.10", false},
      {"2.0.0.1", "2.0.0.1", true},
      {"1.0", "1.0.0", true},
      {"1.0.0", "1.0.1", false},
      {"beta", "alpha", true},
      {"ALPHA", "alpha", true},
      {"1.0-rc", "1.0", true},
      {"1", "2", false},  // one part is not a numeric version: compared as text
      {"10", "9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModPackageLocator::IsVersionSatisfied(c.found, c.minimum), c.satisfied)
        << c.found.value_or("<null>") << " vs " << c.minimum.value_or("<null>");
  }
}

TEST(ModManifestTest, ParsesIgnoringCaseWithTrailingCommasAndUnknownKeys) {
  // Keys in three different casings, an unknown list and trailing commas all have to pass in one
  // document.
  auto m = ModManifestSerializerContext::Parse(
      R"({"uniqueid": "x", "NAME": "X", "Extra": [1, 2], "RemoteFiles": [],
          "dependencies": [{"uniqueId": "y", "minimumversion": "1.0",},],})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->UniqueId, "x");
  EXPECT_EQ(m->Name, "X");
  EXPECT_EQ(m->Version, std::nullopt);
  ASSERT_TRUE(m->Dependencies);
  EXPECT_EQ(*m->Dependencies, (std::vector<ModManifest::ModDependency>{{"y", "1.0"}}));

  // A missing key and an explicit null differ: the first gives an empty list, the second gives no
  // list, so code must test Dependencies before dereferencing it.
  auto no_deps = ModManifestSerializerContext::Parse(R"({"UniqueId": "x"})");
  EXPECT_EQ(no_deps->Dependencies, std::vector<ModManifest::ModDependency>{});
  auto null_deps = ModManifestSerializerContext::Parse(R"({"UniqueId": "x", "Dependencies": null})");
  EXPECT_FALSE(null_deps->Dependencies);
  // A document that is just null yields no manifest and does not throw.
  EXPECT_FALSE(ModManifestSerializerContext::Parse("null"));
  // An unfinished object, a list at the root, a number for a string, an object for a list, and a
  // comment. Trailing commas are tolerated, comments are not.
  for (const char* bad : {"{", "[]", R"({"Name": 1})", R"({"Dependencies": {}})", "{/* c */}"}) {
    EXPECT_THROW(ModManifestSerializerContext::Parse(bad), FormatException) << bad;
  }
}

TEST(ModManifestTest, WritesIndentedInDeclarationOrder) {
  ModManifest m;
  m.UniqueId = "x";
  m.Version = "1.0";
  m.Description = "a \"b\" <c> & \xC3\xA9";
  m.Dependencies = std::vector<ModManifest::ModDependency>{{"y", std::nullopt}};
  // Unset fields are written as null and not left out, in the dependency entries as well.
  EXPECT_EQ(ModManifestSerializerContext::Serialize(m),
            "{\n"
            "  \"UniqueId\": \"x\",\n"
            "  \"Name\": null,\n"
            "  \"Version\": \"1.0\",\n"
            "  \"Author\": null,\n"
            "  \"Link\": null,\n"
            "  \"Description\": \"a \\\"b\\\" \\u003Cc\\u003E \\u0026 \\u00E9\",\n"
            "  \"Dependencies\": [\n"
            "    {\n"
            "      \"UniqueId\": \"y\",\n"
            "      \"MinimumVersion\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  ModManifest empty;
  std::string text = ModManifestSerializerContext::Serialize(empty);
  EXPECT_NE(text.find("\"Dependencies\": []"), std::string::npos);
  // Reading the output back must undo the escapes and keep null apart from a value.
  EXPECT_EQ(ModManifestSerializerContext::Parse(ModManifestSerializerContext::Serialize(m)), m);
}

}  // namespace
}  // namespace halvern::api::loader
