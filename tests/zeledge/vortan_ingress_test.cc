// The settlement ingress document: one valid set of proposal, intent view,
// votes and handshake, and a table of single changes with the code each
// must raise, in the order the checks run.
#include "zeledge/vortan_ingress.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "zeledge/canonical.h"

namespace zeledge::market {
namespace {

// Holds the inputs as plain JSON so that a case can change any member of them. The view and the
// handshake keep the digest and transaction id they were given when built, even if the terms
// change later.
struct Facts {
  Json terms;
  Json view;
  Json handshake;

  // Builds the proposal anew from the terms as they are now, so an edit to terms reaches it. That
  // edit also leaves the intent's terms_hash behind; the cases expect the code for the terms
  // themselves, which holds only while terms are checked before the intent's binding.
  Proposal proposal() const {
    Proposal p;
    p.offer_ref = "OFFER-1";
    p.process_version = "zoderid-consent-1";
    // Given with the buyer first, while the finished document is expected to list them in
    // ascending order.
    p.parties = {"bolt", "acme"};
    p.terms = std::make_shared<const Json>(terms);
    p.decision = "YES";
    return p;
  }
};

Json vote(const std::string& connector, const std::string& at, const std::string& digest, const std::string& txn) {
  return {{"at", at},
          {"txn_id", txn},
          {"decision", "YES"},
          {"intent_id", "intent-1"},
          {"signature", std::string(128, 'c')},
          {"vote_digest", digest},
          {"connector_id", connector},
          {"signature_suite", "ed25519-v1"}};
}

// Builds a set in which the bindings agree, so a case that changes one fact meets one broken rule.
// The amounts fit as well: 3 at 5 each make 15.
Facts valid() {
  Facts f;
  f.terms = {{"schema_v", "zeledgex-vortan-terms.v1"},
             {"currency", "VORTAN"},
             {"synthetic", true},
             {"buyer_id", "bolt"},
             {"seller_id", "acme"},
             {"goods", {{"sku", "X"}}},
             {"qty", 3},
             {"unit_price_vortan", 5},
             {"amount_vortan", 15}};
  // The terms must be complete at this point, because the digest and transaction id taken from
  // this proposal are copied into the intent, the votes and the handshake.
  Proposal p = f.proposal();
  const std::string txn = p.txn_id();
  // The two connectors are in ascending order and each has one vote below; the cases show that the
  // reverse order or a third connector is refused.
  Json intent = {{"schema", "ZEL_REGISTER_SIGNING_INTENT_V1"},
                 {"intent_id", "intent-1"},
                 {"offer_ref", "OFFER-1"},
                 {"connectors", {"conn-acme", "conn-bolt"}},
                 {"created_at", "2026-03-01T09:00:00Z"},
                 {"terms_hash", p.digest()},
                 {"process_version", "zoderid-consent-1"}};
  // Carried as (b, a): the document orders them by connector.
  f.view = {{"state", "SIGNED"},
            {"intent", intent},
            {"votes_carried",
             {vote("conn-bolt", "2026-03-01T09:31:00Z", std::string(64, 'b'), txn),
              vote("conn-acme", "2026-03-01T09:30:00Z", std::string(64, 'a'), txn)}}};
  // Ties the set together: ref is the transaction id, parent the offer, actor the seller and
  // counterparty the buyer. occurred_at equals the later of the two vote times, 09:31, and the
  // payload holds both vote digests.
  f.handshake = {{"ref", txn},
                 {"actor", "acme"},
                 {"parent", "OFFER-1"},
                 {"payload",
                  {{"terms_hash", p.digest()},
                   {"offer_version", 1},
                   {"vote_a_digest", std::string(64, 'b')},
                   {"vote_b_digest", std::string(64, 'a')}}},
                 {"event_type", "HANDSHAKE_MADE"},
                 {"occurred_at", "2026-03-01T09:31:00Z"},
                 {"counterparty", "bolt"}};
  return f;
}

// Turns a build into one string to compare: "OK", the code of a VortanIngressError, or the kind of
// another zeledge error. An exception of some other type is not caught and fails the test.
std::string outcome(const Facts& f) {
  try {
    build_vortan_ingress(f.handshake, f.view, f.proposal());
    return "OK";
  } catch (const VortanIngressError& e) {
    return e.what();
  } catch (const Error& e) {
    return e.kind();
  }
}

TEST(VortanIngressTest, AValidSetBecomesOneDocument) {
  Facts f = valid();
  Json doc = build_vortan_ingress(f.handshake, f.view, f.proposal());
  EXPECT_EQ(doc["schema_v"], "zeledgex-vortan-ingress.v1");
  // Compares canonical bytes, the form in which hashing sees the proposal, and not just equal JSON
  // values.
  EXPECT_EQ(canonical_bytes(doc["proposal"]), canonical_bytes(f.proposal().body()));
  EXPECT_EQ(doc["proposal"]["parties"], Json({"acme", "bolt"}));
  EXPECT_EQ(doc["intent"], f.view["intent"]);
  ASSERT_EQ(doc["votes_carried"].size(), 2u);
  // The view carries bolt's vote first, so this order shows that the builder sorted the votes.
  EXPECT_EQ(doc["votes_carried"][0]["connector_id"], "conn-acme");
  EXPECT_EQ(doc["votes_carried"][1]["connector_id"], "conn-bolt");
  EXPECT_EQ(doc["handshake"], f.handshake);
  // Together with the checks above, the count shows that the document has its schema, proposal,
  // intent, votes and handshake and no further member.
  EXPECT_EQ(doc.size(), 5u);
}

TEST(VortanIngressTest, EachBrokenBindingHasItsCode) {
  struct Case {
    std::string name;
    std::function<void(Facts&)> change;
    std::string code;
  };
  // The return type is spelled out because a deduced one would be a copy, and the edits would then
  // never reach f. Index 0 is bolt's vote and index 1 is acme's, as the view carries them.
  auto votes = [](Facts& f) -> Json& { return f.view["votes_carried"]; };
  // Rows follow the order of the checks, so a change that breaks several rules shows the code of
  // the earliest. Several rows test types and not values: true for a quantity, 5.0 for a price and
  // 1 for synthetic are refused although they compare like the right number or flag in looser
  // languages.
  const std::vector<Case> cases{
      {"valid", [](Facts&) {}, "OK"},
      {"amount 16", [](Facts& f) { f.terms["amount_vortan"] = 16; }, "VORTAN_AMOUNT_INVALID"},
      {"qty true", [](Facts& f) { f.terms["qty"] = true; }, "VORTAN_AMOUNT_INVALID"},
      {"qty zero",
       [](Facts& f) {
         f.terms["qty"] = 0;
         // Set to 0 along with the quantity, so that the product still matches and the refusal
         // comes from the zero quantity.
         f.terms["amount_vortan"] = 0;
       },
       "VORTAN_AMOUNT_INVALID"},
      {"price a real", [](Facts& f) { f.terms["unit_price_vortan"] = 5.0; }, "VORTAN_AMOUNT_INVALID"},
      {"product overflows",
       [](Facts& f) {
         // 2^62 times 4 is 2^64, which wraps to 0 in 64 bits. With the amount set to 0, a check
         // that multiplied without looking for overflow would find the two equal.
         f.terms["qty"] = std::int64_t{1} << 62;
         f.terms["unit_price_vortan"] = 4;
         f.terms["amount_vortan"] = 0;
       },
       "VORTAN_AMOUNT_INVALID"},
      {"currency EUR", [](Facts& f) { f.terms["currency"] = "EUR"; }, "VORTAN_TERMS_INVALID"},
      {"not synthetic", [](Facts& f) { f.terms["synthetic"] = 1; }, "VORTAN_TERMS_INVALID"},
      {"extra term", [](Facts& f) { f.terms["x"] = 1; }, "VORTAN_TERMS_INVALID"},
      {"terms schema", [](Facts& f) { f.terms["schema_v"] = "v2"; }, "VORTAN_TERMS_INVALID"},
      {"seller is buyer", [](Facts& f) { f.terms["seller_id"] = "bolt"; }, "VORTAN_PARTIES_INVALID"},
      {"another buyer", [](Facts& f) { f.terms["buyer_id"] = "zed"; }, "VORTAN_PARTIES_INVALID"},
      {"intent OPEN", [](Facts& f) { f.view["state"] = "OPEN"; }, "INTENT_VIEW_INVALID"},
      {"view extra", [](Facts& f) { f.view["x"] = 1; }, "INTENT_VIEW_INVALID"},
      {"view null", [](Facts& f) { f.view = nullptr; }, "INTENT_VIEW_INVALID"},
      {"intent schema", [](Facts& f) { f.view["intent"]["schema"] = "X"; }, "INTENT_INVALID"},
      {"intent member missing", [](Facts& f) { f.view["intent"].erase("created_at"); }, "INTENT_INVALID"},
      {"terms hash", [](Facts& f) { f.view["intent"]["terms_hash"] = std::string(64, '0'); },
       "INTENT_PROPOSAL_MISMATCH"},
      {"process version", [](Facts& f) { f.view["intent"]["process_version"] = "2"; }, "INTENT_PROPOSAL_MISMATCH"},
      {"connectors descending",
       [](Facts& f) {
         // The same two connectors in the other order: the builder refuses them and does not sort,
         // unlike the votes.
         f.view["intent"]["connectors"] = {"conn-bolt", "conn-acme"};
       },
       "INTENT_CONNECTORS_INVALID"},
      {"three connectors", [](Facts& f) { f.view["intent"]["connectors"].push_back("conn-zed"); },
       "INTENT_CONNECTORS_INVALID"},
      {"one vote", [&](Facts& f) { votes(f).erase(0); }, "VOTE_COUNT_INVALID"},
      {"vote extra member", [&](Facts& f) { votes(f)[0]["x"] = 1; }, "VOTE_FIELD_SET_INVALID"},
      {"vote not an object", [&](Facts& f) { votes(f)[1] = 5; }, "VOTE_FIELD_SET_INVALID"},
      {"a NO vote", [&](Facts& f) { votes(f)[0]["decision"] = "NO"; }, "VOTE_BINDING_INVALID"},
      {"vote of another txn", [&](Facts& f) { votes(f)[1]["txn_id"] = std::string(64, 'f'); }, "VOTE_BINDING_INVALID"},
      {"vote of another connector", [&](Facts& f) { votes(f)[1]["connector_id"] = "conn-zed"; },
       "VOTE_BINDING_INVALID"},
      {"vote suite", [&](Facts& f) { votes(f)[1]["signature_suite"] = "rsa"; }, "VOTE_BINDING_INVALID"},
      {"handshake type", [](Facts& f) { f.handshake["event_type"] = "OFFER_SUBMITTED"; }, "HANDSHAKE_INVALID"},
      {"handshake extra", [](Facts& f) { f.handshake["x"] = 1; }, "HANDSHAKE_INVALID"},
      {"payload extra", [](Facts& f) { f.handshake["payload"]["x"] = 1; }, "HANDSHAKE_PAYLOAD_INVALID"},
      {"occurred at the earlier vote", [](Facts& f) { f.handshake["occurred_at"] = "2026-03-01T09:30:00Z"; },
       "HANDSHAKE_TIME_OR_VERSION_INVALID"},
      {"empty vote time", [&](Facts& f) { votes(f)[0]["at"] = ""; }, "HANDSHAKE_TIME_OR_VERSION_INVALID"},
      {"offer version boolean", [](Facts& f) { f.handshake["payload"]["offer_version"] = true; },
       "HANDSHAKE_TIME_OR_VERSION_INVALID"},
      {"offer version zero", [](Facts& f) { f.handshake["payload"]["offer_version"] = 0; },
       "HANDSHAKE_TIME_OR_VERSION_INVALID"},
      {"actor is the buyer",
       [](Facts& f) {
         // Both names are exchanged, so the two parties are still the right ones and just their
         // roles are wrong: the seller has to be the actor.
         f.handshake["actor"] = "bolt";
         f.handshake["counterparty"] = "acme";
       },
       "HANDSHAKE_BINDING_INVALID"},
      {"another ref", [](Facts& f) { f.handshake["ref"] = std::string(64, 'e'); }, "HANDSHAKE_BINDING_INVALID"},
      {"another parent", [](Facts& f) { f.handshake["parent"] = "OFFER-2"; }, "HANDSHAKE_BINDING_INVALID"},
      {"vote digests swapped are still the set",
       [](Facts& f) {
         // The valid set has these two the other way round. Both orders pass, so the digests are
         // compared as a set, while one digest given twice leaves the other vote out and is
         // refused.
         f.handshake["payload"]["vote_a_digest"] = std::string(64, 'a');
         f.handshake["payload"]["vote_b_digest"] = std::string(64, 'b');
       },
       "OK"},
      {"one vote digest twice", [](Facts& f) { f.handshake["payload"]["vote_a_digest"] = std::string(64, 'a'); },
       "HANDSHAKE_BINDING_INVALID"},
      {"an intent member canonical JSON cannot carry", [](Facts& f) { f.view["intent"]["created_at"] = 1.5; },
       "CanonicalizationError"},
  };
  for (const Case& c : cases) {
    // Starts from a new valid set for each row, so no change carries over to the next.
    Facts f = valid();
    c.change(f);
    EXPECT_EQ(outcome(f), c.code) << c.name;
  }
}

}  // namespace
}  // namespace zeledge::market
