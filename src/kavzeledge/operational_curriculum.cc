/*
 * Checks a curriculum document against fixed names and counts, hashes it and wraps it with its
 * hash. verify_operational_curriculum() works from the outside in: field set, identity, authority,
 * style card, battle cards, evaluator policy, and the hash last. The first failure decides the
 * code of the CurriculumError, and the later steps rely on the shape proved by earlier ones.
 * load_operational_curriculum() sends the packaged file through the same checks, and
 * curriculum_envelope() uses either that file or the caller's payload.
 */
#include "kavzeledge/operational_curriculum.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/crypto.h"
#include "platform/package_data.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

const std::vector<std::string> PAYLOAD_FIELDS = {"schema",       "artifact_kind",     "version",
                                                 "status",       "doctrine_relation", "style_card",
                                                 "battle_cards", "evaluator_policy",  "owner_flags"};
// Only steps, gate_catalog and mandatory_considerations are looked into further; the other three
// merely have to be present.
const std::vector<std::string> STYLE_CARD_FIELDS = {
    "steps", "oodaos", "gate_catalog", "output_standard", "forbidden_patterns", "mandatory_considerations"};
const std::set<std::string> CONSIDERATIONS = {"MECHANISM_CHANGE", "DEFER_OR_NO_DECISION"};
const std::set<std::string> METHODS = {"VL", "VIS", "OODAOS", "OCCAM_ACH", "POST_MORTEM"};
const std::set<std::string> METRICS = {"redundancy",
                                       "word_budget",
                                       "actionability",
                                       "outcome_regret",
                                       "gate_discipline",
                                       "option_coverage",
                                       "novel_option_yield",
                                       "owner_family_coverage",
                                       "unsupported_claim_density",
                                       "doctrine_conditioned_uplift"};
constexpr int STEP_COUNT = 8;
constexpr int GATE_COUNT = 7;
constexpr std::size_t MIN_WORKED_EXAMPLES = 3;

// Equal size plus each name present means there are no extra members. This holds only while the
// field list itself has no duplicates.
bool has_exactly(const Json& value, const std::vector<std::string>& fields) {
  if (!value.is_object() || value.size() != fields.size()) {
    return false;
  }
  for (const auto& f : fields) {
    if (!value.contains(f)) {
      return false;
    }
  }
  return true;
}

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A strict integer equal to n: booleans and reals never are.
bool is_integer(const Json& value, std::int64_t n) {
  // Unsigned values are handled first because is_number_integer() is true for them as well. Read
  // as a signed 64-bit number, 18446744073709551615 would turn into -1.
  if (value.is_number_unsigned()) {
    return n >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(n);
  }
  return value.is_number_integer() && value.get<std::int64_t>() == n;
}

// The distinct elements of values as texts; nullopt when one is not a text
// (such a set can never equal a set of words).
std::optional<std::set<std::string>> text_set(const std::vector<const Json*>& values) {
  std::set<std::string> out;
  for (const Json* v : values) {
    // A null pointer stands for an object that lacked the field, so one missing field spoils the
    // whole set.
    if (v == nullptr || !v->is_string()) {
      return std::nullopt;
    }
    out.insert(v->get<std::string>());
  }
  return out;
}

// Order and repeats do not matter: an array that names one word twice still matches if all the
// words, and no others, occur.
bool is_word_set(const Json& array, const std::set<std::string>& words) {
  if (!array.is_array()) {
    return false;
  }
  std::vector<const Json*> items;
  for (const auto& e : array) {
    items.push_back(&e);
  }
  auto set = text_set(items);
  return set && *set == words;
}

// The field of each object element of array, in order (nullptr where the
// object lacks it); elements that are not objects are passed over.
std::vector<const Json*> fields_of_objects(const Json& array, const char* field) {
  // The pointers refer into array, so it must outlive the result and stay unchanged.
  std::vector<const Json*> out;
  if (!array.is_array()) {
    return out;
  }
  for (const auto& e : array) {
    if (e.is_object()) {
      auto it = e.find(field);
      out.push_back(it == e.end() ? nullptr : &*it);
    }
  }
  return out;
}

// The objects must carry step 1 to 8 in that order; swapping 2 and 3 fails, and so does 1.0 in
// place of 1. Their other members are not examined.
bool steps_valid(const Json& steps) {
  if (!steps.is_array()) {
    return false;
  }
  auto values = fields_of_objects(steps, "step");
  if (values.size() != STEP_COUNT) {
    return false;
  }
  for (int i = 0; i < STEP_COUNT; ++i) {
    if (values[static_cast<std::size_t>(i)] == nullptr || !is_integer(*values[static_cast<std::size_t>(i)], i + 1)) {
      return false;
    }
  }
  return true;
}

// Needs no array test of its own: anything else yields an empty list, whose size is not 7. The ids
// must run from "G1" to "G7" in order.
bool gates_valid(const Json& gates) {
  auto values = fields_of_objects(gates, "gate_id");
  if (values.size() != GATE_COUNT) {
    return false;
  }
  for (int i = 0; i < GATE_COUNT; ++i) {
    const Json* v = values[static_cast<std::size_t>(i)];
    if (v == nullptr || !is_text(*v, "G" + std::to_string(i + 1))) {
      return false;
    }
  }
  return true;
}

// Each method must occur at least once and no unknown one may appear. Several cards may share a
// method, so six cards can be valid for the five methods.
bool battle_cards_valid(const Json& cards) {
  if (!cards.is_array()) {
    return false;
  }
  for (const auto& card : cards) {
    if (!card.is_object()) {
      return false;
    }
  }
  auto methods = text_set(fields_of_objects(cards, "method"));
  return methods && *methods == METHODS;
}

// Must follow battle_cards_valid(), since an empty array would pass this loop. Examples are only
// counted, per card; their content is not examined.
bool examples_sufficient(const Json& cards) {
  for (const auto& card : cards) {
    auto it = card.find("worked_examples");
    if (it == card.end() || !it->is_array() || it->size() < MIN_WORKED_EXAMPLES) {
      return false;
    }
  }
  return true;
}

bool metrics_valid(const Json& policy) {
  if (!policy.is_object()) {
    return false;
  }
  auto it = policy.find("metrics");
  if (it == policy.end()) {
    return false;  // an absent list is empty, never the ten names
  }
  return is_word_set(*it, METRICS);
}

// Null, "", {} and [] count as empty. False and 0 do not; they go on to verification and fail
// there as a schema error.
bool is_empty_payload(const Json& payload) {
  if (payload.is_string()) {
    return payload.get_ref<const std::string&>().empty();
  }
  return payload.is_null() || ((payload.is_object() || payload.is_array()) && payload.empty());
}

[[noreturn]] void refuse(const char* code) {
  throw CurriculumError(code);
}

}  // namespace

// Hashes the text that compact_sorted() produces, not the bytes of the file the payload came from.
std::string curriculum_sha256(const Json& payload) {
  return platform::sha256_hex(zeledge::compact_sorted(payload));
}

Json verify_operational_curriculum(const Json& value, std::string_view expected_sha256) {
  // Has to be the first check: value is const, and operator[] on a const object is only defined
  // for keys that exist.
  if (!has_exactly(value, PAYLOAD_FIELDS)) {
    refuse(CURRICULUM_SCHEMA_INVALID);
  }
  if (!is_text(value["schema"], CURRICULUM_SCHEMA) || !is_text(value["artifact_kind"], CURRICULUM_ID) ||
      !is_text(value["version"], CURRICULUM_VERSION)) {
    refuse(CURRICULUM_IDENTITY_INVALID);
  }
  if (!is_text(value["status"], CURRICULUM_STATUS) ||
      !is_text(value["doctrine_relation"], CURRICULUM_DOCTRINE_RELATION)) {
    refuse(CURRICULUM_AUTHORITY_INVALID);
  }
  const Json& style = value["style_card"];
  if (!has_exactly(style, STYLE_CARD_FIELDS)) {
    refuse(STYLE_CARD_SCHEMA_INVALID);
  }
  if (!steps_valid(style["steps"])) {
    refuse(STYLE_CARD_STEPS_INVALID);
  }
  if (!gates_valid(style["gate_catalog"])) {
    refuse(STYLE_CARD_GATES_INVALID);
  }
  if (!is_word_set(style["mandatory_considerations"], CONSIDERATIONS)) {
    refuse(STYLE_CARD_CONSIDERATIONS_INVALID);
  }
  const Json& cards = value["battle_cards"];
  if (!battle_cards_valid(cards)) {
    refuse(BATTLE_CARDS_INVALID);
  }
  if (!examples_sufficient(cards)) {
    refuse(BATTLE_CARD_EXAMPLES_INSUFFICIENT);
  }
  const Json& policy = value["evaluator_policy"];
  if (!metrics_valid(policy)) {
    refuse(EVALUATOR_POLICY_INVALID);
  }
  // metrics_valid() has already shown that policy is an object. Unlike the style card, the policy
  // may hold further members.
  auto baseline = policy.find("baseline");
  if (baseline == policy.end() || !is_text(*baseline, CURRICULUM_BASELINE)) {
    refuse(BASELINE_POLICY_INVALID);
  }
  // An empty expected_sha256 skips the comparison. Otherwise the texts must match exactly, and a
  // document that is also malformed has already failed with its more specific code.
  if (!expected_sha256.empty() && curriculum_sha256(value) != expected_sha256) {
    refuse(CURRICULUM_SHA256_MISMATCH);
  }
  return value;
}

Json load_operational_curriculum() {
  Json parsed;
  try {
    parsed = zeledge::parse_json(platform::read_package_data(PACKAGE_DATA, CURRICULUM_FILE));
  } catch (const std::system_error&) {
    refuse(CURRICULUM_UNAVAILABLE);
  } catch (const zeledge::InvalidValueError&) {
    // Text that is not JSON, or not UTF-8.
    refuse(CURRICULUM_UNAVAILABLE);
  }
  // Kept outside the try block so that a packaged file with wrong content reports its own code
  // instead of CURRICULUM_UNAVAILABLE.
  return verify_operational_curriculum(parsed);
}

Json curriculum_envelope() {
  // The explicit null selects the other overload, where it counts as empty and loads the packaged
  // file.
  return curriculum_envelope(Json(nullptr));
}

Json curriculum_envelope(const Json& payload) {
  Json verified = is_empty_payload(payload) ? load_operational_curriculum() : verify_operational_curriculum(payload);
  Json carrier = Json::object();
  carrier["payload"] = verified;
  // Computed from the verified copy placed in the carrier, so hash and payload belong together
  // whichever source was used.
  carrier["sha256"] = curriculum_sha256(verified);
  return carrier;
}

}  // namespace kavzeledge
