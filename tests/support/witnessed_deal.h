// A deal of two real hackathon clients, witnessed by a coordinator in the
// test's own process whose rail gate and door are fakes; the rail proof
// uses the stand-in verifiers and a pinned registry of one witness.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "kavzeledge/hackathon.h"
#include "kavzeledge/hackathon_rail_runtime.h"
#include "kavzeledge/hackathon_sql.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "support/fake_door.h"
#include "support/fake_gate.h"
#include "support/temp_dir.h"
#include "zeledge/json.h"

namespace testsupport {

// Carries one deal all the way in its constructor: two clients activate, one offers, the other
// joins, both confirm the same proposal digest, and a rail pass is run. The request found in the
// store's rail row is then turned into a receipt and a witness bundle for the fake door, and a
// collector polls for them. The steps build on each other and cannot be reordered. The store's
// clock is the field now, read through a captured this, so the object must stay where it was
// built.
struct WitnessedDeal {
  testsupport::TempDir coord{"coordinator"};
  testsupport::TempDir dir_a{"alpha"}, dir_b{"beta"};
  testsupport::FakeGate gate;
  testsupport::FakeDoor door;
  double now = 1'800'000'000.0;
  std::string witness = platform::random_bytes(32);
  std::unique_ptr<kavzeledge::HackathonStore> store;
  std::unique_ptr<kavzeledge::CoordinatorService> service;
  std::shared_ptr<kavzeledge::HackathonClient> a, b;
  std::string member_a = "urn:zeledge:member:alpha", member_b = "urn:zeledge:member:beta";
  std::string deal_id;
  // The coordinator's base URL, as a client is given it.
  std::string base;
  // coord must be declared above this, since members are initialised in declaration order.
  std::string registry = coord.file("witnesses.json");

  explicit WitnessedDeal(const std::string& description = "200 cups") {
    kavzeledge::SubmitterOptions o;
    o.gate = {"127.0.0.1", gate.port(), platform::random_bytes(32), gate.public_key()};
    auto submitter = std::make_shared<kavzeledge::ZelRailSubmitter>(o);
    kavzeledge::StoreOptions so;
    so.clock = [this] { return now; };
    // Without the background worker the constructor drives the rail itself, with rail_pass().
    so.start_rail_worker = false;
    so.submit = [submitter](std::string_view c, const kavzeledge::AttemptCallback& cb) {
      return submitter->submit(c, cb);
    };
    store = std::make_unique<kavzeledge::HackathonStore>(coord.file("hackathon.sqlite"), coord.file("service.key"), so);
    service = std::make_unique<kavzeledge::CoordinatorService>(*store);
    base = "http://127.0.0.1:" + std::to_string(service->start("127.0.0.1", 0));
    a = kavzeledge::HackathonClient::open(dir_a.path(), {.base_url = base, .ca_file = {}});
    b = kavzeledge::HackathonClient::open(dir_b.path(), {.base_url = base, .ca_file = {}});
    a->activate(store->issue_code(member_a, "Alpha GmbH", "team", ""), "Alpha laptop");
    b->activate(store->issue_code(member_b, "Beta AG", "team", ""), "Beta laptop");
    nlohmann::json offer = a->create_offer(description, "12.50", "EUR");
    deal_id = offer.at("deal_id");
    nlohmann::json joined = b->join_offer(offer.at("join_code").get<std::string>());
    std::string digest = kavzeledge::proposal_sha256(joined.at("proposal"));
    a->confirm(deal_id, digest);
    b->confirm(deal_id, digest);
    store->rail_pass();
    nlohmann::json request = nlohmann::json::parse(kavzeledge::sql_text(
        store->sql().query("SELECT detail FROM rail WHERE deal_id = ?", {deal_id})[0][0]))["admission"]["request"];
    std::string leaf = leaf_of(request, kavzeledge::DEAL_LANE_MEMBER);
    door.receipt = receipt_for(request, leaf, 12);
    door.bundle = bundle_for(leaf, 12);
    door.anchored = true;
    platform::write_atomic(registry,
                           nlohmann::json{{"w1", platform::to_hex(platform::Ed25519::public_key(witness))}}.dump());
    kavzeledge::ProofCollector collector(*store, {{"w1", platform::Ed25519::public_key(witness)}},
                                         kavzeledge::standin_verifiers(),
                                         std::make_unique<kavzeledge::DoorConnection>(door.server.base_url()));
    // Each pass moves the store's clock on by 7200, at most four times. The loop then ends
    // whatever the status is, so a test that needs WITNESSED has to check it.
    for (int pass = 0; pass < 4 && *store->rail_status(deal_id) != "WITNESSED"; ++pass) {
      collector.collect_once();
      now += 7200;
    }
  }

  // The leading zero byte marks a Merkle leaf as in RFC 6962. It is built with a count and a
  // character because a "\0" literal would convert to an empty string.
  static std::string leaf_of(const nlohmann::json& request, const std::string& member) {
    auto verifiers = kavzeledge::standin_verifiers();
    return platform::to_hex(
        platform::sha256(std::string(1, '\0') + verifiers.stamp(request, member, kavzeledge::STAMP_DOMAIN)));
  }
  // Describes a tree of one leaf: the root is the leaf itself, its index is 0 and the audit path
  // is empty.
  static nlohmann::json receipt_for(const nlohmann::json& request, const std::string& leaf, int height) {
    return {{"status", "anchored"},
            {"request_id", request.value("request_id", nlohmann::json())},
            {"leaf", leaf},
            {"leaf_index", 0},
            {"root", leaf},
            {"anchored_at_height", height},
            {"proof", {{"leaf_count", 1}, {"leaf_index", 0}, {"audit_path", nlohmann::json::array()}}}};
  }
  // The witness signs the sorted compact JSON of commitment and position, so the same two values
  // must appear beside the signature. The key_id w1 is the name under which the registry and the
  // collector know the public key.
  nlohmann::json bundle_for(const std::string& leaf, int height) const {
    nlohmann::json signed_part = {{"commitment", leaf}, {"position", height}};
    return {
        {"commitment", leaf},
        {"position", height},
        {"witnesses",
         {{{"key_id", "w1"},
           {"signature", platform::to_hex(platform::Ed25519::sign(witness, zeledge::compact_sorted(signed_part)))}}}}};
  }
};

}  // namespace testsupport
