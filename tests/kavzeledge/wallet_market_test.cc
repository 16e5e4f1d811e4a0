// The wallet market with its real peers: the hackathon client's key as the
// wallet, a fake Vudarir for the binding, the fake door and settlement
// service (fake_market.py), and the real edge worker child that imports the
// handshake's contract.
#include "kavzeledge/wallet_market.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "kavzeledge/config.h"
#include "platform/file.h"
#include "support/fake_service.h"
#include "support/market_peer.h"
#include "support/temp_dir.h"
#include "zeledge/adapters/marketplace.h"

namespace kavzeledge {
namespace {

using nlohmann::json;
using zeledge::Json;
namespace codes = wallet_market_codes;

// The fake register is given this party's public_hex() and the buyer's worker uses its identity(),
// so both must come from this one constant. The fixed seed of 32 bytes keeps the key the same on
// each run.
const testsupport::MarketParty BUYER{"bolt", "conn-bolt", std::string(32, '\x22')};

// Turns a call into text that can be compared with an error code: "OK" when it returns, the bare
// message of a zeledge::Error, and the message behind "other: " for another standard exception.
// The prefix keeps an unrelated exception from matching an expected code.
std::string outcome(const std::function<void()>& f) {
  try {
    f();
  } catch (const zeledge::Error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "OK";
}

// The defaults agree with the member and connector in the seller's market configuration. A test
// that passes another edge_id gets a binding that is valid in itself but names the wrong
// connector.
zeledge::DeviceEnrollment enrollment(const std::string& member = "acme", const std::string& edge_id = "conn-acme") {
  zeledge::DeviceEnrollment e;
  e.member_id = member;
  e.edge_id = edge_id;
  e.install_version = "1.4.0";
  e.install_hash = std::string(64, 'e');
  return e;
}

// A desktop data directory whose wallet is member acme's, with the Studio
// configuration, the edge worker's configuration and a Vudarir that binds.
struct Desktop {
  // Declared first so that it is destroyed last: the wallet and the edge worker use files in this
  // directory until they are gone.
  testsupport::TempDir dir{"wallet-market"};
  std::shared_ptr<HackathonClient> wallet = HackathonClient::open(dir.path());
  testsupport::FakeService vudarir;
  std::unique_ptr<EdgeProcess> edge;

  // Both names default to acme, the wallet's member. Passing another studio_member changes only
  // config.json, and another book_member changes only the edge worker's configuration, so a test
  // can make one of the two disagree and see which check answers.
  explicit Desktop(const std::string& studio_member = "acme", const std::string& book_member = "acme") {
    json studio = json::parse(example_config(dir.path()));
    studio["member_id"] = studio_member;
    testsupport::write_text(dir.file("config.json"), studio.dump(2));
    // The folder has to exist before its configuration is written and before the EdgeProcess is
    // pointed at it.
    platform::make_dirs(dir.file("edge"), 0700);
    json edge_config = {{"schema", "studio-edge.v1"},
                        {"member_id", "urn:zeledge:member:" + book_member},
                        {"counterparties", {"urn:zeledge:member:bolt"}},
                        {"system", "DUZI-ZOVOZO"},
                        {"simulation", false},
                        {"simulation_interval_seconds", 864},
                        {"simulation_daily_limit", 100},
                        {"max_records", 100000},
                        {"max_data_bytes", 1073741824},
                        {"generic", json::object()}};
    testsupport::write_text(dir.file("edge/edge-config.json"), edge_config.dump());
    EdgeProcessOptions options;
    // The worker is the built desktop binary run with its worker flag, so these tests need that
    // binary in ZELEDGE_BINARY_DIR.
    options.command = {std::string(ZELEDGE_BINARY_DIR) + "/kavzeledge-desktop", "--edge-worker"};
    edge = std::make_unique<EdgeProcess>(dir.file("edge"), options);
    // The same answer serves each bind and does not depend on the edge_id posted. Binding as
    // conn-other therefore succeeds, and the mismatch shows up only when the market compares the
    // binding with its configuration.
    vudarir.answer(200, json({{"member_id", "acme"}, {"device_ref", "dev-1"}, {"decision_ref", "dec-1"}}).dump());
  }
  // The body of a destructor runs before the members are destroyed, so the worker is closed while
  // its directory still exists.
  ~Desktop() { edge->close(); }

  // May be called again on the same desktop: the later call replaces the stored binding, which is
  // how a test moves the wallet to another connector.
  void bind(const std::string& edge_id = "conn-acme") {
    bind_wallet(wallet, enrollment("acme", edge_id), vudarir.url() + "/");
  }
  MarketEnvironment env(const std::string& config_path) const { return {{"ZELEDGE_MARKET_CONFIG", config_path}}; }
};

TEST(WalletMarketTest, BindingWritesTheAnswerAndTheDeviceDocument) {
  Desktop d;
  // The base address ends in a slash, yet the request target below has to be exactly
  // /v1/enroll/device, so joining the two must not double the slash.
  Json answer = bind_wallet(d.wallet, enrollment(), d.vudarir.url() + "/");
  EXPECT_EQ(answer["device_ref"], "dev-1");
  auto seen = d.vudarir.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/enroll/device");
  EXPECT_EQ(json::parse(seen[0].body)["device_pub_hex"], d.wallet->public_key());

  const std::string path = d.dir.file("chamber-device-bind.json");
  // The binding must be readable and writable by its owner only.
  EXPECT_EQ(platform::file_mode(path), 0600u);
  const std::string text = platform::read_file(path);
  // The file is written indented by two spaces, not as one compact line.
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  json binding = json::parse(text);
  EXPECT_EQ(binding["decision_ref"], "dec-1");
  // The whole document is compared, so a field added to it or dropped from it fails here too, not
  // just a wrong value.
  EXPECT_EQ(binding["device_doc"], json({{"member_id", "acme"},
                                         {"device_pub_hex", d.wallet->public_key()},
                                         {"edge_id", "conn-acme"},
                                         {"install_version", "1.4.0"},
                                         {"install_hash", std::string(64, 'e')},
                                         {"capabilities", {"zoderid"}}}));

  // An answer for another member is refused and leaves the binding as it was.
  BindFunction other = [](const std::string&, const zeledge::DeviceEnrollment&, const zeledge::DeviceIdentity&) {
    return Json{{"member_id", "acme"}, {"device_ref", ""}, {"decision_ref", "dec-2"}};
  };
  // The function passed in takes the place of the HTTP call and ignores the address, so nothing is
  // contacted. The refusal happens after the answer is in hand and before the file is touched.
  EXPECT_EQ(outcome([&] { bind_wallet(d.wallet, enrollment(), "http://unused", other); }),
            codes::CHAMBER_DEVICE_BIND_READBACK_INVALID);
  // Compared as text rather than as parsed JSON, so even a rewrite with the same content in
  // another layout would be noticed.
  EXPECT_EQ(platform::read_file(path), text);
}

// Each block builds a fresh Desktop that is wrong in one respect and expects the code for that
// mismatch. The peer and its configuration file are shared, which lets the last check show that no
// case reached the door.
TEST(WalletMarketTest, ConfiguredMarketRefusals) {
  testsupport::TempDir peer_dir;
  testsupport::MarketPeer peer(peer_dir.path());
  const json proposals =
      json::array({testsupport::proposal_row("OFFER-1", "acme", "bolt", testsupport::vortan_terms("acme", "bolt"))});
  const testsupport::MarketParty acme{"acme", "conn-acme", ""};
  const std::string config = peer_dir.file("acme.json");
  peer.config(acme, proposals, config);

  {
    Desktop d;
    // An unset variable means the market is switched off: the result is a null pointer, not an
    // error. A value of blanks counts as unset.
    EXPECT_EQ(configured_market(d.wallet, *d.edge, {}), nullptr);
    EXPECT_EQ(configured_market(d.wallet, *d.edge, {{"ZELEDGE_MARKET_CONFIG", "  "}}), nullptr);
    // With the market off, not even an empty file of pending deals may be created.
    EXPECT_FALSE(platform::file_exists(d.dir.file("market-pending.jsonl")));
    // No binding yet: the identity check cannot read it.
    EXPECT_NE(outcome([&] { configured_market(d.wallet, *d.edge, d.env(config)); }), "OK");
    d.bind();
    // The address and the token file are optional as a pair. Each is given alone here, and either
    // half without the other is refused.
    MarketEnvironment only_url = d.env(config);
    only_url["ZELEDGE_VORTAN_URL"] = peer.url();
    EXPECT_EQ(outcome([&] { configured_market(d.wallet, *d.edge, only_url); }),
              codes::VORTAN_URL_AND_TOKEN_REQUIRED_TOGETHER);
    MarketEnvironment only_token = d.env(config);
    only_token["ZELEDGE_VORTAN_TOKEN_FILE"] = peer.vortan_token_file();
    EXPECT_EQ(outcome([&] { configured_market(d.wallet, *d.edge, only_token); }),
              codes::VORTAN_URL_AND_TOKEN_REQUIRED_TOGETHER);
    // The blanks around the path must be trimmed, or the configuration would not be found.
    MarketEnvironment both = d.env(" " + config + " ");
    both["ZELEDGE_VORTAN_URL"] = peer.url();
    both["ZELEDGE_VORTAN_TOKEN_FILE"] = peer.vortan_token_file();
    EXPECT_NE(configured_market(d.wallet, *d.edge, both), nullptr);
  }
  {
    // The Studio's config.json says bolt while the market configuration says acme.
    Desktop d("bolt");
    d.bind();
    EXPECT_EQ(outcome([&] { configured_market(d.wallet, *d.edge, d.env(config)); }),
              codes::MARKET_STUDIO_MEMBER_MISMATCH);
  }
  {
    Desktop d("urn:zeledge:member:acme");  // the Studio may hold the grammar's form
    d.bind();
    EXPECT_NE(configured_market(d.wallet, *d.edge, d.env(config)), nullptr);
  }
  {
    Desktop d;
    // The wallet is bound as conn-other, but the market configuration names conn-acme. The member
    // is right, so only the connector can cause the refusal.
    d.bind("conn-other");
    EXPECT_EQ(outcome([&] { configured_market(d.wallet, *d.edge, d.env(config)); }),
              codes::MARKET_CHAMBER_BINDING_MISMATCH);
  }
  {
    // The Studio and the binding both agree with the configuration. Only the edge worker's own
    // member, zed, differs, so this mismatch has to be found by asking about the book.
    Desktop d("acme", "zed");
    d.bind();
    EXPECT_EQ(outcome([&] { configured_market(d.wallet, *d.edge, d.env(config)); }),
              codes::MARKET_BOOK_MEMBER_MISMATCH);
  }
  // Nothing was ever asked of the door.
  EXPECT_TRUE(peer.fake().log().empty());
}

// Walks one deal from start to finish: the seller's sweep records its side, the buyer's sweep
// follows, and the seller's next pass finds the deal settled and imports it through the edge
// worker. The sweeps must run in this order.
TEST(WalletMarketTest, AHandshakeBecomesASellerContractInTheBookOnce) {
  Desktop d;
  d.bind();
  testsupport::TempDir peer_dir;
  testsupport::MarketPeer peer(peer_dir.path());
  const json proposals =
      json::array({testsupport::proposal_row("OFFER-1", "acme", "bolt", testsupport::vortan_terms("acme", "bolt"))});
  // The register knows the wallet's key for conn-acme.
  peer.fake().control("/control/setup",
                      {{"door_token", "door-secret-1"},
                       {"vortan_token", "vortan-secret-2"},
                       {"connectors",
                        {{"conn-acme", {{"party_id", "acme"}, {"public_hex", d.wallet->public_key()}}},
                         {"conn-bolt", {{"party_id", "bolt"}, {"public_hex", BUYER.public_hex()}}}}},
                       {"proposals", proposals}});
  // The digest is computed from the same row that goes into both parties' configurations, so task
  // and offer describe the same terms.
  peer.task("intent-1", proposals[0], {"conn-acme", "conn-bolt"}, testsupport::digest_of(proposals[0]));
  const std::string config = peer_dir.file("acme.json");
  peer.config({"acme", "conn-acme", ""}, proposals, config);
  peer.config(BUYER, proposals, peer_dir.file("bolt.json"));

  MarketEnvironment env = d.env(config);
  env["ZELEDGE_VORTAN_URL"] = peer.url();
  env["ZELEDGE_VORTAN_TOKEN_FILE"] = peer.vortan_token_file();
  auto market = configured_market(d.wallet, *d.edge, env);
  ASSERT_NE(market, nullptr);
  // After one sweep by the seller alone the deal is only recorded. Using at(0) makes an empty
  // result throw instead of reading past the end.
  ASSERT_EQ(market->sweep("2026-03-01T09:30:00Z").at(0)["state"], "RECORDED");

  // The buyer is a plain worker with a callback that does nothing and a state folder of its own,
  // so the contract counted below can only come from the seller's side.
  zeledge::market::MarketWorker buyer(
      zeledge::market::load_config(peer_dir.file("bolt.json")), BUYER.identity(), [](const Json&) {},
      peer_dir.file("bolt-state"));
  buyer.sweep("2026-03-01T09:31:00Z");
  std::ostringstream err;
  // A pass reports failure through its return value and writes the reason to the stream, which is
  // printed if the expectation fails.
  EXPECT_TRUE(market_loop_pass(*market, &err)) << err.str();

  // Read from the loaded configuration rather than written out, because the transaction id is
  // derived from the proposal.
  const std::string txn = market->config().proposals[0].txn_id();
  Json book = d.edge->book();
  int contracts = 0;
  ASSERT_TRUE(book.is_array()) << book.dump();
  for (const Json& row : book) {
    // Other kinds of row may stand in the book, so only contracts are checked and counted.
    if (row["goods"] == "CONTRACT") {
      ++contracts;
      // The seller's side of the sale, against the buyer.
      EXPECT_EQ(row["direction"], "sale");
      EXPECT_EQ(row["source"], "ZODERID");
      EXPECT_EQ(row["counterparty"], "urn:zeledge:member:bolt");
    }
  }
  // Without this count the test would also pass with no contract at all, since the checks in the
  // loop would never run.
  EXPECT_EQ(contracts, 1) << book.dump();
  // The same import again is a duplicate, never a second contract.
  json event = peer.fake().control("/control/settled")["settled"].at(0)["document"]["handshake"];
  // Repeats the import by hand, with the request id built from the transaction id. The handshake
  // goes through text because the fake returns nlohmann JSON while the worker's call takes the
  // product's own type.
  Json again = d.edge->call("import", Json{{"request",
                                            {{"id", "zoderid:" + txn},
                                             {"system", "ZODERID"},
                                             {"document", zeledge::parse_json(event.dump())},
                                             {"contract_no", zeledge::adapters::contract_no_for(Json(txn))},
                                             {"counterparty_id", "urn:zeledge:member:bolt"},
                                             {"role", "SELLER"},
                                             {"period", txn}}}});
  // Repeating an import is reported as a duplicate in a normal answer, not as an error, so a retry
  // after a lost answer does no harm.
  EXPECT_EQ(again["duplicate"], true) << again.dump();
  EXPECT_EQ(d.edge->status()["records"], 1);

  // Settled and read back: nothing pending.
  auto pending = testsupport::read_rows(d.dir.file("market-pending.jsonl"));
  // The file can hold several rows for one deal, and the last one gives its current state.
  EXPECT_EQ(pending.back()["resolved"], true);

  // A binding that no longer names this connector stops every sweep before
  // anything is sent.
  const std::size_t asked = peer.fake().log().size();
  // The market object is not rebuilt after this, so the next pass must read the binding afresh to
  // notice the change.
  d.bind("conn-other");
  EXPECT_FALSE(market_loop_pass(*market, &err));
  EXPECT_NE(err.str().find(codes::MARKET_CHAMBER_BINDING_MISMATCH), std::string::npos) << err.str();
  EXPECT_EQ(peer.fake().log().size(), asked);
}

TEST(WalletMarketTest, AHandshakeOfOtherMembersIsNotImported) {
  Desktop d;
  d.bind();
  testsupport::TempDir peer_dir;
  testsupport::MarketPeer peer(peer_dir.path());
  const json row = testsupport::proposal_row("OFFER-1", "acme", "bolt", testsupport::vortan_terms("acme", "bolt"));
  // Written and loaded again only to get a real configuration, and with it the transaction id the
  // door will report on.
  peer.config({"acme", "conn-acme", ""}, json::array({row}), peer_dir.file("acme.json"));
  zeledge::market::MarketConfig config = zeledge::market::load_config(peer_dir.file("acme.json"));
  const std::string txn = config.proposals[0].txn_id();
  // A door that reports a pending deal between two others.
  testsupport::write_text(
      d.dir.file("market-pending.jsonl"),
      json({{"txn_id", txn}, {"intent_id", "i-1"}, {"offer_ref", "OFFER-1"}, {"resolved", false}}).dump() + "\n");
  // Stands in for the network: only the path of this one deal gets a status and a body, and other
  // requests get a default answer. The lambda captures by reference, so txn must outlive the
  // market.
  zeledge::market::Wire wire = [&](std::string_view, const std::string& path, const Json*) {
    zeledge::market::WireAnswer a;
    if (path == "/deal/" + txn) {
      a.status = 200;
      a.body = std::make_shared<const Json>(Json{
          {"chain", {{{"event_type", "HANDSHAKE_MADE"}, {"ref", txn}, {"actor", "zed"}, {"counterparty", "bolt"}}}}});
    }
    return a;
  };
  // Built directly instead of through configured_market, so that the wire can be replaced.
  WalletMarket market(config, d.wallet, *d.edge, wire);
  // The chain names zed and bolt, so acme is on neither side of the handshake, although the
  // transaction id is one that acme has pending.
  EXPECT_EQ(outcome([&] { market.sweep("2026-03-01T09:30:00Z"); }), codes::HANDSHAKE_NOT_FOR_THIS_WALLET);
  EXPECT_EQ(d.edge->status()["records"], 0);
  // Still one row: the refusal adds no resolved entry, so the deal stays pending.
  EXPECT_EQ(testsupport::read_rows(d.dir.file("market-pending.jsonl")).size(), 1u);
}

}  // namespace
}  // namespace kavzeledge
