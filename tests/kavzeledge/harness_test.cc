// The harness: selection by syntax, its limits, the deterministic answer,
// the request it sends to a fake chat-completions endpoint (system message
// against expected text files, user message keys, body options) and the
// verdict on each kind of reply; Context Capsules named by Python's digest.
#include "kavzeledge/harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kavzeledge/decision_contract.h"
#include "kavzeledge/operational_curriculum.h"
#include "platform/package_data.h"
#include "support/capsule.h"
#include "support/fake_model_server.h"
#include "support/run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

// The prefix selects the strategic module, in spite of the capital letter, and is cut off: the
// harness works on "expand abroad?". valid_decision() names the same module.
constexpr const char* QUESTION = "kav[Strategic]: expand abroad?";
// Must stay equal to decision_question in capsule_text(), letter for letter. A capsule answers for
// the question it was made for, and another one is refused with
// KAV_CONTEXT_CAPSULE_PURPOSE_MISMATCH.
constexpr const char* CAPSULE_QUESTION = "Širiti se u inozemstvo?";

// Reads an expected text from the source tree. The tests compare whole messages with it, so a
// changed space or line end in such a file, or in the harness's template, fails them.
std::string expected_file(const std::string& name) {
  return testsupport::slurp_file(std::string(ZELEDGE_SOURCE_DIR) + "/tests/kavzeledge/harness_system/" + name);
}

// Builds the result of a search call: a content list with one text item. That text is itself JSON
// to be parsed a second time, so a test can break the inner layer while the outer one stays well
// formed.
Json text_item(const std::string& text) {
  return {{"content", {{{"type", "text"}, {"text", text}}}}};
}

// Ignores the tool name and the arguments, so any question finds the same two passages.
// valid_decision() cites exactly these refs; rename one here and its citations are no longer among
// the supplied ones.
Transport canon() {
  return [](const std::string&, const Json&) {
    return text_item(R"([{"ref": "CANON-7", "text": "Independence before margin."},
                         {"ref": "CANON-9", "text": "Grow with partners you trust."}])");
  };
}

// Common setup. Without a profile the harness answers deterministically and contacts no model. The
// compass text "ORDERS" comes back as the first passage when no capsule is in use. The token limit
// and the curriculum stay at their defaults unless a test sets the pointers.
HarnessOptions options_on(CanonTransport transport, std::optional<ModelProfile> profile = std::nullopt) {
  HarnessOptions options;
  options.transport = std::move(transport);
  options.profile = std::move(profile);
  options.compass = "ORDERS";
  return options;
}

// Lists the keys in the order the object holds them. Comparing with a fixed list therefore checks
// the order of the fields as well as their presence, and an added key fails too.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) {
    out.push_back(k);
  }
  return out;
}

// Checks the shape of a refusal on the way to its reason: exactly these three keys, so a refusal
// cannot also carry passages or a decision. An answer that is not a refusal fails here and mostly
// gives "" as its reason.
std::string refusal_why(const Json& answer) {
  EXPECT_EQ(keys(answer), (std::vector<std::string>{"answered", "why", "agent"})) << answer.dump();
  return answer.value("why", "");
}

// One doctrine gate that was not triggered and came out clear. The number gives its id, so gate(3)
// is "G3".
Json gate(int n) {
  return {{"gate_id", "G" + std::to_string(n)},
          {"triggered", false},
          {"result", "CLEAR"},
          {"risk",
           {{"probability", 10},
            {"impact", 20},
            {"reversibility", "REVERSIBLE"},
            {"reach", "LOCAL"},
            {"authority", "WITHIN"}}},
          {"rationale", "nothing in the case touches this gate"}};
}

// A decision that passes the whole contract for the canon() refs.
Json valid_decision(bool with_curriculum = true) {
  // The parts refer to one another: the citations inside options and anchors are also in the
  // closing list, and "module" is the one that QUESTION selects. Tests spoil one field of a copy,
  // so the rest must stay valid or the list of violations would hold more than the expected one.
  Json d = zeledge::parse_json(R"({
    "status": "LEARN",
    "recommendation": "Enter one market with a partner before any office abroad.",
    "confidence": {"immediate": 70, "plan": 55.5},
    "critical_assumptions": [{"assumption": "The partner is reliable", "kill_indicator": "a missed delivery"}],
    "evidence": {"facts": ["two enquiries"], "doctrine": ["independence before margin"], "inferences": [], "unknowns": ["demand"]},
    "epistemic_register": [{"claim": "Demand exists", "status": "INFERENCE", "decision_use": "sizes the pilot", "evidence_or_test": "a pilot order"}],
    "power_and_reliance": {
      "actors": [{"actor": "the partner", "power_or_dependency": "market access", "failure_mode": "capture", "limit_or_check": "a one-year term"}],
      "single_point_of_failure": true, "controls": ["a second partner"], "review_trigger": "its share passes 50%"},
    "premises_challenged": [{"premise": "abroad means an office", "classification": "IMPOSED_FRAME", "reason": "a partner also serves"}],
    "false_dilemma": {"detected": true, "reason": "office or nothing"},
    "constraints_proven_or_asserted": [{"constraint": "this year", "status": "ASSERTED", "test_or_evidence": "ask why"}],
    "option_space_expansion": [{"option": "partner first", "doctrine_basis": "partners you trust", "citations": ["CANON-9"]}],
    "decision_actually_required_now": {"required": true, "why": "the enquiries lapse", "latest_safe_time_or_trigger": "end of quarter"},
    "ambiguity_map": {"level": "MEDIUM", "unresolved": ["demand"],
      "doctrine_anchors": [{"principle": "independence", "citation": "CANON-7", "implication": "no exclusive partner"}],
      "what_not_to_infer": []},
    "fallback": "Serve the enquiries from home.",
    "road_not_taken": "Opening an office now.",
    "falsification": "The pilot finds no demand.",
    "operational_artifacts": {
      "frame_interrogation": {"hidden_interest": "prestige", "missing_option": "a partner", "frame_conclusion": "not office or nothing"},
      "situation_model": {"actors": ["owner", "partner"], "time_pressure": "one quarter", "unknowns": []},
      "option_generation": [
        {"option": "office", "initially_live": true, "disposition": "ELIMINATED", "why": "costly", "doctrine_basis": "independence", "citations": ["CANON-7"]},
        {"option": "partner", "initially_live": true, "disposition": "SELECTED", "why": "cheap", "doctrine_basis": "trust", "citations": ["CANON-9"]}],
      "mandatory_considerations": {
        "MECHANISM_CHANGE": {"status": "LIVE", "reason": "revenue share"},
        "DEFER_OR_NO_DECISION": {"status": "DOMINATED", "reason": "enquiries lapse"}},
      "elimination": {"least_disproved_option": "partner", "eliminated_hypotheses": []},
      "failure_forecast": {"failure_mode": "partner walks", "confidence_pct": 30, "leading_indicator": "late replies", "precommitted_response": "second partner"},
      "doctrine_gates": [],
      "mission_output": {"action": "ask two partners", "action_owner": "the owner", "deadline_or_trigger": "Friday", "authority_limit": "no signature"},
      "postmortem_hook": {"falsifier": "no orders", "indicator": "orders in a quarter", "episode_feed": "this episode"}},
    "citations": ["CANON-7", "CANON-9"],
    "module": "strategic",
    "advisory_only": true,
    "human_decides": true
  })");
  // Fills the list left empty in the text above with gates G1 to G7, in that order.
  for (int n = 1; n <= 7; ++n) {
    d["operational_artifacts"]["doctrine_gates"].push_back(gate(n));
  }
  // Leaves twenty top-level fields, the number the contract requires when no curriculum is in
  // force. With the curriculum operational_artifacts is the twenty-first.
  if (!with_curriculum) {
    d.erase("operational_artifacts");
  }
  return d;
}

TEST(HarnessSelection, IsSyntaxNeverInference) {
  struct Case {
    const char* question;
    bool malformed;
    const char* module;
    const char* decision_case;
  };
  // A text that starts with "kav[", in any letter case, must go on with a non-empty name, "]" and
  // ":", or it is malformed. Name and case are trimmed and the name is lowered, so "
  // Crisis-Security " gives "crisis-security", while line breaks inside the case stay. Blanks may
  // stand before the colon. "doctrine:" means core, and any other text goes to core whole, as
  // "kav: plain" does. The name is not looked up here: "ceo" passes.
  const Case cases[] = {
      {"kav[Strategic]: expand abroad?", false, "strategic", "expand abroad?"},
      {"KAV[life]:x", false, "life", "x"},
      {"  kav[ Crisis-Security ] \t:\n first line\n second line \n", false, "crisis-security",
       "first line\n second line"},
      {"kav[ceo]: x", false, "ceo", "x"},
      {"kav[core]:", false, "core", ""},
      {"kav[]: x", true, "", ""},
      {"kav[core x", true, "", ""},
      {"kav[core] x", true, "", ""},
      {"Kav[", true, "", ""},
      {"Doctrine: pricing", false, "core", "pricing"},
      {"doctrine:pricing", false, "core", "pricing"},
      {"DOCTRINE:", false, "core", ""},
      {"  what now? ", false, "core", "what now?"},
      {"kav: plain", false, "core", "kav: plain"},
  };
  for (const Case& c : cases) {
    HarnessSelection s = select_module(c.question);
    EXPECT_EQ(s.malformed, c.malformed) << c.question;
    // For a malformed selection the other two fields have no promised value, so they are not
    // compared.
    if (!c.malformed) {
      EXPECT_EQ(s.module, c.module) << c.question;
      EXPECT_EQ(s.decision_case, c.decision_case) << c.question;
    }
  }

  // ask() adds what select_module leaves open: whether the module exists and whether anything is
  // left to decide.
  KavHarness harness(desktop_context(""), options_on(canon()));
  // An unknown name and broken syntax get the same message, which lists the names that are
  // accepted.
  const std::string unknown =
      "unknown KAV module; choose one of: core, strategic, life, family-legacy, crisis-security, mission-institution";
  struct Refusal {
    const char* question;
    std::string why;
  };
  // A blank question is refused as such before its syntax matters. A known module followed by
  // nothing but blanks gives the other message, "empty decision case".
  const Refusal refusals[] = {{"", "empty question"},
                              {" \n ", "empty question"},
                              {"kav[]: x", unknown},
                              {"kav[ceo]: x", unknown},
                              {"kav[core] x", unknown},
                              {"kav[core]:", "empty decision case"},
                              {"kav[core]:   ", "empty decision case"},
                              {"doctrine:", "empty decision case"}};
  for (const Refusal& r : refusals) {
    EXPECT_EQ(refusal_why(harness.ask(r.question)), r.why) << r.question;
  }
  EXPECT_EQ(harness.ask("KAV[life]:x").at("module").at("module_id"), "life");
  // The answer repeats the case without its prefix, not the text as it was typed.
  EXPECT_EQ(harness.ask("Doctrine: pricing").at("question"), "pricing");
}

TEST(HarnessConstruction, MaxTokensIsAnIntegerFrom512To16384) {
  struct Case {
    const char* value;  // JSON text, or null for the default
    int accepted;       // 0: refused
  };
  // Both ends of the range are tested with their neighbours: 511 and 16385 are refused, 512 and
  // 16384 accepted. The type counts as well as the value, so 3200.0, "3200" and true are refused.
  // The last number does not fit in 64 bits and must be refused, not wrapped or cut.
  const Case cases[] = {{nullptr, 3200}, {"511", 0},  {"512", 512}, {"16384", 16384},
                        {"16385", 0},    {"true", 0}, {"false", 0}, {"3200.0", 0},
                        {"\"3200\"", 0}, {"-1", 0},   {"null", 0},  {"99999999999999999999999", 0}};
  for (const Case& c : cases) {
    HarnessOptions options = options_on(canon());
    Json value = c.value ? zeledge::parse_json(c.value) : Json();
    // No pointer means the default of 3200, while a pointer to a JSON null is a given value and is
    // refused. The options hold an address, so the value must still exist when the harness is
    // built.
    options.max_tokens = c.value ? &value : nullptr;
    try {
      KavHarness harness(desktop_context(""), options);
      // This line also catches a value that was wrongly accepted: the constructor then returns,
      // and the limit is compared with 0.
      EXPECT_EQ(harness.max_tokens(), c.accepted) << (c.value ? c.value : "default");
    } catch (const zeledge::InvalidValueError& e) {
      EXPECT_EQ(c.accepted, 0) << c.value;
      EXPECT_STREQ(e.what(), HARNESS_MAX_TOKENS_INVALID);
    }
  }
}

TEST(HarnessConstruction, ACurriculumThatFailsFailsTheHarness) {
  Json bad = {{"schema", "x"}};
  HarnessOptions options = options_on(canon());
  // The error must come out of the constructor, so that no harness exists with a curriculum it
  // could not check.
  options.operational_curriculum = &bad;
  try {
    KavHarness harness(desktop_context(""), options);
    FAIL() << "an invalid curriculum was accepted";
  } catch (const CurriculumError& e) {
    EXPECT_EQ(e.code(), CURRICULUM_SCHEMA_INVALID);
  }

  // A payload of its own is carried with its own digest.
  Json own = load_operational_curriculum();
  // An added key leaves the payload valid but changes its digest, so the two checks below can tell
  // this curriculum from the packaged one.
  own["owner_flags"] = "mine";
  options.operational_curriculum = &own;
  KavHarness harness(desktop_context(""), options);
  EXPECT_EQ(harness.operational_curriculum().at("sha256"), curriculum_sha256(own));
  EXPECT_EQ(harness.ask(QUESTION).at("operational_curriculum").at("sha256"), curriculum_sha256(own));

  testsupport::TempDir empty;
  // Points the packaged data at an empty folder for the rest of the scope. It must come after
  // load_operational_curriculum() above, which needs the real folder. That load succeeded in the
  // same process, so the failure expected below also shows that the harness does not fall back on
  // an earlier result.
  testsupport::ScopedEnv share(platform::SHARE_DIR_ENV, empty.path());
  try {
    // These options name no curriculum, so the constructor has to look for the packaged one.
    KavHarness none(desktop_context(""), options_on(canon()));
    FAIL() << "a harness was built without its packaged curriculum";
  } catch (const CurriculumError& e) {
    EXPECT_EQ(e.code(), CURRICULUM_UNAVAILABLE);
  }
}

TEST(Harness, TheDeterministicAnswerWithoutAModel) {
  KavHarness harness(desktop_context("urn:zeledge:member:acme"), options_on(canon()));
  EXPECT_EQ(harness.name(), "kav");
  EXPECT_EQ(
      harness.description(),
      "KAV Harness \xe2\x80\x94 owner-ratified doctrine for difficult strategic, life, legacy, crisis and mission "
      "decisions. Advisory only; it never impersonates, signs, executes or decides for you.");
  EXPECT_EQ(
      harness.capabilities().dump(),
      Json::parse(
          R"([{"question": "kav[core|strategic|life|family-legacy|crisis-security|mission-institution]: <consequential decision>",
                "returns": "ratified doctrine and a consequential judgment only after contract verification"}])")
          .dump());
  // Comparing the dumped texts fixes the order of modules and of their keys, which matters because
  // the request test takes the strategic module by its position.
  EXPECT_EQ(harness.module_catalog().dump(), Json::parse(R"([
    {"module_id": "core", "label": "Consequential decision triage", "focus": "A hard decision whose proper KAV lens is not yet known",
     "required_checks": ["stakes", "reversibility", "authority", "missing evidence"], "adapter_slot": "kav-module:core:v0", "training_status": "PROMPT_ONLY_UNTRAINED"},
    {"module_id": "strategic", "label": "Strategic crossroads", "focus": "Long-horizon business, control, capital and positioning decisions",
     "required_checks": ["telos", "second-order effects", "reversibility", "road not taken"], "adapter_slot": "kav-module:strategic:v0", "training_status": "PROMPT_ONLY_UNTRAINED"},
    {"module_id": "life", "label": "Life decision", "focus": "Consequential personal choices affecting a life and its dependants",
     "required_checks": ["values", "dependants", "potential harm", "professional boundary"], "adapter_slot": "kav-module:life:v0", "training_status": "PROMPT_ONLY_UNTRAINED"},
    {"module_id": "family-legacy", "label": "Family and legacy", "focus": "Succession and inheritance counsel grounded only in ratified doctrine",
     "required_checks": ["ratified owner words", "beneficiaries", "decision authority", "no impersonation"], "adapter_slot": "kav-module:family-legacy:v0", "training_status": "PROMPT_ONLY_UNTRAINED"},
    {"module_id": "crisis-security", "label": "Crisis and security", "focus": "Strategic crisis, defensive security and military judgment",
     "required_checks": ["mission", "threat evidence", "proportionality and lawful authority", "non-operational boundary"], "adapter_slot": "kav-module:crisis-security:v0", "training_status": "PROMPT_ONLY_UNTRAINED"},
    {"module_id": "mission-institution", "label": "Mission and institution", "focus": "Purpose, governance, succession and endurance of an institution",
     "required_checks": ["telos", "stewardship", "governance authority", "mission drift"], "adapter_slot": "kav-module:mission-institution:v0", "training_status": "PROMPT_ONLY_UNTRAINED"}])")
                                                 .dump());
  EXPECT_EQ(harness.modules(), harness.module_catalog());

  Json answer = harness.ask(QUESTION);
  // There is no "decision" key here, since no model was asked. The answer consists of doctrine and
  // metadata alone.
  EXPECT_EQ(keys(answer),
            (std::vector<std::string>{"answered", "agent", "advisory", "binding", "provenance", "question", "module",
                                      "passages", "context_capsule", "operational_curriculum", "decision_contract",
                                      "scope_boundary", "fine_tuning"}));
  EXPECT_EQ(answer.at("provenance"), Json({{"deterministic", true}}));
  // The Compass comes from the options, not from the search, and is placed ahead of the passages
  // found.
  EXPECT_EQ(answer.at("passages")[0], Json({{"ref", COMPASS_REF}, {"text", "ORDERS"}}));
  // A capsule travels as metadata on the transport, and canon() attaches none.
  EXPECT_TRUE(answer.at("context_capsule").is_null());
  const Json& carrier = harness.operational_curriculum();
  // The answer names the curriculum by its identity and digest and leaves out the payload; the
  // model request carries the whole of it. The digest is taken from the harness, so this check
  // follows the packaged data.
  EXPECT_EQ(answer.at("operational_curriculum").dump(), Json({{"schema", "kav-operational-curriculum-v0.2"},
                                                              {"version", "0.2"},
                                                              {"status", "OWNER_RATIFIED_CANDIDATE"},
                                                              {"sha256", carrier.at("sha256")},
                                                              {"doctrine_relation", "OPERATING_METHOD_NOT_CANON"}})
                                                            .dump());
  const Json& contract = answer.at("decision_contract");
  EXPECT_EQ(keys(contract), (std::vector<std::string>{"schema", "required_fields", "verifier"}));
  EXPECT_EQ(contract.at("schema"), "kav-decision-contract.v3+curriculum-v0.2");
  EXPECT_EQ(contract.at("required_fields").get<std::vector<std::string>>(),
            std::vector<std::string>(DECISION_FIELDS.begin(), DECISION_FIELDS.end()));
  // Tells a verdict that was never sought from REJECTED, which means that a model was asked and
  // its reply could not be used.
  EXPECT_EQ(contract.at("verifier"), "NOT_RUN_NO_MODEL");
  EXPECT_EQ(answer.at("scope_boundary").dump(), Json::parse(R"({
      "for": ["strategic", "life", "family-legacy", "crisis-security", "mission-institution"],
      "not_for": ["definitions", "routine operations", "copywriting", "domain-specialist work"],
      "legacy_rule": "cite ratified doctrine; never claim to be or speak with the authority of an absent owner"})")
                                                    .dump());
  // The adapter slot follows the selected module, here strategic; it is the same value as in that
  // module's catalogue entry.
  EXPECT_EQ(answer.at("fine_tuning").dump(),
            Json::parse(R"({"eligible": true, "adapter_slot": "kav-module:strategic:v0",
      "active_adapter": null, "training_status": "PROMPT_ONLY_UNTRAINED", "promotion_gate": "OWNER_RATIFIED_TRACES_ONLY",
      "holdout_policy": "FROZEN_EVAL_SET", "doctrine_policy": "EXTERNAL_VERSIONED_NOT_BAKED_INTO_WEIGHTS"})")
                .dump());

  // The Compass is not a hit, and a broken search is not a gap in the canon.
  HarnessOptions empty = options_on(Transport([](const std::string&, const Json&) { return text_item("[]"); }));
  EXPECT_EQ(refusal_why(KavHarness(desktop_context(""), empty).ask(QUESTION)),
            "no canon passage covers this \xe2\x80\x94 no canon, no counsel");
  // The outer result is well formed and only its inner text fails to parse. The search's own code
  // is passed on in the reason, so this cannot be mistaken for the refusal above, where the search
  // worked and found nothing.
  HarnessOptions broken = options_on(Transport([](const std::string&, const Json&) { return text_item("not json"); }));
  EXPECT_EQ(refusal_why(KavHarness(desktop_context(""), broken).ask(QUESTION)),
            "canon unavailable: FOUNDRY_SEARCH_JSON_INVALID");
}

class HarnessWithModel : public ::testing::Test {
 protected:
  // Each test gets a new fixture object and with it a new server, so requests and replies do not
  // carry over from one test to the next.
  testsupport::FakeModelServer model_;

  ModelProfile profile(const std::string& model_id = "house-model") const {
    return ModelProfile{model_.base_url(), model_id, "", 10.0};
  }
  // The body of the last request the model received.
  Json last_body() const {
    auto seen = model_.requests();
    EXPECT_FALSE(seen.empty());
    // A failed EXPECT does not leave the function, so the empty list must be handled before back()
    // is called.
    return seen.empty() ? Json() : zeledge::parse_json(seen.back().body);
  }
  // The content of the user message is JSON held in a string and needs a parse of its own. Index 1
  // is right because the system message comes first.
  Json last_user() const { return zeledge::parse_json(last_body().at("messages")[1].at("content").get<std::string>()); }
};

TEST_F(HarnessWithModel, TheRequestHoldsTheContractTemplateAndTheCurriculum) {
  // This is not JSON, so the answer will be rejected; the test looks at the request alone, and any
  // reply will do.
  model_.answer_with("not yet");
  // The model name contains "Nemotron", but the address is that of the fake server. A name by
  // itself must not add provider options, hence the three keys expected below.
  KavHarness harness(desktop_context(""), options_on(canon(), profile("Nemotron-Super-49B")));
  harness.ask(QUESTION);
  Json body = last_body();
  EXPECT_EQ(keys(body), (std::vector<std::string>{"model", "messages", "max_tokens"}));  // no temperature here
  EXPECT_EQ(body.at("model"), "Nemotron-Super-49B");
  EXPECT_EQ(body.at("max_tokens"), 3200);
  EXPECT_EQ(body.at("messages")[0],
            Json({{"role", "system"}, {"content", expected_file("no_capsule_curriculum.txt")}}));
  EXPECT_EQ(body.at("messages")[1].at("role"), "user");

  Json user = last_user();
  EXPECT_EQ(keys(user), (std::vector<std::string>{"case", "selected_module", "canon_passages", "context_capsule",
                                                  "allowed_citations", "required_output", "operational_curriculum"}));
  EXPECT_EQ(user.at("case"), "expand abroad?");
  // Index 1 is strategic, the second entry of the catalogue. The model sees the same public form
  // of the module as a caller of module_catalog().
  EXPECT_EQ(user.at("selected_module"), MODULES()[1].public_map());
  // Without a capsule the Compass may be cited along with the passages found. A capsule takes it
  // off this list.
  EXPECT_EQ(user.at("allowed_citations"), Json({COMPASS_REF, "CANON-7", "CANON-9"}));
  EXPECT_TRUE(user.at("context_capsule").is_null());
  EXPECT_EQ(user.at("required_output").dump(), zeledge::parse_json(expected_file("required_output.json")).dump());
  EXPECT_EQ(user.at("operational_curriculum"), harness.operational_curriculum());
  // With no capsule the harness sends its own curriculum, so the variant with neither is checked
  // by a direct call and not through a request.
  EXPECT_EQ(harness_system_message(false, false), expected_file("no_capsule_no_curriculum.txt"));
}

TEST_F(HarnessWithModel, OnlyTheHostedNemotronRootGetsProviderOptions) {
  struct Case {
    std::string base_url;
    std::string model_id;
    bool options;
  };
  const std::string root = NVIDIA_HOSTED_BASE_URL;
  // Two conditions must hold together: the address equals the hosted root, with closing slashes
  // ignored, and the model name contains "nemotron" in any letter case. The third row fails on the
  // name; the last two fail on the address, one of them with only part of the root.
  const Case cases[] = {{root, "nvidia/llama-3.3-nemotron-super-49b-v1", true},
                        {root + "//", "NEMOTRON", true},
                        {root, "meta/llama-3.1-70b-instruct", false},
                        {"https://integrate.api.nvidia.com", "nemotron", false},
                        {"https://models.example/v1", "nemotron", false}};
  for (const Case& c : cases) {
    ProviderOptions p = provider_options(ModelProfile{c.base_url, c.model_id, "", 10.0});
    EXPECT_EQ(p.temperature.has_value(), c.options) << c.base_url << " " << c.model_id;
    // Temperature and the extra body go together: a profile gets both or neither.
    EXPECT_EQ(p.extra_body != nullptr, c.options);
  }

  // The same call, with the hosted root pointed at the fake: the body
  // carries the options, for this call only.
  model_.answer_with("not yet");
  HarnessOptions options = options_on(canon(), profile("Llama-3.3-Nemotron-Super"));
  // The added slash must not matter in the comparison with the profile's address. The override
  // belongs to these options, so other harnesses keep the real root.
  options.hosted_nemotron_root = model_.base_url() + "/";
  Json limit = 512;
  options.max_tokens = &limit;
  KavHarness harness(desktop_context(""), options);
  harness.ask(QUESTION);
  Json body = last_body();
  EXPECT_EQ(body.at("temperature"), 0.2);
  EXPECT_EQ(body.at("chat_template_kwargs"), Json({{"enable_thinking", false}}));
  EXPECT_EQ(body.at("max_tokens"), 512);
}

TEST_F(HarnessWithModel, OnlyADecisionThatPassesTheContractIsShown) {
  KavHarness harness(desktop_context(""), options_on(canon(), profile()));

  Json extra = valid_decision();
  // A top-level field that the contract does not know causes no violation and is not removed. The
  // decision shown must equal the reply as it was sent.
  extra["owner_note"] = "kept as sent";
  // The reply sits in a code fence with an upper-case language tag, and the harness must take it
  // off before parsing.
  model_.answer_with("```JSON\n" + extra.dump(2) + "\n```");
  Json passed = harness.ask(QUESTION);
  EXPECT_EQ(passed.at("decision_contract").at("verifier"), "PASSED") << passed.dump();
  EXPECT_FALSE(passed.at("decision_contract").contains("violations"));
  EXPECT_EQ(passed.at("decision"), extra);
  EXPECT_EQ(keys(passed).back(), "decision");
  // The model is named as the source only when its decision passed and is shown. The rejected
  // cases below go back to "deterministic", since nothing in those answers comes from the model.
  EXPECT_EQ(passed.at("provenance"), Json({{"base_url", model_.base_url()}, {"model_id", "house-model"}}));

  Json foreign = valid_decision();
  // One of the two refs is genuine. A single ref from outside the supplied set is enough to lose
  // the whole decision, and it is not repaired by dropping that ref.
  foreign["citations"] = Json({"CANON-7", "NOT-A-REF"});
  model_.answer_with(foreign.dump());
  Json rejected = harness.ask(QUESTION);
  EXPECT_EQ(rejected.at("decision_contract").at("verifier"), "REJECTED");
  EXPECT_EQ(rejected.at("decision_contract").at("violations"), Json({"citations must be supplied canon refs"}));
  EXPECT_FALSE(rejected.contains("decision"));
  EXPECT_EQ(rejected.at("provenance"), Json({{"deterministic", true}}));

  Json listed = valid_decision();
  // A list where the contract expects a word is reported as a reply that could not be used, with
  // TypeError, and not as an ordinary contract violation.
  listed["status"] = Json({"GO"});
  struct Case {
    std::function<void()> reply;
    std::string violation;
  };
  // The reasons end in the names of error types, which are part of the expected text. Prose gives
  // JSONDecodeError, and a JSON list in place of an object gives ValueError. The long reply is
  // blanks followed by "{}", which would parse, so its size alone is what refuses it. An HTTP 500
  // counts as a failure of the profile.
  const Case cases[] = {
      {[&] { model_.answer_with("I would expand, carefully."); }, "model answer unavailable: JSONDecodeError"},
      {[&] { model_.answer_with(listed.dump()); }, "model answer unavailable: TypeError"},
      {[&] { model_.answer_with("[1, 2]"); }, "model answer unavailable: ValueError"},
      {[&] { model_.answer_with(std::string(MAX_MODEL_REPLY_BYTES + 1, ' ') + "{}"); },
       "model answer unavailable: ValueError"},
      {[&] { model_.reply_raw(500, "{}"); }, "model answer unavailable: ModelProfileError"},
  };
  for (const Case& c : cases) {
    // The reply is set just before the question, because the fake server is shared by all the
    // cases.
    c.reply();
    Json answer = harness.ask(QUESTION);
    EXPECT_EQ(answer.at("decision_contract").at("verifier"), "REJECTED") << c.violation;
    // The list must hold this one entry: when the reply cannot be read, no missing fields are
    // reported on top of it.
    EXPECT_EQ(answer.at("decision_contract").at("violations"), Json({c.violation}));
    EXPECT_EQ(answer.at("provenance"), Json({{"deterministic", true}}));
    EXPECT_FALSE(answer.contains("decision"));
  }
}

TEST(HarnessStoppedModel, AnEndpointThatIsGoneIsOneViolation) {
  std::string gone;
  {
    testsupport::FakeModelServer model;
    // The address is real but nobody answers there once the block ends. Building the harness with
    // it must still work; the failure belongs to ask() and is reported in the answer, not thrown.
    gone = model.base_url();
  }
  KavHarness harness(desktop_context(""), options_on(canon(), ModelProfile{gone, "house-model", "", 5.0}));
  Json answer = harness.ask(QUESTION);
  EXPECT_EQ(answer.at("decision_contract").at("verifier"), "REJECTED");
  EXPECT_EQ(answer.at("decision_contract").at("violations"), Json({"model answer unavailable: ModelProfileError"}));
}

std::string capsule_text(const std::string& curriculum, const std::string& advisory = "true",
                         const std::string& canon_write = "false") {
  // The three arguments are pasted in as raw JSON text, so a test can pass a wrong type, such as 1
  // for a boolean. The request binding holds values that are easily changed by reading and
  // writing: 5e-324 is the smallest positive double, 1e15 is written as 1000000000000000.0 by
  // Python, and the note has letters and quotes outside ASCII. The open analogue is the source of
  // the episode citation expected further down.
  return R"({"schema": "kav-context-capsule-v1", "artifact_kind": "KAV_CONTEXT_CAPSULE", "artifact_sha256": "@SHA@",
  "request_binding": {"decision_question": "Širiti se u inozemstvo?", "scale": 1e15, "precise": 1234567890123456.7,
                      "tiny": 5e-324, "note": "čćđšž ČĆĐŠŽ — “quoted”"},
  "doctrine_anchors": [{"ref": "CANON-7", "text": "Independence before margin.", "version": "v3"},
                       {"ref": "CANON-9", "text": "Grow with partners you trust."}],
  "resolved_supporting_precedents": [], "resolved_counterprecedents": [],
  "open_analogues": [{"case_id": "ACME-2", "episode_context": {"summary": "pending"},
                      "episode_ref": {"sha256": "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"}}],
  "failures": [], "road_not_taken": [], "doctrine_collisions": [],
  "operational_curriculum": )" +
         curriculum + R"(, "advisory_only": )" + advisory + R"(, "canon_write": )" + canon_write + "}";
}

class HarnessOverCapsule : public HarnessWithModel {
 protected:
  // The transport is given a path inside this folder. As a member of the fixture the folder lasts
  // for the whole test, longer than the harness that over() returns.
  testsupport::TempDir dir_;
  // Here the capsule replaces the search as the source of passages. Passing false for with_model
  // leaves the profile out, which is enough for tests of refusals that come before a model is
  // needed.
  KavHarness over(const std::string& text, bool with_model = true) {
    return KavHarness(desktop_context(""),
                      options_on(file_context_capsule_transport(testsupport::write_capsule(dir_.path(), text)),
                                 with_model ? std::optional<ModelProfile>(profile()) : std::nullopt));
  }
};

TEST_F(HarnessOverCapsule, ANullCarrierTurnsTheCurriculumOff) {
  KavHarness harness = over(capsule_text("null"));
  Json decision = valid_decision(false);
  model_.answer_with(decision.dump());
  // The module prefix is cut off before the question is compared with the one in the capsule, so
  // the capsule still fits.
  std::string question = std::string("kav[strategic]: ") + CAPSULE_QUESTION;
  Json answer = harness.ask(question);
  const Json& contract = answer.at("decision_contract");
  EXPECT_EQ(contract.at("schema"), "kav-decision-contract.v3");
  EXPECT_EQ(contract.at("required_fields").get<std::vector<std::string>>(),
            std::vector<std::string>(BASE_DECISION_FIELDS.begin(), BASE_DECISION_FIELDS.end()));
  EXPECT_EQ(contract.at("required_fields").size(), 20u);
  EXPECT_EQ(contract.at("verifier"), "PASSED") << answer.dump();
  // The harness has a curriculum of its own, but the null in the capsule wins. It does not fall
  // back on the packaged one.
  EXPECT_TRUE(answer.at("operational_curriculum").is_null());
  // Sixteen significant digits and a fraction must survive the way from the file to the answer
  // unrounded.
  EXPECT_EQ(answer.at("context_capsule").at("request_binding").at("precise"), 1234567890123456.7);
  EXPECT_EQ(answer.at("passages")[0].at("ref"), "CANON-7");  // a capsule brings no Compass

  Json body = last_body();
  EXPECT_EQ(body.at("messages")[0].at("content"), expected_file("capsule_no_curriculum.txt"));
  Json user = last_user();
  // In the request the curriculum key is left out altogether, whereas the answer keeps it as null.
  // The required output drops operational_artifacts accordingly, so the model is not asked for a
  // field that the contract in force does not list.
  EXPECT_EQ(keys(user), (std::vector<std::string>{"case", "selected_module", "canon_passages", "context_capsule",
                                                  "allowed_citations", "required_output"}));
  EXPECT_FALSE(user.at("required_output").contains("operational_artifacts"));
  EXPECT_EQ(user.at("context_capsule"), answer.at("context_capsule"));
  // After the two anchors comes the analogue, cited as "episode:", its case id and the first
  // twelve digits of its digest: fedcba9876543210... becomes fedcba987654.
  EXPECT_EQ(user.at("allowed_citations"), Json({"CANON-7", "CANON-9", "episode:ACME-2:fedcba987654"}));

  // The Compass is not among the allowed citations of a capsule answer.
  decision["citations"] = Json({"CANON-7", COMPASS_REF});
  model_.answer_with(decision.dump());
  EXPECT_EQ(harness.ask(question).at("decision_contract").at("violations"),
            Json({"citations must be supplied canon refs"}));

  // The module is the right one and only the question differs. The capsule's refusal reaches the
  // caller as a canon that is unavailable, and the model's waiting reply is not used.
  EXPECT_EQ(refusal_why(harness.ask("kav[strategic]: Another question?")),
            "canon unavailable: KAV_CONTEXT_CAPSULE_PURPOSE_MISMATCH");
}

TEST_F(HarnessOverCapsule, ACarriedCurriculumReplacesTheHarnessOwn) {
  Json own = load_operational_curriculum();
  // The extra key gives this curriculum another digest than the packaged one, which is how the
  // test sees which of the two was used.
  own["owner_flags"] = "compiled into the capsule";
  Json carrier = curriculum_envelope(own);
  KavHarness harness = over(capsule_text(carrier.dump()));
  model_.answer_with(valid_decision().dump());
  Json answer = harness.ask(std::string("kav[strategic]:") + CAPSULE_QUESTION);
  EXPECT_EQ(answer.at("decision_contract").at("schema"), "kav-decision-contract.v3+curriculum-v0.2");
  EXPECT_EQ(answer.at("decision_contract").at("verifier"), "PASSED") << answer.dump();
  // The digest in the answer is the capsule's. The next check makes sure that the two differ, as
  // this one would prove nothing if they were equal.
  EXPECT_EQ(answer.at("operational_curriculum").at("sha256"), carrier.at("sha256"));
  EXPECT_NE(carrier.at("sha256"), harness.operational_curriculum().at("sha256"));
  EXPECT_EQ(last_body().at("messages")[0].at("content"), expected_file("capsule_curriculum.txt"));
  // The model gets the complete carrier with its payload, as it stands in the capsule, while the
  // answer shows only its identity.
  EXPECT_EQ(last_user().at("operational_curriculum"), carrier);
}

TEST_F(HarnessOverCapsule, TheBoundaryAndTheCarriedCurriculumAreCheckedBeforeUse) {
  const std::string boundary = "context capsule violates advisory or Canon-write boundary";
  // advisory_only must be the JSON value true and canon_write must not be true. The second line
  // passes the number 1, which may count as true in other places but is refused here.
  EXPECT_EQ(refusal_why(over(capsule_text("null", "false"), false).ask(CAPSULE_QUESTION)), boundary);
  EXPECT_EQ(refusal_why(over(capsule_text("null", "1"), false).ask(CAPSULE_QUESTION)), boundary);
  EXPECT_EQ(refusal_why(over(capsule_text("null", "true", "true"), false).ask(CAPSULE_QUESTION)), boundary);

  // A capsule search whose attached metadata carries a broken carrier.
  Json carrier = curriculum_envelope();
  Json tampered = carrier;
  // This edit also makes the payload differ from its digest, yet the code expected below is the
  // one for identity. So the identity is checked before the digest, and swapping the two checks
  // would change the reason.
  tampered["payload"]["version"] = "0.3";
  struct Case {
    Json carried;
    std::string why;
  };
  // The first carrier has a payload and no digest, so its form is already wrong. The third has
  // both and gets past the checks of form and identity, to fail on the digest. Each case thus
  // stops at a different check.
  const Case cases[] = {
      {{{"payload", carrier.at("payload")}},
       "context capsule curriculum invalid: KAV_OPERATIONAL_CURRICULUM_CARRIER_INVALID"},
      {tampered, "context capsule curriculum invalid: KAV_OPERATIONAL_CURRICULUM_IDENTITY_INVALID"},
      {{{"payload", carrier.at("payload")}, {"sha256", std::string(64, '0')}},
       "context capsule curriculum invalid: KAV_OPERATIONAL_CURRICULUM_SHA256_MISMATCH"},
  };
  for (const Case& c : cases) {
    // The passages are good and come from the plain search; only the metadata attached to the
    // transport is bad. Going around the capsule file shows that the harness checks the carrier
    // itself and does not leave that to the file's reader.
    CanonTransport search(canon());
    search.context_capsule = std::make_shared<const Json>(
        Json({{"advisory_only", true}, {"canon_write", false}, {"operational_curriculum", c.carried}}));
    // A broken carrier refuses the whole answer. The harness has a valid curriculum of its own,
    // but must not quietly use it in place of the one that was carried.
    EXPECT_EQ(refusal_why(KavHarness(desktop_context(""), options_on(search)).ask(QUESTION)), c.why);
  }
}

}  // namespace
}  // namespace kavzeledge
