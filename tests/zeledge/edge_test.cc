/*
 * Tests a member's edge from native document to proof. record() completes a document's draft and
 * appends it to the book, seal() turns the new records into a chained snapshot and offers it to a
 * sink, and disclose() proves one sealed record by a hash path. Edges without a book_path live in
 * memory; with one, a custody file beside the book carries sealed and pending snapshots across a
 * restart. Tests that reopen the same files end the first edge beforehand, by scope or close(), so
 * that its locks are free.
 */
#include "zeledge/edge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "zeledge/adapters/base.h"
#include "zeledge/adapters/registry.h"
#include "zeledge/canonical.h"
#include "zeledge/custody.h"
#include "zeledge/durable.h"
#include "zeledge/grammar.h"
#include "zeledge/testbed.h"

namespace zeledge {
namespace {

const std::string BUYER = "urn:zeledge:member:buyer";
const std::string SELLER = "urn:zeledge:member:seller";
const std::string STRANGER = "urn:zeledge:member:stranger";
const std::string SAP = "SAP-S4HANA";

using testsupport::TempDir;

// Builds a fresh registry on each call, with the same two members. STRANGER is left out, which is
// what makes it a non-member in the tests below.
std::shared_ptr<MemberRegistry> network() {
  auto r = std::make_shared<MemberRegistry>();
  r->register_member(Member(BUYER, "Buyer d.o.o.", "HR", SAP));
  r->register_member(Member(SELLER, "Seller d.o.o.", "HR", SAP));
  return r;
}

std::shared_ptr<const adapters::ErpAdapter> sap() {
  return std::make_shared<adapters::ErpAdapter>(adapters::adapter_for(SAP));
}

// Without an amount the currency is left unset as well, so passing nullopt gives a document with
// no money at all, as delivery() needs. number becomes the document's own number, which is not
// always the originator's.
Json native(const std::string& kind, const std::string& number, std::optional<std::string> amount = "1250.00",
            std::vector<testbed::NativeLine> lines = {}) {
  testbed::NativeFacts f;
  f.company_code = "C001";
  f.document_no = number;
  f.doc_date = "2026-07-20";
  if (amount) {
    f.amount = amount;
    f.currency = "EUR";
  }
  f.lines = std::move(lines);
  return testbed::native_document(SAP, kind, f);
}

Json delivery(const std::string& number, const std::string& qty = "100") {
  return native("DELIVERY_NOTE", number, std::nullopt, {{"SKU-1", qty, "EA"}});
}

// A sink whose answer the test switches, remembering every snapshot it was
// offered and whether it was released.
class SwitchSink : public OutboxSink {
 public:
  // Refused offers are remembered too, so a test can tell a snapshot that was never offered from
  // one that was turned down. Refusal is the return value; being noexcept, send must not let an
  // exception out.
  bool send(const Snapshot& s) noexcept override {
    offered.push_back(s);
    if (accept) {
      accepted.push_back(s);
    }
    return accept;
  }
  bool offers_release() const override { return true; }
  // Counted, not just flagged, so that a test can see a sink released exactly once, on a failed
  // open as well as on a repeated close.
  void release() override { ++released; }

  bool accept = true;
  std::vector<Snapshot> offered;
  std::vector<Snapshot> accepted;
  int released = 0;
};

// A sink with its own custody of snapshots, as a frame queue would keep.
class StatefulSink : public SwitchSink {
 public:
  // Announces two optional abilities: taking a path to keep state at, and answering whether a
  // snapshot is held. The test fills held by hand and send() does not, so an accepted snapshot can
  // still be missing here.
  bool offers_bind_state() const override { return true; }
  void bind_state(const std::string& path) override { bound = path; }
  bool offers_has_snapshot() const override { return true; }
  bool has_snapshot(const std::string& hash) override { return held.count(hash) > 0; }

  std::string bound;
  std::set<std::string> held;
};

// Runs fn and returns a copy of the E it throws, so the caller can check its code and text.
// Another standard exception is reported and passed on; no exception at all is reported and then
// turned into a runtime_error, since there is no E to return. Both of these end the test.
template <typename E, typename Fn>
E expect_throw(Fn&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
    throw;
  }
  ADD_FAILURE() << "expected an error";
  throw std::runtime_error("no error");
}

// Each edge gets its own registry and adapter, so a buyer and a seller in one test agree through
// equal contents and not through shared objects. Default options give an edge with no book file.
std::unique_ptr<ZELedge> edge_of(const std::string& member, EdgeOptions options = {}) {
  return std::make_unique<ZELedge>(member, network(), sap(), std::move(options));
}

TEST(EdgeMembership, RefusesNonMembersBeforeAnythingIsRecorded) {
  auto e = expect_throw<MembershipError>([] { edge_of(STRANGER); });
  EXPECT_EQ(e.code(), "REFUSED_NOT_A_MEMBER");
  EXPECT_EQ(std::string(e.what()),
            STRANGER + " is not a registered member \xe2\x80\x94 ZELedge works only inside the closed network");

  auto edge = edge_of(BUYER);
  auto r = expect_throw<MembershipError>([&] { edge->open_relation("HS-1", STRANGER, "BUYER"); });
  EXPECT_EQ(r.code(), "REFUSED_NOT_A_MEMBER");
  EXPECT_EQ(edge->book().height(), 0);

  // A hand-made relation naming a non-member is refused in record too.
  Relation forged{grammar::relation_ref("HS-1", BUYER, STRANGER), "HS-1", STRANGER, "BUYER"};
  // open_relation would have refused this counterparty, so the relation is built by hand with a
  // correctly computed ref; record() has to check membership again by itself.
  expect_throw<MembershipError>([&] { edge->record(native("PURCHASE_ORDER", "PO-1"), forged); });
  EXPECT_EQ(edge->book().height(), 0);
}

TEST(EdgeRelation, BothSidesComputeTheSameReferenceAndNothingIsStored) {
  auto buyer = edge_of(BUYER);
  auto seller = edge_of(SELLER);
  Relation b = buyer->open_relation("HS-2026-001", SELLER, "BUYER");
  Relation s = seller->open_relation("HS-2026-001", BUYER, "SELLER");
  // The buyer names SELLER and the seller names BUYER, yet the refs are equal: the two sides agree
  // on the reference without exchanging anything.
  EXPECT_EQ(b.ref, s.ref);
  EXPECT_EQ(b.ref, grammar::relation_ref("HS-2026-001", BUYER, SELLER));
  EXPECT_EQ(b, buyer->open_relation("HS-2026-001", SELLER, "BUYER"));
  EXPECT_EQ(b.contract_no, "HS-2026-001");
  EXPECT_EQ(b.counterparty_id, SELLER);
  EXPECT_EQ(buyer->book().height(), 0);
}

TEST(EdgeRecord, CompletesTheDraftWithWhoTradesWithWhom) {
  auto edge = edge_of(BUYER);
  Relation rel = edge->open_relation("HS-1", SELLER, "BUYER");
  RecordOptions opts;
  Json their_ref = {
      {"system", "ORACLE-FUSION"}, {"company_code", "S1"}, {"document_no", "SO-77"}, {"fiscal_year", "2026"}};
  // opts holds a pointer, so their_ref has to outlive each record() call that uses opts, including
  // the retries further down.
  opts.counterparty_doc_ref = &their_ref;
  opts.fulfills_event = "";  // empty options are left out
  Entry e = edge->record(native("PURCHASE_ORDER", "PO-1"), rel, opts);
  const Json& r = *e.record;
  EXPECT_EQ(r["member_id"], BUYER);
  EXPECT_EQ(r["counterparty_id"], SELLER);
  EXPECT_EQ(r["role"], "BUYER");
  EXPECT_EQ(r["relation_ref"], rel.ref);
  EXPECT_EQ(r["record_schema"], "VIZAVAVO_RECORD_V1");
  EXPECT_EQ(r["originator_doc_no"], "PO-1");
  EXPECT_EQ(canonical_bytes(r["counterparty_doc_ref"]), canonical_bytes(their_ref));
  Json nothing = Json::object();
  RecordOptions empty_ref;
  // An empty object counts as no reference, and the key is left out of the record. PO-0 is an
  // event of its own, which is why the book height is 2 at the end.
  empty_ref.counterparty_doc_ref = &nothing;
  EXPECT_FALSE(edge->record(native("PURCHASE_ORDER", "PO-0"), rel, empty_ref).record->contains("counterparty_doc_ref"));
  EXPECT_FALSE(r.contains("fulfills_event"));
  EXPECT_EQ(r["amount"], "1250.00");
  EXPECT_EQ(e.event_key, grammar::event_key(rel.ref, "PURCHASE_ORDER", "PO-1"));
  EXPECT_EQ(edge->event_key_for(e), e.event_key);

  // A retry returns the first entry; a differing record of the event is a
  // duplicate document and leaves the book as it was.
  Entry again = edge->record(native("PURCHASE_ORDER", "PO-1"), rel, opts);
  EXPECT_EQ(again.entry_hash, e.entry_hash);
  // The event key is made from relation, kind and number but not from the amount, so 999.00 meets
  // the event already held with 1250.00 and is refused.
  auto dup = expect_throw<BookError>([&] { edge->record(native("PURCHASE_ORDER", "PO-1", "999.00"), rel, opts); });
  EXPECT_EQ(dup.code(), "REFUSED_EVENT_ALREADY_RECORDED");
  EXPECT_EQ(edge->book().height(), 2);
}

TEST(EdgeRecord, TheCounterpartysDocumentNeedsTheOriginatorsNumber) {
  auto edge = edge_of(BUYER);
  Relation rel = edge->open_relation("HS-1", SELLER, "BUYER");
  auto e = expect_throw<GrammarError>([&] { edge->record(delivery("WE-OWN-5"), rel); });
  EXPECT_EQ(e.code(), "REFUSED_MISSING_FIELD");
  EXPECT_EQ(std::string(e.what()),
            "DELIVERY_NOTE is written by the SELLER; this company is the BUYER, so the originator's document number "
            "must be supplied \xe2\x80\x94 it is what pairs the two records");
  RecordOptions empty;
  // An empty number is treated as a missing one, not as a number to pair on.
  empty.originator_doc_no = "";
  expect_throw<GrammarError>([&] { edge->record(delivery("WE-OWN-5"), rel, empty); });
  EXPECT_EQ(edge->book().height(), 0);

  RecordOptions opts;
  opts.originator_doc_no = "LF-9";
  // Two numbers are kept: LF-9, the seller's, is the one that pairs, while WE-OWN-5 stays in
  // own_doc_ref as the buyer's own.
  Entry entry = edge->record(delivery("WE-OWN-5"), rel, opts);
  EXPECT_EQ((*entry.record)["originator_doc_no"], "LF-9");
  EXPECT_EQ((*entry.record)["own_doc_ref"]["document_no"], "WE-OWN-5");

  // The seller's own number pairs with what the buyer supplied.
  auto seller = edge_of(SELLER);
  // The seller writes delivery notes itself, so its own number is the originator's and no option
  // is needed.
  Entry theirs = seller->record(delivery("LF-9"), seller->open_relation("HS-1", BUYER, "SELLER"));
  EXPECT_EQ(theirs.event_key, entry.event_key);
}

TEST(EdgeRecord, GrammarRefusalsPassThroughAndWriteNothing) {
  TempDir dir;
  EdgeOptions o;
  o.book_path = dir.file("book.jsonl");
  auto edge = edge_of(BUYER, o);
  Relation rel = edge->open_relation("HS-1", SELLER, "BUYER");
  // An invoice needs money; the draft of one without it is refused.
  auto e = expect_throw<GrammarError>([&] { edge->record(native("PAYMENT", "KZ-1", std::nullopt), rel); });
  EXPECT_FALSE(e.code().empty());
  EXPECT_EQ(edge->book().height(), 0);
  // The open may have created the book file, but it must hold no bytes.
  EXPECT_FALSE(platform::file_exists(dir.file("book.jsonl")) && platform::file_size(dir.file("book.jsonl")) > 0);
}

TEST(EdgeSeal, SilenceIsFreeAndSnapshotsChain) {
  auto sink = std::make_shared<NullSink>();
  EdgeOptions o;
  o.sink = sink;
  auto edge = edge_of(BUYER, o);
  Relation rel = edge->open_relation("HS-1", SELLER, "BUYER");
  EXPECT_FALSE(edge->seal("2026-07").has_value());
  EXPECT_TRUE(sink->sent().empty());

  edge->record(native("PURCHASE_ORDER", "PO-1"), rel);
  edge->record(native("PURCHASE_ORDER", "PO-2"), rel);
  auto first = edge->seal("2026-07-01");
  ASSERT_TRUE(first);
  EXPECT_FALSE(edge->seal("2026-07-01").has_value());  // nothing new

  edge->record(native("PURCHASE_ORDER", "PO-3"), rel);
  auto second = edge->seal("2026-07-02");
  for (int i = 4; i <= 6; ++i) {
    edge->record(native("PURCHASE_ORDER", "PO-" + std::to_string(i)), rel);
  }
  auto third = edge->seal("2026-07-03");
  ASSERT_TRUE(second && third);

  std::vector<Snapshot> chain = edge->sealed();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain, sink->sent());
  std::string prev(snapshot::SNAPSHOT_GENESIS);
  std::int64_t from = 0;
  // Each snapshot must name the hash of the one before it and start one past its last record. The
  // seals of 2, 1 and 3 records cover 0 to 1, 2 to 2 and 3 to 5, so from ends at 6, the book's
  // height. The two seals that found nothing new leave no gap in seq.
  for (std::size_t k = 0; k < chain.size(); ++k) {
    EXPECT_EQ(chain[k].seq, static_cast<std::int64_t>(k));
    EXPECT_EQ(chain[k].prev_snapshot, prev);
    EXPECT_EQ(chain[k].from_seq, from);
    EXPECT_EQ(chain[k].record_count, chain[k].to_seq - chain[k].from_seq + 1);
    EXPECT_EQ(chain[k].member_id, BUYER);
    prev = chain[k].snapshot_hash();
    from = chain[k].to_seq + 1;
  }
  EXPECT_EQ(chain[0].record_count, 2);
  EXPECT_EQ(chain[1].record_count, 1);
  EXPECT_EQ(chain[2].record_count, 3);
  EXPECT_EQ(chain[2].period, "2026-07-03");
  EXPECT_EQ(from, edge->book().height());
  EXPECT_EQ(edge->retry_snapshots(), 0);  // no custody, no retry
}

TEST(EdgeSeal, ARefusingSinkLeavesSnapshotsPendingUntilItRecovers) {
  TempDir dir;
  auto sink = std::make_shared<SwitchSink>();
  sink->accept = false;
  EdgeOptions o;
  o.book_path = dir.file("book.jsonl");
  o.sink = sink;
  std::vector<Snapshot> made;
  {
    auto edge = edge_of(SELLER, o);
    Relation rel = edge->open_relation("HS-1", BUYER, "SELLER");
    edge->record(native("INVOICE", "RE-1"), rel);
    auto s0 = edge->seal("2026-07");
    ASSERT_TRUE(s0);  // returned whatever the sink answered
    // The return value is the number still pending after the attempt, not the number sent.
    EXPECT_EQ(edge->retry_snapshots(), 1);
    edge->record(native("INVOICE", "RE-2"), rel);
    auto s1 = edge->seal("2026-08");
    ASSERT_TRUE(s1);
    made = {*s0, *s1};
    EXPECT_EQ(edge->pending(), made);
    EXPECT_EQ(edge->sealed(), made);  // sealed, even though not handed off
    EXPECT_TRUE(sink->accepted.empty());
    edge->close();
    EXPECT_EQ(sink->released, 1);
  }
  // Pending survives a restart; the recovered sink gets each exactly once,
  // in saved order.
  sink->accept = true;
  {
    auto edge = edge_of(SELLER, o);
    EXPECT_EQ(edge->pending(), made);
    EXPECT_EQ(edge->retry_snapshots(), 0);
    EXPECT_EQ(sink->accepted, made);
    // A delivered snapshot is no longer pending, so a further retry does not send it again and
    // accepted stays at two.
    EXPECT_EQ(edge->retry_snapshots(), 0);
    EXPECT_EQ(sink->accepted.size(), 2u);
  }
  {
    // The third open shows that the handoff itself was stored: nothing is pending, yet both
    // snapshots still belong to the sealed history.
    auto edge = edge_of(SELLER, o);
    EXPECT_TRUE(edge->pending().empty());
    EXPECT_EQ(edge->sealed(), made);
  }
}

TEST(EdgeSeal, RetryStopsAtTheFirstRefusalAndKeepsOrder) {
  TempDir dir;
  // Accepts only its first offer of each run; the test re-arms it.
  class OnceSink : public OutboxSink {
   public:
    bool send(const Snapshot& s) noexcept override {
      // The budget starts at 0, so nothing gets through while the test seals and the three
      // snapshots pile up.
      if (budget <= 0) {
        return false;
      }
      --budget;
      got.push_back(s.seq);
      return true;
    }
    int budget = 0;
    std::vector<std::int64_t> got;
  };
  auto sink = std::make_shared<OnceSink>();
  EdgeOptions o;
  o.book_path = dir.file("book.jsonl");
  o.sink = sink;
  auto edge = edge_of(SELLER, o);
  Relation rel = edge->open_relation("HS-1", BUYER, "SELLER");
  for (int i = 0; i < 3; ++i) {
    edge->record(native("INVOICE", "RE-" + std::to_string(i)), rel);
    edge->seal("p" + std::to_string(i));
  }
  EXPECT_EQ(edge->retry_snapshots(), 3);
  // With room for one, seq 0 goes out, seq 1 is refused and the retry stops, leaving two. Going on
  // to seq 2 could leave the receiver with a gap in the chain.
  sink->budget = 1;
  EXPECT_EQ(edge->retry_snapshots(), 2);
  sink->budget = 5;
  EXPECT_EQ(edge->retry_snapshots(), 0);
  EXPECT_EQ(sink->got, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(EdgeOpen, AnExistingBookNeedsItsSnapshotsOrAnExplicitChoice) {
  TempDir dir;
  const std::string book = dir.file("book.jsonl");
  {
    // Writes the book directly, with no edge on that path, so records exist but no custody file
    // does. The in-memory edge just supplies a complete record to append.
    Book b(SELLER, book);
    auto edge = edge_of(SELLER);
    Relation rel = edge->open_relation("HS-1", BUYER, "SELLER");
    edge->record(native("INVOICE", "RE-1"), rel);
    b.append(*edge->book().entries().front().record);
  }
  auto sink = std::make_shared<SwitchSink>();
  EdgeOptions o;
  o.book_path = book;
  o.sink = sink;
  // A failing open still has to release the sink it was given, and must leave no custody file
  // behind, which would change what the next open finds.
  auto e = expect_throw<StateError>([&] { edge_of(SELLER, o); });
  EXPECT_EQ(std::string(e.what()), EDGE_BOOK_NEEDS_SNAPSHOTS);
  EXPECT_EQ(sink->released, 1);
  EXPECT_FALSE(platform::file_exists(custody_path(book)));

  // The caller states that this book was never sealed, so the first seal starts at record 0.
  o.unsealed_book = true;
  auto edge = edge_of(SELLER, o);
  auto s = edge->seal("2026-07");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->from_seq, 0);
  EXPECT_EQ(s->to_seq, 0);
  EXPECT_EQ(sink->accepted.size(), 1u);
}

TEST(EdgeOpen, AnUnfinishedCustodyNeedsAnImport) {
  TempDir dir;
  const std::string book = dir.file("book.jsonl");
  {
    auto edge = edge_of(SELLER);
    Relation rel = edge->open_relation("HS-1", BUYER, "SELLER");
    edge->record(native("INVOICE", "RE-1"), rel);
    Book b(SELLER, book);
    b.append(*edge->book().entries().front().record);
    // The custody file exists but is not ready, so its empty history cannot be taken to mean that
    // nothing was sealed. The explicit close frees its lock before the edge opens it.
    SnapshotCustody never_ready(custody_path(book), SELLER);  // opened, never marked ready
    never_ready.close();
  }
  auto sink = std::make_shared<SwitchSink>();
  EdgeOptions o;
  o.book_path = book;
  o.sink = sink;
  auto e = expect_throw<StateError>([&] { edge_of(SELLER, o); });
  EXPECT_EQ(std::string(e.what()), EDGE_UNFINISHED_CUSTODY);
  EXPECT_EQ(sink->released, 1);
  // The failed open closed the custody: its lock is free again.
  SnapshotCustody reopened(custody_path(book), SELLER);
  EXPECT_FALSE(reopened.ready());
}

TEST(EdgeOpen, ImportWithoutABookFileIsRefused) {
  EdgeOptions o;
  // The file need not exist for this test: the error is about the missing book_path, not about the
  // import file.
  o.snapshot_import_path = "/nonexistent/history.jsonl";
  auto e = expect_throw<InvalidValueError>([&] { edge_of(SELLER, o); });
  EXPECT_EQ(std::string(e.what()), "snapshot_import_path needs a book_path");
}

TEST(EdgeOpen, FileSinkHistoryImportsBackIntoTheSameChain) {
  TempDir dir;
  const std::string book = dir.file("book.jsonl");
  const std::string history = dir.file("out/history.jsonl");
  std::vector<Snapshot> chain;
  {
    EdgeOptions o;
    o.book_path = book;
    o.sink = std::make_shared<FileSink>(history);
    auto edge = edge_of(SELLER, o);
    Relation rel = edge->open_relation("HS-1", BUYER, "SELLER");
    for (int i = 0; i < 3; ++i) {
      edge->record(native("INVOICE", "RE-" + std::to_string(i)), rel);
      edge->seal("2026-0" + std::to_string(i + 1));
    }
    // This fourth record is in the book but not in the history, so after the import it must still
    // be waiting for a seal.
    edge->record(native("INVOICE", "RE-unsealed"), rel);
    chain = edge->sealed();
  }
  // The custody is lost; the file sink's history brings the seals back.
  platform::remove_file(custody_path(book));
  // The SQLite side files go too: a leftover -wal belongs to the deleted database and must not
  // meet a new one at the same path.
  platform::remove_file(custody_path(book) + "-wal");
  platform::remove_file(custody_path(book) + "-shm");
  auto sink = std::make_shared<SwitchSink>();
  EdgeOptions o;
  o.book_path = book;
  o.sink = sink;
  o.snapshot_import_path = history;
  auto edge = edge_of(SELLER, o);
  EXPECT_EQ(edge->sealed(), chain);
  EXPECT_TRUE(edge->pending().empty());
  EXPECT_EQ(edge->retry_snapshots(), 0);
  EXPECT_TRUE(sink->offered.empty());  // history is never sent again
  auto next = edge->seal("2026-04");
  ASSERT_TRUE(next);
  // The three imported seals hold one record each, 0 to 2, so the new one has seq 3, starts at
  // record 3 and links to the last imported hash.
  EXPECT_EQ(next->seq, 3);
  EXPECT_EQ(next->prev_snapshot, chain.back().snapshot_hash());
  EXPECT_EQ(next->from_seq, 3);
  EXPECT_EQ(sink->accepted.size(), 1u);
}

TEST(EdgeOpen, AStatefulSinkIsBoundAndMustHoldEveryHandoff) {
  TempDir dir;
  const std::string book = dir.file("book.jsonl");
  auto sink = std::make_shared<StatefulSink>();
  EdgeOptions o;
  o.book_path = book;
  o.sink = sink;
  std::string hash;
  {
    auto edge = edge_of(SELLER, o);
    EXPECT_EQ(sink->bound, book + ".frames.sqlite");
    Relation rel = edge->open_relation("HS-1", BUYER, "SELLER");
    edge->record(native("INVOICE", "RE-1"), rel);
    hash = edge->seal("2026-07")->snapshot_hash();
  }
  // The sink accepted the snapshot during seal(), but held is empty until this line. On reopening,
  // the edge checks that the sink has what was handed off.
  sink->held.insert(hash);
  EXPECT_NO_THROW(edge_of(SELLER, o));

  // This sink lacks a snapshot that the custody lists as handed off, so the open is refused. The
  // open also has to undo itself: it releases the sink and frees the custody lock, without which
  // the last open below would fail.
  auto forgetful = std::make_shared<StatefulSink>();
  o.sink = forgetful;
  auto e = expect_throw<StateError>([&] { edge_of(SELLER, o); });
  EXPECT_EQ(std::string(e.what()), EDGE_HANDOFF_WITHOUT_FRAMES);
  EXPECT_EQ(forgetful->released, 1);
  SnapshotCustody reopened(custody_path(book), SELLER);  // the lock was given back
  EXPECT_TRUE(reopened.ready());
}

TEST(EdgeDisclose, OnlySealedEventsCanBeDisclosed) {
  auto edge = edge_of(SELLER);
  Relation rel = edge->open_relation("HS-1", BUYER, "SELLER");
  Entry e = edge->record(native("INVOICE", "RE-1"), rel);
  // Recorded but not yet sealed, so there is no root to prove against and the key is treated like
  // an unknown one. The message shows the key's first 16 characters.
  auto nf = expect_throw<NotFoundError>([&] { edge->disclose(e.event_key); });
  EXPECT_EQ(std::string(nf.what()), "event " + e.event_key.substr(0, 16) +
                                        "\xe2\x80\xa6 is not in any sealed snapshot \xe2\x80\x94 either it was never "
                                        "recorded here, or the period holding it has not been sealed yet");
  EXPECT_STREQ(nf.kind(), "NotFoundError");
  expect_throw<NotFoundError>([&] { edge->disclose(std::string(64, 'a')); });
  edge->seal("2026-07");
  Entry later = edge->record(native("INVOICE", "RE-2"), rel);
  EXPECT_TRUE(edge->disclose(e.event_key).verify());
  expect_throw<NotFoundError>([&] { edge->disclose(later.event_key); });
  // A key of many-byte characters is cut by characters, not bytes.
  auto wide = expect_throw<NotFoundError>([&] { edge->disclose(std::string(20, 'x') + "\xc3\xa9"); });
  // The six bytes of "event " and 16 x's make 22, so byte 23 is the first byte of the ellipsis.
  EXPECT_EQ(std::string(wide.what()).substr(0, 23), "event xxxxxxxxxxxxxxxx\xe2");
}

TEST(EdgeDisclose, EveryRecordOfEverySnapshotVerifiesAndTamperingFails) {
  TempDir dir;
  EdgeOptions o;
  o.book_path = dir.file("book.jsonl");
  o.spool = true;
  auto edge = edge_of(SELLER, o);
  Relation rel = edge->open_relation("HS-1", BUYER, "SELLER");
  std::vector<Entry> entries;
  // Periods of 1, 2, 5 and 7 records: odd carries, single leaves.
  for (int size : {1, 2, 5, 7}) {
    for (int i = 0; i < size; ++i) {
      entries.push_back(edge->record(native("INVOICE", "RE-" + std::to_string(entries.size())), rel));
    }
    edge->seal("p" + std::to_string(size));
  }
  for (const auto& e : entries) {
    Disclosure d = edge->disclose(e.event_key);
    ASSERT_TRUE(d.verify()) << e.seq;
    EXPECT_EQ(d.record_hash, e.record_hash);
    EXPECT_EQ(canonical_bytes(*d.record), canonical_bytes(*e.record));
    EXPECT_LE(d.snapshot.from_seq, e.seq);
    EXPECT_GE(d.snapshot.to_seq, e.seq);
    // 32 bytes for the record hash and 32 for each step, so a path of three steps comes to 128.
    EXPECT_EQ(d.bytes(), 32 + 32 * static_cast<std::int64_t>(d.path.size()));
    // Round trip through the wire form.
    EXPECT_TRUE(Disclosure::from_json(d.to_json()).verify());
  }
  Disclosure d = edge->disclose(entries[9].event_key);  // in the period of 7
  // Entries 0 to 7 fill the periods of 1, 2 and 5, so entry 9 is index 1 of the last one. Its
  // seven leaves reduce to 4, then 2, then 1 node, hence three steps.
  ASSERT_EQ(d.path.size(), 3u);

  // Any member of the record changed.
  for (const auto& [key, value] : d.record->items()) {
    // The record is shared and const, so a changed copy replaces the pointer in t while d stays
    // intact for the next round. A string gets one more character; a value of another type becomes
    // the string x.
    Json changed = *d.record;
    changed[key] = value.is_string() ? Json(value.get<std::string>() + "x") : Json("x");
    Disclosure t = d;
    t.record = std::make_shared<const Json>(changed);
    EXPECT_FALSE(t.verify()) << key;
  }
  // Any hex digit of the record hash, a step or the root changed.
  auto flip = [](std::string s, std::size_t i) {
    // This is a change for each digit and leaves valid hex: 0 becomes 1 and the others become 0.
    // verify() therefore answers false, where a non-hex character would make it throw.
    s[i] = s[i] == '0' ? '1' : '0';
    return s;
  };
  for (std::size_t i = 0; i < 64; ++i) {
    Disclosure t = d;
    t.record_hash = flip(t.record_hash, i);
    EXPECT_FALSE(t.verify());
    t = d;
    t.snapshot.root = flip(t.snapshot.root, i);
    EXPECT_FALSE(t.verify());
    for (std::size_t k = 0; k < d.path.size(); ++k) {
      t = d;
      t.path[k].hash = flip(t.path[k].hash, i);
      EXPECT_FALSE(t.verify());
    }
  }
  for (std::size_t k = 0; k < d.path.size(); ++k) {
    Disclosure t = d;
    // The side is part of the proof: hashing the same two values in the other order gives another
    // parent.
    t.path[k].side = t.path[k].side == "L" ? "R" : "L";
    EXPECT_FALSE(t.verify());
  }
  Disclosure dropped = d;
  // One step short, the computation ends at a node below the root.
  dropped.path.pop_back();
  EXPECT_FALSE(dropped.verify());

  // Malformed hashes are errors, not answers.
  Disclosure bad = d;
  // Three forms of malformed text follow: short and not hex, full length but not hex, and hex of
  // the wrong length.
  bad.record_hash = "zz";
  EXPECT_THROW(bad.verify(), InvalidValueError);
  bad = d;
  bad.path[0].hash = std::string(64, 'g');
  EXPECT_THROW(bad.verify(), InvalidValueError);
  bad = d;
  bad.snapshot.root = "abc";
  EXPECT_THROW(bad.verify(), InvalidValueError);
}

// The disclosure file the independent verifier reads: the wire form plus
// the snapshot hash the recipient compares with what it was sent.
std::string disclosure_file(const Disclosure& d) {
  Json out = d.to_json();
  out["snapshot_hash"] = d.snapshot.snapshot_hash();
  // Text outside ASCII is written as UTF-8 and not as escapes; the second period label in the next
  // test depends on that.
  return dumps(out, DumpOptions{.ensure_ascii = false});
}

testsupport::RunResult verify_in_python(const TempDir& dir, const std::string& mode, const std::string& text,
                                        const std::string& book = "") {
  const std::string path = dir.file("disclosure.json");
  // The temporary stream is closed at the end of this statement, so python3 finds the whole text.
  // Each call overwrites the same file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::string cmd = "python3 " + std::string(ZELEDGE_SOURCE_DIR) + "/tests/zeledge/verify_book.py " + mode + " " +
                    (book.empty() ? "" : book + " ") + path;
  return testsupport::run(cmd, "");
}

TEST(EdgeDisclose, TheIndependentVerifierAcceptsItAndCatchesAChangedByteAnywhere) {
  TempDir dir;
  EdgeOptions o;
  o.book_path = dir.file("book.jsonl");
  auto edge = edge_of(SELLER, o);
  Relation rel = edge->open_relation("HS-1", BUYER, "SELLER");
  std::vector<Entry> entries;
  for (int i = 0; i < 3; ++i) {
    entries.push_back(edge->record(native("INVOICE", "RE-" + std::to_string(i)), rel));
  }
  edge->seal("2026-06");
  for (int i = 3; i < 9; ++i) {
    entries.push_back(edge->record(native("INVOICE", "RE-" + std::to_string(i)), rel));
  }
  edge->seal("2026-07 \xc4\x8d");  // a period label outside ASCII rides along as UTF-8

  for (std::size_t i : {0u, 3u, 8u}) {
    Disclosure d = edge->disclose(entries[i].event_key);
    auto ok = verify_in_python(dir, "disclosure", disclosure_file(d));
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_EQ(ok.out, "OK disclosure\n");
    auto seal = verify_in_python(dir, "seal", disclosure_file(d), o.book_path.value());
    EXPECT_EQ(seal.status, 0) << seal.out << seal.err;
  }

  Disclosure d = edge->disclose(entries[4].event_key);  // index 1 of a period of 6
  // Six leaves reduce to 3, 2 and 1 nodes. Index 1 is joined with its neighbour, then the next
  // pair, then the carried pair: three steps.
  ASSERT_EQ(d.path.size(), 3u);
  auto change = [](std::string s, std::size_t i) {
    s[i] = s[i] == '0' ? '1' : '0';
    return s;
  };
  std::vector<std::pair<std::string, Disclosure>> altered;
  // Each python3 start costs a fifth of a second here, so the verifier sees
  // one change per part; the in-process tamper test covers every byte.
  for (const char* key : {"amount", "originator_doc_no", "relation_ref"}) {
    {
      const Json& value = (*d.record)[key];
      Json r = *d.record;
      std::string v = value.get<std::string>();
      // Flips the lowest bit of the middle character. In 1250.00 that is index 3, so the amount
      // becomes 1251.00 and the value is still plain text.
      v[v.size() / 2] ^= 1;
      r[key] = v;
      Disclosure t = d;
      t.record = std::make_shared<const Json>(r);
      altered.emplace_back(std::string("record.") + key, t);
    }
  }
  for (std::size_t k = 0; k < d.path.size(); ++k) {
    // Gives digits 0, 20 and 40 for steps 0, 1 and 2, so each step is hit at a different place.
    for (std::size_t i : {k * 20}) {
      Disclosure t = d;
      t.path[k].hash = change(t.path[k].hash, i);
      altered.emplace_back("path " + std::to_string(k) + " digit " + std::to_string(i), t);
    }
  }
  for (std::size_t i : {40u}) {
    Disclosure t = d;
    // disclosure_file computes the snapshot hash from the altered snapshot, so that hash fits the
    // new root and the mismatch with the path has to expose the change.
    t.snapshot.root = change(t.snapshot.root, i);  // with a matching snapshot hash
    altered.emplace_back("root digit " + std::to_string(i), t);
  }
  for (const auto& [what, t] : altered) {
    EXPECT_FALSE(t.verify()) << what;
    auto r = verify_in_python(dir, "disclosure", disclosure_file(t));
    EXPECT_NE(r.status, 0) << what;
    // rfind at position 0 tests for a prefix. Checking the output separates a verdict from a
    // script that failed to start, which would exit non-zero too.
    EXPECT_EQ(r.out.rfind("BROKEN ", 0), 0u) << what << ": " << r.out << r.err;
  }
}

TEST(EdgeDisclose, SurvivesAReopenOfASpooledBook) {
  TempDir dir;
  EdgeOptions o;
  o.book_path = dir.file("book.jsonl");
  o.spool = true;
  std::vector<std::string> keys;
  {
    auto edge = edge_of(BUYER, o);
    Relation rel = edge->open_relation("HS-1", SELLER, "BUYER");
    for (int i = 0; i < 4; ++i) {
      keys.push_back(edge->record(native("PURCHASE_ORDER", "PO-" + std::to_string(i)), rel).event_key);
    }
    edge->seal("2026-07");
  }
  // The first edge ended with its scope, so the keys are now looked up from the files alone.
  auto edge = edge_of(BUYER, o);
  for (const auto& k : keys) {
    EXPECT_TRUE(edge->disclose(k).verify());
  }
  EXPECT_EQ(edge->records().size(), 4u);
}

TEST(EdgeRead, RecordsFilterByRelationAndReviewUsesTheEdgeAsSideA) {
  auto buyer = edge_of(BUYER);
  auto seller = edge_of(SELLER);
  Relation b1 = buyer->open_relation("HS-1", SELLER, "BUYER");
  Relation b2 = buyer->open_relation("HS-2", SELLER, "BUYER");
  Relation s1 = seller->open_relation("HS-1", BUYER, "SELLER");
  buyer->record(native("PURCHASE_ORDER", "PO-1"), b1);
  buyer->record(native("PURCHASE_ORDER", "PO-2"), b2);
  RecordOptions from_buyer;
  // A purchase order is the buyer's document and an invoice the seller's, so the receiving side
  // supplies the originator's number each time. This makes the event keys of the two books meet.
  from_buyer.originator_doc_no = "PO-1";
  seller->record(native("PURCHASE_ORDER", "PO-1"), s1, from_buyer);
  RecordOptions from_seller;
  from_seller.originator_doc_no = "RE-1";
  buyer->record(native("INVOICE", "RE-1", "1250.00"), b1, from_seller);
  seller->record(native("INVOICE", "RE-1", "1300.00"), s1);

  EXPECT_EQ(buyer->records().size(), 3u);
  auto only = buyer->records(b1);
  ASSERT_EQ(only.size(), 2u);
  for (const auto& r : only) {
    EXPECT_EQ(r["relation_ref"], b1.ref);
  }
  EXPECT_TRUE(buyer->records(std::optional<std::string>(std::string(64, 'f'))).empty());

  matching::Report report = buyer->review_against(seller->records(s1), b1);
  EXPECT_EQ(report.relation_ref, b1.ref);
  EXPECT_FALSE(report.agreed());
  std::vector<matching::Finding> differs;
  // Other kinds of disagreement are passed over here; the one DIFFERS finding is the invoice,
  // 1250.00 against 1300.00.
  for (const auto& f : report.disagreements()) {
    if (f.status == "DIFFERS") {
      differs.push_back(f);
    }
  }
  ASSERT_EQ(differs.size(), 1u);
  EXPECT_EQ(differs[0].doc_kind, "INVOICE");
  EXPECT_EQ(differs[0].fields, std::vector<std::string>{"amount"});
  // Side A is this edge: review with the sides given by hand agrees.
  EXPECT_EQ(report.text(), matching::review(buyer->records(b1), seller->records(s1)).text());
}

TEST(EdgeClose, ReleasesEverythingOnceAndChangesNothing) {
  TempDir dir;
  auto sink = std::make_shared<SwitchSink>();
  EdgeOptions o;
  o.book_path = dir.file("book.jsonl");
  o.sink = sink;
  auto edge = edge_of(SELLER, o);
  Relation rel = edge->open_relation("HS-1", BUYER, "SELLER");
  edge->record(native("INVOICE", "RE-1"), rel);
  edge->close();
  edge->close();
  EXPECT_EQ(sink->released, 1);
  // close() neither seals nor sends the waiting record; it stays in the book and is still unsealed
  // on the next open.
  EXPECT_TRUE(sink->offered.empty());
  EXPECT_ANY_THROW(edge->record(native("INVOICE", "RE-2"), rel));
  EXPECT_ANY_THROW(edge->seal("2026-07"));
  edge.reset();
  // Reopening finds the one record unsealed and the custody ready.
  auto again = edge_of(SELLER, o);
  EXPECT_EQ(again->book().height(), 1);
  EXPECT_TRUE(again->sealed().empty());
}

// The cheap views of the sealed history agree with the full copy, for an
// edge in memory (no custody) and for a spooled edge with custody, also
// after a reopen.
TEST(EdgeSeal, CountLastAndHoldingAgreeWithTheSealedHistory) {
  TempDir dir;
  EdgeOptions spooled;
  spooled.book_path = dir.file("book.jsonl");
  spooled.spool = true;
  auto check = [](ZELedge& edge) {
    std::vector<Snapshot> all = edge.sealed();
    EXPECT_EQ(edge.sealed_count(), static_cast<std::int64_t>(all.size()));
    if (all.empty()) {
      EXPECT_FALSE(edge.last_sealed().has_value());
    } else {
      EXPECT_EQ(edge.last_sealed(), all.back());
    }
    // Starts before the first record and ends one past the last, so a number out of range on
    // either side must give no snapshot.
    for (std::int64_t seq = -1; seq <= edge.book().height(); ++seq) {
      std::optional<Snapshot> expected;
      for (const Snapshot& s : all) {
        if (s.from_seq <= seq && seq <= s.to_seq) {
          expected = s;
        }
      }
      EXPECT_EQ(edge.sealed_holding(seq), expected) << "seq " << seq;
    }
  };
  for (const EdgeOptions& o : {EdgeOptions{}, spooled}) {
    {
      auto edge = edge_of(BUYER, o);
      Relation rel = edge->open_relation("HS-1", SELLER, "BUYER");
      check(*edge);
      int n = 0;
      // The seals cover records 0 to 1, 2 to 2 and 3 to 5. The seventh record, seq 6, is added
      // after them and so must be held by none.
      for (int run : {2, 1, 3}) {
        for (int i = 0; i < run; ++i) {
          edge->record(native("PURCHASE_ORDER", "PO-" + std::to_string(n++)), rel);
        }
        ASSERT_TRUE(edge->seal("2026-07-" + std::to_string(n)));
        check(*edge);
      }
      edge->record(native("PURCHASE_ORDER", "PO-" + std::to_string(n++)), rel);  // left unsealed
      EXPECT_EQ(edge->sealed_count(), 3);
      check(*edge);
    }
    // An in-memory edge leaves nothing to reopen. For the spooled one the same answers must now
    // come from its files, with 5 as the last sealed record although the book goes on to 6.
    if (o.book_path) {
      auto edge = edge_of(BUYER, o);
      EXPECT_EQ(edge->sealed_count(), 3);
      EXPECT_EQ(edge->last_sealed()->to_seq, 5);
      check(*edge);
    }
  }
}

}  // namespace
}  // namespace zeledge
