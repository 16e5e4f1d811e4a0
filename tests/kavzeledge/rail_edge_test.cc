/*
 * Exercises RailEdge from the settings file to the final confirmation, against a Python service
 * that plays the intake and the edge. Most tests take the same path: write rail-edge.json into a
 * temporary directory, open an edge on it, record an answer, then refresh to match, send and
 * confirm. The fake books a received body only when told to through its control calls, so a test
 * decides when a record appears on the edge. State passes between reopened edges and between
 * processes only through the files in the data directory. For the process tests this same binary
 * is started again as a child, and main hands that child to drive instead of the test runner.
 */
#include "kavzeledge/rail_edge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/python_service.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "zeledge/json.h"

namespace kavzeledge {
namespace {

using zeledge::Json;
namespace fs = std::filesystem;

// ---- the fake edge and the data directory

struct Edge {
  // Starts the fake as a separate process. It is the first member because the constructor body
  // already asks it for its ports.
  testsupport::PythonService service{"fake_rail_edge.py", {}};
  int plane = 0;
  int proxy = 0;
  Edge() {
    auto ports = service.control("/control/ports");
    plane = ports.at("plane").get<int>();
    proxy = ports.at("proxy").get<int>();
  }
  // Steers the fake: the argument goes to /control/<name> and the fake's reply comes back. Without
  // an argument an empty object is sent.
  nlohmann::json control(const std::string& name, const nlohmann::json& arg = nlohmann::json::object()) const {
    return service.control("/control/" + name, arg);
  }
  std::string intake() const { return service.base_url() + "/v1/logs"; }
  // Tests compare this with exact numbers of intake POSTs after many control calls and scans, so
  // the service's log must hold neither of those.
  std::size_t posts() const { return service.log().size(); }
  // The log carries bodies as hex, since the protobuf bytes are not text. An index past the end
  // throws and so fails the test.
  std::string body(std::size_t i) const {
    return platform::from_hex(service.log().at(i).at("body").get<std::string>());
  }
};

// Gives an intake address where connecting fails at once, so a send ends before any byte of the
// record has left.
std::string closed_port_url() {
  // A port that was bound a moment ago and is free now: nothing listens.
  platform::http::Server s;
  int port = s.start();
  s.stop();
  return "http://127.0.0.1:" + std::to_string(port) + "/v1/logs";
}

// Builds settings for one of the two ways to read the edge: directly by host and port, or over
// HTTP through the proxy. Only one of them is set at a time.
Json settings_for(const Edge& edge, bool proxy = false) {
  Json s{{"schema", "studio-rail-edge.v1"},
         {"provider", "prov-7"},
         {"intake_url", edge.intake()},
         {"timeout_seconds", 2.0}};
  if (proxy) {
    s["read_url"] = "http://127.0.0.1:" + std::to_string(edge.proxy) + "/";
  } else {
    s["read_host"] = "127.0.0.1";
    s["read_port"] = edge.plane;
  }
  return s;
}

void write_settings(const std::string& dir, const Json& settings) {
  platform::write_atomic(dir + "/rail-edge.json", zeledge::dumps(settings), 0600);
}

// A clock that moves one microsecond per reading, from a fixed start.
NanoClock stepping_clock() {
  // The counter is shared so that copies of the returned function continue one sequence, and
  // atomic because several threads may record at once. fetch_add returns the old value, so 1000 is
  // added again: the first reading is the start plus 1000 ns.
  auto t = std::make_shared<std::atomic<std::uint64_t>>(1'790'000'000'000'000'000ULL);
  return [t] { return t->fetch_add(1000) + 1000; };
}

// Writes the settings and opens an edge on the directory. Calling it again on the same directory
// acts as a restart with other settings: earlier actions must come back from the files, and the
// clock begins again at its first reading.
std::unique_ptr<RailEdge> open_edge(const std::string& dir, const Json& settings) {
  write_settings(dir, settings);
  auto config = load_rail_edge_config(dir, "urn:zeledge:member:co01");
  return std::make_unique<RailEdge>(dir, *config, IntakeOpener{}, stepping_clock());
}

Json answer_of(const std::string& text) {
  return Json{{"answered", true}, {"agent", "faq"}, {"advisory", true}, {"binding", false}, {"answer", text}};
}

// Reads the rows afresh through actions(), so it shows the state after the latest refresh. An id
// that is not listed gives null.
Json row_of(RailEdge& edge, const std::string& action_id) {
  for (const Json& row : edge.actions()) {
    if (row["action_id"] == action_id) {
      return row;
    }
  }
  return nullptr;
}

// Turns a refusal into its text for comparison. Only RailEdgeError is caught; another exception
// escapes and fails the test, and a call that succeeds gives a text that matches no expected
// refusal.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const RailEdgeError& e) {
    return e.what();
  }
  return "(no error)";
}

// Hashes with the system's own tool, so the check does not rest on the project's SHA-256 code. The
// tool prints the digest first, as 64 hex characters, and the rest of the line is dropped.
std::string sha256sum(const std::string& path) {
  auto r = testsupport::run("sha256sum '" + path + "'", "");
  return r.out.substr(0, 64);
}

std::string read(const std::string& path) {
  return platform::read_file(path);
}

// ---- settings

TEST(RailEdgeSettings, AbsentFileMeansNoRailEdgeAndNothingWritten) {
  testsupport::TempDir dir;
  EXPECT_EQ(RailEdge::from_dir(dir.path(), "urn:zeledge:member:co01"), nullptr);
  // Opening without settings must not even create the data directory.
  EXPECT_FALSE(fs::exists(dir.file("rail-edge")));
}

TEST(RailEdgeSettings, EveryRefusalNamesItsRule) {
  testsupport::TempDir dir;
  // A complete, valid set of settings. Each case below spoils one thing in a copy of it, so the
  // refusal can come only from that change.
  const Json good{{"schema", "studio-rail-edge.v1"},
                  {"provider", "p"},
                  {"intake_url", "https://intake.example/v1/logs"},
                  {"read_host", "10.0.0.5"},
                  {"read_port", 7001}};
  // One refusal: either change edits a copy of the good settings, or raw replaces the file's whole
  // content and change stays null. text is the expected beginning of the message.
  struct Case {
    std::function<void(Json&)> change;
    std::string raw;  // written instead when set
    std::string text;
  };
  const std::vector<Case> cases = {
      {nullptr, "{not json", "rail-edge.json unreadable: "},
      {[](Json& j) { j["schema"] = "v0"; }, "", "rail-edge.json: schema must be studio-rail-edge.v1"},
      {nullptr, "[1]", "rail-edge.json: schema must be studio-rail-edge.v1"},
      {[](Json& j) { j.erase("provider"); }, "", "rail-edge.json: provider is required"},
      {[](Json& j) { j["intake_url"] = ""; }, "", "rail-edge.json: intake_url is required"},
      {[](Json& j) { j["intake_url"] = "ftp://x/"; }, "", "rail-edge.json: intake_url must be http(s)"},
      {[](Json& j) { j["read_url"] = "tcp://x"; }, "", "rail-edge.json: read_url must be http(s)"},
      {[](Json& j) { j.erase("read_port"); }, "",
       "rail-edge.json: read_host and read_port (the read plane) or read_url (the read proxy) is required"},
      {[](Json& j) { j["ca_file"] = "/nonexistent/ca.pem"; }, "", "rail-edge.json: ca_file does not exist"},
      {[](Json& j) { j["auth_file"] = "/nonexistent/auth"; }, "", "rail-edge.json: auth_file does not exist"},
      {[](Json& j) { j["connect_host"] = "10.0.0.9:8443"; }, "",
       "rail-edge.json: connect_host is a host name or address, without a port or a scheme"},
      {[](Json& j) { j["connect_host"] = "https//edge"; }, "",
       "rail-edge.json: connect_host is a host name or address, without a port or a scheme"},
  };
  for (const Case& c : cases) {
    // raw is checked first because its cases carry a null change, which must not be called.
    if (!c.raw.empty()) {
      platform::write_atomic(dir.file("rail-edge.json"), c.raw, 0600);
    } else {
      Json j = good;
      c.change(j);
      write_settings(dir.path(), j);
    }
    std::string got = error_of([&] { RailEdge::from_dir(dir.path(), "m"); });
    // Only the beginning is compared, because the message for unreadable JSON goes on with the
    // parser's own words.
    EXPECT_EQ(got.substr(0, c.text.size()), c.text) << got;
  }
  // The counterpart to the refusals: read_url alone is enough in place of read_host and read_port,
  // and a bare connect_host is accepted.
  Json j = good;
  j.erase("read_host");
  j.erase("read_port");
  j["read_url"] = "https://proxy.example/read/";
  j["connect_host"] = "edge.internal";
  write_settings(dir.path(), j);
  auto edge = RailEdge::from_dir(dir.path(), "urn:zeledge:member:co01");
  ASSERT_NE(edge, nullptr);
  // The closing slash is dropped from read_url.
  EXPECT_EQ(edge->settings().read_url, "https://proxy.example/read");
  // With no actor_id or timeout_seconds in the file, the actor is the one handed to from_dir and
  // the timeout is 8 seconds.
  EXPECT_EQ(edge->settings().actor_id, "urn:zeledge:member:co01");
  EXPECT_EQ(edge->settings().timeout_seconds, 8.0);
  EXPECT_EQ(edge->summary()["read_plane"], "https://proxy.example/read");
  // Opening a valid edge creates its directory, open to the owner only.
  EXPECT_EQ(platform::file_mode(dir.file("rail-edge")), 0700u);
}

// ---- the whole road: sent, on the edge, confirmed

class RailEdgeRoad : public ::testing::TestWithParam<bool> {};

// Follows one action through its states: SENT after record, ON_EDGE after the first refresh,
// CONFIRMED after the second. Between the steps the fake is told to book the record and then to
// serve its confirmation.
TEST_P(RailEdgeRoad, RecordSendMatchConfirm) {
  const bool proxy = GetParam();
  Edge fake;
  testsupport::TempDir dir;
  Json settings = settings_for(fake, proxy);
  if (proxy) {
    // The proxy wants basic authentication; the intake sees it too.
    platform::write_atomic(dir.file("auth"), "  studio:s3cret\n", 0600);
    settings["auth_file"] = dir.file("auth");
    // The fake expects the header for the bare pair, while the file has spaces before it and a
    // newline after it, so the credentials must be trimmed before they are encoded.
    fake.control("proxy_auth", "Basic " + platform::base64_encode("studio:s3cret"));
  } else {
    // A private name no resolver knows, reached through connect_host.
    settings["intake_url"] = "http://edge-intake.invalid:" + std::to_string(fake.service.port()) + "/v1/logs";
    // Only the connection goes to this address. The Host header checked below must still carry the
    // name from intake_url.
    settings["connect_host"] = "127.0.0.1";
  }
  auto edge = open_edge(dir.path(), settings);

  // record archives the action and tries to send it in the same call, so the returned row already
  // shows the intake's answer.
  Json row = edge->record("kav", "Should we sign?", Json{{"answered", true}, {"module", {{"module_id", "core"}}}},
                          Json{{"base_url", "https://model.example"}, {"model_id", "m-1"}});
  EXPECT_EQ(row["state"], "SENT");
  EXPECT_EQ(row["kind"], "kav.answer");
  EXPECT_EQ(row["module"], "core");
  EXPECT_EQ(row["local_seq"], 1);
  EXPECT_EQ(row["intake_status"], 200);
  EXPECT_EQ(row["intake_record_count"], "1");
  ASSERT_EQ(fake.posts(), 1u);
  auto seen = fake.service.log().at(0);
  EXPECT_EQ(seen["headers"]["Content-Type"], "application/x-protobuf");
  EXPECT_EQ(seen["headers"]["X-ZEL-Provider"], "prov-7");
  // Authorization may appear only when an auth_file is set, which is the proxy run.
  EXPECT_EQ(seen["headers"].contains("Authorization"), proxy);
  if (!proxy) {
    EXPECT_EQ(seen["headers"]["Host"], "edge-intake.invalid:" + std::to_string(fake.service.port()));
  }

  // The intake got exactly the outgoing file's bytes.
  const std::string outgoing = dir.file("rail-edge/outgoing/" + row["action_id"].get<std::string>() + ".otlp");
  EXPECT_EQ(fake.body(0), read(outgoing));
  // The two digests come from different code, the system tool and platform::sha256_hex, and from
  // the two ends of the transfer.
  EXPECT_EQ(sha256sum(outgoing), platform::sha256_hex(fake.body(0)));

  // The edge books the log record it found inside; its content hash is the
  // hash of those bytes, and the archive kept the same hash.
  auto booked = fake.control("ingest").at("records").at(0);
  // The whole file can be parsed as one JSON value only because a single action has been archived
  // so far.
  const Json archive = zeledge::parse_json(read(dir.file("rail-edge/actions.jsonl")));
  EXPECT_EQ(booked["content_hash"], archive["log_record_sha256"]);
  // The caller gave only base_url and model_id; the kind was added on the way into the archive.
  EXPECT_EQ(archive["envelope"]["model"],
            (Json{{"base_url", "https://model.example"}, {"kind", "model"}, {"model_id", "m-1"}}));

  // The first refresh finds the booked record by scanning the edge. No confirmation is served yet,
  // so the action counts as waiting, and nothing is sent again.
  Json first = edge->refresh();
  EXPECT_EQ(first["reconcile"]["matched"], 1);
  EXPECT_EQ(first["reconcile"]["complete"], true);
  EXPECT_EQ(first["confirm"]["waiting"], 1);
  EXPECT_EQ(refresh_message(first), "Refreshed: matched 1, sent 0, held 0, confirmed 0, waiting 1.");
  row = row_of(*edge, row["action_id"]);
  EXPECT_EQ(row["state"], "ON_EDGE");
  EXPECT_EQ(row["edge_seq"], 1);
  EXPECT_EQ(row["edge_content_hash"], booked["content_hash"]);
  EXPECT_EQ(row["confirm_status"], "PENDING");

  // Makes the fake serve a confirmation for record 1 and keeps the served bytes, to compare with
  // the stored file later.
  const std::string served = platform::from_hex(fake.control("confirm", {{"seq", 1}}).at("hex").get<std::string>());
  Json second = edge->refresh();
  EXPECT_EQ(second["confirm"]["confirmed"], 1);
  row = row_of(*edge, row["action_id"]);
  EXPECT_EQ(row["state"], "CONFIRMED");
  EXPECT_EQ(row["confirm_status"], "ok");
  EXPECT_EQ(row["confirmation"]["kit_state"], "FINAL");
  // The same instant as the start of the stepping clock: 1'790'000'000'000'000'000 ns is
  // 1790000000 s.
  EXPECT_EQ(row["confirmation"]["period_start"], 1790000000);
  // The row carries only the facts read from the confirmation, without the record itself. The full
  // bytes are kept in a file named after the edge's sequence number, here 1.
  EXPECT_FALSE(row["confirmation"].contains("record"));
  EXPECT_EQ(read(dir.file("rail-edge/confirmations/1.n8cf")), served);
  EXPECT_EQ(second["summary"]["CONFIRMED"], 1);
  // Neither refresh may have sent the action a second time.
  EXPECT_EQ(fake.posts(), 1u);
  for (const char* name : {"actions.jsonl", "ledger.jsonl", "scan.json", ".lock"}) {
    EXPECT_EQ(platform::file_mode(dir.file(std::string("rail-edge/") + name)), 0600u) << name;
  }
}

// false reads the plane directly and uses connect_host; true reads through the proxy with basic
// authentication.
INSTANTIATE_TEST_SUITE_P(PlaneAndProxy, RailEdgeRoad, ::testing::Values(false, true));

// A refused connection proves that nothing was submitted, so the action may go out later. Even
// then it waits for a complete scan, which shows that the edge does not hold it already.
TEST(RailEdgeSend, ClosedPortIsNotSubmittedAndGoesOutAfterACompleteScan) {
  Edge fake;
  testsupport::TempDir dir;
  Json settings = settings_for(fake);
  settings["intake_url"] = closed_port_url();
  auto edge = open_edge(dir.path(), settings);
  Json row = edge->record("faq", "hours?", answer_of("9 to 5"));
  EXPECT_EQ(row["state"], "RECORDED");
  EXPECT_EQ(row["submission_uncertain"], false);
  EXPECT_EQ(row["send_error"], RAIL_NOT_SENT);
  EXPECT_EQ(row["attempts"], 1);
  EXPECT_EQ(edge->summary()["held"], 0);

  // The intake comes back; an incomplete scan (no record count) holds it.
  settings["intake_url"] = fake.intake();
  // The new edge knows the unsent action only from the files on disk.
  edge = open_edge(dir.path(), settings);
  // With an empty record count the scan cannot tell how far the edge reaches, so it is incomplete
  // and the refresh must not send.
  fake.control("status", {{"records", ""}});
  Json incomplete = edge->refresh();
  EXPECT_EQ(incomplete["reconcile"]["error"], RAIL_STATUS_RECORDS_INVALID);
  EXPECT_EQ(incomplete["held"], 1);
  EXPECT_EQ(fake.posts(), 0u);

  // Passing null ends the override, and the scan can complete again.
  fake.control("status", {{"records", nullptr}});
  Json complete = edge->refresh();
  EXPECT_EQ(complete["reconcile"]["complete"], true);
  EXPECT_EQ(complete["sent"], 1);
  EXPECT_EQ(row_of(*edge, row["action_id"])["state"], "SENT");
  EXPECT_EQ(fake.posts(), 1u);
}

// After a timeout the intake may or may not have taken the body. Sending again could book the
// action twice, so it stays held until its record is seen on the edge.
TEST(RailEdgeSend, AnIntakeThatHangsHoldsTheActionUntilItsRecordAppears) {
  Edge fake;
  testsupport::TempDir dir;
  Json settings = settings_for(fake);
  // Shortened so that the hanging intake is given up quickly.
  settings["timeout_seconds"] = 0.3;
  auto edge = open_edge(dir.path(), settings);
  fake.control("intake", {{"mode", "hang"}});
  Json row = edge->record("faq", "q", answer_of("a"));
  EXPECT_EQ(row["state"], "RECORDED");
  EXPECT_EQ(row["submission_uncertain"], true);
  // rfind with position 0 asks whether the text begins with this prefix; the rest depends on the
  // HTTP error.
  EXPECT_EQ(row["send_error"].get<std::string>().rfind("HttpError: ", 0), 0u) << row["send_error"];
  EXPECT_EQ(fake.posts(), 1u);

  fake.control("intake", {{"mode", "ok"}});
  // Two rounds, because even repeated complete scans without the record must not release the
  // action: the intake may simply not have booked it yet.
  for (int i = 0; i < 2; ++i) {
    Json r = edge->refresh();
    EXPECT_EQ(r["reconcile"]["complete"], true);
    EXPECT_EQ(r["held"], 1);
    EXPECT_EQ(r["summary"]["held"], 1);
  }
  EXPECT_EQ(fake.posts(), 1u);

  // The body did arrive: once the edge books it, the action is on the edge.
  fake.control("ingest");
  Json r = edge->refresh();
  EXPECT_EQ(r["reconcile"]["matched"], 1);
  EXPECT_EQ(row_of(*edge, row["action_id"])["state"], "ON_EDGE");
  EXPECT_EQ(fake.posts(), 1u);
}

// Separates two kinds of failure. Once the intake has received the body, the submission is
// uncertain even if it answered with a refusal; an error found before sending leaves it certain
// that nothing went out.
TEST(RailEdgeSend, RefusalsAndBadSettingsAreRecordedByKind) {
  Edge fake;
  testsupport::TempDir dir;
  Json settings = settings_for(fake);
  auto edge = open_edge(dir.path(), settings);
  fake.control("intake", {{"mode", "refuse"}, {"status", 422}, {"refused", "unknown provider "}});
  Json refused = edge->record("faq", "q", answer_of("a"));
  // The row joins the status and the intake's reason, and the space at the end of the reason is
  // trimmed.
  EXPECT_EQ(refused["send_error"], "HTTP 422 unknown provider");
  EXPECT_EQ(refused["submission_uncertain"], true);

  // Known before anything leaves: a not-submitted row, never a held one.
  platform::write_atomic(dir.file("auth"), "no-colon", 0600);
  settings["auth_file"] = dir.file("auth");
  edge = open_edge(dir.path(), settings);
  Json bad_auth = edge->record("faq", "q", answer_of("a"));
  EXPECT_EQ(bad_auth["send_error"], std::string("RailEdgeError: ") + RAIL_BAD_AUTH_FILE);
  EXPECT_EQ(bad_auth["submission_uncertain"], false);
  // The edge is not reopened here, yet the error changes, so the auth file and its mode are read
  // at each send. Mode 0644 lets others read the credentials and is refused.
  platform::write_atomic(dir.file("auth"), "u:p", 0644);
  EXPECT_EQ(edge->record("faq", "q", answer_of("a"))["send_error"],
            std::string("RailEdgeError: ") + RAIL_AUTH_FILE_OPEN);
  // The auth file is made valid again so that the next two errors can come only from the intake
  // address.
  platform::write_atomic(dir.file("auth"), "u:p", 0600);
  settings["intake_url"] = "http://user:pw@127.0.0.1:1/x";
  edge = open_edge(dir.path(), settings);
  EXPECT_EQ(edge->record("faq", "q", answer_of("a"))["send_error"],
            std::string("RailEdgeError: ") + RAIL_BAD_INTAKE_URL);
  // Credentials are not sent over plain http to this host, although the proxy run above does send
  // them to the local fake service over http.
  settings["intake_url"] = "http://intake.example/x";
  edge = open_edge(dir.path(), settings);
  EXPECT_EQ(edge->record("faq", "q", answer_of("a"))["send_error"],
            std::string("RailEdgeError: ") + RAIL_AUTH_PLAIN_HTTP);
  // Of the five records only the first reached the intake, and it is also the only one held.
  EXPECT_EQ(fake.posts(), 1u);
  EXPECT_EQ(edge->summary()["held"], 1);
}

// The outgoing file can be made again from the archive and the settings. The result must have the
// archived hash, or nothing is written or sent.
TEST(RailEdgeSend, ADeletedOutgoingFileIsRebuiltByteForByte) {
  Edge fake;
  testsupport::TempDir dir;
  Json settings = settings_for(fake);
  settings["intake_url"] = closed_port_url();
  settings["country"] = "DE";
  auto edge = open_edge(dir.path(), settings);
  Json row = edge->record("faq", "q", answer_of("a"));
  const std::string outgoing = dir.file("rail-edge/outgoing/" + row["action_id"].get<std::string>() + ".otlp");
  const std::string before = sha256sum(outgoing);
  platform::remove_file(outgoing);

  // Another actor in the settings would send other bytes: refused.
  Json other = settings;
  other["intake_url"] = fake.intake();
  other["actor_id"] = "someone-else";
  edge = open_edge(dir.path(), other);
  // The mismatch comes out of refresh as an error, and it is noticed before the file is written
  // and before a POST is made.
  EXPECT_EQ(error_of([&] { edge->refresh(); }), RAIL_REBUILD_MISMATCH);
  EXPECT_FALSE(fs::exists(outgoing));
  EXPECT_EQ(fake.posts(), 0u);

  // intake_url differs from the one used at recording and the hash still matches, because the
  // address is not part of the record's bytes.
  settings["intake_url"] = fake.intake();
  edge = open_edge(dir.path(), settings);
  EXPECT_EQ(edge->refresh()["sent"], 1);
  ASSERT_EQ(fake.posts(), 1u);
  EXPECT_EQ(platform::sha256_hex(fake.body(0)), before);
  EXPECT_EQ(sha256sum(outgoing), before);
}

// ---- reconciliation against odd edges

TEST(RailEdgeScan, ForeignUnresolvedReplacedAndMissingRecords) {
  Edge fake;
  testsupport::TempDir dir;
  auto edge = open_edge(dir.path(), settings_for(fake));
  // Records of others before ours: a blob that is no log record, and a log
  // record without our attribute; both are passed.
  fake.control("record", {{"blob", "00ff00"}});
  fake.control("record", {{"blob", platform::to_hex(encode_log_record(1, 2, "other", "x", {}))}});
  Json row = edge->record("faq", "q", answer_of("a"));
  fake.control("ingest");
  Json r = edge->reconcile();
  EXPECT_EQ(r["matched"], 1);
  EXPECT_EQ(r["complete"], true);
  // The two foreign records took 1 and 2 and ours is 3, so the cursor passed the foreign ones and
  // stands on ours.
  EXPECT_EQ(r["scan_after_seq"], 3);

  // A blob the edge cannot hand over leaves the record unresolved: the
  // cursor stops before it until it can be read.
  Json second = edge->record("faq", "q2", answer_of("a2"));
  auto booked = fake.control("ingest").at("records").at(0);
  fake.control("drop_blob", {{"content_hash", booked["content_hash"]}});
  r = edge->reconcile();
  EXPECT_EQ(r["complete"], false);
  // Record 4 is known to exist but cannot be read. The cursor stays at 3, so the next scan starts
  // with 4 again and the action is not lost from view.
  EXPECT_EQ(r["unresolved_seq"], 4);
  EXPECT_EQ(r["scan_after_seq"], 3);
  EXPECT_EQ(row_of(*edge, second["action_id"])["state"], "SENT");
  fake.control("put_blob", {{"content_hash", booked["content_hash"]}, {"blob", "aa"}});
  EXPECT_EQ(edge->reconcile()["unresolved_seq"], 4);  // a blob that does not match its hash
  fake.control("restore_blob", {{"content_hash", booked["content_hash"]}});
  r = edge->reconcile();
  // matched counts this scan alone: only the second action is new.
  EXPECT_EQ(r["matched"], 1);
  EXPECT_EQ(r["complete"], true);
  EXPECT_EQ(row_of(*edge, second["action_id"])["state"], "ON_EDGE");

  // The edge's record under the cursor is replaced: the scan stops and the
  // cursor stays where it was.
  const std::string cursor = read(dir.file("rail-edge/scan.json"));
  // The cursor stands on record 4, so the scan has to compare that record with what it saw earlier
  // before going on.
  fake.control("replace", {{"seq", 4}});
  r = edge->reconcile();
  EXPECT_EQ(r["error"], RAIL_CURSOR_CHANGED);
  EXPECT_EQ(r["scan_after_seq"], 4);
  EXPECT_EQ(r["complete"], false);
  EXPECT_EQ(read(dir.file("rail-edge/scan.json")), cursor);
}

TEST(RailEdgeScan, AGapInTheEdgesSequenceFailsTheRefresh) {
  Edge fake;
  testsupport::TempDir dir;
  auto edge = open_edge(dir.path(), settings_for(fake));
  edge->record("faq", "q", answer_of("a"));
  // Makes the fake leave out one sequence number, so the booked record does not follow on from the
  // start. The count is set to 2 below so that the scan reaches it.
  fake.control("skip");
  fake.control("ingest");
  fake.control("status", {{"records", "2"}});
  EXPECT_EQ(error_of([&] { edge->refresh(); }), RAIL_NOT_CONTIGUOUS);
  // Digits followed by other characters are not accepted as a count. This is reported in
  // reconcile's result, whereas the gap above is thrown.
  fake.control("status", {{"records", "2x"}});
  EXPECT_EQ(edge->reconcile()["error"], RAIL_STATUS_RECORDS_INVALID);
}

// Gives three actions one unusable confirmation each: one for another record, one with a spare
// byte, and one that is only a status text. Each stays ON_EDGE or waiting with its own reason, and
// no file is stored.
TEST(RailEdgeScan, ConfirmationsThatDoNotFitWait) {
  Edge fake;
  testsupport::TempDir dir;
  auto edge = open_edge(dir.path(), settings_for(fake));
  Json a = edge->record("faq", "q1", answer_of("a1"));
  Json b = edge->record("faq", "q2", answer_of("a2"));
  Json c = edge->record("faq", "q3", answer_of("a3"));
  fake.control("ingest");
  EXPECT_EQ(edge->reconcile()["matched"], 3);
  // Builds a confirmation for record 2 but serves it under record 1, which gives the mismatch
  // expected for the first action.
  std::string good = platform::from_hex(fake.control("confirm", {{"seq", 1}, {"of", 2}}).at("hex").get<std::string>());
  // The same bytes belong to record 2 and are served there next, so the one added byte is the only
  // thing wrong with them.
  good.push_back('\0');
  fake.control("confirm", {{"seq", 2}, {"hex", platform::to_hex(good)}});
  // The spaces, tab and newline around the words are dropped, and the status alone lands in the
  // row.
  fake.control("confirm", {{"seq", 3}, {"text", "  status\tNOT_FINAL \n"}});
  EXPECT_EQ(edge->confirm_pending(), (Json{{"confirmed", 0}, {"waiting", 3}}));
  EXPECT_EQ(row_of(*edge, a["action_id"])["confirm_status"], RAIL_CONFIRMATION_OTHER_RECORD);
  EXPECT_EQ(row_of(*edge, b["action_id"])["confirm_status"],
            std::string("unreadable confirmation: RailEdgeError: ") + RAIL_CONFIRMATION_BAD_FRAMING);
  EXPECT_EQ(row_of(*edge, c["action_id"])["confirm_status"], "NOT_FINAL");
  EXPECT_EQ(row_of(*edge, c["action_id"])["state"], "ON_EDGE");
  EXPECT_TRUE(fs::is_empty(dir.file("rail-edge/confirmations")));
}

// ---- the files

TEST(RailEdgeFiles, ATornTailIsReportedAndCutByTheNextAppend) {
  testsupport::TempDir dir;
  Json settings{{"schema", "studio-rail-edge.v1"},
                {"provider", "p"},
                {"intake_url", closed_port_url()},
                {"read_host", "127.0.0.1"},
                {"read_port", 1}};
  auto edge = open_edge(dir.path(), settings);
  edge->record("faq", "q", answer_of("a"));
  const std::string ledger = dir.file("rail-edge/ledger.jsonl");
  const std::string whole = read(ledger);
  const Json before = edge->actions();
  {
    platform::AppendFile f(ledger);
    f.append("{\"action_id\": \"half");
  }
  // The unfinished row {"action_id": "half is 19 bytes: 1 for the brace, 11 for the quoted key, 2
  // for the colon and space, 1 for the quote and 4 for the word.
  EXPECT_EQ(edge->summary()["torn_tail_bytes"]["ledger.jsonl"], 19);
  EXPECT_EQ(edge->summary()["torn_tail_bytes"]["actions.jsonl"], 0);
  EXPECT_EQ(edge->actions(), before);
  edge->record("faq", "q2", answer_of("a2"));
  const std::string after = read(ledger);
  // The cut may take only the torn bytes: the earlier rows must still stand unchanged at the front
  // of the file.
  EXPECT_EQ(after.substr(0, whole.size()), whole);
  EXPECT_EQ(after.back(), '\n');
  EXPECT_EQ(after.find("half"), std::string::npos);
  EXPECT_EQ(edge->summary()["torn_tail_bytes"]["ledger.jsonl"], 0);
  EXPECT_EQ(edge->actions().size(), 2u);
}

TEST(RailEdgeFiles, AFailedWriteLeavesNothingHalfVisible) {
  testsupport::TempDir dir;
  Json settings{{"schema", "studio-rail-edge.v1"},
                {"provider", "p"},
                {"intake_url", closed_port_url()},
                {"read_host", "127.0.0.1"},
                {"read_port", 1}};
  auto edge = open_edge(dir.path(), settings);
  edge->record("faq", "q", answer_of("a"));
  {
    // The archive's write fails half way (a full disk): the action is not
    // recorded, and its half row is a torn tail, not a row.
    platform::FaultScope faults(dir.file("rail-edge"));
    faults.inject({platform::FaultOp::write, 2, false, 28});
    // The disk error comes through as std::system_error, not as a RailEdgeError, so error_of would
    // not catch it.
    EXPECT_THROW(edge->record("faq", "lost", answer_of("a")), std::system_error);
  }
  EXPECT_GT(edge->summary()["torn_tail_bytes"]["actions.jsonl"].get<std::int64_t>(), 0);
  EXPECT_EQ(edge->actions().size(), 1u);
  Json row = edge->record("faq", "next", answer_of("a"));
  // The failed action used up no number: the next one follows directly on 1.
  EXPECT_EQ(row["local_seq"], 2);
  EXPECT_EQ(edge->summary()["torn_tail_bytes"]["actions.jsonl"], 0);
  EXPECT_EQ(edge->actions().size(), 2u);
}

// A damaged row that ends in a newline is not a torn tail. It may not be skipped or cut, so
// reading and writing both stop with an error that names the file and row.
TEST(RailEdgeFiles, CorruptCompleteRowsFailEveryReadAndChangeNothing) {
  struct Case {
    const char* file;
    std::string line;
    std::string text;
  };
  // The row numbers follow from the single record made below: its failed send leaves three ledger
  // rows and one archive row, so the added line is row 4 or row 2.
  const std::vector<Case> cases = {
      {"ledger.jsonl", "{\"action_id\": ", "ledger.jsonl: row 4 is corrupt (JSONDecodeError)"},
      {"ledger.jsonl", "[1, 2]", "ledger.jsonl: row 4 is corrupt (TypeError)"},
      {"ledger.jsonl", "\"caf\xE9\"", "ledger.jsonl: row 4 is corrupt (JSONDecodeError)"},
      {"actions.jsonl", "nope", "actions.jsonl: row 2 is corrupt (JSONDecodeError)"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    Json settings{{"schema", "studio-rail-edge.v1"},
                  {"provider", "p"},
                  {"intake_url", closed_port_url()},
                  {"read_host", "127.0.0.1"},
                  {"read_port", 1}};
    auto edge = open_edge(dir.path(), settings);
    edge->record("faq", "q", answer_of("a"));
    const std::string path = dir.file(std::string("rail-edge/") + c.file);
    {
      platform::AppendFile f(path);
      // The newline makes this a complete row; without it the line would count as a torn tail and
      // be cut.
      f.append(c.line + "\n");
    }
    const std::string bytes = read(path);
    const std::string text = c.text + "; the file needs the owner's attention";
    EXPECT_EQ(error_of([&] { edge->summary(); }), text);
    EXPECT_EQ(error_of([&] { edge->actions(); }), text);
    EXPECT_EQ(error_of([&] { edge->record("faq", "q", answer_of("a")); }), text);
    EXPECT_EQ(error_of([&] { edge->send_pending(true); }), text);
    EXPECT_EQ(error_of([&] { edge->confirm_pending(); }), text);
    // Comes after the writing calls on purpose: none of them may have appended, cut or repaired
    // anything.
    EXPECT_EQ(read(path), bytes) << c.file;
  }
}

// ---- processes: a killed recorder, two writers on one directory

std::string self_exe() {
  return fs::read_symlink("/proc/self/exe").string();
}

// Kills a child in the middle of its endless recording, four times on one directory. The port is
// closed, so each action should still be RECORDED.
TEST(RailEdgeProcesses, AKilledRecorderLosesNoArchivedAction) {
  testsupport::TempDir dir;
  Json settings{{"schema", "studio-rail-edge.v1"},
                {"provider", "p"},
                {"intake_url", closed_port_url()},
                {"read_host", "127.0.0.1"},
                {"read_port", 1}};
  write_settings(dir.path(), settings);
  std::int64_t reported = 0;
  for (int round = 0; round < 4; ++round) {
    platform::ChildProcess child({self_exe(), "--rail-driver", "record", dir.path()});
    std::string line;
    // Lets 3, 8, 13 and then 18 actions be reported before the kill, so it strikes at different
    // file lengths.
    for (int i = 0; i < 3 + round * 5; ++i) {
      ASSERT_EQ(child.read_line(line, std::chrono::seconds(20)), platform::ChildProcess::ReadResult::line);
      ++reported;
    }
    child.kill();
    // The child must be gone before the directory is opened, or it could still be writing.
    child.wait();

    auto edge = RailEdge::from_dir(dir.path(), "m");
    const Json summary = edge->summary();
    const Json actions = edge->actions();
    // Every archived action once, numbered without gaps or repeats.
    std::set<std::string> ids;
    for (std::size_t i = 0; i < actions.size(); ++i) {
      EXPECT_EQ(actions[i]["local_seq"], i + 1);
      EXPECT_TRUE(ids.insert(actions[i]["action_id"].get<std::string>()).second);
      EXPECT_EQ(actions[i]["state"], "RECORDED");
    }
    // The child prints only after record returns, so a reported action must be in the archive. It
    // may have archived more before the kill took effect, hence at least and not equal.
    EXPECT_GE(static_cast<std::int64_t>(actions.size()), reported);
    for (const char* name : {"actions.jsonl", "ledger.jsonl"}) {
      const std::string bytes = read(dir.file(std::string("rail-edge/") + name));
      const std::size_t end = bytes.rfind('\n');
      // Works out the tail independently of the edge: for "ab\ncd" the newline is at 2 and the
      // size is 5, so 5 - 2 - 1 = 2 bytes. A file without a newline is torn as a whole.
      const std::int64_t torn =
          static_cast<std::int64_t>(end == std::string::npos ? bytes.size() : bytes.size() - end - 1);
      EXPECT_EQ(summary["torn_tail_bytes"][name], torn) << name;
    }
    // Recording appends to both files, which cuts whatever tails the kill left.
    edge->record("faq", "after the kill", answer_of("a"));
    EXPECT_EQ(edge->summary()["torn_tail_bytes"]["actions.jsonl"], 0);
    EXPECT_EQ(edge->summary()["torn_tail_bytes"]["ledger.jsonl"], 0);
    // Takes in the action just added and those the child archived without being heard, as the base
    // for the next round.
    reported = static_cast<std::int64_t>(edge->actions().size());
  }
}

// Two processes record, scan and send on one directory at once. Sends must not overlap, and a scan
// in one process must not move the cursor past a record of the other without matching it.
TEST(RailEdgeProcesses, TwoProcessesTakeTurnsAndNoAnswerIsPassed) {
  Edge fake;
  testsupport::TempDir dir;
  write_settings(dir.path(), settings_for(fake));
  const std::string marks = dir.file("marks");
  const int rounds = 12;
  // The other process records and refreshes, like a Studio beside a
  // command line; every intake POST is marked in and out.
  platform::ChildProcess child({self_exe(), "--rail-driver", "turns", dir.path(), marks, std::to_string(rounds)});
  auto config = load_rail_edge_config(dir.path(), "m");
  RailEdge edge(dir.path(), *config,
                [&](const std::string& url, std::string_view body, const platform::http::Headers& h,
                    const platform::http::ClientOptions& o) {
                  platform::AppendFile(marks).append("P in\n");
                  auto r = platform::http::request("POST", url, body, h, o);
                  // Books the record before the send returns, so the edge can already hold it
                  // while the sender has yet to note its own result.
                  fake.control("ingest");
                  platform::AppendFile(marks).append("P out\n");
                  return r;
                });
  for (int i = 0; i < rounds; ++i) {
    edge.record("faq", "parent " + std::to_string(i), answer_of("a"));
    edge.refresh();
  }
  std::string line;
  ASSERT_EQ(child.read_line(line, std::chrono::seconds(60)), platform::ChildProcess::ReadResult::line);
  EXPECT_EQ(line, "done");
  child.wait();
  // The child ends with a record and no refresh, so its last action still has to be matched here.
  edge.refresh();

  const Json actions = edge.actions();
  ASSERT_EQ(actions.size(), static_cast<std::size_t>(2 * rounds));
  std::set<std::uint64_t> seqs;
  for (const Json& row : actions) {
    seqs.insert(row["local_seq"].get<std::uint64_t>());
    EXPECT_EQ(row["state"], "ON_EDGE") << row.dump();
  }
  // Two processes must not hand out the same local number.
  EXPECT_EQ(seqs.size(), actions.size());
  // Sends never overlap: each "in" is followed by the same writer's "out".
  std::vector<std::string> lines;
  std::string all = read(marks);
  // Splits the file at newlines. It relies on the last line ending in one, as each mark does.
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\n', at);
    lines.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  // Two writers make 12 sends each, with two marks per send: 48 lines. More would mean that an
  // action was sent twice.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(4 * rounds));
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    // Dropping two characters from "P in" leaves "in", and the first two, "P ", begin the "P out"
    // that must come next. A "C" line in between would show an overlap.
    EXPECT_EQ(lines[i].substr(2), "in");
    EXPECT_EQ(lines[i + 1], lines[i].substr(0, 2) + "out");
  }
}

// Four threads share one edge object. refresh calls other locking operations while it holds the
// lock, so the same thread must be able to take it again while the others wait.
TEST(RailEdgeLock, OneThreadReentersAndOthersWait) {
  testsupport::TempDir dir;
  Json settings{{"schema", "studio-rail-edge.v1"},
                {"provider", "p"},
                {"intake_url", closed_port_url()},
                {"read_host", "127.0.0.1"},
                {"read_port", 1}};
  auto edge = open_edge(dir.path(), settings);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        edge->record("faq", "t" + std::to_string(t), answer_of("a"));
        // An exception leaving a thread would end the whole program, so refresh has to report the
        // unreachable read plane in its result.
        edge->refresh();  // reconcile and send inside one lock
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::set<std::uint64_t> seqs;
  for (const Json& row : edge->actions()) {
    seqs.insert(row["local_seq"].get<std::uint64_t>());
  }
  EXPECT_EQ(seqs.size(), 40u);
  // Four threads times ten records make 40 different numbers, and with 40 as the largest and
  // counting from 1 there is no gap.
  EXPECT_EQ(*seqs.rbegin(), 40u);
}

// ---- drivers run as child processes of the tests above

int drive(int argc, char** argv) {
  const std::string mode = argv[2];
  const std::string dir = argv[3];
  auto edge = RailEdge::from_dir(dir, "m");
  if (mode == "record") {
    // Has no end of its own; the parent stops it with a kill.
    for (long i = 0;; ++i) {
      // Answers run from 200 to 249 characters, so the rows differ in length.
      edge->record("faq", "loop " + std::to_string(i), answer_of(std::string(200 + i % 50, 'x')));
      std::printf("recorded %ld\n", i);
      // Output to a pipe is buffered in blocks, so without the flush the parent would wait for
      // lines that are still held here.
      std::fflush(stdout);
    }
  }
  if (mode == "turns" && argc >= 6) {
    const std::string marks = argv[4];
    const int rounds = std::stoi(argv[5]);
    const std::string intake = edge->settings().intake_url;
    const std::string control = intake.substr(0, intake.find("/v1/logs")) + "/control/ingest";
    // A second edge on the same directory, needed because from_dir takes no function for the POST.
    // The first one only supplies the settings.
    RailEdge marked(dir, edge->settings(),
                    [&](const std::string& url, std::string_view body, const platform::http::Headers& h,
                        const platform::http::ClientOptions& o) {
                      platform::AppendFile(marks).append("C in\n");
                      auto r = platform::http::request("POST", url, body, h, o);
                      platform::http::post_json(control, "{}");
                      platform::AppendFile(marks).append("C out\n");
                      return r;
                    });
    for (int i = 0; i < rounds; ++i) {
      // Refreshes before recording, the reverse of the parent's order, so that scans and sends of
      // the two processes mix.
      marked.refresh();
      marked.record("faq", "child " + std::to_string(i), answer_of("a"));
    }
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
  }
  // Reached on an unknown mode, or on "turns" with too few arguments.
  return 2;
}

}  // namespace
}  // namespace kavzeledge

// The driver flag is checked before the test library sees the arguments, so a child runs its loop
// and not the tests. At least four arguments are required because drive reads argv[2] and argv[3]
// unchecked.
int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--rail-driver") {
    return kavzeledge::drive(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
