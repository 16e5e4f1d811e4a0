/*
 * Exercises loading, verification, hashing and enveloping of the packaged curriculum JSON. Most
 * tests take the shipped payload, change a copy and compare the error code that verification
 * raises, with "OK" standing for no exception. One test points the share directory at a temporary
 * folder, so that the loader meets missing, damaged or copied files instead. The digest is checked
 * against reordered and edited payloads, because it must follow the content and not the order of
 * keys. The disabled test at the end asserts nothing about results: it answers requests that a
 * script passes in through a file.
 */
#include "kavzeledge/operational_curriculum.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kavzeledge/request_mode_card.h"
#include "platform/crypto.h"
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

// The override is a local that lasts only for this call, so a share directory set in the caller's
// environment cannot replace the shipped payload. A test that later calls the loader itself needs
// its own override.
Json shipped() {
  ScopedEnv unset(platform::SHARE_DIR_ENV, std::nullopt);
  return kavzeledge::load_operational_curriculum();
}

// Turns the outcome of verification into a string, so that passing and failing payloads can be
// compared in one table. Only CurriculumError is translated; another exception type escapes and
// fails the calling test.
std::string code_of(const Json& payload, const std::string& expected_sha256 = "") {
  try {
    kavzeledge::verify_operational_curriculum(payload, expected_sha256);
  } catch (const CurriculumError& e) {
    // Checked on each failure that passes through here: code that sees only what() must get the
    // same text as code that asks for code().
    EXPECT_EQ(e.code(), std::string(e.what()));
    return e.code();
  }
  return "OK";
}

// Returns a fresh array on each call, so callers may erase from it or append to it. The metric
// rule ignores order and repeats, but the nine-metric case relies on the array holding no
// duplicates.
Json ten_metrics() {
  return Json::array({"redundancy", "word_budget", "actionability", "outcome_regret", "gate_discipline",
                      "option_coverage", "novel_option_yield", "owner_family_coverage", "unsupported_claim_density",
                      "doctrine_conditioned_uplift"});
}

// Every object's members in reverse order, at every depth.
Json reversed(const Json& v) {
  // Recurses through both containers. For example {"a": [{"b": 1, "c": 2}], "d": 3} becomes {"d":
  // 3, "a": [{"c": 2, "b": 1}]}.
  if (v.is_object()) {
    Json out = Json::object();
    std::vector<std::string> keys;
    for (const auto& item : v.items()) {
      keys.push_back(item.key());
    }
    // Insertion order decides the order of members in the output, so inserting the keys from last
    // to first is what reverses them.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      out[*it] = reversed(v[*it]);
    }
    return out;
  }
  if (v.is_array()) {
    // The order of array elements is content, not layout. Elements keep their places and only the
    // objects inside them are reversed; otherwise the digest would rightly change.
    Json out = Json::array();
    for (const auto& e : v) {
      out.push_back(reversed(e));
    }
    return out;
  }
  return v;
}

TEST(OperationalCurriculum, TheShippedPayloadVerifiesAndItsCarrierNamesItsDigest) {
  Json payload = shipped();
  EXPECT_EQ(payload["version"], "0.2");
  // An assertion that stops the test, unlike the expectations around it.
  ASSERT_EQ(payload["style_card"]["steps"].size(), 8u);
  for (const auto& card : payload["battle_cards"]) {
    EXPECT_GE(card["worked_examples"].size(), 3u) << card["method"];
  }

  // The override inside shipped() ended when it returned, and curriculum_envelope() without an
  // argument loads the packaged file again.
  ScopedEnv unset(platform::SHARE_DIR_ENV, std::nullopt);
  Json carrier = kavzeledge::curriculum_envelope();
  // Stops here if the envelope has another shape, because indexing a missing key on a non-const
  // Json would quietly insert a null.
  ASSERT_EQ(carrier.size(), 2u);
  EXPECT_EQ(carrier.begin().key(), "payload");
  EXPECT_EQ(carrier["payload"], payload);
  EXPECT_EQ(carrier["sha256"], kavzeledge::curriculum_sha256(payload));
  // 64 hex digits are the 32 bytes of a SHA-256.
  EXPECT_TRUE(platform::is_lower_hex(carrier["sha256"].get<std::string>(), 64));
  // The digest is carried beside the payload, never inside it.
  EXPECT_FALSE(carrier["payload"].contains("sha256"));
  // Feeds the envelope's digest back into verification, so the producing and the checking side
  // must agree on how the payload is hashed.
  EXPECT_EQ(code_of(payload, carrier["sha256"].get<std::string>()), "OK");

  // An empty payload means the packaged one; a given one is verified.
  for (const Json& empty : {Json(nullptr), Json::object(), Json::array(), Json("")}) {
    EXPECT_EQ(kavzeledge::curriculum_envelope(empty), carrier) << empty.dump();
  }
  Json other = payload;
  // owner_flags must be present but its value is not examined, so this edit passes verification
  // and still has to give another digest.
  other["owner_flags"] = "a different owner note";
  Json carried = kavzeledge::curriculum_envelope(other);
  EXPECT_EQ(carried["payload"], other);
  EXPECT_NE(carried["sha256"], carrier["sha256"]);
  // The same object now breaks the identity rule, which shows that a given payload is verified
  // before it is wrapped and returned.
  other["version"] = "0.3";
  try {
    kavzeledge::curriculum_envelope(other);
    FAIL() << "an invalid payload was carried";
  } catch (const CurriculumError& e) {
    EXPECT_EQ(e.code(), "KAV_OPERATIONAL_CURRICULUM_IDENTITY_INVALID");
  }
}

// Applies one edit to a fresh copy of the shipped payload per case and expects the code of the
// first rule that fails. Where an edit breaks two rules, the expected code fixes their order, so
// reordering the checks in the verifier changes results here.
TEST(OperationalCurriculum, RulesRunInOrderAndTheFirstFailureDecides) {
  const Json base = shipped();
  using Edit = std::function<void(Json&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* code;
  };
  // Takes Json values rather than integers so that true, 1.0 and "1" can stand in for a step
  // number. The library compares 1.0 and 1 as equal, so the verifier has to look at the type as
  // well as the value.
  auto steps = [](std::vector<Json> values) {
    // Captured by copy: the returned edit runs long after this helper's parameter is gone. The
    // other edit builders do the same.
    return [values](Json& p) {
      Json list = Json::array();
      for (const auto& v : values) {
        list.push_back({{"step", v}, {"name", "a step"}});
      }
      p["style_card"]["steps"] = list;
    };
  };
  auto gates = [](std::vector<std::string> ids) {
    return [ids](Json& p) {
      Json list = Json::array();
      for (const auto& id : ids) {
        list.push_back({{"gate_id", id}});
      }
      p["style_card"]["gate_catalog"] = list;
    };
  };
  // A braced list of string-and-value pairs becomes a JSON object and another braced list becomes
  // an array. That is how one helper serves both the array cases and the case that passes an
  // object with the right names as keys.
  auto considerations = [](Json value) {
    return [value](Json& p) { p["style_card"]["mandatory_considerations"] = value; };
  };
  // Builds the smallest card the rules accept: a method name and the requested number of examples,
  // with no prose.
  auto card = [](const char* method, int examples) {
    Json c = {{"method", method}, {"worked_examples", Json::array()}};
    for (int i = 0; i < examples; ++i) {
      c["worked_examples"].push_back({{"case", "example " + std::to_string(i)}});
    }
    return c;
  };
  auto cards = [](Json list) { return [list](Json& p) { p["battle_cards"] = list; }; };
  // The first four cards keep three examples whatever is passed. five(2) therefore leaves exactly
  // one card short, the last, and shows that the minimum applies to each card and not to the
  // total.
  auto five = [&](int examples_of_last) {
    return Json::array({card("VL", 3), card("VIS", 3), card("OODAOS", 3), card("OCCAM_ACH", 3),
                        card("POST_MORTEM", examples_of_last)});
  };
  auto metrics = [](Json value) { return [value](Json& p) { p["evaluator_policy"]["metrics"] = value; }; };

  // The lists written as a lambda followed by () are built once, while this table is being filled.
  // In the case where the policy is replaced by an array the baseline disappears too, yet the
  // metrics code is expected, because that rule comes before the baseline rule.
  const std::vector<Case> cases = {
      {"the shipped payload", [](Json&) {}, "OK"},
      {"not an object", [](Json& p) { p = Json::array({p}); }, "KAV_OPERATIONAL_CURRICULUM_SCHEMA_INVALID"},
      {"a tenth field", [](Json& p) { p["sha256"] = "00"; }, "KAV_OPERATIONAL_CURRICULUM_SCHEMA_INVALID"},
      {"no owner flags", [](Json& p) { p.erase("owner_flags"); }, "KAV_OPERATIONAL_CURRICULUM_SCHEMA_INVALID"},
      {"owner flags are not examined", [](Json& p) { p["owner_flags"] = nullptr; }, "OK"},
      {"version 0.3 before any style card rule",
       [](Json& p) {
         // Two faults in one payload: the wrong version must be reported and the style card, now a
         // number, must not be reached.
         p["version"] = "0.3";
         p["style_card"] = 7;
       },
       "KAV_OPERATIONAL_CURRICULUM_IDENTITY_INVALID"},
      {"version as a number", [](Json& p) { p["version"] = 0.2; }, "KAV_OPERATIONAL_CURRICULUM_IDENTITY_INVALID"},
      {"other schema", [](Json& p) { p["schema"] = "kav-operational-curriculum-v0.1"; },
       "KAV_OPERATIONAL_CURRICULUM_IDENTITY_INVALID"},
      {"other kind", [](Json& p) { p["artifact_kind"] = "KAV_CANON"; }, "KAV_OPERATIONAL_CURRICULUM_IDENTITY_INVALID"},
      {"other status", [](Json& p) { p["status"] = "OWNER_RATIFIED"; }, "KAV_OPERATIONAL_CURRICULUM_AUTHORITY_INVALID"},
      {"claims to be canon", [](Json& p) { p["doctrine_relation"] = "CANON"; },
       "KAV_OPERATIONAL_CURRICULUM_AUTHORITY_INVALID"},
      {"style card with a seventh field", [](Json& p) { p["style_card"]["examples"] = Json::array(); },
       "KAV_STYLE_CARD_SCHEMA_INVALID"},
      {"style card without oodaos", [](Json& p) { p["style_card"].erase("oodaos"); }, "KAV_STYLE_CARD_SCHEMA_INVALID"},
      {"style card not an object", [](Json& p) { p["style_card"] = Json::array(); }, "KAV_STYLE_CARD_SCHEMA_INVALID"},
      {"steps 1 to 7", steps({1, 2, 3, 4, 5, 6, 7}), "KAV_STYLE_CARD_STEPS_INVALID"},
      {"steps 1 to 8 out of order", steps({1, 3, 2, 4, 5, 6, 7, 8}), "KAV_STYLE_CARD_STEPS_INVALID"},
      {"steps 1 to 9", steps({1, 2, 3, 4, 5, 6, 7, 8, 9}), "KAV_STYLE_CARD_STEPS_INVALID"},
      {"step true is not 1", steps({true, 2, 3, 4, 5, 6, 7, 8}), "KAV_STYLE_CARD_STEPS_INVALID"},
      {"step 1.0 is not 1", steps({1.0, 2, 3, 4, 5, 6, 7, 8}), "KAV_STYLE_CARD_STEPS_INVALID"},
      {"step as text", steps({"1", 2, 3, 4, 5, 6, 7, 8}), "KAV_STYLE_CARD_STEPS_INVALID"},
      {"steps not an array", [](Json& p) { p["style_card"]["steps"] = Json::object(); },
       "KAV_STYLE_CARD_STEPS_INVALID"},
      {"a step without its number", [](Json& p) { p["style_card"]["steps"][3].erase("step"); },
       "KAV_STYLE_CARD_STEPS_INVALID"},
      {"elements that are not objects are passed over",
       [](Json& p) {
         // The string goes before step 1 and the number after the last gate. With both passed
         // over, the steps still read 1 to 8 and the gates G1 to G7.
         p["style_card"]["steps"].insert(p["style_card"]["steps"].begin(), "preface");
         p["style_card"]["gate_catalog"].push_back(42);
       },
       "OK"},
      {"gates G1 to G6", gates({"G1", "G2", "G3", "G4", "G5", "G6"}), "KAV_STYLE_CARD_GATES_INVALID"},
      {"gates out of order", gates({"G1", "G2", "G3", "G4", "G5", "G7", "G6"}), "KAV_STYLE_CARD_GATES_INVALID"},
      {"a gate catalog that is not an array counts as none",
       [](Json& p) { p["style_card"]["gate_catalog"] = "G1 G2 G3 G4 G5 G6 G7"; }, "KAV_STYLE_CARD_GATES_INVALID"},
      {"mechanism change twice is one",
       considerations({"MECHANISM_CHANGE", "DEFER_OR_NO_DECISION", "MECHANISM_CHANGE"}), "OK"},
      {"considerations in the other order", considerations({"DEFER_OR_NO_DECISION", "MECHANISM_CHANGE"}), "OK"},
      {"one consideration", considerations({"MECHANISM_CHANGE"}), "KAV_STYLE_CARD_CONSIDERATIONS_INVALID"},
      {"a third consideration", considerations({"MECHANISM_CHANGE", "DEFER_OR_NO_DECISION", "ESCALATE"}),
       "KAV_STYLE_CARD_CONSIDERATIONS_INVALID"},
      {"considerations as an object", considerations({{"MECHANISM_CHANGE", 1}, {"DEFER_OR_NO_DECISION", 1}}),
       "KAV_STYLE_CARD_CONSIDERATIONS_INVALID"},
      {"a consideration that is an object",
       considerations(Json::array({"MECHANISM_CHANGE", "DEFER_OR_NO_DECISION", Json::object()})),
       "KAV_STYLE_CARD_CONSIDERATIONS_INVALID"},
      {"the five methods, each with three examples", cards(five(3)), "OK"},
      {"a method twice", cards([&] {
         Json list = five(3);
         // VL now appears twice, with three and with four examples. The methods are compared as a
         // set, so the repeat is accepted.
         list.push_back(card("VL", 4));
         return list;
       }()),
       "OK"},
      {"four methods", cards([&] {
         Json list = five(3);
         // Removes index 4, the POST_MORTEM card.
         list.erase(list.size() - 1);
         return list;
       }()),
       "KAV_OPERATIONAL_BATTLE_CARDS_INVALID"},
      {"a sixth method", cards([&] {
         Json list = five(3);
         list.push_back(card("SWOT", 3));
         return list;
       }()),
       "KAV_OPERATIONAL_BATTLE_CARDS_INVALID"},
      {"a card that is not an object", cards([&] {
         Json list = five(3);
         // The five proper cards are all present, so only the stray string can cause the refusal.
         // Battle cards are stricter here than steps and gates, where elements that are not
         // objects are skipped.
         list.push_back("POST_MORTEM");
         return list;
       }()),
       "KAV_OPERATIONAL_BATTLE_CARDS_INVALID"},
      {"battle cards not an array", [](Json& p) { p["battle_cards"] = Json::object(); },
       "KAV_OPERATIONAL_BATTLE_CARDS_INVALID"},
      {"a card with two examples", cards(five(2)), "KAV_OPERATIONAL_BATTLE_CARD_EXAMPLES_INSUFFICIENT"},
      {"examples not an array", [](Json& p) { p["battle_cards"][0]["worked_examples"] = "three"; },
       "KAV_OPERATIONAL_BATTLE_CARD_EXAMPLES_INSUFFICIENT"},
      {"metrics reordered and repeated", metrics([] {
         Json m = ten_metrics();
         Json out = Json::array();
         for (auto it = m.rbegin(); it != m.rend(); ++it) {
           out.push_back(*it);
         }
         // Gives eleven entries but ten distinct names, so a check that merely counted entries
         // would wrongly refuse it.
         out.push_back("redundancy");
         return out;
       }()),
       "OK"},
      {"nine metrics", metrics([] {
         Json m = ten_metrics();
         m.erase(0);
         return m;
       }()),
       "KAV_OPERATIONAL_EVALUATOR_POLICY_INVALID"},
      {"an eleventh metric", metrics([] {
         Json m = ten_metrics();
         // All ten required names are present; the unknown extra one is enough for a refusal.
         m.push_back("latency");
         return m;
       }()),
       "KAV_OPERATIONAL_EVALUATOR_POLICY_INVALID"},
      {"metrics missing", [](Json& p) { p["evaluator_policy"].erase("metrics"); },
       "KAV_OPERATIONAL_EVALUATOR_POLICY_INVALID"},
      {"policy not an object", [](Json& p) { p["evaluator_policy"] = ten_metrics(); },
       "KAV_OPERATIONAL_EVALUATOR_POLICY_INVALID"},
      {"another baseline", [](Json& p) { p["evaluator_policy"]["baseline"] = "SINGLE_RUN"; },
       "KAV_OPERATIONAL_BASELINE_POLICY_INVALID"},
      {"no baseline", [](Json& p) { p["evaluator_policy"].erase("baseline"); },
       "KAV_OPERATIONAL_BASELINE_POLICY_INVALID"},
  };
  for (const auto& c : cases) {
    // Copied for each case, so that no edit carries over into the next.
    Json payload = base;
    c.edit(payload);
    EXPECT_EQ(code_of(payload), c.code) << c.name;
  }
}

TEST(OperationalCurriculum, TheDigestCoversTheContentNotTheKeyOrder) {
  const Json payload = shipped();
  const std::string digest = kavzeledge::curriculum_sha256(payload);

  Json reordered = reversed(payload);
  // Guards the two checks below: if reversing had changed nothing, for instance because objects
  // sorted their keys, equal digests would prove nothing.
  ASSERT_NE(reordered.dump(), payload.dump());
  EXPECT_EQ(kavzeledge::curriculum_sha256(reordered), digest);
  EXPECT_EQ(code_of(reordered, digest), "OK");

  // One character changed, deep in the prose and in an examined field alike.
  Json edited = payload;
  // A reference into the document, so that the write below changes the payload itself and not a
  // copy of the string.
  std::string& name = edited["battle_cards"][2]["worked_examples"][1]["lesson"].get_ref<std::string&>();
  // Picks a letter that differs from the present one: 'A' becomes 'B' and anything else becomes
  // 'A'. The text is therefore sure to change.
  name[0] = name[0] == 'A' ? 'B' : 'A';
  // No shape rule reads the lesson text, so without an expected digest the edit goes unnoticed.
  // The next line shows that only the digest catches it.
  EXPECT_EQ(code_of(edited), "OK");
  EXPECT_EQ(code_of(edited, digest), "KAV_OPERATIONAL_CURRICULUM_SHA256_MISMATCH");
  Json renumbered = payload;
  renumbered["evaluator_policy"]["thresholds"]["minimum_repetitions"] = 4;
  EXPECT_EQ(code_of(renumbered, digest), "KAV_OPERATIONAL_CURRICULUM_SHA256_MISMATCH");

  // The expected digest is compared exactly, so the same hash in upper case counts as a mismatch.
  std::string upper = digest;
  for (auto& ch : upper) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  EXPECT_EQ(code_of(payload, upper), "KAV_OPERATIONAL_CURRICULUM_SHA256_MISMATCH");
  // The shape rules still come first.
  Json broken = payload;
  // This payload fails both the status rule and the digest comparison.
  broken["status"] = "DRAFT";
  EXPECT_EQ(code_of(broken, digest), "KAV_OPERATIONAL_CURRICULUM_AUTHORITY_INVALID");
}

// Builds a share directory per case and expects the same code from both entry points. A file that
// cannot be read or parsed is unavailable, while one that parses but has the wrong shape gets the
// verifier's own code.
TEST(OperationalCurriculum, APackagedFileThatCannotBeReadIsUnavailable) {
  const std::string shipped_text = zeledge::dumps(shipped());
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
    const char* code;
  };
  // The lambdas in the table hold this by reference, so it must outlive them.
  const std::string file = kavzeledge::CURRICULUM_FILE;
  const std::vector<Case> cases = {
      {"removed", [](const std::string&) {}, "KAV_OPERATIONAL_CURRICULUM_UNAVAILABLE"},
      {"not JSON", [&](const std::string& d) { platform::write_atomic(d + "/" + file, "{\"schema\": "); },
       "KAV_OPERATIONAL_CURRICULUM_UNAVAILABLE"},
      {"not UTF-8", [&](const std::string& d) { platform::write_atomic(d + "/" + file, "{\"schema\": \"\xff\"}"); },
       "KAV_OPERATIONAL_CURRICULUM_UNAVAILABLE"},
      {"a folder", [&](const std::string& d) { std::filesystem::create_directory(d + "/" + file); },
       "KAV_OPERATIONAL_CURRICULUM_UNAVAILABLE"},
      {"readable but invalid", [&](const std::string& d) { platform::write_atomic(d + "/" + file, "[]"); },
       "KAV_OPERATIONAL_CURRICULUM_SCHEMA_INVALID"},
      {"a copy of the shipped file",
       [&](const std::string& d) { platform::write_atomic(d + "/" + file, shipped_text); }, "OK"},
  };
  for (const auto& c : cases) {
    TempDir share;
    // Created even for the "removed" case, so that only the file is absent and not its folder.
    std::filesystem::create_directory(share.file("kavzeledge"));
    c.make(share.file("kavzeledge"));
    // Declared after the folder, so it is destroyed first and the variable does not outlast the
    // directory it names.
    ScopedEnv set(platform::SHARE_DIR_ENV, share.path());
    // Each case must read the file afresh through both functions. A loader that remembered the
    // payload from shipped() would answer "OK" to the damaged files.
    for (int use = 0; use < 2; ++use) {
      std::string code = "OK";
      try {
        if (use == 0) {
          kavzeledge::load_operational_curriculum();
        } else {
          kavzeledge::curriculum_envelope();
        }
      } catch (const CurriculumError& e) {
        code = e.code();
      }
      EXPECT_EQ(code, c.code) << c.name << (use == 0 ? " (load)" : " (envelope)");
    }
  }
}

// Driver for tests/kavzeledge/curriculum_digest.py: reads JSON lines of
// requests from $ZELEDGE_CURRICULUM_IN and writes one answer line per request
// to $ZELEDGE_CURRICULUM_OUT.
TEST(CurriculumHelper, DISABLED_Run) {
  const char* in = std::getenv("ZELEDGE_CURRICULUM_IN");
  const char* out = std::getenv("ZELEDGE_CURRICULUM_OUT");
  ASSERT_TRUE(in != nullptr && out != nullptr);
  std::ifstream requests(in);
  std::string answers;
  std::string line;
  while (std::getline(requests, line)) {
    Json request = zeledge::parse_json(line);
    Json answer = Json::object();
    // Read outside the try block: a request without a string "op" is a fault of the calling script
    // and ends the test instead of becoming an answer.
    const std::string op = request["op"].get<std::string>();
    try {
      if (op == "envelopes") {
        answer["curriculum"] = kavzeledge::curriculum_envelope();
        answer["card"] = kavzeledge::request_mode_card_envelope();
      } else if (op == "sha256") {
        answer["sha256"] = kavzeledge::curriculum_sha256(request["payload"]);
      } else if (op == "verify") {
        kavzeledge::verify_operational_curriculum(request["payload"], request["expected"].get<std::string>());
        answer["code"] = "OK";
      }
    } catch (const CurriculumError& e) {
      // A refusal becomes an answer of its own, so one bad payload does not stop the remaining
      // requests. An unknown op adds no member and gives an empty object, which keeps answers and
      // requests in step.
      answer["code"] = e.code();
    }
    answers += zeledge::compact_sorted(answer) + "\n";
  }
  // Written once, after the last request, so a run that ends early through an exception writes no
  // answers.
  platform::write_atomic(out, answers);
}

}  // namespace
