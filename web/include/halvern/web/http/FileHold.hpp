#pragma once
// What an answer of a save holds of its file, in the server's ledger
// (`CallerLedger`, one set of shares): a descriptor from its head until it is
// done, and once the save is replaced under it, the replaced version's
// bytes on disk, which no folder shows any more.
//
// A download keeps the version it opened (it arrives whole and old), so
// each replaced version still read is another descriptor and another file
// on disk. Both are charged to the caller whose answers hold them (its
// connection, address and account, or the anonymous): the descriptor one a
// holder, taken before the file is opened and refused (503, Retry-After,
// one counted line a second) when a share has none left, never from the
// process's reserve; the bytes in the budget of uploads on disk from the
// replacement on (the store's, or the hold's own look when the version was
// replaced between its opening and its charge): in the whole budget once,
// as they are on disk once, however many callers read the version, given
// back when its last reader ends; in the own shares (address, connection,
// account, the anonymous) of each caller (account, or address when there
// is none) holding it, once however many of its answers read it, given
// back when the last of them ends.
// Only the caller's own shares refuse a download (`CallerLedger::HasRoom`):
// what others hold never does, as the download holds nothing of the disk
// until its version is replaced.
// Replaced versions never keep the room uploads need: when an upload's
// head finds the whole budget full (`UploadsInFlight::MakeRoom`), the
// versions whose readers are furthest behind (`TransferPace`, the rule of
// every shared pool, judged by their reader furthest behind, whoever's it
// is) give their bytes back at once (`GiveBack`) and their readers are
// closed (`AnswerProgress::Close`, on the writer's thread, soon after): a reader
// of an old version is the least loss, as it takes a save its caller has
// replaced already. A version is given back only whole, with every reader
// of it closed, whichever callers they are (only that gives its bytes on
// disk back, so only that is counted as room, `Closable`), and only one
// all of whose readers can be closed (their requests carried an
// `AnswerProgress`); its readers are judged from their start
// (`kJudgedAfter`), and one all of whose readers are within the retry
// delay of their end is left.
// A caller that holds past its disk share is not ended for it: its next
// download of a save and its next upload are refused on their heads, and
// what it holds goes back as its answers end or are closed for room.
// When the whole ledger of descriptors is full but the caller's own shares
// have room, room is made from the save answer furthest behind
// (`TransferPace`, the rule of every shared pool; its `AnswerProgress`,
// closed alone), and the head is refused (503, Retry-After) meanwhile: the
// descriptor closed answer holds is given back when it ends, soon after,
// and only then counted free, so the reserve is never lent out. A head its
// own shares refuse closes nobody.
// Only saves are charged: they are the files callers make versions of. The
// panel's and the mods' files are the operator's, one descriptor a file
// however many answers read it, charged to nobody and bounded instead
// (`OpenedFileTable::Served`): charging each answer would only let one
// caller's held answers refuse everyone theirs.
// Every exit gives back: the hold is owned with the opened file (one
// pointer), so it goes when the file does, with the answer's source (done,
// connection closed, stream reset, server stop) and its response.
// Threads: any; one mutex around the table of holders (by path, the
// versions and their callers' charges, and those that may be closed for
// room), taken on a hold's start and end, on a replacement and while room
// is chosen or made (never per byte), before the ledger's own (ranked
// kWebFileHolds, then kWebLedger); answers are closed outside it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/web/http/AnswerProgress.hpp"
#include "halvern/web/http/CallerLedger.hpp"
#include "halvern/web/http/OpenedFile.hpp"

namespace halvern::relay::web {

class AnswerProgress;

// One connection's place in the ledger for what its answers hold.
struct AnswerSeat {
  std::shared_ptr<CallerLedger> descriptors;  // none: not bounded
  std::shared_ptr<CallerLedger> disk;         // the budget of uploads on disk; none: not counted
  std::shared_ptr<CallerLedger::ConnectionShare> descriptor_share;
  std::shared_ptr<CallerLedger::ConnectionShare> disk_share;
  std::string address_key;
  std::string remote;
};

class FileHold {
 public:
  using Clock = TransferPace::Clock;
  // A reader of a replaced version is judged for room from its start: it
  // is the least loss, and a second's grace would let callers that replace
  // their saves again and again keep every version too young to be taken.
  static constexpr Clock::duration kJudgedAfter = Clock::duration::zero();

  // A save answer's hold, taken before its file is opened: null when the
  // caller's shares have no descriptor left or, for a save, no room on
  // disk (both logged, limited). A request without a seat holds nothing.
  // `answer`: the answer that holds it, closed when it is the one furthest
  // behind and another caller needs the room (none: never closed).
  static std::shared_ptr<FileHold> Take(const std::shared_ptr<const AnswerSeat>& seat,
                                        std::string_view account, bool verified,
                                        const std::shared_ptr<AnswerProgress>& answer = {});
  // Answers closed for room, in all.
  static std::uint64_t ClosedForRoom() noexcept;
  ~FileHold();
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;

  // The version now opened for the answer, found by the store's
  // replacement from here on (and charged at once if it was replaced
  // meanwhile).
  void Holds(const OpenedFile& file);

  // The save at `path` was replaced: the answers reading a version that is
  // no longer the one there charge its bytes to the whole disk budget
  // (once) and to their callers' disk shares.
  static void Replaced(const std::filesystem::path& path) noexcept;

  // What the replaced versions charged to `disk` could give back to its
  // whole budget as of `now`: the bytes of those `GiveBack` would take,
  // each version's once.
  static std::uint64_t Closable(const CallerLedger& disk, Clock::time_point now);
  // Gives back replaced versions of `disk`, the one whose reader is
  // furthest behind first, until `bytes` are back in the whole budget or
  // none is closable: each with every caller's charge of it, its readers
  // closed. What was given back: the whole budget's bytes and versions.
  struct Given {
    std::uint64_t bytes = 0;
    std::size_t versions = 0;
  };
  static Given GiveBack(const CallerLedger& disk, std::uint64_t bytes, Clock::time_point now);

 private:
  struct Private {};

 public:
  FileHold(Private, std::shared_ptr<const AnswerSeat> seat, std::string account, bool verified,
           std::weak_ptr<AnswerProgress> answer);

 private:
  struct Table;
  struct Version;
  struct Charge;
  static Table& TheTable();
  // Closes the answer furthest behind of those holding a descriptor of
  // `ledger`; whether one was.
  static bool MakeRoom(const CallerLedger& ledger);
  // The answers a look at the readers took, let go once the table's lock
  // is: the last owner of one may end what holds a hold.
  using Answers = std::vector<std::shared_ptr<AnswerProgress>>;
  // Marks the versions of `disk` that can be given back as of `now`: every
  // reader of it has an answer to close, and one of them is judged (more
  // than the retry delay left) (locked).
  static void Look(Table& table, const CallerLedger& disk, Clock::time_point now, Answers& answers);
  // This hold's part of the charge of its version: to the whole budget
  // when it is the version's first reader, to its caller's shares when it
  // is the caller's first (locked).
  void ChargeReplaced(Table& table);

  std::shared_ptr<const AnswerSeat> seat_;
  std::string account_;
  bool verified_ = false;
  std::weak_ptr<AnswerProgress> answer_;
  CallerLedger::Reservation descriptor_;
  bool closing_ = false;  // closed for room (locked)
  bool listed_ = false;   // among those that may be closed for room
  // Of the version held (none yet until `Holds`): its identity, bytes and path.
  bool holding_ = false;
  std::uint64_t bytes_ = 0;
  std::uint64_t device_ = 0, inode_ = 0;
  std::string path_;
  // The replaced version's charge to the caller, shared by the caller's
  // answers of it, and its version (the table's; null: not replaced).
  Charge* replaced_ = nullptr;
};

}  // namespace halvern::relay::web
