/*
 * These tests drive SnapshotCustody, a journal-backed store of sealed snapshots, through saving,
 * handing off, importing, validating against a Book and reopening. The fixture fills a book with
 * six entries, seals runs of them into a hash-linked chain and supplies one journal path. State
 * passes between steps through that file, so a custody is closed before the next one opens or rows
 * are counted; a second open is refused while the first holds the file. Refusals are mostly
 * checked by exact message, and in places by row count to show that nothing was written.
 */
#include "zeledge/custody.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zeledge/book.h"
#include "zeledge/canonical.h"
#include "zeledge/durable.h"
#include "zeledge/snapshot.h"

namespace {

namespace fs = std::filesystem;
using namespace zeledge;

const std::string MEMBER = "urn:zeledge:member:alpha";
// The prev_snapshot of the first snapshot in a chain, which has no predecessor.
const std::string GENESIS64(64, '0');

// Tests that open the journal directly must pass the same identity that SnapshotCustody uses, or
// the open fails with an identity mismatch.
Json custody_identity(const std::string& member = MEMBER) {
  return Json{{"schema", "ZELEDGE_SNAPSHOT_CUSTODY_V1"}, {"member", member}};
}

// The index goes into document_no and originator_doc_no, so the book's entries differ and a root
// taken over the wrong ones shows.
Json record(int i) {
  return Json{
      {"record_schema", "VIZAVAVO_RECORD_V1"},
      {"member_id", MEMBER},
      {"role", "SELLER"},
      {"counterparty_id", "urn:zeledge:member:beta"},
      {"relation_ref", std::string(64, 'a')},
      {"doc_kind", "CONTRACT"},
      {"own_doc_ref",
       {{"system", "SAP"}, {"company_code", "C1"}, {"document_no", "D" + std::to_string(i)}, {"fiscal_year", "2026"}}},
      {"originator_doc_no", "K-" + std::to_string(i)},
      {"doc_date", "2026-07-01"}};
}

// SHA-256 hex of bytes, computed by the sha256sum program.
std::string sha256sum(const std::string& bytes) {
  // mkstemp replaces the X's in place, so the name must be a writable array and not a pointer to a
  // literal.
  char name[] = "/tmp/custody_preimage_XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  FILE* p = popen((std::string("sha256sum ") + name).c_str(), "r");
  // The program prints the 64 hexadecimal digits first and the file name after them, so reading 64
  // bytes takes just the digest. The 65th byte stays zero.
  char buf[65] = {};
  EXPECT_EQ(fread(buf, 1, 64, p), 64u);
  pclose(p);
  unlink(name);
  return std::string(buf, 64);
}

// Returns the text of a StateError. When nothing is thrown it returns a phrase that matches no
// expected message, so a refusal that does not happen fails the comparison. Other exception types
// pass through and fail the test.
template <typename Fn>
std::string state_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const StateError& e) {
    return e.what();
  }
  return "no StateError";
}

// Gives each test a fresh directory, book and journal path, so no journal carries over from one
// test to the next. The journal file does not exist until a test opens it.
class CustodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "custody_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = custody_path((dir_ / "book.jsonl").string());
    book_ = std::make_unique<Book>(MEMBER);
    for (int i = 0; i < 6; ++i) {
      book_->append(record(i));
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Seals book entries first..last as snapshot seq after prev.
  Snapshot seal(std::int64_t first, std::int64_t last, std::int64_t seq, const std::string& prev,
                const std::string& period = "2026-07") {
    // Both ends are inclusive. The result of entry_at is dereferenced directly, so first and last
    // must be positions the book holds, here 0 to 5.
    std::vector<Entry> run;
    for (std::int64_t s = first; s <= last; ++s) {
      run.push_back(*book_->entry_at(s));
    }
    return snapshot::build(MEMBER, run, seq, prev, period).snapshot;
  }

  // A chain of three seals over entries 0-1, 2-2, 3-4; entry 5 unsealed.
  std::vector<Snapshot> chain() {
    // Each seal needs the hash of the one before it, so they are built in this order. The middle
    // one covers a single entry, where from_seq equals to_seq.
    Snapshot a = seal(0, 1, 0, GENESIS64);
    Snapshot b = seal(2, 2, 1, a.snapshot_hash());
    Snapshot c = seal(3, 4, 2, b.snapshot_hash());
    return {a, b, c};
  }

  // The lines a file sink writes: each body with its snapshot_hash.
  std::string sink_file(const std::vector<Snapshot>& list, const std::string& name = "sink.jsonl") {
    std::string p = (dir_ / name).string();
    std::ofstream out(p);
    for (const Snapshot& s : list) {
      // body() does not carry the snapshot's own hash, so it is added as an extra member. The
      // import reads it back and compares it with the hash of the body.
      Json line = s.body();
      line["snapshot_hash"] = s.snapshot_hash();
      out << line.dump() << "\n";
    }
    return p;
  }

  // No custody may hold the file when this is called. The identity is not counted among the rows,
  // as the totals expected in the tests show.
  std::int64_t journal_rows() {
    Journal j(path_, custody_identity());
    return j.count();
  }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<Book> book_;
};

TEST(DecodeSnapshot, BodyOfThePublishedSnapshotGivesItsHash) {
  const std::string ones(64, '1');
  Json body = {{"snapshot_schema", "VIZAVAVO_SNAPSHOT_V1"},
               {"member_id", "urn:zeledge:member:alpha"},
               {"seq", 0},
               {"prev_snapshot", GENESIS64},
               {"root", snapshot::merkle_root({snapshot::leaf_hash(ones)})},
               {"record_count", 1},
               {"from_seq", 0},
               {"to_seq", 0},
               {"period", "2026-07"}};
  Snapshot s = decode_snapshot(body);
  EXPECT_EQ(s.root, "4635e1fa62a599a7880a8d14a56f720a1d40f6e5448ab5a5e39bedc8bd87fa8e");
  // The expected hash is taken by the sha256sum program over the stated
  // preimage: the domain text followed by the body's canonical bytes.
  const std::string preimage =
      "VIZAVAVO:SNAPSHOT:V1{\"from_seq\":0,\"member_id\":\"urn:zeledge:member:alpha\",\"period\":\"2026-07\","
      "\"prev_snapshot\":\"" +
      GENESIS64 + "\",\"record_count\":1,\"root\":\"" + s.root +
      "\",\"seq\":0,\"snapshot_schema\":\"VIZAVAVO_SNAPSHOT_V1\",\"to_seq\":0}";
  // Using an outside program avoids checking the library's hashing against itself. A change in the
  // domain text, the member order or the spacing would give a different hash.
  EXPECT_EQ(s.snapshot_hash(), sha256sum(preimage));
  EXPECT_EQ(canonical_bytes(s.body()), canonical_bytes(body));
}

TEST(DecodeSnapshot, RefusesBodiesThatAreNotSnapshots) {
  // Decoding accepts this body although seq 3 with the genesis prev_snapshot fits no chain.
  // decode_snapshot checks shape and types; the chain rules are left to validate.
  Snapshot good{MEMBER, 3, GENESIS64, std::string(64, 'b'), 2, 4, 5, "P"};
  enum Outcome { kState, kType };
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    Outcome outcome;
    std::string text;
  };
  // The schema is checked before the set of fields, so a body without one reports an unknown
  // schema and not a missing field. A boolean seq is a type mismatch, while a float, or an integer
  // such as 2^60 that exceeds the safe limit of 2^53 - 1, is refused as noncanonical.
  const std::vector<Case> cases = {
      {"other schema", [](Json& b) { b["snapshot_schema"] = "VIZAVAVO_SNAPSHOT_V2"; }, kState,
       "unknown snapshot schema"},
      {"schema missing", [](Json& b) { b.erase("snapshot_schema"); }, kState, "unknown snapshot schema"},
      {"schema not text", [](Json& b) { b["snapshot_schema"] = 1; }, kState, "unknown snapshot schema"},
      {"unknown member", [](Json& b) { b["extra"] = 1; }, kType, "snapshot has unknown field(s) ['extra']"},
      {"missing member",
       [](Json& b) {
         // The fields are removed as root, period but reported sorted by name.
         b.erase("root");
         b.erase("period");
       },
       kType, "snapshot is missing field(s) ['period', 'root']"},
      {"seq as boolean", [](Json& b) { b["seq"] = true; }, kType, "snapshot field 'seq' must be int, not bool"},
      {"root as number", [](Json& b) { b["root"] = 7; }, kType, "snapshot field 'root' must be str, not int"},
      {"seq as float", [](Json& b) { b["seq"] = 3.0; }, kState, "noncanonical snapshot body"},
      {"to_seq beyond safe integers", [](Json& b) { b["to_seq"] = std::int64_t{1} << 60; }, kState,
       "noncanonical snapshot body"},
      {"huge integer", [](Json& b) { b["from_seq"] = parse_json("123456789012345678901234567890"); }, kState,
       "noncanonical snapshot body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = good.body();
    c.edit(body);
    // Both handlers check the outcome as well as the text, so the right message from the wrong
    // exception type still fails. ADD_FAILURE is not fatal, so the remaining cases run.
    try {
      decode_snapshot(body);
      ADD_FAILURE() << "accepted";
    } catch (const StateError& e) {
      EXPECT_EQ(c.outcome, kState);
      EXPECT_EQ(e.what(), c.text);
    } catch (const TypeMismatchError& e) {
      EXPECT_EQ(c.outcome, kType);
      EXPECT_EQ(e.what(), c.text);
    }
  }
  EXPECT_THROW(decode_snapshot(Json::array()), TypeMismatchError);
  EXPECT_EQ(decode_snapshot(good.body()), good);
}

TEST_F(CustodyTest, SavedSnapshotStaysPendingUntilHandedOff) {
  std::vector<Snapshot> c = chain();
  {
    SnapshotCustody custody(path_, MEMBER);
    EXPECT_FALSE(custody.ready());
    custody.mark_ready();
    for (const Snapshot& s : c) {
      custody.save(s);
    }
    // Handing off the middle snapshot shows that marks go by hash and not by position: after
    // reopening, the first and third are still pending, in chain order.
    custody.mark_handoff(c[1]);
  }
  // As after a crash between save and handoff: the rest is still pending.
  {
    SnapshotCustody custody(path_, MEMBER);
    EXPECT_TRUE(custody.ready());
    EXPECT_EQ(custody.snapshots(), c);
    EXPECT_EQ(custody.pending(), (std::vector<Snapshot>{c[0], c[2]}));
    EXPECT_EQ(custody.handed_off(), (std::set<std::string>{c[1].snapshot_hash()}));
    EXPECT_TRUE(custody.imported().empty());
    custody.validate(*book_);
    custody.mark_handoff(c[0]);
    custody.mark_handoff(c[2]);
  }
  std::int64_t rows = journal_rows();
  {
    SnapshotCustody custody(path_, MEMBER);
    EXPECT_TRUE(custody.pending().empty());
    EXPECT_EQ(custody.handed_off().size(), 3u);
    // Repeats write nothing.
    custody.mark_handoff(c[0]);
    custody.mark_ready();
  }
  EXPECT_EQ(journal_rows(), rows);
  // One ready row, three saves and three handoffs.
  EXPECT_EQ(rows, 1 + 3 + 3);
}

TEST_F(CustodyTest, HandoffOfAnUnsavedSnapshotIsRefusedAndWritesNothing) {
  std::vector<Snapshot> c = chain();
  {
    SnapshotCustody custody(path_, MEMBER);
    custody.save(c[0]);
    // c[1] is a valid snapshot of the book but was not saved. Unlike a persistence failure, this
    // refusal must not put the custody out of use.
    EXPECT_EQ(state_error_of([&] { custody.mark_handoff(c[1]); }), "handoff does not identify a unique saved snapshot");
    custody.mark_handoff(c[0]);  // still usable
  }
  // The two rows are the save and the accepted handoff of c[0].
  EXPECT_EQ(journal_rows(), 2);
  SnapshotCustody custody(path_, MEMBER);
  EXPECT_TRUE(custody.pending().empty());
}

// The events are written through Journal, which takes them as they are, so the custody's rules are
// applied when SnapshotCustody replays them on opening.
TEST_F(CustodyTest, DamagedCustodyJournalsAreRefusedAtOpen) {
  std::vector<Snapshot> c = chain();
  Json wrong_schema = c[0].body();
  wrong_schema["snapshot_schema"] = "OTHER";
  struct Case {
    const char* name;
    std::vector<Json> events;
    std::string text;
  };
  // Braces around a body make a one-element list; the "bodies not a list" case passes the bare
  // object instead. A known kind with an extra member is refused with the same text as an unknown
  // kind.
  const std::vector<Case> cases = {
      {"ready twice", {Json{{"kind", "ready"}}, Json{{"kind", "ready"}}}, "duplicate custody initialization"},
      {"handoff of nothing saved",
       {Json{{"kind", "handoff"}, {"snapshot_hash", c[0].snapshot_hash()}}},
       "handoff does not identify a unique saved snapshot"},
      {"handoff twice",
       {Json{{"kind", "snapshots"}, {"bodies", {c[0].body()}}},
        Json{{"kind", "handoff"}, {"snapshot_hash", c[0].snapshot_hash()}},
        Json{{"kind", "handoff"}, {"snapshot_hash", c[0].snapshot_hash()}}},
       "handoff does not identify a unique saved snapshot"},
      {"unknown kind", {Json{{"kind", "seal"}}}, "unknown custody event"},
      {"no kind", {Json{{"bodies", Json::array()}}}, "unknown custody event"},
      {"bodies not a list", {Json{{"kind", "snapshots"}, {"bodies", c[0].body()}}}, "unknown custody event"},
      {"extra member", {Json{{"kind", "ready"}, {"at", 1}}}, "unknown custody event"},
      {"body of another schema", {Json{{"kind", "import"}, {"bodies", {wrong_schema}}}}, "unknown snapshot schema"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // SQLite may keep recent pages in the -wal file, with an index in -shm, so all three go;
    // otherwise rows from the previous case could come back. Removing a file that does not exist
    // is not an error.
    fs::remove(path_);
    fs::remove(path_ + "-wal");
    fs::remove(path_ + "-shm");
    {
      // The inner scope closes the journal before the custody opens the same file.
      Journal j(path_, custody_identity());
      for (const Json& e : k.events) {
        j.append(e);
      }
    }
    EXPECT_EQ(state_error_of([&] { SnapshotCustody custody(path_, MEMBER); }), k.text);
    // The refused open released the file: the journal itself still opens.
    EXPECT_NO_THROW(Journal(path_, custody_identity()));
  }
}

TEST_F(CustodyTest, CustodyOfAnotherMemberIsRefused) {
  { SnapshotCustody custody(path_, MEMBER); }
  try {
    SnapshotCustody other(path_, "urn:zeledge:member:beta");
    FAIL();
  } catch (const StateError& e) {
    // The outer message gives just the error type; the identity mismatch itself is in cause().
    EXPECT_STREQ(e.what(), "cannot open local evidence state: StateError");
    EXPECT_EQ(e.cause(), "state identity/configuration mismatch");
  }
}

TEST_F(CustodyTest, ValidateHoldsSnapshotsToTheBook) {
  std::vector<Snapshot> good = chain();
  SnapshotCustody custody(path_, MEMBER);
  custody.validate(*book_, good);
  // An empty list is valid, whether given or saved, since a book may have no seals yet.
  custody.validate(*book_, std::vector<Snapshot>{});
  custody.validate(*book_);  // nothing saved yet

  const std::string chain_text = "snapshot chain/range does not match the local book";
  const std::string root_text = "snapshot root does not match the local book";
  struct Case {
    const char* name;
    std::function<void(std::vector<Snapshot>&)> edit;
    std::string text;
  };
  // Changing a root also changes that snapshot's hash, so the next prev_snapshot no longer
  // matches. The last two cases still expect the root text, so a snapshot's root is checked before
  // the link of the one after it.
  const std::vector<Case> cases = {
      {"other member", [](auto& l) { l[0].member_id = "urn:zeledge:member:beta"; }, chain_text},
      {"seq skips", [](auto& l) { l[1].seq = 2; }, chain_text},
      {"first seq not 0", [](auto& l) { l[0].seq = 1; }, chain_text},
      {"prev not the previous hash", [](auto& l) { l[2].prev_snapshot = l[0].snapshot_hash(); }, chain_text},
      {"gap in ranges", [&](auto& l) { l[2] = seal(4, 4, 2, l[1].snapshot_hash()); }, chain_text},
      {"to_seq past the book",
       [](auto& l) {
         // The range 3..6 would hold 4 entries, so record_count is set to agree with it. What must
         // be caught is that the book ends at entry 5.
         l[2].to_seq = 6;
         l[2].record_count = 4;
       },
       chain_text},
      {"to_seq before from_seq",
       [](auto& l) {
         // The range 2..1 has length 1 - 2 + 1 = 0, so record_count agrees with it, and the empty
         // range must still be refused.
         l[1].to_seq = 1;
         l[1].record_count = 0;
       },
       chain_text},
      {"record_count off", [](auto& l) { l[0].record_count = 3; }, chain_text},
      {"root of other entries", [](auto& l) { l[1].root = l[0].root; }, root_text},
      {"first snapshot's root altered", [](auto& l) { l[0].root[0] = l[0].root[0] == 'a' ? 'b' : 'a'; }, root_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Snapshot> list = good;
    c.edit(list);
    EXPECT_EQ(state_error_of([&] { custody.validate(*book_, list); }), c.text);
  }
  // The saved history is checked when no list is given.
  custody.save(good[0]);
  // save accepts good[2] straight after good[0]; the missing good[1] is caught by validate.
  custody.save(good[2]);
  EXPECT_EQ(state_error_of([&] { custody.validate(*book_); }), chain_text);
}

TEST_F(CustodyTest, ImportRecoversHistoryOnceAndNeverQueuesIt) {
  std::vector<Snapshot> c = chain();
  // A sink that wrote one line twice (a retried send) and a trailing line feed.
  std::vector<Snapshot> lines = {c[0], c[1], c[1], c[2]};
  const std::string file = sink_file(lines);
  {
    SnapshotCustody custody(path_, MEMBER);
    // The repeated line collapses into one snapshot. The whole import is written as one event
    // however many snapshots it holds, so with the ready mark the journal has 2 rows.
    custody.import_file(file, *book_);
    EXPECT_EQ(custody.snapshots(), c);
    EXPECT_TRUE(custody.pending().empty());
    EXPECT_EQ(custody.imported().size(), 3u);
    custody.import_file(file, *book_);  // the same history: nothing new
    custody.mark_ready();
  }
  EXPECT_EQ(journal_rows(), 2);
  SnapshotCustody custody(path_, MEMBER);
  EXPECT_EQ(custody.snapshots(), c);
  EXPECT_TRUE(custody.pending().empty());
  EXPECT_EQ(custody.imported().size(), 3u);
  custody.validate(*book_);
  // An imported snapshot may still be handed off by hand.
  custody.mark_handoff(c[0]);
  EXPECT_EQ(custody.handed_off().size(), 1u);

  // A history that differs from the one held.
  const std::string shorter = sink_file({c[0], c[1]}, "shorter.jsonl");
  // The shorter file is a valid prefix of the held history and is refused even so: a later import
  // must bring the same history, not part of it.
  EXPECT_EQ(state_error_of([&] { custody.import_file(shorter, *book_); }), "import differs from already saved history");
}

TEST_F(CustodyTest, HeldBodiesWithTextOrBooleanPositionsDoNotMatchTheBook) {
  std::vector<Snapshot> c = chain();
  SnapshotCustody custody(path_, MEMBER);
  struct Case {
    const char* name;
    const char* field;
    Json value;
  };
  // Converted loosely, false and "0" would equal the true seq 0, and "1" the true to_seq 1, so
  // these cases show that the JSON type counts as well as the value.
  const Case cases[] = {
      {"seq as boolean", "seq", false},
      {"seq as text", "seq", "0"},
      {"to_seq as text", "to_seq", "1"},
      {"record_count as boolean", "record_count", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string file = (dir_ / "typed.jsonl").string();
    Json line = c[0].body();
    line[k.field] = k.value;
    // This is the hash of the unaltered body, so it no longer fits the line either. The position
    // error is the one reported, so that check comes before the hash comparison.
    line["snapshot_hash"] = c[0].snapshot_hash();
    std::ofstream(file, std::ios::trunc) << line.dump() << "\n";
    EXPECT_EQ(state_error_of([&] { custody.import_file(file, *book_); }),
              "snapshot chain/range does not match the local book");
  }
  EXPECT_TRUE(custody.snapshots().empty());
}

TEST_F(CustodyTest, ImportRefusesAMemberNamedTwice) {
  std::vector<Snapshot> c = chain();
  SnapshotCustody custody(path_, MEMBER);
  std::string file = (dir_ / "twice.jsonl").string();
  Json line = c[0].body();
  line["snapshot_hash"] = c[0].snapshot_hash();
  // A reader of the file sees the first period; the reader would keep the
  // second, whose hash matches.
  std::string written = line.dump();
  // Position 1 is just after the opening brace, so the false period comes before the real one. The
  // refusal is a parse error, so it does not depend on any hash.
  written.insert(1, "\"period\": \"other\", ");
  std::ofstream(file) << written << "\n";
  try {
    custody.import_file(file, *book_);
    ADD_FAILURE() << "imported";
  } catch (const JsonParseError& e) {
    EXPECT_EQ(std::string(e.what()), "member name 'period' appears twice in one object at $");
  }
  EXPECT_TRUE(custody.snapshots().empty());
}

TEST_F(CustodyTest, ImportRefusesFilesThatAreNotAHistoryOfThisBook) {
  std::vector<Snapshot> c = chain();
  SnapshotCustody custody(path_, MEMBER);

  const std::string empty = sink_file({}, "empty.jsonl");
  EXPECT_EQ(state_error_of([&] { custody.import_file(empty, *book_); }),
            "empty import is not recovery of historical seals");

  // c[2] follows c[1] in seq, prev_snapshot and range, so leaving c[1] out breaks all three.
  const std::string gap = sink_file({c[0], c[2]}, "gap.jsonl");
  EXPECT_EQ(state_error_of([&] { custody.import_file(gap, *book_); }),
            "snapshot chain/range does not match the local book");

  std::string bad_hash = (dir_ / "badhash.jsonl").string();
  {
    Json line = c[0].body();
    // The body itself fits the book, so the refusal comes from the hash comparison.
    line["snapshot_hash"] = c[1].snapshot_hash();
    std::ofstream(bad_hash) << line.dump() << "\n";
  }
  EXPECT_EQ(state_error_of([&] { custody.import_file(bad_hash, *book_); }), "imported snapshot hash mismatch");

  std::string no_hash = (dir_ / "nohash.jsonl").string();
  std::ofstream(no_hash) << c[0].body().dump() << "\n";
  // A missing snapshot_hash is a LookupError, so a caller that catches StateError alone would not
  // handle it.
  EXPECT_THROW(custody.import_file(no_hash, *book_), LookupError);

  // Over a sealed pending snapshot, a differing import is refused too.
  custody.save(c[0]);
  // A seal of entries 0 to 2 is valid for the book by itself. It is refused because the held
  // history starts with c[0], which covers 0 to 1.
  const std::string other = sink_file({seal(0, 2, 0, GENESIS64)}, "other.jsonl");
  EXPECT_EQ(state_error_of([&] { custody.import_file(other, *book_); }), "import differs from already saved history");
  // Releases the file so that journal_rows can open it. The one row is the save of c[0].
  custody.close();
  // None of the refusals wrote anything.
  EXPECT_EQ(journal_rows(), 1);
}

TEST_F(CustodyTest, ClosedCustodyRefusesWork) {
  std::vector<Snapshot> c = chain();
  SnapshotCustody custody(path_, MEMBER);
  custody.close();
  // A second close has no effect and must not throw.
  custody.close();
  const std::string closed = "state is closed or persistence failed; reopen to recover";
  EXPECT_EQ(state_error_of([&] { custody.check(); }), closed);
  EXPECT_EQ(state_error_of([&] { custody.save(c[0]); }), closed);
  EXPECT_EQ(state_error_of([&] { custody.mark_ready(); }), closed);
  EXPECT_EQ(state_error_of([&] { custody.mark_handoff(c[0]); }), closed);
  // Reading the history still works after close; saving and marking do not.
  EXPECT_TRUE(custody.snapshots().empty());
}

TEST_F(CustodyTest, SecondCustodyOnTheSameFileIsRefused) {
  // The first custody holds the file for as long as it is open, so the second open fails at once
  // and does not wait.
  SnapshotCustody first(path_, MEMBER);
  EXPECT_EQ(state_error_of([&] { SnapshotCustody second(path_, MEMBER); }),
            "cannot open local evidence state: BlockingIOError");
  EXPECT_EQ(custody_path("/x/book.jsonl"), "/x/book.jsonl.snapshots.sqlite");
}

}  // namespace

namespace {

TEST_F(CustodyTest, CountLastAndHoldingAnswerFromTheHistoryBeforeAndAfterReopen) {
  std::vector<Snapshot> c = chain();  // ranges 0-1, 2-2, 3-4; entry 5 unsealed
  struct Case {
    std::int64_t seq;
    int holder;  // index into c, or -1 for none
  };
  // Both ends of the two-entry ranges are probed, along with the single entry 2. Entry 5 is in the
  // book but unsealed, and -1 and 1000 lie outside the book, so these three have no holder.
  const std::vector<Case> cases = {{-1, -1}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, -1}, {1000, -1}};
  auto expect_history = [&](const SnapshotCustody& custody) {
    EXPECT_EQ(custody.count(), 3);
    // ASSERT returns from this lambda alone, and the caller goes on. It is needed because the next
    // line dereferences the value.
    ASSERT_TRUE(custody.last().has_value());
    EXPECT_EQ(*custody.last(), c[2]);
    for (const Case& k : cases) {
      std::optional<Snapshot> got = custody.holding(k.seq);
      if (k.holder < 0) {
        EXPECT_FALSE(got.has_value()) << "seq " << k.seq;
      } else {
        ASSERT_TRUE(got.has_value()) << "seq " << k.seq;
        EXPECT_EQ(*got, c[static_cast<std::size_t>(k.holder)]) << "seq " << k.seq;
      }
      // The free function over a plain list must agree with the custody's own lookup, empty
      // answers included.
      EXPECT_EQ(snapshot_holding(c, k.seq), got) << "seq " << k.seq;
    }
  };
  {
    SnapshotCustody custody(path_, MEMBER);
    EXPECT_EQ(custody.count(), 0);
    EXPECT_FALSE(custody.last().has_value());
    EXPECT_FALSE(custody.holding(0).has_value());
    custody.save(c[0]);
    EXPECT_EQ(custody.count(), 1);
    EXPECT_EQ(*custody.last(), c[0]);
    custody.save(c[1]);
    custody.save(c[2]);
    expect_history(custody);
  }
  SnapshotCustody custody(path_, MEMBER);
  expect_history(custody);
  EXPECT_FALSE(snapshot_holding({}, 0).has_value());
}

TEST_F(CustodyTest, HandoffMarkIsKeptBehindTheNextForcedSaveAndAcrossReopen) {
  std::vector<Snapshot> c = chain();
  {
    SnapshotCustody custody(path_, MEMBER);
    custody.save(c[0]);
    custody.mark_handoff(c[0]);  // not forced on its own
    custody.save(c[1]);          // forces the log, the mark with it
    // No later save forces this mark, yet it must be there after the scope closes the custody. Two
    // saves and two marks make the 4 rows counted below.
    custody.mark_handoff(c[1]);
  }
  EXPECT_EQ(journal_rows(), 4);
  SnapshotCustody custody(path_, MEMBER);
  EXPECT_TRUE(custody.pending().empty());
  EXPECT_EQ(custody.handed_off(), (std::set<std::string>{c[0].snapshot_hash(), c[1].snapshot_hash()}));
  // The journal is still forced and usable after unforced marks.
  custody.save(c[2]);
  EXPECT_EQ(custody.pending(), (std::vector<Snapshot>{c[2]}));
}

}  // namespace

namespace {

// Snapshot ranges read the book's record hashes in windows; ranges that
// cross a window's edge must still be checked against the right hashes.
TEST_F(CustodyTest, ValidateChecksRangesAcrossALongBook) {
  // The fixture's six entries are too few for this, so the test builds its own book with entries 0
  // to 4199.
  Book book(MEMBER);
  for (int i = 0; i < 4200; ++i) {
    book.append(record(i));
  }
  auto seal_of = [&](std::int64_t first, std::int64_t last, std::int64_t seq, const std::string& prev) {
    std::vector<Entry> run;
    for (std::int64_t s = first; s <= last; ++s) {
      run.push_back(*book.entry_at(s));
    }
    return snapshot::build(MEMBER, run, seq, prev, "2026-07").snapshot;
  };
  std::vector<Snapshot> good;
  std::string prev = GENESIS64;
  std::int64_t from = 0;
  // These ends give the ranges 0-4094, 4095-4097, 4098-4100, 4101-4190 and 4191-4199: one long
  // run, two short ones next to it, then two more up to the last entry. from moves to one past
  // each end, so no entry is skipped or sealed twice.
  for (std::int64_t to : {4094, 4097, 4100, 8190 - 4000, 4199}) {
    good.push_back(seal_of(from, to, static_cast<std::int64_t>(good.size()), prev));
    prev = good.back().snapshot_hash();
    from = to + 1;
  }
  {
    SnapshotCustody custody(path_, MEMBER);
    for (const Snapshot& s : good) {
      custody.save(s);
    }
    custody.validate(book);
  }
  SnapshotCustody custody(path_, MEMBER);
  custody.validate(book);  // the saved history, hashes derived at replay
  for (std::size_t k = 0; k < good.size(); ++k) {
    std::vector<Snapshot> bad = good;
    // Damaging one root at a time shows that each range is checked. The error must be about the
    // root, even where the next prev_snapshot no longer matches either.
    bad[k].root = std::string(64, 'a');
    EXPECT_EQ(state_error_of([&] { custody.validate(book, bad); }), "snapshot root does not match the local book")
        << "snapshot " << k;
  }
}

}  // namespace
