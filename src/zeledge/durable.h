// The durable journal: a private, single-writer, append-only list of JSON
// events in one SQLite file, each row chained to the one before by a
// checksum, with the row count and chain head kept beside them. It detects
// local damage at open; it does not defend against a custodian who rewrites
// all of it. One process owns a journal file (an exclusive lock on P.lock,
// refused at once to any second opener, in this process or another); within
// the process one thread at a time uses a Journal (its owner serialises).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace platform {
class Database;
class FileLock;
class Statement;
}  // namespace platform

namespace zeledge {

// Local evidence cannot safely advance: the state must be kept as it is and
// the store reopened. cause() carries the underlying refusal, for logs; the
// message is the fixed text callers and peers rely on.
class StateError : public Error {
 public:
  explicit StateError(const std::string& text, std::string cause = {}) : Error(text), cause_(std::move(cause)) {}
  const char* kind() const noexcept override { return kinds::STATE; }
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

// Fixed texts of the journal's refusals.
inline constexpr const char* JOURNAL_NO_IDENTITY = "existing state has no identity; not initializing over it";
inline constexpr const char* JOURNAL_IDENTITY_MISMATCH = "state identity/configuration mismatch";
inline constexpr const char* JOURNAL_DAMAGED = "damaged evidence journal";
inline constexpr const char* JOURNAL_HEAD_MISMATCH = "evidence journal head mismatch";
inline constexpr const char* JOURNAL_OPEN_FAILED = "cannot open local evidence state: ";
inline constexpr const char* JOURNAL_CLOSED = "state is closed or persistence failed; reopen to recover";
inline constexpr const char* JOURNAL_DAMAGED_ROW = "damaged evidence row";
inline constexpr const char* JOURNAL_WRITE_FAILED = "evidence write failed; reopen to determine durable prefix";

// Head of an empty chain and the "previous" of row 1.
inline constexpr std::string_view JOURNAL_GENESIS = "0000000000000000000000000000000000000000000000000000000000000000";

// The row checksum: lower-case hex SHA-256 of "ZELEDGE:LOCAL-EVIDENCE:1",
// a zero byte, the decimal digits of seq, the 32 bytes that previous (64 hex
// digits) denotes, and the body's bytes, with no separators.
std::string journal_row_digest(std::int64_t seq, std::string_view previous, std::string_view body);

struct JournalOptions {
  // Keep SQLite's own file locks for the connection's life (and its log
  // index in memory), for an owner whose lock file already makes it the
  // only process at the file: no per-transaction lock calls. No other
  // connection, not even a reader, can then open the file meanwhile.
  bool exclusive = false;
};

class Journal {
 public:
  // Opens or creates the journal at path for the store named by identity:
  // takes the lock, initialises a new file (or one whose first open never
  // committed anything), checks the identity and re-validates every row.
  // Every refusal is a StateError reading JOURNAL_OPEN_FAILED plus the name
  // of the underlying error's kind; nothing is repaired.
  Journal(std::string path, const Json& identity, JournalOptions options = {});
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Throws StateError(JOURNAL_CLOSED) when closed or after a failed write.
  void check() const;
  // Every event body, parsed, in seq order. The first call after open hands
  // over the rows the open already parsed, unless another connection has
  // written since; every other call reads the file again.
  std::vector<Json> events() const;
  // The body of row seq after re-deriving its checksum from the row before;
  // StateError(JOURNAL_DAMAGED_ROW) when that cannot be done.
  Json event(std::int64_t seq) const;
  // Writes the event as the next row in one transaction; on return it is on
  // stable storage. Any failure latches the journal (only close and reopen
  // help) and throws StateError(JOURNAL_WRITE_FAILED).
  void append(const Json& event);
  // The same row, committed but not forced: it reaches stable storage with
  // the next forced append (or checkpoint), in order, so a crash can lose
  // only a tail of unforced rows and never a forced row. For records whose
  // loss only repeats work already safe to repeat. Failures latch as above.
  void append_unforced(const Json& event);
  // Closes the database and releases the lock; again does nothing.
  void close();

  std::int64_t count() const { return count_; }
  const std::string& head() const { return head_; }
  const std::string& path() const { return path_; }
  bool is_open() const { return db_ != nullptr; }
  bool failed() const { return failed_; }

 private:
  void open(const Json& identity, const JournalOptions& options);
  void validate();
  void write(const Json& event);

  std::string path_;
  std::unique_ptr<platform::FileLock> lock_;
  std::unique_ptr<platform::Database> db_;
  // Prepared once: each append is begin, insert, update, commit.
  std::unique_ptr<platform::Statement> begin_, insert_, update_, commit_, rollback_;
  std::unique_ptr<platform::Statement> sync_normal_, sync_full_;
  // Rows parsed by the open's validation, kept for the first events().
  mutable std::optional<std::vector<Json>> opened_events_;
  std::int64_t opened_version_ = 0;
  std::int64_t count_ = 0;
  std::string head_{JOURNAL_GENESIS};
  bool failed_ = false;
};

}  // namespace zeledge
