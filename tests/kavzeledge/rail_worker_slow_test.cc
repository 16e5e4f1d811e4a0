// The real worker executable over pipes with the isolated test gate on
// 127.0.0.1: delivery, proofs, the Studio's download, independent oracles,
// crashes at random points, and starts refused for damaged custody.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "kavzeledge/d4.h"
#include "kavzeledge/edge_page.h"
#include "kavzeledge/edge_process.h"
#include "kavzeledge/rail.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "support/test_gate.h"
#include "support/worker_requests.h"
#include "zeledge/canonical.h"
#include "zeledge/durable.h"

namespace kavzeledge {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::TestGate;
using zeledge::Json;

std::string worker_binary() {
  return std::string(ZELEDGE_BINARY_DIR) + "/kavzeledge-desktop";
}

// Drives one worker process over line-delimited JSON: a request per line on its standard input, an
// answer per line on its standard output. Answers carry no link to their request here, so they are
// matched by order alone. After a bare send(), its answer must be taken with read() before
// result() is called, or result() would return the older answer as its own.
class Worker {
 public:
  // Standard error is discarded unless a path is given; the tests that compare a refusal text pass
  // one and read the file after the process has ended.
  explicit Worker(const std::string& dir, const std::string& stderr_path = "") {
    platform::SpawnOptions options;
    options.stderr_mode = stderr_path.empty() ? platform::StderrMode::discard : platform::StderrMode::file;
    options.stderr_path = stderr_path;
    child_ = std::make_unique<platform::ChildProcess>(
        std::vector<std::string>{worker_binary(), "--edge-worker", "--data", dir}, options);
  }
  bool send(const Json& request) { return child_->write_line(zeledge::dumps(request), 30s); }
  // End of stream and a 60 second timeout both come back as nullopt, so a caller that must tell
  // them apart reads through child() instead.
  std::optional<Json> read() {
    std::string out;
    if (child_->read_line(out, 60s) != platform::ChildProcess::ReadResult::line) {
      return std::nullopt;
    }
    return zeledge::parse_json(out);
  }
  // A missing answer or one without "ok": true is recorded as a non-fatal failure that prints the
  // request and the answer. The caller then gets a null Json, so its own comparison fails too
  // while the test goes on.
  Json result(const Json& request) {
    EXPECT_TRUE(send(request));
    auto r = read();
    if (!r || !r->value("ok", false)) {
      ADD_FAILURE() << zeledge::dumps(request) << " -> " << (r ? zeledge::dumps(*r) : "no answer");
      return Json();
    }
    return (*r)["result"];
  }
  platform::ChildProcess& child() { return *child_; }
  // Closing standard input is the request to stop: the worker is expected to see the end of its
  // input and exit within 30 seconds. Call this before opening the worker's database or starting
  // another worker on the same directory.
  void finish() {
    child_->close_stdin();
    EXPECT_TRUE(child_->wait_for(30s).has_value());
  }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
};

Json import_command(const std::string& id) {
  return Json::object({{"command", "import"}, {"request", testsupport::contract_import(id)}});
}
// The time travels in the request, so the ticks sent by these tests all carry the same moment,
// whenever the test runs.
const Json TICK = Json::object({{"command", "tick"}, {"now", 1784548800.5}});

// Fetches the whole book and scans it for the key. "missing" is this helper's own marker for a key
// without a row, so a failed comparison shows that case by name.
std::string status_of(Worker& w, const std::string& key) {
  for (const Json& row : w.result(Json::object({{"command", "book"}}))) {
    if (row["event_key"] == key) {
      return row["status"].get<std::string>();
    }
  }
  return "missing";
}

// Reads the journal straight from the database file, in sequence order, so callers can rely on
// positions: after one verified import, row 0 holds the job and row 1 the package. The tests call
// it once the worker has exited.
std::vector<std::string> bodies(const std::string& path) {
  platform::Database db(path);
  auto s = db.prepare("SELECT body FROM events ORDER BY seq");
  std::vector<std::string> out;
  while (s.step()) {
    out.push_back(s.column_text(0));
  }
  return out;
}

// A data directory with both things the rail needs before a worker starts: a worker configuration
// with the rail on and the settings of this gate. The gate has to be running first, since it
// writes those settings itself.
struct RailDir {
  TempDir dir;
  explicit RailDir(const TestGate& gate) {
    testsupport::write_worker_config(dir.path(), testsupport::worker_config(true));
    gate.write_settings(dir.path());
  }
};

TEST(RailWorker, ImportTickAndProofsThroughTheRealGate) {
  TestGate gate;
  // The gate starts by holding back both admission and proofs. Releasing them one at a time lets
  // the three ticks below show one transition each: sealed, then pending, then verified.
  gate.set_frames(TestGate::Frames::kWithhold);
  gate.set_proofs(TestGate::Proofs::kNone);
  RailDir rd(gate);
  std::string key;
  Json package;
  {
    Worker w(rd.dir.path());
    EXPECT_EQ(w.result(import_command("C-1")), Json::object({{"status", "LOCAL_SEALED"}, {"duplicate", false}}));
    key = w.result(Json::object({{"command", "book"}}))[0]["event_key"].get<std::string>();
    Json tick = w.result(TICK);
    EXPECT_EQ(tick["status"], "DISABLED");
    // With the frame withheld the record does not count as pending yet: both counters stay 0, no
    // error is reported, and the book still shows LOCAL_SEALED.
    EXPECT_EQ(tick["d4"], Json::object({{"pending", 0},
                                        {"verified", 0},
                                        {"errors", Json::object()},
                                        {"transfer_state", "WAITING_FOR_ADMISSION"}}));
    EXPECT_EQ(status_of(w, key), "LOCAL_SEALED");

    gate.set_frames(TestGate::Frames::kAdmit);
    tick = w.result(TICK);
    EXPECT_EQ(tick["d4"]["transfer_state"], "CONNECTED_TEST");
    // Admission moves the record to D4_PENDING, and the absent proof is reported under that
    // record's event key. The tick itself still answers "ok", because result() would otherwise
    // fail here.
    EXPECT_EQ(tick["d4"]["errors"], Json::object({{key, MSG_PROOF_UNAVAILABLE}}));
    EXPECT_EQ(status_of(w, key), "D4_PENDING");

    gate.set_proofs(TestGate::Proofs::kServe);
    EXPECT_EQ(w.result(TICK)["d4"]["verified"], 1);
    EXPECT_EQ(status_of(w, key), "D4_VERIFIED_TEST");
    Json status = w.result(Json::object({{"command", "status"}}));
    EXPECT_EQ(status["rail"], "ISOLATED_TEST");
    EXPECT_EQ(status["d4"], Json::object({{"pending", 0}, {"verified", 1}, {"errors", Json::object()}}));
    package = w.result(Json::object({{"command", "export-d4"}, {"event_key", key}}));
    w.finish();
  }
  // The exported fields are the journalled job's.
  const std::vector<std::string> rows = bodies(rd.dir.file(D4_FILE));
  // One row for the job and one for its package. The assertion is fatal because rows[0] and
  // rows[1] are indexed below.
  ASSERT_EQ(rows.size(), 2u);
  const Json job = zeledge::parse_json(rows[0])["job"];
  for (const char* field : {"disclosure", "request", "context"}) {
    EXPECT_EQ(zeledge::compact_sorted(package[field]), zeledge::compact_sorted(job[field])) << field;
  }
  EXPECT_EQ(zeledge::compact_sorted(zeledge::parse_json(rows[1])["package"]), zeledge::compact_sorted(package));

  // The Studio's download holds the same package.
  EdgeProcessOptions options;
  // This second process opens the same data directory, which is why the first worker was finished
  // above. The directory goes in through the EdgeProcess constructor, not through this command.
  options.command = {worker_binary(), "--edge-worker"};
  EdgeProcess edge(rd.dir.path(), options);
  EdgeAnswer answer = edge_d4_get(edge, "event_key=" + key);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(zeledge::compact_sorted(zeledge::parse_json(answer.body)), zeledge::compact_sorted(package));
  edge.close();

  // An independent recomputation from the bytes the gate received.
  Json doc = Json::object();
  // Frames are raw bytes, which a JSON string cannot carry as they are, so they go to the oracle
  // in hexadecimal.
  doc["frames"] = Json::array();
  for (const std::string& f : gate.frames_received()) {
    doc["frames"].push_back(platform::to_hex(f));
  }
  doc["package"] = package;
  doc["session_key"] = gate.session_key_hex();
  // The key the gate holds must equal the one the worker stored on disk; the oracle then works
  // from a key that both sides share.
  EXPECT_EQ(doc["session_key"], zeledge::parse_json(platform::read_file(rd.dir.file(RAIL_SESSION_FILE)))["key"]);
  platform::write_atomic(rd.dir.file("oracle.json"), zeledge::dumps(doc));
  auto r = testsupport::run(std::string("python3 ") + ZELEDGE_SOURCE_DIR +
                                "/tests/kavzeledge/d4_submission_oracle.py " + rd.dir.file("oracle.json"),
                            "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
  // The oracle objects to a submission that does not derive from the frame.
  doc["package"]["request"]["request_id"] = package["request"]["request_id"].get<std::string>() + "1";
  platform::write_atomic(rd.dir.file("oracle.json"), zeledge::dumps(doc));
  r = testsupport::run(std::string("python3 ") + ZELEDGE_SOURCE_DIR + "/tests/kavzeledge/d4_submission_oracle.py " +
                           rd.dir.file("oracle.json"),
                       "");
  // The altered request_id is the real one with "1" appended, while frames and key stay the same.
  // A failing exit here shows that the earlier "ok" was a real check and not a script that accepts
  // everything.
  EXPECT_EQ(r.status, 1) << r.out;
}

TEST(RailWorker, OtherProfileEndsTheStartWithTheTextOnStandardError) {
  TestGate gate;
  RailDir rd(gate);
  Json config = testsupport::worker_config(false);
  config["rail"] = Json::object({{"profile", "x"}});
  // Replaces the configuration RailDir has just written, so the profile is what differs from a
  // directory that starts normally.
  testsupport::write_worker_config(rd.dir.path(), config);
  TempDir logs;
  Worker w(rd.dir.path(), logs.file("stderr"));
  std::string out;
  // No command is sent. Expecting eof, not a timeout or a line, shows that the worker closed its
  // output during the start, without printing an answer.
  EXPECT_EQ(w.child().read_line(out, 30s), platform::ChildProcess::ReadResult::eof);
  EXPECT_EQ(out, "");
  auto exit = w.child().wait_for(30s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_NE(exit->code, 0);
  EXPECT_NE(platform::read_file(logs.file("stderr")).find(MSG_UNSUPPORTED_RAIL), std::string::npos);
}

// What the next start of the worker says, on standard error, about d4.sqlite.
std::string start_refusal(const std::string& dir) {
  // A fresh log directory for each call keeps one refusal's text apart from the next, and lies
  // outside the data directory under test.
  TempDir logs;
  Worker w(dir, logs.file("stderr"));
  std::string out;
  EXPECT_EQ(w.child().read_line(out, 30s), platform::ChildProcess::ReadResult::eof);
  EXPECT_EQ(out, "");
  // The log is read after the exit, when nothing more can be written to it, so callers can compare
  // the whole text exactly.
  w.child().wait_for(30s);
  return platform::read_file(logs.file("stderr"));
}

// Replaces the journal with the given bodies and computes a matching digest chain: each digest
// covers the sequence number, the previous digest and the body, starting from JOURNAL_GENESIS. The
// damage therefore lies in the content, not in the digests. For {job, job, package} the rows get
// sequence 1, 2 and 3, and meta gets count 3 and the third digest as head.
void rewrite_rows(const std::string& path, const std::vector<std::string>& rows) {
  platform::Database db(path);
  db.exec("DELETE FROM events");
  std::string prev(zeledge::JOURNAL_GENESIS);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string digest = zeledge::journal_row_digest(static_cast<std::int64_t>(i + 1), prev, rows[i]);
    db.prepare("INSERT INTO events (seq, body, digest) VALUES (?, ?, ?)")
        .bind(1, static_cast<std::int64_t>(i + 1))
        .bind(2, rows[i])
        .bind(3, digest)
        .run();
    prev = digest;
  }
  // The count and head in meta have to follow the new rows, or the journal would disagree with
  // itself before its content is looked at.
  db.prepare("UPDATE meta SET count = ?, head = ? WHERE id = 1")
      .bind(1, static_cast<std::int64_t>(rows.size()))
      .bind(2, prev)
      .run();
}

TEST(RailWorker, EditedCustodyStopsTheNextStartWithItsText) {
  TestGate gate;
  RailDir rd(gate);
  {
    Worker w(rd.dir.path());
    w.result(import_command("C-1"));
    EXPECT_EQ(w.result(TICK)["d4"]["verified"], 1);
    w.finish();
  }
  const std::string path = rd.dir.file(D4_FILE);
  const std::vector<std::string> original = bodies(path);
  ASSERT_EQ(original.size(), 2u);
  const std::string prefix = "edge worker: cannot open " + rd.dir.path() + ": ";

  // Edits the body in place and leaves its digest alone, so the chain no longer fits. This is the
  // one case here that must be refused as a damaged journal.
  auto r = testsupport::run(
      "sqlite3 " + path + " \"UPDATE events SET body = replace(body, 'C-1', 'C-9') WHERE seq = 1\"", "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(start_refusal(rd.dir.path()),
            prefix + zeledge::JOURNAL_OPEN_FAILED + "StateError (" + zeledge::JOURNAL_DAMAGED + ")\n");

  // The chain is valid again, but the same job stands in it twice, so the refusal has to come from
  // replaying the events.
  rewrite_rows(path, {original[0], original[0], original[1]});
  EXPECT_EQ(start_refusal(rd.dir.path()), prefix + MSG_DUPLICATE_OBLIGATION + "\n");

  Json unknown = zeledge::parse_json(original[1]);
  unknown["kind"] = "revoked";
  rewrite_rows(path, {original[0], zeledge::canonical_bytes(unknown)});
  EXPECT_EQ(start_refusal(rd.dir.path()), prefix + MSG_UNKNOWN_EVENT + "\n");

  // The control case: the original bodies, written by the same helper, are accepted. That ties the
  // two refusals before it to the content of the rows. The verified count is back without a tick,
  // so it comes from the journal.
  rewrite_rows(path, original);
  Worker w(rd.dir.path());
  EXPECT_EQ(w.result(Json::object({{"command", "status"}}))["d4"]["verified"], 1);
  w.finish();
}

// Kills the worker at random points of an import-and-tick loop. Every start
// binds the frame journal again; journalled jobs stay exactly as they were;
// a frame sequence number always carries the same bytes at the gate.
TEST(RailWorker, KilledAtRandomPointsLosesAndChangesNothing) {
  TestGate gate;
  RailDir rd(gate);
  // The fixed seed repeats the same line and answer counts on every run; where exactly the kill
  // lands still depends on process timing.
  std::mt19937 random(20261218);
  std::vector<std::string> journalled;
  int next = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // Rounds 1, 4 and 7 withhold admission and the other five admit, so later starts also find
    // records left over without admission.
    gate.set_frames(round % 3 == 1 ? TestGate::Frames::kWithhold : TestGate::Frames::kAdmit);
    Worker w(rd.dir.path());
    // Between 2 and 6 lines, with imports at even positions and ticks at odd ones: 5 lines make
    // three imports and two ticks. The counter next runs on across rounds, so no import id is used
    // twice.
    const int lines = 2 + static_cast<int>(random() % 5);
    for (int i = 0; i < lines; ++i) {
      w.send(i % 2 == 0 ? import_command("K-" + std::to_string(next++)) : TICK);
    }
    // Reads between none and all of the answers, so the kill may strike while requests are still
    // queued or being worked on.
    const int answers = static_cast<int>(random() % (lines + 1));
    for (int i = 0; i < answers; ++i) {
      auto r = w.read();
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->value("ok", false)) << zeledge::dumps(*r);
    }
    w.child().kill(SIGKILL);
    // The process must be gone before its database is opened below. The file may not exist at all
    // if the kill came before the worker created it.
    w.child().wait_for(30s);
    if (platform::file_exists(rd.dir.file(D4_FILE))) {
      const std::vector<std::string> now = bodies(rd.dir.file(D4_FILE));
      // Fatal, because std::equal below reads as many elements from now as journalled holds. The
      // old rows must be an exact prefix of the new ones: appending is allowed, changing or
      // dropping is not.
      ASSERT_GE(now.size(), journalled.size());
      EXPECT_TRUE(std::equal(journalled.begin(), journalled.end(), now.begin()));
      journalled = now;
    }
  }
  gate.set_frames(TestGate::Frames::kAdmit);
  Worker w(rd.dir.path());
  Json status = w.result(Json::object({{"command", "status"}}));
  Json d4;
  // d4 starts as null, so at least one tick runs; up to four are allowed to clear whatever the
  // killed rounds left behind.
  for (int i = 0; i < 4 && (!d4.is_object() || d4["pending"] != 0); ++i) {
    d4 = w.result(TICK)["d4"];
  }
  EXPECT_EQ(d4["pending"], 0);
  // No import follows the status request, so its record count still holds here. It counts what
  // survived the kills, whether or not the test had read the answer to that import.
  EXPECT_EQ(d4["verified"], status["records"]);
  for (const Json& row : w.result(Json::object({{"command", "book"}}))) {
    EXPECT_EQ(row["status"], "D4_VERIFIED_TEST");
  }
  w.finish();
  const std::vector<std::string> last = bodies(rd.dir.file(D4_FILE));
  EXPECT_TRUE(std::equal(journalled.begin(), journalled.end(), last.begin()));
  std::map<std::uint64_t, std::string> by_seq;
  // The gate's list spans all rounds. emplace keeps the first frame for a sequence number, and a
  // later frame with that number must match it byte for byte, so a plain re-send passes.
  for (const std::string& f : gate.frames_received()) {
    const auto header = zeledge::wire::FrameHeader::parse(f);
    auto [it, fresh] = by_seq.emplace(header.frame_seq(), f);
    EXPECT_TRUE(fresh || it->second == f) << "frame " << header.frame_seq() << " re-sent in another form";
  }
}

}  // namespace
}  // namespace kavzeledge
