// The content build: path rules, packages, the hash cache, the mod manager's
// order, client manifests and refusals, and the server card's checks.
#include <gtest/gtest.h>

#include <algorithm>

#include "ContentFixture.hpp"
#include "WebDbFixture.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/web/content/ContentPackageBuilder.hpp"
#include "halvern/web/content/ContentPaths.hpp"
#include "halvern/web/content/ModManager.hpp"
#include "halvern/web/content/ServerCard.hpp"

namespace halvern::relay::web {
namespace {

using testing::WriteFile;

// Returns the message templates with their placeholders unfilled, such as "Mod load order:
// {Order}", in the order they were recorded. Comparing templates lets the tests below pin which
// message was logged without depending on folder names or versions; a test that needs the values
// reads them with Find on the record.
std::vector<std::string> Templates(const logging::ScopedLogCapture& capture, logging::LogLevel level) {
  std::vector<std::string> out;
  for (const auto& r : capture.Records())
    if (r.level == level) out.push_back(r.message_template);
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(ContentPaths, NormalizeAsATable) {
  // For a refused row, want holds just the text after the path. The loop puts the opening quote
  // and the path back, so "a//b.txt" expects "'a//b.txt' has an empty, '.' or '..' segment". An
  // empty path has nothing to quote, so its row holds the full message. COM0 and COM10 pass
  // because the reserved Windows names end in one digit from 1 to 9; con.txt fails because an
  // extension does not free a device name.
  const struct {
    std::string path;
    std::string want;  // the normalized path, or the refusal's tail
    bool ok;
  } cases[] = {
      {"a\\b.txt", "a/b.txt", true},
      {"CONSOLE.txt", "CONSOLE.txt", true},
      {"COM0/COM10", "COM0/COM10", true},
      {"", "the path is empty", false},
      {"/a.txt", "' is not relative", false},
      {"a//b.txt", "' has an empty, '.' or '..' segment", false},
      {"./a.txt", "' has an empty, '.' or '..' segment", false},
      {"a/../b", "' has an empty, '.' or '..' segment", false},
      {"a/", "' has an empty, '.' or '..' segment", false},
      {"x/con.txt", "' uses a reserved device name", false},
      {"Aux", "' uses a reserved device name", false},
      {"lpt9.dat", "' uses a reserved device name", false},
      {"a:b", "' has a character Windows does not allow in file names", false},
      {"a?b", "' has a character Windows does not allow in file names", false},
      {"a\tb", "' has a character Windows does not allow in file names", false},
      {"a./b", "' has a segment ending in a dot or space", false},
      {"a /b", "' has a segment ending in a dot or space", false},
  };
  for (const auto& c : cases) {
    std::string normalized, refusal;
    const bool ok = ContentPaths::TryNormalize(c.path, normalized, refusal);
    EXPECT_EQ(ok, c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(normalized, c.want);
    } else if (!c.path.empty()) {
      EXPECT_EQ(refusal, "'" + c.path + c.want) << c.path;
    } else {
      EXPECT_EQ(refusal, c.want);
    }
  }
}

TEST(ContentPaths, LoaderRootsDigestsAndUrls) {
  EXPECT_TRUE(ContentPaths::IsLoaderPath("@GAME/Data/x.dll"));
  EXPECT_TRUE(ContentPaths::IsLoaderPath("@APPDATA/cfg.ini"));
  EXPECT_FALSE(ContentPaths::IsLoaderPath("@game/Data/x.dll"));
  EXPECT_FALSE(ContentPaths::IsLoaderPath("GAME/Data/x.dll"));
  EXPECT_FALSE(ContentPaths::IsLoaderPath("@GAME"));
  EXPECT_TRUE(ContentPaths::IsSha256(std::string(64, 'A')));
  EXPECT_FALSE(ContentPaths::IsSha256(std::string(63, 'a')));
  EXPECT_FALSE(ContentPaths::IsSha256(std::string(63, 'a') + "g"));
  EXPECT_TRUE(ContentPaths::IsRemoteUrl("https://cdn.example.org/a.pak"));
  EXPECT_TRUE(ContentPaths::IsRemoteUrl("http://127.0.0.1:8080/a"));
  EXPECT_FALSE(ContentPaths::IsRemoteUrl("/a.pak"));
  EXPECT_FALSE(ContentPaths::IsRemoteUrl("ftp://cdn.example.org/a.pak"));
  EXPECT_FALSE(ContentPaths::IsRemoteUrl("https:///a.pak"));
  // What counts is a dot at the start of a segment, be it the first one or a later one. The dot
  // inside "b.env" is an ordinary extension.
  EXPECT_TRUE(ContentPaths::HasDotSegment(".git/config"));
  EXPECT_TRUE(ContentPaths::HasDotSegment("a/.env"));
  EXPECT_FALSE(ContentPaths::HasDotSegment("a/b.env"));
}

// Builds packages from files in a temporary folder with a hash cache of its own. folder_ has to be
// declared before cache_, because members are initialised in that order and the cache's path comes
// from the folder.
class PackageTest : public ::testing::Test {
 protected:
  testing::TempFolder folder_;
  FileHashCache cache_ = FileHashCache::Load(folder_.Path() / "hashes.json", logging::Logger());
  // Writes the bytes to disk first and then describes them, since Build hashes the file at the
  // given path. The sources go under files/, apart from hashes.json, and path stays the name
  // inside the package.
  LocalContentFile Local(const std::string& path, const std::string& bytes) {
    WriteFile(folder_.Path() / "files" / path, bytes);
    return {path, (folder_.Path() / "files" / path).string(), nullptr, std::nullopt};
  }
  // Runs f and gives back the refusal's text, or an empty string when nothing was refused, which
  // no expected message here equals. Another exception type is not caught and fails the test.
  static std::string Refusal(const std::function<void()>& f) {
    try {
      f();
    } catch (const ContentPackageException& e) {
      return e.what();
    }
    return "";
  }
};

// Ordinal order compares character codes: 'B' is 66 and 'a' is 97, so B.txt comes first although
// a.txt was passed first and would lead in a listing that ignores case.
TEST_F(PackageTest, FilesAreSortedOrdinallyAndHashedWithTheirSizes) {
  auto built =
      ContentPackageBuilder::Build("mod", "m", {Local("a.txt", "a"), Local("B.txt", "bb")}, {}, cache_);
  ASSERT_EQ(built.Package.Files.size(), 2u);
  EXPECT_EQ(built.Package.Files[0].Path, "B.txt");
  EXPECT_EQ(built.Package.Files[1].Path, "a.txt");
  EXPECT_EQ(built.Package.Files[0].Sha256, Sha256Hex("bb"));
  EXPECT_EQ(built.Package.Files[0].Size, 2);
  // The package hash covers one line per file, made of digest, size and path split by spaces and
  // ended by a newline, in the sorted order. A changed byte, size or name therefore gives another
  // package hash, and so would a change to this layout even when no file changed.
  EXPECT_EQ(built.Package.Hash, Sha256Hex(Sha256Hex("bb") + " 2 B.txt\n" + Sha256Hex("a") + " 1 a.txt\n"));
  EXPECT_EQ(ContentPackageBuilder::HashPackage({}), Sha256Hex(""));
  // No URL leaves Urls unset rather than empty; the index route writes it as "urls":null.
  EXPECT_FALSE(built.Package.Files[0].Urls.has_value());
}

TEST_F(PackageTest, RefusalsAsATable) {
  const std::string sha = Sha256Hex("tex");
  auto remote = [&](std::string path, std::int64_t size) {
    return MappedRemoteFile{path, "https://x/a", sha, size};
  };
  // The two names differ only by case. They are distinct files on Linux but would overwrite one
  // another on Windows, so the build refuses them. The message names the later file first.
  EXPECT_EQ(Refusal([&] {
              ContentPackageBuilder::Build(
                  "mod", "m", {Local("Textures/A.dds", "1"), Local("textures/a.dds", "2")}, {}, cache_);
            }),
            "'textures/a.dds' and 'Textures/A.dds' are the same file on Windows");
  EXPECT_EQ(Refusal([&] {
              ContentPackageBuilder::Build("mod", "m", {}, {remote("x", 1), remote("X", 1)}, cache_);
            }),
            "remote file 'X' is listed twice");
  // The digest matches and the size does not, 9 against 3, which is enough to refuse. Were it
  // accepted, the hosted bytes and the URL could stand for different content under one entry.
  EXPECT_EQ(Refusal([&] {
              ContentPackageBuilder::Build("mod", "m", {Local("t.dds", "tex")}, {remote("t.dds", 9)}, cache_);
            }),
            "the local copy of remote file 't.dds' does not match its sha256 and size");
  // The same hash and size: one hosted file that also names its URL.
  auto both = ContentPackageBuilder::Build("mod", "m", {Local("t.dds", "tex")}, {remote("t.dds", 3)}, cache_);
  ASSERT_EQ(both.Package.Files.size(), 1u);
  EXPECT_TRUE(both.Package.Files[0].Hosted);
  EXPECT_EQ(both.Package.Files[0].Urls, (std::vector<std::string>{"https://x/a"}));

  // MapRemoteFile takes the path mapping as a function; ModManager has one for mods and one for
  // the loader. Identity leaves the path unchanged, so the refusals below come from
  // MapRemoteFile's own checks.
  auto identity = [](const std::string& p) { return p; };
  RemoteFileEntry entry;
  entry.Path = "a.pak";
  entry.Url = "https://cdn/a.pak";
  entry.Sha256 = std::string(64, 'A');
  entry.Size = 0;
  // The digest comes back in lower case. This matters because blobs are looked up by exact text:
  // the routes test gets 404 for an upper-case digest.
  EXPECT_EQ(ContentPackageBuilder::MapRemoteFile(entry, identity).Sha256, std::string(64, 'a'));
  auto bad = entry;
  bad.Size.reset();
  EXPECT_EQ(Refusal([&] { ContentPackageBuilder::MapRemoteFile(bad, identity); }),
            "remote file 'a.pak' needs a non-negative size");
  bad = entry;
  bad.Url = "ftp://cdn/a.pak";
  EXPECT_EQ(Refusal([&] { ContentPackageBuilder::MapRemoteFile(bad, identity); }),
            "remote file 'a.pak' needs an absolute http or https url");
  bad = entry;
  bad.Path = "../a.pak";
  EXPECT_EQ(Refusal([&] { ContentPackageBuilder::MapRemoteFile(bad, identity); }),
            "remote file: '../a.pak' has an empty, '.' or '..' segment");
}

// The extension alone decides, without regard to case, and a name without one counts as
// compressible. The choice shows up in the blob route, where music.ogg gets the stored media type
// and no Content-Encoding while data.esp is compressed.
TEST_F(PackageTest, AlreadyCompressedFilesAreStoredBlobs) {
  EXPECT_FALSE(ContentPackageBuilder::IsCompressible("music.OGG"));
  EXPECT_FALSE(ContentPackageBuilder::IsCompressible("a/b.pak"));
  EXPECT_TRUE(ContentPackageBuilder::IsCompressible("data.esp"));
  EXPECT_TRUE(ContentPackageBuilder::IsCompressible("manifest.json"));
  EXPECT_TRUE(ContentPackageBuilder::IsCompressible("README"));
}

TEST(ModManagerMapping, RemotePathsOfModsAndTheLoader) {
  EXPECT_EQ(ModManager::MapModRemotePath("Client/Textures/a.dds"), "Textures/a.dds");
  // SERVER/x is refused because server content is not for clients, and manifest.json because the
  // package carries a generated manifest under that name; the refusal holds in other letter cases
  // too.
  EXPECT_THROW(ModManager::MapModRemotePath("SERVER/x"), ContentPackageException);
  EXPECT_THROW(ModManager::MapModRemotePath("client/Manifest.json"), ContentPackageException);
  EXPECT_EQ(ModManager::MapLoaderRemotePath("@APPDATA/x"), "@APPDATA/x");
  EXPECT_THROW(ModManager::MapLoaderRemotePath("x"), ContentPackageException);
}

class ModManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::WriteContentFixture(folder_.Path()); }
  // Needs a rebuild that produced an index, since Index() is dereferenced unchecked. The pointer
  // leads into that index, so use it while the manager still holds it; null means no package has
  // the id.
  const ContentPackage* Package(const ModManager& mods, const std::string& id) {
    for (const auto& p : mods.Index()->Packages)
      if (p.Id == id) return &p;
    return nullptr;
  }
  testing::TempFolder folder_;
};

TEST_F(ModManagerTest, IndexListsTheLoaderThenTheModsInDependencyOrder) {
  logging::ScopedLogCapture capture;
  ModManager mods(folder_.Path());
  mods.RebuildModDownloadCache();
  ASSERT_TRUE(mods.Index());
  EXPECT_FALSE(mods.ContentIndexFailed());
  std::vector<std::string> ids;
  for (const auto& p : mods.Index()->Packages) ids.push_back(p.Kind + ":" + p.Id);
  // 1.10.0 meets the minimum 1.9.0: the order holds, beta before alpha.
  EXPECT_EQ(ids, (std::vector<std::string>{"loader:modloader", "mod:beta", "mod:alpha"}));
  EXPECT_TRUE(Templates(capture, logging::LogLevel::Error).empty());
  const auto info = Templates(capture, logging::LogLevel::Information);
  EXPECT_TRUE(Contains(info, "Mod load order: {Order}"));
  EXPECT_TRUE(Contains(
      info, "Mod {ModId} is server-only (no {ClientFolder} folder), so it is not offered to clients"));
  EXPECT_TRUE(Contains(
      info, "Stripped {Count} server-only dependency(ies) from {ModId} for the client: {Dependencies}"));
  EXPECT_TRUE(
      Contains(Templates(capture, logging::LogLevel::Warning),
               "Ignoring {File} in the {ModloaderFolder} folder: only {Game} and {AppData} are installed"));

  std::vector<std::string> all;
  // The suffix shows whether the mod has a hash: "-" marks an empty one, as gamma has because no
  // package is built for it, and "#" stands for a present one whose value is not checked here.
  for (const auto& [hash, m] : mods.Mods()) all.push_back(*m.UniqueId + (hash.empty() ? ":-" : ":#"));
  // Dependencies first, in declared order; server-only mods take part.
  EXPECT_EQ(all, (std::vector<std::string>{"beta:#", "gamma:-", "alpha:#"}));
  ASSERT_EQ(mods.ClientMods().size(), 2u);
  // The client's alpha no longer names the server-only gamma; the full one does.
  EXPECT_EQ(mods.ClientMods()[1].second.Dependencies.size(), 1u);
  // Index 2 is alpha here and index 1 above, because gamma sits between beta and alpha in Mods()
  // and is absent from ClientMods().
  EXPECT_EQ(mods.Mods()[2].second.Dependencies.size(), 2u);

  const auto* loader = Package(mods, "modloader");
  ASSERT_EQ(loader->Files.size(), 1u);
  EXPECT_EQ(loader->Files[0].Path, "@GAME/loader.dll");
}

TEST_F(ModManagerTest, DotPrefixedFilesAndServerFilesAreNeverOffered) {
  ModManager mods(folder_.Path());
  mods.RebuildModDownloadCache();
  const auto* alpha = Package(mods, "alpha");
  ASSERT_NE(alpha, nullptr);
  std::vector<std::string> paths;
  for (const auto& f : alpha->Files) paths.push_back(f.Path);
  // Files under client/ lose that prefix and share one namespace with the files at the mod's root,
  // such as readme.txt. Missing from the list are .secret, .env, .git/config and server/alpha.dll.
  EXPECT_EQ(paths, (std::vector<std::string>{"data.esp", "manifest.json", "music.ogg", "readme.txt"}));
  // The generated manifest is a blob in memory, without the stripped dependency.
  const auto& manifest = *std::find_if(alpha->Files.begin(), alpha->Files.end(),
                                       [](const ContentFile& f) { return f.Path == "manifest.json"; });
  const BlobSource* blob = mods.FindBlob(manifest.Sha256);
  ASSERT_NE(blob, nullptr);
  ASSERT_TRUE(blob->Bytes);
  EXPECT_NE(blob->Bytes->find("\"beta\""), std::string::npos);
  EXPECT_EQ(blob->Bytes->find("gamma"), std::string::npos);
  // A file left out of the list must also be unreachable by digest, because the blob route is
  // asked for a hash and not for a path.
  EXPECT_EQ(mods.FindBlob(Sha256Hex("TOKEN=secret")), nullptr);
  EXPECT_EQ(mods.FindBlob(Sha256Hex("server side")), nullptr);
}

// Links that leave their listed folder (client/, the mod's root, modloader/)
// are skipped with one Warning each; a root file may not lead into server/;
// links that stay inside are offered.
TEST_F(ModManagerTest, LinksThatLeaveTheirFolderAreSkippedWithOneWarningEach) {
  namespace fs = std::filesystem;
  const auto root = folder_.Path();
  WriteFile(root / "private" / "key.pem", "private key");
  fs::create_symlink(root / "private" / "key.pem", root / "mods" / "alpha" / "client" / "leak.esp");
  // This target stays inside the alpha folder, yet it is in server/, so following the root link
  // would publish server content under the name of a text file.
  fs::create_symlink(root / "mods" / "alpha" / "server" / "alpha.dll", root / "mods" / "alpha" / "notes.txt");
  fs::create_symlink("data.esp", root / "mods" / "alpha" / "client" / "copy.esp");
  fs::create_symlink(root / "private" / "key.pem", root / "modloader" / "@GAME" / "leak.dll");
  logging::ScopedLogCapture capture;
  ModManager mods(root);
  mods.RebuildModDownloadCache();
  std::vector<std::string> skipped;
  for (const auto& r : capture.Records())
    if (r.level == logging::LogLevel::Warning && r.message_template.rfind("Skipping {File}", 0) == 0)
      skipped.push_back(std::get<std::string>(*r.Find("File")));
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"@GAME/leak.dll", "leak.esp", "notes.txt"}));
  std::vector<std::string> paths;
  for (const auto& f : Package(mods, "alpha")->Files) paths.push_back(f.Path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"copy.esp", "data.esp", "manifest.json", "music.ogg", "readme.txt"}));
  EXPECT_EQ(Package(mods, "modloader")->Files.size(), 1u);
  EXPECT_EQ(mods.FindBlob(Sha256Hex("private key")), nullptr);
  EXPECT_EQ(mods.FindBlob(Sha256Hex("server side")), nullptr);
}

// Folders follow the files' rule: a mod folder, a client folder or a folder
// below them or the loader that resolves outside its root is skipped with one
// Warning naming it; a linked folder that stays inside is offered, once even
// when a link leads back up.
TEST_F(ModManagerTest, LinkedFoldersThatLeaveTheirRootAreSkippedWithOneWarningEach) {
  namespace fs = std::filesystem;
  const auto root = folder_.Path();
  const auto outside = root / "private";
  WriteFile(outside / "key.pem", "private key");
  // With its own manifest and client folder, the outside folder would be a complete mod if the
  // delta link were followed, so delta's absence is due to the link.
  WriteFile(outside / "manifest.json",
            R"({"UniqueId":"delta","Name":"Delta","Version":"1","Dependencies":[]})");
  WriteFile(outside / "client" / "key.esp", "private key");
  WriteFile(root / "mods" / "epsilon" / "manifest.json",
            R"({"UniqueId":"epsilon","Name":"Epsilon","Version":"1","Dependencies":[]})");
  struct Link {
    fs::path target, at;
  };
  // The first five lead outside and each expects a Warning. The last two stay inside beta's client
  // folder: "again" is a second name for textures, and "textures/up" points back to the folder
  // above it, a loop that a plain walk following links could go round again and again.
  const Link links[] = {
      {outside, root / "mods" / "delta"},                    // a mod folder
      {outside, root / "mods" / "epsilon" / "client"},       // a client folder
      {outside, root / "mods" / "beta" / "client" / "dir"},  // below a client folder
      {outside, root / "mods" / "alpha" / "docs"},           // below a mod folder
      {outside, root / "modloader" / "@GAME" / "linked"},    // below the loader
      {root / "mods" / "beta" / "client" / "textures", root / "mods" / "beta" / "client" / "again"},
      {root / "mods" / "beta" / "client", root / "mods" / "beta" / "client" / "textures" / "up"},
  };
  for (const auto& l : links) fs::create_directory_symlink(l.target, l.at);
  logging::ScopedLogCapture capture;
  ModManager mods(root);
  mods.RebuildModDownloadCache();
  std::vector<std::string> skipped;
  for (const auto& r : capture.Records())
    if (r.level == logging::LogLevel::Warning &&
        r.message_template.rfind("Skipping the folder {Folder}", 0) == 0)
      skipped.push_back(std::get<std::string>(*r.Find("Folder")) + " in " +
                        fs::path(std::get<std::string>(*r.Find("Root"))).lexically_relative(root).string());
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped,
            (std::vector<std::string>{"@GAME/linked in modloader", "client in mods/epsilon", "delta in mods",
                                      "dir in mods/beta/client", "docs in mods/alpha"}));
  EXPECT_EQ(mods.FindBlob(Sha256Hex("private key")), nullptr);
  std::vector<std::string> ids;
  for (const auto& [hash, m] : mods.Mods()) ids.push_back(*m.UniqueId + (hash.empty() ? ":-" : ":#"));
  // Both suffixes are counted, so delta must be absent from the server's own list too and not just
  // lack a client package.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "delta:#") + std::count(ids.begin(), ids.end(), "delta:-"), 0);
  // Without its client folder epsilon has nothing for clients.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "epsilon:-"), ids.end());
  std::vector<std::string> beta;
  for (const auto& f : Package(mods, "beta")->Files) beta.push_back(f.Path);
  // The same folder is listed under both of its names, but nothing appears below textures/up or
  // again/up, so the walk adds no files through the link back to a folder it is already in.
  EXPECT_EQ(beta, (std::vector<std::string>{"again/a.dds", "manifest.json", "textures/a.dds"}));
  EXPECT_EQ(Package(mods, "modloader")->Files.size(), 1u);
}

TEST_F(ModManagerTest, ATooLowVersionFailsTheOrderButOffersEveryMod) {
  WriteFile(folder_.Path() / "mods" / "beta" / "manifest.json",
            R"({"UniqueId":"beta","Name":"Beta","Version":"1.8.10","Dependencies":[]})");
  logging::ScopedLogCapture capture;
  ModManager mods(folder_.Path());
  mods.RebuildModDownloadCache();
  const auto errors = Templates(capture, logging::LogLevel::Error);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Mod '{ModId}' requires '{DepId}' version {MinVer} or higher, but found {ActualVer}.",
                        "No load order could be calculated, so mods are served in directory order"}));
  std::vector<std::string> ids;
  for (const auto& p : mods.Index()->Packages) ids.push_back(p.Id);
  EXPECT_EQ(ids, (std::vector<std::string>{"modloader", "alpha", "beta"}));
}

TEST_F(ModManagerTest, ASecondStartHashesNoUnchangedFile) {
  ModManager first(folder_.Path());
  first.RebuildModDownloadCache();
  EXPECT_EQ(first.HashedFiles(), 5u);  // loader.dll, data.esp, music.ogg, readme.txt, a.dds
  ASSERT_TRUE(std::filesystem::exists(folder_.Path() / ".content-cache" / "hashes.json"));
  ModManager second(folder_.Path());
  second.RebuildModDownloadCache();
  EXPECT_EQ(second.HashedFiles(), 0u);
  EXPECT_EQ(second.Index()->Packages[2].Hash, first.Index()->Packages[2].Hash);
  // A changed file is hashed again; the others are not.
  WriteFile(folder_.Path() / "mods" / "beta" / "client" / "textures" / "a.dds", "a new texture");
  ModManager third(folder_.Path());
  third.RebuildModDownloadCache();
  EXPECT_EQ(third.HashedFiles(), 1u);
  EXPECT_NE(third.Index()->Packages[1].Hash, first.Index()->Packages[1].Hash);
}

TEST_F(ModManagerTest, ACorruptHashCacheIsRebuilt) {
  WriteFile(folder_.Path() / ".content-cache" / "hashes.json", "{garbage");
  logging::ScopedLogCapture capture;
  ModManager mods(folder_.Path());
  mods.RebuildModDownloadCache();
  EXPECT_TRUE(Contains(Templates(capture, logging::LogLevel::Warning),
                       "Could not read the file hash cache {CacheFile}, rehashing everything"));
  EXPECT_GT(mods.HashedFiles(), 0u);
  // Zero here shows that the damaged file was replaced with a usable one; without that, the
  // Warning and the full rehash would come back at the next start.
  ModManager again(folder_.Path());
  again.RebuildModDownloadCache();
  EXPECT_EQ(again.HashedFiles(), 0u);
}

TEST_F(ModManagerTest, RefusedModsAndLoaderAsATable) {
  // A trailing comma is refused; a duplicate id keeps the first folder.
  WriteFile(folder_.Path() / "mods" / "delta" / "manifest.json", R"({"UniqueId":"delta",})");
  WriteFile(folder_.Path() / "mods" / "zeta" / "manifest.json", R"({"UniqueId":"beta","Version":"9"})");
  WriteFile(folder_.Path() / "mods" / "zeta" / "client" / "z.txt", "z");
  WriteFile(folder_.Path() / "mods" / "eta" / "readme.txt", "no manifest");
  logging::ScopedLogCapture capture;
  ModManager mods(folder_.Path());
  mods.RebuildModDownloadCache();
  const auto errors = Templates(capture, logging::LogLevel::Error);
  EXPECT_TRUE(Contains(errors, "Failed to parse manifest.json in {ModDir}"));
  EXPECT_TRUE(Contains(
      errors, "Mods {Folders} all declare the uniqueId {ModId}, so no load order can be calculated"));
  EXPECT_TRUE(Contains(errors, "Mod {ModId} in {ModDir} is not offered: {Reason}"));
  EXPECT_TRUE(
      Contains(Templates(capture, logging::LogLevel::Warning), "{ModDir} does not contain a {ManifestFile}"));

  // A reserved device name anywhere in the loader makes the index fail.
  WriteFile(folder_.Path() / "modloader" / "docs" / "con.txt", "x");
  ModManager broken(folder_.Path());
  broken.RebuildModDownloadCache();
  EXPECT_TRUE(broken.ContentIndexFailed());
  // Index() is empty both here and below. ContentIndexFailed() tells a build that was refused from
  // a server that simply has no loader.
  EXPECT_FALSE(broken.Index());
  std::filesystem::remove_all(folder_.Path() / "modloader");
  ModManager without(folder_.Path());
  without.RebuildModDownloadCache();
  EXPECT_FALSE(without.ContentIndexFailed());
  EXPECT_FALSE(without.Index());
  // Of the six mod folders delta did not parse and eta has no manifest, which leaves four. So zeta
  // still counts as a mod although it is not offered, and the list is filled even when there is no
  // index.
  EXPECT_EQ(without.Mods().size(), 4u);
}

TEST(ServerCardTest, LimitsAndAssetsAsATable) {
  testing::TempFolder folder;
  const auto card_dir = folder.Path() / "branding" / "card";
  {
    logging::ScopedLogCapture capture;
    ServerCard card(folder.Path());
    card.CheckLimits();
    EXPECT_TRUE(capture.Records().empty());
    EXPECT_FALSE(card.OpenIndex());
  }
  // 262,144 is 256 * 1024, the last size that passes. The 262,145 bytes at the end of the test are
  // the first size that does not.
  WriteFile(card_dir / "index.html", std::string(262'144, 'x'));
  WriteFile(card_dir / "logo.PNG", "png");
  WriteFile(card_dir / "big.jpg", std::string(3 * 1024 * 1024, 'j'));
  WriteFile(card_dir / "notes.txt", "text");
  WriteFile(card_dir / "fonts" / "index.html", "not the index");
  WriteFile(card_dir / ".hidden.png", "hidden");
  logging::ScopedLogCapture capture;
  ServerCard card(folder.Path());
  card.CheckLimits();
  std::vector<std::string> files;
  for (const auto& r : capture.Records()) {
    EXPECT_EQ(r.level, logging::LogLevel::Warning);
    const auto* file = r.Find("File");
    files.push_back(r.message_template + (file ? " " + std::get<std::string>(*file) : std::string()));
  }
  // The index at exactly 256 KiB passes; the 3 MiB asset is warned about.
  EXPECT_EQ(
      files,
      (std::vector<std::string>{
          "{Folder}/{File} is not an image or font the launcher accepts, so it is not served .hidden.png",
          "{Folder}/{File} is over the launcher's limit of 2 MiB per asset, so the card shows without it "
          "big.jpg",
          "{Folder}/{File} is not an image or font the launcher accepts, so it is not served "
          "fonts/index.html",
          "{Folder}/{File} is not an image or font the launcher accepts, so it is not served notes.txt",
      }));
  ASSERT_TRUE(card.FindAsset("logo.PNG"));
  EXPECT_EQ(card.FindAsset("logo.PNG")->MediaType, "image/png");
  // Being over the size limit costs a Warning but not the file: big.jpg is still found, while
  // notes.txt is refused for its type.
  EXPECT_TRUE(card.FindAsset("big.jpg"));
  EXPECT_FALSE(card.FindAsset("notes.txt"));
  EXPECT_FALSE(card.FindAsset("index.html"));
  // This path would resolve to the existing logo.PNG, so it is refused for its form and not
  // because a file is missing. The same goes for the leading slash below.
  EXPECT_FALSE(card.FindAsset("../card/logo.PNG"));
  EXPECT_FALSE(card.FindAsset("/logo.PNG"));
  EXPECT_FALSE(card.FindAsset("con.png"));
  EXPECT_FALSE(card.FindAsset(".hidden.png"));
  // Links: out of the card folder (a file, a folder) refused, inside followed.
  std::filesystem::create_symlink(folder.Path() / "outside.png", card_dir / "leak.png");
  WriteFile(folder.Path() / "outside.png", "secret");
  WriteFile(folder.Path() / "other" / "a.woff2", "secret");
  std::filesystem::create_directory_symlink(folder.Path() / "other", card_dir / "linked");
  std::filesystem::create_symlink("logo.PNG", card_dir / "alias.png");
  EXPECT_FALSE(card.FindAsset("leak.png"));
  EXPECT_FALSE(card.FindAsset("linked/a.woff2"));
  ASSERT_TRUE(card.FindAsset("alias.png"));
  EXPECT_EQ(card.FindAsset("alias.png")->File->Size(), 3u);
  {
    logging::ScopedLogCapture links;
    card.CheckLimits();
    std::vector<std::string> outside;
    for (const auto& r : links.Records())
      if (r.message_template == "{Folder}/{File} links outside the card folder, so it is not served")
        outside.push_back(std::get<std::string>(*r.Find("File")));
    EXPECT_EQ(outside, (std::vector<std::string>{"leak.png"}));
  }
  std::filesystem::remove(card_dir / "leak.png");
  // An index that is a link out of the folder is no index.
  std::filesystem::rename(card_dir / "index.html", folder.Path() / "index.html");
  std::filesystem::create_symlink(folder.Path() / "index.html", card_dir / "index.html");
  EXPECT_FALSE(card.OpenIndex());
  // The link has to go first. Opening a path for writing follows a link, so WriteFile would change
  // the file outside and leave the link in place.
  std::filesystem::remove(card_dir / "index.html");
  WriteFile(card_dir / "index.html", std::string(262'145, 'x'));
  logging::ScopedLogCapture over;
  card.CheckLimits();
  EXPECT_EQ(over.Records().front().message_template,
            "{Folder}/{Index} is over the launcher's limit of 256 KiB, so the launcher shows no card");
}

}  // namespace
}  // namespace halvern::relay::web
