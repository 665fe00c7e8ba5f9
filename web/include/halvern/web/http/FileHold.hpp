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
// process's reserve; the bytes in the budget of uploads on disk when the
// store replaces the save, once for each caller (account, or address when
// there is none) holding that version, given back when the last of its
// answers ends.
// A caller that holds past its disk share is not ended: its next download
// of a save and its next upload are refused on their heads, and what it
// holds goes back as its answers end (each kept to the minimum answer rate
// and the send time-out). Ending the oldest answer instead would cut a
// download an honest slow link still takes, from another thread than its
// writer's; refusing the newer one keeps every answer begun whole and
// bounds what one caller holds to its share and the versions it was
// reading when that filled: it holds no new one without an upload or a
// download, which a full share refuses.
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
// Threads: any; one mutex around the table of holders (by path, and those
// that may be closed for room), taken on a hold's start and end, on a
// replacement and while room is chosen (never per byte), before the
// ledger's own (ranked kWebFileHolds, then kWebLedger); an answer is
// closed after it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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
  // no longer the one there charge its bytes to their callers' disk shares.
  static void Replaced(const std::filesystem::path& path) noexcept;

 private:
  struct Private {};

 public:
  FileHold(Private, std::shared_ptr<const AnswerSeat> seat, std::string account, bool verified,
           std::weak_ptr<AnswerProgress> answer);

 private:
  struct Table;
  static Table& TheTable();
  // Closes the answer furthest behind of those holding a descriptor of
  // `ledger`; whether one was.
  static bool MakeRoom(const CallerLedger& ledger);
  // A new charge of the version's bytes to this hold's caller (locked).
  std::shared_ptr<CallerLedger::Reservation> ChargeReplaced() const;

  std::shared_ptr<const AnswerSeat> seat_;
  std::string account_;
  bool verified_ = false;
  CallerLedger::Reservation descriptor_;
  std::weak_ptr<AnswerProgress> answer_;
  bool closing_ = false;  // closed for room (locked)
  bool listed_ = false;   // among those that may be closed for room
  // Of the version held (null: none yet): its identity, bytes and path.
  const OpenedFile* version_ = nullptr;
  std::uint64_t bytes_ = 0;
  std::uint64_t device_ = 0, inode_ = 0;
  std::string path_;
  // The replaced version's bytes, shared by the caller's answers of it.
  std::shared_ptr<CallerLedger::Reservation> replaced_;
};

}  // namespace halvern::relay::web
