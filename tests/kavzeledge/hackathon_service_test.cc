// The coordinator's store and HTTP API, each case on SQLite and on a private
// PostgreSQL server; the rail worker with a fake submit function and an
// injected clock.
#include "kavzeledge/hackathon_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "kavzeledge/service_log.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/http.h"
#include "support/hackathon_db.h"
#include "support/hackathon_peer.h"

namespace {

using kavzeledge::HackathonStore;
using kavzeledge::Json;
using kavzeledge::ServiceError;
using kavzeledge::StoreOptions;
using testsupport::HackathonPeer;

// Drives HackathonStore directly and through HTTP peers, and checks what it answers, what it
// stores and when it hands a commitment to the submit function. The path runs from an issued code
// to an activated device, an offer, a join and two signed confirmations, and ends in a rail row
// that rail_pass moves from state to state. Cases that depend on time read it from a captured
// variable, and the rail cases among them turn the worker off and call rail_pass themselves.
// Refusals of direct calls are compared by their ServiceError code, with "OK" when nothing was
// thrown.
std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ServiceError& e) {
    return e.code();
  }
  return "OK";
}

// The parameter names the engine. Each test has its own directory and database, and the service
// key lies in that directory for both engines.
class Coordinator : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql") {
      database_ = testsupport::fresh_pg_database();
      ZELEDGE_NEED_PG(database_);
    } else {
      database_ = dir_.file("hackathon.sqlite");
    }
  }

  // Each call builds a new store over the same database and key file, so closing one store and
  // calling this again within a test acts as a restart of the coordinator.
  std::unique_ptr<HackathonStore> open(StoreOptions options = {}) {
    return std::make_unique<HackathonStore>(database_, dir_.file("service.key"), std::move(options));
  }

  // Two activated members with one deal joined; the peers speak HTTP.
  struct World {
    // Declared first so that it is destroyed last: members go in reverse order, and the service is
    // built on *store. The pointers also keep both objects at their address when the World is
    // returned.
    std::unique_ptr<HackathonStore> store;
    std::unique_ptr<kavzeledge::CoordinatorService> service;
    std::unique_ptr<HackathonPeer> alpha;
    std::unique_ptr<HackathonPeer> beta;
  };
  World world(StoreOptions options = {}) {
    World w;
    w.store = open(std::move(options));
    w.service = std::make_unique<kavzeledge::CoordinatorService>(*w.store);
    // Port 0 lets the system choose a free port, and start() returns the one it got.
    int port = w.service->start("127.0.0.1", 0);
    std::string api = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    w.alpha = std::make_unique<HackathonPeer>(api);
    w.beta = std::make_unique<HackathonPeer>(api);
    // The peer names and member ids are crossed: alpha is member zeta and beta is member alpha.
    // The peer that creates deals therefore sorts last, which lets a test tell order by member id
    // from order of joining.
    EXPECT_EQ(w.alpha->activate(w.store->issue_code("urn:zeledge:member:zeta", "Zeta", "team", "")).status, 200);
    // An organization needs a nine-digit number; IssueAndActivate shows that eight digits are
    // refused.
    EXPECT_EQ(
        w.beta->activate(w.store->issue_code("urn:zeledge:member:alpha", "Alpha", "organization", "123456789")).status,
        200);
    return w;
  }

  testsupport::TempDir dir_;
  std::string database_;
};

TEST_P(Coordinator, SecretIsCreatedOnceAndMustBe32Bytes) {
  { auto store = open(); }
  // The store above was opened and closed only to make it create the key file.
  EXPECT_EQ(platform::file_size(dir_.file("service.key")), 32);
  EXPECT_EQ(platform::file_mode(dir_.file("service.key")), 0600u);
  // An existing file is read and checked, not replaced by a fresh secret: five bytes must stop the
  // start.
  platform::write_atomic(dir_.file("service.key"), "short");
  try {
    open();
    FAIL() << "a short secret was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "service secret must be 32 bytes");
  }
}

TEST_P(Coordinator, IssueAndActivate) {
  auto store = open();
  EXPECT_EQ(code_of([&] { store->issue_code("m", "M", "club", ""); }), "INVALID_MEMBER_KIND");
  // Eight digits, one fewer than the nine that world() uses with success.
  EXPECT_EQ(code_of([&] { store->issue_code("m", "M", "organization", "12345678"); }),
            "DUNS_REQUIRED_FOR_ORGANIZATION");
  EXPECT_EQ(code_of([&] { store->issue_code("", "M", "team", ""); }), "MEMBER_FIELDS_REQUIRED");
  std::string code = store->issue_code("urn:zeledge:member:a", "A", "team", "");
  // The prefix "KAV-" and 24 characters.
  EXPECT_EQ(code.size(), 4u + 24u);
  EXPECT_EQ(code.rfind("KAV-", 0), 0u);
  // The display name differs, but the member id decides.
  EXPECT_EQ(code_of([&] { store->issue_code("urn:zeledge:member:a", "A2", "team", ""); }), "MEMBER_ALREADY_HAS_CODE");

  std::string seed = platform::random_bytes(32);
  std::string key = platform::to_hex(platform::Ed25519::public_key(seed));
  // The same key in a second spelling, used to show that hex case does not make another device.
  std::string upper_key = key;
  for (char& c : upper_key) {
    // toupper is defined only for unsigned char values and EOF, hence the inner cast.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  struct Case {
    // These fields are Json so that a row can pass a value of the wrong type, such as the number 5
    // for a key.
    Json code;
    Json key;
    Json name;
    std::string expected;
  };
  // The names are empty, blank and 81 characters long, one over the limit that the accepted
  // activation below uses in full. One bad key is a byte short; the "zz" key has the right length
  // but is not hex. The rows share one real code, which still works afterwards, so a refused
  // activation must not use it up.
  std::vector<Case> refusals = {
      {code, key, "", "DEVICE_NAME_REQUIRED"},
      {code, key, "   ", "DEVICE_NAME_REQUIRED"},
      {code, key, std::string(81, 'n'), "DEVICE_NAME_REQUIRED"},
      {code, key.substr(2), "n", "INVALID_PUBLIC_KEY"},
      {code, "zz" + key.substr(2), "n", "INVALID_PUBLIC_KEY"},
      {code, 5, "n", "INVALID_PUBLIC_KEY"},
      {"KAV-000000000000000000000000", key, "n", "INVALID_ACTIVATION_CODE"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(code_of([&] { store->activate(c.code, c.key, c.name); }), c.expected) << c.code << " " << c.name;
  }
  // Codes compare in upper case; a repeated activation by the same key (in
  // any spelling) answers the same identity; another key is refused.
  std::string lower_code = code;
  for (char& c : lower_code) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The first activation uses the unusual spellings and the longest allowed name; the repeat uses
  // the plain ones and a different name.
  Json first = store->activate(lower_code, upper_key, std::string(80, 'n'));
  Json again = store->activate(code, key, "other name");
  EXPECT_EQ(first, again);
  // The token can be worked out again from the device id, so a repeated activation can answer it
  // although the devices table holds only a hash.
  EXPECT_EQ(first["token"], store->token_for(first["device_id"].get<std::string>()));
  // A prefix of four characters and 32 more.
  EXPECT_EQ(first["device_id"].get<std::string>().size(), 4u + 32u);
  // Any 32 bytes pass as a key here, so the used code is what causes the refusal.
  EXPECT_EQ(code_of([&] { store->activate(code, platform::to_hex(platform::random_bytes(32)), "n"); }),
            "ACTIVATION_CODE_ALREADY_USED");
  // The key is stored in one case: the same key on a second member is refused.
  std::string code_b = store->issue_code("urn:zeledge:member:b", "B", "team", "");
  EXPECT_EQ(code_of([&] { store->activate(code_b, key, "n"); }), "DEVICE_OR_MEMBER_ALREADY_ACTIVATED");
  auto device = store->authenticate(first["token"].get<std::string>());
  ASSERT_TRUE(device);
  // The key arrived in upper case and is kept in lower case.
  EXPECT_EQ(device->public_key, key);
  EXPECT_FALSE(store->authenticate("nope"));
}

TEST_P(Coordinator, OfferTerms) {
  auto store = open();
  std::string code = store->issue_code("urn:zeledge:member:a", "A", "team", "");
  // Random bytes serve as the public key because this test signs nothing and needs no matching
  // seed.
  auto device = *store->authenticate(
      store->activate(code, platform::to_hex(platform::random_bytes(32)), "n")["token"].get<std::string>());
  struct Case {
    // Json fields let the rows pass numbers, a boolean and null as well as strings.
    Json description;
    Json amount;
    Json currency;
    std::string expected;  // stored amount, or the code
  };
  // Amounts are rounded to two places with ties to the even digit: 10.005 lies between 10.00 and
  // 10.01 and becomes 10.00, while 10.015 becomes 10.02. The sign is judged after rounding, so
  // 0.004 counts as 0.00 and is refused. NaN and infinities are read but refused as terms; "ten",
  // true and null are not amounts at all. The description may have 240 characters but not 241. A
  // currency is three ASCII letters, so the umlaut row fails although it shows three characters.
  std::vector<Case> cases = {
      {"pens", "10.005", "EUR", "10.00"},
      {"pens", "10.015", "EUR", "10.02"},
      {"pens", 10.015, "EUR", "10.02"},
      {"pens", 7, "EUR", "7.00"},
      {"pens", " 12.5 ", "eur", "12.50"},
      {"pens", "0", "EUR", "INVALID_DEAL_TERMS"},
      {"pens", "0.004", "EUR", "INVALID_DEAL_TERMS"},
      {"pens", "-1", "EUR", "INVALID_DEAL_TERMS"},
      {"pens", "NaN", "EUR", "INVALID_DEAL_TERMS"},
      {"pens", "sNaN", "EUR", "INVALID_DEAL_TERMS"},
      {"pens", "Infinity", "EUR", "INVALID_DEAL_TERMS"},
      {"pens", "-inf", "EUR", "INVALID_DEAL_TERMS"},
      {"pens", "1e1000000", "EUR", "INVALID_AMOUNT"},
      {"pens", "1e-1000000", "EUR", "INVALID_DEAL_TERMS"},
      {"pens", "ten", "EUR", "INVALID_AMOUNT"},
      {"pens", true, "EUR", "INVALID_AMOUNT"},
      {"pens", nullptr, "EUR", "INVALID_AMOUNT"},
      {"", "1", "EUR", "INVALID_DEAL_TERMS"},
      {"  ", "1", "EUR", "INVALID_DEAL_TERMS"},
      {std::string(241, 'd'), "1", "EUR", "INVALID_DEAL_TERMS"},
      {std::string(240, 'd'), "1", "EUR", "1.00"},
      {"pens", "1", "EU", "INVALID_CURRENCY"},
      {"pens", "1", "EURO", "INVALID_CURRENCY"},
      {"pens", "1", "E1R", "INVALID_CURRENCY"},
      {"pens", "1",
       "\xc3\xbc"
       "SD",
       "INVALID_CURRENCY"},
  };
  for (const auto& c : cases) {
    // Holds either the stored amount or the refusal code, so one expected column serves both kinds
    // of row.
    std::string got;
    try {
      Json r = store->create_offer(device, c.description, c.amount, c.currency);
      EXPECT_EQ(r["status"], "WAITING_COUNTERPARTY");
      EXPECT_EQ(r["join_code"].get<std::string>().size(), 12u);
      // Reads the table to see the rounded value as it was stored.
      auto rows = store->sql().query("SELECT amount, currency FROM offers WHERE deal_id = ?",
                                     {r["deal_id"].get<std::string>()});
      got = kavzeledge::sql_text(rows[0][0]);
      EXPECT_EQ(kavzeledge::sql_text(rows[0][1]).size(), 3u);
    } catch (const ServiceError& e) {
      got = e.code();
    }
    EXPECT_EQ(got, c.expected) << c.amount << " " << c.currency;
  }
}

TEST_P(Coordinator, JoinConfirmAndQueueOnce) {
  auto w = world();
  // The tie amount, the lower-case currency and the euro sign all return in the canonical text
  // checked below.
  auto created = w.alpha->create_offer("Pens, 100 boxes \xe2\x82\xac", "10.015", "eur");
  ASSERT_EQ(created.status, 201);
  std::string deal_id = created.body["deal_id"].get<std::string>();
  std::string join_code = created.body["join_code"].get<std::string>();

  auto early = w.alpha->deal(deal_id);
  // There is no proposal before the second party is known, since the parties are part of it.
  EXPECT_TRUE(early.body["proposal"].is_null());
  EXPECT_EQ(early.body["join_code"], join_code);
  // The empty proposal and the zero signature would fail as well, so this code shows that the
  // missing party is checked first.
  EXPECT_EQ(w.alpha->confirm_with(deal_id, Json::object(), std::string(128, '0')).body["error"],
            "WAITING_FOR_COUNTERPARTY");
  // The creator cannot be its own counterparty, even with the right code.
  EXPECT_EQ(w.alpha->join(join_code).body["error"], "TWO_DISTINCT_MEMBERS_REQUIRED");
  EXPECT_EQ(w.beta->join("NOPE").body["error"], "JOIN_CODE_NOT_FOUND");

  // Join codes, like activation codes, are accepted in either case.
  std::string lower = join_code;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto joined = w.beta->join(lower);
  ASSERT_EQ(joined.status, 200) << joined.body;
  // The join code is for the creator's view only.
  EXPECT_FALSE(joined.body.contains("join_code"));
  EXPECT_EQ(w.beta->join(join_code).status, 200);  // the same device may join again

  // A third member can neither join nor see the deal.
  HackathonPeer gamma(w.service ? "http://127.0.0.1:" + std::to_string(w.service->port()) + "/v1" : "");
  gamma.activate(w.store->issue_code("urn:zeledge:member:gamma", "G", "team", ""));
  // The code is right but the second place is taken. The two checks after it keep a deal that
  // exists but is hidden apart from one that does not exist.
  EXPECT_EQ(gamma.join(join_code).body["error"], "DEAL_ALREADY_JOINED");
  EXPECT_EQ(gamma.deal(deal_id).body["error"], "DEAL_NOT_VISIBLE");
  EXPECT_EQ(gamma.deal("deal-none").body["error"], "DEAL_NOT_FOUND");

  Json proposal = w.alpha->deal(deal_id).body["proposal"];
  EXPECT_EQ(proposal, w.beta->deal(deal_id).body["proposal"]);
  // Both the digest and the signatures cover exactly these bytes: sorted keys, no spaces, UTF-8
  // left unescaped. The parties are sorted by member id, so alpha comes before zeta although zeta
  // made the offer. A change in this form would make a device and the coordinator disagree.
  EXPECT_EQ(zeledge::compact_sorted(proposal),
            "{\"deal_id\":\"" + deal_id +
                "\",\"parties\":[\"urn:zeledge:member:alpha\",\"urn:zeledge:member:zeta\"],"
                "\"schema\":\"KAV_HACKATHON_DEAL_V1\",\"terms\":{\"amount\":\"10.02\",\"currency\":\"EUR\","
                "\"description\":\"Pens, 100 boxes \xe2\x82\xac\"}}");

  // Wrong digest, a signature by another key, then the real one.
  Json other = proposal;
  // One cent less than the stored 10.02. The signature matches the altered proposal, so only the
  // digest check can refuse it.
  other["terms"]["amount"] = "10.01";
  EXPECT_EQ(w.alpha->confirm_with(deal_id, other, HackathonPeer::signature_over(w.alpha->seed(), other)).body["error"],
            "PROPOSAL_DIGEST_MISMATCH");
  // Here the digest is right and the signature itself is well formed, but it was made with the
  // other member's key.
  EXPECT_EQ(
      w.alpha->confirm_with(deal_id, proposal, HackathonPeer::signature_over(w.beta->seed(), proposal)).body["error"],
      "INVALID_DEVICE_SIGNATURE");
  // Text that is not hex gets the same answer as a signature that does not verify.
  EXPECT_EQ(w.alpha->confirm_with(deal_id, proposal, "xyz").body["error"], "INVALID_DEVICE_SIGNATURE");

  auto first = w.alpha->confirm(deal_id);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["deal"]["status"], "AWAITING_SIGNATURES");
  EXPECT_EQ(first.body["deal"]["signatures"], 1);
  // A device that has signed is not asked again, while the other one still is.
  EXPECT_EQ(first.body["deal"]["can_confirm"], false);
  EXPECT_EQ(w.beta->deal(deal_id).body["can_confirm"], true);
  // A signature that does not verify is refused before it can conflict.
  EXPECT_EQ(w.alpha->confirm_with(deal_id, proposal, std::string(128, 'a')).body["error"], "INVALID_DEVICE_SIGNATURE");

  auto second = w.beta->confirm(deal_id);
  ASSERT_EQ(second.status, 200) << second.body;
  const Json& view = second.body["deal"];
  EXPECT_EQ(view["status"], "CONFIRMED");
  EXPECT_EQ(view["signatures"], 2);
  // world() was given no submit function, so the row stays as the second confirmation queued it.
  EXPECT_EQ(view["rail_status"], "CONFIRMED_PENDING_RAIL");
  // Json keeps the order of insertion, so this pins the order in which a peer receives the fields.
  std::vector<std::string> order;
  for (auto it = view.begin(); it != view.end(); ++it) {
    order.push_back(it.key());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"deal_id", "status", "proposal", "signatures", "can_confirm",
                                             "rail_status", "admission_seq", "request_id", "position", "commitment"}));
  // The commitment is the hash of the envelope: the proposal and both
  // signatures ordered by member id.
  Json envelope = {{"proposal", proposal},
                   {"signatures",
                    {{{"signature", HackathonPeer::signature_over(w.beta->seed(), proposal)},
                      {"member_id", "urn:zeledge:member:alpha"},
                      {"public_key", w.beta->public_key()}},
                     {{"signature", HackathonPeer::signature_over(w.alpha->seed(), proposal)},
                      {"member_id", "urn:zeledge:member:zeta"},
                      {"public_key", w.alpha->public_key()}}}}};
  // The expected signatures are made anew here. That works because Ed25519 is deterministic: the
  // same seed and message give the same signature. Beta's entry comes first because beta is member
  // alpha.
  EXPECT_EQ(view["commitment"], platform::sha256_hex(zeledge::compact_sorted(envelope)));

  EXPECT_EQ(w.beta->confirm(deal_id).status, 200);  // the same signature again changes nothing
  // Repeating the last confirmation must not queue the deal a second time, or its commitment could
  // be sent twice.
  auto count = w.store->sql().query("SELECT COUNT(*) FROM rail");
  EXPECT_EQ(kavzeledge::sql_int(count[0][0]), 1);
  // Only hashes of codes and tokens are stored.
  auto tokens = w.store->sql().query("SELECT token_hash FROM devices");
  for (const auto& t : tokens) {
    EXPECT_NE(kavzeledge::sql_text(t[0]), w.alpha->token());
    EXPECT_NE(kavzeledge::sql_text(t[0]), w.beta->token());
  }
  auto list = w.alpha->deals();
  ASSERT_EQ(list.body["deals"].size(), 1u);
  EXPECT_EQ(list.body["deals"][0]["deal_id"], deal_id);
  // A queued row that has not been sent counts as open.
  EXPECT_EQ(w.store->health()["rail"]["open"], 1);
}

TEST_P(Coordinator, HttpEdges) {
  auto w = world();
  std::string base = "http://127.0.0.1:" + std::to_string(w.service->port());
  // Sends as alpha unless auth is false, in which case the header is left out entirely.
  auto post = [&](const std::string& path, const std::string& body, bool auth = true) {
    platform::http::Headers h{{"Content-Type", "application/json"}};
    if (auth) {
      h.emplace_back("Authorization", "Bearer " + w.alpha->token());
    }
    return platform::http::request("POST", base + path, body, h);
  };
  struct Case {
    std::string path;
    std::string body;
    bool auth;
    long status;
    std::string text;
  };
  // The text around the description takes 18 bytes, so 65519 letters make 65537 bytes, one more
  // than is read. The assertion below guards this sum.
  std::string big = "{\"description\":\"" + std::string(65537 - 18, 'x') + "\"}";
  ASSERT_EQ(big.size(), 65537u);
  // A body that is too large, empty, not an object, cut short or has a repeated key gets the same
  // answer. Activation works without a token, so its rows reach the check of the device name,
  // while an offer without a token stops at 401. The mount prefix is taken off once only, so the
  // doubled prefix finds no route.
  std::vector<Case> cases = {
      {"/v1/offers", big, true, 400, "{\"error\":\"INVALID_JSON\"}"},
      {"/v1/offers", "", true, 400, "{\"error\":\"INVALID_JSON\"}"},
      {"/v1/offers", "[1]", true, 400, "{\"error\":\"INVALID_JSON\"}"},
      {"/v1/offers", "{\"a\":1,\"a\":2}", true, 400, "{\"error\":\"INVALID_JSON\"}"},
      {"/v1/offers", "{", true, 400, "{\"error\":\"INVALID_JSON\"}"},
      {"/v1/offers", "{}", false, 401, "{\"error\":\"AUTHENTICATION_REQUIRED\"}"},
      {"/v1/nothing", "{}", true, 404, "{\"error\":\"NOT_FOUND\"}"},
      // The routes under the network's mount, and nothing else there.
      {"/hackathon/api/v1/offers", "{}", false, 401, "{\"error\":\"AUTHENTICATION_REQUIRED\"}"},
      {"/hackathon/api/v1/activate", "{}", false, 400, "{\"error\":\"DEVICE_NAME_REQUIRED\"}"},
      {"/hackathon/api/offers", "{}", true, 404, "{\"error\":\"NOT_FOUND\"}"},
      {"/hackathon/api/hackathon/api/v1/offers", "{}", true, 404, "{\"error\":\"NOT_FOUND\"}"},
      {"/v1/activate", "{}", false, 400, "{\"error\":\"DEVICE_NAME_REQUIRED\"}"},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body, c.auth);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.size();
    EXPECT_EQ(r.body, c.text);
    // Checked for each row, so refusals carry the same headers as other answers.
    EXPECT_EQ(platform::http::find_header(r.headers, "Content-Type"), "application/json");
    EXPECT_EQ(platform::http::find_header(r.headers, "Cache-Control"), "no-store");
  }
  // A body of exactly 65536 bytes is read.
  std::string max = "{\"description\":\"" + std::string(65536 - 18, 'x') + "\"}";
  // This code proves that the body was parsed: only the amount is missing. The description is also
  // far over 240 characters, so the amount is judged before the terms.
  EXPECT_EQ(post("/v1/offers", max).body, "{\"error\":\"INVALID_AMOUNT\"}");
  // Health needs no token on loopback, and one from anywhere else.
  auto health = platform::http::get(base + "/v1/health?x=1");
  EXPECT_EQ(health.status, 200);
  // Built by hand and given to handle(), because requests sent from the test over its socket
  // arrive from loopback.
  platform::http::ServerRequest remote;
  remote.method = "GET";
  remote.path = "/v1/health";
  remote.remote_addr = "192.0.2.7";
  auto refused = w.service->handle(remote);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\":\"AUTHENTICATION_REQUIRED\"}");
}

TEST_P(Coordinator, PruneTakesOnlyFinishedTestDeals) {
  double now = 1'800'000'000.0;
  StoreOptions options;
  // Captures now by reference, so moving the variable ages the deals without waiting.
  options.clock = [&] { return now; };
  auto store = open(options);
  // Issues a code, activates it with a random key and returns the identity that the token stands
  // for. No deal is signed in this test, so the seed is not needed.
  auto device_of = [&](const std::string& member) {
    return *store->authenticate(store
                                    ->activate(store->issue_code(member, "X", "team", ""),
                                               platform::to_hex(platform::random_bytes(32)), "n")["token"]
                                    .get<std::string>());
  };
  auto probe_a = device_of("urn:zeledge:member:probe-a");
  auto probe_b = device_of("urn:zeledge:member:probe-b");
  auto real = device_of("urn:zeledge:member:real");
  // The percent sign is part of the member id; it would act as a wildcard if ids or prefixes were
  // used as patterns.
  auto percent = device_of("urn:zeledge:member:pro%x");
  // Four deals follow: one with a single probe party, one between a probe and a real member, one
  // between two probes, and one by the member with the percent sign.
  std::string lone = store->create_offer(probe_a, "lone", "1", "EUR")["deal_id"];
  std::string mixed = store->create_offer(probe_a, "mixed", "1", "EUR")["deal_id"];
  // The join code is not kept from the offer's reply above, so it is read from the table.
  auto join_code_of = [&](const std::string& deal_id) {
    return kavzeledge::sql_text(store->sql().query("SELECT join_code FROM offers WHERE deal_id = ?", {deal_id})[0][0]);
  };
  store->join_offer(real, join_code_of(mixed));
  std::string pair = store->create_offer(probe_a, "pair", "1", "EUR")["deal_id"];
  store->join_offer(probe_b, join_code_of(pair));
  std::string odd = store->create_offer(percent, "odd", "1", "EUR")["deal_id"];
  // The deals are now 49 hours old, one hour past the 48 that prune is given.
  now += 49 * 3600;
  // An empty prefix would match every member id, so it is refused and not taken as "all".
  EXPECT_EQ(code_of([&] { store->prune("", 48); }), "PRUNE_PREFIX_REQUIRED");
  Json none = store->prune("urn:zeledge:member:nobody", 48);
  EXPECT_EQ(none["deleted"], 0);
  // In numbers: 1800000000 plus 176400 is the present, minus 172800 gives a cutoff of 1800003600.
  // The deals date from 1800000000 and lie 3600 seconds before it.
  EXPECT_EQ(none["cutoff"], static_cast<std::int64_t>(now) - 48 * 3600);
  // "%" and "_" are letters of the prefix, not patterns.
  EXPECT_EQ(store->prune("urn:zeledge:member:pro_", 48)["deleted"], 0);
  Json done = store->prune("urn:zeledge:member:pro", 48);
  EXPECT_EQ(done["deleted"], 3);  // lone, pair and pro%x's odd; mixed has a real party
  auto left = store->sql().query("SELECT deal_id FROM offers");
  ASSERT_EQ(left.size(), 1u);
  // The survivor is as old as the others, so its real party is what keeps it.
  EXPECT_EQ(kavzeledge::sql_text(left[0][0]), mixed);
  (void)lone;
  (void)odd;
}

// A confirmed deal in a store driven by hand: the clock and the submit
// function are the test's.
struct RailBench {
  double now = 1'800'000'000.0;
  // Replaced from phase to phase. The stores call it through a wrapper that holds the bench by
  // reference, so a new function takes effect on the next pass.
  std::function<kavzeledge::RailReceipt(std::string_view, const kavzeledge::AttemptCallback&)> submit;
  // While this is empty, the wrapper answers nullopt, which means that the door gave no answer.
  std::function<std::optional<std::string>(const Json&)> lookup;
  // Counted before submit runs, so sends that end in an exception are included.
  int sends = 0;
};

// The number makes each request id different, so that one attempt can be told from the next.
Json fake_request(const std::string& commitment, int n) {
  return {{"request_id", "fx.1.1." + std::to_string(n) + ".0"}, {"edge_seal", commitment}, {"relation_ref", "r"}};
}

TEST_P(Coordinator, RailWorkerNeverResendsBlind) {
  RailBench bench;
  StoreOptions options;
  options.clock = [&] { return bench.now; };
  // No worker thread: a pass happens only where the test calls rail_pass, which makes the counts
  // below exact.
  options.start_rail_worker = false;
  options.submit = [&](std::string_view c, const kavzeledge::AttemptCallback& cb) {
    ++bench.sends;
    return bench.submit(c, cb);
  };
  options.lookup = [&](const Json& r) { return bench.lookup ? bench.lookup(r) : std::nullopt; };
  auto store = open(options);
  auto device_of = [&](const std::string& member) {
    return *store->authenticate(store
                                    ->activate(store->issue_code(member, "X", "team", ""),
                                               platform::to_hex(platform::random_bytes(32)), "n")["token"]
                                    .get<std::string>());
  };
  // Real seeds, because both members have to sign for the deal to be queued.
  std::vector<std::string> seeds{platform::random_bytes(32), platform::random_bytes(32)};
  auto a = *store->authenticate(store
                                    ->activate(store->issue_code("urn:zeledge:member:a", "A", "team", ""),
                                               platform::to_hex(platform::Ed25519::public_key(seeds[0])), "n")["token"]
                                    .get<std::string>());
  auto b = *store->authenticate(store
                                    ->activate(store->issue_code("urn:zeledge:member:b", "B", "team", ""),
                                               platform::to_hex(platform::Ed25519::public_key(seeds[1])), "n")["token"]
                                    .get<std::string>());
  (void)device_of;
  std::string deal_id = store->create_offer(a, "d", "1", "EUR")["deal_id"];
  store->join_offer(
      b, kavzeledge::sql_text(store->sql().query("SELECT join_code FROM offers WHERE deal_id = ?", {deal_id})[0][0]));
  Json proposal = store->deal(a, deal_id)["proposal"];
  std::string digest = platform::sha256_hex(zeledge::compact_sorted(proposal));
  store->confirm(a, deal_id, digest, HackathonPeer::signature_over(seeds[0], proposal));
  Json view = store->confirm(b, deal_id, digest, HackathonPeer::signature_over(seeds[1], proposal))["deal"];
  std::string commitment = view["commitment"];
  // Parses the row's stored JSON afresh on each call, so it shows what a restarted store would
  // find.
  auto detail = [&] {
    return Json::parse(
        kavzeledge::sql_text(store->sql().query("SELECT detail FROM rail WHERE deal_id = ?", {deal_id})[0][0]));
  };
  auto status = [&] { return *store->rail_status(deal_id); };

  // Not sent six times: the gaps double up to 60 seconds and no attempt is
  // recorded.
  bench.submit = [&](std::string_view c, const kavzeledge::AttemptCallback&) -> kavzeledge::RailReceipt {
    EXPECT_EQ(platform::to_hex(c), commitment);
    // RailNotSent is thrown without calling the attempt callback. That is what makes a plain retry
    // allowed: nothing can have reached the gate.
    throw kavzeledge::RailNotSent("gate session failed: refused");
  };
  std::vector<double> gaps;
  for (int i = 0; i < 6; ++i) {
    store->rail_pass();
    Json d = detail();
    EXPECT_EQ(status(), "RAIL_ERROR");
    EXPECT_FALSE(d.contains("attempts"));
    // The waits are 2, 4, 8, 16 and 32 seconds; the sixth would be 64 and is cut to 60.
    gaps.push_back(d["next_try"].get<double>() - bench.now);
    EXPECT_EQ(d["error"], "RailNotSent: gate session failed: refused");
    store->rail_pass();  // before next_try: nothing is sent
    // The clock lands exactly on next_try, and the following pass sends, so the limit itself is
    // already due.
    bench.now = d["next_try"].get<double>();
  }
  EXPECT_EQ(gaps, (std::vector<double>{2, 4, 8, 16, 32, 60}));
  // Twelve passes ran but only six were due.
  EXPECT_EQ(bench.sends, 6);

  // An attempt, then a failure: uncertain, and not sent again for 300 s.
  bench.submit = [&](std::string_view, const kavzeledge::AttemptCallback& cb) -> kavzeledge::RailReceipt {
    cb(fake_request(commitment, 1));
    // Checked inside submit, right after the callback returns, so the attempt is in the database
    // before anything could be sent.
    EXPECT_EQ(status(), "RAIL_UNCERTAIN");  // written before the frame leaves
    throw std::runtime_error("connection reset");
  };
  store->rail_pass();
  EXPECT_EQ(status(), "RAIL_UNCERTAIN");
  EXPECT_EQ(detail()["attempts"].size(), 1u);
  // The 300 seconds count from this attempt. The clock already stands at the last next_try, so the
  // pass above sent at once as the seventh send.
  double attempt_at = bench.now;
  bench.now += 299;
  store->rail_pass();
  EXPECT_EQ(bench.sends, 7);
  EXPECT_EQ(status(), "RAIL_UNCERTAIN");
  // After 300 s an unanswerable lookup decides nothing; "absent" sends again.
  bench.now = attempt_at + 300;
  int lookups = 0;
  bench.lookup = [&](const Json& r) -> std::optional<std::string> {
    ++lookups;
    // The lookup is asked with the stored request of the uncertain attempt, not with a new one.
    EXPECT_EQ(r, fake_request(commitment, 1));
    return std::nullopt;
  };
  store->rail_pass();
  EXPECT_EQ(status(), "RAIL_UNCERTAIN");
  EXPECT_EQ(lookups, 1);
  bench.lookup = [&](const Json&) -> std::optional<std::string> { return "absent"; };
  store->rail_pass();
  // "absent" makes the row sendable again, but this pass does not send: the count is still seven.
  // The next pass does, without the clock being moved.
  EXPECT_EQ(status(), "RAIL_ERROR");
  EXPECT_EQ(bench.sends, 7);
  // The second attempt has its own request id, and its receipt repeats that id.
  bench.submit = [&](std::string_view, const kavzeledge::AttemptCallback& cb) -> kavzeledge::RailReceipt {
    cb(fake_request(commitment, 2));
    return {"fx.1.1.2.0", 41, fake_request(commitment, 2)};
  };
  store->rail_pass();
  EXPECT_EQ(bench.sends, 8);
  EXPECT_EQ(status(), "ADMITTED");
  Json d = detail();
  EXPECT_EQ(d["admission"]["admission_seq"], 41);
  // The first attempt stays on record beside the one that was admitted.
  EXPECT_EQ(d["attempts"].size(), 2u);
  EXPECT_FALSE(d.contains("next_try"));
  // The sequence number and request id are also kept in columns of their own, outside the JSON
  // detail.
  auto cols = store->sql().query("SELECT admission_seq, request_id FROM rail WHERE deal_id = ?", {deal_id});
  EXPECT_EQ(kavzeledge::sql_int(cols[0][0]), 41);
  EXPECT_EQ(kavzeledge::sql_text(cols[0][1]), "fx.1.1.2.0");
  store->rail_pass();
  EXPECT_EQ(bench.sends, 8);  // admitted is never sent again
}

TEST_P(Coordinator, RailRefusalIsFinalAndLookupCanAdmit) {
  RailBench bench;
  StoreOptions options;
  options.clock = [&] { return bench.now; };
  options.start_rail_worker = false;
  options.submit = [&](std::string_view c, const kavzeledge::AttemptCallback& cb) {
    ++bench.sends;
    return bench.submit(c, cb);
  };
  // Answers "admitted" for any request, so an uncertain row can be settled here without a second
  // send.
  options.lookup = [&](const Json&) -> std::optional<std::string> { return "admitted"; };
  auto store = open(options);
  std::vector<std::string> seeds{platform::random_bytes(32), platform::random_bytes(32)};
  std::vector<kavzeledge::DeviceIdentity> devices;
  for (int i = 0; i < 2; ++i) {
    devices.push_back(*store->authenticate(
        store
            ->activate(store->issue_code("urn:zeledge:member:m" + std::to_string(i), "M", "team", ""),
                       platform::to_hex(platform::Ed25519::public_key(seeds[i])), "n")["token"]
            .get<std::string>()));
  }
  // Takes a deal through offer, join and both signatures and returns its id with the rail row
  // queued. Nothing is sent until a pass runs.
  auto make_deal = [&] {
    std::string id = store->create_offer(devices[0], "d", "1", "EUR")["deal_id"];
    store->join_offer(devices[1], kavzeledge::sql_text(store->sql().query(
                                      "SELECT join_code FROM offers WHERE deal_id = ?", {id})[0][0]));
    Json proposal = store->deal(devices[0], id)["proposal"];
    std::string digest = platform::sha256_hex(zeledge::compact_sorted(proposal));
    for (int i = 0; i < 2; ++i) {
      store->confirm(devices[i], id, digest, HackathonPeer::signature_over(seeds[i], proposal));
    }
    return id;
  };
  std::string refused = make_deal();
  bench.submit = [&](std::string_view c, const kavzeledge::AttemptCallback& cb) -> kavzeledge::RailReceipt {
    Json r = fake_request(platform::to_hex(c), 1);
    // The attempt is recorded before the refusal, yet the row does not become uncertain: a refusal
    // is a definite answer.
    cb(r);
    throw kavzeledge::RailRefused("REJECTED_STRUCTURAL", r);
  };
  std::vector<std::string> lines;
  // The sink holds lines by reference, so it has to be taken out before the vector goes out of
  // scope.
  kavzeledge::service_log::set_sink([&](const std::string& l) { lines.push_back(l); });
  store->rail_pass();
  EXPECT_EQ(*store->rail_status(refused), "RAIL_REFUSED");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ERROR kavzeledge.hackathon rail REFUSED deal " + refused +
                          ": refused by the gate: status REJECTED_STRUCTURAL");
  store->rail_pass();
  // The second pass leaves a refused row alone.
  EXPECT_EQ(bench.sends, 1);
  EXPECT_EQ(store->health()["rail"]["refused"], 1);

  // A lost receipt: the door knows the attempt, so it is admitted unsent.
  std::string lost = make_deal();
  bench.submit = [&](std::string_view c, const kavzeledge::AttemptCallback& cb) -> kavzeledge::RailReceipt {
    Json r = fake_request(platform::to_hex(c), 2);
    cb(r);
    // Unlike the refusal, this leaves open whether the gate took the commitment, so the row may
    // only be settled by a lookup.
    throw kavzeledge::RailUncertain("no receipt", r);
  };
  store->rail_pass();
  EXPECT_EQ(*store->rail_status(lost), "RAIL_UNCERTAIN");
  // Moves the clock to the point where the uncertain attempt may be looked up.
  bench.now += 300;
  store->rail_pass();
  kavzeledge::service_log::set_sink(nullptr);
  EXPECT_EQ(*store->rail_status(lost), "ADMITTED");
  // One send for each deal: the lookup settled the second one without another.
  EXPECT_EQ(bench.sends, 2);
  EXPECT_EQ(lines.back(),
            "WARNING kavzeledge.hackathon rail deal " + lost + ": lost receipt, admitted per door lookup");
  auto d =
      Json::parse(kavzeledge::sql_text(store->sql().query("SELECT detail FROM rail WHERE deal_id = ?", {lost})[0][0]));
  EXPECT_EQ(d["admission"]["resolved_by"], "door_lookup");
  // The lookup answers only a state, so there is no sequence number to store.
  EXPECT_TRUE(d["admission"]["admission_seq"].is_null());
}

TEST_P(Coordinator, RestartQueuesConfirmedDealsWithoutRailRow) {
  std::string deal_id;
  {
    // The inner scope closes peers, service and store before the database is opened again.
    auto w = world();
    deal_id = w.alpha->create_offer("d", "1", "EUR").body["deal_id"];
    w.beta->join(w.alpha->deal(deal_id).body["join_code"]);
    w.alpha->confirm(deal_id);
    w.beta->confirm(deal_id);
    // What a crash between the two writes would have left, were they not
    // one transaction.
    w.store->sql().execute("DELETE FROM rail WHERE deal_id = ?", {deal_id});
  }
  // Opening the store is what queues the missing row; no pass or request is made.
  auto store = open();
  auto rows = store->sql().query("SELECT status FROM rail WHERE deal_id = ?", {deal_id});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(kavzeledge::sql_text(rows[0][0]), "CONFIRMED_PENDING_RAIL");
}

TEST_P(Coordinator, RailWorkerThreadAdmitsWithinRailWait) {
  StoreOptions options;
  // Atomic because the worker thread counts while the test thread reads. It is declared before w,
  // so it outlives the store that uses it.
  std::atomic<int> sends{0};
  options.submit = [&](std::string_view c, const kavzeledge::AttemptCallback& cb) {
    ++sends;
    Json r = fake_request(platform::to_hex(c), 1);
    cb(r);
    return kavzeledge::RailReceipt{"fx.1.1.1.0", 1, r};
  };
  auto w = world(options);
  std::string deal_id = w.alpha->create_offer("d", "1", "EUR").body["deal_id"];
  w.beta->join(w.alpha->deal(deal_id).body["join_code"]);
  w.alpha->confirm(deal_id);
  // The second confirmation waits a while for the worker, so its own reply can already show the
  // admission. No clock is injected here.
  auto done = w.beta->confirm(deal_id);
  EXPECT_EQ(done.body["deal"]["rail_status"], "ADMITTED");
  EXPECT_EQ(done.body["deal"]["admission_seq"], 1);
  EXPECT_EQ(sends.load(), 1);
}

TEST(CoordinatorPostgres, TwoCoordinatorsServeAndOneSends) {
  std::string database = testsupport::fresh_pg_database();
  ZELEDGE_NEED_PG(database);
  testsupport::TempDir dir;
  std::atomic<int> sends_a{0};
  std::atomic<int> sends_b{0};
  // Each store gets its own counter, held by reference; the counters are declared first and
  // outlive both stores.
  auto submit_with = [](std::atomic<int>& counter) {
    return [&counter](std::string_view c, const kavzeledge::AttemptCallback& cb) {
      ++counter;
      Json r = fake_request(platform::to_hex(c), counter.load());
      cb(r);
      return kavzeledge::RailReceipt{r["request_id"], counter.load(), r};
    };
  };
  StoreOptions oa;
  oa.submit = submit_with(sends_a);
  // Both workers are off, so the order in which the two stores try to send is set by the loop
  // below.
  oa.start_rail_worker = false;
  StoreOptions ob;
  ob.submit = submit_with(sends_b);
  ob.start_rail_worker = false;
  // Both stores share the database and the key file, as two coordinators of one service would.
  HackathonStore a(database, dir.file("service.key"), oa);
  HackathonStore b(database, dir.file("service.key"), ob);
  kavzeledge::CoordinatorService sa(a);
  kavzeledge::CoordinatorService sb(b);
  std::string api_a = "http://127.0.0.1:" + std::to_string(sa.start("127.0.0.1", 0)) + "/v1";
  std::string api_b = "http://127.0.0.1:" + std::to_string(sb.start("127.0.0.1", 0)) + "/v1";
  // One device talks to A, the other to B: both serve the same deals.
  HackathonPeer alpha(api_a);
  HackathonPeer beta(api_b);
  ASSERT_EQ(alpha.activate(a.issue_code("urn:zeledge:member:a", "A", "team", "")).status, 200);
  ASSERT_EQ(beta.activate(b.issue_code("urn:zeledge:member:b", "B", "team", "")).status, 200);
  std::vector<std::string> deals;
  for (int i = 0; i < 3; ++i) {
    auto created = alpha.create_offer("d" + std::to_string(i), "1", "EUR");
    ASSERT_EQ(beta.join(created.body["join_code"]).status, 200);
    ASSERT_EQ(alpha.confirm(created.body["deal_id"]).status, 200);
    // The offer was made through A and is joined and confirmed through B, so this works only if
    // neither store relies on a private copy of the deals.
    ASSERT_EQ(beta.confirm(created.body["deal_id"]).status, 200);
    deals.push_back(created.body["deal_id"]);
  }
  // B goes first in each round, and the second round gives both another chance to send something
  // twice.
  for (int round = 0; round < 2; ++round) {
    b.rail_pass();
    a.rail_pass();
  }
  // Three deals and three sends in all. The next check adds that they came from a single store, so
  // the sending role is not shared between passes.
  EXPECT_EQ(sends_a.load() + sends_b.load(), 3);
  EXPECT_TRUE(sends_a.load() == 0 || sends_b.load() == 0);
  for (const auto& id : deals) {
    // Asked through A whichever store did the sending, since the status lies in the shared
    // database.
    EXPECT_EQ(*a.rail_status(id), "ADMITTED");
  }
}

// The strings are compared in SetUp and also become the suffix of the test names, so a new engine
// name may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, Coordinator, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
