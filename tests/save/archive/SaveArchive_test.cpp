/*
 * Tests the save file container, its metadata document and the registry of content formats.
 * Archives are checked in both directions with independent means: packed bytes are walked header
 * by header and handed to outside tools, and ZIPs built by hand are handed to the reader. Many
 * refusals are compared by their whole message, which fixes the wording and, for metadata, the
 * order of the checks. The sample metadata and its expected JSON text form a pair shared by
 * several tests and must change together.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "TimedCommand.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/save/SaveArchive.hpp"
#include "halvern/save/SaveMetadata.hpp"

using namespace halvern;
using namespace halvern::relay::server::save;
using halvern::api::saves::SaveLayer;

namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string Text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Appends the low 16 bits, low byte first as ZIP wants. Higher bits are dropped silently, so name
// lengths and entry counts must stay below 65536.
void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(v & 0xFF), out.push_back((v >> 8) & 0xFF);
}
// Low half first, so 0x04034b50 comes out as 50 4B 03 04, the "PK" mark of a local header.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) { Put16(out, v & 0xFFFF), Put16(out, v >> 16); }

// A ZIP of stored entries, in the given order, built by hand.
std::vector<std::uint8_t> StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Both buffers grow in one pass: out takes each entry's header and data, while central collects
  // the directory records that must follow all entries.
  std::vector<std::uint8_t> out, central;
  for (const auto& [name, data] : entries) {
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    // Taken before the header is written, because the directory record has to point at the
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // After the signature come version 2.0, no flags, method 0 (stored), time 0 and the DOS date
    // 0x21, which is month 1 << 5 plus day 1 in year 0: 1 January 1980.
    Put32(out, 0x04034b50), Put16(out, 20), Put16(out, 0), Put16(out, 0), Put16(out, 0), Put16(out, 0x21);
    // Stored data is not transformed, so the compressed and uncompressed sizes are the same
    // number.
    Put32(out, static_cast<std::uint32_t>(crc)), Put32(out, data.size()), Put32(out, data.size());
    Put16(out, name.size()), Put16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    Put32(central, 0x02014b50), Put16(central, 20), Put16(central, 20), Put16(central, 0), Put16(central, 0);
    Put16(central, 0), Put16(central, 0x21), Put32(central, static_cast<std::uint32_t>(crc));
    Put32(central, data.size()), Put32(central, data.size()), Put16(central, name.size());
    Put16(central, 0), Put16(central, 0), Put16(central, 0), Put16(central, 0), Put32(central, 0);
    Put32(central, offset);
    central.insert(central.end(), name.begin(), name.end());
  }
  // Measured before the directory is appended; afterwards out.size() would be the directory's end,
  // not its start.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  // The end record: two disk numbers, the entry count for this disk and in total, then the
  // directory's size and offset and an empty comment.
  Put32(out, 0x06054b50), Put16(out, 0), Put16(out, 0), Put16(out, entries.size()),
      Put16(out, entries.size());
  Put32(out, central.size()), Put32(out, cd_offset), Put16(out, 0);
  return out;
}

// The names and methods of the local headers, in file order.
std::vector<std::pair<std::string, int>> LocalEntries(const std::vector<std::uint8_t>& zip) {
  std::vector<std::pair<std::string, int>> out;
  std::size_t pos = 0;
  auto u16 = [&](std::size_t at) { return zip[at] | (zip[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | (u16(at + 2) << 16)); };
  // A local header has 30 fixed bytes, so the fields read below lie inside the buffer. The walk
  // ends at the central directory, whose signature differs.
  while (pos + 30 <= zip.size() && u32(pos) == 0x04034b50) {
    const int method = u16(pos + 8);
    // The walk relies on the local header holding the real compressed size. An entry that puts its
    // sizes in a trailing descriptor would show 0 here, and the next step would land inside its
    // data.
    const std::size_t compressed = u32(pos + 18), name_len = u16(pos + 26), extra_len = u16(pos + 28);
    out.emplace_back(std::string(zip.begin() + pos + 30, zip.begin() + pos + 30 + name_len), method);
    // For "metadata.json" without an extra field this skips 30 + 13 bytes plus the compressed
    // data.
    pos += 30 + name_len + extra_len + compressed;
  }
  return out;
}

// Returns just the output and drops the exit status, so callers must recognise a failed command by
// its text.
std::string Shell(const std::string& command) {
  return halvern::testsupport::RunCommand(command, std::chrono::seconds(60)).output;
}

// Version and DisplayName keep their defaults; the expected JSON shows them as 1 and null.
SaveMetadata SampleMetadata() {
  SaveMetadata m;
  m.Format = SaveFormatId::Json;
  m.Layer = SaveLayer::Area;
  m.SavedAtUtc = "2026-12-26T22:00:00.1234567Z";
  m.AppVersion = "1.2.3.4";
  m.EntityCount = 5;
  return m;
}

// Enums are written as numbers, here 1 for Json and 2 for Area, and an unset name is written as
// null rather than left out.
constexpr std::string_view kSampleMetadataJson =
    "{\n  \"Version\": 1,\n  \"Format\": 1,\n  \"Layer\": 2,\n  \"SavedAtUtc\": "
    "\"2026-12-26T22:00:00.1234567Z\",\n"
    "  \"AppVersion\": \"1.2.3.4\",\n  \"DisplayName\": null,\n  \"EntityCount\": 5\n}";

const CompressionLevel kLevels[] = {CompressionLevel::Optimal, CompressionLevel::Fastest,
                                    CompressionLevel::NoCompression, CompressionLevel::SmallestSize};

}  // namespace

TEST(SaveArchiveTest, PackListsMetadataFirstAndReadsBackEveryLevel) {
  const auto metadata = SampleMetadata().ToJson();
  std::string content = "{\"Entities\":[";
  for (int i = 0; i < 500; ++i) content += "{\"Id\":" + std::to_string(i) + "},";
  // The loop ends on a comma, so an empty object closes the list and keeps the text valid JSON.
  content += "{}]}";
  for (auto level : kLevels) {
    SCOPED_TRACE(ToString(level));
    const auto archive = SaveArchive::Pack(metadata, Bytes(content), level);
    const auto entries = LocalEntries(archive);
    // In ZIP, method 0 is stored and 8 is deflate; the levels other than NoCompression must all
    // give 8.
    const int method = level == CompressionLevel::NoCompression ? 0 : 8;
    ASSERT_EQ(entries.size(), 2u);  // no directories, nothing else
    EXPECT_EQ(entries[0], std::make_pair(std::string("metadata.json"), method));
    EXPECT_EQ(entries[1], std::make_pair(std::string("content.json"), method));
    const auto read = SaveArchive::Read(archive);
    EXPECT_EQ(read.Metadata, metadata);
    EXPECT_EQ(Text(read.Content), content);
  }
  // Empty documents pack and read too.
  const auto empty = SaveArchive::Read(SaveArchive::Pack({}, {}, CompressionLevel::Fastest));
  EXPECT_TRUE(empty.Metadata.empty() && empty.Content.empty());
}

TEST(SaveArchiveTest, OutsideToolsReadTheArchive) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("halvern-archive-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "a.sav";
  {
    const auto archive =
        SaveArchive::Pack(SampleMetadata().ToJson(), Bytes("{\"Entities\":[]}"), CompressionLevel::Optimal);
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before a tool opens the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), archive.size());
  }
  // "command -v" prints nothing for a tool that is not installed.
  if (Shell("command -v unzip").empty()) GTEST_SKIP() << "no unzip";
  EXPECT_EQ(Shell("unzip -Z1 '" + path.string() + "'"), "metadata.json\ncontent.json\n");
  EXPECT_NE(Shell("unzip -tq '" + path.string() + "'").find("No errors detected"), std::string::npos);
  // -p prints the bare entry without headings, so the comparison covers every byte.
  EXPECT_EQ(Shell("unzip -p '" + path.string() + "' metadata.json"), kSampleMetadataJson);
  if (Shell("command -v python3").empty()) GTEST_SKIP() << "no python3";
  // testzip returns None when all checksums match. A failed assert cuts the output short, which
  // then fails the comparison below.
  const std::string script =
      "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
      "print(','.join('%s:%d' % (i.filename, i.compress_type) for i in z.infolist())); "
      "assert z.testzip() is None; sys.stdout.write(z.read('metadata.json').decode())";
  EXPECT_EQ(Shell("python3 -c \"" + script + "\" '" + path.string() + "'"),
            "metadata.json:8,content.json:8\n" + std::string(kSampleMetadataJson));
  std::filesystem::remove_all(dir);
}

TEST(SaveArchiveTest, ReaderLooksEntriesUpByNameAndRefusesOthers) {
  // An extra entry comes first and content stands before metadata, the reverse of the order Pack
  // writes, so a reader going by position would fail.
  const auto reversed = SaveArchive::Read(
      StoredZip({{"readme.txt", "x"}, {"content.json", "{\"c\":1}"}, {"metadata.json", "{\"m\":1}"}}));
  EXPECT_EQ(Text(reversed.Metadata), "{\"m\":1}");
  EXPECT_EQ(Text(reversed.Content), "{\"c\":1}");

  struct Case {
    std::vector<std::uint8_t> file;
    std::string message;  // empty: any invalid-data error
  };
  // The third archive lacks both entries and the message names metadata.json, which is therefore
  // missed first.
  const Case cases[] = {
      {StoredZip({{"metadata.json", "{}"}}), "Not a Halvern save file: the archive has no 'content.json'."},
      {StoredZip({{"content.json", "{}"}}), "Not a Halvern save file: the archive has no 'metadata.json'."},
      {StoredZip({{"other", "{}"}}), "Not a Halvern save file: the archive has no 'metadata.json'."},
      {Bytes("not a zip file at all"), ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    try {
      SaveArchive::Read(c.file);
      ADD_FAILURE() << "read";
    } catch (const InvalidDataException& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  // A damaged entry: flip a byte of the content's data (the middle of a file
  // whose content barely compresses).
  std::string noise;
  // The fixed seed gives the same text on each run. Characters range from '!' (33) to 'z' (33 + 89
  // = 122); the first x is 1103527590, whose upper half 16838 % 90 = 8 gives ')'.
  for (std::uint32_t x = 1; noise.size() < 20000;)
    x = x * 1103515245u + 12345u, noise.push_back(char('!' + (x >> 16) % 90));
  auto archive = SaveArchive::Pack(Bytes("{}"), Bytes(noise), CompressionLevel::Fastest);
  // A copy is damaged, as the whole archive is still needed for the cut below. That cut of 10
  // bytes reaches into the end record, which takes at least 22.
  auto damaged = archive;
  // The metadata is two bytes and the content about 20000, so the middle falls in the content's
  // data. XOR with a non-zero value is sure to change the byte.
  damaged[damaged.size() / 2] ^= 0x55;
  EXPECT_THROW(SaveArchive::Read(damaged), InvalidDataException);
  // Cut short.
  EXPECT_THROW(SaveArchive::Read(std::span(archive).first(archive.size() - 10)), InvalidDataException);
}

TEST(SaveMetadataTest, ToJsonWritesVersionOneInMemberOrder) {
  auto m = SampleMetadata();
  // The member's own value is ignored on writing: 0 and 7 both come out as version 1.
  for (int version : {0, 7}) {
    m.Version = version;
    EXPECT_EQ(Text(m.ToJson()), kSampleMetadataJson);
  }
  m.DisplayName = "autosave";
  const auto back = SaveMetadata::FromJson(m.ToJson());
  EXPECT_EQ(back.Version, 1);
  EXPECT_EQ(back.DisplayName, "autosave");
  EXPECT_EQ(back.Layer, SaveLayer::Area);
  EXPECT_EQ(back.EntityCount, 5);
}

TEST(SaveMetadataTest, FromJsonChecksInOrder) {
  struct Case {
    std::string json, message;
  };
  // Version is checked first, then format, then layer: the last case is wrong in all three and
  // reports just the version. A missing member counts as 0. Format 300 is malformed rather than
  // unknown, unlike 2, because it fails in parsing before its meaning is checked.
  const Case refused[] = {
      {R"({"Format":1})", "Unsupported save metadata version 0; this build reads version 1."},
      {R"({"Version":2,"Format":1})", "Unsupported save metadata version 2; this build reads version 1."},
      {R"({"Version":1})", "Save metadata names an unknown format 0."},
      {R"({"Version":1,"Format":2})", "Save metadata names an unknown format 2."},
      {R"({"Version":1,"Format":300})", "Save metadata is malformed."},
      {R"({"Version":1,"Format":"Json"})", "Save metadata is malformed."},
      {R"({"Version":1,"Format":1,"Layer":4})", "Save metadata names an unknown layer 4."},
      {R"({"Version":1,"Format":1,"Layer":-1})", "Save metadata names an unknown layer -1."},
      {R"([1])", "Save metadata is malformed."},
      {R"(null)", "Save metadata is malformed."},
      {R"({"Version":1,"Format":1,})", "Save metadata is malformed."},
      {R"({"Version":1 /* c */,"Format":1})", "Save metadata is malformed."},
      {R"({"Version":1,"Form)", "Save metadata is malformed."},
      {R"({"Version":1,"Format":1,"EntityCount":1.5})", "Save metadata is malformed."},
      {R"({"Version":2,"Format":2,"Layer":9})",
       "Unsupported save metadata version 2; this build reads version 1."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.json);
    try {
      SaveMetadata::FromJson(Bytes(c.json));
      ADD_FAILURE() << "accepted";
    } catch (const InvalidDataException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Unknown members are skipped, whatever they hold; the defaults of the absent ones are checked
  // further down.
  const auto minimal = SaveMetadata::FromJson(Bytes(R"({"Version":1,"Format":1,"Unknown":[1,2]})"));
  // A version or a format above this build's is a newer server's; a format
  // of 0 is no format at all.
  const std::pair<std::string, bool> newer[] = {{R"({"Version":2,"Format":1})", true},
                                                {R"({"Version":1,"Format":2})", true},
                                                {R"({"Version":1,"Format":255})", true},
                                                {R"({"Version":1})", false}};
  for (const auto& [json, is_newer] : newer) {
    SCOPED_TRACE(json);
    // The too-new error is also an InvalidDataException, as the version 2 refusals above show by
    // catching it as one. Its handler has to stand first, or the other would take these cases.
    try {
      SaveMetadata::FromJson(Bytes(json));
      ADD_FAILURE() << "accepted";
    } catch (const SaveTooNewException&) {
      EXPECT_TRUE(is_newer);
    } catch (const InvalidDataException&) {
      EXPECT_FALSE(is_newer);
    }
  }
  EXPECT_EQ(minimal.Layer, SaveLayer::Global);
  EXPECT_FALSE(minimal.DisplayName.has_value());
  // An explicit null gives an empty name, while an absent member gives no value. Since ToJson
  // writes an unset name as null, a round trip turns unset into empty.
  EXPECT_EQ(SaveMetadata::FromJson(Bytes(R"({"Version":1,"Format":1,"DisplayName":null})")).DisplayName, "");
  // The malformed error carries the parser's error as its cause.
  try {
    SaveMetadata::FromJson(Bytes("{"));
    FAIL();
  } catch (const InvalidDataException& e) {
    // rethrow_if_nested throws the stored cause and simply returns when there is none, so a lost
    // cause fails here too.
    EXPECT_THROW(std::rethrow_if_nested(e), api::saves::JsonSyntaxException);
  }
}

TEST(SaveFormatRegistryTest, RegistersOnceAndNamesWhatIsMissing) {
  auto json = std::make_shared<const JsonSaveFormat>();
  SaveFormatRegistry registry({json});
  // Compares addresses: Get must hand out the registered object itself, not a copy.
  EXPECT_EQ(&registry.Get(SaveFormatId::Json), json.get());
  try {
    // The cast makes an id that no registered format has; the message then gives it as a number.
    registry.Get(static_cast<SaveFormatId>(2));
    FAIL();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(
        e.what(),
        "Save format 2 is not registered; either it is not enabled in this build or a file needs a format "
        "this build does not have.");
  }
  try {
    // The two formats are separate objects, so the clash is found by their id and not by their
    // address.
    SaveFormatRegistry twice({json, std::make_shared<const JsonSaveFormat>()});
    FAIL();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "Save format Json is registered twice (JsonSaveFormat and JsonSaveFormat).");
  }
  try {
    // An empty registry is refused when it is built, before any Get.
    SaveFormatRegistry none({});
    FAIL();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "No save formats are registered.");
  }
  // The JSON format writes indented documents and reads them back.
  auto writer = json->CreateWriter();
  writer->BeginObject(), writer->Name("a"), writer->WriteInt64(1), writer->EndObject();
  const auto bytes = writer->ToBytes();
  EXPECT_EQ(Text(bytes), "{\n  \"a\": 1\n}");
  auto reader = json->CreateReader(bytes);
  reader->BeginObject(), reader->Name("a");
  EXPECT_EQ(reader->ReadInt32(), 1);
  const auto bad = Bytes("{\"a\":");
  // Creating the reader already parses the document, so the error comes before the first read
  // call.
  EXPECT_THROW(json->CreateReader(bad), api::saves::JsonSyntaxException);
}
