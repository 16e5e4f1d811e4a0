/*
 * Checks the request mode card as it is shipped, the order and limits of its validation rules, and
 * the errors that come from reading it. The shipped card serves as the base: the rule test alters
 * a copy of it in one small way per case and compares the resulting error code. The loader finds
 * its file through the share directory variable, so tests that want the shipped card unset it for
 * a scope, while the failure test points it at a temporary directory.
 */
#include "kavzeledge/request_mode_card.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "kavzeledge/operational_curriculum.h"
#include "platform/file.h"
#include "platform/package_data.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zeledge/json.h"

namespace {

using kavzeledge::CurriculumError;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using zeledge::Json;

// The variable is unset while the card loads, so a share directory set in the caller's environment
// cannot supply a different card.
Json shipped() {
  ScopedEnv unset(platform::SHARE_DIR_ENV, std::nullopt);
  return kavzeledge::load_request_mode_card();
}

// Turns the outcome into text so that passing and failing cases fit one table. Just
// CurriculumError is caught: any other exception escapes and fails the test, so a malformed card
// has to be refused by a rule and not by a JSON type error.
std::string code_of(const Json& card) {
  try {
    kavzeledge::verify_request_mode_card(card);
  } catch (const CurriculumError& e) {
    return e.code();
  }
  return "OK";
}

// Builds worked examples that differ in their mode alone, so that a case turns on the number and
// spread of modes.
Json examples(std::vector<Json> modes) {
  Json list = Json::array();
  for (const auto& m : modes) {
    list.push_back({{"request", "a request"}, {"correct_mode", m}});
  }
  return list;
}

TEST(RequestModeCard, TheShippedCardVerifiesAndItsCarrierNamesItsDigest) {
  Json card = shipped();
  EXPECT_EQ(card["modes"].size(), 3u);
  // Needed again, because the scope inside shipped() ended with that call and the envelope loads
  // the card anew.
  ScopedEnv unset(platform::SHARE_DIR_ENV, std::nullopt);
  Json carrier = kavzeledge::request_mode_card_envelope();
  EXPECT_EQ(carrier["payload"], card);
  EXPECT_EQ(carrier["sha256"], kavzeledge::card_sha256(card));
  EXPECT_EQ(carrier.begin().key(), "payload");
  // Not the curriculum's digest of some other form: the same compact sorted JSON.
  EXPECT_EQ(kavzeledge::card_sha256(card), kavzeledge::curriculum_sha256(card));
}

TEST(RequestModeCard, RulesRunInOrderAndTheFirstFailureDecides) {
  const Json base = shipped();
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* code;
  };
  // The cases follow the order of the rules: schema, identity, authority, modes, examples,
  // training boundary. Modes are compared as a set, so a repeated mode passes with four entries,
  // while a missing or unknown one fails.
  const std::vector<Case> cases = {
      {"the shipped card", [](Json&) {}, "OK"},
      {"an eleventh field", [](Json& c) { c["sha256"] = "00"; }, "KAV_REQUEST_MODE_CARD_SCHEMA_INVALID"},
      {"no intent", [](Json& c) { c.erase("intent"); }, "KAV_REQUEST_MODE_CARD_SCHEMA_INVALID"},
      {"not an object", [](Json& c) { c = "card"; }, "KAV_REQUEST_MODE_CARD_SCHEMA_INVALID"},
      {"version as a number",
       [](Json& c) {
         // Two faults at once: the numeric version breaks the identity rule and the null modes
         // would break the later modes rule. The identity code must win, which pins the order.
         c["version"] = 1;
         c["modes"] = nullptr;
       },
       "KAV_REQUEST_MODE_CARD_IDENTITY_INVALID"},
      {"version 2", [](Json& c) { c["version"] = "2"; }, "KAV_REQUEST_MODE_CARD_IDENTITY_INVALID"},
      {"other schema", [](Json& c) { c["schema"] = "kav-request-mode-battle-card-v2"; },
       "KAV_REQUEST_MODE_CARD_IDENTITY_INVALID"},
      {"other kind", [](Json& c) { c["artifact_kind"] = "KAV_OPERATIONAL_CURRICULUM"; },
       "KAV_REQUEST_MODE_CARD_IDENTITY_INVALID"},
      {"ratified status", [](Json& c) { c["status"] = "OWNER_RATIFIED_CANDIDATE"; },
       "KAV_REQUEST_MODE_CARD_AUTHORITY_INVALID"},
      {"claims to be canon", [](Json& c) { c["authority"] = "CANON"; }, "KAV_REQUEST_MODE_CARD_AUTHORITY_INVALID"},
      {"two modes", [](Json& c) { c["modes"].erase(2); }, "KAV_REQUEST_MODE_CARD_MODES_INVALID"},
      {"a mode twice is one", [](Json& c) { c["modes"].push_back(c["modes"][0]); }, "OK"},
      {"an unknown mode",
       [](Json& c) {
         c["modes"].push_back({{"mode", "CHAT"}});
       },
       "KAV_REQUEST_MODE_CARD_MODES_INVALID"},
      {"a mode that is not an object", [](Json& c) { c["modes"].push_back("EXPLANATION"); },
       "KAV_REQUEST_MODE_CARD_MODES_INVALID"},
      {"modes not an array", [](Json& c) { c["modes"] = Json::object(); }, "KAV_REQUEST_MODE_CARD_MODES_INVALID"},
      {"four examples",
       [](Json& c) {
         // All three modes are covered here, yet four entries are refused: the count must be
         // exactly three.
         c["worked_examples"] =
             examples({"EXPLANATION", "EVIDENCE_BACKED_REPORT", "DECISION_RECOMMENDATION", "EXPLANATION"});
       },
       "KAV_REQUEST_MODE_CARD_EXAMPLES_INVALID"},
      {"two examples",
       [](Json& c) {
         c["worked_examples"] = examples({"EXPLANATION", "EVIDENCE_BACKED_REPORT"});
       },
       "KAV_REQUEST_MODE_CARD_EXAMPLES_INVALID"},
      {"three examples of two modes",
       [](Json& c) {
         // The count is right but EXPLANATION stands twice and EVIDENCE_BACKED_REPORT is absent,
         // so three entries alone are not enough.
         c["worked_examples"] = examples({"EXPLANATION", "EXPLANATION", "DECISION_RECOMMENDATION"});
       },
       "KAV_REQUEST_MODE_CARD_EXAMPLES_INVALID"},
      {"three examples in another order",
       [](Json& c) {
         c["worked_examples"] = examples({"DECISION_RECOMMENDATION", "EXPLANATION", "EVIDENCE_BACKED_REPORT"});
       },
       "OK"},
      {"training authorized", [](Json& c) { c["training_boundary"]["training_authorized"] = true; },
       "KAV_REQUEST_MODE_CARD_TRAINING_BOUNDARY_INVALID"},
      {"weight update missing", [](Json& c) { c["training_boundary"].erase("weight_update"); },
       "KAV_REQUEST_MODE_CARD_TRAINING_BOUNDARY_INVALID"},
      {"false as text", [](Json& c) { c["training_boundary"]["weight_update"] = "false"; },
       "KAV_REQUEST_MODE_CARD_TRAINING_BOUNDARY_INVALID"},
      {"zero is not false", [](Json& c) { c["training_boundary"]["weight_update"] = 0; },
       "KAV_REQUEST_MODE_CARD_TRAINING_BOUNDARY_INVALID"},
      {"a boundary that is not an object", [](Json& c) { c["training_boundary"] = false; },
       "KAV_REQUEST_MODE_CARD_TRAINING_BOUNDARY_INVALID"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    Json card = base;
    c.edit(card);
    EXPECT_EQ(code_of(card), c.code) << c.name;
  }
}

TEST(RequestModeCard, ReadAndParseFailuresPropagateAsTheyCome) {
  TempDir share;
  // The subdirectory exists but holds no card, so the first load fails on the file itself with
  // ENOENT. It is also where the broken card is written afterwards.
  std::filesystem::create_directory(share.file("kavzeledge"));
  ScopedEnv set(platform::SHARE_DIR_ENV, share.path());
  try {
    kavzeledge::load_request_mode_card();
    FAIL() << "a missing card loaded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  platform::write_atomic(share.file("kavzeledge/") + kavzeledge::request_mode_card::CARD_FILE, "{\"modes\": [");
  // The text breaks off inside the array. The parser's own exception must come through the
  // envelope call unchanged, not converted into a CurriculumError.
  EXPECT_THROW(kavzeledge::request_mode_card_envelope(), zeledge::JsonParseError);
}

}  // namespace
