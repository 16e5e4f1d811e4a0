// The gate submitter against a fake gate on 127.0.0.1, and the proof
// collector against a fake door.
#include "kavzeledge/hackathon_rail_runtime.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/crypto.h"
#include "platform/http.h"
#include "support/fake_door.h"
#include "support/fake_gate.h"
#include "support/hackathon_db.h"
#include "support/hackathon_peer.h"

namespace {

using kavzeledge::Json;
using testsupport::FakeGate;

// Copies the port and public key from a running fake gate, so the gate must be constructed first.
// Each call draws a new device seed, and a test of timeouts can pass a shorter deadline.
kavzeledge::SubmitterOptions options_for(const FakeGate& gate, double deadline = 5.0) {
  kavzeledge::SubmitterOptions o;
  o.gate.host = "127.0.0.1";
  o.gate.port = gate.port();
  o.gate.device_seed = platform::random_bytes(32);
  o.gate.gate_public = gate.public_key();
  o.deadline = deadline;
  return o;
}

// One submitter goes through the gate's modes in turn. The type of the exception tells the caller
// what is known: RailRefused means the gate said no, RailUncertain that the frame left but no
// answer came, and RailNotSent that no frame left.
TEST(RailSubmitter, OutcomesAtTheGate) {
  FakeGate gate;
  kavzeledge::ZelRailSubmitter submitter(options_for(gate));
  std::string commitment = platform::random_bytes(32);
  std::vector<Json> attempts;
  // The submitter calls this with the request before sending it, so attempts.back() is the request
  // of the latest submission.
  kavzeledge::AttemptCallback record = [&](const Json& r) { attempts.push_back(r); };

  auto receipt = submitter.submit(commitment, record);
  ASSERT_EQ(attempts.size(), 1u);
  // The commitment goes in as 32 raw bytes and appears in the request as 64 hex digits.
  EXPECT_EQ(attempts[0]["edge_seal"], platform::to_hex(commitment));
  EXPECT_EQ(receipt.request, attempts[0]);
  EXPECT_EQ(receipt.request_id, "fx.7.3.1.0");
  EXPECT_EQ(receipt.admission_seq, 1);
  EXPECT_TRUE(submitter.connected());

  // A refusal is final and carries the request.
  gate.mode = FakeGate::Mode::refuse;
  try {
    submitter.submit(platform::random_bytes(32), record);
    FAIL();
  } catch (const kavzeledge::RailRefused& e) {
    EXPECT_EQ(e.status(), "REJECTED_STRUCTURAL");
    // The exception carries the very request that was recorded, which lets a caller tie the
    // refusal to its stored attempt.
    EXPECT_EQ(e.request(), attempts.back());
  }
  EXPECT_FALSE(submitter.connected());  // every failed send drops the session

  // Dropped after the frame: the attempt was recorded before the bytes left.
  gate.mode = FakeGate::Mode::drop_after_frame;
  // Taken before the call to show that one submission records exactly one attempt, without a
  // silent second try.
  std::size_t before = attempts.size();
  try {
    submitter.submit(platform::random_bytes(32), record);
    FAIL();
  } catch (const kavzeledge::RailUncertain& e) {
    EXPECT_EQ(attempts.size(), before + 1);
    EXPECT_EQ(e.request(), attempts.back());
  }
  // A callback that cannot record stops the frame before it leaves.
  gate.mode = FakeGate::Mode::admit;
  // The gate's own count is compared before and after, which shows from the receiving side that
  // nothing arrived.
  int frames = gate.frames.load();
  EXPECT_THROW(submitter.submit(platform::random_bytes(32), [](const Json&) { throw std::runtime_error("disk"); }),
               kavzeledge::RailNotSent);
  EXPECT_EQ(gate.frames.load(), frames);
}

// When no session can be set up, the callback is not called, so the shared attempts list must
// still be empty after both the stalled gate and the vanished one.
TEST(RailSubmitter, ConnectFailuresAreNotSentWithinTheDeadline) {
  std::vector<Json> attempts;
  kavzeledge::AttemptCallback record = [&](const Json& r) { attempts.push_back(r); };
  {
    FakeGate gate;
    gate.mode = FakeGate::Mode::stall_handshake;
    kavzeledge::ZelRailSubmitter submitter(options_for(gate, 0.5));
    auto start = std::chrono::steady_clock::now();
    try {
      submitter.submit(platform::random_bytes(32), record);
      FAIL();
    } catch (const kavzeledge::RailNotSent& e) {
      EXPECT_EQ(std::string(e.what()).rfind("gate session failed: ", 0), 0u) << e.what();
    }
    // The deadline is half a second; the limit of three seconds leaves room for a slow machine but
    // still catches a submitter that ignores it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  // Nothing listening any more.
  int port = 0;
  std::string pub;
  {
    // The port and key are copied out before the block ends, because the gate is destroyed there
    // and stops listening.
    FakeGate gone;
    port = gone.port();
    pub = gone.public_key();
  }
  kavzeledge::SubmitterOptions o;
  o.gate = {"127.0.0.1", port, platform::random_bytes(32), pub};
  kavzeledge::ZelRailSubmitter submitter(o);
  EXPECT_THROW(submitter.submit(platform::random_bytes(32), record), kavzeledge::RailNotSent);
  EXPECT_TRUE(attempts.empty());
  // A gate that is not on loopback is refused by the stand-in.
  o.gate.host = "192.0.2.1";
  // Construction accepts the address. The refusal comes only with submit, in the same form as
  // other session failures.
  kavzeledge::ZelRailSubmitter far(o);
  try {
    far.submit(platform::random_bytes(32), record);
    FAIL();
  } catch (const kavzeledge::RailNotSent& e) {
    EXPECT_EQ(std::string(e.what()), std::string("gate session failed: ") + kavzeledge::STANDIN_LOOPBACK_ONLY);
  }
}

using testsupport::FakeDoor;

// Two peers' deal, confirmed and admitted at the fake gate on a store whose
// clock the test steps.
struct AdmittedDeal {
  // The order of these members matters, since they are initialized as declared: the store needs
  // the directory and, through options(), the gate's port; the service needs the store; the peers
  // need the address of the started service.
  testsupport::TempDir dir;
  FakeGate gate;
  double now = 1'800'000'000.0;
  kavzeledge::HackathonStore store{dir.file("hackathon.sqlite"), dir.file("service.key"), options()};
  kavzeledge::CoordinatorService service{store};
  // Port 0 lets the system pick a free port, and start returns the one chosen.
  std::string api = "http://127.0.0.1:" + std::to_string(service.start("127.0.0.1", 0)) + "/v1";
  testsupport::HackathonPeer a{api};
  testsupport::HackathonPeer b{api};
  std::string deal_id;

  // The steps depend on each other: both peers activate, one offers, the other joins with the code
  // read from the deal, and both confirm. Only then is there something for the rail pass to
  // submit.
  AdmittedDeal() {
    a.activate(store.issue_code("urn:zeledge:member:a", "A", "team", ""));
    b.activate(store.issue_code("urn:zeledge:member:b", "B", "team", ""));
    deal_id = a.create_offer("d", "1", "EUR").body["deal_id"];
    b.join(a.deal(deal_id).body["join_code"]);
    a.confirm(deal_id);
    b.confirm(deal_id);
    // The background worker is off, so this call does the submission in the constructor's own
    // thread and the deal is admitted when the constructor returns.
    store.rail_pass();
  }

  kavzeledge::StoreOptions options() {
    // Held by shared_ptr because the callback below outlives this function and reuses the same
    // submitter on every call.
    auto submitter = std::make_shared<kavzeledge::ZelRailSubmitter>(options_for(gate));
    kavzeledge::StoreOptions so;
    // Captures this and reads now on each call, so assigning to now moves the store's time. The
    // object must therefore stay at its address.
    so.clock = [this] { return now; };
    so.start_rail_worker = false;
    so.submit = [submitter](std::string_view c, const kavzeledge::AttemptCallback& cb) {
      return submitter->submit(c, cb);
    };
    return so;
  }
};

TEST(ProofCollector, PendingThenAnchoredBecomesWitnessed) {
  AdmittedDeal deal;
  double& now = deal.now;
  kavzeledge::HackathonStore& store = deal.store;
  testsupport::HackathonPeer& a = deal.a;
  const std::string& deal_id = deal.deal_id;
  ASSERT_EQ(*store.rail_status(deal_id), "ADMITTED");
  // The leaf has to be computed from the request the gate admitted, so it is read back from the
  // stored row and not rebuilt.
  Json request = Json::parse(kavzeledge::sql_text(
      store.sql().query("SELECT detail FROM rail WHERE deal_id = ?", {deal_id})[0][0]))["admission"]["request"];

  // A one-leaf package: the root is the leaf.
  auto verifiers = kavzeledge::standin_verifiers();
  // The leaf is the SHA-256 of one zero byte followed by the stamp. The byte is built by count
  // because a "\0" literal would convert to an empty string.
  std::string leaf = platform::to_hex(platform::sha256(
      std::string(1, '\0') + verifiers.stamp(request, kavzeledge::DEAL_LANE_MEMBER, kavzeledge::STAMP_DOMAIN)));
  // Serves as the Ed25519 seed of the only witness; the collector is given just the matching
  // public key, under the same key id w1.
  std::string witness = platform::random_bytes(32);
  FakeDoor door;
  door.receipt = {{"status", "anchored"},
                  {"request_id", request["request_id"]},
                  {"leaf", leaf},
                  {"leaf_index", 0},
                  {"root", leaf},
                  {"anchored_at_height", 12},
                  {"proof", {{"leaf_count", 1}, {"leaf_index", 0}, {"audit_path", Json::array()}}}};
  // The witness signs the compact sorted JSON of these two values, so they must equal the
  // commitment and position in the bundle below.
  Json signed_part = {{"commitment", leaf}, {"position", 12}};
  door.bundle = {
      {"commitment", leaf},
      {"position", 12},
      {"witnesses",
       {{{"key_id", "w1"},
         {"signature", platform::to_hex(platform::Ed25519::sign(witness, zeledge::compact_sorted(signed_part)))}}}}};
  kavzeledge::ProofCollector collector(store, {{"w1", platform::Ed25519::public_key(witness)}}, verifiers,
                                       std::make_unique<kavzeledge::DoorConnection>(door.server.base_url()));
  // Before the package can have closed, nothing is asked.
  EXPECT_EQ(collector.collect_once(), 0);
  EXPECT_EQ(*collector.next_check(deal_id), kavzeledge::first_proof_check(now));
  // Moves the clock exactly to the due time, which already counts as due. The door still answers
  // pending, so the next check is set 60 seconds later.
  now = kavzeledge::first_proof_check(now);
  EXPECT_EQ(collector.collect_once(), 0);  // pending
  EXPECT_EQ(*collector.next_check(deal_id), now + 60);
  // The door has the proof from here on, but the collector asks again only when the 60 seconds are
  // over.
  door.anchored = true;
  EXPECT_EQ(collector.collect_once(), 0);  // not yet due
  now += 60;
  // The return value counts the deals that became witnessed in this pass, here the only one.
  EXPECT_EQ(collector.collect_once(), 1);
  EXPECT_EQ(*store.rail_status(deal_id), "WITNESSED");
  auto view = a.deal(deal_id).body;
  EXPECT_EQ(view["position"], 12);
  ASSERT_TRUE(view.contains("evidence"));
  EXPECT_EQ(view["evidence"]["schema"], "KAV_HACKATHON_DEAL_EVIDENCE_V1");
  EXPECT_EQ(view["evidence"]["request"], request);
  EXPECT_EQ(view["evidence"]["receipt"], door.receipt);
  EXPECT_EQ(view["evidence"]["bundle"], door.bundle);
  // The commitment can be recomputed from the evidence alone, as the hash of the envelope's
  // compact sorted JSON.
  EXPECT_EQ(platform::sha256_hex(zeledge::compact_sorted(view["evidence"]["envelope"])), view["commitment"]);
}

// The door reports an anchored receipt, but the collector has neither witness keys nor verifiers.
// A proof that cannot be checked must leave the deal ADMITTED.
TEST(ProofCollector, WithoutVerifiersNothingIsWitnessed) {
  AdmittedDeal deal;
  double& now = deal.now;
  kavzeledge::HackathonStore& store = deal.store;
  const std::string& deal_id = deal.deal_id;
  FakeDoor door;
  door.anchored = true;
  door.receipt = {{"status", "anchored"}, {"root", std::string(64, 'a')}};
  kavzeledge::ProofCollector collector(store, {}, kavzeledge::RailVerifiers{},
                                       std::make_unique<kavzeledge::DoorConnection>(door.server.base_url()));
  now += 7200;
  EXPECT_EQ(collector.collect_once(), 0);
  EXPECT_EQ(*store.rail_status(deal_id), "ADMITTED");
}

}  // namespace
