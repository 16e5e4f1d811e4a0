/*
 * Keeps a member's snapshot history by appending events to a journal and rebuilding the in-memory
 * state from them when the custody is opened. The calls that record something take the lock,
 * append their event and then change memory, so an append that throws leaves memory as it was.
 * Bodies read from the journal or from an import file pass through decode_held into
 * decode_snapshot, which accepts a body if it can be reproduced exactly. Replay checks the events
 * themselves but not the book: positions and roots are compared with it by validate_chain, which
 * validate and import_file call. The snapshot hash is the key that ties the known, pending,
 * handed-off and imported collections together.
 */
#include "zeledge/custody.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "zeledge/book.h"
#include "zeledge/canonical.h"

namespace zeledge {
namespace {

// Both lists drive the unknown-member and missing-member checks in decode_snapshot. A member added
// to the body must be named here too, or decoding refuses it as unknown.
constexpr const char* STRING_FIELDS[] = {"member_id", "prev_snapshot", "root", "period"};
constexpr const char* INTEGER_FIELDS[] = {"seq", "record_count", "from_seq", "to_seq"};

bool is_snapshot_field(const std::string& name) {
  for (const char* f : STRING_FIELDS) {
    if (name == f) {
      return true;
    }
  }
  for (const char* f : INTEGER_FIELDS) {
    if (name == f) {
      return true;
    }
  }
  return false;
}

// The order of the tests picks the error: 1.0 is a number in the wrong form and gives
// SNAPSHOT_NONCANONICAL, while "1" is no number and gives TypeMismatchError. The member must be
// present, which decode_snapshot has established before it calls.
std::int64_t integer_field(const Json& body, const char* name) {
  const Json& v = body.at(name);
  // Canonical JSON has no floats and no integers beyond 64 bits: such a
  // member is a number written in a form the body cannot come back in.
  if (is_big_integer(v) || v.is_number_float()) {
    throw StateError(SNAPSHOT_NONCANONICAL);
  }
  if (!v.is_number_integer()) {
    throw TypeMismatchError(std::string("snapshot field '") + name + "' must be int, not " + type_name(v));
  }
  // An unsigned value also counts as an integer for the JSON library, so this range needs its own
  // test: 9223372036854775808 would otherwise wrap to a negative number in the conversion below.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw StateError(SNAPSHOT_NONCANONICAL);
  }
  return v.get<std::int64_t>();
}

std::string string_field(const Json& body, const char* name) {
  const Json& v = body.at(name);
  if (!v.is_string()) {
    throw TypeMismatchError(std::string("snapshot field '") + name + "' must be str, not " + type_name(v));
  }
  return v.get<std::string>();
}

// Rows of record hashes fetched from the book in windows, for a walk over
// contiguous ascending ranges: one query per window rather than per range.
class HashWindow {
 public:
  // Only a reference is kept, so the book must outlive the window.
  explicit HashWindow(const Book& book) : book_(book) {}
  // Returns the hashes of first to last, both included. After range(0, 9) has fetched rows 0 to
  // 4095, range(10, 5000) runs past them and fetches again from 10 to max(5000, 4105), so a range
  // longer than the window still arrives whole.
  std::vector<std::string> range(std::int64_t first, std::int64_t last) {
    constexpr std::int64_t WINDOW = 4096;
    // One past the last row held. With no rows yet it equals start_, so the first call has to
    // fetch.
    const std::int64_t end = start_ + static_cast<std::int64_t>(rows_.size());
    if (first < start_ || last >= end) {
      start_ = first;
      rows_ = book_.record_hashes(first, std::max(last, first + WINDOW - 1));
    }
    // The fetch may ask for rows beyond the end of the book, so the answer is cut to the rows that
    // came back. If none came, have is first - 1 and the result is empty.
    const std::int64_t have = start_ + static_cast<std::int64_t>(rows_.size()) - 1;
    const std::int64_t to = std::min(last, have);
    if (to < first) {
      return {};
    }
    return std::vector<std::string>(rows_.begin() + (first - start_), rows_.begin() + (to - start_ + 1));
  }

 private:
  const Book& book_;
  std::int64_t start_ = 0;
  std::vector<std::string> rows_;
};

// The chain and range rules against the book, shared by validate and import.
// hashes, when given, holds each snapshot's hash, already derived.
void validate_chain(const Book& book, const std::vector<Snapshot>& list,
                    const std::vector<std::string>* hashes = nullptr) {
  // An empty list passes, because the loop has nothing to refuse; import_file therefore tests for
  // emptiness itself.
  const std::int64_t height = book.height();
  std::string expected_prev(snapshot::SNAPSHOT_GENESIS);
  std::int64_t start = 0;
  std::int64_t k = 0;
  HashWindow window(book);
  for (const Snapshot& s : list) {
    // Each snapshot must start where the previous one ended. If the first covers 0 to 9, the next
    // needs seq 1, from_seq 10 and the first one's hash; with to_seq 24 its record_count must be
    // 24 - 10 + 1 = 15. The tests on to_seq come before the subtraction and bound it between start
    // and height, so neither the count nor the later to_seq + 1 can overflow.
    bool chained = s.member_id == book.member_id() && s.seq == k && s.prev_snapshot == expected_prev &&
                   s.from_seq == start && start <= s.to_seq && s.to_seq < height &&
                   s.record_count == s.to_seq - start + 1;
    if (!chained) {
      throw StateError(CUSTODY_CHAIN_MISMATCH);
    }
    std::vector<snapshot::Digest> leaves;
    for (const std::string& rh : window.range(start, s.to_seq)) {
      leaves.push_back(snapshot::leaf_hash(rh));
    }
    // The root is recomputed from the record hashes the book holds now, so a snapshot with a
    // correct position but different records fails here and not as a chain mismatch.
    if (snapshot::merkle_root(leaves) != s.root) {
      throw StateError(CUSTODY_ROOT_MISMATCH);
    }
    // k is still the index of s at this point, so a given hashes list must match the snapshots in
    // length and order.
    expected_prev = hashes != nullptr ? (*hashes)[static_cast<std::size_t>(k)] : s.snapshot_hash();
    start = s.to_seq + 1;
    ++k;
  }
}

Json bodies_of(const std::vector<Snapshot>& list) {
  // Starting from an explicit array makes an empty list come out as [] and not null; replay
  // insists on an array.
  Json bodies = Json::array();
  for (const Snapshot& s : list) {
    bodies.push_back(s.body());
  }
  return bodies;
}

// A body as custody holds it: a position or count that is a boolean or a
// text cannot place the snapshot in the book's chain, so it fails as a chain
// that does not match (the StateError that stops the writer), before the
// body's own type checks.
Snapshot decode_held(const Json& body) {
  // A seq of "3" fails here as a chain mismatch, whereas decode_snapshot alone would call it a
  // type mismatch. A body that is not an object, or a member of another wrong kind, is left to
  // decode_snapshot.
  if (body.is_object()) {
    for (const char* f : INTEGER_FIELDS) {
      auto it = body.find(f);
      if (it != body.end() && (it->is_boolean() || it->is_string())) {
        throw StateError(CUSTODY_CHAIN_MISMATCH);
      }
    }
  }
  return decode_snapshot(body);
}

// An event object whose members are exactly kind plus the given names.
bool has_members(const Json& event, std::initializer_list<const char*> names) {
  // The size test together with the presence of each name leaves no room for an extra member. The
  // caller must already have found kind in the event.
  if (event.size() != names.size() + 1) {
    return false;
  }
  return std::all_of(names.begin(), names.end(), [&](const char* n) { return event.contains(n); });
}

}  // namespace

// The checks run from schema to unknown members, missing members, types and finally the round
// trip, and the first to fail decides the exception. A body of another schema is thus reported as
// such even if its members are unknown as well.
Snapshot decode_snapshot(const Json& body) {
  if (!body.is_object()) {
    throw TypeMismatchError(std::string("snapshot body must be dict, not ") + type_name(body));
  }
  auto schema = body.find("snapshot_schema");
  if (schema == body.end() || !schema->is_string() || schema->get<std::string>() != snapshot::SNAPSHOT_SCHEMA) {
    throw StateError(SNAPSHOT_UNKNOWN_SCHEMA);
  }
  std::vector<std::string> unknown;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it.key() != "snapshot_schema" && !is_snapshot_field(it.key())) {
      unknown.push_back(it.key());
    }
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    throw TypeMismatchError("snapshot has unknown field(s) " + quoted_list(unknown));
  }
  std::vector<std::string> missing;
  // The two arrays can share this loop because they have equal lengths and so the same pointer
  // type. Adding a name to just one of them stops the loop from compiling.
  for (const auto* list : {&STRING_FIELDS, &INTEGER_FIELDS}) {
    for (const char* f : *list) {
      if (!body.contains(f)) {
        missing.push_back(f);
      }
    }
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    throw TypeMismatchError("snapshot is missing field(s) " + quoted_list(missing));
  }
  Snapshot s;
  s.member_id = string_field(body, "member_id");
  s.seq = integer_field(body, "seq");
  s.prev_snapshot = string_field(body, "prev_snapshot");
  s.root = string_field(body, "root");
  s.record_count = integer_field(body, "record_count");
  s.from_seq = integer_field(body, "from_seq");
  s.to_seq = integer_field(body, "to_seq");
  s.period = string_field(body, "period");
  // The body must come back exactly from the snapshot it names.
  try {
    // canonical_bytes may itself refuse a value, with either of the two errors caught below; both
    // become the same StateError as a plain difference in bytes.
    if (canonical_bytes(s.body()) != canonical_bytes(body)) {
      throw StateError(SNAPSHOT_NONCANONICAL);
    }
  } catch (const CanonicalizationError&) {
    throw StateError(SNAPSHOT_NONCANONICAL);
  } catch (const EncodingError&) {
    throw StateError(SNAPSHOT_NONCANONICAL);
  }
  return s;
}

std::optional<Snapshot> snapshot_holding(const std::vector<Snapshot>& history, std::int64_t seq) {
  // The last snapshot starting at or before seq is the only one that can
  // hold it.
  auto it = std::upper_bound(history.begin(), history.end(), seq,
                             [](std::int64_t s, const Snapshot& snap) { return s < snap.from_seq; });
  // With ranges 0 to 9 and 10 to 24, seq 12 finds the second range, and seq 25 finds it too but is
  // rejected because 24 < 25. Reaching begin() means the history is empty or starts after seq, and
  // there is no element before it to look at.
  if (it == history.begin() || (it - 1)->to_seq < seq) {
    return std::nullopt;
  }
  return *(it - 1);
}

// The journal header reads member_id_ and not the parameter, which has been moved from by then.
// This relies on member_id_ being declared before journal_ in the class, since members are
// initialised in declaration order.
SnapshotCustody::SnapshotCustody(std::string journal_path, std::string member_id, JournalOptions options)
    : member_id_(std::move(member_id)),
      journal_(std::move(journal_path), Json{{"schema", CUSTODY_SCHEMA}, {"member", member_id_}}, options) {
  try {
    // Runs without mu_, as no other thread can reach the object before its constructor returns.
    replay();
  } catch (...) {
    journal_.close();
    throw;
  }
}

// The caller holds mu_, except during replay, and the event is already in the journal. snapshots_
// and hashes_ must grow together because validate pairs them by index.
void SnapshotCustody::add(const Snapshot& snapshot, bool from_import) {
  std::string hash = snapshot.snapshot_hash();
  snapshots_.push_back(snapshot);
  hashes_.push_back(hash);
  known_.insert(hash);
  // An imported snapshot is not queued for the sink. For a saved one, pending_order_ gains the
  // hash only if pending_ did not hold it, so a single erase is enough to take it out of the
  // queue.
  if (from_import) {
    imported_.insert(hash);
  } else if (pending_.emplace(hash, snapshot).second) {
    pending_order_.push_back(hash);
  }
}

// Applies the events in journal order and stops at the first one it cannot accept. Order matters,
// since a handoff may refer only to a snapshot recorded before it.
void SnapshotCustody::replay() {
  for (const Json& event : journal_.events()) {
    if (!event.is_object() || !event.contains("kind") || !event["kind"].is_string()) {
      throw StateError(CUSTODY_UNKNOWN_EVENT);
    }
    const std::string kind = event["kind"].get<std::string>();
    if (kind == "snapshots" || kind == "import") {
      if (!has_members(event, {"bodies"}) || !event["bodies"].is_array()) {
        throw StateError(CUSTODY_UNKNOWN_EVENT);
      }
      for (const Json& body : event["bodies"]) {
        add(decode_held(body), kind == "import");
      }
    } else if (kind == "ready") {
      if (!has_members(event, {})) {
        throw StateError(CUSTODY_UNKNOWN_EVENT);
      }
      // mark_ready appends nothing once ready_ is set, so a second such event is refused and not
      // skipped.
      if (ready_) {
        throw StateError(CUSTODY_DUPLICATE_READY);
      }
      ready_ = true;
    } else if (kind == "handoff") {
      if (!has_members(event, {"snapshot_hash"})) {
        throw StateError(CUSTODY_UNKNOWN_EVENT);
      }
      const Json& h = event["snapshot_hash"];
      // Replay is stricter than mark_handoff about repeats: a second handoff of the same hash is
      // an error here, which is why mark_handoff returns early instead of writing one.
      if (!h.is_string() || known_.count(h.get<std::string>()) == 0 || handed_off_.count(h.get<std::string>()) != 0) {
        throw StateError(CUSTODY_BAD_HANDOFF);
      }
      const std::string hash = h.get<std::string>();
      handed_off_.insert(hash);
      // An imported snapshot is known but was not queued, so erase returns 0 and the vector is
      // left alone; erasing at the end iterator would be undefined.
      if (pending_.erase(hash) != 0) {
        pending_order_.erase(std::find(pending_order_.begin(), pending_order_.end(), hash));
      }
    } else {
      throw StateError(CUSTODY_UNKNOWN_EVENT);
    }
  }
}

void SnapshotCustody::check() const {
  std::lock_guard<std::mutex> lock(mu_);
  journal_.check();
}

void SnapshotCustody::mark_ready() {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked before the early return, so an unusable journal is reported even when there is nothing
  // to write.
  journal_.check();
  if (ready_) {
    return;
  }
  journal_.append(Json{{"kind", "ready"}});
  ready_ = true;
}

void SnapshotCustody::validate(const Book& book, const std::optional<std::vector<Snapshot>>& snapshots) const {
  if (snapshots.has_value()) {
    validate_chain(book, *snapshots);
    return;
  }
  std::vector<Snapshot> list;
  std::vector<std::string> hashes;
  {
    // Both lists are copied under one lock so that their indexes agree. The walk over the book
    // then runs without the lock and does not hold up other calls.
    std::lock_guard<std::mutex> lock(mu_);
    list = snapshots_;
    hashes = hashes_;
  }
  validate_chain(book, list, &hashes);
}

// Reads and checks the whole file before writing anything, so a bad line, hash or chain leaves
// both journal and memory unchanged. The lock is held throughout, which keeps a save from slipping
// in between the comparison with the saved history and the append.
void SnapshotCustody::import_file(const std::string& path, const Book& book) {
  std::lock_guard<std::mutex> lock(mu_);
  journal_.check();
  std::vector<Snapshot> collected;
  platform::LineReader reader(path);
  std::string line;
  while (reader.next(line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
      continue;  // the file ends with a line feed; blank lines carry nothing
    }
    Json value = parse_json(line, ParseOptions{.unique_names = true});
    if (!value.is_object()) {
      throw TypeMismatchError(std::string("snapshot line must be dict, not ") + type_name(value));
    }
    auto h = value.find("snapshot_hash");
    if (h == value.end()) {
      throw LookupError(quoted(std::string_view("snapshot_hash")));
    }
    // Copied out first, because erase invalidates h. The member has to go, as decode_snapshot
    // would refuse it as unknown.
    Json given_hash = *h;
    value.erase("snapshot_hash");
    Snapshot s = decode_held(value);
    if (!given_hash.is_string() || given_hash.get<std::string>() != s.snapshot_hash()) {
      throw StateError(IMPORT_HASH_MISMATCH);
    }
    // An identical line seen again is dropped, so a file holding A, B, A yields A, B. A different
    // snapshot claiming the same seq is kept and then fails the chain check.
    if (std::find(collected.begin(), collected.end(), s) == collected.end()) {
      collected.push_back(std::move(s));
    }
  }
  validate_chain(book, collected);
  if (collected.empty()) {
    throw StateError(IMPORT_EMPTY);
  }
  if (!snapshots_.empty()) {
    // The comparison covers the whole history. A file with the first two of three saved snapshots
    // is refused, not merged.
    if (collected != snapshots_) {
      throw StateError(IMPORT_DIFFERS);
    }
    return;  // the same history again: already recorded
  }
  // One event carries all the bodies, so a single append decides whether the import is recorded.
  journal_.append(Json{{"kind", "import"}, {"bodies", bodies_of(collected)}});
  for (const Snapshot& s : collected) {
    add(s, true);
  }
}

// The snapshot should be the next one in the chain. It is not compared with the book here; that is
// left to validate.
void SnapshotCustody::save(const Snapshot& snapshot) {
  std::lock_guard<std::mutex> lock(mu_);
  journal_.append(Json{{"kind", "snapshots"}, {"bodies", bodies_of({snapshot})}});
  add(snapshot, false);
}

void SnapshotCustody::mark_handoff(const Snapshot& snapshot) {
  std::lock_guard<std::mutex> lock(mu_);
  journal_.check();
  const std::string hash = snapshot.snapshot_hash();
  if (handed_off_.count(hash) != 0) {
    return;
  }
  // A handoff of a snapshot never saved here would make the journal
  // unreplayable; refuse it before anything is written.
  if (known_.count(hash) == 0) {
    throw StateError(CUSTODY_BAD_HANDOFF);
  }
  // Not forced: a lost mark only offers the snapshot to the sink again after
  // a restart, which a crash between send and mark could do anyway.
  journal_.append_unforced(Json{{"kind", "handoff"}, {"snapshot_hash", hash}});
  handed_off_.insert(hash);
  // As in replay, an imported snapshot has no place in the queue to remove.
  if (pending_.erase(hash) != 0) {
    pending_order_.erase(std::find(pending_order_.begin(), pending_order_.end(), hash));
  }
}

// Waits for a call in progress. The getters read memory alone and still answer afterwards.
void SnapshotCustody::close() {
  std::lock_guard<std::mutex> lock(mu_);
  journal_.close();
}

std::vector<Snapshot> SnapshotCustody::snapshots() const {
  std::lock_guard<std::mutex> lock(mu_);
  return snapshots_;
}

std::int64_t SnapshotCustody::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<std::int64_t>(snapshots_.size());
}

std::optional<Snapshot> SnapshotCustody::last() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (snapshots_.empty()) {
    return std::nullopt;
  }
  return snapshots_.back();
}

// Searches under the lock and copies just the snapshot found, not the history.
std::optional<Snapshot> SnapshotCustody::holding(std::int64_t seq) const {
  std::lock_guard<std::mutex> lock(mu_);
  return snapshot_holding(snapshots_, seq);
}

std::vector<Snapshot> SnapshotCustody::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Snapshot> out;
  // The map is sorted by hash, so the separate vector supplies the order of saving. at() relies on
  // both holding the same hashes, which add, replay and mark_handoff maintain.
  for (const std::string& h : pending_order_) {
    out.push_back(pending_.at(h));
  }
  return out;
}

std::set<std::string> SnapshotCustody::handed_off() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handed_off_;
}

std::set<std::string> SnapshotCustody::imported() const {
  std::lock_guard<std::mutex> lock(mu_);
  return imported_;
}

bool SnapshotCustody::ready() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ready_;
}

}  // namespace zeledge
