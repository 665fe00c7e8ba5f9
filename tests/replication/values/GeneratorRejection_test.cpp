#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

// The generator refuses a malformed schema with a message naming the
// component and the field, and exits non-zero.
namespace {
struct GeneratorRun {
  int exit_code;
  std::string stderr_text;
};

GeneratorRun Generate(const std::string& schema) {
  // Per process and call, so that tests run in parallel do not share files.
  static int calls = 0;
  const std::string stem =
      ::testing::TempDir() + "gen_rejection_" + std::to_string(::getpid()) + "_" + std::to_string(++calls);
  const std::string out = stem + ".hpp";
  const std::string err = stem + ".txt";
  const std::string cmd = std::string("\"") + HALVERN_PYTHON + "\" \"" + HALVERN_GENERATOR + "\" \"" +
                          schema + "\" \"" + out + "\" 2> \"" + err + "\"";
  const int status = std::system(cmd.c_str());
  std::stringstream text;
  {
    std::ifstream in(err);
    text << in.rdbuf();
  }
  std::remove(err.c_str());
  std::remove(out.c_str());
  return {status, text.str()};
}
}  // namespace

TEST(GeneratorRejectionTest, MalformedSchemasNameComponentAndField) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"unknown_kind.json", "component 'BrokenComponent', field 'Speed': unknown kind 'float32'"},
      {"bad_bits.json",
       "component 'BrokenComponent', field 'Alpha': quantized fields use 8, 16 or 24 bits, not 12"},
      {"interned_unreliable.json",
       "component 'BrokenComponent': has an interned field, which needs ReliableOrdered"},
      {"duplicate_field.json", "component 'BrokenComponent': field 'Hp' is declared twice"},
      {"reserved_name.json",
       "component 'BrokenComponent', field 'Mask': the name 'Mask' is taken by a generated member"},
      {"missing_setting.json",
       "component 'BrokenComponent', field 'Items': kind 'list' needs the setting 'element'"},
      {"packed_container.json",
       "component 'BrokenComponent', field 'Items': a packed type holds no containers"},
      {"bad_pack.json",
       "component 'BrokenComponent': \"pack\" is 1 (packed) or 0 (natural alignment), not 2"},
      {"bad_size.json", "component 'BrokenComponent': \"size\" must be a size in bytes, not '5'"},
      {"wrong_change_size.json",
       "component 'BrokenComponent': \"change_size\" is 4, but the change record of 2 fields has 8 bytes"},
  };
  for (const auto& c : cases) {
    const GeneratorRun run = Generate(std::string(HALVERN_BAD_SCHEMAS) + "/" + c.file);
    EXPECT_NE(run.exit_code, 0) << c.file;
    EXPECT_NE(run.stderr_text.find(c.message), std::string::npos) << c.file << ": " << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(c.file), std::string::npos) << "the message names the schema file";
  }
}

TEST(GeneratorRejectionTest, ValidSchemaGenerates) {
  const GeneratorRun run = Generate(HALVERN_CORE_SCHEMA);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
}
