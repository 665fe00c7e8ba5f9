#include "halvern/mods/AssemblyImage.hpp"

#include <gtest/gtest.h>

#include "ModsTestSupport.hpp"
#include "halvern/mods/HostErrors.hpp"

namespace halvern::relay::server::mods {
namespace {

using testing::kFixtures;
using testing::ReadBytes;

std::vector<std::string> FullNames(const std::vector<AssemblyName>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(n.FullName());
  return out;
}

constexpr const char* kMscorlib =
    "mscorlib, Version=4.0.0.0, Culture=neutral, PublicKeyToken=b77a5c561934e089";
constexpr const char* kSdk =
    "Halvern.Relay.Server.Sdk, Version=1.0.0.0, Culture=neutral, PublicKeyToken=ee6665a76bcc7a0b";

TEST(AssemblyImage, ReadsEachFixturesFullNameAndReferences) {
  struct Case {
    const char* file;
    std::string full_name;
    std::vector<std::string> references;
  };
  const Case cases[] = {
      {"Halvern.Relay.Server.Sdk.dll", kSdk, {kMscorlib}},
      {"Halvern.Relay.Server.PluginHost.dll",
       "Halvern.Relay.Server.PluginHost, Version=1.2.3.4, Culture=neutral, PublicKeyToken=null",
       {kSdk, kMscorlib}},
      {"Halvern.Fixtures.Culture.dll",
       "Halvern.Fixtures.Culture, Version=2.0.1.7, Culture=fr-FR, PublicKeyToken=null",
       {kMscorlib}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto image = AssemblyImage::ReadFile(kFixtures / c.file);
    EXPECT_EQ(image.Name().FullName(), c.full_name);
    EXPECT_EQ(FullNames(image.References()), c.references);
  }
}

TEST(AssemblyImage, FindsTypesAndMethodsWithTheirMarks) {
  const auto image = AssemblyImage::ReadFile(kFixtures / "Halvern.Relay.Server.PluginHost.dll");
  const auto* host = image.FindType("Halvern.Relay.Server.PluginHost", "ModHost");
  ASSERT_NE(host, nullptr);
  const auto* init = host->FindMethod("InitializeUnmanaged");
  ASSERT_NE(init, nullptr);
  EXPECT_TRUE(init->IsStatic());
  EXPECT_TRUE(init->UnmanagedCallersOnly);
  ASSERT_NE(host->FindMethod("InitializeAotUnmanaged"), nullptr);
  EXPECT_TRUE(host->FindMethod("InitializeAotUnmanaged")->UnmanagedCallersOnly);
  ASSERT_NE(host->FindMethod("NotExported"), nullptr);
  EXPECT_FALSE(host->FindMethod("NotExported")->UnmanagedCallersOnly);
  EXPECT_EQ(host->FindMethod("InitializeManaged"), nullptr);
  const auto* instance = image.FindType("Halvern.Relay.Server.PluginHost", "Instance");
  ASSERT_NE(instance, nullptr);
  EXPECT_FALSE(instance->FindMethod("NotStatic")->IsStatic());
  EXPECT_EQ(image.FindType("Halvern.Relay.Server.PluginHost", "Missing"), nullptr);
  EXPECT_EQ(image.FindType("", "ModHost"), nullptr);
}

TEST(AssemblyImage, RefusesTruncatedAndMalformedFiles) {
  const auto good = ReadBytes(kFixtures / "Halvern.Relay.Server.PluginHost.dll");
  auto truncated = [&](std::size_t n) { return std::vector<std::uint8_t>(good.begin(), good.begin() + n); };
  auto patched = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b.at(at) = v;
    return b;
  };
  const std::uint32_t pe = good[0x3C] | (good[0x3D] << 8);
  const std::string_view text(reinterpret_cast<const char*>(good.data()), good.size());
  const std::size_t metadata = text.find("BSJB");
  ASSERT_NE(metadata, std::string_view::npos);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, "Not a valid assembly: no DOS header."},
      {"DOS header only", truncated(0x40), "Not a valid assembly: truncated."},
      {"no PE signature", patched(pe, 'X'), "Not a valid assembly: no PE signature."},
      {"unknown optional header", patched(pe + 24, 0x55), "Not a valid assembly: unknown optional header."},
      {"cut inside the sections", truncated(good.size() / 2),
       "Not a valid assembly: section data past the end of the file."},
      {"cut before the last byte", truncated(good.size() - 1),
       "Not a valid assembly: section data past the end of the file."},
      {"no metadata signature", patched(metadata, 'X'), "Not a valid assembly: no metadata signature."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      AssemblyImage::Read(c.bytes);
      ADD_FAILURE() << "read without error";
    } catch (const BadImageFormatException& e) {
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
      EXPECT_EQ(std::string(e.what()).rfind("Not a valid assembly: ", 0), 0u) << e.what();
    }
  }
}

TEST(AssemblyImage, RefusesANativeLibraryAsHavingNoCliHeader) {
  try {
    AssemblyImage::ReadFile(HALVERN_STANDIN_PLUGINHOST);
    FAIL();
  } catch (const BadImageFormatException& e) {
    EXPECT_STREQ(e.what(), "Not a valid assembly: no DOS header.");
  }
}

TEST(AssemblyName, ParsesAndPrintsFullNames) {
  const auto n = AssemblyName::Parse("ModA, Version=1.2.3.4, Culture=de, PublicKeyToken=B77A5C561934E089");
  EXPECT_EQ(n.Name, "ModA");
  EXPECT_EQ(n.Version, (AssemblyVersion{1, 2, 3, 4}));
  EXPECT_EQ(n.Culture, "de");
  EXPECT_EQ(n.FullName(), "ModA, Version=1.2.3.4, Culture=de, PublicKeyToken=b77a5c561934e089");
  EXPECT_EQ(AssemblyName::Parse("ModB").FullName(),
            "ModB, Version=0.0.0.0, Culture=neutral, PublicKeyToken=null");
  EXPECT_EQ(AssemblyName::Parse(kSdk).FullName(), kSdk);
  for (const char* bad :
       {"", " , Version=1.0", "A, Version=1", "A, Version=1.x", "A, PublicKeyToken=12", "A, Culture"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(AssemblyName::Parse(bad), ArgumentException);
  }
}

}  // namespace
}  // namespace halvern::relay::server::mods
