/*
 * Runs the schema generator as a child process and checks how it ends. Generate builds the shell
 * command, sends stderr to a temporary file and returns the exit status with that text. One test
 * feeds it a table of malformed schemas and looks for the exact complaint, the other feeds it
 * valid schemas and expects exit code 0. The interpreter, the generator and the schema locations
 * come from macros set by the build.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "TimedCommand.hpp"

// The generator refuses a malformed schema with a message naming the
// component and the field, and exits non-zero.
namespace {
// Outcome of one run. The exit code is -1 after a timeout, so a non-zero code alone does not prove
// that the schema was refused; the text has to be checked as well.
struct GeneratorRun {
  int exit_code;
  std::string stderr_text;
};

GeneratorRun Generate(const std::string& schema) {
  // Per process and call, so that tests run in parallel do not share files.
  static int calls = 0;
  // The process id separates test processes and the counter separates calls within one, so process
  // 4321 uses gen_rejection_4321_1, then gen_rejection_4321_2.
  const std::string stem =
      ::testing::TempDir() + "gen_rejection_" + std::to_string(::getpid()) + "_" + std::to_string(++calls);
  const std::string out = stem + ".hpp";
  const std::string err = stem + ".txt";
  // Each path is quoted so that spaces in it survive the shell. Stderr goes to a file because the
  // message is read back from there after the run.
  const std::string cmd = std::string("\"") + HALVERN_PYTHON + "\" \"" + HALVERN_GENERATOR + "\" \"" +
                          schema + "\" \"" + out + "\" 2> \"" + err + "\"";
  const int status = halvern::testsupport::RunCommand(cmd, std::chrono::seconds(60)).status;  // -1: timed out
  std::stringstream text;
  {
    // The inner block closes the stream before the file is removed. If the file could not be
    // opened, the text stays empty and the message checks fail.
    std::ifstream in(err);
    text << in.rdbuf();
  }
  std::remove(err.c_str());
  // A refused schema may leave no output file; the result of remove is ignored, so that does no
  // harm.
  std::remove(out.c_str());
  return {status, text.str()};
}
}  // namespace

TEST(GeneratorRejectionTest, MalformedSchemasNameComponentAndField) {
  // A schema file in the bad schema directory and a piece of text that must appear in stderr word
  // for word.
  struct Case {
    const char* file;
    const char* message;
  };
  // A new rule in the generator needs a schema file and a row here. The messages start with the
  // component, record or list at fault, so rewording one in the generator means changing its row
  // too. In wrong_change_size.json, for example, two fields need 2 * 4 = 8 bytes, so a declared 4
  // is refused.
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
      {"notes_changed_rows_text.json", "component 'BrokenComponent': notes_changed_rows is true or false"},
      {"wrong_change_size.json",
       "component 'BrokenComponent': \"change_size\" is 4, but the change record of 2 fields has 8 bytes"},
      {"registered_without_save_form.json", "component 'BrokenComponent': save_registered needs a save form"},
      {"record_bad_field.json", "record 'BrokenEntry', field 'Items': value records hold no containers"},
      {"component_save_reset.json",
       "component 'ResetComponent', field 'Hp': \"save_default\" and \"save_reset\" are for value records"},
      {"list_scope_layer_late.json",
       "list 'cell', component 'LayerStandIn': the entry holding the scope's save_layer comes first"},
      {"list_missing.json", "list 'networked': component 'OtherComponent' is missing"},
      {"list_twice.json", "list 'all': component 'BrokenComponent' appears twice"},
      {"list_unknown.json",
       "list 'cell': 'GhostComponent' is neither a component of this schema or of the schema it extends nor "
       "declared in \"external\""},
      {"list_savable_without_save_form.json",
       "list 'savable': component 'BrokenComponent' has no save form (\"save_form\")"},
      {"list_savable_setting.json",
       "component 'BrokenComponent': \"savable\" comes from the savable list; save members come from "
       "\"save_form\""},
      {"list_external_networked.json",
       "list 'networked': 'HandTag' is external; this list holds generated components only"},
      {"list_extends_missing.json",
       "list 'networked': component 'BaseOnlyComponent' (of list_base.json) is missing"},
      {"list_extends_twice.json",
       "list 'networked': component 'ListedComponent' appears twice (once in list_base.json)"},
      {"list_scope_layer.json",
       "list 'area', component 'BrokenComponent': save_layer is one of Global, Player, Area, Cell, not "
       "'Region'"},
  };
  // The checks are EXPECT, not ASSERT, so one wrong message does not hide the results of the
  // remaining schemas.
  for (const auto& c : cases) {
    const GeneratorRun run = Generate(std::string(HALVERN_BAD_SCHEMAS) + "/" + c.file);
    EXPECT_NE(run.exit_code, 0) << c.file;
    // A substring search leaves room for text around the message, such as the file name checked
    // next. The whole stderr is printed on failure.
    EXPECT_NE(run.stderr_text.find(c.message), std::string::npos) << c.file << ": " << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(c.file), std::string::npos) << "the message names the schema file";
  }
}

// The counterpart to the refusals: a generator that failed on every input would pass the exit code
// checks above but not this test.
TEST(GeneratorRejectionTest, ValidSchemaGenerates) {
  const GeneratorRun run = Generate(HALVERN_CORE_SCHEMA);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  // A schema that others extend may leave its components to their lists.
  const GeneratorRun base = Generate(std::string(HALVERN_BAD_SCHEMAS) + "/list_base.json");
  // The base schema sits among the bad ones because the list_extends cases refer to it. It must
  // pass on its own, which shows that those cases fail through the schema extending it.
  EXPECT_EQ(base.exit_code, 0) << base.stderr_text;
}
