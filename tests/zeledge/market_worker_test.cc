// The market worker against a fake door and settlement service on
// 127.0.0.1 (a Python child that rebuilds every vote, encodes it as RFC 8785
// itself and verifies the signature with openssl): votes and their
// receipts, the owner inbox, the read-back of deals with settlement, the
// configuration and token rules.
#include "zeledge/market_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/http.h"
#include "support/fake_service.h"
#include "support/market_peer.h"
#include "support/temp_dir.h"
#include "zeledge/adapters/marketplace.h"
#include "zeledge/attests.h"
#include "zeledge/canonical.h"
#include "zeledge/testbed_network.h"
#include "zeledge/vortan_ingress.h"
#include "zeledge/wire.h"

namespace zeledge::market {
namespace {

using nlohmann::json;
using testsupport::MarketParty;
using testsupport::read_rows;

// The 32-byte values are fixed and differ between the parties, so each run uses the same two
// distinct identities. The member ids appear as parties in proposals, the connector ids in the
// door's tasks.
const MarketParty SELLER{"acme", "conn-acme", std::string(32, '\x11')};
const MarketParty BUYER{"bolt", "conn-bolt", std::string(32, '\x22')};

// Turns the outcome of a call into one string, so tables can list success and refusal in the same
// column. Exceptions of other types pass through and fail the test.
std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const MarketWorkerError& e) {
    return e.what();
  } catch (const VortanIngressError& e) {
    return e.what();
  }
  return "(no error)";
}

// One door with its temporary directory, plus helpers that build workers against it. The member
// order matters: peer is constructed from dir's path and is destroyed before dir removes it.
struct Market {
  testsupport::TempDir dir{"market-worker"};
  testsupport::MarketPeer peer{dir.path()};
  json proposals =
      json::array({testsupport::proposal_row("OFFER-1", "acme", "bolt", testsupport::vortan_terms("acme", "bolt"))});

  // A test that needs more proposals must add them before this call, since the door is given the
  // list as it stands now.
  void setup() { peer.setup({SELLER, BUYER}, proposals); }

  // The config is written to a file and read back through load_config, so workers built here start
  // from what the real loader accepts.
  MarketConfig config_of(const MarketParty& party, const std::string& name) {
    peer.config(party, proposals, dir.file(name + ".json"));
    return load_config(dir.file(name + ".json"));
  }

  std::unique_ptr<MarketWorker> worker(const MarketParty& party, std::vector<Json>* handshakes = nullptr,
                                       MarketWorker::SettlementCallback settle = nullptr,
                                       const std::string& suffix = "") {
    // The recorder keeps the raw pointer, so the caller's vector must outlive the worker. Without
    // a vector the events are dropped.
    auto record = [handshakes](const Json& event) {
      if (handshakes) {
        handshakes->push_back(event);
      }
    };
    // A null wire makes the worker reach the door over HTTP. The state directory is named by
    // member and suffix, so two workers with the same pair would share their files, and a new
    // suffix starts with empty ones.
    return std::make_unique<MarketWorker>(config_of(party, party.member_id), party.identity(), record,
                                          dir.file("state-" + party.member_id + suffix), nullptr, std::move(settle));
  }
  std::string state(const MarketParty& party, std::string_view file, const std::string& suffix = "") const {
    // This must build the same directory name as worker() does, or the tests would look for files
    // nobody writes.
    return dir.file("state-" + party.member_id + suffix) + "/" + std::string(file);
  }
  std::vector<json> posts(const std::string& intent = "") const {
    std::vector<json> out;
    for (const json& e : peer.fake().log()) {
      // An empty intent selects every POST the peer logged, whatever its path; a named one selects
      // only the votes for that intent.
      if (e["method"] == "POST" && (intent.empty() || e["path"] == "/intents/" + intent + "/votes")) {
        out.push_back(e);
      }
    }
    return out;
  }
};

TEST(MarketWorkerTest, AMatchingTaskGetsOneVoteTheDoorVerifies) {
  Market m;
  m.setup();
  // The task carries the digest of the proposal that the worker also has in its config; a vote is
  // given only when the two agree, as the table test below shows with one changed character.
  const std::string digest = testsupport::digest_of(m.proposals[0]);
  m.peer.task("intent-1", m.proposals[0], {"conn-acme", "conn-bolt"}, digest);
  auto worker = m.worker(SELLER);

  std::vector<Json> receipts = worker->sweep("2026-03-01T09:30:00Z");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["state"], "RECORDED");
  EXPECT_EQ(receipts[0]["http_status"], 201);
  const std::string txn = worker->config().proposals[0].txn_id();
  EXPECT_EQ(receipts[0]["txn_id"], txn);

  std::vector<json> posts = m.posts();
  ASSERT_EQ(posts.size(), 1u);
  const json& post = posts[0];
  EXPECT_EQ(post["path"], "/intents/intent-1/votes");
  EXPECT_EQ(post["authorization"], "Bearer door-secret-1");
  EXPECT_EQ(post["content_type"], "application/json");
  EXPECT_EQ(post["canonical_body"], true) << post["raw"];
  // The whole object is compared, so a check the peer left out fails just like one that came back
  // false.
  EXPECT_EQ(
      post["checks"],
      json({{"terms_hash", true}, {"vote_digest", true}, {"txn_id", true}, {"suite", true}, {"signature", true}}));
  json body = json::parse(post["raw"].get<std::string>());
  // An Ed25519 signature is 64 bytes, hence 128 hex digits.
  EXPECT_EQ(body["signature"].get<std::string>().size(), 128u);
  // The vote carries the time passed to sweep, not the clock's, which is what makes the expected
  // rows below exact.
  EXPECT_EQ(body["at"], "2026-03-01T09:30:00Z");

  // The files: keys sorted, no blanks, one row each.
  std::string receipts_text = platform::read_file(m.state(SELLER, RECEIPTS_FILE));
  EXPECT_EQ(receipts_text,
            "{\"http_status\":201,\"intent_id\":\"intent-1\",\"state\":\"RECORDED\",\"txn_id\":\"" + txn + "\"}\n");
  // The row stays unresolved because only one party has voted; the read-back test below shows it
  // turning to resolved.
  EXPECT_EQ(platform::read_file(m.state(SELLER, PENDING_FILE)),
            "{\"intent_id\":\"intent-1\",\"offer_ref\":\"OFFER-1\",\"resolved\":false,\"txn_id\":\"" + txn + "\"}\n");
  auto inbox = read_rows(m.state(SELLER, OWNER_INBOX_FILE));
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0], json({{"counterparty", "conn-bolt"},
                            {"created_at", "2026-03-01T09:30:00Z"},
                            {"intent_id", "intent-1"},
                            {"offer_ref", "OFFER-1"},
                            {"state", "SIGNED"}}));
  EXPECT_EQ(platform::file_mode(m.state(SELLER, RECEIPTS_FILE)), 0600u);
}

TEST(MarketWorkerTest, TheVoteTable) {
  // Each case sweeps the same task twice. The scripted answers are used up first and then the peer
  // answers by itself, so the second state shows what a retry leads to.
  struct Case {
    std::string name;
    std::string offer_ref;  // the task's offer
    bool terms_hash_off;    // one character of terms_hash changed
    std::vector<json> scripts;
    std::vector<std::string> states;  // the receipt states of two sweeps
    std::vector<std::string> inbox;   // the inbox states after both
    std::size_t posts;
  };
  // The vote's status decides the receipt: 201 gives RECORDED, 200 DUPLICATE, 409 REFUSED_REMOTE,
  // and a 202 counts as recorded only if its book says so. For "held, book null" the first sweep
  // gets 202 and reports UNDELIVERED without an inbox row; the second meets the peer's own 201,
  // reports RECORDED and adds SIGNED, which makes two posts. A scripted answer never stores the
  // vote at the peer, so the retry gives RECORDED and not DUPLICATE.
  const std::vector<Case> cases{
      {"one character off", "OFFER-1", true, {}, {"REFUSED_LOCAL", "REFUSED_LOCAL"}, {"AWAITING_OWNER"}, 0},
      {"unknown offer", "OFFER-9", false, {}, {}, {"AWAITING_OWNER"}, 0},
      {"held, book null",
       "OFFER-1",
       false,
       {{{"status", 202}, {"body", {{"book", nullptr}}}}},
       {"UNDELIVERED", "RECORDED"},
       {"SIGNED"},
       2},
      {"held, book says recorded",
       "OFFER-1",
       false,
       {{{"status", 202}, {"body", {{"book", {{"status_code", 201}, {"body", {{"ok", true}}}}}}}}},
       {"RECORDED", "RECORDED"},
       {"SIGNED"},
       2},
      {"recorded then duplicate", "OFFER-1", false, {}, {"RECORDED", "DUPLICATE"}, {"SIGNED"}, 2},
      {"201 with an empty body",
       "OFFER-1",
       false,
       {{{"status", 201}, {"raw", ""}}},
       {"RECORDED", "RECORDED"},
       {"SIGNED"},
       2},
      {"200 with a body that is not JSON",
       "OFFER-1",
       false,
       {{{"status", 200}, {"raw", "<html>ok</html>"}}},
       {"DUPLICATE", "RECORDED"},
       {"SIGNED"},
       2},
      {"refused by the door",
       "OFFER-1",
       false,
       {{{"status", 409}, {"body", {{"error", "CLOSED"}}}}},
       {"REFUSED_REMOTE", "RECORDED"},
       {"RESOLVED", "SIGNED"},
       2},
  };
  // One door for every case; each case has its own intent and worker.
  Market m;
  m.setup();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string intent = "intent-" + std::to_string(++n);
    // The suffix gives each case an empty state directory, so its inbox and pending rows cannot
    // come from an earlier case.
    const std::string suffix = "-" + std::to_string(n);
    json task_proposal = m.proposals[0];
    task_proposal["offer_ref"] = c.offer_ref;
    // The digest comes from the unchanged proposal, so in the "unknown offer" case the offer
    // reference is the only thing that does not match.
    std::string digest = testsupport::digest_of(m.proposals[0]);
    if (c.terms_hash_off) {
      // The swap always changes the character and keeps it a hex digit, so the hash is wrong but
      // still well formed.
      digest[10] = digest[10] == 'a' ? 'b' : 'a';
    }
    m.peer.task(intent, task_proposal, {"conn-acme", "conn-bolt"}, digest);
    for (const json& s : c.scripts) {
      // Raw scripts carry bodies that are empty or not JSON, which the other call, taking a JSON
      // value, could not express.
      if (s.contains("raw")) {
        m.peer.script_raw("POST", "/intents/" + intent + "/votes", s["status"], s["raw"]);
      } else {
        m.peer.script("POST", "/intents/" + intent + "/votes", s["status"], s["body"]);
      }
    }
    auto worker = m.worker(SELLER, nullptr, nullptr, suffix);
    std::vector<std::string> states;
    for (const char* at : {"2026-03-01T09:30:00Z", "2026-03-01T09:31:00Z"}) {
      for (const Json& r : worker->sweep(at)) {
        states.push_back(r["state"].get<std::string>());
        EXPECT_EQ(r["intent_id"], intent);
      }
    }
    // An unknown offer yields no receipt in either sweep, only an inbox row, whereas a wrong hash
    // yields REFUSED_LOCAL each time.
    EXPECT_EQ(states, c.states);
    std::vector<std::string> inbox;
    for (const json& row : read_rows(m.state(SELLER, OWNER_INBOX_FILE, suffix))) {
      inbox.push_back(row["state"]);
      EXPECT_EQ(row["offer_ref"], c.offer_ref);
      EXPECT_EQ(row["counterparty"], "conn-bolt");
    }
    // Two sweeps still leave one inbox row per state, so a repeated outcome must not notify the
    // owner again.
    EXPECT_EQ(inbox, c.inbox);
    EXPECT_EQ(m.posts(intent).size(), c.posts);
    // All cases share one door and one connector. Without the withdrawal the next case's worker
    // would be offered this task too, and its intent check would fail.
    m.peer.fake().control("/control/withdraw", {{"intent_id", intent}});
    // One pending row per transaction, whatever the repeats.
    auto pending = read_rows(m.state(SELLER, PENDING_FILE, suffix));
    bool recorded = std::find(states.begin(), states.end(), "RECORDED") != states.end() ||
                    std::find(states.begin(), states.end(), "DUPLICATE") != states.end();
    // A pending row is expected once a vote was recorded or found to be a duplicate; locally
    // refused tasks leave none, since there is no deal to read back.
    EXPECT_EQ(pending.size(), recorded ? 1u : 0u);
  }
}

TEST(MarketWorkerTest, ATaskOfAnotherConnectorOrWithMembersMissingIsRefusedLocally) {
  Market m;
  m.setup();
  const std::string digest = testsupport::digest_of(m.proposals[0]);
  // A wire of the test's own: the fake door lists a task only for the
  // connectors it names, and never lists malformed tasks.
  Wire wire = [&](std::string_view method, const std::string& path, const Json*) -> WireAnswer {
    if (method == "GET" && path == "/intents/waiting/conn-acme") {
      // The first task names only other connectors, the second lacks its hash and process version,
      // the third has no intent id, and the fourth is not an object. One bad entry must not stop
      // the sweep from handling the rest.
      Json tasks = Json::array();
      tasks.push_back({{"intent_id", "i-1"},
                       {"offer_ref", "OFFER-1"},
                       {"connectors", {"conn-bolt", "conn-zed"}},
                       {"terms_hash", digest},
                       {"process_version", "zoderid-consent-1"}});
      tasks.push_back({{"intent_id", "i-2"}, {"offer_ref", "OFFER-1"}, {"connectors", {"conn-acme"}}});
      tasks.push_back({{"offer_ref", "OFFER-1"}});
      tasks.push_back(7);
      return {200, std::make_shared<const Json>(Json{{"waiting", tasks}})};
    }
    // Any other request fails the test, so a vote sent for one of these tasks would show up here.
    ADD_FAILURE() << "unexpected " << method << " " << path;
    return {};
  };
  // The worker is built by hand because Market::worker leaves the wire null, while this test has
  // to pass its own.
  MarketWorker direct(
      m.config_of(SELLER, "direct"), SELLER.identity(), [](const Json&) {}, m.dir.file("direct"), wire);
  auto receipts = direct.sweep("2026-03-01T09:30:00Z");
  // Four entries give three receipts but only two inbox rows, because a row is written only where
  // the task has an intent id.
  ASSERT_EQ(receipts.size(), 3u);
  for (const Json& r : receipts) {
    EXPECT_EQ(r["state"], "REFUSED_LOCAL");
  }
  EXPECT_EQ(receipts[0]["intent_id"], "i-1");
  EXPECT_TRUE(receipts[2]["intent_id"].is_null());
  auto inbox = read_rows(m.dir.file("direct") + "/" + std::string(OWNER_INBOX_FILE));
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[0]["counterparty"], "conn-bolt");
  EXPECT_EQ(inbox[1]["intent_id"], "i-2");
  // Local refusals are returned to the caller only. The receipts file is not even created for
  // them.
  EXPECT_FALSE(platform::file_exists(m.dir.file("direct") + "/" + std::string(RECEIPTS_FILE)));
}

TEST(MarketWorkerTest, ReadBackRecordsEachHandshakeOnceAndSettlesIt) {
  Market m;
  json eur = testsupport::vortan_terms("acme", "bolt");
  // The currency makes this deal impossible to settle, yet voting and the handshake still go
  // through. That separates a settlement failure from a failed deal.
  eur["currency"] = "EUR";
  m.proposals.push_back(testsupport::proposal_row("OFFER-2", "acme", "bolt", eur));
  m.setup();
  m.peer.task("intent-1", m.proposals[0], {"conn-acme", "conn-bolt"}, testsupport::digest_of(m.proposals[0]));
  m.peer.task("intent-2", m.proposals[1], {"conn-acme", "conn-bolt"}, testsupport::digest_of(m.proposals[1]));
  VortanSettlementSink sink(m.peer.url(), m.peer.vortan_token_file());
  std::vector<Json> seller_handshakes;
  // The callback refers to sink, which is declared before the worker and so is destroyed after it.
  auto seller = m.worker(SELLER, &seller_handshakes, [&](const Json& doc) { sink(doc); });
  const std::string txn1 = seller->config().proposals[0].txn_id();
  const std::string txn2 = seller->config().proposals[1].txn_id();

  // Only the seller has voted: the deals have no handshake yet.
  EXPECT_EQ(seller->sweep("2026-03-01T09:30:00Z").size(), 2u);
  EXPECT_EQ(seller->readback(), 0);
  EXPECT_TRUE(seller_handshakes.empty());

  std::vector<Json> buyer_handshakes;
  auto buyer = m.worker(BUYER, &buyer_handshakes);
  // The buyer's votes complete both deals, and the same sweep reads them back, so the handshakes
  // arrive without a separate call to readback.
  EXPECT_EQ(buyer->sweep("2026-03-01T09:31:00Z").size(), 2u);
  ASSERT_EQ(buyer_handshakes.size(), 2u);  // the buyer settles nothing here
  EXPECT_EQ(buyer_handshakes[0]["ref"], txn1);
  EXPECT_EQ(buyer_handshakes[0]["actor"], "acme");
  // The handshake is dated by the buyer's sweep, the one that brought the second vote.
  EXPECT_EQ(buyer_handshakes[0]["occurred_at"], "2026-03-01T09:31:00Z");

  // VORTAN fails once; the EUR deal can never be settled. Neither holds back
  // the other, and the first error comes out at the end.
  m.peer.script("POST", "/settlements/zeledgex", 503, {{"error", "BUSY"}});
  // The scripted 503 hits the first deal and is reported because it came first, although the EUR
  // deal fails in the same sweep. Both handshakes are recorded all the same.
  EXPECT_EQ(code_of([&] { seller->sweep("2026-03-01T09:32:00Z"); }), "VORTAN_SETTLEMENT_REFUSED_OR_MISMATCH");
  EXPECT_EQ(seller_handshakes.size(), 2u);
  // The first deal settles on this retry, which leaves the EUR deal as the only error.
  EXPECT_EQ(code_of([&] { seller->sweep("2026-03-01T09:33:00Z"); }), "VORTAN_TERMS_INVALID");
  EXPECT_EQ(code_of([&] { seller->readback(); }), "VORTAN_TERMS_INVALID");
  ASSERT_EQ(seller_handshakes.size(), 2u);  // each recorded once
  EXPECT_EQ(seller_handshakes[1]["ref"], txn2);

  std::map<std::string, json> last;
  for (const json& row : read_rows(m.state(SELLER, PENDING_FILE))) {
    // A transaction gets a new row when its state changes, so later rows overwrite earlier ones in
    // the map and the last one is the current state.
    last[row["txn_id"]] = row;
  }
  EXPECT_EQ(last[txn1], json({{"contract_recorded", true},
                              {"intent_id", "intent-1"},
                              {"offer_ref", "OFFER-1"},
                              {"resolved", true},
                              {"txn_id", txn1}}));
  EXPECT_EQ(last[txn2]["contract_recorded"], true);
  // A recorded contract that is still unresolved is one waiting for settlement. Keeping the two
  // flags apart lets the worker try the settlement again without recording the handshake twice.
  EXPECT_EQ(last[txn2]["resolved"], false);

  json settled = m.peer.fake().control("/control/settled")["settled"];
  // Three attempts were made for the EUR deal, and none of them may reach the service as a
  // settlement.
  ASSERT_EQ(settled.size(), 1u);
  Json document = parse_json(settled[0]["document"].dump());
  // The commitment is the hash of the canonical bytes of the whole document, so a change to any
  // member would change it.
  EXPECT_EQ(settled[0]["commitment_hex"], platform::sha256_hex(canonical_bytes(document)));
  EXPECT_EQ(document["schema_v"], "zeledgex-vortan-ingress.v1");
  EXPECT_EQ(document["handshake"]["ref"], txn1);
  EXPECT_EQ(document["votes_carried"][0]["connector_id"], "conn-acme");
  EXPECT_EQ(document["votes_carried"][1]["connector_id"], "conn-bolt");
  EXPECT_EQ(canonical_bytes(document["proposal"]), canonical_bytes(seller->config().proposals[0].body()));
}

TEST(MarketWorkerTest, TheSettlementReadBackMustEchoThePost) {
  Market m;
  m.setup();
  VortanSettlementSink sink(m.peer.url(), m.peer.vortan_token_file());
  Json doc = {{"handshake", {{"ref", std::string(64, 'a')}}}, {"n", 1}};
  // The peer answers the POST itself; only the read-back is scripted. Its transaction id and
  // commitment are right, so the mismatch must be found in the outcome fields.
  m.peer.script("GET", "/settlements/.*", 200,
                {{"txn_id", std::string(64, 'a')},
                 {"settlement", "REFUSED"},
                 {"outcome_recorded", true},
                 {"reason", ""},
                 {"commitment_hex", platform::sha256_hex(canonical_bytes(doc))}});
  EXPECT_EQ(code_of([&] { sink(doc); }), "VORTAN_SETTLEMENT_READBACK_MISMATCH");
  // Here the POST's own answer carries a commitment that is not the document's hash, which gives a
  // different code from a bad read-back.
  m.peer.script("POST", "/settlements/zeledgex", 201, {{"txn_id", std::string(64, 'a')}, {"commitment_hex", "00"}});
  EXPECT_EQ(code_of([&] { sink(doc); }), "VORTAN_SETTLEMENT_REFUSED_OR_MISMATCH");
  // Each script served one request and is used up, so this call gets the peer's ordinary answers
  // and must not throw.
  sink(doc);  // the fake's own answers agree
}

TEST(MarketWorkerTest, TokenFilesAndAddressesAreCheckedAtConstruction) {
  testsupport::TempDir dir;
  testsupport::write_text(dir.file("open.token"), "t", 0644);
  testsupport::write_text(dir.file("blank.token"), " \n\t", 0600);
  testsupport::write_text(dir.file("good.token"), "t\n", 0600);
  struct Case {
    std::string token_file;
    std::string door_url;
    std::string code;
  };
  // Plain http is accepted for the local host only, https for any host, and ftp not even locally.
  // The code is compared as a prefix, because the unreadable-file code ends in a colon and goes on
  // with details.
  for (const Case& c : std::vector<Case>{
           {"open.token", "http://127.0.0.1:9", "TOKEN_FILE_NOT_0600"},
           {"missing.token", "http://127.0.0.1:9", "TOKEN_FILE_UNREADABLE:"},
           {"blank.token", "http://127.0.0.1:9", "TOKEN_EMPTY"},
           {"good.token", "http://door.example", "BEARER_URL_REQUIRES_TLS"},
           {"good.token", "ftp://127.0.0.1", "BEARER_URL_REQUIRES_TLS"},
           {"good.token", "https://door.example/", "(no error)"},
           {"good.token", "http://localhost:9/", "(no error)"},
       }) {
    // The config is filled in by hand, without load_config, so the refusals seen here are the
    // constructor's own. No sweep runs, so the named hosts are never contacted.
    MarketConfig config;
    config.member_id = "acme";
    config.connector_id = "conn-acme";
    config.door_url = c.door_url;
    config.token_file = dir.file(c.token_file);
    config.poll_seconds = 1;
    std::string got = code_of([&] {
      MarketWorker w(
          config, SELLER.identity(), [](const Json&) {}, dir.file("state"));
    });
    EXPECT_EQ(got.substr(0, c.code.size()), c.code) << c.token_file << " " << c.door_url << ": " << got;
  }
  // The settlement sink applies the same three file rules, with codes that start with VORTAN_ so
  // the two tokens can be told apart.
  for (const auto& [file, code] :
       std::vector<std::pair<std::string, std::string>>{{"open.token", "VORTAN_TOKEN_FILE_NOT_0600"},
                                                        {"missing.token", "VORTAN_TOKEN_FILE_UNREADABLE:"},
                                                        {"blank.token", "VORTAN_TOKEN_EMPTY"}}) {
    std::string got = code_of([&] { VortanSettlementSink s("http://127.0.0.1:9", dir.file(file)); });
    EXPECT_EQ(got.substr(0, code.size()), code) << file;
  }
}

TEST(MarketWorkerTest, LoadConfigFirstFailureWins) {
  testsupport::TempDir dir;
  // A complete, valid config. Each case below changes it in one place, apart from the one that
  // sets two faults to test their order.
  const json good = {{"schema_v", "zeledgex-market-worker.v1"},
                     {"member_id", "acme"},
                     {"connector_id", "conn-acme"},
                     {"door_url", "https://door.example//"},
                     {"token_file", "/t"},
                     {"poll_seconds", 30},
                     {"jitter_seconds", 0},
                     {"proposals", {testsupport::proposal_row("O-1", "acme", "bolt", {{"k", 1}})}}};
  auto with = [&](const std::function<void(json&)>& change) {
    // The change is applied to a copy, so the cases do not affect one another.
    json c = good;
    change(c);
    return c.dump();
  };
  struct Case {
    std::string name;
    std::string text;
    std::string code;
  };
  const std::vector<Case> cases{
      {"not JSON", "{", "CONFIG_UNREADABLE:"},
      {"extra member", with([](json& c) { c["x"] = 1; }), "CONFIG_FIELD_SET_INVALID"},
      {"other schema", with([](json& c) { c["schema_v"] = "v2"; }), "CONFIG_FIELD_SET_INVALID"},
      {"poll zero, and bad proposals", with([](json& c) {
         // Two faults at once: the interval is checked before the proposals, so its code must be
         // the one reported.
         c["poll_seconds"] = 0;
         c["proposals"][0]["x"] = 1;
       }),
       "POLL_INTERVAL_INVALID"},
      {"poll a boolean", with([](json& c) { c["poll_seconds"] = true; }), "POLL_INTERVAL_INVALID"},
      {"poll a real", with([](json& c) { c["poll_seconds"] = 1.5; }), "POLL_INTERVAL_INVALID"},
      {"jitter negative", with([](json& c) { c["jitter_seconds"] = -1; }), "POLL_INTERVAL_INVALID"},
      {"proposal extra member", with([](json& c) { c["proposals"][0]["x"] = 1; }), "PROPOSAL_FIELD_SET_INVALID"},
      {"one party", with([](json& c) { c["proposals"][0]["parties"] = {"acme"}; }), "PROPOSAL_PARTIES_INVALID"},
      {"same party twice", with([](json& c) {
         c["proposals"][0]["parties"] = {"acme", "acme"};
       }),
       "PROPOSAL_PARTIES_INVALID"},
      {"decision missing value", with([](json& c) { c["proposals"][0]["decision"] = "MAYBE"; }),
       "PROPOSAL_INVALID_OR_DUPLICATE"},
      {"not our deal", with([](json& c) {
         // The parties are two and distinct, so the parties check passes; the refusal comes from
         // the config's own member, acme, not being among them.
         c["proposals"][0]["parties"] = {"bolt", "zed"};
       }),
       "PROPOSAL_INVALID_OR_DUPLICATE"},
      {"offer twice", with([](json& c) { c["proposals"].push_back(c["proposals"][0]); }),
       "PROPOSAL_INVALID_OR_DUPLICATE"},
      {"real number in terms", with([](json& c) {
         c["proposals"][0]["terms"] = {{"price", 1.5}};
       }),
       "PROPOSAL_TERMS_NOT_CANONICAL"},
      {"unsafe integer in terms", with([](json& c) {
         // This is 2^53, one more than the largest integer that a double-based JSON reader can
         // hold without ambiguity, so it is refused in terms.
         c["proposals"][0]["terms"] = {{"n", 9007199254740992}};
       }),
       "PROPOSAL_TERMS_NOT_CANONICAL"},
  };
  for (const Case& c : cases) {
    testsupport::write_text(dir.file("c.json"), c.text);
    std::string got = code_of([&] { load_config(dir.file("c.json")); });
    EXPECT_EQ(got.substr(0, c.code.size()), c.code) << c.name << ": " << got;
  }
  EXPECT_EQ(code_of([&] { load_config(dir.file("none.json")); }).substr(0, 18), "CONFIG_UNREADABLE:");
  testsupport::write_text(dir.file("c.json"), good.dump());
  MarketConfig c = load_config(dir.file("c.json"));
  // Both trailing slashes are removed, so a path beginning with a slash can be appended directly.
  EXPECT_EQ(c.door_url, "https://door.example");
  EXPECT_EQ(c.poll_seconds, 30);
  ASSERT_EQ(c.proposals.size(), 1u);
  EXPECT_EQ(c.proposals[0].body()["parties"], Json({"acme", "bolt"}));
}

TEST(MarketWorkerTest, GrammarMemberIds) {
  // A bare id gets the urn prefix if it has at most 63 characters and fits the lower-case grammar:
  // 63 letters pass, 64 do not. An id that already has the prefix is returned unchanged, capitals
  // included. Error texts go into the same variable as results, so one column covers both.
  for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"acme", "urn:zeledge:member:acme"},
           {"urn:zeledge:member:Whatever", "urn:zeledge:member:Whatever"},
           {"a.b_c-9", "urn:zeledge:member:a.b_c-9"},
           {std::string(63, 'a'), "urn:zeledge:member:" + std::string(63, 'a')},
           {std::string(64, 'a'), "PARTICIPANT_ID_CANNOT_ENTER_EDGE_GRAMMAR"},
           {"Acme", "PARTICIPANT_ID_CANNOT_ENTER_EDGE_GRAMMAR"},
           {"-acme", "PARTICIPANT_ID_CANNOT_ENTER_EDGE_GRAMMAR"},
           {"", "PARTICIPANT_ID_CANNOT_ENTER_EDGE_GRAMMAR"},
           {"ac me", "PARTICIPANT_ID_CANNOT_ENTER_EDGE_GRAMMAR"}}) {
    std::string got;
    try {
      got = grammar_member_id(id);
    } catch (const MarketWorkerError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, want) << id;
  }
}

TEST(MarketWorkerTest, TheWireNeverRaisesForTransport) {
  testsupport::FakeService door;
  HttpWire wire(door.url(), "tok");
  // An answer that is not JSON keeps its status but has a null body, so callers must check the
  // body before using it.
  door.answer(201, "not json", "text/plain");
  WireAnswer a = wire.call("POST", "/x", nullptr);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, nullptr);
  // An error status is an ordinary answer with its body parsed, not an exception.
  door.answer(500, "{\"error\":\"E\"}");
  Json body = {{"b", 1}, {"a", "\u00e9"}};
  a = wire.call("POST", "/y", &body);
  EXPECT_EQ(a.status, 500);
  ASSERT_NE(a.body, nullptr);
  EXPECT_EQ((*a.body)["error"], "E");
  auto seen = door.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The members were given as b, a and go out sorted, without blanks and with é as raw UTF-8
  // instead of an escape.
  EXPECT_EQ(seen[1].body, "{\"a\":\"\xc3\xa9\",\"b\":1}");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok");

  HttpWire closed("http://127.0.0.1:1", "tok", std::chrono::milliseconds(2000));
  a = closed.call("GET", "/z");
  // Status 0 with a null body stands for no HTTP answer at all, which keeps it apart from any real
  // status.
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.body, nullptr);
  // An intent id enters a path only as one encoded segment.
  EXPECT_EQ(path_segment("in/1 x?%"), "in%2F1%20x%3F%25");
}

TEST(MarketWorkerTest, RunSweepsAtOnceReportsFailuresAndStopsDuringItsWait) {
  testsupport::TempDir dir;
  MarketConfig config;
  config.member_id = "acme";
  config.connector_id = "conn-acme";
  // With an hour's interval and up to an hour of jitter, the test can finish only if the first
  // sweep runs at once and the stop signal interrupts the wait.
  config.poll_seconds = 3600;
  config.jitter_seconds = 3600;
  std::promise<void> swept;
  std::atomic<int> calls{0};
  // The first call through this wire must ask for waiting tasks. The empty answer has status 0, so
  // the sweep finds nothing to vote on and still goes on to the pending deals.
  Wire wire = [&](std::string_view, const std::string& path, const Json*) -> WireAnswer {
    if (calls++ == 0) {
      EXPECT_EQ(path, "/intents/waiting/conn-acme");
    }
    return {};
  };
  // The pending file names a transaction the recorder refuses: the sweep
  // fails and the failure reaches on_error.
  const std::string txn = platform::sha256_hex("t");
  testsupport::write_text(dir.file(std::string(PENDING_FILE)),
                          "{\"intent_id\":\"i\",\"offer_ref\":\"O\",\"resolved\":false,\"txn_id\":\"" + txn + "\"}\n");
  Wire deal = [&](std::string_view method, const std::string& path, const Json* body) -> WireAnswer {
    // The deal request is answered here and never reaches the counting wire, so the count of 1 at
    // the end means exactly one sweep took place.
    if (path == "/deal/" + txn) {
      return {200, std::make_shared<const Json>(Json{{"chain", {{{"event_type", "HANDSHAKE_MADE"}}}}})};
    }
    return wire(method, path, body);
  };
  // The state directory is the one that already holds the pending row, so the worker picks up that
  // deal as if after a restart.
  MarketWorker worker(
      config, SELLER.identity(), [](const Json&) { throw MarketWorkerError("REFUSED_BY_RECORDER"); }, dir.path(), deal);
  StopSignal stop;
  std::string failure;
  std::thread loop([&] {
    worker.run(stop, [&](const std::exception& e) {
      // This runs on the loop thread. The text is stored before the promise is fulfilled, and the
      // test reads it only after the join, so it needs no lock. A second failure would fulfil the
      // promise twice and throw.
      failure = e.what();
      swept.set_value();
    });
  });
  swept.get_future().wait();
  stop.set();  // cuts the hour-long wait short
  loop.join();
  EXPECT_EQ(failure, "REFUSED_BY_RECORDER");
  EXPECT_EQ(calls.load(), 1);
}

TEST(MarketWorkerTest, AHandshakeSealedUnderItsTransactionIdHasNoPeriodAttest) {
  // The desktop seals a market contract under the transaction id (64 hex);
  // the wire's period label cannot carry it, and says so.
  testbed::Network network = testbed::build_network(2);
  ZELedge& edge = *network.companies[0]->edge;
  const std::string txn = platform::sha256_hex("a deal");
  Json event = {{"ref", txn},
                {"actor", "co01"},
                {"parent", "OFFER-1"},
                {"payload", {{"terms_hash", std::string(64, 'a')}}},
                {"event_type", "HANDSHAKE_MADE"},
                {"occurred_at", "2026-03-01T09:31:00Z"},
                {"counterparty", "co02"}};
  adapters::MarketplaceAdapter adapter;
  RecordOptions options;
  options.adapter = &adapter;
  // The relation is opened under a contract number derived from the transaction id and under the
  // counterparty's full member urn, and it must exist before the event can be recorded into it.
  Relation relation = edge.open_relation(adapters::contract_no_for(Json(txn)), grammar_member_id("co02"), "SELLER");
  edge.record(event, relation, options);
  // The transaction id serves as the period label, and sealing accepts it; the refusal comes only
  // when an attest is built for it.
  auto sealed = edge.seal(txn);
  ASSERT_TRUE(sealed.has_value());
  try {
    attests_for(edge, sealed);
    ADD_FAILURE() << "an attest for a 64-hex period";
  } catch (const wire::WireError& e) {
    EXPECT_EQ(e.code(), "REJECTED_STRUCTURAL");
  }
  // The failed attest must leave the book and the seal as they were: one entry and one sealed
  // period.
  EXPECT_EQ(edge.book().height(), 1);
  EXPECT_EQ(edge.sealed_count(), 1);
}

}  // namespace
}  // namespace zeledge::market
