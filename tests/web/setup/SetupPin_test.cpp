/*
 * Checks the PIN store by itself, then the banner text, then a first start that joins the two with
 * real logging. The store tests pass in a known PIN, a failure limit and, where a token has to
 * expire, a clock they move by hand. The first-start tests send log lines and banner to one
 * temporary console file, also log to a folder and a ring buffer, and search all three for the
 * PIN. Logging is process-wide, so their fixture puts the former configuration back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "FakeClock.hpp"
#include "WebDbFixture.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/server/logging/RelayLogging.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/setup/SetupPinBanner.hpp"
#include "halvern/web/setup/SetupPinStore.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;

// Flushes before rewinding so that buffered writes are read too. Reading stops at the end of the
// file, so text written later lands after what was read.
std::string ReadAll(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, file)) out.append(buf, n);
  return out;
}

// Joins the files in whatever order the directory lists them, so use the result to look for a
// text, not to compare positions.
std::string ReadFolder(const std::filesystem::path& folder) {
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    out += s.str();
  }
  return out;
}

// Moves on by one character after a hit, so overlapping matches count: "aa" occurs twice in "aaa".
std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using FakeClock = testsupport::FakeClock;

TEST(SetupPinStoreTest, PinsAreSixDigitsKeepingLeadingZeros) {
  bool saw_leading_zero = false;
  // With evenly drawn digits, 2000 PINs without a leading zero have a chance of 0.9^2000, about
  // 10^-91.
  for (int i = 0; i < 2000; ++i) {
    const auto pin = SetupPinStore::DrawPin();
    ASSERT_TRUE(std::regex_match(pin, std::regex("[0-9]{6}"))) << pin;
    saw_leading_zero |= pin[0] == '0';
  }
  EXPECT_TRUE(saw_leading_zero);  // one in ten draws; 2000 draws never all miss
  EXPECT_EQ(SetupPinStore().Pin().size(), 6u);
}

TEST(SetupPinStoreTest, TheWholeTextMustMatch) {
  SetupPinStore store("012345", 20, {});
  EXPECT_EQ(store.CheckPin(std::string("012345")), SetupPinStore::PinCheck::Accepted);
  for (const char* wrong : {"12345", "012345 ", " 012345", "0123456", "012346", ""})
    EXPECT_EQ(store.CheckPin(std::string(wrong)), SetupPinStore::PinCheck::Rejected) << wrong;
  // A missing PIN spends budget like a wrong one: six wrong texts and this one make the 7 below.
  EXPECT_EQ(store.CheckPin(std::nullopt), SetupPinStore::PinCheck::Rejected);
  EXPECT_EQ(store.FailedAttempts(), 7);
  // A right PIN does not use the budget up, and stays valid.
  EXPECT_EQ(store.CheckPin(std::string("012345")), SetupPinStore::PinCheck::Accepted);
  EXPECT_EQ(store.FailedAttempts(), 7);
}

TEST(SetupPinStoreTest, TheFailureBudgetLocksEveryPinUntilRestartWithOneWarning) {
  logging::ScopedLogCapture capture;
  SetupPinStore store("555555", 3, {});
  // The third wrong PIN is still compared and answered Rejected. After it the count stands at the
  // limit, so the calls below get Locked without a comparison, and the count stays 3.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(store.CheckPin(std::string("000000")), SetupPinStore::PinCheck::Rejected);
  EXPECT_EQ(store.CheckPin(std::string("555555")), SetupPinStore::PinCheck::Locked);
  EXPECT_EQ(store.CheckPin(std::string("000000")), SetupPinStore::PinCheck::Locked);
  EXPECT_EQ(store.FailedAttempts(), 3);
  int warnings = 0;
  for (const auto& record : capture.Records()) {
    // Looked for in every record, not just the warning: the PIN must not reach the log at any
    // level.
    EXPECT_EQ(record.message.find("555555"), std::string::npos);
    if (record.level == logging::LogLevel::Warning) {
      ++warnings;
      EXPECT_NE(record.message.find("disabled until the server restarts"), std::string::npos)
          << record.message;
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST(SetupPinStoreTest, TheBudgetHoldsUnderConcurrentGuesses) {
  SetupPinStore store("555555", 20, {});
  std::atomic<int> rejected{0};
  std::vector<std::thread> threads;
  // Eight threads make 400 guesses against a budget of 20, so 380 must come back Locked. If
  // checking the budget and counting the failure were separate steps, two threads could both see
  // 19 and both be compared, giving 21 rejections.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (store.CheckPin(std::string("000000")) == SetupPinStore::PinCheck::Rejected) ++rejected;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(rejected.load(), 20);  // never a comparison past the budget
}

TEST(SetupPinStoreTest, TheSetupTokenIsReplacedAndExpiresWithItsCookie) {
  FakeClock clock{1000h};
  SetupPinStore store("111111", 20, clock.Fn());
  EXPECT_FALSE(store.SetupToken());
  const auto first = store.IssueSetupToken();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-F]{64}"))) << first;
  EXPECT_TRUE(store.MatchesSetupToken(first));
  const auto second = store.IssueSetupToken();
  EXPECT_NE(first, second);
  EXPECT_FALSE(store.MatchesSetupToken(first));  // only the last cookie counts
  EXPECT_TRUE(store.MatchesSetupToken(second));
  EXPECT_FALSE(store.MatchesSetupToken(second.substr(0, 63)));
  EXPECT_FALSE(store.MatchesSetupToken(""));
  // The second token was issued at the clock's start, so it is 599 s old here and still valid. One
  // second more makes 600 s, the cookie's max-age, and at exactly that age it no longer counts.
  clock.Advance(599s);
  EXPECT_TRUE(store.MatchesSetupToken(second));
  clock.Advance(1s);
  EXPECT_FALSE(store.MatchesSetupToken(second));
  EXPECT_FALSE(store.SetupToken());
  const auto third = store.IssueSetupToken();
  // The clock has not moved since the third token was issued, so its refusal can come from the
  // clearing alone and not from its age.
  store.ClearSetupToken();
  EXPECT_FALSE(store.MatchesSetupToken(third));
}

TEST(SetupPinStoreTest, ATokenIsConsumedOnceAndNotAfterItsCookieExpired) {
  FakeClock clock{1000h};
  SetupPinStore store("111111", 20, clock.Fn());
  const auto token = store.IssueSetupToken();
  // A wrong token must not use up the right one, which the next line still consumes.
  EXPECT_FALSE(store.TryConsumeSetupToken("wrong"));
  EXPECT_TRUE(store.TryConsumeSetupToken(token));
  EXPECT_FALSE(store.TryConsumeSetupToken(token));
  const auto late = store.IssueSetupToken();
  clock.Advance(600s);
  EXPECT_FALSE(store.TryConsumeSetupToken(late));
}

TEST(SetupPinStoreTest, ConstantTimeEqualsComparesWholeTexts) {
  // Two empty texts are equal here, so a caller holding an empty text of its own has to refuse an
  // empty input by another check.
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
}

TEST(SetupPinBannerTest, TheBannerHasItsLines) {
  const std::string rule(62, '=');
  // The text opens with a line break, so the rule starts on a line of its own even after
  // unfinished console output.
  EXPECT_EQ(SetupPinBannerText("004711", 27015),
            "\n" + rule +
                "\n  No admin account yet. Admin setup PIN: 004711\n"
                "  Open http://localhost:27015 on this machine and enter the PIN.\n" +
                rule + "\n");
}

TEST(SetupPinBannerTest, WithoutAPanelTheBannerNamesTheApiRoutes) {
  const std::string rule(62, '=');
  EXPECT_EQ(SetupPinBannerText("004711", 27015, false),
            "\n" + rule +
                "\n  No admin account yet. Admin setup PIN: 004711\n"
                "  This server serves the HTTP API only: no admin panel in wwwroot/\n"
                "  beside the program. Send the PIN to POST http://localhost:27015/api/setup/verify-pin,\n"
                "  then sign in at http://localhost:27015/api/auth/login (see the README).\n" +
                rule + "\n");
}

// Runs CreateSetupPinIfNeeded as a server start would, with the log's console, file and ring
// outputs open to the test. One temporary file serves as console for log and banner, so their
// order can be checked.
class FirstRunTest : public testing::WebDbTest {
 protected:
  void SetUp() override {
    WebDbTest::SetUp();
    log_folder_ = folder_.Path() / "logs";
    log_console_ = std::tmpfile();
    banner_console_ = log_console_;  // one console: the log's lines and the banner share it
    // Must be read before ConfigureLogging replaces it, or TearDown would have nothing to restore.
    previous_ = logging::CurrentLogConfiguration();
    ring_ = std::make_shared<server::AdminPanelLogBuffer>();
    logging::ConfigureLogging(server::RelayLogConfiguration(
        {log_folder_, 134'217'728, 14, std::chrono::milliseconds(1000), log_console_}, ring_));
  }
  void TearDown() override {
    // The configuration in use holds log_console_, so it is replaced before the file is closed.
    // banner_console_ is the same handle and must not be closed again.
    logging::ConfigureLogging(previous_);
    std::fclose(log_console_);
  }
  // Returns null when an admin exists. The flush makes sure the lines logged so far are written
  // before a test reads the console, the files or the ring.
  std::shared_ptr<SetupPinStore> Start() {
    auto store = CreateSetupPinIfNeeded(connection_string_, {27015, 20, banner_console_},
                                        logging::GetLogger("Halvern.Relay.Web.WebHostedService"));
    logging::FlushLogging();
    return store;
  }

  std::filesystem::path log_folder_;
  std::FILE* log_console_ = nullptr;
  std::FILE* banner_console_ = nullptr;
  logging::LogConfiguration previous_;
  std::shared_ptr<server::AdminPanelLogBuffer> ring_;
};

TEST_F(FirstRunTest, WithoutAnAdminThePinIsOnTheConsoleOnceAndNeitherInTheFileNorInTheRing) {
  logging::GetLogger("Halvern.Relay.Web.WebHostedService").Information("Logged before the banner");
  const auto store = Start();
  ASSERT_TRUE(store);
  const auto& pin = store->Pin();
  const auto console = ReadAll(log_console_);
  EXPECT_EQ(Occurrences(console, "Admin setup PIN: " + pin), 1u) << console;
  EXPECT_LT(console.find("Logged before the banner"), console.find("Admin setup PIN: ")) << console;
  // Together with the count above this shows that the banner's line is the PIN's one place on the
  // console: the warning beside it does not repeat it.
  EXPECT_EQ(Occurrences(console, pin), 1u) << console;
  EXPECT_NE(console.find("WRN] No admin account exists yet"), std::string::npos) << console;

  const auto file = ReadFolder(log_folder_);
  // Finding the warning first proves that the file was written, so the PIN's absence below is not
  // just that of an empty file. The ring is checked in the same way.
  EXPECT_NE(file.find("No admin account exists yet"), std::string::npos) << file;
  EXPECT_EQ(file.find(pin), std::string::npos) << file;
  EXPECT_EQ(file.find("setup PIN:"), std::string::npos);

  bool warned = false;
  for (const auto& entry : ring_->GetHistory()) {
    EXPECT_EQ(entry.Message.find(pin), std::string::npos) << entry.Message;
    warned |= entry.Level == "WRN" && entry.Message.find("No admin account exists yet") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

TEST_F(FirstRunTest, EveryStartWithAnEmptyDatabaseShowsANewStore) {
  const auto first = Start();
  const auto second = Start();
  ASSERT_TRUE(first && second);
  // Both stores are alive here, so different addresses mean different stores. Their PINs are not
  // compared, as two draws may be equal by chance.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(Occurrences(ReadAll(log_console_), "Admin setup PIN: "), 2u);
}

TEST_F(FirstRunTest, WithAnAdminThereIsNoBannerAndNoStore) {
  UserRepository users(*uow_);
  PermissionRepository permissions(*uow_);
  const auto id = users.Insert("0a1b2c3d-0000-4000-8000-00000000000a", "admin", std::nullopt, false);
  permissions.AddPermission(id, "users.manage");
  // The admin was written through uow_, but Start gets just the connection string, so it has to
  // find the row over that.
  EXPECT_FALSE(Start());
  const auto console = ReadAll(log_console_);
  EXPECT_EQ(console.find("PIN"), std::string::npos) << console;
}

TEST_F(FirstRunTest, ADatabaseErrorPropagates) {
  // Without this table the search for an admin fails. The error has to come out of the start:
  // taken for "no admin", it would offer a setup PIN on a database that may have one.
  Exec("DROP TABLE UserPermissions;");
  EXPECT_ANY_THROW(Start());
}

}  // namespace
}  // namespace halvern::relay::web
