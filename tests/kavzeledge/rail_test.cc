/*
 * Drives a worker Core against a local TestGate that plays both the frame receiver and the proof
 * provider. A RailFolder writes the configuration and gate settings, a Core opens that folder, an
 * import records and seals a document, and collect_d4 sends frames and then fetches proofs for the
 * admitted ones. Results are read from the book rows, from status() and from exported packages.
 * What persists lives in the folder, so a restart is played by ending one Core and opening another
 * on the same path. The gate has to exist before the folder, because its URL and key go into the
 * settings.
 */
#include "kavzeledge/rail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kavzeledge/d4.h"
#include "kavzeledge/edge_worker.h"
#include "platform/file.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"
#include "support/test_gate.h"
#include "support/worker_requests.h"
#include "zeledge/canonical.h"
#include "zeledge/durable.h"
#include "zeledge/edge.h"
#include "zeledge/members.h"
#include "zeledge/outbox.h"

namespace kavzeledge {
namespace {

using testsupport::TempDir;
using testsupport::TestGate;
using zeledge::Json;

Json command_import(Core& core, const std::string& id) {
  return core.import_document(testsupport::contract_import(id));
}

// Gives "missing" for an unknown key, so a failed comparison shows that text instead of throwing.
std::string row_status(Core& core, const std::string& key) {
  for (const Json& row : core.book()) {
    if (row["event_key"] == key) {
      return row["status"].get<std::string>();
    }
  }
  return "missing";
}

// Keeps the order of the book. Tests count on it: the first key belongs to the first import, and
// fetches are expected to follow the same order.
std::vector<std::string> event_keys(Core& core) {
  std::vector<std::string> keys;
  for (const Json& row : core.book()) {
    keys.push_back(row["event_key"].get<std::string>());
  }
  return keys;
}

// A worker folder configured for the rail, pointing at gate.
struct RailFolder {
  TempDir dir;
  // Both files must be in place before a Core opens the folder, since a rail without its settings
  // file is refused.
  explicit RailFolder(const TestGate& gate, int timeout_ms = 5000, int budget_ms = 10000) {
    testsupport::write_worker_config(dir.path(), testsupport::worker_config(true));
    gate.write_settings(dir.path(), timeout_ms, budget_ms);
  }
  // Overwrites the settings with another URL but the same gate key. No budget is written, so the
  // parser's own default applies.
  void point_at(const std::string& url, const TestGate& gate, int timeout_ms) {
    Json s = Json::object({{"gate_url", url}, {"gate_public_key", gate.public_key_hex()}, {"timeout_ms", timeout_ms}});
    platform::write_atomic(dir.file(RAIL_SETTINGS_FILE), zeledge::compact_sorted(s));
  }
};

// What d4.sqlite holds, read back with a verifier that accepts anything.
Json journalled_status(const RailFolder& folder, const TestGate& gate) {
  // This has to match the authority the Core used for the file: custody made under another gate
  // key does not open, as the last test shows.
  Json authority = Json::object({{"profile", RAIL_PROFILE}, {"gate_public_key", gate.public_key_hex()}});
  D4Custody custody(folder.dir.file(D4_FILE), testsupport::WORKER_OWN, authority, [](const Json&, const Json&) {
    return Json::object({{"valid", true}});
  });
  return custody.status();
}

TEST(Rail, OnlyTheOneProfileOpens) {
  TestGate gate;
  // The variants are an unknown profile, the right profile with an extra member, the bare name as
  // a string, and the name in an array. Only an object holding exactly the one profile is
  // accepted.
  for (const Json& rail : {Json::object({{"profile", "x"}}), Json::object({{"profile", RAIL_PROFILE}, {"v", 1}}),
                           Json("moltrel-isolated-v1"), Json::array({RAIL_PROFILE})}) {
    SCOPED_TRACE(zeledge::dumps(rail));
    RailFolder folder(gate);
    Json config = testsupport::worker_config(false);
    // The folder still has valid gate settings, so the refusal can only be due to this value.
    config["rail"] = rail;
    testsupport::write_worker_config(folder.dir.path(), config);
    try {
      Core core(folder.dir.path());
      ADD_FAILURE() << "opened";
    } catch (const zeledge::InvalidValueError& e) {
      EXPECT_STREQ(e.what(), MSG_UNSUPPORTED_RAIL);
    }
    // The refusal must come before the custody file is created, so a bad configuration leaves no
    // journal behind.
    EXPECT_FALSE(platform::file_exists(folder.dir.file(D4_FILE)));
  }
}

TEST(Rail, SettingsNameALoopbackGateAndAPinnedKey) {
  const std::string key(64, 'a');
  // Apart from the empty object, each entry breaks one rule: a host that is not loopback, https, a
  // path after the port, a short key, a zero timeout, an unknown member.
  const std::vector<Json> refused = {
      Json::object(),
      Json::object({{"gate_url", "http://10.0.0.1:80"}, {"gate_public_key", key}}),
      Json::object({{"gate_url", "https://127.0.0.1:80"}, {"gate_public_key", key}}),
      Json::object({{"gate_url", "http://127.0.0.1:80/x"}, {"gate_public_key", key}}),
      Json::object({{"gate_url", "http://127.0.0.1:80"}, {"gate_public_key", "ab"}}),
      Json::object({{"gate_url", "http://127.0.0.1:80"}, {"gate_public_key", key}, {"timeout_ms", 0}}),
      Json::object({{"gate_url", "http://127.0.0.1:80"}, {"gate_public_key", key}, {"extra", 1}}),
  };
  for (const Json& s : refused) {
    SCOPED_TRACE(zeledge::dumps(s));
    EXPECT_THROW(IsolatedRailSettings::parse(s), zeledge::InvalidValueError);
  }
  auto ok = IsolatedRailSettings::parse(Json::object({{"gate_url", "http://localhost:8/"}, {"gate_public_key", key}}));
  // The trailing slash is dropped, so paths can be appended to the URL without doubling it.
  EXPECT_EQ(ok.gate_url, "http://localhost:8");

  // Without the settings file a configured rail does not open.
  TempDir dir;
  testsupport::write_worker_config(dir.path(), testsupport::worker_config(true));
  try {
    Core core(dir.path());
    ADD_FAILURE() << "opened";
  } catch (const zeledge::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), MSG_RAIL_SETTINGS);
  }
}

TEST(Rail, SessionIsKeptPrivateAndComesBack) {
  TempDir dir;
  const zeledge::FrameSession a = load_or_create_rail_session(dir.path());
  EXPECT_EQ(platform::file_mode(dir.file(RAIL_SESSION_FILE)), 0600u);
  // The second call finds the file written by the first and must return the same key and ids, not
  // a new session.
  const zeledge::FrameSession b = load_or_create_rail_session(dir.path());
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.key.size(), 32u);
  EXPECT_EQ(a.edge_id, b.edge_id);
  EXPECT_EQ(a.session_id, b.session_id);
  // A session file that exists but cannot be used is an error. It is not replaced by a fresh
  // session.
  platform::write_atomic(dir.file(RAIL_SESSION_FILE), "{\"key\": 1}");
  EXPECT_THROW(load_or_create_rail_session(dir.path()), zeledge::InvalidValueError);
}

TEST(Rail, TransferStateFollowsEveryGateAnswer) {
  // The status is used with kStatus only; the other modes carry 0.
  struct Case {
    const char* name;
    TestGate::Frames mode;
    int status;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"401", TestGate::Frames::kStatus, 401, "SESSION_REVIEW_REQUIRED"},
      {"403", TestGate::Frames::kStatus, 403, "SESSION_REVIEW_REQUIRED"},
      {"429", TestGate::Frames::kStatus, 429, "RATE_LIMITED"},
      {"500", TestGate::Frames::kStatus, 500, "TRANSPORT_UNAVAILABLE"},
      {"withheld", TestGate::Frames::kWithhold, 0, "WAITING_FOR_ADMISSION"},
      {"admitted", TestGate::Frames::kAdmit, 0, "CONNECTED_TEST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGate gate;
    gate.set_frames(c.mode, c.status);
    RailFolder folder(gate);
    Core core(folder.dir.path());
    // Even with a rail configured, the state stays NOT_CONFIGURED until a collection has tried to
    // send something.
    EXPECT_EQ(core.status()["transfer_state"], "NOT_CONFIGURED");
    EXPECT_EQ(core.status()["rail"], "ISOLATED_TEST");
    // Without an import there would be no frame for the gate to answer.
    command_import(core, "C-1");
    Json d4 = core.collect_d4();
    EXPECT_EQ(d4["transfer_state"], c.state);
    EXPECT_EQ(core.status()["transfer_state"], c.state);
  }
  // Two ways of getting no answer: a port that refuses the connection, and a peer that accepts it
  // but stays silent until the 200 ms timeout. Both must end in the same state.
  for (bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "silence" : "refused connection");
    TestGate gate;
    testsupport::RawSocket peer(listening);
    RailFolder folder(gate);
    // Has to follow the RailFolder constructor, which writes the same settings file.
    folder.point_at("http://127.0.0.1:" + std::to_string(peer.port), gate, 200);
    Core core(folder.dir.path());
    command_import(core, "C-1");
    EXPECT_EQ(core.collect_d4()["transfer_state"], "TRANSPORT_UNAVAILABLE");
    const std::string key = event_keys(core).at(0);
    // A failed transfer does not touch the local record: the row stays sealed, with no D4 job.
    EXPECT_EQ(row_status(core, key), "LOCAL_SEALED");
  }
}

TEST(Rail, RowsMoveFromSealedToPendingToVerified) {
  TestGate gate;
  gate.set_frames(TestGate::Frames::kWithhold);
  gate.set_proofs(TestGate::Proofs::kNone);
  RailFolder folder(gate);
  Core core(folder.dir.path());
  command_import(core, "C-1");
  const std::string key = event_keys(core).at(0);
  core.collect_d4();
  EXPECT_EQ(row_status(core, key), "LOCAL_SEALED");
  // A withheld frame creates no job at all, so pending is 0 and there is no error to report.
  EXPECT_EQ(core.status()["d4"], Json::object({{"pending", 0}, {"verified", 0}, {"errors", Json::object()}}));

  gate.set_frames(TestGate::Frames::kAdmit);
  // One collection does both steps: the frame is admitted, which creates the job, and the proof is
  // then asked for. As none is served, the row is pending with an error.
  Json d4 = core.collect_d4();
  EXPECT_EQ(row_status(core, key), "D4_PENDING");
  EXPECT_EQ(d4["errors"][key], MSG_PROOF_UNAVAILABLE);
  EXPECT_EQ(d4["pending"], 1);

  gate.set_proofs(TestGate::Proofs::kServe);
  d4 = core.collect_d4();
  EXPECT_EQ(row_status(core, key), "D4_VERIFIED_TEST");
  // Comparing the whole object also proves that the error from the previous collection is gone.
  EXPECT_EQ(d4,
            Json::object(
                {{"pending", 0}, {"verified", 1}, {"errors", Json::object()}, {"transfer_state", "CONNECTED_TEST"}}));
  const Json package = core.export_d4(key);
  // The request names the sealed snapshot by its hash, which ties the proof to this one record.
  EXPECT_EQ(package["request"]["edge_seal"], package["context"]["snapshot_hash"]);
  EXPECT_FALSE(package["context"].contains("status"));
  EXPECT_FALSE(package["context"].contains("receipt"));
  // A well-formed key without a package is a lookup error, not an empty result.
  EXPECT_THROW(core.export_d4(std::string(64, '0')), zeledge::LookupError);

  // A restart binds the same frame journal and keeps the package.
  core.close();
  Core again(folder.dir.path());
  EXPECT_EQ(row_status(again, key), "D4_VERIFIED_TEST");
  // Both packages are put in compact sorted form, so any difference in content after the restart
  // would show.
  EXPECT_EQ(zeledge::compact_sorted(again.export_d4(key)), zeledge::compact_sorted(package));
}

TEST(Rail, ProviderAnswersThatAreNotProofsLeaveTheJobPending) {
  struct Case {
    const char* name;
    TestGate::Proofs mode;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nothing", TestGate::Proofs::kNone, 0, MSG_PROOF_UNAVAILABLE},
      {"holds request", TestGate::Proofs::kWithRequest, 0, MSG_PROVIDER_CONTEXT},
      {"changed disclosure", TestGate::Proofs::kWithDisclosure, 0, MSG_PROVIDER_CONTEXT},
      {"not an object", TestGate::Proofs::kNonObject, 0, MSG_PROVIDER_CONTEXT},
      {"oversized", TestGate::Proofs::kOversized, 0, MSG_PROOF_TOO_LARGE},
      {"rejected by the verifier", TestGate::Proofs::kBadSignature, 0, MSG_NOT_VERIFIED},
      {"HTTP 500", TestGate::Proofs::kStatus, 500, "proof provider answered HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGate gate;
    gate.set_proofs(c.mode, c.status);
    RailFolder folder(gate);
    std::string key;
    {
      // The inner scope closes this Core before the custody file is opened directly below.
      Core core(folder.dir.path());
      command_import(core, "C-1");
      key = event_keys(core).at(0);
      Json d4 = core.collect_d4();
      // Exact equality: the one job has this error and no other key has any.
      EXPECT_EQ(d4["errors"], Json::object({{key, c.text}}));
      EXPECT_EQ(d4["pending"], 1);
      EXPECT_EQ(d4["verified"], 0);
      EXPECT_EQ(row_status(core, key), "D4_PENDING");
    }
    EXPECT_EQ(journalled_status(folder, gate)["pending"], 1);
    // The reader accepts any package, so a stored one would count as verified here. Zero therefore
    // proves that the refused answer was not journalled.
    EXPECT_EQ(journalled_status(folder, gate)["verified"], 0);
    // The same job, once a real proof is served.
    gate.set_proofs(TestGate::Proofs::kServe);
    // A new Core on the same folder picks the job up from the journal, without another import.
    Core core(folder.dir.path());
    EXPECT_EQ(core.collect_d4()["verified"], 1);
    EXPECT_EQ(row_status(core, key), "D4_VERIFIED_TEST");
  }
}

TEST(Rail, AtMostSixteenFetchesPerCollectionAndFailingKeysKeepTheirPlace) {
  TestGate gate;
  gate.set_proofs(TestGate::Proofs::kNone);
  RailFolder folder(gate);
  Core core(folder.dir.path());
  // Twenty jobs against a limit of sixteen leave four that the first collection cannot reach.
  for (int i = 0; i < 20; ++i) {
    command_import(core, "C-" + std::to_string(i));
  }
  const std::vector<std::string> keys = event_keys(core);
  Json d4 = core.collect_d4();
  EXPECT_EQ(gate.proof_requests(), 16);
  EXPECT_EQ(d4["pending"], 20);
  ASSERT_EQ(d4["errors"].size(), 16u);
  // The sixteen errors belong to the first sixteen keys in book order, so the last four were not
  // tried.
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(d4["errors"].contains(keys[i])) << i;
  }
  core.collect_d4();
  // 16 + 16 = 32: the failed keys are asked for again and the limit applies afresh to each
  // collection.
  EXPECT_EQ(gate.proof_requests(), 32);
  EXPECT_EQ(core.status()["d4"]["errors"].size(), 16u);
  gate.set_proofs(TestGate::Proofs::kServe);
  // Sixteen succeed and leave the queue, so the next collection reaches the remaining four and the
  // total becomes 20.
  EXPECT_EQ(core.collect_d4()["verified"], 16);
  EXPECT_EQ(core.collect_d4()["verified"], 20);
}

TEST(Rail, AHangingProviderCostsOneTimeOutPerCollection) {
  TestGate gate;
  gate.set_proofs(TestGate::Proofs::kHang);
  // The first fetch waits out its 200 ms timeout, far beyond the 1 ms budget, so no second fetch
  // starts in that collection.
  RailFolder folder(gate, /*timeout_ms=*/200, /*budget_ms=*/1);
  Core core(folder.dir.path());
  for (int i = 0; i < 3; ++i) {
    command_import(core, "C-" + std::to_string(i));
  }
  const std::vector<std::string> keys = event_keys(core);
  Json d4 = core.collect_d4();
  EXPECT_EQ(gate.proof_requests(), 1);
  // The two jobs that were not tried stay pending and get no error.
  ASSERT_EQ(d4["errors"].size(), 1u);
  EXPECT_NE(d4["errors"][keys[0]].get<std::string>().find("timed out"), std::string::npos);
  EXPECT_EQ(d4["pending"], 3);
  gate.release_hang();
  // Imports are answered while the provider hangs, between collections.
  command_import(core, "C-3");
  gate.set_proofs(TestGate::Proofs::kServe);
  // Even with proofs served, the 1 ms budget ends the collection after one fetch. That is the
  // first key, which the next line exports.
  EXPECT_EQ(core.collect_d4()["verified"], 1);
  EXPECT_EQ(core.export_d4(keys[0])["request"]["edge_seal"].get<std::string>().size(), 64u);
}

// Delegates to the isolated rail; its verifier can be switched to reject.
class SwitchableRail : public RailAdapter {
 public:
  explicit SwitchableRail(std::shared_ptr<RailAdapter> inner) : inner_(std::move(inner)) {}
  Json authority_identity() const override { return inner_->authority_identity(); }
  std::shared_ptr<zeledge::FrameSink> sink() override { return inner_->sink(); }
  std::optional<Json> fetch(const Json& request) override { return inner_->fetch(request); }
  // While reject is set, the answer is invalid without asking the inner rail. Identity, sink and
  // fetch still pass through, so the folder opens under the same authority.
  Json verify(const Json& package, const Json& job) override {
    return reject ? Json::object({{"valid", false}}) : inner_->verify(package, job);
  }
  std::atomic<bool> reject{false};

 private:
  std::shared_ptr<RailAdapter> inner_;
};

TEST(Rail, AStoredPackageThatNoLongerVerifiesNeverBlocksRecording) {
  TestGate gate;
  RailFolder folder(gate);
  // Each call wraps a newly configured rail around the same folder. The scopes below end one Core
  // before the next opens it.
  auto open = [&](bool reject) {
    auto rail = std::make_shared<SwitchableRail>(
        configured_rail(folder.dir.path(), EdgeConfig::parse(load_edge_config(folder.dir.path()))));
    // Must be set before the Core is built, because stored packages are verified while it opens.
    rail->reject = reject;
    return std::make_unique<Core>(folder.dir.path(), rail);
  };
  std::string key;
  {
    auto core = open(false);
    command_import(*core, "C-1");
    key = event_keys(*core).at(0);
    EXPECT_EQ(core->collect_d4()["verified"], 1);
  }
  {
    auto core = open(true);
    // Read before any collection, so the rejection comes from opening the folder. The job counts
    // as pending again, with the reason under its key.
    EXPECT_EQ(core->status()["d4"],
              Json::object({{"pending", 1}, {"verified", 0}, {"errors", Json::object({{key, MSG_STORED_REJECTED}})}}));
    EXPECT_EQ(row_status(*core, key), "D4_PENDING");
    try {
      // The package exists but is refused on export, with a different error from that for an
      // unknown key.
      core->export_d4(key);
      ADD_FAILURE() << "exported";
    } catch (const zeledge::InvalidValueError& e) {
      EXPECT_STREQ(e.what(), MSG_STORED_REJECTED);
    }
    // Kept for review: not fetched again, nothing new journalled.
    const int before = gate.proof_requests();
    core->collect_d4();
    EXPECT_EQ(gate.proof_requests(), before);
    // A rejected package must not stop new documents from being recorded.
    EXPECT_EQ(command_import(*core, "C-2")["duplicate"], false);
  }
  // The evidence was kept: once the verifier accepts it again, it is verified.
  auto core = open(false);
  // No collection runs here: the row is verified from the stored package alone.
  EXPECT_EQ(row_status(*core, key), "D4_VERIFIED_TEST");
  EXPECT_EQ(core->export_d4(key)["request"]["edge_seal"].get<std::string>().size(), 64u);
}

// A crash between saving a snapshot and handing it to the sink leaves it in
// the edge's custody, unknown to the frames. The next collection offers it
// first, so the event still gets its job instead of being passed as history.
TEST(Rail, ASnapshotSavedButNeverHandedOverStillGetsItsJob) {
  TestGate gate;
  RailFolder folder(gate);
  {
    Core core(folder.dir.path());
    // Imported but not collected, so its proof is still outstanding when the last Core opens.
    command_import(core, "C-1");
  }
  struct RefusingSink : zeledge::OutboxSink {
    // Returning false tells the edge that the snapshot was not taken, so it stays in the pending
    // list.
    bool send(const zeledge::Snapshot&) noexcept override { return false; }
  };
  // What the crash leaves: the request journalled, the record in the book,
  // its snapshot saved, nothing sent.
  const Json request = testsupport::contract_import("C-2");
  {
    zeledge::JournalOptions exclusive;
    exclusive.exclusive = true;
    // Opens the operations journal the first Core left, under the same member and schema, so that
    // the later Core can continue it.
    zeledge::Journal operations(folder.dir.file(OPERATIONS_FILE),
                                Json::object({{"member_id", testsupport::WORKER_OWN}, {"schema", EDGE_SCHEMA}}),
                                exclusive);
    operations.append(request);
    auto registry = std::make_shared<zeledge::MemberRegistry>();
    registry->register_member(zeledge::Member(testsupport::WORKER_OWN, "Own", "HR", "DUZI-ZOVOZO"));
    registry->register_member(zeledge::Member(testsupport::WORKER_BETA, "Beta", "HR", "DUZI-ZOVOZO"));
    zeledge::EdgeOptions options;
    options.book_path = folder.dir.file(BOOK_FILE);
    options.spool = true;
    options.sink = std::make_shared<RefusingSink>();
    zeledge::ZELedge edge(testsupport::WORKER_OWN, registry,
                          choose_adapter("DUZI-ZOVOZO", testsupport::worker_config(true)), options);
    edge.record(request["document"], edge.open_relation("C-2", testsupport::WORKER_BETA, "BUYER"));
    edge.seal("2026-07");
    // The list holds the C-2 snapshot alone; the one for C-1 was handed over when the first Core
    // imported it.
    ASSERT_EQ(edge.pending().size(), 1u);
  }
  Core core(folder.dir.path());
  // Two jobs: C-1, which was handed over earlier, and C-2, whose snapshot had to be offered again
  // first.
  EXPECT_EQ(core.collect_d4()["verified"], 2);
  for (const std::string& key : event_keys(core)) {
    EXPECT_EQ(row_status(core, key), "D4_VERIFIED_TEST");
  }
}

TEST(Rail, AnotherGateKeyMakesTheOldCustodyUnreadable) {
  TestGate gate;
  RailFolder folder(gate);
  {
    Core core(folder.dir.path());
    command_import(core, "C-1");
    core.collect_d4();
  }
  TestGate other;
  // Replaces the settings in the same folder, so the custody written under the first key is now
  // opened with the second.
  other.write_settings(folder.dir.path());
  try {
    Core core(folder.dir.path());
    ADD_FAILURE() << "opened";
  } catch (const zeledge::StateError& e) {
    // Looks for the text inside the message, since the error may carry more detail around it.
    EXPECT_NE(std::string(e.what()).find(zeledge::JOURNAL_OPEN_FAILED), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kavzeledge
