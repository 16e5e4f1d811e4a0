/*
 * Exercises the hash-chained SQLite journal through its own interface and through the raw database
 * file beside it. The fixture gives each test a fresh folder; tests write rows, close the journal,
 * alter the file through a second connection or the sqlite3 shell, and check how the next open
 * answers. Expected digests come from a fixed value and from the sha256sum program, not from the
 * journal alone. Closing before reopening matters, because a second opener is refused while the
 * first still holds the journal.
 */
#include "zeledge/durable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/sqlite.h"
#include "zeledge/canonical.h"

namespace {

namespace fs = std::filesystem;
using zeledge::Journal;
using zeledge::Json;
using zeledge::StateError;

// Stands for the digest before row 1: the head of an empty journal, and the predecessor that row 1
// is hashed with.
const std::string ZEROS(64, '0');

Json identity() {
  // Reopening succeeds only with an equal identity, so helpers and tests share this one. The
  // stored canonical form has member before schema, unlike here.
  return Json{{"schema", "ZELEDGE_TEST_V1"}, {"member", "urn:zeledge:member:alpha"}};
}

// Runs the sqlite3 command-line shell on a file, as an outside editor would.
// The SQL goes in on standard input, so it needs no shell quoting.
void sqlite3_cli(const std::string& path, const std::string& sql) {
  // -bail makes the shell stop at the first failing statement and exit non-zero, which the pclose
  // check turns into a failure. The path sits in single quotes, so it must not contain one.
  std::string cmd = "sqlite3 -bail '" + path + "'";
  FILE* p = popen(cmd.c_str(), "w");
  ASSERT_NE(p, nullptr);
  fputs((sql + ";\n").c_str(), p);
  ASSERT_EQ(pclose(p), 0) << sql;
}

// SHA-256 of a byte string computed by the sha256sum program.
std::string sha256sum(const fs::path& scratch, const std::string& bytes) {
  {
    // The inner block closes the stream, so the bytes are flushed before sha256sum opens the file.
    std::ofstream out(scratch, std::ios::binary);
    out << bytes;
  }
  std::string cmd = "sha256sum '" + scratch.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[65] = {};
  EXPECT_EQ(fread(buf, 1, 64, p), 64u);
  pclose(p);
  return std::string(buf, 64);
}

// Outcome of one open attempt: the message and the underlying cause of the StateError. A
// successful open gives "opened" and an empty cause, so comparing what also catches a missing
// refusal.
struct OpenFailure {
  std::string what;
  std::string cause;
};

// On success the Journal dies at the end of the try block, so a probe does not keep the lock.
// Exceptions other than StateError pass through and fail the calling test.
OpenFailure open_failure(const std::string& path, const Json& id = identity()) {
  try {
    Journal j(path, id);
  } catch (const StateError& e) {
    return {e.what(), e.cause()};
  }
  return {"opened", ""};
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "durable_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The state folder does not exist yet; opening the journal has to create it. Removing that one
    // folder drops the database with its lock, -wal and -shm files, while scratch files in dir_
    // stay.
    path_ = (dir_ / "state" / "evidence.sqlite").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A closed journal holding three events.
  void write_three() {
    // The destructor closes the journal on return and frees the lock for the next open. The events
    // are fixed, so each call on a fresh path gives the same digests.
    Journal j(path_, identity());
    j.append(Json{{"kind", "a"}, {"n", 1}});
    j.append(Json{{"kind", "b"}, {"n", 2}});
    j.append(Json{{"kind", "c"}, {"n", 3}});
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(JournalTest, FirstRowMatchesThePublishedDigestAndChainsOn) {
  Journal j(path_, identity());
  EXPECT_EQ(j.count(), 0);
  EXPECT_EQ(j.head(), ZEROS);
  j.append(Json{{"kind", "ready"}});
  // Pins the row format: a change to the label, the sequence text or the canonical form would give
  // another digest, and journals already written would fail validation.
  const std::string first = "6d62f5fe35507d2325dd0b2527729b437c8f7212a481c49cab2706a1152b26c4";
  EXPECT_EQ(j.count(), 1);
  EXPECT_EQ(j.head(), first);
  EXPECT_EQ(zeledge::journal_row_digest(1, ZEROS, R"({"kind":"ready"})"), first);

  // Row 2 against an independent hash program over the stated preimage.
  Json second = {{"snapshot_hash", "ab"}, {"kind", "handoff"}};
  j.append(second);
  // The label, one NUL byte, the sequence number as decimal text, the previous digest as raw
  // bytes, then the canonical body. The NUL is added as a char because a string built from a C
  // literal would end at it. The body has kind first although the event above lists it second.
  std::string preimage = std::string("ZELEDGE:LOCAL-EVIDENCE:1") + '\0' + "2" + platform::from_hex(first) +
                         R"({"kind":"handoff","snapshot_hash":"ab"})";
  EXPECT_EQ(j.head(), sha256sum(dir_ / "preimage", preimage));
  j.close();

  // What is on disk: canonical bodies, the chain, and meta beside it.
  platform::Database db(path_);
  platform::Statement rows = db.prepare("SELECT seq, body, digest FROM events ORDER BY seq");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.column_int(0), 1);
  EXPECT_EQ(rows.column_text(1), R"({"kind":"ready"})");
  EXPECT_EQ(rows.column_text(2), first);
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.column_text(1), R"({"kind":"handoff","snapshot_hash":"ab"})");
  EXPECT_FALSE(rows.step());
  platform::Statement meta = db.prepare("SELECT identity, count, head FROM meta");
  ASSERT_TRUE(meta.step());
  EXPECT_EQ(meta.column_text(0), R"({"member":"urn:zeledge:member:alpha","schema":"ZELEDGE_TEST_V1"})");
  EXPECT_EQ(meta.column_int(1), 2);
  EXPECT_EQ(meta.column_text(2), sha256sum(dir_ / "preimage", preimage));
  EXPECT_EQ(db.journal_mode(), "wal");
}

TEST_F(JournalTest, ReopenGivesBackEveryEventAndRowsReDerive) {
  // Text that would end a quoted SQL literal is stored as it stands.
  const Json hostile = {{"kind", "x"}, {"text", "'); DROP TABLE events; --"}, {"u", "\xc3\xa9\xe2\x82\xac"}};
  {
    Journal j(path_, identity());
    j.append(Json{{"kind", "a"}});
    j.append(hostile);
    j.append(Json{{"kind", "c"}, {"list", {1, 2, 3}}});
  }
  Journal j(path_, identity());
  EXPECT_EQ(j.count(), 3);
  std::vector<Json> events = j.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Json{{"kind", "a"}}));
  EXPECT_EQ(zeledge::canonical_bytes(events[1]), zeledge::canonical_bytes(hostile));
  EXPECT_EQ(j.event(2)["text"], "'); DROP TABLE events; --");
  EXPECT_EQ(j.event(3)["list"], (Json{1, 2, 3}));
  // Rows are numbered from 1, so with three rows 0 and -1 lie before the first and 4 just past the
  // last; all give the same error as a damaged row.
  for (std::int64_t bad : {0, -1, 4}) {
    try {
      j.event(bad);
      ADD_FAILURE() << "event " << bad << " found";
    } catch (const StateError& e) {
      EXPECT_STREQ(e.what(), "damaged evidence row");
    }
  }
  j.append(Json{{"kind", "d"}});
  EXPECT_EQ(j.count(), 4);
}

TEST_F(JournalTest, EventRefusesARowWhoseChecksumOrPredecessorIsGone) {
  write_three();
  Journal j(path_, identity());
  // Damage made after open, through another connection, is found by event().
  platform::Database other(path_);
  other.exec("UPDATE events SET body = '{\"kind\":\"z\",\"n\":2}' WHERE seq = 2");
  // The body changed but the digest column did not, so recomputing no longer gives the stored
  // value. Row 1 does not depend on row 2 and still reads.
  EXPECT_THROW(j.event(2), StateError);
  EXPECT_NO_THROW(j.event(1));
  other.exec("DELETE FROM events WHERE seq = 1");
  try {
    j.event(2);
    FAIL();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "damaged evidence row");
  }
  // The edit to row 2 left its digest column alone, and that digest is what row 3 was hashed with.
  EXPECT_EQ(j.event(3)["n"], 3);  // its own predecessor is intact
  // A body that is no longer JSON is a journal failure, not a parse error.
  other.exec("UPDATE events SET body = 'not json' WHERE seq = 3");
  try {
    j.events();
    FAIL();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "damaged evidence row");
  }
}

TEST_F(JournalTest, TamperedFilesAreRefusedAtOpen) {
  const std::string prefix = "cannot open local evidence state: ";
  struct Case {
    const char* name;
    std::string sql;
    std::string what;
    std::string cause;
  };
  // A last row whose body is valid JSON with a blank after a colon, and
  // whose digest and meta head are re-derived so that only canonical form
  // gives it away.
  std::string prev2;
  {
    write_three();
    platform::Database db(path_);
    platform::Statement s = db.prepare("SELECT digest FROM events WHERE seq = 2");
    ASSERT_TRUE(s.step());
    // Row 2 gets the same digest each time write_three runs, so the digest derived from it below
    // still fits after the folder is wiped and rewritten.
    prev2 = s.column_text(0);
  }
  const std::string blank_body = R"({"kind": "c","n":3})";
  const std::string blank_digest = zeledge::journal_row_digest(3, prev2, blank_body);
  fs::remove_all(dir_ / "state");

  // The cause shows which check caught the change. A break in the chain gives "damaged evidence
  // journal"; rows that chain correctly but disagree with meta give a head mismatch: dropping row
  // 3 leaves two sound rows while meta still counts three. The reorder case parks row 1 at -1 so
  // that two rows never share a number during the swap. The appended row 4 already fails on its
  // zero digest.
  const std::vector<Case> cases = {
      {"edited body byte", "UPDATE events SET body = replace(body, 'b', 'B') WHERE seq = 2", prefix + "StateError",
       "damaged evidence journal"},
      {"edited digest", "UPDATE events SET digest = replace(digest, substr(digest, 1, 1), 'x') WHERE seq = 1",
       prefix + "StateError", "damaged evidence journal"},
      {"deleted last row", "DELETE FROM events WHERE seq = 3", prefix + "StateError", "evidence journal head mismatch"},
      {"deleted middle row", "DELETE FROM events WHERE seq = 2", prefix + "StateError", "damaged evidence journal"},
      {"reordered rows",
       "UPDATE events SET seq = -1 WHERE seq = 1; UPDATE events SET seq = 1 WHERE seq = 2;"
       " UPDATE events SET seq = 2 WHERE seq = -1",
       prefix + "StateError", "damaged evidence journal"},
      {"non-canonical body",
       "UPDATE events SET body = '" + blank_body + "', digest = '" + blank_digest + "' WHERE seq = 3;" +
           " UPDATE meta SET head = '" + blank_digest + "'",
       prefix + "StateError", "damaged evidence journal"},
      {"meta row deleted with rows present", "DELETE FROM meta", prefix + "StateError",
       "existing state has no identity; not initializing over it"},
      {"meta count changed", "UPDATE meta SET count = 2", prefix + "StateError", "evidence journal head mismatch"},
      {"meta head changed", "UPDATE meta SET head = '" + ZEROS + "'", prefix + "StateError",
       "evidence journal head mismatch"},
      {"row appended behind the journal's back",
       "INSERT INTO events (seq, body, digest) VALUES (4, '{}', '" + ZEROS + "')", prefix + "StateError",
       "damaged evidence journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "state");
    write_three();
    sqlite3_cli(path_, c.sql);
    OpenFailure f = open_failure(path_);
    EXPECT_EQ(f.what, c.what);
    EXPECT_EQ(f.cause, c.cause);
    // Nothing is repaired: the same refusal again.
    EXPECT_EQ(open_failure(path_).cause, c.cause);
  }
}

TEST_F(JournalTest, AnotherIdentityOrAForeignFileIsRefused) {
  write_three();
  OpenFailure f = open_failure(path_, Json{{"schema", "ZELEDGE_TEST_V1"}, {"member", "urn:zeledge:member:beta"}});
  EXPECT_EQ(f.what, "cannot open local evidence state: StateError");
  EXPECT_EQ(f.cause, "state identity/configuration mismatch");

  const std::string junk = (dir_ / "junk.sqlite").string();
  {
    std::ofstream out(junk, std::ios::binary);
    out << std::string(4096, 'x');
  }
  EXPECT_EQ(open_failure(junk).what, "cannot open local evidence state: DatabaseError");

  // A folder that cannot be made: the I/O failure's kind is named.
  const std::string under_file = (dir_ / "junk.sqlite" / "j.sqlite").string();
  EXPECT_EQ(open_failure(under_file).what, "cannot open local evidence state: OSError");

  // An identity that has no canonical form touches no file.
  const std::string fresh = (dir_ / "fresh" / "j.sqlite").string();
  // 0.5 is a float, which canonical form refuses. The identity is converted before the file is
  // created, hence the check that none appeared.
  EXPECT_EQ(open_failure(fresh, Json{{"x", 0.5}}).what, "cannot open local evidence state: CanonicalizationError");
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(JournalTest, FileWhoseFirstOpenNeverCommittedIsInitialised) {
  // A zero-byte file, as left by a crash right after creation.
  fs::create_directories(dir_ / "state");
  { std::ofstream touch(path_); }
  {
    Journal j(path_, identity());
    EXPECT_EQ(j.count(), 0);
    j.append(Json{{"kind", "ready"}});
  }
  // Tables present, no identity row and no events: the same.
  sqlite3_cli(path_, "DELETE FROM events; DELETE FROM meta");
  {
    // A missing identity with no events counts as an unfinished first open. With rows present the
    // same gap is refused, as the tampering cases show.
    Journal j(path_, identity());
    EXPECT_EQ(j.count(), 0);
    EXPECT_EQ(j.head(), ZEROS);
    j.append(Json{{"kind", "ready"}});
  }
  Journal j(path_, identity());
  EXPECT_EQ(j.count(), 1);
}

TEST_F(JournalTest, SecondOpenerIsRefusedInThisProcessAndFromAnother) {
  {
    Journal first(path_, identity());
    OpenFailure f = open_failure(path_);
    EXPECT_EQ(f.what, "cannot open local evidence state: BlockingIOError");
    // The refused opener left the owner's journal working.
    first.append(Json{{"kind", "ready"}});
  }
  {
    Journal again(path_, identity());  // released on close
    EXPECT_EQ(again.count(), 1);
  }

  // ready carries one byte from the child once it holds the journal; release carries one back when
  // the parent has finished probing. Together they place the parent's attempt inside the child's
  // ownership.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  // No journal is open in the parent here, so the child inherits neither a lock nor a SQLite
  // connection, which must not be carried across fork.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int status = 0;
    try {
      Journal held(path_, identity());
      held.append(Json{{"kind", "child"}});
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) {
        status = 2;
      }
      if (read(release[0], &c, 1) != 1) {
        status = 3;
      }
    } catch (...) {
      status = 1;
    }
    // held was closed on leaving the try block. _exit then skips the fixture's TearDown, which in
    // the child would delete the folder the parent is still using.
    _exit(status);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(open_failure(path_).what, "cannot open local evidence state: BlockingIOError");
  ASSERT_EQ(write(release[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) {
    close(fd);
  }
  Journal after(path_, identity());
  EXPECT_EQ(after.count(), 2);
}

TEST_F(JournalTest, FailedWriteLatchesUntilReopen) {
  Journal j(path_, identity());
  j.append(Json{{"kind", "a"}});
  const std::string head = j.head();
  try {
    // The failure comes from the event itself, not from the disk, yet the journal latches just the
    // same.
    j.append(Json{{"kind", "b"}, {"x", 1.5}});
    FAIL() << "float accepted";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "evidence write failed; reopen to determine durable prefix");
  }
  EXPECT_TRUE(j.failed());
  EXPECT_EQ(j.count(), 1);
  EXPECT_EQ(j.head(), head);
  const std::string closed = "state is closed or persistence failed; reopen to recover";
  // count() and head() above still answer after the latch, with the values of the last good
  // append; the calls passed to this helper must refuse.
  auto expect_closed = [&](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "a latched journal answered";
    } catch (const StateError& e) {
      EXPECT_EQ(e.what(), closed);
    }
  };
  expect_closed([&] { j.check(); });
  expect_closed([&] { j.events(); });
  expect_closed([&] { j.event(1); });
  expect_closed([&] { j.append(Json{{"kind", "c"}}); });
  j.close();
  j.close();
  expect_closed([&] { j.check(); });

  // j is still in scope, but its explicit close has already released the lock.
  Journal again(path_, identity());
  EXPECT_EQ(again.count(), 1);
  EXPECT_EQ(again.head(), head);
  again.append(Json{{"kind", "c"}});
  EXPECT_EQ(again.count(), 2);
}

TEST_F(JournalTest, WriteRefusedByTheDatabaseLatchesAndKeepsTheDurablePrefix) {
  Journal j(path_, identity());
  j.append(Json{{"kind", "a"}});
  {
    // Another connection holds the write lock, so the append cannot begin.
    platform::Database blocker(path_);
    // Holds SQLite's write lock until the end of the block. It bypasses the journal's own
    // ownership check, so it blocks the append although j is the sole owner.
    platform::Transaction hold(blocker);
    try {
      j.append(Json{{"kind", "b"}});
      FAIL() << "append ran under a foreign write lock";
    } catch (const StateError& e) {
      EXPECT_STREQ(e.what(), "evidence write failed; reopen to determine durable prefix");
      EXPECT_NE(e.cause().find("lock"), std::string::npos) << e.cause();
    }
  }
  // The blocker has let go by now, so this refusal comes from the latch and not from the lock.
  EXPECT_THROW(j.append(Json{{"kind", "c"}}), StateError);
  j.close();
  Journal again(path_, identity());
  EXPECT_EQ(again.events(), (std::vector<Json>{Json{{"kind", "a"}}}));
}

TEST_F(JournalTest, FilesArePrivateWhateverTheUmask) {
  // With umask 0 nothing masks the creation mode, so the 0600 below has to come from the journal.
  mode_t old = umask(0);
  {
    Journal j(path_, identity());
    j.append(Json{{"kind", "a"}});
    // SQLite normally removes the -wal and -shm files at the last close, so they have to be
    // checked while j lives.
    for (const std::string& f : {path_, path_ + ".lock", path_ + "-wal", path_ + "-shm"}) {
      ASSERT_TRUE(fs::exists(f)) << f;
      EXPECT_EQ(platform::file_mode(f), 0600u) << f;
    }
  }
  // An existing file with a wide mode is narrowed on open.
  chmod(path_.c_str(), 0644);
  chmod((path_ + ".lock").c_str(), 0666);
  {
    Journal j(path_, identity());
    EXPECT_EQ(platform::file_mode(path_), 0600u);
    EXPECT_EQ(platform::file_mode(path_ + ".lock"), 0600u);
  }
  // The umask belongs to the whole process, so later tests would otherwise run with 0.
  umask(old);
}

}  // namespace

namespace {

TEST_F(JournalTest, UnforcedRowsChainLikeAnyOtherAndReadBackAfterReopen) {
  {
    Journal j(path_, identity());
    j.append(Json{{"kind", "a"}});
    // The unforced rows sit between two forced ones, so row 4 rests on row 3's digest: a row left
    // out or chained differently would make the reopen fail.
    j.append_unforced(Json{{"kind", "b"}});
    j.append_unforced(Json{{"kind", "c"}});
    j.append(Json{{"kind", "d"}});
    EXPECT_EQ(j.count(), 4);
    EXPECT_EQ(j.event(3), (Json{{"kind", "c"}}));
  }
  Journal j(path_, identity());  // re-validates every row's checksum
  EXPECT_EQ(j.events(),
            (std::vector<Json>{Json{{"kind", "a"}}, Json{{"kind", "b"}}, Json{{"kind", "c"}}, Json{{"kind", "d"}}}));
}

TEST_F(JournalTest, FailedUnforcedWriteLatchesAndKeepsTheDurablePrefix) {
  {
    Journal j(path_, identity());
    j.append(Json{{"kind", "a"}});
    try {
      // The latch covers both ways of appending: after this unforced failure append() refuses as
      // well.
      j.append_unforced(Json{{"kind", "b"}, {"x", 0.5}});
      FAIL() << "float accepted";
    } catch (const StateError& e) {
      EXPECT_STREQ(e.what(), "evidence write failed; reopen to determine durable prefix");
    }
    EXPECT_TRUE(j.failed());
    EXPECT_THROW(j.append_unforced(Json{{"kind", "c"}}), StateError);
    EXPECT_THROW(j.append(Json{{"kind", "c"}}), StateError);
  }
  Journal j(path_, identity());
  EXPECT_EQ(j.events(), (std::vector<Json>{Json{{"kind", "a"}}}));
}

TEST_F(JournalTest, EventsReflectAppendsMadeAfterOpen) {
  write_three();
  Journal j(path_, identity());
  j.append(Json{{"kind", "d"}, {"n", 4}});
  const std::vector<Json> expected = {Json{{"kind", "a"}, {"n", 1}}, Json{{"kind", "b"}, {"n", 2}},
                                      Json{{"kind", "c"}, {"n", 3}}, Json{{"kind", "d"}, {"n", 4}}};
  EXPECT_EQ(j.events(), expected);
  EXPECT_EQ(j.events(), expected);  // a second call reads the file again
}

}  // namespace
