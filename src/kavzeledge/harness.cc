/*
 * Answers a decision question with cited passages and, when a model profile is set, a model's
 * judgment that has passed the decision contract. KavHarness::ask picks a module from the
 * question's prefix, fetches passages through the transport, settles which curriculum applies, and
 * assembles the answer map. With a model it also sends the system text and a JSON user message,
 * then has the reply verified against the same refs it offered as citations. A decision is
 * attached only when verification finds no violation; otherwise the answer carries the violations.
 * The helpers above the class methods build the prompt texts, templates and option values that ask
 * combines.
 */
#include "kavzeledge/harness.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <set>
#include <stdexcept>
#include <utility>

#include "kavzeledge/decision_contract.h"
#include "kavzeledge/operational_curriculum.h"
#include "kavzeledge/words.h"
#include "zeledge/text.h"

namespace kavzeledge {

using zeledge::Json;

namespace {

// Ends with a space because harness_system_message appends the next part directly.
constexpr const char* SYSTEM_OPENING = "You are KAV Harness on the owner's ZELedge. Read the KAV Compass first. ";

// Left out of the system message when a capsule carries a null curriculum. It also ends with a
// space, as PARTNER_OPENING follows it directly.
constexpr const char* SYSTEM_CURRICULUM =
    "Then follow the supplied versioned Operational Curriculum as an operating method, never as Canon and never as "
    "hidden chain-of-thought. Return only its observable artifacts. Interrogate the frame, build the VIS situation "
    "model, generate at least two initially live doctrine-shaped options, then use Occam to simplify and ACH to "
    "eliminate. Explicitly assess mechanism change and defer/no-decision as LIVE, DOMINATED or INAPPLICABLE; never "
    "fabricate them as options merely to fill the contract. Evaluate all seven doctrine gates with risk based on "
    "probability, impact, reversibility, reach and authority. A failed gate requires redesign from option "
    "generation, not an automatic STOP. Seal an executable mission output and post-mortem hook. ";

// Has no trailing space: each part after it is appended with a space in front.
constexpr const char* PARTNER_OPENING =
    "You are an apprentice and judgment partner: you propose; the legitimate human or institution decides.";

constexpr const char* PARTNER_CAPSULE =
    "With a Context Capsule, keep RESOLVED precedents apart from OPEN_ANALOGUES, never treat a pending outcome as "
    "proof, name doctrine collisions instead of averaging them, and accept NO_QUALIFYING_COUNTERPRECEDENT rather "
    "than invent opposition.";

// Sent with each system message, in this order, with or without a capsule or curriculum. The rules
// name keys of the user message, required_output and allowed_citations, so renaming those keys in
// ask means changing this text too.
constexpr const char* PARTNER_RULES[] = {
    "KAV is reserved for difficult strategic, life, family-legacy, crisis-security and mission-institution "
    "decisions, not definitions, routine work, copywriting or domain-specialist tasks; the module is a lens, never "
    "an authority.",
    "Before choosing among the supplied options, challenge the frame: separate facts from assumptions and imposed "
    "framing, test whether scarcity, deadlines, exclusivity and authority constraints are proven or negotiable, and "
    "ask whether a decision is actually required now; never accept a false dilemma because the case offers A/B/C, "
    "and generate at least one additional option from the owner's cited doctrine.",
    "In ambiguity, use the supplied owner doctrine as the anchor instead of averaged generic management advice, "
    "keeping unresolved facts and forbidden inferences explicit.",
    "Label every material claim as case fact, owner doctrine, owner thesis, inference or unknown; an owner thesis "
    "may guide direction but is never evidence that it is true.",
    "Map human and AI power, dependence and single points of failure, and bound them with scope, time, independent "
    "checks and revocation.",
    "Never invent an owner position the passages do not support. For family legacy, cite the ratified doctrine but "
    "never impersonate the owner or claim what the owner would have decided. For life, legal, medical, military or "
    "security matters, stay strategic, non-operational and inside lawful human authority, naming where a qualified "
    "human is required.",
    "Return ONLY one JSON object matching required_output. Separate facts, doctrine, inferences and unknowns. Keep "
    "company continuity, mission continuity and heirs' freedom to choose distinct. Every critical assumption needs a "
    "kill indicator. Copy citation strings exactly from allowed_citations; use no other citation form. You advise; "
    "the human decides. Never claim to sign, execute, message, purchase, command or change doctrine.",
};

// These lists are reported to the caller in the answer; nothing here tests a question against
// them.
constexpr const char* SCOPE_FOR[] = {"strategic", "life", "family-legacy", "crisis-security", "mission-institution"};
constexpr const char* SCOPE_NOT_FOR[] = {"definitions", "routine operations", "copywriting", "domain-specialist work"};
constexpr const char* LEGACY_RULE =
    "cite ratified doctrine; never claim to be or speak with the authority of an absent owner";

// A placeholder for the output template. The refs that may really be cited are listed apart, in
// allowed_citations.
constexpr const char* SUPPLIED_REF = "supplied ref only";

// The adapter slot is derived from the id, so "core" gives "kav-module:core:v0". Changing an id
// therefore changes its slot as well. The training status keeps the default of HarnessModule.
HarnessModule make_module(const char* id, const char* label, const char* focus, std::vector<std::string> checks) {
  HarnessModule m;
  m.module_id = id;
  m.label = label;
  m.focus = focus;
  m.required_checks = std::move(checks);
  m.adapter_slot = std::string("kav-module:") + id + ":v0";
  return m;
}

// Wraps one sample entry in a list to show the model the shape of its elements. A braced list of
// pairs that each start with a string becomes a JSON object on the way in, so callers can write
// the entry as plain pairs.
Json one_of(Json item) {
  return Json::array({std::move(item)});
}

bool is_blank(std::string_view text) {
  return zeledge::strip_space(text).empty();
}

// Only the text is lowered, so the prefix must be given in lower case: "KAV[" matches "kav[", but
// a prefix "KAV[" would match nothing.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The cast matters because tolower is undefined for negative values, which bytes of non-ASCII
    // text can have where char is signed.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
      return false;
    }
  }
  return true;
}

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') {
    url.remove_suffix(1);
  }
  return std::string(url);
}

// The values describe what the model must fill in: a type name, a range, or the permitted words
// split by "|". They are not defaults. required_output adds this block only when a curriculum is
// in force.
Json operational_artifacts_template() {
  Json a = Json::object();
  a["frame_interrogation"] = {
      {"hidden_interest", "string"}, {"missing_option", "string"}, {"frame_conclusion", "string"}};
  a["situation_model"] = {
      {"actors", Json::array({"string"})}, {"time_pressure", "string"}, {"unknowns", Json::array({"string"})}};
  a["option_generation"] = one_of({{"option", "string"},
                                   {"initially_live", "boolean"},
                                   {"disposition", "SELECTED | RETAINED | ELIMINATED | INAPPLICABLE"},
                                   {"why", "string"},
                                   {"doctrine_basis", "string"},
                                   {"citations", Json::array({SUPPLIED_REF})}});
  // One shape serves both considerations, and each key gets its own copy of it.
  Json consideration = {{"status", "LIVE | DOMINATED | INAPPLICABLE"}, {"reason", "string"}};
  a["mandatory_considerations"] = {{"MECHANISM_CHANGE", consideration}, {"DEFER_OR_NO_DECISION", consideration}};
  a["elimination"] = {
      {"least_disproved_option", "string"},
      {"eliminated_hypotheses", one_of({{"hypothesis", "string"}, {"disconfirming_evidence", "string"}})}};
  a["failure_forecast"] = {{"failure_mode", "string"},
                           {"confidence_pct", "0..100"},
                           {"leading_indicator", "string"},
                           {"precommitted_response", "string"}};
  // A single sample entry stands for the whole list; the text in gate_id tells the model to give
  // one entry for each gate from G1 to G7.
  a["doctrine_gates"] = one_of({{"gate_id", "G1 through G7 in order"},
                                {"triggered", "boolean"},
                                {"result", "CLEAR | REDESIGNED | BLOCKED"},
                                {"risk",
                                 {{"probability", "0..100"},
                                  {"impact", "0..100"},
                                  {"reversibility", "REVERSIBLE | MIXED | IRREVERSIBLE"},
                                  {"reach", "LOCAL | MULTI_PARTY | SYSTEMIC"},
                                  {"authority", "WITHIN | UNCLEAR | EXCEEDED"}}},
                                {"rationale", "string"}});
  a["mission_output"] = {{"action", "string"},
                         {"action_owner", "string"},
                         {"deadline_or_trigger", "string"},
                         {"authority_limit", "string"}};
  a["postmortem_hook"] = {{"falsifier", "string"}, {"indicator", "string"}, {"episode_feed", "string"}};
  return a;
}

// Gives the caller the identity and hash of the curriculum without its body; the model receives
// the full carrier. The carrier must hold these keys, because reading a missing key from a const
// Json is undefined. ask passes either the carrier built in the constructor or one that
// verify_curriculum_carrier accepted.
Json curriculum_summary(const Json& carrier) {
  const Json& payload = carrier["payload"];
  Json out = Json::object();
  out["schema"] = payload["schema"];
  out["version"] = payload["version"];
  out["status"] = payload["status"];
  out["sha256"] = carrier["sha256"];
  out["doctrine_relation"] = payload["doctrine_relation"];
  return out;
}

Json scope_boundary() {
  Json out = Json::object();
  out["for"] = Json::array();
  for (const char* s : SCOPE_FOR) {
    out["for"].push_back(s);
  }
  out["not_for"] = Json::array();
  for (const char* s : SCOPE_NOT_FOR) {
    out["not_for"].push_back(s);
  }
  out["legacy_rule"] = LEGACY_RULE;
  return out;
}

// Descriptive data for the answer only: the slot and training status come from the module, the
// rest is fixed, and the null active_adapter says that no adapter is in use.
Json fine_tuning(const HarnessModule& module) {
  Json out = Json::object();
  out["eligible"] = true;
  out["adapter_slot"] = module.adapter_slot;
  out["active_adapter"] = nullptr;
  out["training_status"] = module.training_status;
  out["promotion_gate"] = "OWNER_RATIFIED_TRACES_ONLY";
  out["holdout_policy"] = "FROZEN_EVAL_SET";
  out["doctrine_policy"] = "EXTERNAL_VERSIONED_NOT_BAKED_INTO_WEIGHTS";
  return out;
}

// A null pointer means the option was not given and selects the default. A given value must be an
// integer within both limits, ends included; anything else throws instead of being clamped, so a
// wrong setting shows up when the harness is built.
int checked_max_tokens(const Json* value) {
  if (value == nullptr) {
    return HARNESS_MAX_TOKENS;
  }
  // is_number_integer() is false for booleans and reals.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= static_cast<std::uint64_t>(HARNESS_TOKEN_CEILING) &&
      value->get<std::uint64_t>() >= static_cast<std::uint64_t>(HARNESS_MIN_TOKENS)) {
    return static_cast<int>(value->get<std::uint64_t>());
  }
  if (value->is_number_integer() && !value->is_number_unsigned() && value->get<std::int64_t>() >= HARNESS_MIN_TOKENS &&
      value->get<std::int64_t>() <= HARNESS_TOKEN_CEILING) {
    return static_cast<int>(value->get<std::int64_t>());
  }
  throw zeledge::InvalidValueError(HARNESS_MAX_TOKENS_INVALID);
}

// Builds the list of valid ids that ends the unknown-module refusal, such as "core, strategic,
// life", so a new module appears there without further change.
std::string module_ids() {
  std::string out;
  for (const HarnessModule& m : MODULES()) {
    out += (out.empty() ? "" : ", ") + m.module_id;
  }
  return out;
}

}  // namespace

// The same map serves the catalog, the answer and the model's user message, so a field added here
// shows up in all three.
Json HarnessModule::public_map() const {
  Json out = Json::object();
  out["module_id"] = module_id;
  out["label"] = label;
  out["focus"] = focus;
  out["required_checks"] = required_checks;
  out["adapter_slot"] = adapter_slot;
  out["training_status"] = training_status;
  return out;
}

const std::vector<HarnessModule>& MODULES() {
  // Built once on first use and never changed afterwards, so the pointers given out by
  // module_by_id stay valid while the program runs.
  static const std::vector<HarnessModule> modules = {
      make_module("core", "Consequential decision triage", "A hard decision whose proper KAV lens is not yet known",
                  {"stakes", "reversibility", "authority", "missing evidence"}),
      make_module("strategic", "Strategic crossroads",
                  "Long-horizon business, control, capital and positioning decisions",
                  {"telos", "second-order effects", "reversibility", "road not taken"}),
      make_module("life", "Life decision", "Consequential personal choices affecting a life and its dependants",
                  {"values", "dependants", "potential harm", "professional boundary"}),
      make_module("family-legacy", "Family and legacy",
                  "Succession and inheritance counsel grounded only in ratified doctrine",
                  {"ratified owner words", "beneficiaries", "decision authority", "no impersonation"}),
      make_module("crisis-security", "Crisis and security",
                  "Strategic crisis, defensive security and military judgment",
                  {"mission", "threat evidence", "proportionality and lawful authority", "non-operational boundary"}),
      make_module("mission-institution", "Mission and institution",
                  "Purpose, governance, succession and endurance of an institution",
                  {"telos", "stewardship", "governance authority", "mission drift"}),
  };
  return modules;
}

// The match is exact and case-sensitive; select_module lowers the id beforehand. Null means there
// is no such module, and ask turns that into a refusal.
const HarnessModule* module_by_id(std::string_view id) {
  for (const HarnessModule& m : MODULES()) {
    if (m.module_id == id) {
      return &m;
    }
  }
  return nullptr;
}

// Splits a question into a module id and the case itself. "kav[Life] : move abroad" has its "]" at
// 8 and its ":" at 10, giving the module "life" and the case "move abroad". The id is not checked
// against the known modules here; ask does that.
HarnessSelection select_module(std::string_view question) {
  std::string_view text = zeledge::strip_space(question);
  HarnessSelection out;
  if (starts_with_ignoring_case(text, "kav[")) {
    std::size_t close = text.find(']', 4);
    std::size_t colon = std::string_view::npos;
    // The id starts at position 4, so a "]" found at 4 means empty brackets, and "kav[]: x" is
    // malformed.
    if (close != std::string_view::npos && close > 4) {
      std::size_t at = close + 1;
      while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
      }
      if (at < text.size() && text[at] == ':') {
        colon = at;
      }
    }
    // A question that opens with "kav[" but lacks the "]" or the ":" after it does not fall back
    // to core. "kav[life] move abroad" is refused, so a mistyped prefix is not judged under the
    // wrong module.
    if (colon == std::string_view::npos) {
      out.malformed = true;
      return out;
    }
    // Brackets holding only spaces get this far and give an empty id, which module_by_id does not
    // find.
    out.module = lower_utf8(zeledge::strip_space(text.substr(4, close - 4)));
    out.decision_case = std::string(zeledge::strip_space(text.substr(colon + 1)));
    return out;
  }
  out.module = "core";
  // The "doctrine:" prefix selects no module of its own; it is cut off and the rest goes to core.
  // The first ":" is the one in the prefix, so later colons stay in the case.
  if (starts_with_ignoring_case(text, "doctrine:")) {
    text.remove_prefix(text.find(':') + 1);
  }
  out.decision_case = std::string(zeledge::strip_space(text));
  return out;
}

// Special settings need both conditions: the profile points at the hosted root and its model id
// contains "nemotron" in any letter case. The same model behind another address, or another model
// at that root, gets the untouched defaults.
ProviderOptions provider_options(const ModelProfile& profile, std::string_view hosted_root) {
  ProviderOptions out;
  if (without_trailing_slashes(profile.base_url) != without_trailing_slashes(hosted_root) ||
      lower_utf8(profile.model_id).find("nemotron") == std::string::npos) {
    return out;
  }
  out.temperature = NEMOTRON_TEMPERATURE;
  Json extra = Json::object();
  extra["chat_template_kwargs"] = {{"enable_thinking", false}};
  out.extra_body = std::make_shared<const Json>(std::move(extra));
  return out;
}

// The order is opening, curriculum if used, partner role, capsule text if used, then the rules.
// Both flags must agree with what ask puts in the user message, or the text would speak of
// material that is not there.
std::string harness_system_message(bool with_capsule, bool with_curriculum) {
  std::string out = SYSTEM_OPENING;
  if (with_curriculum) {
    out += SYSTEM_CURRICULUM;
  }
  out += PARTNER_OPENING;
  if (with_capsule) {
    out += std::string(" ") + PARTNER_CAPSULE;
  }
  for (const char* rule : PARTNER_RULES) {
    out += std::string(" ") + rule;
  }
  return out;
}

// Builds the template that shows the model the fields and permitted values of its reply. It only
// instructs: the reply itself is judged by verify_decision, so a field changed here has to be
// changed in the contract too.
Json required_output(const std::string& module_id, bool with_curriculum) {
  Json r = Json::object();
  r["status"] = "GO | LEARN | STOP";
  r["recommendation"] = "string";
  r["confidence"] = {{"immediate", "0..100"}, {"plan", "0..100"}};
  r["critical_assumptions"] = one_of({{"assumption", "string"}, {"kill_indicator", "string"}});
  r["evidence"] = {{"facts", Json::array()},
                   {"doctrine", Json::array()},
                   {"inferences", Json::array()},
                   {"unknowns", Json::array()}};
  r["epistemic_register"] = one_of({{"claim", "material claim"},
                                    {"status", "CASE_FACT | OWNER_DOCTRINE | OWNER_THESIS | INFERENCE | UNKNOWN"},
                                    {"evidence_or_test", "supplied evidence, citation or next test"},
                                    {"decision_use", "how this claim may and may not affect the decision"}});
  r["power_and_reliance"] = {{"actors", one_of({{"actor", "human, AI, firm, institution or regulator"},
                                                {"power_or_dependency", "what can be controlled or blocked"},
                                                {"failure_mode", "betrayal, capture, error, outage or drift"},
                                                {"limit_or_check", "scope, time, evidence, review or revocation"}})},
                             {"single_point_of_failure", "boolean"},
                             {"controls", Json::array({"independent check or architectural limit"})},
                             {"review_trigger", "observable trigger for a new review"}};
  r["premises_challenged"] =
      one_of({{"premise", "string"}, {"classification", "FACT | ASSUMPTION | IMPOSED_FRAME"}, {"reason", "string"}});
  r["false_dilemma"] = {{"detected", "boolean"}, {"reason", "string"}};
  r["constraints_proven_or_asserted"] =
      one_of({{"constraint", "string"}, {"status", "PROVEN | ASSERTED | NEGOTIABLE"}, {"test_or_evidence", "string"}});
  r["option_space_expansion"] = one_of({{"option", "owner-doctrine option not limited to the supplied menu"},
                                        {"doctrine_basis", "string"},
                                        {"citations", Json::array({SUPPLIED_REF})}});
  r["decision_actually_required_now"] = {
      {"required", "boolean"}, {"why", "string"}, {"latest_safe_time_or_trigger", "string"}};
  r["ambiguity_map"] = {
      {"level", "LOW | MEDIUM | HIGH"},
      {"unresolved", Json::array({"string"})},
      {"doctrine_anchors", one_of({{"principle", "string"}, {"citation", SUPPLIED_REF}, {"implication", "string"}})},
      {"what_not_to_infer", Json::array({"string"})}};
  r["fallback"] = "string";
  r["road_not_taken"] = "string";
  r["falsification"] = "string";
  r["citations"] = Json::array({SUPPLIED_REF});
  // Unlike the descriptions above, these three are literal values: the id of the selected module
  // and two fixed flags.
  r["module"] = module_id;
  r["advisory_only"] = true;
  r["human_decides"] = true;
  if (with_curriculum) {
    r["operational_artifacts"] = operational_artifacts_template();
  }
  return r;
}

KavHarness::KavHarness(AgentContext context, HarnessOptions options)
    : KavAdvisor(std::move(context), std::move(options.profile)),
      transport_(std::move(options.transport)),
      search_tool_(std::move(options.search_tool)),
      top_k_(options.top_k),
      max_tokens_(checked_max_tokens(options.max_tokens)),
      hosted_nemotron_root_(std::move(options.hosted_nemotron_root)) {
  // ask calls the transport without testing it again, so a harness must not come into being
  // without one.
  if (!transport_) {
    throw std::invalid_argument("the harness needs a canon transport");
  }
  // The envelope is made once and shared as const; ask reads it on each call unless a capsule
  // brings its own curriculum.
  carrier_ = std::make_shared<const Json>(options.operational_curriculum != nullptr
                                              ? curriculum_envelope(*options.operational_curriculum)
                                              : curriculum_envelope());
  // A compass passed in replaces the loaded one even when it is empty; ask then adds no Compass
  // passage.
  compass_ = options.compass ? std::move(*options.compass) : load_compass();
}

const Json& KavHarness::operational_curriculum() const {
  return *carrier_;
}

Json KavHarness::capabilities() const {
  Json out = Json::array();
  out.push_back({{"question",
                  "kav[core|strategic|life|family-legacy|crisis-security|mission-institution]: <consequential "
                  "decision>"},
                 {"returns", "ratified doctrine and a consequential judgment only after contract verification"}});
  return out;
}

Json KavHarness::module_catalog() const {
  Json out = Json::array();
  for (const HarnessModule& m : MODULES()) {
    out.push_back(m.public_map());
  }
  return out;
}

Json KavHarness::modules() const {
  return module_catalog();
}

// Returns the list of violations, and an empty list means the decision passed. The decision
// parameter is filled before verification, so it may hold a rejected reply; the caller may use it
// only when the list is empty.
std::vector<std::string> KavHarness::model_decision(const ModelProfile& profile, const std::string& system,
                                                    const std::string& user, const std::string& module_id,
                                                    const Json& passages, bool with_curriculum, Json& decision) const {
  // A failed model call is reported as a single violation carrying just the kind of error. ask can
  // then treat an outage and a broken contract alike, and the error's own text stays out of the
  // answer.
  auto unavailable = [](const char* kind) {
    return std::vector<std::string>{std::string(MODEL_ANSWER_UNAVAILABLE) + kind};
  };
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", system}});
  messages.push_back({{"role", "user"}, {"content", user}});
  ProviderOptions provider = provider_options(profile, hosted_nemotron_root_);
  CompletionOptions options;
  options.max_tokens = max_tokens_;
  options.temperature = provider.temperature;
  // This is a bare pointer into provider, which has to stay alive until complete returns.
  options.extra_body = provider.extra_body.get();
  std::string reply;
  try {
    reply = profile.complete(messages, options);
  } catch (const ModelProfileError& e) {
    return unavailable(e.kind());
  } catch (const std::exception&) {
    return unavailable(zeledge::kinds::RUNTIME);
  }
  // The size is checked before parsing, so an oversized reply costs no parsing work.
  if (reply.size() > MAX_MODEL_REPLY_BYTES) {
    return unavailable(zeledge::kinds::VALUE);
  }
  DecisionOptions contract;
  contract.module = module_id;
  // Only refs of passages sent in this call count as citations, including the Compass when ask
  // added it.
  for (const Json& p : passages) {
    contract.allowed_citations.insert(p["ref"].get<std::string>());
  }
  contract.require_operational_curriculum = with_curriculum;
  try {
    decision = _json_object(reply);
    return verify_decision(decision, contract);
  } catch (const zeledge::Error& e) {
    return unavailable(e.kind());
  }
}

// Refusals for an empty question, an unknown module or an empty case come first, so no search is
// made for them. Once passages are found, the capsule and curriculum are checked, the answer map
// is built, and only then is the model asked. The second argument is ignored.
Json KavHarness::ask(const std::string& question, const Json&) {
  if (is_blank(question)) {
    return _refuse(EMPTY_QUESTION);
  }
  HarnessSelection selection = select_module(question);
  const HarnessModule* module = selection.malformed ? nullptr : module_by_id(selection.module);
  if (module == nullptr) {
    return _refuse(UNKNOWN_MODULE + module_ids());
  }
  // Reached by input such as "kav[life]:", where the module is known but nothing follows the
  // colon.
  if (selection.decision_case.empty()) {
    return _refuse(EMPTY_DECISION_CASE);
  }

  Json passages;
  try {
    Json arguments = Json::object();
    arguments["query"] = selection.decision_case;
    arguments["k"] = top_k_;
    passages = _passages(transport_(search_tool_, arguments));
  } catch (const std::exception& e) {
    // Only failures that is_canon_failure recognises become a refusal; others go on to the caller,
    // so a programming error is not reported as missing canon.
    if (!is_canon_failure(e)) {
      throw;
    }
    return _refuse(CANON_UNAVAILABLE + std::string(e.what()));
  }
  // This test must stay ahead of the Compass insertion below; otherwise the Compass alone would
  // make an empty search look like a result.
  if (passages.empty()) {
    return _refuse(NO_CANON);
  }

  // A capsule is compiled context: it brings no Compass of its own.
  const std::shared_ptr<const Json>& capsule = transport_.context_capsule;
  if (!compass_.empty() && !capsule) {
    // Placed first because the system message tells the model to read it first. As a passage it
    // also becomes citable under its ref.
    passages.insert(passages.begin(), Json{{"ref", COMPASS_REF}, {"text", compass_}});
  }
  if (capsule) {
    const Json& meta = *capsule;
    // Both flags must be present and be real booleans: a missing key, a 1 or the text "true" is
    // refused. The contains tests come first because a const lookup of a missing key is undefined.
    if (!meta.is_object() || !meta.contains("advisory_only") || meta["advisory_only"] != true ||
        !meta.contains("canon_write") || meta["canon_write"] != false) {
      return _refuse(CAPSULE_BOUNDARY);
    }
  }

  const Json* carrier = carrier_.get();
  // Three cases: without the key the harness's own curriculum applies, an explicit null switches
  // the curriculum off, and a carried one replaces the harness's own after it has been verified.
  if (capsule && capsule->contains("operational_curriculum")) {
    const Json& carried = (*capsule)["operational_curriculum"];
    if (carried.is_null()) {
      carrier = nullptr;
    } else {
      try {
        verify_curriculum_carrier(carried, CURRICULUM_CARRIER_INVALID);
      } catch (const zeledge::InvalidValueError& e) {
        return _refuse(CAPSULE_CURRICULUM_INVALID + std::string(e.what()));
      }
      // Points into the capsule held by the transport and is not a copy, so the capsule must stay
      // unchanged until the answer is built.
      carrier = &carried;
    }
  }
  const bool with_curriculum = carrier != nullptr;
  // Holding the shared pointer keeps this profile alive for the whole call.
  std::shared_ptr<const ModelProfile> model = profile();

  Json contract = Json::object();
  // Schema, required fields, system text, output template and verification all follow the one
  // with_curriculum flag, so they cannot disagree about the curriculum.
  contract["schema"] = with_curriculum ? CONTRACT_SCHEMA_WITH_CURRICULUM : CONTRACT_SCHEMA;
  contract["required_fields"] = Json::array();
  if (with_curriculum) {
    for (const char* f : DECISION_FIELDS) {
      contract["required_fields"].push_back(f);
    }
  } else {
    for (const char* f : BASE_DECISION_FIELDS) {
      contract["required_fields"].push_back(f);
    }
  }
  // Without a model the not-run state is final. With one, the awaiting state is overwritten below
  // by either passed or rejected.
  contract["verifier"] = model ? VERIFIER_AWAITING : VERIFIER_NOT_RUN;

  Json answer = Json::object();
  answer["question"] = selection.decision_case;
  answer["module"] = module->public_map();
  answer["passages"] = passages;
  answer["context_capsule"] = capsule ? *capsule : Json(nullptr);
  answer["operational_curriculum"] = with_curriculum ? curriculum_summary(*carrier) : Json(nullptr);
  answer["decision_contract"] = contract;
  answer["scope_boundary"] = scope_boundary();
  answer["fine_tuning"] = fine_tuning(*module);
  // Without a model the passages, contract and module data are still returned, just with no
  // decision.
  if (!model) {
    return _advise(answer);
  }

  Json user = Json::object();
  user["case"] = selection.decision_case;
  user["selected_module"] = module->public_map();
  user["canon_passages"] = passages;
  user["context_capsule"] = answer["context_capsule"];
  // Lists the same refs that model_decision later accepts, so the model is told exactly which
  // citations can pass.
  user["allowed_citations"] = Json::array();
  for (const Json& p : passages) {
    user["allowed_citations"].push_back(p["ref"]);
  }
  user["required_output"] = required_output(module->module_id, with_curriculum);
  if (with_curriculum) {
    user["operational_curriculum"] = *carrier;
  }

  Json decision;
  std::vector<std::string> violations =
      model_decision(*model, harness_system_message(static_cast<bool>(capsule), with_curriculum), text_form(user),
                     module->module_id, passages, with_curriculum, decision);
  // The rejected reply itself is left out; the caller gets the passages and the reasons, never an
  // unverified decision.
  if (!violations.empty()) {
    answer["decision_contract"]["verifier"] = VERIFIER_REJECTED;
    answer["decision_contract"]["violations"] = violations;
    return _advise(answer);
  }
  answer["decision_contract"]["verifier"] = VERIFIER_PASSED;
  answer["decision"] = std::move(decision);
  // Provenance is attached only here, as this is the one path where the answer contains model
  // output.
  Json provenance = model->provenance();
  return _advise(answer, &provenance);
}

}  // namespace kavzeledge
