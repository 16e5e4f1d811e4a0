// The edge of one company: it turns each ERP document into a grammar record,
// appends it to the company's hash-chained book, closes runs of records into
// chained snapshots saved in custody before they are offered to the outbox
// sink, and answers which records it holds, how they compare with the
// counterparty's, and one record handed over with its proof.
//
// One thread writes (record, seal, retry_snapshots, close). Reads (member_id,
// sealed, records, review_against, disclose, event_key_for) may come from
// other threads: book operations are serialised by the book's own lock and
// the sealed list by a small lock of the edge.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/adapters/base.h"
#include "zeledge/book.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"
#include "zeledge/matching.h"
#include "zeledge/members.h"
#include "zeledge/outbox.h"
#include "zeledge/snapshot.h"

namespace zeledge {

class SnapshotCustody;

// An event or proof that is not there (an unknown or unsealed event, a
// relation without records).
class NotFoundError : public LookupError {
 public:
  using LookupError::LookupError;
  const char* kind() const noexcept override { return kinds::NOT_FOUND; }
};

// Fixed texts of the edge's refusals.
inline constexpr const char* EDGE_BOOK_NEEDS_SNAPSHOTS =
    "existing book needs its saved snapshots or explicit unsealed_book=True";
inline constexpr const char* EDGE_UNFINISHED_CUSTODY =
    "unfinished custody initialization needs explicit historical import";
inline constexpr const char* EDGE_HANDOFF_WITHOUT_FRAMES =
    "saved handoff has no matching frame custody; explicit migration required";

// One trading relationship. Both sides compute the same ref from the
// contract number and the two members without exchanging anything.
struct Relation {
  std::string ref;
  std::string contract_no;
  std::string counterparty_id;
  std::string role;  // "BUYER" or "SELLER": this company's role

  bool operator==(const Relation&) const = default;
};

// One record and the proof that it was in a sealed snapshot. It verifies
// itself with no book, session or process.
struct Disclosure {
  std::shared_ptr<const Json> record;  // exactly as the book holds it
  std::string record_hash;
  Snapshot snapshot;  // the snapshot that sealed the record (its body on the wire)
  MerklePath path;    // sibling steps from the record's leaf upwards

  // True exactly when the record hash re-derives from the record and the
  // path leads from it to the snapshot's root. A record hash, root or step
  // hash that is not 64 hex digits is an InvalidValueError.
  bool verify() const;
  // The size of the hashes a recipient needs: 32 plus 32 per step.
  std::int64_t bytes() const;
  // {"record", "record_hash", "snapshot" (the body), "path"} and back; a
  // malformed object is an InvalidValueError, a malformed snapshot body the
  // StateError or TypeMismatchError of decode_snapshot.
  Json to_json() const;
  static Disclosure from_json(const Json& value);
};

// What a reader of an edge needs of it: the MCP surface reads a ZELedge or a
// read-only view over a book file through this. Reads only.
class EdgeView {
 public:
  virtual ~EdgeView() = default;
  virtual std::string member_id() const = 0;
  // The book, for reading only.
  virtual const Book& book() const = 0;
  // Sealed snapshots, oldest first.
  virtual std::vector<Snapshot> sealed() const = 0;
  // Records in book order, each as stored; with a reference, only those
  // whose "relation_ref" equals it.
  virtual std::vector<Json> records(const std::optional<std::string>& relation_ref = std::nullopt) = 0;
  // Review with this edge's records of the relation as side A.
  virtual matching::Report review_against(const std::vector<Json>& counterparty_records, const Relation& relation) = 0;
  virtual Disclosure disclose(const std::string& event_key) = 0;
  // Visits what records() returns, in the same order, without gathering
  // the records first.
  virtual void for_each_record(const std::optional<std::string>& relation_ref,
                               const std::function<void(const Json&)>& visit);
};

// The records of a book in book order, each as stored; with a reference,
// only those whose "relation_ref" equals it.
std::vector<Json> book_records(const Book& book, const std::optional<std::string>& relation_ref = std::nullopt);
void for_each_book_record(const Book& book, const std::optional<std::string>& relation_ref,
                          const std::function<void(const Json&)>& visit);

struct EdgeOptions {
  // Absent: a book in memory with no custody, nothing kept across runs.
  std::optional<std::string> book_path;
  // Absent: a new NullSink. The edge releases it on close.
  std::shared_ptr<OutboxSink> sink;
  // Open the book spooled (needs a book path).
  bool spool = false;
  // A FileSink history to import once as the book's historical seals.
  std::optional<std::string> snapshot_import_path;
  // Accept an existing book with no saved snapshots, importing none.
  bool unsealed_book = false;
  // The snapshot custody's journal is opened exclusive (JournalOptions):
  // for an owner that holds the folder alone.
  bool exclusive_custody = false;
};

struct RecordOptions {
  // Replaces the edge's default adapter for this call; not owned.
  const adapters::ErpAdapter* adapter = nullptr;
  // Required when the counterparty wrote the document: it pairs the two
  // records of the event.
  std::optional<std::string> originator_doc_no;
  std::optional<std::string> fulfills_event;
  std::optional<std::string> settles_originator_doc_no;
  // The counterparty's document reference object; not owned. Null or an
  // empty object is left out.
  const Json* counterparty_doc_ref = nullptr;
  std::optional<std::string> amount_basis;
};

class ZELedge : public EdgeView {
 public:
  // Gated construction: refuses a non-member (MembershipError), a non-empty
  // book without saved snapshots or with an unfinished custody
  // initialisation (StateError) unless an import or unsealed_book is asked,
  // and a handed-off snapshot the sink does not hold. On any failure after
  // the custody was opened, the custody is closed and the sink released.
  ZELedge(std::string member_id, std::shared_ptr<const MemberRegistry> registry,
          std::shared_ptr<const adapters::ErpAdapter> default_adapter, EdgeOptions options = {});
  ~ZELedge() override;
  ZELedge(const ZELedge&) = delete;
  ZELedge& operator=(const ZELedge&) = delete;

  std::string member_id() const override { return member_.member_id; }
  const Member& member() const { return member_; }
  const Book& book() const override { return *book_; }
  OutboxSink& sink() { return *sink_; }
  bool has_custody() const { return custody_ != nullptr; }

  // Both members must be registered; nothing is recorded.
  Relation open_relation(std::string_view contract_no, std::string_view counterparty_id, std::string_view role) const;

  // Converts, completes and appends one native document; returns its entry
  // (the earlier one on an identical retry). Refusals of the grammar and the
  // book pass through unchanged and leave the book as it was.
  Entry record(const Json& native_document, const Relation& relation, const RecordOptions& options = {});
  // What record would append, derived without touching the book: the
  // adapter's draft completed for the relation, checked by the grammar, with
  // its record hash and event key. record_derived appends it as record does.
  struct Derived {
    std::shared_ptr<const Json> record;
    std::string record_hash;
    std::string event_key;
  };
  Derived derive(const Json& native_document, const Relation& relation, const RecordOptions& options = {}) const;
  Entry record_derived(const Derived& derived);

  // Seals every entry since the last snapshot into the next one, saves it
  // (with a custody) and offers pending snapshots to the sink. Nothing to
  // seal: nothing is made or sent.
  std::optional<Snapshot> seal(std::string_view period);

  // Offers the pending snapshots to the sink in saved order, stopping at the
  // first refusal; returns how many are still pending (0 without custody).
  std::int64_t retry_snapshots();

  // Releases custody, book and sink; seals or sends nothing. Idempotent.
  void close();

  std::vector<Snapshot> sealed() const override;
  // The sealed history without copying it: its length, its newest snapshot
  // and the snapshot whose range holds a book seq.
  std::int64_t sealed_count() const;
  std::optional<Snapshot> last_sealed() const;
  std::optional<Snapshot> sealed_holding(std::int64_t seq) const;
  // Saved snapshots still waiting for the sink (empty without custody).
  std::vector<Snapshot> pending() const;
  std::vector<Json> records(const std::optional<std::string>& relation_ref = std::nullopt) override;
  std::vector<Json> records(const Relation& relation);
  void for_each_record(const std::optional<std::string>& relation_ref,
                       const std::function<void(const Json&)>& visit) override;
  matching::Report review_against(const std::vector<Json>& counterparty_records, const Relation& relation) override;
  // Throws NotFoundError when the event is not in any sealed snapshot.
  Disclosure disclose(const std::string& event_key) override;
  std::string event_key_for(const Entry& entry) const;

 private:
  // The record a document yields for the relation, before the grammar.
  Json draft(const Json& native_document, const Relation& relation, const RecordOptions& options) const;
  bool hand_off(const Snapshot& snapshot);
  void check_custody();

  Member member_;
  std::shared_ptr<const MemberRegistry> registry_;
  std::shared_ptr<const adapters::ErpAdapter> adapter_;
  std::shared_ptr<OutboxSink> sink_;
  std::unique_ptr<Book> book_;
  std::unique_ptr<SnapshotCustody> custody_;
  mutable std::mutex sealed_mu_;
  std::vector<Snapshot> sealed_;
  bool closed_ = false;
};

// The text of the not-found refusal of disclose for an event key.
std::string not_sealed_message(std::string_view event_key);

}  // namespace zeledge
