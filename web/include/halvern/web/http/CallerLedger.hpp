#pragma once
// The server's ledger of what callers hold, shared by the HTTP/1.1
// connections and the HTTP/2 sessions of one server, with one set of fair
// shares (`Shares`, the Web:Limits:BodyBudgetPercent* settings): no one
// address (`ClientAddressKey`), one connection (all its HTTP/2 streams
// together) or one account holds more than its share, and callers the head
// could not verify (anonymous ones, a bearer token not yet checked)
// together no more than theirs. The server keeps one ledger of each kind
// (`Holds`), every one with those shares, and the process one of encoders:
// - Memory (`Web:Limits:BodyMemoryBudgetBytes`): what small request bodies
//   (the JSON forms, at most `MaxJsonBodyBytes`) hold, charged on their
//   heads by `BodyPlace` and grown by the connection or stream reading them.
//   A part of it is kept for the forms of callers the head verified:
//   unverified bodies never take it, so an administrator's or the API key's
//   form finds room however many others fill theirs; uploads hold none of
//   it, however many are in flight.
// - Disk (`Web:Limits:UploadDiskBudgetBytes`): uploads (routes with a body
//   limit of their own, written to a file beside the one they replace),
//   charged on their heads by `BodyPlace`, and the replaced versions of
//   saves that answers still read, charged by `FileHold` past any share
//   (they cannot be refused) and given back for an upload's room
//   (`UploadsInFlight::MakeRoom`); a download looks at its own shares only.
//   The whole budget counts what is on disk: a replaced version once,
//   charged to nobody, however many callers read it; each of those callers
//   holds it in its own shares alone (`Charge`).
// - Descriptors (`ServerLimits::file_descriptors`, sized by the host from
//   the open-file limit; 0: none kept, not bounded): one for each upload's
//   file (`BodyPlace`) and each answer of a save (`FileHold`). The panel's
//   and the mods' files are in no ledger: their bounded table
//   (`OpenedFileTable::Served`) has the host's other half of the files.
// - Encoders (`kMaxFileEncoders` places for the whole process, with the
//   default shares, charged to the address alone by `Compression`): one
//   for each file encoded as it is sent; a refusal is no error (the file
//   goes out as it is), so it is not logged.
// - Unsent bytes (`UnsentBudget`, one for the process, sized by the host
//   from the kernel's TCP memory): what lifted sockets may queue in the
//   kernel past the bound (`UnsentBound`), charged to the address and the
//   connection; a refusal is no error (the socket stays bounded), so it is
//   not logged.
// Disk and descriptors keep none for forms (they hold no forms; `ForUploads`).
//
// A body is admitted on its head (`Admit`: the room its declared length
// needs is looked for in every share it is charged to, nothing taken), then
// holds what its storage really takes: in memory `Grow` reserves each step
// before the storage grows (doubling, never past the declared length), so
// a byte that arrived holds a byte and a head holds nothing; on disk the
// upload reserves its declared length (its limit when chunked) at once, on
// its head (`Reserve`). The reservation is given back when the body is
// freed: after its handler, or when its connection or stream ends for any
// reason. A body that would take a share past its bytes is refused (503
// with Retry-After), a second upload of one account while another is in
// flight 429 unless the budget has room to spare (told before a full
// share); refusals log one Warning a second per share, with the count left
// out.
// Threads: any; one mutex around the counts (taken on a head and on each
// growth step, never per byte), ranked kWebLedger: the innermost of the web's
// pools, taken under the file-hold table's and an upload's, and calling out
// to nothing while held (its log lines are written after it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/native/RankedMutex.hpp"

namespace halvern::relay::web {

class CallerLedger : public std::enable_shared_from_this<CallerLedger> {
 public:
  static constexpr std::uint64_t kDefaultBytes = 64ull * 1024 * 1024;
  // Of the uploads on disk: a quarter (an account's share) holds four of
  // the largest save uploads.
  static constexpr std::uint64_t kDefaultDiskBytes = 256ull * 1024 * 1024;
  // What a refused client is told to wait before it tries again.
  static constexpr std::chrono::seconds kRetryAfter{5};

  // Each share in percent of the budget (1 to 100).
  struct Shares {
    unsigned per_address = 25;     // "Web:Limits:BodyBudgetPercentPerAddress"
    unsigned per_connection = 25;  // "Web:Limits:BodyBudgetPercentPerConnection"
    unsigned per_account = 25;     // "Web:Limits:BodyBudgetPercentPerAccount"
    unsigned anonymous = 50;       // "Web:Limits:BodyBudgetPercentForAnonymous"
    // Of the budget, and of the anonymous share, what unverified bodies
    // leave to the forms of verified callers (0 to 99; with the defaults
    // 6.4 MiB of the memory's 64 MiB).
    unsigned kept_for_forms = 10;  // "Web:Limits:BodyBudgetPercentKeptForForms"
  };
  // The shares of the budget of uploads on disk: the memory's, none kept
  // for forms (no form is ever an upload).
  static Shares ForUploads(Shares shares) noexcept {
    shares.kept_for_forms = 0;
    return shares;
  }

  // Who the head said sent a body.
  struct Caller {
    std::string_view account;  // empty: none
    bool verified = false;     // false: charged to the anonymous share too
    bool upload = false;       // a route with a body limit of its own (the save upload)
  };

  enum class Verdict { Admitted, TooLarge, Full, UploadInFlight };

  // Where room is looked for: in every share and the whole budget, or in
  // the caller's own shares alone (the whole budget's room is made after,
  // by closing others: `UploadsInFlight::MakeRoom`).
  enum class Within { Budget, OwnShares };

  // What the budget counts, for its refusal lines and its settings' names.
  // `Encoders`: places of file encoders, whose refusal is no error (the
  // file goes out as it is), so it is not logged; nor is one of `Unsent`
  // (a socket's lift: it stays bounded).
  enum class Holds { Memory, Disk, Descriptors, Encoders, Unsent };

  // The most a body of `caller` can ever hold (its smallest share) and that
  // share's setting.
  struct Bound {
    std::uint64_t bytes = 0;
    std::string_view setting;
  };

  struct Tally {
    std::uint64_t held = 0;
    std::uint64_t bodies = 0;  // reservations charged to it
    std::uint64_t uploads = 0;
    std::uint64_t promised = 0;  // the uploads' declared lengths (their limits when chunked)
  };

  // A connection's count of what all its bodies hold; one per connection,
  // made by `NewConnection`.
  class ConnectionShare {
   private:
    friend class CallerLedger;
    Tally tally_;
  };

  // The bytes one body holds of the budget and its shares; given back when
  // it is destroyed or released. Move-only; one thread at a time.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { Release(); }
    void Release() noexcept;
    std::uint64_t Bytes() const noexcept { return bytes_; }

   private:
    friend class CallerLedger;
    std::shared_ptr<CallerLedger> budget_;
    std::shared_ptr<ConnectionShare> connection_;
    Tally* address_ = nullptr;
    Tally* account_ = nullptr;
    bool anonymous_ = false;
    bool upload_ = false;   // a body of a route with a limit of its own
    bool whole_ = true;     // counted in the whole budget (and the pool of uploads and the anonymous)
    bool counted_ = false;  // one of its account's uploads in flight
    std::uint64_t promised_ = 0;
    std::uint64_t bytes_ = 0;
  };

  explicit CallerLedger(std::uint64_t bytes = kDefaultBytes);
  CallerLedger(std::uint64_t bytes, Shares shares, Holds holds = Holds::Memory);

  std::shared_ptr<ConnectionShare> NewConnection() const { return std::make_shared<ConnectionShare>(); }

  // On the head: charges `reservation` (released first) to the connection,
  // the address and the caller, and looks for room for `declared` bytes
  // (0 for a chunked body) in each of their shares (`within`), taking none.
  // `limit`: the body's limit (what an upload without a length promises).
  // TooLarge when the body can never fit its smallest share; Full and
  // UploadInFlight are logged (limited). Only Admitted leaves the
  // reservation charged.
  Verdict Admit(Reservation& reservation, const std::shared_ptr<ConnectionShare>& connection,
                std::string_view address, const Caller& caller, std::uint64_t declared, std::uint64_t limit,
                std::string_view remote, Within within = Within::Budget);

  // One place taken on a head at once (a descriptor of an upload's file or
  // of a download, an encoder's): `Admit` for one, then `Reserve` it. False,
  // with nothing charged, when a share has none left (logged, limited).
  bool TakePlace(Reservation& reservation, const std::shared_ptr<ConnectionShare>& connection,
                 std::string_view address, const Caller& caller, std::string_view remote);

  // Grows `reservation` to hold at least `bytes`. False, with the
  // reservation unchanged and the refusal logged (limited), when it or any
  // share it is charged to (`within`) would then hold more than its bytes.
  // Within its own shares alone it may take the whole budget past its
  // bytes: the caller then makes the room, or gives it back (`Refuse`).
  bool Reserve(Reservation& reservation, std::uint64_t bytes, std::string_view remote,
               Within within = Within::Budget);
  // Gives back `reservation`, which the whole budget had no room for and
  // none could be made: its refusal is logged (limited) as the budget's.
  void Refuse(Reservation& reservation, std::string_view remote);

  // Room for `more` bytes after `body`: reserved first, then the storage
  // grown to it (doubling, never past `declared` when that is known nor
  // past `limit`). False, with nothing grown, when the budget refuses.
  bool Grow(Reservation& reservation, std::string& body, std::size_t more, std::uint64_t declared,
            std::uint64_t limit, std::string_view remote);

  // Charges `reservation` (released first) to the connection, the address
  // and the caller's own shares alone, without looking for room: a
  // caller's hold that cannot be refused any more (a replaced version its
  // answers already read). The pools all callers share (the whole budget,
  // that of uploads and the anonymous) do not count it: what is on disk is
  // counted there once, however many callers hold it, by a reservation
  // charged to nobody. `Force` then grows either past any share: a
  // reservation never charged holds the whole budget alone; a caller's,
  // its own shares, whose next heads then find no room.
  void Charge(Reservation& reservation, const std::shared_ptr<ConnectionShare>& connection,
              std::string_view address, const Caller& caller);
  void Force(Reservation& reservation, std::uint64_t bytes) noexcept;
  // Gives back what `reservation` holds past `bytes` (its charges kept).
  void Lower(Reservation& reservation, std::uint64_t bytes) noexcept;

  // Whether every share of `caller`'s own (its address, connection,
  // account, the anonymous) has a byte left, nothing charged: a download's
  // check on its head, its refusal logged (limited) as one. What other
  // callers hold of the whole budget never refuses it: it holds nothing
  // until its version is replaced, and room for uploads is made then.
  bool HasRoom(const std::shared_ptr<ConnectionShare>& connection, std::string_view address,
               const Caller& caller, std::string_view remote);

  // Whether `bytes` more fit the shares of `caller` alone (its address,
  // connection, account, the anonymous), not the whole budget, and an
  // upload of an account with none in flight: whether making room in the
  // whole budget for it can help. Nothing charged.
  bool CallerHasRoom(const std::shared_ptr<ConnectionShare>& connection, std::string_view address,
                     const Caller& caller, std::uint64_t bytes);

  // What a body of `caller` on a connection can ever hold.
  Bound Largest(const Caller& caller) const noexcept;

  std::uint64_t Capacity() const noexcept { return capacity_; }
  std::uint64_t Held() const noexcept { return held_.load(std::memory_order_relaxed); }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  using Table = std::unordered_map<std::string, Tally, KeyHash, std::equal_to<>>;
  // `Shared`: uploads and unverified bodies together; `AnonymousUploads`:
  // unverified uploads together.
  enum class Share { Whole, Shared, Address, Connection, Account, Anonymous, AnonymousUploads };
  static constexpr std::size_t kKeptIdleEntries = 1024;

  std::uint64_t ShareBytes(Share share) const noexcept;
  // The smallest share a body so charged is counted in.
  Share Smallest(bool connection, bool account, bool anonymous, bool upload) const noexcept;
  // Whether `more` bytes would take `share`, holding `now`, past its bytes;
  // it is then named in `full` and `held`.
  bool Takes(Share share, std::uint64_t now, std::uint64_t more, Share& full,
             std::uint64_t& held) const noexcept;
  // The first share that `more` bytes would take past its bytes: the whole
  // budget's and the pool's, then the caller's own (locked).
  bool FirstFull(const Reservation& reservation, std::uint64_t more, Share& full, std::uint64_t& held) const;
  // The same of the caller's own shares alone: not the whole budget, nor
  // what uploads and the anonymous share (locked).
  bool OwnFull(const Reservation& reservation, std::uint64_t bytes, Share& full, std::uint64_t& held) const;
  bool Full(const Reservation& reservation, std::uint64_t more, Within within, Share& full,
            std::uint64_t& held) const;
  // What a refusal line tells was refused.
  enum class Refused { Body, Download };
  void LogFull(Share share, std::uint64_t bytes, std::uint64_t held, std::string_view remote,
               Refused refused = Refused::Body);
  Tally& Entry(Table& table, std::string_view key);
  // Charges `r` to its tallies (locked); its budget set.
  void Bind(Reservation& r, const std::shared_ptr<ConnectionShare>& connection, std::string_view address,
            const Caller& caller);
  void Add(Reservation& r, std::uint64_t more) noexcept;  // locked
  void Unbind(Tally* tally) noexcept;
  void Give(Reservation& reservation) noexcept;

  const std::uint64_t capacity_;
  const Shares shares_;
  const Holds holds_;
  std::atomic<std::uint64_t> held_{0};
  native::RankedMutex mutex_{native::LockRank::kWebLedger};
  Tally anonymous_;
  Tally shared_;
  Tally anonymous_uploads_;
  Table addresses_;
  Table accounts_;
  std::size_t idle_entries_ = 0;  // entries no reservation is charged to, kept for their next body
  logging::Logger logger_;
  logging::LogRateLimiter log_limiter_;
};

}  // namespace halvern::relay::web
