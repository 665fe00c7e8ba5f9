/*
 * Counts what requests hold of one limited resource, such as body memory, and refuses more once
 * the whole or one of the caller's shares is full. Admit binds a reservation to its caller's
 * tallies without adding bytes; Reserve and Grow then raise what it holds, Lower cuts it, and
 * releasing it ends in Give, which takes back bytes and charges. The tallies are shared by the
 * reservations of a ledger and change under its mutex, while refusals are logged after the mutex
 * is let go. The same code serves memory, disk, descriptors, encoders and unsent bytes, and Holds
 * picks the wording.
 */
#include "halvern/web/http/CallerLedger.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace halvern::relay::web {

// The source is left with no budget, so releasing it later gives nothing back and the charges pass
// over exactly once. The tallies themselves stay as they are, so no lock is taken.
CallerLedger::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::move(other.budget_)),
      connection_(std::move(other.connection_)),
      address_(std::exchange(other.address_, nullptr)),
      account_(std::exchange(other.account_, nullptr)),
      anonymous_(std::exchange(other.anonymous_, false)),
      upload_(std::exchange(other.upload_, false)),
      whole_(std::exchange(other.whole_, true)),
      counted_(std::exchange(other.counted_, false)),
      promised_(std::exchange(other.promised_, 0)),
      bytes_(std::exchange(other.bytes_, 0)) {}

CallerLedger::Reservation& CallerLedger::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // What this one held must go back before its pointers are overwritten, or the old tallies
    // would keep the bytes and bodies for good. The test above keeps a self-move from releasing
    // the charges it is to keep.
    Release();
    budget_ = std::move(other.budget_);
    connection_ = std::move(other.connection_);
    address_ = std::exchange(other.address_, nullptr);
    account_ = std::exchange(other.account_, nullptr);
    anonymous_ = std::exchange(other.anonymous_, false);
    upload_ = std::exchange(other.upload_, false);
    whole_ = std::exchange(other.whole_, true);
    counted_ = std::exchange(other.counted_, false);
    promised_ = std::exchange(other.promised_, 0);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

// A second call does nothing, since the budget is gone by then. The pointer is dropped only after
// Give has returned and unlocked: it may be the last owner of the ledger, and the mutex must
// outlive the lock.
void CallerLedger::Reservation::Release() noexcept {
  if (budget_) budget_->Give(*this);
  budget_.reset();
}

namespace {

// Each share's name in the refusal line and its setting, of the memory's
// budget and of the disk's.
using ShareNames = std::array<std::pair<std::string_view, std::string_view>, 7>;
// Indexed by the numeric value of a Share, so the order of the rows must follow that enum's
// values, here and in the tables below. A row left out would stay an empty pair.
constexpr ShareNames kMemoryShareNames{{
    {"bodies in flight", "Web:Limits:BodyMemoryBudgetBytes"},
    {"uploads and anonymous bodies", "Web:Limits:BodyBudgetPercentKeptForForms"},
    {"its address's bodies", "Web:Limits:BodyBudgetPercentPerAddress"},
    {"its connection's bodies", "Web:Limits:BodyBudgetPercentPerConnection"},
    {"its account's bodies", "Web:Limits:BodyBudgetPercentPerAccount"},
    {"anonymous bodies", "Web:Limits:BodyBudgetPercentForAnonymous"},
    {"anonymous uploads", "Web:Limits:BodyBudgetPercentKeptForForms"},
}};
constexpr ShareNames kDiskShareNames{{
    {"uploads and replaced saves on disk", "Web:Limits:UploadDiskBudgetBytes"},
    {"uploads and replaced saves on disk", "Web:Limits:UploadDiskBudgetBytes"},
    {"its address's uploads and replaced saves on disk", "Web:Limits:BodyBudgetPercentPerAddress"},
    {"its connection's uploads and replaced saves on disk", "Web:Limits:BodyBudgetPercentPerConnection"},
    {"its account's uploads and replaced saves on disk", "Web:Limits:BodyBudgetPercentPerAccount"},
    {"anonymous uploads and replaced saves on disk", "Web:Limits:BodyBudgetPercentForAnonymous"},
    {"anonymous uploads on disk", "Web:Limits:BodyBudgetPercentForAnonymous"},
}};

// The amounts of this ledger are numbers of files, not bytes; LogFull has a line of its own for
// them.
constexpr ShareNames kDescriptorShareNames{{
    {"answers' and uploads' files", "the open-file limit less its reserve"},
    {"answers' and uploads' files", "the open-file limit less its reserve"},
    {"its address's answers' and uploads' files", "Web:Limits:BodyBudgetPercentPerAddress"},
    {"its connection's answers' and uploads' files", "Web:Limits:BodyBudgetPercentPerConnection"},
    {"its account's answers' and uploads' files", "Web:Limits:BodyBudgetPercentPerAccount"},
    {"anonymous answers' and uploads' files", "Web:Limits:BodyBudgetPercentForAnonymous"},
    {"anonymous uploads' files", "Web:Limits:BodyBudgetPercentForAnonymous"},
}};

constexpr ShareNames kEncoderShareNames{{
    {"file encoders", "the places of file encoders"},
    {"file encoders", "the places of file encoders"},
    {"its address's file encoders", "Web:Limits:BodyBudgetPercentPerAddress"},
    {"its connection's file encoders", "Web:Limits:BodyBudgetPercentPerConnection"},
    {"its account's file encoders", "Web:Limits:BodyBudgetPercentPerAccount"},
    {"anonymous file encoders", "Web:Limits:BodyBudgetPercentForAnonymous"},
    {"anonymous file encoders", "Web:Limits:BodyBudgetPercentForAnonymous"},
}};

constexpr ShareNames kUnsentShareNames{{
    {"unsent bytes of lifted sockets", "the kernel's TCP memory (net.ipv4.tcp_mem)"},
    {"unsent bytes of lifted sockets", "the kernel's TCP memory (net.ipv4.tcp_mem)"},
    {"its address's unsent bytes", "Web:Limits:BodyBudgetPercentPerAddress"},
    {"its connection's unsent bytes", "Web:Limits:BodyBudgetPercentPerConnection"},
    {"its account's unsent bytes", "Web:Limits:BodyBudgetPercentPerAccount"},
    {"anonymous unsent bytes", "Web:Limits:BodyBudgetPercentForAnonymous"},
    {"anonymous unsent bytes", "Web:Limits:BodyBudgetPercentForAnonymous"},
}};

// The tables have static storage, so the string views in them stay valid while the program runs.
// Largest relies on that when it hands a setting out.
const ShareNames& NamesOf(CallerLedger::Holds holds) {
  switch (holds) {
    case CallerLedger::Holds::Memory:
      return kMemoryShareNames;
    case CallerLedger::Holds::Disk:
      return kDiskShareNames;
    case CallerLedger::Holds::Descriptors:
      return kDescriptorShareNames;
    case CallerLedger::Holds::Encoders:
      return kEncoderShareNames;
    case CallerLedger::Holds::Unsent:
      return kUnsentShareNames;
  }
  // A value that matches no case above gets the memory's wording, so that a table is returned on
  // every path.
  return kMemoryShareNames;
}

// Splits off the hundreds before multiplying, so a large capacity does not overflow. 30 percent of
// 250 is 2 * 30 + 50 * 30 / 100 = 75. A percentage of 0 counts as 1 and one above 100 as 100.
std::uint64_t Percent(std::uint64_t bytes, unsigned percent) {
  return bytes / 100 * std::clamp(percent, 1u, 100u) + bytes % 100 * std::clamp(percent, 1u, 100u) / 100;
}

}  // namespace

CallerLedger::CallerLedger(std::uint64_t bytes) : CallerLedger(bytes, Shares{}) {}

// The percentages are kept as given and brought into range where they are used. A ledger must be
// owned by a shared_ptr, since Bind calls shared_from_this.
CallerLedger::CallerLedger(std::uint64_t bytes, Shares shares, Holds holds)
    : capacity_(bytes),
      shares_(shares),
      holds_(holds),
      logger_(logging::GetLogger("Halvern.Relay.Web.HttpServer")) {}

// The shares are ceilings that overlap, not parts that add up to the whole. With a capacity of
// 1000, 40 percent for anonymous callers and 25 kept for forms, Shared is 750, Anonymous 400 and
// AnonymousUploads 300.
std::uint64_t CallerLedger::ShareBytes(Share share) const noexcept {
  switch (share) {
    case Share::Whole:
      return capacity_;
    case Share::Address:
      return Percent(capacity_, shares_.per_address);
    case Share::Connection:
      return Percent(capacity_, shares_.per_connection);
    case Share::Account:
      return Percent(capacity_, shares_.per_account);
    case Share::Anonymous:
      return Percent(capacity_, shares_.anonymous);
    case Share::Shared:
      // Capped at 99, so the unsigned subtraction cannot wrap and at least 1 percent is left for
      // uploads and anonymous bodies.
      return Percent(capacity_, 100 - std::min(shares_.kept_for_forms, 99u));
    case Share::AnonymousUploads:
      // A part of the anonymous share, not of the capacity.
      return Percent(ShareBytes(Share::Anonymous), 100 - std::min(shares_.kept_for_forms, 99u));
  }
  return capacity_;
}

// The first pass finds the least size, the second the first charged share of that size, so the
// order of the array settles ties. With 200 for both the account and the connection, the account
// is returned.
CallerLedger::Share CallerLedger::Smallest(bool connection, bool account, bool anonymous,
                                           bool upload) const noexcept {
  // Of equal shares the caller's own is named: the account's before its
  // connection's and address's, those before the ones all callers share.
  const std::pair<Share, bool> charged[] = {
      {Share::Account, account},     {Share::AnonymousUploads, upload && anonymous},
      {Share::Anonymous, anonymous}, {Share::Connection, connection},
      {Share::Address, true},        {Share::Shared, upload || anonymous},
      {Share::Whole, true},
  };
  std::uint64_t least = ShareBytes(Share::Whole);
  for (const auto& [share, counted] : charged)
    if (counted) least = std::min(least, ShareBytes(share));
  for (const auto& [share, counted] : charged)
    if (counted && ShareBytes(share) == least) return share;
  return Share::Whole;
}

// Gives a ceiling, without looking at what is held now. Anonymous means not verified, as in Bind,
// whatever the account: an unverified caller that names an account is measured by both shares.
CallerLedger::Bound CallerLedger::Largest(const Caller& caller) const noexcept {
  const auto share = Smallest(true, !caller.account.empty(), !caller.verified, caller.upload);
  return {ShareBytes(share), NamesOf(holds_)[static_cast<std::size_t>(share)].second};
}

// Returns true when the share can not take `more`, and then fills `full` and `held` for the
// refusal line; on false it leaves both alone.
bool CallerLedger::Takes(Share share, std::uint64_t now, std::uint64_t more, Share& full,
                         std::uint64_t& held) const noexcept {
  const std::uint64_t bytes = ShareBytes(share);
  // Compared by subtraction, as now + more could overflow; the first test keeps bytes - more from
  // wrapping. A share of 100 with 70 held takes 30 more and refuses 31. Force can bring `now`
  // above the share, which then refuses too.
  if (more <= bytes && now <= bytes - more) return false;
  full = share;
  held = now;
  return true;
}

// The order decides which share the refusal names: the whole, then the part uploads and anonymous
// bodies have in common, then the caller's own. The mutex must be held, as the tallies change
// under it.
bool CallerLedger::FirstFull(const Reservation& r, std::uint64_t more, Share& full,
                             std::uint64_t& held) const {
  return Takes(Share::Whole, held_.load(std::memory_order_relaxed), more, full, held) ||
         ((r.upload_ || r.anonymous_) && Takes(Share::Shared, shared_.held, more, full, held)) ||
         OwnFull(r, more, full, held);
}

// Called with the mutex released, so that writing a line does not hold up other callers' charges.
// `held` is passed in and may be out of date by the time it is written.
void CallerLedger::LogFull(Share share, std::uint64_t bytes, std::uint64_t held, std::string_view remote,
                           Refused refused) {
  // No refusal: the file goes out as it is; the socket stays bounded.
  if (holds_ == Holds::Encoders || holds_ == Holds::Unsent) return;
  // One line a second per share for the whole server: many addresses
  // together must not write more.
  static constexpr std::string_view kRefusedBody =
      "Refused a request body of {Bytes} bytes from {Address}: {Share} hold {Held} of their {Limit} bytes "
      "({Setting}); answered 503 with Retry-After {RetryAfter} s; {LeftOut} more refused since the last line";
  static constexpr std::string_view kRefusedFile =
      "Refused {Count} descriptor for a file to {Address}: {Share} hold {Held} of their {Limit} descriptors "
      "({Setting}); answered 503 with Retry-After {RetryAfter} s; {LeftOut} more refused since the last line";
  static constexpr std::string_view kRefusedDownload =
      "Refused a save download to {Address}: {Share} hold {Held} of their {Limit} bytes ({Setting}); "
      "answered 503 with Retry-After {RetryAfter} s; {LeftOut} more refused since the last line";
  // The download is looked at first, since its line is the same whatever the ledger holds.
  const auto& line = refused == Refused::Download   ? kRefusedDownload
                     : holds_ == Holds::Descriptors ? kRefusedFile
                                                    : kRefusedBody;
  const auto index = static_cast<std::size_t>(share);
  std::uint64_t left_out = 0;
  // Asked before the strings below are built, so a line that is left out costs no copies.
  if (!log_limiter_.TryPass(index, logging::KindOf(line), left_out)) return;
  const std::string address(remote.empty() ? std::string_view("unknown") : remote);
  const std::string name(NamesOf(holds_)[index].first), setting(NamesOf(holds_)[index].second);
  // The values go in the order of the line's placeholders. The download line starts with the
  // address, not with an amount, hence a call of its own.
  if (refused == Refused::Download) {
    logger_.Warning(line, address, name, static_cast<std::int64_t>(held),
                    static_cast<std::int64_t>(ShareBytes(share)), setting,
                    static_cast<std::int64_t>(kRetryAfter.count()), static_cast<std::int64_t>(left_out));
    return;
  }
  logger_.Warning(line, static_cast<std::int64_t>(bytes), address, name, static_cast<std::int64_t>(held),
                  static_cast<std::int64_t>(ShareBytes(share)), setting,
                  static_cast<std::int64_t>(kRetryAfter.count()), static_cast<std::int64_t>(left_out));
}

// Adds one body to the key's entry, made on first use; an entry found without bodies stops
// counting as idle. Reservations keep a pointer to the result, so the table must not move its
// entries as it grows, and an entry may go only while its count is zero.
CallerLedger::Tally& CallerLedger::Entry(Table& table, std::string_view key) {
  auto it = table.find(key);
  if (it == table.end()) {
    // If this throws, no count has changed yet.
    it = table.emplace(std::string(key), Tally{}).first;
  } else if (it->second.bodies == 0) {
    --idle_entries_;
  }
  ++it->second.bodies;
  return it->second;
}

// Takes one body off; null is ignored. idle_entries_ is the number of entries without bodies in
// both tables together, which is why Entry lowers it on reuse. With kKeptIdleEntries at 2, the
// third idle entry would clear all three.
void CallerLedger::Unbind(Tally* tally) noexcept {
  if (!tally || --tally->bodies > 0) return;
  // An entry no body is charged to stays for the client's next body, until
  // too many have gathered: then they all go at once.
  if (++idle_entries_ <= kKeptIdleEntries) return;
  // An entry some reservation still points to has a body and stays. `tally` itself may be gone
  // after this and must not be touched.
  for (Table* table : {&addresses_, &accounts_})
    std::erase_if(*table, [](const auto& entry) { return entry.second.bodies == 0; });
  idle_entries_ = 0;
}

// Decides in a fixed order: too large, second upload, no room. Being admitted adds no bytes:
// Reserve or Grow must follow, and they check again, as others may have taken the room in between.
// After a refusal `reservation` is empty.
CallerLedger::Verdict CallerLedger::Admit(Reservation& reservation,
                                          const std::shared_ptr<ConnectionShare>& connection,
                                          std::string_view address, const Caller& caller,
                                          std::uint64_t declared, std::uint64_t limit,
                                          std::string_view remote, Within within) {
  // Goes first, so that a reservation used again does not count against its own caller in the
  // checks below.
  reservation.Release();
  // Charged here, handed to `reservation` when admitted; given back when not.
  Reservation r;
  // A body of undeclared length counts as the most it may grow to.
  const std::uint64_t promised = declared > 0 ? declared : limit;
  Verdict verdict = Verdict::Admitted;
  Share full{};
  std::uint64_t held = 0, uploads = 0;
  {
    // `r` outlives this lock, because giving its charges back takes the same mutex, also when Bind
    // throws.
    std::lock_guard lock(mutex_);
    Bind(r, connection, address, caller);
    // One upload in flight per account, unless the budget has room to
    // spare: the account's uploads, by what they may grow to, still fit
    // its share and the budget is less than half held. Told before a full
    // share, which the account's first upload may be what fills.
    const bool second = caller.upload && r.account_ && r.account_->uploads > 0 &&
                        (r.account_->promised + promised > ShareBytes(Share::Account) ||
                         held_.load(std::memory_order_relaxed) + promised > capacity_ / 2);
    // A body that could never fit its smallest share: too large, whoever asks.
    if (declared >
        ShareBytes(Smallest(connection != nullptr, r.account_ != nullptr, r.anonymous_, r.upload_))) {
      // Measured against the size of the share, not what is held now, so waiting would not help. A
      // body of undeclared length comes with 0 and passes this test.
      verdict = Verdict::TooLarge;
    } else if (second) {
      // With an account share of 200 and 150 promised, an upload of 60 is turned away, as 210 is
      // over the share. One of 50 just fits, and goes on if the bytes held plus 50 stay within
      // half the capacity.
      verdict = Verdict::UploadInFlight;
      uploads = r.account_->uploads;
    } else if (Full(r, std::max<std::uint64_t>(declared, 1), within, full, held)) {
      // A length of 0 is asked for as 1, because Takes would let 0 more into a share that is
      // exactly full.
      verdict = Verdict::Full;  // no room now (a chunked body: not even to start)
    } else if (caller.upload && r.account_) {
      // The promise is kept in the reservation too, so that Give takes back the same figure
      // however far the body grew. An upload without an account is not counted, and counted_ tells
      // the two apart.
      ++r.account_->uploads;
      r.account_->promised += promised;
      r.counted_ = true;
      r.promised_ = promised;
    }
    if (verdict == Verdict::Admitted) {
      // Moving the budget out leaves `r` with nothing to give back at its end. bytes_ is not
      // handed over, as nothing has been added yet.
      reservation.budget_ = std::move(r.budget_);
      reservation.connection_ = std::move(r.connection_);
      reservation.address_ = std::exchange(r.address_, nullptr);
      reservation.account_ = std::exchange(r.account_, nullptr);
      reservation.anonymous_ = std::exchange(r.anonymous_, false);
      reservation.upload_ = std::exchange(r.upload_, false);
      reservation.counted_ = std::exchange(r.counted_, false);
      reservation.promised_ = std::exchange(r.promised_, 0);
    }
  }
  // Both refusals are logged from values copied under the lock, since other threads may change the
  // tallies by now.
  if (verdict == Verdict::Full) LogFull(full, declared, held, remote);
  if (verdict == Verdict::UploadInFlight) {
    static constexpr std::string_view kSecond =
        "Refused an upload of {Bytes} bytes from {Address}: its account has {Uploads} uploads in flight and "
        "the body budget no room to spare for another; answered 429 with Retry-After {RetryAfter} s; "
        "{LeftOut} more refused since the last line";
    std::uint64_t left_out = 0;
    if (log_limiter_.TryPass(0, logging::KindOf(kSecond), left_out))
      logger_.Warning(kSecond, static_cast<std::int64_t>(promised),
                      std::string(remote.empty() ? std::string_view("unknown") : remote),
                      static_cast<std::int64_t>(uploads), static_cast<std::int64_t>(kRetryAfter.count()),
                      static_cast<std::int64_t>(left_out));
  }
  return verdict;
}

// Takes one unit, such as a descriptor. Admit only checks for it, so Reserve has to follow, and it
// may still fail when another caller took the last place between the two locks.
bool CallerLedger::TakePlace(Reservation& reservation, const std::shared_ptr<ConnectionShare>& connection,
                             std::string_view address, const Caller& caller, std::string_view remote) {
  if (Admit(reservation, connection, address, caller, 1, 1, remote) == Verdict::Admitted &&
      Reserve(reservation, 1, remote))
    return true;
  // Admit may have bound the reservation before Reserve failed; without this the caller would stay
  // counted while holding no place.
  reservation.Release();
  return false;
}

// `bytes` is the total to hold, not an addition: with 300 held, a call for 500 asks for 200 more
// and a call for 200 changes nothing. Check and charge share one lock, so two callers cannot both
// take the last room. On false the reservation keeps what it had.
bool CallerLedger::Reserve(Reservation& reservation, std::uint64_t bytes, std::string_view remote,
                           Within within) {
  if (bytes <= reservation.bytes_) return true;
  const std::uint64_t more = bytes - reservation.bytes_;
  Share full{};
  std::uint64_t held = 0;
  {
    std::lock_guard lock(mutex_);
    if (!Full(reservation, more, within, full, held)) {
      Add(reservation, more);
      return true;
    }
  }
  // The line gives the total asked for, not the increase.
  LogFull(full, bytes, held, remote);
  return false;
}

// Counts one body on each tally that applies; the mutex must be held. The address is charged even
// when empty, so callers without one share an entry.
void CallerLedger::Bind(Reservation& r, const std::shared_ptr<ConnectionShare>& connection,
                        std::string_view address, const Caller& caller) {
  // Set first, so that when Entry throws below, Give can still undo what was counted. It also
  // keeps the ledger alive while the reservation is bound.
  r.budget_ = shared_from_this();
  r.connection_ = connection;
  r.upload_ = caller.upload;
  if (connection) ++connection->tally_.bodies;
  r.address_ = &Entry(addresses_, address);
  if (!caller.account.empty()) r.account_ = &Entry(accounts_, caller.account);
  // Marked with its count, after the entries that may throw: a reservation
  // given back part-bound takes back only what it was given.
  r.anonymous_ = !caller.verified;
  if (r.anonymous_) ++anonymous_.bodies;
}

// Adds without a check, which is the caller's part, and needs the mutex held. Give picks its
// tallies by the same flags, so these must not change while the reservation holds bytes.
void CallerLedger::Add(Reservation& r, std::uint64_t more) noexcept {
  if (r.whole_) held_.fetch_add(more, std::memory_order_relaxed);
  if (r.address_) r.address_->held += more;
  if (r.connection_) r.connection_->tally_.held += more;
  if (r.account_) r.account_->held += more;
  if (r.anonymous_) anonymous_.held += more;
  if (r.whole_ && (r.upload_ || r.anonymous_)) shared_.held += more;
  if (r.upload_ && r.anonymous_) anonymous_uploads_.held += more;
  // A reservation never bound to a caller counts against the whole alone. It gets its budget here,
  // or its release would not reach Give.
  if (!r.budget_) r.budget_ = shared_from_this();
  r.bytes_ += more;
}

// Binds with no check of any share. Bytes added later, by Force or Reserve, count on the caller's
// own shares but not on the whole or the shared part.
void CallerLedger::Charge(Reservation& reservation, const std::shared_ptr<ConnectionShare>& connection,
                          std::string_view address, const Caller& caller) {
  reservation.Release();
  Reservation r;
  {
    std::lock_guard lock(mutex_);
    Bind(r, connection, address, caller);
    // Set before any byte is added, so that Give leaves held_ and shared_ alone as well.
    r.whole_ = false;
  }
  reservation = std::move(r);
}

// The first full share in this order is the one named. A null tally is passed over, so a
// reservation not bound to a caller is never full here.
bool CallerLedger::OwnFull(const Reservation& r, std::uint64_t bytes, Share& full,
                           std::uint64_t& held) const {
  const std::pair<Share, const Tally*> own[] = {
      {Share::Address, r.address_},
      {Share::Connection, r.connection_ ? &r.connection_->tally_ : nullptr},
      {Share::Account, r.account_},
      {Share::Anonymous, r.anonymous_ ? &anonymous_ : nullptr},
      {Share::AnonymousUploads, r.upload_ && r.anonymous_ ? &anonymous_uploads_ : nullptr},
  };
  for (const auto& [share, tally] : own)
    if (tally && Takes(share, tally->held, bytes, full, held)) return true;
  return false;
}

// With OwnShares the answer can be that there is room even while the ledger as a whole is full.
bool CallerLedger::Full(const Reservation& r, std::uint64_t more, Within within, Share& full,
                        std::uint64_t& held) const {
  return within == Within::OwnShares ? OwnFull(r, more, full, held) : FirstFull(r, more, full, held);
}

void CallerLedger::Refuse(Reservation& reservation, std::string_view remote) {
  // Read before Release, which sets it to zero. The held figure is asked for afterwards, when
  // these bytes no longer count.
  const auto bytes = reservation.Bytes();
  reservation.Release();
  LogFull(Share::Whole, bytes, Held(), remote);
}

// Asks whether the caller's own shares could take 1 more, leaving the whole out. The answer holds
// for that moment only, as nothing stays reserved.
bool CallerLedger::HasRoom(const std::shared_ptr<ConnectionShare>& connection, std::string_view address,
                           const Caller& caller, std::string_view remote) {
  Reservation r;  // charged only to be looked at; given back on return
  Share full{};
  std::uint64_t held = 0;
  bool room = true;
  {
    std::lock_guard lock(mutex_);
    Bind(r, connection, address, caller);
    room = !OwnFull(r, 1, full, held);
  }
  if (!room) LogFull(full, 0, held, remote, Refused::Download);
  return room;
}

// Like HasRoom, but for a given size and without a log line. An upload is told no while its
// account has another in flight, whatever room is left.
bool CallerLedger::CallerHasRoom(const std::shared_ptr<ConnectionShare>& connection, std::string_view address,
                                 const Caller& caller, std::uint64_t bytes) {
  Reservation r;  // charged only to be looked at; given back on return
  Share full{};
  std::uint64_t held = 0;
  // Declared after `r`, so it unlocks before `r` goes and gives its charges back under the same
  // mutex.
  std::lock_guard lock(mutex_);
  Bind(r, connection, address, caller);
  if (caller.upload && r.account_ && r.account_->uploads > 0) return false;
  return !OwnFull(r, bytes, full, held);
}

// Raises the total to `bytes` without a check, so a share may end up holding more than its size. A
// smaller figure changes nothing.
void CallerLedger::Force(Reservation& reservation, std::uint64_t bytes) noexcept {
  std::lock_guard lock(mutex_);
  if (bytes > reservation.bytes_) Add(reservation, bytes - reservation.bytes_);
}

// Cuts the bytes but keeps the charges: the body stays counted, and an upload its promise, until
// Give. Going from 100 to 30 gives back 70; a figure at or above what is held changes nothing.
void CallerLedger::Lower(Reservation& r, std::uint64_t bytes) noexcept {
  std::lock_guard lock(mutex_);
  if (bytes >= r.bytes_) return;
  const auto less = r.bytes_ - bytes;
  held_.fetch_sub(less, std::memory_order_relaxed);
  if (r.address_) r.address_->held -= less;
  if (r.connection_) r.connection_->tally_.held -= less;
  if (r.account_) r.account_->held -= less;
  if (r.anonymous_) anonymous_.held -= less;
  if (r.upload_ || r.anonymous_) shared_.held -= less;
  if (r.upload_ && r.anonymous_) anonymous_uploads_.held -= less;
  r.bytes_ = bytes;
}

// Makes room for `more` bytes after the body's present ones, and reserves the new capacity before
// allocating it. On false the body is unchanged.
bool CallerLedger::Grow(Reservation& reservation, std::string& body, std::size_t more, std::uint64_t declared,
                        std::uint64_t limit, std::string_view remote) {
  const std::uint64_t need = static_cast<std::uint64_t>(body.size()) + more;
  if (need <= body.capacity()) return true;
  // Doubling keeps the copies few when a body comes in small pieces; the caps below never go under
  // `need`. A full body of 1000 that gets 100 more would ask for 2000. A declared 1500 makes that
  // 1500; with none declared, a limit of 1200 makes it 1200.
  std::uint64_t room = std::max<std::uint64_t>(need, 2 * static_cast<std::uint64_t>(body.capacity()));
  // A declared length below `need` is passed over, as it would leave too little room for the bytes
  // at hand.
  if (declared >= need) room = std::min(room, declared);
  room = std::min(room, std::max(need, limit));
  if (!Reserve(reservation, room, remote)) return false;
  // Into new storage of just that room: the string's own reserve may round
  // a growth of less than double up to double, past what was reserved.
  std::string grown;
  grown.reserve(static_cast<std::size_t>(room));
  grown.append(body);
  // Swapped only when the copy is complete, so the body keeps its content if the allocation
  // throws.
  body.swap(grown);
  return true;
}

// Gives back what the reservation holds and its charges (under the lock;
// the reservation is left empty).
void CallerLedger::Give(Reservation& r) noexcept {
  std::lock_guard lock(mutex_);
  const auto bytes = std::exchange(r.bytes_, 0);
  if (r.whole_) held_.fetch_sub(bytes, std::memory_order_relaxed);
  if (r.connection_) {
    r.connection_->tally_.held -= bytes;
    --r.connection_->tally_.bodies;
  }
  // Takes back the promise made on admission, not the size the upload reached.
  if (r.account_ && r.counted_) {
    --r.account_->uploads;
    r.account_->promised -= r.promised_;
  }
  if (r.address_) r.address_->held -= bytes;
  if (r.account_) r.account_->held -= bytes;
  if (r.anonymous_) {
    anonymous_.held -= bytes;
    --anonymous_.bodies;
  }
  if (r.whole_ && (r.upload_ || r.anonymous_)) shared_.held -= bytes;
  if (r.upload_ && r.anonymous_) anonymous_uploads_.held -= bytes;
  // Comes after the subtractions, since Unbind may erase the entry. The account's entry outlives
  // the first call, because its body is counted until the second.
  Unbind(std::exchange(r.address_, nullptr));
  Unbind(std::exchange(r.account_, nullptr));
  r.connection_.reset();
  // Cleared so that the reservation can be bound again; the budget is left for Release to drop.
  r.anonymous_ = r.upload_ = r.counted_ = false;
  r.whole_ = true;
  r.promised_ = 0;
}

}  // namespace halvern::relay::web
