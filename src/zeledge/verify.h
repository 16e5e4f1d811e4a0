// Offline verification of a book, its seals and a disclosure, trusting no
// stored hash: every record hash, event key, entry hash and prev link is
// re-derived; every snapshot is checked against the chain rules and its
// root against the book's leaves; a disclosure is checked on its own and,
// with a snapshot store, for membership in the chain. Files are only read:
// the book is streamed line by line and the custody journal is opened read
// only, so memory stays flat however long the book and its chain grow.
// Thread-safe: each call keeps its own state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace zeledge::verify {

// Nothing to verify, or a file that cannot be read at all: the caller's
// mistake, not a fault of the evidence.
class UsageError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return "UsageError"; }
};

// The first thing that does not verify.
struct Fault {
  std::string kind;                      // "BookError", "StateError", "DisclosureError", ...
  std::string code;                      // the book's code where it has one, else empty
  std::optional<std::int64_t> entry;     // book position (or line number) of the fault
  std::optional<std::int64_t> snapshot;  // snapshot chain position of the fault
  std::string cause;                     // in the words of the book's and custody's own refusals
};

struct Progress {
  std::int64_t entries = 0;
  std::int64_t bytes = 0;  // of the book file read so far
  std::int64_t total_bytes = 0;
};

struct Request {
  std::optional<std::string> book;
  // A file sink's lines or a custody journal; absent: the custody journal
  // beside the book, when there is one.
  std::optional<std::string> snapshots;
  std::optional<std::string> disclosure;
  // Called now and then while the book is read.
  std::function<void(const Progress&)> progress;
};

struct DisclosureSummary {
  std::string record_hash;
  std::string snapshot_hash;
  std::int64_t snapshot_seq = 0;
  std::int64_t path_steps = 0;
  bool in_chain = false;  // checked against a snapshot store
};

struct Result {
  bool book_checked = false;
  std::int64_t entries = 0;
  std::string chain_head;            // entry_hash of the last entry verified
  std::optional<std::string> store;  // the snapshot store read, if any
  std::int64_t snapshots = 0;        // snapshots verified
  std::string snapshot_head;         // hash of the last snapshot verified
  std::int64_t sealed = 0;           // book entries covered by the snapshots
  std::optional<DisclosureSummary> disclosure;
  std::optional<Fault> fault;

  bool verifies() const { return !fault.has_value(); }
};

// Runs every check the request names and stops at the first fault.
// Throws UsageError when there is nothing to check or a named file cannot
// be opened.
Result run(const Request& request);

// One line for a person: "verifies: …" or "does not verify: …".
std::string verdict(const Result& result);
// The same for machines.
Json to_json(const Result& result);

// Merkle root of a run of leaves fed one at a time, in O(log n) memory; the
// same root as snapshot::merkle_root of the whole run.
class StreamingRoot {
 public:
  void add(std::string_view record_hash);
  std::string root() const;
  std::int64_t count() const { return count_; }
  void clear();

 private:
  // Roots of perfect subtrees with their leaf counts, largest first.
  std::vector<std::pair<std::array<std::uint8_t, 32>, std::int64_t>> stack_;
  std::int64_t count_ = 0;
};

}  // namespace zeledge::verify
