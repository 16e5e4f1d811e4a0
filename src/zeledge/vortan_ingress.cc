/*
 * Checks a proposal, a signing-intent view and a handshake event against each other and joins
 * them, with the two carried votes, into one JSON document. build_vortan_ingress drives the work:
 * terms first, then intent, votes and handshake. The order matters, because later stages index
 * straight into members whose presence an earlier stage has proved. The proposal's digest and
 * transaction id are computed once and passed down, so the stages bind to the same values. A
 * failed rule throws, so no partial document is returned.
 */
#include "zeledge/vortan_ingress.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>

#include "zeledge/canonical.h"

namespace zeledge {
namespace market {
namespace {

[[noreturn]] void refuse(std::string_view code) {
  throw VortanIngressError(std::string(code));
}

void require(bool ok, std::string_view code) {
  if (!ok) {
    refuse(code);
  }
}

// An object with exactly these member names.
bool has_exactly(const Json& value, std::initializer_list<std::string_view> names) {
  // Equal sizes plus the presence of each listed name rule out extra members, provided the list
  // itself has no repeats.
  if (!value.is_object() || value.size() != names.size()) {
    return false;
  }
  for (std::string_view name : names) {
    if (!value.contains(name)) {
      return false;
    }
  }
  return true;
}

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A whole number >= 1 that fits 64 bits: booleans, reals and integers past
// 64 bits are not.
std::optional<std::int64_t> whole_at_least_one(const Json& value) {
  // is_number_integer() is true for unsigned storage as well, so that storage is handled first.
  // The upper bound keeps the cast from turning negative: 9223372036854775807 is returned,
  // 9223372036854775808 and 0 yield nothing.
  if (value.is_number_unsigned()) {
    std::uint64_t u = value.get<std::uint64_t>();
    if (u >= 1 && u <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
  }
  if (value.is_number_integer() && !is_big_integer(value)) {
    std::int64_t i = value.get<std::int64_t>();
    if (i >= 1) {
      return i;
    }
  }
  return std::nullopt;
}

const std::string& text_of(const Json& value) {
  static const std::string empty;
  return value.is_string() ? value.get_ref<const std::string&>() : empty;
}

void check_terms(const Json& body) {
  const Json& terms = body["terms"];
  // has_exactly stands before the reads from terms because the const operator[] requires the key
  // to exist; && stops at the first false test, so get<bool>() is reached only for a boolean.
  require(is_text(body["schema"], CONSENT_SCHEMA) &&
              has_exactly(terms, {"schema_v", "currency", "synthetic", "buyer_id", "seller_id", "goods", "qty",
                                  "unit_price_vortan", "amount_vortan"}) &&
              is_text(terms["schema_v"], VORTAN_TERMS_SCHEMA) && is_text(terms["currency"], "VORTAN") &&
              terms["synthetic"].is_boolean() && terms["synthetic"].get<bool>(),
          codes::VORTAN_TERMS_INVALID);

  const Json& buyer = terms["buyer_id"];
  const Json& seller = terms["seller_id"];
  bool parties_ok = buyer.is_string() && seller.is_string() && buyer != seller;
  if (parties_ok) {
    // body["parties"] must list the two ids in ascending byte order, whichever of them buys: buyer
    // "b" and seller "a" match ["a","b"] and not ["b","a"].
    std::vector<std::string> named{buyer.get<std::string>(), seller.get<std::string>()};
    std::sort(named.begin(), named.end());
    parties_ok = Json(named) == body["parties"];
  }
  require(parties_ok, codes::VORTAN_PARTIES_INVALID);

  auto qty = whole_at_least_one(terms["qty"]);
  auto price = whole_at_least_one(terms["unit_price_vortan"]);
  auto amount = whole_at_least_one(terms["amount_vortan"]);
  std::int64_t product = 0;
  // The optionals are dereferenced only after the three presence tests. __builtin_mul_overflow
  // returns true when the product does not fit 64 bits, so a wrapped product is refused before the
  // comparison; qty 3 at price 5 needs amount 15.
  require(qty && price && amount && !__builtin_mul_overflow(*qty, *price, &product) && product == *amount,
          codes::VORTAN_AMOUNT_INVALID);
}

void check_intent(const Json& intent_view, const Proposal& proposal, const std::string& digest) {
  require(has_exactly(intent_view, {"state", "intent", "votes_carried"}) && is_text(intent_view["state"], "SIGNED"),
          codes::INTENT_VIEW_INVALID);
  const Json& intent = intent_view["intent"];
  require(has_exactly(intent, {"schema", "intent_id", "offer_ref", "connectors", "created_at", "terms_hash",
                               "process_version"}) &&
              is_text(intent["schema"], SIGNING_INTENT_SCHEMA),
          codes::INTENT_INVALID);
  require(is_text(intent["offer_ref"], proposal.offer_ref) &&
              is_text(intent["process_version"], proposal.process_version) && is_text(intent["terms_hash"], digest),
          codes::INTENT_PROPOSAL_MISMATCH);
  // Strictly ascending order refuses a repeated connector and fixes the order ordered_votes relies
  // on when it pairs vote i with connectors[i].
  const Json& connectors = intent["connectors"];
  require(connectors.is_array() && connectors.size() == 2 && connectors[0].is_string() && connectors[1].is_string() &&
              connectors[0].get_ref<const std::string&>() < connectors[1].get_ref<const std::string&>(),
          codes::INTENT_CONNECTORS_INVALID);
}

// The two carried votes ordered by connector_id, each with exactly the vote
// members and bound to the intent and the transaction.
Json ordered_votes(const Json& intent_view, const std::string& txn_id) {
  const Json& carried = intent_view["votes_carried"];
  require(carried.is_array() && carried.size() == 2, codes::VOTE_COUNT_INVALID);
  // The sort runs before the votes are checked, so its key must cope with malformed entries: a
  // vote that is not an object, or whose connector_id is missing or not a string, sorts as empty
  // text and is refused afterwards.
  auto name = [](const Json& vote) -> const std::string& {
    static const std::string empty;
    if (!vote.is_object()) {
      return empty;
    }
    auto it = vote.find("connector_id");
    return it == vote.end() ? empty : text_of(*it);
  };
  std::vector<Json> votes(carried.begin(), carried.end());
  std::stable_sort(votes.begin(), votes.end(), [&](const Json& a, const Json& b) { return name(a) < name(b); });
  for (const Json& vote : votes) {
    require(has_exactly(vote, {"at", "txn_id", "decision", "intent_id", "signature", "vote_digest", "connector_id",
                               "signature_suite"}),
            codes::VOTE_FIELD_SET_INVALID);
  }
  const Json& intent = intent_view["intent"];
  const Json& connectors = intent["connectors"];
  // Votes and connectors are both ascending now, so equal positions must name the same connector.
  // With connectors ["a","b"], two votes from "a" fail at i = 1.
  for (std::size_t i = 0; i < votes.size(); ++i) {
    const Json& vote = votes[i];
    require(vote["connector_id"] == connectors[i] && vote["intent_id"] == intent["intent_id"] &&
                is_text(vote["decision"], "YES") && is_text(vote["signature_suite"], SIGNATURE_SUITE) &&
                is_text(vote["txn_id"], txn_id),
            codes::VOTE_BINDING_INVALID);
  }
  return Json(votes);
}

void check_handshake(const Json& handshake, const Json& votes, const Proposal& proposal, const std::string& digest,
                     const std::string& txn_id) {
  require(has_exactly(handshake, {"ref", "actor", "parent", "payload", "event_type", "occurred_at", "counterparty"}) &&
              is_text(handshake["event_type"], HANDSHAKE_MADE),
          codes::HANDSHAKE_INVALID);
  const Json& payload = handshake["payload"];
  require(has_exactly(payload, {"terms_hash", "offer_version", "vote_a_digest", "vote_b_digest"}),
          codes::HANDSHAKE_PAYLOAD_INVALID);

  const Json& at_a = votes[0]["at"];
  const Json& at_b = votes[1]["at"];
  // The handshake must carry the later of the two vote times, compared as text: "10:05" and
  // "10:07" require exactly "10:07".
  bool times_ok = at_a.is_string() && at_b.is_string() && !text_of(at_a).empty() && !text_of(at_b).empty() &&
                  handshake["occurred_at"].is_string() &&
                  text_of(handshake["occurred_at"]) == std::max(text_of(at_a), text_of(at_b));
  require(times_ok && whole_at_least_one(payload["offer_version"]).has_value(),
          codes::HANDSHAKE_TIME_OR_VERSION_INVALID);

  const Json& terms = *proposal.terms;
  // Compared as sets because the payload may name the digests in either order: votes (x, y) match
  // a payload of (y, x).
  std::set<Json> carried{votes[0]["vote_digest"], votes[1]["vote_digest"]};
  std::set<Json> made{payload["vote_a_digest"], payload["vote_b_digest"]};
  require(is_text(handshake["ref"], txn_id) && is_text(handshake["parent"], proposal.offer_ref) &&
              handshake["actor"] == terms["seller_id"] && handshake["counterparty"] == terms["buyer_id"] &&
              is_text(payload["terms_hash"], digest) && carried == made,
          codes::HANDSHAKE_BINDING_INVALID);
}

}  // namespace

Json build_vortan_ingress(const Json& handshake, const Json& intent_view, const Proposal& proposal) {
  const Json body = proposal.body();
  check_terms(body);
  const std::string digest = proposal.digest();
  const std::string txn_id = proposal.txn_id();
  // Must precede ordered_votes, which indexes the intent and its connectors without testing them;
  // check_handshake in turn needs the two votes that ordered_votes has validated.
  check_intent(intent_view, proposal, digest);
  Json votes = ordered_votes(intent_view, txn_id);
  check_handshake(handshake, votes, proposal, digest, txn_id);

  Json document = Json::object();
  document["schema_v"] = INGRESS_SCHEMA;
  document["proposal"] = body;
  document["intent"] = intent_view["intent"];
  document["votes_carried"] = std::move(votes);
  document["handshake"] = handshake;
  canonical_bytes(document);  // refuses what canonical JSON cannot carry
  return document;
}

}  // namespace market
}  // namespace zeledge
