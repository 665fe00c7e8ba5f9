// The body budget's own rules: a body holds what its storage grew to,
// reserved before it grows and never past its declared length; each share
// bounds what its holders hold together; one account has one upload in
// flight while the budget is short; uploads and unverified bodies leave the
// verified callers' forms their part; a file on disk that many callers
// hold is in the whole budget once and in each caller's own shares;
// everything is given back on release.
#include "halvern/web/http/CallerLedger.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace halvern::relay::web {
namespace {

using Verdict = CallerLedger::Verdict;

TEST(CallerLedger, ABodyHoldsWhatItGrewToNeverItsDeclaredLengthUpFront) {
  auto budget = std::make_shared<CallerLedger>(1'000'000);
  CallerLedger::Reservation r;
  ASSERT_EQ(budget->Admit(r, budget->NewConnection(), "10.0.0.1", {}, 100'000, 100'000, "10.0.0.1"),
            Verdict::Admitted);
  EXPECT_EQ(budget->Held(), 0u);
  std::string body;
  std::uint64_t last = 0;
  for (std::size_t sent = 0; sent < 100'000; sent += 1000) {
    ASSERT_TRUE(budget->Grow(r, body, 1000, 100'000, 100'000, "10.0.0.1"));
    body.append(1000, 'b');
    // Reserved before it grew, so what is held always covers the storage.
    EXPECT_GE(budget->Held(), body.capacity());
    EXPECT_GE(budget->Held(), last);
    last = budget->Held();
  }
  EXPECT_EQ(budget->Held(), 100'000u);  // doubling stops at the declared length
  r.Release();
  EXPECT_EQ(budget->Held(), 0u);
}

TEST(CallerLedger, EachShareBoundsItsHoldersTogether) {
  // 100,000 bytes: a quarter for an address, a connection, an account; half for the unverified.
  auto budget = std::make_shared<CallerLedger>(100'000);
  struct Case {
    const char* name;
    const char* address[2];
    bool same_connection;
    const char* account[2];
    bool verified;
    Verdict second;  // of a body of 20,000 beside one holding 20,000
  };
  const Case cases[] = {
      {"two addresses, two accounts", {"a", "b"}, false, {"user:1", "user:2"}, true, Verdict::Admitted},
      {"one address", {"a", "a"}, false, {"user:1", "user:2"}, true, Verdict::Full},
      {"one connection", {"a", "b"}, true, {"user:1", "user:2"}, true, Verdict::Full},
      {"one account", {"a", "b"}, false, {"user:1", "user:1"}, true, Verdict::Full},
  };
  for (const auto& k : cases) {
    auto shared = budget->NewConnection();
    CallerLedger::Reservation first, second;
    ASSERT_EQ(
        budget->Admit(first, shared, k.address[0], {k.account[0], k.verified, false}, 20'000, 20'000, ""),
        Verdict::Admitted)
        << k.name;
    ASSERT_TRUE(budget->Reserve(first, 20'000, "")) << k.name;
    const auto connection = k.same_connection ? shared : budget->NewConnection();
    EXPECT_EQ(budget->Admit(second, connection, k.address[1], {k.account[1], k.verified, false}, 20'000,
                            20'000, ""),
              k.second)
        << k.name;
    // What could never fit its smallest share is too large, whoever asks.
    CallerLedger::Reservation huge;
    EXPECT_EQ(budget->Admit(huge, budget->NewConnection(), "c", {}, 30'000, 30'000, ""), Verdict::TooLarge)
        << k.name;
  }
  EXPECT_EQ(budget->Held(), 0u);
  // The unverified together, from four addresses: 20,000 + 20,000 + 10,000
  // fill their half; the third cannot grow past it, nor the fourth start.
  CallerLedger::Reservation held[4];
  const struct {
    const char* address;
    std::uint64_t declared;
    Verdict verdict;
  } unverified[] = {{"a", 20'000, Verdict::Admitted},
                    {"b", 20'000, Verdict::Admitted},
                    {"c", 10'000, Verdict::Admitted},
                    {"d", 1, Verdict::Full}};
  for (int i = 0; i < 4; ++i) {
    const auto& u = unverified[i];
    ASSERT_EQ(budget->Admit(held[i], budget->NewConnection(), u.address, {}, u.declared, 20'000, ""),
              u.verdict)
        << i;
    if (u.verdict == Verdict::Admitted) {
      ASSERT_TRUE(budget->Reserve(held[i], u.declared, "")) << i;
    }
  }
  EXPECT_FALSE(budget->Reserve(held[2], 10'001, ""));
  EXPECT_EQ(budget->Held(), 50'000u);
}

TEST(CallerLedger, OneAccountHasOneUploadInFlightWhileTheBudgetIsShort) {
  auto budget = std::make_shared<CallerLedger>(4'000'000);  // an account's share: 1,000,000
  const CallerLedger::Caller player{"token:1", false, true};
  CallerLedger::Reservation first, second, third, small[2];
  ASSERT_EQ(budget->Admit(first, budget->NewConnection(), "a", player, 1'000'000, 1'000'000, ""),
            Verdict::Admitted);
  // Told so even once the first fills the account's share.
  ASSERT_TRUE(budget->Reserve(first, 1'000'000, ""));
  EXPECT_EQ(budget->Admit(second, budget->NewConnection(), "a", player, 1'000'000, 1'000'000, ""),
            Verdict::UploadInFlight);
  // A chunked upload promises its route's limit.
  EXPECT_EQ(budget->Admit(third, budget->NewConnection(), "a", player, 0, 1'000'000, ""),
            Verdict::UploadInFlight);
  // Another account is not held back; the first one's again once it is done.
  EXPECT_EQ(
      budget->Admit(second, budget->NewConnection(), "b", {"user:2", true, true}, 1'000'000, 1'000'000, ""),
      Verdict::Admitted);
  first.Release();
  EXPECT_EQ(budget->Admit(third, budget->NewConnection(), "a", player, 1'000'000, 1'000'000, ""),
            Verdict::Admitted);
  // Room to spare: two small uploads of one account at once.
  const CallerLedger::Caller admin{"user:3", true, true};
  for (auto& r : small)
    EXPECT_EQ(budget->Admit(r, budget->NewConnection(), "c", admin, 100'000, 1'000'000, ""),
              Verdict::Admitted);
}

TEST(CallerLedger, UploadsAndUnverifiedBodiesLeaveTheFormsTheirPart) {
  // 1,000,000 bytes, a tenth kept: uploads and unverified bodies together
  // 900,000; unverified uploads 450,000 of the anonymous 500,000.
  auto budget = std::make_shared<CallerLedger>(1'000'000);
  const CallerLedger::Caller player_upload{"player:1", true, true}, stranger_upload{"token:1", false, true},
      stranger_form{"", false, false}, admin_form{"user:1", true, false};
  struct Held {
    const char* address;
    CallerLedger::Caller caller;
    std::uint64_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Held> held;
    CallerLedger::Caller next;
    std::uint64_t declared;
    Verdict verdict;
  };
  const std::vector<Held> three_uploads{
      {"a", player_upload, 250'000}, {"b", player_upload, 250'000}, {"c", player_upload, 250'000}};
  auto full_part = three_uploads;  // and a stranger's form: the part is full
  full_part.push_back({"d", stranger_form, 150'000});
  const std::vector<Held> stranger_uploads{{"a", stranger_upload, 250'000}, {"b", stranger_upload, 200'000}};
  const Case cases[] = {
      {"uploads up to their part", three_uploads, player_upload, 150'000, Verdict::Admitted},
      {"an upload past it", three_uploads, player_upload, 150'001, Verdict::Full},
      {"an anonymous form past it", full_part, stranger_form, 1, Verdict::Full},
      {"an administrator's form beside a full part", full_part, admin_form, 16'384, Verdict::Admitted},
      {"unverified uploads up to theirs", {stranger_uploads[0]}, stranger_upload, 200'000, Verdict::Admitted},
      {"unverified uploads past theirs", stranger_uploads, stranger_upload, 1, Verdict::Full},
      {"an anonymous form beside them", stranger_uploads, stranger_form, 16'384, Verdict::Admitted},
  };
  for (const auto& k : cases) {
    std::vector<CallerLedger::Reservation> held(k.held.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
      const auto& h = k.held[i];
      const CallerLedger::Caller caller{
          std::string_view(h.caller.account).empty() ? std::string_view() : std::string_view(h.address),
          h.caller.verified, h.caller.upload};
      ASSERT_EQ(budget->Admit(held[i], budget->NewConnection(), h.address, caller, h.bytes, h.bytes, ""),
                Verdict::Admitted)
          << k.name << " " << i;
      ASSERT_TRUE(budget->Reserve(held[i], h.bytes, "")) << k.name << " " << i;
    }
    CallerLedger::Reservation next;
    EXPECT_EQ(budget->Admit(next, budget->NewConnection(), "e", k.next, k.declared, 250'000, ""), k.verdict)
        << k.name;
  }
  EXPECT_EQ(budget->Held(), 0u);
  // What a body may ever hold: its smallest share, named by its setting.
  EXPECT_EQ(budget->Largest(player_upload).bytes, 250'000u);
  EXPECT_EQ(budget->Largest(player_upload).setting, "Web:Limits:BodyBudgetPercentPerAccount");
  const auto narrow = std::make_shared<CallerLedger>(1'000'000, CallerLedger::Shares{25, 25, 25, 20, 10});
  EXPECT_EQ(narrow->Largest(stranger_upload).bytes, 180'000u);
  EXPECT_EQ(narrow->Largest(stranger_upload).setting, "Web:Limits:BodyBudgetPercentKeptForForms");
}

// A head looked for within its own shares alone is admitted and reserved
// past a whole budget others fill (its room to be made after), never past
// a share of its own; given back as refused, it leaves the budget as it was.
TEST(CallerLedger, AHeadWithinItsOwnSharesMayTakeTheWholeBudgetPastItsBytes) {
  using Within = CallerLedger::Within;
  auto disk = std::make_shared<CallerLedger>(100'000, CallerLedger::ForUploads(CallerLedger::Shares{}),
                                             CallerLedger::Holds::Disk);
  CallerLedger::Reservation others[4];
  for (int i = 0; i < 4; ++i) {
    const auto address = "10.0.0." + std::to_string(i);
    ASSERT_EQ(disk->Admit(others[i], disk->NewConnection(), address,
                          {"user:" + std::to_string(i), true, true}, 25'000, 25'000, address),
              Verdict::Admitted);
    ASSERT_TRUE(disk->Reserve(others[i], 25'000, address));
  }
  const CallerLedger::Caller caller{"user:9", true, true};
  CallerLedger::Reservation head;
  EXPECT_EQ(disk->Admit(head, disk->NewConnection(), "10.0.1.1", caller, 20'000, 20'000, ""), Verdict::Full);
  ASSERT_EQ(
      disk->Admit(head, disk->NewConnection(), "10.0.1.1", caller, 20'000, 20'000, "", Within::OwnShares),
      Verdict::Admitted);
  EXPECT_FALSE(disk->Reserve(head, 20'000, ""));
  EXPECT_TRUE(disk->Reserve(head, 20'000, "", Within::OwnShares));
  EXPECT_EQ(disk->Held(), 120'000u);
  disk->Refuse(head, "10.0.1.1");
  EXPECT_EQ(disk->Held(), 100'000u);
  // Its own address's share, full of another account's upload, refuses it.
  CallerLedger::Reservation same_address;
  EXPECT_EQ(disk->Admit(same_address, disk->NewConnection(), "10.0.0.1", caller, 1, 1, "", Within::OwnShares),
            Verdict::Full);
}

// A version on disk three callers hold: the whole budget counts it once (a
// reservation charged to nobody), each caller's own shares all of it (past
// them: their next heads find no room), and others' heads find the rest of
// the whole budget free. Each part goes back on its own release.
TEST(CallerLedger, AFileManyCallersHoldIsInTheWholeOnceAndInEachCallersShares) {
  auto disk = std::make_shared<CallerLedger>(100'000, CallerLedger::ForUploads(CallerLedger::Shares{}),
                                             CallerLedger::Holds::Disk);
  CallerLedger::Reservation on_disk, held[3];
  disk->Force(on_disk, 30'000);
  EXPECT_EQ(disk->Held(), 30'000u);
  const auto connection = disk->NewConnection();
  const CallerLedger::Caller players[3] = {
      {"user:1", true, false}, {"user:2", true, false}, {"", false, false}};
  const char* addresses[3] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  for (int i = 0; i < 3; ++i) {
    disk->Charge(held[i], disk->NewConnection(), addresses[i], players[i]);
    disk->Force(held[i], 30'000);
  }
  EXPECT_EQ(disk->Held(), 30'000u) << "once, however many hold it";
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(disk->CallerHasRoom(connection, addresses[i], players[i], 1)) << "past its own share: " << i;
  EXPECT_FALSE(disk->CallerHasRoom(connection, "10.0.0.9", players[0], 1)) << "its account's, elsewhere";
  EXPECT_FALSE(disk->CallerHasRoom(connection, "10.0.0.1", {"user:9", true, true}, 1)) << "its address's";
  // Another caller's upload has the rest of the whole budget, and not a byte more.
  const CallerLedger::Caller other{"user:9", true, true};
  CallerLedger::Reservation upload[3];
  for (int i = 0; i < 2; ++i) {
    const auto address = "10.0.1." + std::to_string(i);
    ASSERT_EQ(disk->Admit(upload[i], disk->NewConnection(), address,
                          {"user:" + std::to_string(10 + i), true, true}, 25'000, 25'000, address),
              Verdict::Admitted)
        << i;
    ASSERT_TRUE(disk->Reserve(upload[i], 25'000, address)) << i;
  }
  ASSERT_EQ(disk->Admit(upload[2], disk->NewConnection(), "10.0.1.9", other, 20'000, 20'000, ""),
            Verdict::Admitted);
  ASSERT_TRUE(disk->Reserve(upload[2], 20'000, ""));
  EXPECT_EQ(disk->Held(), 100'000u);
  CallerLedger::Reservation more;
  EXPECT_EQ(disk->Admit(more, disk->NewConnection(), "10.0.1.8", {"user:8", true, true}, 1, 1, ""),
            Verdict::Full);
  for (auto& u : upload) u.Release();
  // A caller's part goes with its own release; the whole's with the file's.
  held[0].Release();
  EXPECT_TRUE(disk->CallerHasRoom(connection, addresses[0], players[0], 25'000));
  EXPECT_FALSE(disk->CallerHasRoom(connection, addresses[1], players[1], 1));
  EXPECT_EQ(disk->Held(), 30'000u);
  held[1].Release();
  held[2].Release();
  EXPECT_EQ(disk->Held(), 30'000u);
  EXPECT_TRUE(disk->CallerHasRoom(connection, addresses[2], players[2], 25'000));
  on_disk.Release();
  EXPECT_EQ(disk->Held(), 0u);
}

}  // namespace
}  // namespace halvern::relay::web
