/*
 * Accepts a card only after a fixed series of checks, and names it by the digest of its JSON
 * value. Loading runs the packaged file through these same checks, and the envelope is built from
 * the loaded value, so a card that fails never gets one. The field check has to run first, because
 * the later ones index the value directly.
 */
#include "kavzeledge/request_mode_card.h"

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "kavzeledge/operational_curriculum.h"
#include "platform/crypto.h"
#include "platform/package_data.h"

namespace kavzeledge {
namespace {

using zeledge::Json;
namespace card = request_mode_card;

const std::vector<std::string> CARD_FIELDS = {"modes",           "intent",           "schema",     "status",
                                              "version",         "authority",        "evaluation", "artifact_kind",
                                              "worked_examples", "training_boundary"};
constexpr std::size_t EXAMPLE_COUNT = 3;

// Names in an object are distinct, so an equal count plus the presence of each listed name leaves
// no room for an extra field.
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

// True when array holds objects only and their field values, all texts,
// form exactly the set of modes.
bool covers_modes(const Json& array, const char* field) {
  if (!array.is_array()) {
    return false;
  }
  std::set<std::string> seen;
  for (const auto& e : array) {
    if (!e.is_object()) {
      return false;
    }
    auto it = e.find(field);
    if (it == e.end() || !it->is_string()) {
      return false;
    }
    seen.insert(it->get<std::string>());
  }
  // Order and repeats do not matter: four entries that name the three modes still pass.
  return seen == std::set<std::string>(card::MODES.begin(), card::MODES.end());
}

// Demands an explicit boolean: an absent field, null, 0 or the text "false" does not count as
// false.
bool is_false(const Json& object, const char* field) {
  auto it = object.find(field);
  return it != object.end() && it->is_boolean() && !it->get<bool>();
}

[[noreturn]] void refuse(const char* code) {
  throw CurriculumError(code);
}

}  // namespace

std::string card_sha256(const Json& value) {
  // The digest is taken over the value written out again, not over the file's bytes, so spacing in
  // the file does not alter it.
  return platform::sha256_hex(zeledge::compact_sorted(value));
}

Json verify_request_mode_card(const Json& value) {
  if (!has_exactly(value, CARD_FIELDS)) {
    refuse(card::SCHEMA_INVALID);
  }
  if (!is_text(value["schema"], card::SCHEMA) || !is_text(value["artifact_kind"], card::KIND) ||
      !is_text(value["version"], card::VERSION)) {
    refuse(card::IDENTITY_INVALID);
  }
  if (!is_text(value["status"], card::STATUS) || !is_text(value["authority"], card::AUTHORITY)) {
    refuse(card::AUTHORITY_INVALID);
  }
  if (!covers_modes(value["modes"], "mode")) {
    refuse(card::MODES_INVALID);
  }
  const Json& examples = value["worked_examples"];
  // With exactly three examples, covering three modes means that each mode has one.
  if (!examples.is_array() || examples.size() != EXAMPLE_COUNT || !covers_modes(examples, "correct_mode")) {
    refuse(card::EXAMPLES_INVALID);
  }
  const Json& boundary = value["training_boundary"];
  // Unlike the card itself, the boundary may hold further fields; just these two are tested.
  if (!boundary.is_object() || !is_false(boundary, "training_authorized") || !is_false(boundary, "weight_update")) {
    refuse(card::TRAINING_BOUNDARY_INVALID);
  }
  return value;
}

Json load_request_mode_card() {
  return verify_request_mode_card(zeledge::parse_json(platform::read_package_data(PACKAGE_DATA, card::CARD_FILE)));
}

Json request_mode_card_envelope() {
  // Payload and digest both come from this one read, so they cannot describe different contents of
  // the file.
  Json verified = load_request_mode_card();
  Json carrier = Json::object();
  carrier["payload"] = verified;
  carrier["sha256"] = card_sha256(verified);
  return carrier;
}

}  // namespace kavzeledge
