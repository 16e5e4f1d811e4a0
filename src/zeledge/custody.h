// Snapshot custody: a member's sealed snapshot history and the queue of
// snapshots not yet handed to the sink, kept in its own durable journal
// beside the book (never in it). A snapshot is saved here before it is
// offered anywhere, so a crash between save and handoff leaves it pending.
// All calls are serialised by the custody's own lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zeledge/durable.h"
#include "zeledge/json.h"
#include "zeledge/snapshot.h"

namespace zeledge {

class Book;

inline constexpr const char* CUSTODY_SCHEMA = "ZELEDGE_SNAPSHOT_CUSTODY_V1";
inline constexpr const char* CUSTODY_FILE_SUFFIX = ".snapshots.sqlite";

// Fixed texts of the custody's refusals (all StateError).
inline constexpr const char* SNAPSHOT_UNKNOWN_SCHEMA = "unknown snapshot schema";
inline constexpr const char* SNAPSHOT_NONCANONICAL = "noncanonical snapshot body";
inline constexpr const char* CUSTODY_DUPLICATE_READY = "duplicate custody initialization";
inline constexpr const char* CUSTODY_BAD_HANDOFF = "handoff does not identify a unique saved snapshot";
inline constexpr const char* CUSTODY_UNKNOWN_EVENT = "unknown custody event";
inline constexpr const char* CUSTODY_CHAIN_MISMATCH = "snapshot chain/range does not match the local book";
inline constexpr const char* CUSTODY_ROOT_MISMATCH = "snapshot root does not match the local book";
inline constexpr const char* IMPORT_HASH_MISMATCH = "imported snapshot hash mismatch";
inline constexpr const char* IMPORT_EMPTY = "empty import is not recovery of historical seals";
inline constexpr const char* IMPORT_DIFFERS = "import differs from already saved history";

// A snapshot from its body. A schema other than VIZAVAVO_SNAPSHOT_V1 is
// StateError(SNAPSHOT_UNKNOWN_SCHEMA); a missing or unknown member, or a
// member of the wrong kind, is a TypeMismatchError; a body that does not
// come back byte for byte from the decoded snapshot (a float where an
// integer belongs) is StateError(SNAPSHOT_NONCANONICAL).
Snapshot decode_snapshot(const Json& body);

// In a chained history (ascending, contiguous ranges), the snapshot whose
// range holds book seq, found by bisection; none when no range holds it.
std::optional<Snapshot> snapshot_holding(const std::vector<Snapshot>& history, std::int64_t seq);

// The custody file that belongs to a book file.
inline std::string custody_path(const std::string& book_path) {
  return book_path + CUSTODY_FILE_SUFFIX;
}

class SnapshotCustody {
 public:
  // Opens the journal with the custody identity of member_id and rebuilds
  // the state from its events. Any refusal closes the journal and passes on.
  SnapshotCustody(std::string journal_path, std::string member_id, JournalOptions options = {});
  SnapshotCustody(const SnapshotCustody&) = delete;
  SnapshotCustody& operator=(const SnapshotCustody&) = delete;

  // Records that initialisation against the book finished; again does nothing.
  void mark_ready();
  // Checks that the snapshots (the saved ones when none are given) chain
  // from genesis over consecutive ranges of the book and that each root is
  // the book's. Entries after the last snapshot are allowed.
  void validate(const Book& book, const std::optional<std::vector<Snapshot>>& snapshots = std::nullopt) const;
  // Imports the complete history a file sink wrote (one body per line with
  // its snapshot_hash). Importing the same history again writes nothing.
  // Imported snapshots are never pending.
  void import_file(const std::string& path, const Book& book);
  // Durably records a newly sealed snapshot as pending.
  void save(const Snapshot& snapshot);
  // Records that the sink accepted a saved snapshot; again does nothing. A
  // snapshot this custody never saved or imported is refused and nothing
  // is written, since the record could not be replayed. The mark is not
  // forced on its own (the next save forces it): losing it to a crash only
  // leaves the snapshot pending, to be offered again.
  void mark_handoff(const Snapshot& snapshot);
  void close();
  // StateError when the journal is closed or latched after a failed write.
  void check() const;

  // The whole history, oldest first: a copy, so prefer the three below on
  // hot paths.
  std::vector<Snapshot> snapshots() const;
  std::int64_t count() const;
  std::optional<Snapshot> last() const;
  // The snapshot whose range holds book seq, if any.
  std::optional<Snapshot> holding(std::int64_t seq) const;
  // Saved but not handed off, in the order saved.
  std::vector<Snapshot> pending() const;
  std::set<std::string> handed_off() const;
  std::set<std::string> imported() const;
  bool ready() const;
  const std::string& member_id() const { return member_id_; }

 private:
  void replay();
  void add(const Snapshot& snapshot, bool from_import);

  const std::string member_id_;
  mutable std::mutex mu_;
  Journal journal_;
  std::vector<Snapshot> snapshots_;
  std::vector<std::string> hashes_;  // snapshot_hash of each, in the same order
  std::vector<std::string> pending_order_;
  std::map<std::string, Snapshot> pending_;
  std::set<std::string> known_;
  std::set<std::string> handed_off_;
  std::set<std::string> imported_;
  bool ready_ = false;
};

}  // namespace zeledge
