/*
 * Runs one member's side of the ledger. Native documents become drafts through an adapter, the
 * book validates and appends them, and sealing turns the entries since the last snapshot into a
 * new one chained to it by hash. With a book path, snapshots are kept in a custody journal and
 * offered to the sink until it accepts them; without one they live in a vector behind a mutex and
 * are offered once. A disclosure joins a record, its hash, its snapshot and a Merkle path, so its
 * holder can check it without the book.
 */
#include "zeledge/edge.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/file.h"
#include "zeledge/canonical.h"
#include "zeledge/custody.h"
#include "zeledge/grammar.h"

namespace zeledge {
namespace {

// Appended to the book path to name the sink's state: a book at a.db gives a.db.frames.sqlite.
constexpr const char* FRAMES_SUFFIX = ".frames.sqlite";

// Checks shape only, and both letter cases pass; comparing the value with anything is left to the
// caller.
bool is_hex64(const Json& value) {
  if (!value.is_string()) {
    return false;
  }
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The first n characters (code points) of text, never splitting one.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte
    // counts as one character of one byte, so the loop moves forward even on text that is not
    // UTF-8.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // Clamped because a sequence cut off at the end of the text would otherwise push i past it.
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

// An empty string counts as not given, so a blank option never reaches the record.
bool given(const std::optional<std::string>& value) {
  return value && !value->empty();
}

}  // namespace

// Serves both an unknown key and an entry not yet sealed, which is why the text names both
// possibilities. The key is cut to 16 characters.
std::string not_sealed_message(std::string_view event_key) {
  return "event " + first_chars(event_key, 16) +
         "\xe2\x80\xa6 is not in any sealed snapshot \xe2\x80\x94 either it was never recorded here, or the period "
         "holding it has not been sealed yet";
}

// ---------------------------------------------------------------- Disclosure

bool Disclosure::verify() const {
  // Malformed hashes throw, while well-formed ones that do not match make the result false;
  // callers have to handle both outcomes.
  if (!is_hex64(Json(record_hash))) {
    throw InvalidValueError("record_hash must be 64 hex digits");
  }
  if (!is_hex64(Json(snapshot.root))) {
    throw InvalidValueError("snapshot root must be 64 hex digits");
  }
  for (const auto& step : path) {
    if (!is_hex64(Json(step.hash))) {
      throw InvalidValueError("path step hash must be 64 hex digits");
    }
  }
  // Two independent links are needed: the path ties record_hash to the root, and the re-derived
  // hash ties the record to record_hash. Without the second, any record could be shown beside a
  // valid path.
  bool path_ok = snapshot::verify_path(record_hash, path, snapshot.root);
  bool hash_ok = false;
  try {
    // A null record pointer gives false here, not an exception.
    hash_ok = record && grammar::record_hash(*record) == record_hash;
  } catch (const InvalidValueError&) {
    // A record that canonical JSON cannot hold does not re-derive any hash.
    hash_ok = false;
  }
  return hash_ok && path_ok;
}

// Counts 32 bytes for one hash and 32 for each path step, so a path of three steps gives 128. The
// record and the JSON text are not included.
std::int64_t Disclosure::bytes() const {
  return 32 + 32 * static_cast<std::int64_t>(path.size());
}

Json Disclosure::to_json() const {
  Json out = Json::object();
  // An absent record is written as JSON null, because from_json() insists on all four members
  // being present.
  out["record"] = record ? *record : Json();
  out["record_hash"] = record_hash;
  out["snapshot"] = snapshot.body();
  out["path"] = snapshot::path_to_json(path);
  return out;
}

// Reads structure only; whether the record, hash and path agree is decided by verify().
Disclosure Disclosure::from_json(const Json& value) {
  if (!value.is_object()) {
    throw InvalidValueError(std::string("a disclosure must be an object, got ") + type_name(value));
  }
  // Has to precede the lookups below: operator[] on a const Json has no defined result for a
  // missing key.
  for (const char* name : {"record", "record_hash", "snapshot", "path"}) {
    if (!value.contains(name)) {
      throw InvalidValueError(std::string("a disclosure needs ") + zeledge::quoted(std::string_view(name)));
    }
  }
  // Together with the loop above this admits exactly the four known names, so an unknown member is
  // refused instead of silently dropped.
  for (const auto& [key, member] : value.items()) {
    if (key != "record" && key != "record_hash" && key != "snapshot" && key != "path") {
      throw InvalidValueError("a disclosure has no member " + zeledge::quoted(std::string_view(key)));
    }
  }
  if (!value["record_hash"].is_string()) {
    throw InvalidValueError("record_hash must be a string");
  }
  Disclosure d;
  d.record = std::make_shared<const Json>(value["record"]);
  d.record_hash = value["record_hash"].get<std::string>();
  d.snapshot = decode_snapshot(value["snapshot"]);
  d.path = snapshot::path_from_json(value["path"]);
  return d;
}

// ---------------------------------------------------------------- ZELedge

ZELedge::ZELedge(std::string member_id, std::shared_ptr<const MemberRegistry> registry,
                 std::shared_ptr<const adapters::ErpAdapter> default_adapter, EdgeOptions options)
    : member_([&]() -> const Member& {
        // Reads the registry argument, which registry_ then moves from. Members initialise in
        // declaration order, so member_ has to stay declared ahead of registry_.
        if (!registry) {
          throw InvalidValueError("an edge needs a member registry");
        }
        return registry->get(member_id);
      }()),
      registry_(std::move(registry)),
      adapter_(std::move(default_adapter)),
      sink_(options.sink ? std::move(options.sink) : std::make_shared<NullSink>()) {
  try {
    if (!adapter_) {
      throw InvalidValueError("an edge needs a default adapter");
    }
    const bool importing = options.snapshot_import_path.has_value();
    if (importing && !options.book_path) {
      // Without a book file there is no custody to import into; dropping the
      // asked-for history silently would lose it.
      throw InvalidValueError("snapshot_import_path needs a book_path");
    }
    if (options.book_path) {
      const std::string& path = *options.book_path;
      const std::string journal = custody_path(path);
      // A non-empty book with no custody file beside it has lost, or never had, its snapshots;
      // only an import or an explicit unsealed_book lets it through. This is asked before custody
      // is opened on that path, since afterwards the file may exist whatever the earlier state
      // was.
      if (!platform::file_exists(journal) && platform::file_exists(path) && platform::file_size(path) > 0 &&
          !importing && !options.unsealed_book) {
        throw StateError(EDGE_BOOK_NEEDS_SNAPSHOTS);
      }
      JournalOptions custody_options;
      custody_options.exclusive = options.exclusive_custody;
      custody_ = std::make_unique<SnapshotCustody>(journal, member_.member_id, custody_options);
    }
    book_ = std::make_unique<Book>(member_.member_id, options.book_path, BookOptions{options.spool});
    if (custody_) {
      // Catches what the file test above cannot: a custody file exists, but an earlier open
      // stopped before mark_ready(), and the book already holds entries.
      if (!custody_->ready() && book_->height() > 0 && !importing && !options.unsealed_book) {
        throw StateError(EDGE_UNFINISHED_CUSTODY);
      }
      if (importing) {
        custody_->import_file(*options.snapshot_import_path, *book_);
      }
      // Imported snapshots are in place by now, so they are validated against the book too.
      // mark_ready() comes last, so a failed import or validation leaves custody not ready.
      custody_->validate(*book_);
      custody_->mark_ready();
      if (sink_->offers_bind_state()) {
        sink_->bind_state(*options.book_path + FRAMES_SUFFIX);
        if (sink_->offers_has_snapshot()) {
          for (const auto& hash : custody_->handed_off()) {
            // Custody lists these as accepted by the sink, so a sink that does not know one has
            // lost state, and the edge refuses to open.
            if (!sink_->has_snapshot(hash)) {
              throw StateError(EDGE_HANDOFF_WITHOUT_FRAMES);
            }
          }
        }
      }
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the opened parts are
    // closed here. Failures while closing are swallowed so that the original error is the one
    // rethrown.
    if (custody_) {
      try {
        custody_->close();
      } catch (...) {
      }
    }
    if (book_) {
      try {
        book_->close();
      } catch (...) {
      }
    }
    if (sink_->offers_release()) {
      try {
        sink_->release();
      } catch (...) {
      }
    }
    throw;
  }
}

ZELedge::~ZELedge() {
  try {
    close();
  } catch (...) {
    // Closing in a destructor must not end the process; close() is the
    // place to see its failure.
  }
}

// The role is stored as given; it takes effect in draft(), which compares it with the originator
// of the document kind.
Relation ZELedge::open_relation(std::string_view contract_no, std::string_view counterparty_id,
                                std::string_view role) const {
  registry_->require_pair(member_.member_id, counterparty_id);
  Relation r;
  r.ref = grammar::relation_ref(contract_no, member_.member_id, counterparty_id);
  r.contract_no = std::string(contract_no);
  r.counterparty_id = std::string(counterparty_id);
  r.role = std::string(role);
  return r;
}

Entry ZELedge::record(const Json& native_document, const Relation& relation, const RecordOptions& options) {
  // Validation, retries and duplicate events are the book's to judge.
  return book_->append(draft(native_document, relation, options));
}

// Appends nothing. The hash and event key come from the validated form, while d.record keeps the
// draft itself, which record_derived() later passes to the book just as record() would.
ZELedge::Derived ZELedge::derive(const Json& native_document, const Relation& relation,
                                 const RecordOptions& options) const {
  Derived d;
  d.record = std::make_shared<const Json>(draft(native_document, relation, options));
  const Json clean = grammar::validate(*d.record);
  d.record_hash = grammar::record_hash(clean);
  d.event_key = grammar::event_key_of(clean);
  return d;
}

Entry ZELedge::record_derived(const Derived& derived) {
  return book_->append(*derived.record);
}

Json ZELedge::draft(const Json& native_document, const Relation& relation, const RecordOptions& options) const {
  // A relation value may be built by hand; the counterparty must still be a
  // member, or the event would have no second, independent record.
  registry_->require_pair(member_.member_id, relation.counterparty_id);
  const adapters::ErpAdapter& adapter = options.adapter ? *options.adapter : *adapter_;
  Json record = adapter.to_draft(native_document, options.amount_basis);

  // A missing or non-text doc_kind becomes an empty string here instead of raising a JSON type
  // error.
  std::string kind = record.contains("doc_kind") && record["doc_kind"].is_string()
                         ? record["doc_kind"].get<std::string>()
                         : std::string();
  std::string_view origin = grammar::originator(kind);
  // When the other party writes this kind of document, the adapter's own number cannot pair the
  // two records, so the caller has to supply the originator's.
  if (!origin.empty() && origin != relation.role) {
    if (!given(options.originator_doc_no)) {
      throw GrammarError(std::string(grammar::REFUSED_MISSING_FIELD),
                         kind + " is written by the " + std::string(origin) + "; this company is the " + relation.role +
                             ", so the originator's document number must be supplied \xe2\x80\x94 it is what pairs "
                             "the two records");
    }
    record["originator_doc_no"] = *options.originator_doc_no;
  } else if (given(options.originator_doc_no)) {
    // This side is the originator, or the kind has none: a supplied number replaces the adapter's,
    // and otherwise whatever the adapter set stays.
    record["originator_doc_no"] = *options.originator_doc_no;
  }

  // Written after the adapter has run, so these values overwrite members of the same name in its
  // draft: identity comes from the edge and the relation, not from the document.
  record["record_schema"] = std::string(grammar::RECORD_SCHEMA);
  record["member_id"] = member_.member_id;
  record["role"] = relation.role;
  record["counterparty_id"] = relation.counterparty_id;
  record["relation_ref"] = relation.ref;
  if (given(options.fulfills_event)) {
    record["fulfills_event"] = *options.fulfills_event;
  }
  if (given(options.settles_originator_doc_no)) {
    record["settles_originator_doc_no"] = *options.settles_originator_doc_no;
  }
  // Null, an empty object and an empty string all count as no reference; other values, even an
  // empty array, are passed on.
  if (options.counterparty_doc_ref && !options.counterparty_doc_ref->is_null() &&
      !(options.counterparty_doc_ref->is_object() && options.counterparty_doc_ref->empty()) &&
      !(options.counterparty_doc_ref->is_string() &&
        options.counterparty_doc_ref->get_ref<const std::string&>().empty())) {
    record["counterparty_doc_ref"] = *options.counterparty_doc_ref;
  }
  return record;
}

void ZELedge::check_custody() {
  if (custody_) {
    custody_->check();
  }
}

std::optional<Snapshot> ZELedge::seal(std::string_view period) {
  check_custody();
  const std::optional<Snapshot> last = last_sealed();
  // Sequence numbers start at 0. After a snapshot ending at 41 the next one starts at 42, so no
  // entry is sealed twice or skipped.
  const std::int64_t first = last ? last->to_seq + 1 : 0;
  std::vector<Entry> entries = book_->entries_since(first);
  if (entries.empty()) {
    return std::nullopt;  // silence is free: no empty snapshot
  }
  const std::string prev = last ? last->snapshot_hash() : std::string(snapshot::SNAPSHOT_GENESIS);
  Snapshot s =
      snapshot::build(member_.member_id, entries, last ? last->seq + 1 : 0, prev, std::string(period)).snapshot;
  if (custody_) {
    // Saved before it is offered anywhere: a crash now leaves it pending.
    custody_->save(s);
  } else {
    std::lock_guard<std::mutex> lock(sealed_mu_);
    sealed_.push_back(s);
  }
  // Called only once the snapshot is kept. The argument is the first sequence number it does not
  // cover: sealing 42 to 50 passes 51.
  book_->trim(s.to_seq + 1);
  // The snapshot is already sealed at this point. If the sink throws, seal() throws as well, yet
  // the next seal() starts after this snapshot.
  if (custody_) {
    retry_snapshots();
  } else {
    hand_off(s);  // no custody, no retry: the answer changes nothing
  }
  return s;
}

bool ZELedge::hand_off(const Snapshot& snapshot) {
  bool accepted = sink_->send(snapshot);
  // Marked only after the sink has accepted. A crash between the two steps leaves the snapshot
  // pending, so a sink must cope with receiving the same one again.
  if (accepted && custody_) {
    custody_->mark_handoff(snapshot);
  }
  return accepted;
}

std::int64_t ZELedge::retry_snapshots() {
  if (!custody_) {
    return 0;
  }
  custody_->check();
  for (const auto& s : custody_->pending()) {
    // Stops at the first refusal, so no snapshot is offered ahead of an earlier one in the
    // pending() order.
    if (!hand_off(s)) {
      break;
    }
  }
  // Asked afresh, because hand_off() has marked the accepted ones since the loop's list was taken.
  return static_cast<std::int64_t>(custody_->pending().size());
}

void ZELedge::close() {
  if (closed_) {
    return;
  }
  // Set before any step runs, so a second call, including the destructor's, does nothing even when
  // the first one failed.
  closed_ = true;
  std::exception_ptr first;
  // Runs a step and remembers only the first failure, so one part that fails to close does not
  // leave the others open.
  auto attempt = [&](auto&& step) {
    try {
      step();
    } catch (...) {
      if (!first) {
        first = std::current_exception();
      }
    }
  };
  if (custody_) {
    attempt([&] { custody_->close(); });
  }
  attempt([&] { book_->close(); });
  if (sink_->offers_release()) {
    attempt([&] { sink_->release(); });
  }
  if (first) {
    std::rethrow_exception(first);
  }
}

// seal() fills either custody or the in-memory list, never both, so this and the readers below
// choose by custody_. The mutex guards only the list, and results are copies that outlive the
// lock.
std::vector<Snapshot> ZELedge::sealed() const {
  if (custody_) {
    return custody_->snapshots();
  }
  std::lock_guard<std::mutex> lock(sealed_mu_);
  return sealed_;
}

std::int64_t ZELedge::sealed_count() const {
  if (custody_) {
    return custody_->count();
  }
  std::lock_guard<std::mutex> lock(sealed_mu_);
  return static_cast<std::int64_t>(sealed_.size());
}

std::optional<Snapshot> ZELedge::last_sealed() const {
  if (custody_) {
    return custody_->last();
  }
  std::lock_guard<std::mutex> lock(sealed_mu_);
  if (sealed_.empty()) {
    return std::nullopt;
  }
  return sealed_.back();
}

std::optional<Snapshot> ZELedge::sealed_holding(std::int64_t seq) const {
  if (custody_) {
    return custody_->holding(seq);
  }
  std::lock_guard<std::mutex> lock(sealed_mu_);
  return snapshot_holding(sealed_, seq);
}

// Without custody nothing is ever retried, so nothing is pending.
std::vector<Snapshot> ZELedge::pending() const {
  return custody_ ? custody_->pending() : std::vector<Snapshot>{};
}

void for_each_book_record(const Book& book, const std::optional<std::string>& relation_ref,
                          const std::function<void(const Json&)>& visit) {
  book.for_each([&](const Entry& e) {
    const Json& r = *e.record;
    if (relation_ref) {
      auto it = r.find("relation_ref");
      // With a filter, a record whose relation_ref is missing or not text is skipped; without one,
      // every record is visited. Returning true here passes over the record without ending the
      // walk.
      if (it == r.end() || !it->is_string() || it->get_ref<const std::string&>() != *relation_ref) {
        return true;
      }
    }
    visit(r);
    return true;
  });
}

std::vector<Json> book_records(const Book& book, const std::optional<std::string>& relation_ref) {
  std::vector<Json> out;
  for_each_book_record(book, relation_ref, [&](const Json& r) { out.push_back(r); });
  return out;
}

// Fallback built on records(), which loads the whole list first. An implementation whose records()
// relies on this method must override it, or the two would call each other endlessly.
void EdgeView::for_each_record(const std::optional<std::string>& relation_ref,
                               const std::function<void(const Json&)>& visit) {
  for (const Json& r : records(relation_ref)) {
    visit(r);
  }
}

void ZELedge::for_each_record(const std::optional<std::string>& relation_ref,
                              const std::function<void(const Json&)>& visit) {
  // Walks the book directly, so no list of copies is built.
  for_each_book_record(*book_, relation_ref, visit);
}

std::vector<Json> ZELedge::records(const std::optional<std::string>& relation_ref) {
  return book_records(*book_, relation_ref);
}

std::vector<Json> ZELedge::records(const Relation& relation) {
  return records(std::optional<std::string>(relation.ref));
}

// Only this side's records are filtered by the relation; the counterparty's list is used as it was
// passed in.
matching::Report ZELedge::review_against(const std::vector<Json>& counterparty_records, const Relation& relation) {
  return matching::review(records(relation.ref), counterparty_records);
}

Disclosure ZELedge::disclose(const std::string& event_key) {
  std::optional<Entry> entry = book_->by_event(event_key);
  if (!entry) {
    throw NotFoundError(not_sealed_message(event_key));
  }
  const std::optional<Snapshot> holder = sealed_holding(entry->seq);
  if (!holder) {
    throw NotFoundError(not_sealed_message(event_key));
  }
  const Snapshot& s = *holder;
  std::vector<platform::Digest> leaves;
  // A Merkle path needs sibling hashes from the whole tree, so the leaves of the full snapshot
  // range are rebuilt, not just this entry's.
  for (const auto& h : book_->record_hashes(s.from_seq, s.to_seq)) {
    leaves.push_back(snapshot::leaf_hash(h));
  }
  Disclosure d;
  d.record = entry->record;
  d.record_hash = entry->record_hash;
  d.snapshot = s;
  // The leaf index is relative to the snapshot: entry 45 in a snapshot of 42 to 50 is leaf 3.
  d.path = snapshot::merkle_path(leaves, entry->seq - s.from_seq);
  return d;
}

std::string ZELedge::event_key_for(const Entry& entry) const {
  return grammar::event_key_of(*entry.record);
}

}  // namespace zeledge
