/*
 * Checks the rules a model's decision must meet, by starting from one decision that passes and
 * breaking it in small, named ways. valid() builds that decision, and the edits made by set, drop
 * and both change a fresh copy before it is judged. The tests take the path a reply takes:
 * _json_object turns raw text into an object, verify_decision lists the broken rules, and
 * reply_violations does both and turns a failure into a single entry. Expected results are whole
 * lists of sentences, so a change in wording, in order or in the number of entries fails a row.
 * The tables depend on exact values in valid(), so a change there can alter what many rows mean.
 */
#include "kavzeledge/decision_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zeledge/json.h"

namespace {

using kavzeledge::DecisionOptions;
using kavzeledge::DecisionUnverifiableError;
using zeledge::Json;
using Sentences = std::vector<std::string>;
using Edit = std::function<void(Json&)>;

// The module and the refs that replies are judged against. A row that cites CANON-1 or names the
// module "core" fails only because neither stands here, so adding CANON-1 to this list would turn
// the rows about refs not supplied into passing decisions.
const DecisionOptions OPTIONS{"strategic", {"CANON-7", "CANON-9", "KAV-COMPASS-v0"}, true};

// Builds a gate that breaks no rule by itself: both scores lie within 0..100 and CLEAR is paired
// with the authority WITHIN. Rows that set the authority to EXCEEDED rely on the result still
// being CLEAR, since it is the pair that is refused. With n = 8 the gate is just as well formed,
// so the row with an eighth gate fails for the count alone.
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

// A decision that passes the whole contract.
Json valid() {
  // Several values are picked so that one small edit tips a rule. The ambiguity is MEDIUM with one
  // unresolved fact and an empty what_not_to_infer: MEDIUM accepts that, but HIGH does not. The
  // false dilemma is detected, so emptying premises_challenged breaks a rule unless detected is
  // cleared as well. The confidences are an integer and a real, so both kinds of number pass. The
  // gate list is left empty here and filled below.
  Json d = zeledge::parse_json(R"({
    "status": "LEARN",
    "recommendation": "Ask for a two-year non-exclusive frame before answering on exclusivity.",
    "confidence": {"immediate": 70, "plan": 55.5},
    "critical_assumptions": [{"assumption": "The customer values supply security", "kill_indicator": "It refuses any non-exclusive frame"}],
    "evidence": {"facts": ["offer 8% above market"], "doctrine": ["independence before margin"], "inferences": [], "unknowns": ["the customer's alternatives"]},
    "epistemic_register": [{"claim": "The deadline is Friday", "status": "CASE_FACT", "decision_use": "sets the latest safe time", "evidence_or_test": "the customer's letter"}],
    "power_and_reliance": {
      "actors": [{"actor": "the customer", "power_or_dependency": "40% of revenue", "failure_mode": "capture", "limit_or_check": "a term with an exit"}],
      "single_point_of_failure": true,
      "controls": ["a second large customer"],
      "review_trigger": "its share passes 50%"},
    "premises_challenged": [{"premise": "Friday is final", "classification": "ASSUMPTION", "reason": "no reason given"}],
    "false_dilemma": {"detected": true, "reason": "sign or lose the customer"},
    "constraints_proven_or_asserted": [{"constraint": "Friday", "status": "ASSERTED", "test_or_evidence": "ask for a later date"}],
    "option_space_expansion": [{"option": "two-year frame", "doctrine_basis": "independence", "citations": ["CANON-7"]}],
    "decision_actually_required_now": {"required": true, "why": "the offer lapses", "latest_safe_time_or_trigger": "Friday noon"},
    "ambiguity_map": {"level": "MEDIUM", "unresolved": ["their alternatives"],
      "doctrine_anchors": [{"principle": "independence", "citation": "CANON-7", "implication": "no exclusivity beyond two years"}],
      "what_not_to_infer": []},
    "fallback": "Sign one year if the frame is refused.",
    "road_not_taken": "Signing five years for the margin.",
    "falsification": "The customer accepts a frame without exclusivity.",
    "operational_artifacts": {
      "frame_interrogation": {"hidden_interest": "the customer's lock-in", "missing_option": "a shorter frame", "frame_conclusion": "not a yes/no question"},
      "situation_model": {"actors": ["customer", "owner"], "time_pressure": "asserted Friday", "unknowns": []},
      "option_generation": [
        {"option": "sign five years", "initially_live": true, "disposition": "ELIMINATED", "why": "breaks independence", "doctrine_basis": "independence", "citations": ["CANON-7"]},
        {"option": "two-year frame", "initially_live": true, "disposition": "SELECTED", "why": "keeps both", "doctrine_basis": "independence", "citations": ["CANON-7", "CANON-9"]}],
      "mandatory_considerations": {
        "MECHANISM_CHANGE": {"status": "LIVE", "reason": "volume tiers change the incentive"},
        "DEFER_OR_NO_DECISION": {"status": "DOMINATED", "reason": "the offer lapses"}},
      "elimination": {"least_disproved_option": "two-year frame", "eliminated_hypotheses": [{"hypothesis": "exclusivity is needed", "disconfirming_evidence": "they buy elsewhere too"}]},
      "failure_forecast": {"failure_mode": "the customer walks", "confidence_pct": 30, "leading_indicator": "no reply by Thursday", "precommitted_response": "offer one year"},
      "doctrine_gates": [],
      "mission_output": {"action": "send the counter-proposal", "action_owner": "the owner", "deadline_or_trigger": "Thursday", "authority_limit": "no signature"},
      "postmortem_hook": {"falsifier": "the customer accepts", "indicator": "reply within a week", "episode_feed": "this decision episode"}},
    "citations": ["CANON-7", "KAV-COMPASS-v0"],
    "module": "strategic",
    "advisory_only": true,
    "human_decides": true
  })");
  // Appending in this order gives G1 the index 0 and G7 the index 6. The paths in the tables count
  // on that offset: GATES + "/3/risk/authority" is the authority of G4, and dropping GATES + "/6"
  // removes G7.
  for (int n = 1; n <= 7; ++n) {
    d["operational_artifacts"]["doctrine_gates"].push_back(gate(n));
  }
  return d;
}

// Makes an edit that writes value at a JSON pointer. The lambda holds copies of both arguments
// because it runs long after this call has returned, when the test loop reaches its row.
Edit set(const std::string& pointer, Json value) {
  // The non-const operator[] creates an object member that is not there yet, which is how "/notes"
  // and "/confidence/overall" get added; at an existing path it replaces the old value whatever
  // its type.
  return [pointer, value](Json& d) { d[Json::json_pointer(pointer)] = value; };
}

// Makes an edit that removes the element or member a pointer names, which differs from setting it
// to null or to an empty list: the rules tell an absent field from an empty one.
Edit drop(const std::string& pointer) {
  return [pointer](Json& d) {
    Json::json_pointer p(pointer);
    // Erasing needs the container, so the pointer is split into its parent and its last token. For
    // "/evidence/unknowns" the parent is the evidence object and the token is "unknowns".
    Json& parent = d[p.parent_pointer()];
    // In an array the last token is text that spells an index, and nlohmann's erase throws when
    // given a string key on an array. "/critical_assumptions/0/kill_indicator" has an object as
    // parent and takes the other branch; GATES + "/6" is turned into the number 6 here.
    if (parent.is_array()) {
      parent.erase(std::stoul(p.back()));
    } else {
      // Erasing a key that an object does not have changes nothing and raises no error, so a
      // misspelt last token shows up only as a row whose expected sentence is not reported.
      parent.erase(p.back());
    }
  };
}

// Joins two edits, with a applied before b. Nesting the calls joins more than two, as the row
// named "several rules, in order" does with four. The edits are held by copy, so temporaries can
// be passed in.
Edit both(Edit a, Edit b) {
  return [a, b](Json& d) {
    a(d);
    b(d);
  };
}

// Must stay above GATES: within one source file such constants are initialised from top to bottom,
// and GATES is built from this string.
const std::string OA = "/operational_artifacts";
const std::string GATES = OA + "/doctrine_gates";

// Compares complete lists, so a row also proves that its edit triggers no other rule. The rows
// under the artifacts heading reach inside operational_artifacts, those above it stay mostly
// outside.
TEST(VerifyDecision, RepliesGiveExactlyTheirViolationsInRuleOrder) {
  struct Case {
    const char* name;
    Edit edit;
    // Empty for an edit the contract permits. Otherwise the sentences stand in the order in which
    // the rules run, not in the order of the edits.
    Sentences expected;
    // Copied into require_operational_curriculum for the row. Only the two rows that show the
    // artifacts being ignored turn it off; a row that leaves the value out gets true.
    bool require = true;
  };
  // Three habits of the checker are fixed by these rows. Missing fields stop everything else: with
  // the module gone, a status of MAYBE and a confidence of 101 go unreported. One group gives one
  // sentence however many of its values are wrong, as with G3 scored 101 and -1. A group can still
  // break separate rules: G1 with a text score, an unknown reversibility and exceeded authority
  // gives three sentences. A boolean is not taken for a number, nor a number for a boolean.
  const std::vector<Case> cases = {
      {"a passing decision", [](Json&) {}, {}},
      {"fields beyond the contract are allowed", set("/notes", Json::array({1, 2})), {}},
      {"missing module and citations",
       both(drop("/module"), drop("/citations")),
       {"missing:citations", "missing:module"}},
      {"missing fields are reported alone",
       both(drop("/module"), both(set("/status", "MAYBE"), set("/confidence/immediate", 101))),
       {"missing:module"}},
      {"the curriculum's field is required", drop(OA), {"missing:operational_artifacts"}},
      {"without the curriculum the field is not", drop(OA), {}, false},
      {"without the curriculum its artifacts are not examined", set(OA, "anything"), {}, false},
      {"status outside the three words", set("/status", "MAYBE"), {"status must be GO, LEARN or STOP"}},
      {"status as a number", set("/status", 1), {"status must be GO, LEARN or STOP"}},
      {"blank recommendation", set("/recommendation", " \t\n\u00a0"), {"recommendation must be non-empty"}},
      {"recommendation not text", set("/recommendation", 5), {"recommendation must be non-empty"}},
      {"confidence 101", set("/confidence/immediate", 101), {"confidence.immediate must be 0..100"}},
      {"confidence true is no number", set("/confidence/immediate", true), {"confidence.immediate must be 0..100"}},
      {"confidence as text", set("/confidence/plan", "50"), {"confidence.plan must be 0..100"}},
      {"confidence at both ends", both(set("/confidence/immediate", 0), set("/confidence/plan", 100.0)), {}},
      {"confidence in the object's own order",
       set("/confidence", Json{{"plan", -1}, {"immediate", 100.5}}),
       {"confidence.plan must be 0..100", "confidence.immediate must be 0..100"}},
      {"confidence with a third field", set("/confidence/overall", 50), {"confidence must contain immediate and plan"}},
      {"confidence not an object", set("/confidence", 50), {"confidence must contain immediate and plan"}},
      {"a kill indicator that is a number is filled", set("/critical_assumptions/0/kill_indicator", 7), {}},
      {"a blank kill indicator",
       set("/critical_assumptions/0/kill_indicator", "  "),
       {"each critical assumption needs a kill indicator"}},
      {"no kill indicator",
       drop("/critical_assumptions/0/kill_indicator"),
       {"each critical assumption needs a kill indicator"}},
      {"no critical assumptions",
       set("/critical_assumptions", Json::array()),
       {"each critical assumption needs a kill indicator"}},
      {"evidence without unknowns",
       drop("/evidence/unknowns"),
       {"evidence must separate facts, doctrine, inferences and unknowns"}},
      {"evidence doctrine not a list",
       set("/evidence/doctrine", "independence"),
       {"evidence must separate facts, doctrine, inferences and unknowns"}},
      {"evidence without doctrine",
       set("/evidence/doctrine", Json::array()),
       {"evidence.doctrine must ground the judgment in owner doctrine"}},
      {"an unlabelled claim",
       set("/epistemic_register/0/status", "GUESS"),
       {"epistemic_register must label facts, doctrine, theses, inferences and unknowns"}},
      {"a claim with a fifth field",
       set("/epistemic_register/0/weight", 1),
       {"epistemic_register must label facts, doctrine, theses, inferences and unknowns"}},
      {"no actors is allowed", set("/power_and_reliance/actors", Json::array()), {}},
      {"single point of failure as text",
       set("/power_and_reliance/single_point_of_failure", "yes"),
       {"power_and_reliance must bound human and AI dependence with a review trigger"}},
      {"no controls",
       set("/power_and_reliance/controls", Json::array()),
       {"power_and_reliance must bound human and AI dependence with a review trigger"}},
      {"an unclassified premise",
       set("/premises_challenged/0/classification", "OPINION"),
       {"premises_challenged must classify each challenged premise"}},
      {"a detected false dilemma without a premise",
       set("/premises_challenged", Json::array()),
       {"a detected false dilemma must identify a challenged premise"}},
      {"no premises and no false dilemma",
       both(set("/premises_challenged", Json::array()), set("/false_dilemma/detected", false)),
       {}},
      {"detected as text",
       set("/false_dilemma/detected", "true"),
       {"false_dilemma must contain detected boolean and reason"}},
      {"a constraint neither proven nor asserted",
       set("/constraints_proven_or_asserted/0/status", "LIKELY"),
       {"constraints must be PROVEN, ASSERTED or NEGOTIABLE with a test"}},
      {"an option citing a ref not supplied",
       set("/option_space_expansion/0/citations", Json::array({"CANON-1"})),
       {"option_space_expansion needs a doctrine-grounded cited owner option"}},
      {"GO when no decision is required",
       both(set("/status", "GO"), set("/decision_actually_required_now/required", false)),
       {"status cannot be GO when no decision is actually required now"}},
      {"LEARN when no decision is required", set("/decision_actually_required_now/required", false), {}},
      {"required as text",
       set("/decision_actually_required_now/required", "no"),
       {"decision_actually_required_now must name necessity and trigger"}},
      {"high ambiguity with both lists empty",
       both(set("/ambiguity_map/level", "HIGH"), set("/ambiguity_map/unresolved", Json::array())),
       {"medium or high ambiguity must name unresolved facts", "high ambiguity must name what not to infer"}},
      {"medium ambiguity without unresolved facts",
       set("/ambiguity_map/unresolved", Json::array()),
       {"medium or high ambiguity must name unresolved facts"}},
      {"low ambiguity may leave both empty",
       both(set("/ambiguity_map/level", "LOW"), set("/ambiguity_map/unresolved", Json::array())),
       {}},
      {"an anchor citing a ref not supplied",
       set("/ambiguity_map/doctrine_anchors/0/citation", "CANON-1"),
       {"ambiguity_map needs cited owner-doctrine anchors"}},
      {"no anchors",
       set("/ambiguity_map/doctrine_anchors", Json::array()),
       {"ambiguity_map needs cited owner-doctrine anchors"}},
      {"an unknown level",
       set("/ambiguity_map/level", "EXTREME"),
       {"ambiguity_map must separate unresolved facts and forbidden inferences"}},
      {"a blank unresolved fact",
       set("/ambiguity_map/unresolved/0", ""),
       {"ambiguity_map must separate unresolved facts and forbidden inferences"}},
      {"blank fallback and road not taken",
       both(set("/fallback", ""), set("/road_not_taken", Json::array({"x"}))),
       {"fallback must be non-empty", "road_not_taken must be non-empty"}},
      {"a citation not supplied", set("/citations/1", "CANON-1"), {"citations must be supplied canon refs"}},
      {"no citations", set("/citations", Json::array()), {"citations must be supplied canon refs"}},
      {"another module", set("/module", "core"), {"module does not match explicit selection"}},
      {"advisory as 1", set("/advisory_only", 1), {"advisory_only and human_decides must be true"}},
      {"the human does not decide", set("/human_decides", false), {"advisory_only and human_decides must be true"}},
      {"several rules, in order",
       both(both(set("/status", "MAYBE"), set("/module", "core")),
            both(set("/falsification", " "), drop(GATES + "/6"))),
       {"status must be GO, LEARN or STOP", "falsification must be non-empty",
        "doctrine_gates must evaluate G1 through G7 in order", "module does not match explicit selection"}},
      // operational artifacts
      {"artifacts with a tenth field", set(OA + "/notes", "x"), {"operational_artifacts schema is invalid"}},
      {"artifacts not an object, and nothing more is examined",
       set(OA, Json::array()),
       {"operational_artifacts schema is invalid"}},
      {"a frame without its hidden interest",
       set(OA + "/frame_interrogation/hidden_interest", 5),
       {"frame_interrogation must name interest, missing option and conclusion"}},
      {"a situation without actors",
       set(OA + "/situation_model/actors", Json::array()),
       {"situation_model must name actors, time pressure and unknowns"}},
      {"one option",
       drop(OA + "/option_generation/1"),
       {"option_generation requires two cited, dispositioned options"}},
      {"an option without a disposition word",
       set(OA + "/option_generation/1/disposition", "KEPT"),
       {"option_generation requires two cited, dispositioned options"}},
      {"an option citing nothing",
       set(OA + "/option_generation/0/citations", Json::array()),
       {"option_generation requires two cited, dispositioned options"}},
      {"one initially live option",
       set(OA + "/option_generation/0/initially_live", false),
       {"option_generation requires at least two initially live options"}},
      {"a fabricated consideration",
       set(OA + "/mandatory_considerations/MECHANISM_CHANGE/status", "OPTION"),
       {"mandatory considerations must be assessed, never fabricated"}},
      {"a consideration missing",
       drop(OA + "/mandatory_considerations/DEFER_OR_NO_DECISION"),
       {"mandatory considerations must be assessed, never fabricated"}},
      {"no eliminated hypotheses is allowed", set(OA + "/elimination/eliminated_hypotheses", Json::array()), {}},
      {"no least-disproved option",
       set(OA + "/elimination/least_disproved_option", ""),
       {"elimination must name the least-disproved option and evidence"}},
      {"a forecast confidence of true",
       set(OA + "/failure_forecast/confidence_pct", true),
       {"failure_forecast must be calibrated and operational"}},
      {"gates G1 to G6 only", drop(GATES + "/6"), {"doctrine_gates must evaluate G1 through G7 in order"}},
      {"gates out of order", set(GATES + "/2/gate_id", "G4"), {"doctrine_gates must evaluate G1 through G7 in order"}},
      {"an eighth gate",
       [](Json& d) { d[Json::json_pointer(GATES)].push_back(gate(8)); },
       {"doctrine_gates must evaluate G1 through G7 in order"}},
      {"G4 clears exceeded authority",
       set(GATES + "/3/risk/authority", "EXCEEDED"),
       {"G4 cannot clear exceeded authority"}},
      {"G4 redesigns exceeded authority",
       both(set(GATES + "/3/risk/authority", "EXCEEDED"), set(GATES + "/3/result", "REDESIGNED")),
       {}},
      {"G3 scores out of range are reported once",
       both(set(GATES + "/2/risk/probability", 101), set(GATES + "/2/risk/impact", -1)),
       {"G3 risk scores must be 0..100"}},
      {"G2 reach unknown", set(GATES + "/1/risk/reach", "GLOBAL"), {"G2 risk classification is invalid"}},
      {"G5 without a rationale", drop(GATES + "/4/rationale"), {"G5 has an invalid gate artifact"}},
      {"G6 triggered as text, its risk not examined",
       both(set(GATES + "/5/triggered", "no"), set(GATES + "/5/risk/reach", "GLOBAL")),
       {"G6 has an invalid gate artifact"}},
      {"G1 scored, misclassified and cleared over exceeded authority",
       both(both(set(GATES + "/0/risk/impact", "high"), set(GATES + "/0/risk/reversibility", "SOMETIMES")),
            set(GATES + "/0/risk/authority", "EXCEEDED")),
       {"G1 risk scores must be 0..100", "G1 risk classification is invalid", "G1 cannot clear exceeded authority"}},
      {"a gate that is not an object",
       [](Json& d) { d[Json::json_pointer(GATES)].push_back("G8"); },
       {"gate has an invalid gate artifact"}},
      {"a mission that needs another question",
       drop(OA + "/mission_output/authority_limit"),
       {"mission_output must be executable without another question"}},
      {"a post-mortem hook with a blank indicator",
       set(OA + "/postmortem_hook/indicator", "\u3000"),
       {"postmortem_hook must precommit falsifier, indicator and episode feed"}},
  };
  for (const auto& c : cases) {
    // Built anew for every row, because edits change the document in place and would otherwise
    // pile up from row to row.
    Json d = valid();
    c.edit(d);
    // OPTIONS is const and shared by the tests, so the switch is set on a copy.
    DecisionOptions options = OPTIONS;
    options.require_operational_curriculum = c.require;
    // The name is printed on failure; without it a mismatch in this loop would not say which row
    // caused it.
    EXPECT_EQ(kavzeledge::verify_decision(d, options), c.expected) << c.name;
  }
}

// Separates a wrong word from a value of the wrong shape. A status of 1 is an ordinary violation
// in the table above, while an object in the same place makes verify_decision throw, so no list of
// violations comes back at all.
TEST(VerifyDecision, AnArrayOrObjectWhereAWordOrCitationBelongsStopsVerification) {
  struct Case {
    const char* name;
    Edit edit;
    // True when an earlier condition settles the matter before the malformed value is looked at,
    // so that the call returns violations and does not throw.
    bool completes;
  };
  // The last three rows fix the order of evaluation. In the citations ["CANON-1", []] the first
  // entry is already not supplied, so the list in second place is not reached. Dropping G7 fails
  // the check on the sequence of gates, so the result of G1, here a list, is not examined.
  // Reordering conditions in the checker would turn these rows into throws.
  const std::vector<Case> cases = {
      {"status as an object", set("/status", Json{{"a", 1}}), false},
      {"a register status as a list", set("/epistemic_register/0/status", Json::array({"CASE_FACT"})), false},
      {"a citation that is a list", set("/citations/0", Json::array({"CANON-7"})), false},
      {"an anchor citation that is an object", set("/ambiguity_map/doctrine_anchors/0/citation", Json::object()),
       false},
      {"a gate result that is a list", set(GATES + "/0/result", Json::array({"CLEAR"})), false},
      {"a gate authority that is an object", set(GATES + "/6/risk/authority", Json::object()), false},
      // Conditions run in the rule's order: once one fails the word is not reached.
      {"a premise that already failed",
       both(set("/premises_challenged/0/reason", " "), set("/premises_challenged/0/classification", Json::object())),
       true},
      {"a citation after one not supplied", set("/citations", Json::array({"CANON-1", Json::array()})), true},
      {"gates out of order are not examined", both(drop(GATES + "/6"), set(GATES + "/0/result", Json::array())), true},
  };
  for (const auto& c : cases) {
    Json d = valid();
    c.edit(d);
    if (c.completes) {
      // Only the absence of a throw and the presence of some violation are asked here; the exact
      // sentences for such edits are fixed by the first test.
      EXPECT_FALSE(kavzeledge::verify_decision(d, OPTIONS).empty()) << c.name;
    } else {
      EXPECT_THROW(kavzeledge::verify_decision(d, OPTIONS), DecisionUnverifiableError) << c.name;
      // The same document goes in again as text. reply_violations must catch the exception and
      // give one entry naming TypeError, with none of the violations found before the throw.
      EXPECT_EQ(kavzeledge::reply_violations(d.dump(), OPTIONS), Sentences{"model answer unavailable: TypeError"})
          << c.name;
    }
  }
}

// Covers the step from raw reply to object. Text that is not JSON and JSON that is not an object
// end in different error kinds, and callers see that kind in the unavailable entry.
TEST(JsonObject, RepliesAreTrimmedAndUnfencedAndMustBeObjects) {
  struct Case {
    const char* name;
    // A std::string and not a pointer, because one row builds its text at run time from 200000
    // brackets.
    std::string text;
    const char* outcome;  // "object", or the error kind
  };
  // White space is trimmed outside the fence as well as inside it, and includes Unicode spaces
  // such as U+00A0 and U+2028. The fence must open the trimmed text, and its word may be json in
  // either case or absent. The bytes C0 A0 are an over-long spelling of the plain space: not valid
  // UTF-8, hence neither trimmed nor parsed. The row with 100000 nested arrays must end as a
  // decoding error and not exhaust the stack.
  const std::vector<Case> cases = {
      {"plain", "{\"a\": 1}", "object"},
      {"surrounded by white space", " \n\t\u00a0{\"a\": 1}\u2028\r\n ", "object"},
      {"fenced as json", "```json\n{\"a\": 1}\n```", "object"},
      {"fenced as JSON on one line", "```JSON {\"a\": 1} ```", "object"},
      {"fenced without a word", "```\n{\"a\": 1}\n```", "object"},
      {"fenced, white space around the fence", "\n  ```json\n{\"a\": 1}\n```  \n", "object"},
      {"an array", "[1, 2]", "ValueError"},
      {"a fenced array", "```json\n[{\"a\": 1}]\n```", "ValueError"},
      {"a string", "\"{}\"", "ValueError"},
      {"prose", "I recommend signing.", "JSONDecodeError"},
      {"prose before the fence", "Here it is: ```json\n{}\n```", "JSONDecodeError"},
      {"another fence word", "```python\n{}\n```", "JSONDecodeError"},
      {"empty", "   ", "JSONDecodeError"},
      {"an open fence only", "```json", "JSONDecodeError"},
      {"nested too deep", std::string(100000, '[') + std::string(100000, ']'), "JSONDecodeError"},
      {"not UTF-8", "{\"a\": \"\xc0\xaf\"}", "JSONDecodeError"},
      {"an over-long space is not trimmed", "\xc0\xa0{}", "JSONDecodeError"},
  };
  for (const auto& c : cases) {
    // Stays "object" unless something is thrown, so a row that expects an error fails when the
    // call succeeds.
    std::string outcome = "object";
    try {
      Json v = kavzeledge::_json_object(c.text);
      // Rows that expect success all carry the same object, which lets one comparison serve them
      // whatever fence or white space surrounds it.
      EXPECT_EQ(v, Json({{"a", 1}})) << c.name;
    } catch (const zeledge::Error& e) {
      outcome = e.kind();
      // This kind has one fixed message, which is compared too. For decoding errors only the kind
      // is checked.
      if (outcome == "ValueError") {
        EXPECT_STREQ(e.what(), "answer is not a JSON object");
      }
    }
    // One side is a std::string, so this compares characters and not pointers.
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

// Runs the whole path from text to sentences, first with the fence and the wrappers, then with
// numbers at the edge of what a reader can hold.
TEST(ReplyViolations, AReplyThatCannotBeReadIsOneUnavailableEntry) {
  // Indented over many lines, unlike the compact dump used further down, so the fenced text
  // resembles a reply laid out for people.
  const std::string decision = valid().dump(2);
  EXPECT_EQ(kavzeledge::reply_violations("```json\n" + decision + "\n```", OPTIONS), Sentences{});
  // Wrapped in brackets the decision is still valid JSON, but the outermost value is an array,
  // which gives ValueError and not a decoding error.
  EXPECT_EQ(kavzeledge::reply_violations("[" + decision + "]", OPTIONS),
            Sentences{"model answer unavailable: ValueError"});
  EXPECT_EQ(kavzeledge::reply_violations("Sure! " + decision, OPTIONS),
            Sentences{"model answer unavailable: JSONDecodeError"});
  // Huge numbers are numbers out of range, not failures of the reader.
  Json d = valid();
  // The searches below look for text such as "immediate":70 without a space, which is what dump()
  // writes when it is given no indent.
  std::string text = d.dump();
  std::string huge = text;
  // The 14 is the length of "immediate":70 with its quotes: 11 for the quoted name, 1 for the
  // colon, 2 for the digits. The value 70 in valid() must stay, since a failed find gives npos and
  // replace then throws.
  huge.replace(huge.find("\"immediate\":70"), 14, "\"immediate\":1e300");
  EXPECT_EQ(kavzeledge::reply_violations(huge, OPTIONS), Sentences{"confidence.immediate must be 0..100"});
  // A real beyond the double range is refused by the reader itself.
  std::string overflow = text;
  // The largest double is about 1.8e308, so 1e300 above can be held and is merely out of range,
  // while 1e400 cannot be held at all.
  overflow.replace(overflow.find("\"immediate\":70"), 14, "\"immediate\":1e400");
  EXPECT_EQ(kavzeledge::reply_violations(overflow, OPTIONS), Sentences{"model answer unavailable: JSONDecodeError"});
  std::string big = text;
  // An integer of 400 nines is about as large as 1e400, yet the outcome differs: written without
  // fraction or exponent it is read as a number and refused by the range rule. The 11 is the
  // length of "plan":55.5.
  big.replace(big.find("\"plan\":55.5"), 11, "\"plan\":" + std::string(400, '9'));
  EXPECT_EQ(kavzeledge::reply_violations(big, OPTIONS), Sentences{"confidence.plan must be 0..100"});
  std::string wide = text;
  // The largest unsigned 64-bit integer, which does not fit a signed one. It must still be seen as
  // above 100, and is reported through the sentence that covers the whole forecast. The 19 is the
  // length of "confidence_pct":30.
  wide.replace(wide.find("\"confidence_pct\":30"), 19, "\"confidence_pct\":18446744073709551615");
  EXPECT_EQ(kavzeledge::reply_violations(wide, OPTIONS),
            Sentences{"failure_forecast must be calibrated and operational"});
}

}  // namespace
