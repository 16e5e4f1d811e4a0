/*
 * Turns a model's reply into a list of rule violations. The text is trimmed, unwrapped from its
 * fence and parsed, then the rules run one after another over the parsed object, appending
 * sentences to one shared vector, so call order is report order. Small predicates test the shape
 * of one value and the check functions turn failures into sentences. A shape test has to pass
 * before the fields behind it are read, because reading an absent key of a const JSON object is
 * undefined. An array or object in a word or citation field leaves by exception instead, which
 * discards the sentences gathered so far.
 */
#include "kavzeledge/decision_contract.h"

#include <initializer_list>
#include <nlohmann/json.hpp>

namespace kavzeledge {
namespace {

using zeledge::Json;
using Fields = std::initializer_list<const char*>;
using Words = std::initializer_list<std::string_view>;

// ---- text -------------------------------------------------------------------

// White space as the model's text may carry it: the Unicode White_Space
// characters and the four information separators U+001C..U+001F.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  // The caller guarantees i < text.size(); the bounds test below covers only the bytes after the
  // first.
  auto c = static_cast<unsigned char>(text[i]);
  // The high bits of the lead byte give the length: 0xE2 & 0xF0 is 0xE0, so 3 bytes. A
  // continuation byte such as 0x80 matches no pattern and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > text.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
      return 0;
    }
  }
  return n;
}

// Needs the non-zero n that sequence_length gave for the same i. The lead byte keeps its low bits
// and each later byte adds six: E2 80 83 gives 0x2, then 0x80, then 0x2003, which is_space
// accepts.
char32_t code_point(std::string_view text, std::size_t i, std::size_t n) {
  auto c = static_cast<unsigned char>(text[i]);
  char32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  return cp;
}

// Length of the white-space character at text[i], or 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t i) {
  std::size_t n = sequence_length(text, i);
  if (n == 0) {
    return 0;
  }
  char32_t cp = code_point(text, i, n);
  // The bytes C0 A0 decode to 0x20, which needs one byte and not two, so they are not taken for a
  // space.
  std::size_t shortest = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  return shortest == n && is_space(cp) ? n : 0;  // an over-long form is no character
}

// Stops at the first character that is not white space, and also at a malformed byte, which
// therefore stays in the text. The result is a view into the caller's buffer and must not outlive
// it.
std::string_view trim_front(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = space_at(text, i);
    if (n == 0) {
      break;
    }
    i += n;
  }
  return text.substr(i);
}

// Continuation bytes are walked back over to find where the last character
// starts.
std::string_view trim_back(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // A UTF-8 character has at most four bytes, so the walk back ends there even in a long run of
    // stray continuation bytes.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    // The white-space character must fill start..end exactly. For a space followed by a stray
    // 0x80, start lands on the space, the length found is 1 against a span of 2, and trimming
    // stops with both bytes kept.
    if (space_at(text.substr(0, end), start) != end - start) {
      break;
    }
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  return trim_back(trim_front(text));
}

// Trimming one end is enough, since a text made up of white space is used up from the front. An
// empty text is blank too.
bool blank(std::string_view text) {
  return trim_front(text).empty();
}

bool starts_with_json_word(std::string_view text) {
  static constexpr std::string_view WORD = "json";
  if (text.size() < WORD.size()) {
    return false;
  }
  for (std::size_t i = 0; i < WORD.size(); ++i) {
    char c = text[i];
    // Letters are folded by hand for ASCII alone, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != WORD[i]) {
      return false;
    }
  }
  return true;
}

// ---- value checks -----------------------------------------------------------

const Json& field(const Json& object, const char* name) {
  // Being static, the null outlives the call, so the returned reference stays valid when the field
  // is missing.
  static const Json ABSENT;  // null stands for a missing field
  auto it = object.find(name);
  return it == object.end() ? ABSENT : *it;
}

// Equal size plus every name present means the same set of keys, in whatever order, provided the
// names listed are distinct. Callers put this test first in their && chains, because the v["name"]
// reads after it rely on the key being there.
bool exact(const Json& value, Fields names) {
  if (!value.is_object() || value.size() != names.size()) {
    return false;
  }
  for (const char* n : names) {
    if (!value.contains(n)) {
      return false;
    }
  }
  return true;
}

// Stricter than filled: a number or an array fails here, while filled lets it through.
bool non_blank(const Json& value) {
  return value.is_string() && !blank(value.get_ref<const std::string&>());
}

// Present and, written as text, not blank: only a missing field or a blank
// string fails; any other kind of value counts as filled.
bool filled(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) {
    return false;
  }
  return !it->is_string() || !blank(it->get_ref<const std::string&>());
}

// The type is tested first because get<bool> throws on other kinds; 1 and "true" are therefore
// simply not true.
bool is_true(const Json& value) {
  return value.is_boolean() && value.get<bool>();
}

bool score(const Json& value) {
  // is_number_integer also holds for unsigned values, so they are dealt with first, in their own
  // type. 0, 100 and 99.5 are scores; -1 and 100.5 are not.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= 100;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    return v >= 0 && v <= 100;
  }
  if (value.is_number_float()) {
    double v = value.get<double>();
    return v >= 0.0 && v <= 100.0;
  }
  return false;  // booleans, texts and over-long integers are no scores
}

// The truth test: null, false, zero and empty texts and containers hold
// nothing.
bool holds_nothing(const Json& value) {
  if (value.is_null()) {
    return true;
  }
  if (value.is_boolean()) {
    return !value.get<bool>();
  }
  if (value.is_number_float()) {
    return value.get<double>() == 0.0;
  }
  if (value.is_number_integer()) {
    // Unsigned values come through here as well. The conversion to 64 signed bits cannot turn a
    // non-zero value into zero, so the comparison holds for them too.
    return value.get<std::int64_t>() == 0;
  }
  if (value.is_string() || value.is_array() || value.is_object()) {
    return value.empty();
  }
  return false;
}

// Both callers have already found an array or an object, so the message needs to tell only those
// two apart.
[[noreturn]] void unverifiable(const Json& value, std::string_view what) {
  throw DecisionUnverifiableError(std::string(what) + " holds " + (value.is_array() ? "an array" : "an object") +
                                  " where text belongs");
}

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A number, boolean or null is just a wrong word and gives false; an array or object throws. Where
// the call stands in an && chain thus decides whether a bad value yields a sentence or ends the
// verification, so reordering such a chain changes results.
bool one_of(const Json& value, Words words) {
  if (value.is_array() || value.is_object()) {
    unverifiable(value, "a word field");
  }
  if (!value.is_string()) {
    return false;
  }
  for (auto w : words) {
    if (value.get_ref<const std::string&>() == w) {
      return true;
    }
  }
  return false;
}

// True for an empty array; callers that need at least one element test that themselves.
template <typename Pred>
bool every(const Json& array, Pred pred) {
  for (const auto& e : array) {
    if (!pred(e)) {
      return false;
    }
  }
  return true;
}

bool texts(const Json& value, bool allow_empty) {
  return value.is_array() && (allow_empty || !value.empty()) && every(value, non_blank);
}

// Holds the citation set by reference, so the set must outlive the object. Both uses create it as
// a local inside a function whose caller owns the set.
class Contract {
 public:
  explicit Contract(const std::set<std::string>& allowed) : allowed_(allowed) {}

  bool allowed(const Json& value) const {
    if (value.is_array() || value.is_object()) {
      unverifiable(value, "a citation");
    }
    // The match is exact: a ref with other letter case or surrounding spaces is not found.
    return value.is_string() && allowed_.count(value.get_ref<const std::string&>()) != 0;
  }

  // An empty list counts as uncited. Checking stops at the first entry that fails, so an object
  // after an unknown ref is never reached, while one after known refs throws.
  bool cited(const Json& value) const {
    return value.is_array() && !value.empty() && every(value, [this](const Json& c) { return allowed(c); });
  }

 private:
  const std::set<std::string>& allowed_;
};

// ---- operational artifacts -------------------------------------------------

bool frame_ok(const Json& v) {
  return exact(v, {"missing_option", "hidden_interest", "frame_conclusion"}) && non_blank(v["missing_option"]) &&
         non_blank(v["hidden_interest"]) && non_blank(v["frame_conclusion"]);
}

bool situation_ok(const Json& v) {
  // The actors list needs at least one entry, but unknowns may be an empty list.
  return exact(v, {"actors", "unknowns", "time_pressure"}) && texts(v["actors"], false) &&
         non_blank(v["time_pressure"]) && texts(v["unknowns"], true);
}

// Passing this guarantees that initially_live is a boolean, which the count of live options in
// _verify_operational_artifacts relies on.
bool option_ok(const Contract& c, const Json& o) {
  return exact(o, {"why", "option", "citations", "disposition", "doctrine_basis", "initially_live"}) &&
         o["initially_live"].is_boolean() &&
         one_of(o["disposition"], {"RETAINED", "SELECTED", "ELIMINATED", "INAPPLICABLE"}) && non_blank(o["option"]) &&
         non_blank(o["why"]) && non_blank(o["doctrine_basis"]) && c.cited(o["citations"]);
}

bool considerations_ok(const Json& v) {
  if (!exact(v, {"MECHANISM_CHANGE", "DEFER_OR_NO_DECISION"})) {
    return false;
  }
  for (const char* name : {"MECHANISM_CHANGE", "DEFER_OR_NO_DECISION"}) {
    const Json& m = v[name];
    // The reason is required for every status, INAPPLICABLE included, so a consideration cannot be
    // dismissed without a text.
    if (!(exact(m, {"status", "reason"}) && one_of(m["status"], {"LIVE", "DOMINATED", "INAPPLICABLE"}) &&
          non_blank(m["reason"]))) {
      return false;
    }
  }
  return true;
}

// An empty eliminated_hypotheses list passes. Within an entry both values may be of a kind other
// than text, such as a list of evidence, since filled accepts those.
bool elimination_ok(const Json& v) {
  return exact(v, {"least_disproved_option", "eliminated_hypotheses"}) && non_blank(v["least_disproved_option"]) &&
         v["eliminated_hypotheses"].is_array() && every(v["eliminated_hypotheses"], [](const Json& h) {
           return exact(h, {"hypothesis", "disconfirming_evidence"}) && filled(h, "hypothesis") &&
                  filled(h, "disconfirming_evidence");
         });
}

bool forecast_ok(const Json& v) {
  return exact(v, {"failure_mode", "confidence_pct", "leading_indicator", "precommitted_response"}) &&
         non_blank(v["failure_mode"]) && non_blank(v["leading_indicator"]) && non_blank(v["precommitted_response"]) &&
         score(v["confidence_pct"]);
}

// Looks at the order of gate ids alone and leaves the rest of each gate to check_gates. With G1
// followed by G3, next is 2 at the second gate and "G2" is expected, so the sequence fails.
bool gate_sequence_ok(const Json& gates) {
  if (!gates.is_array()) {
    return false;
  }
  int next = 1;
  for (const auto& g : gates) {
    // Entries that are not objects do not advance the count; check_gates reports each of them once
    // the sequence itself holds.
    if (!g.is_object()) {
      continue;
    }
    // field is used here because no shape test has run yet: a gate without gate_id yields null,
    // which is not text. The bound on next rejects an eighth gate object.
    if (next > 7 || !is_text(field(g, "gate_id"), "G" + std::to_string(next))) {
      return false;
    }
    ++next;
  }
  // Seven matches take next from 1 to 8; a list that ends after G3 leaves it at 4.
  return next == 8;
}

void check_gates(const Json& gates, std::vector<std::string>& out) {
  // A broken sequence is reported alone, since the later sentences name gates by their id and need
  // those ids to be right.
  if (!gate_sequence_ok(gates)) {
    out.emplace_back("doctrine_gates must evaluate G1 through G7 in order");
    return;
  }
  for (const auto& g : gates) {
    if (!g.is_object()) {
      out.emplace_back("gate has an invalid gate artifact");
      continue;
    }
    // gate_sequence_ok has already matched this field as text, so the read cannot fail.
    const std::string id = g["gate_id"].get<std::string>();
    bool shape = exact(g, {"risk", "result", "gate_id", "rationale", "triggered"}) && g["triggered"].is_boolean() &&
                 one_of(g["result"], {"CLEAR", "BLOCKED", "REDESIGNED"}) && non_blank(g["rationale"]) &&
                 exact(g["risk"], {"reach", "impact", "authority", "probability", "reversibility"});
    if (!shape) {
      out.push_back(id + " has an invalid gate artifact");
      // The risk fields can be read only when the shape holds, so a misshapen gate gets one
      // sentence and the loop moves on.
      continue;
    }
    const Json& risk = g["risk"];
    if (!score(risk["probability"]) || !score(risk["impact"])) {
      out.push_back(id + " risk scores must be 0..100");
    }
    // The three tests stop at the first wrong word, so a bad reversibility keeps an array in reach
    // or authority from being examined and from throwing.
    if (!(one_of(risk["reversibility"], {"MIXED", "REVERSIBLE", "IRREVERSIBLE"}) &&
          one_of(risk["reach"], {"LOCAL", "SYSTEMIC", "MULTI_PARTY"}) &&
          one_of(risk["authority"], {"WITHIN", "UNCLEAR", "EXCEEDED"}))) {
      out.push_back(id + " risk classification is invalid");
    }
    // Independent of the two tests above: a gate with probability 101 and authority EXCEEDED but
    // result CLEAR gets two sentences.
    if (is_text(risk["authority"], "EXCEEDED") && is_text(g["result"], "CLEAR")) {
      out.push_back(id + " cannot clear exceeded authority");
    }
  }
}

bool texts_exact(const Json& v, Fields names) {
  if (!exact(v, names)) {
    return false;
  }
  for (const char* n : names) {
    if (!non_blank(v[n])) {
      return false;
    }
  }
  return true;
}

// ---- the decision's own rules ----------------------------------------------

void check_confidence(const Json& c, std::vector<std::string>& out) {
  if (!exact(c, {"immediate", "plan"})) {
    out.emplace_back("confidence must contain immediate and plan");
    return;
  }
  // Each value is judged separately, so two bad scores give two sentences; the keys can only be
  // the two names checked above.
  for (const auto& item : c.items()) {
    if (!score(item.value())) {
      out.push_back("confidence." + item.key() + " must be 0..100");
    }
  }
}

bool assumptions_ok(const Json& v) {
  // Unlike most entries checked here, an assumption may carry further fields, because only
  // is_object and the two named fields are tested.
  return v.is_array() && !v.empty() && every(v, [](const Json& a) {
           return a.is_object() && filled(a, "assumption") && filled(a, "kill_indicator");
         });
}

// Checks that the four lists exist and are kept apart, not what they contain. Whether doctrine is
// empty is asked by verify_decision, with its own sentence.
bool evidence_ok(const Json& v) {
  return exact(v, {"facts", "doctrine", "unknowns", "inferences"}) && v["facts"].is_array() &&
         v["doctrine"].is_array() && v["unknowns"].is_array() && v["inferences"].is_array();
}

bool register_ok(const Json& v) {
  return v.is_array() && !v.empty() && every(v, [](const Json& e) {
           return exact(e, {"claim", "status", "decision_use", "evidence_or_test"}) && filled(e, "claim") &&
                  filled(e, "evidence_or_test") && filled(e, "decision_use") &&
                  one_of(e["status"], {"UNKNOWN", "CASE_FACT", "INFERENCE", "OWNER_THESIS", "OWNER_DOCTRINE"});
         });
}

// The actors list may be empty, the controls list may not.
bool power_ok(const Json& v) {
  return exact(v, {"actors", "controls", "review_trigger", "single_point_of_failure"}) &&
         v["single_point_of_failure"].is_boolean() && v["actors"].is_array() &&
         every(v["actors"],
               [](const Json& a) {
                 return exact(a, {"actor", "failure_mode", "limit_or_check", "power_or_dependency"}) &&
                        filled(a, "actor") && filled(a, "failure_mode") && filled(a, "limit_or_check") &&
                        filled(a, "power_or_dependency");
               }) &&
         texts(v["controls"], false) && filled(v, "review_trigger");
}

// An empty list is valid here; verify_decision objects to it only when a false dilemma was
// detected.
bool premises_ok(const Json& v) {
  return v.is_array() && every(v, [](const Json& p) {
           return exact(p, {"reason", "premise", "classification"}) && filled(p, "premise") && filled(p, "reason") &&
                  one_of(p["classification"], {"FACT", "ASSUMPTION", "IMPOSED_FRAME"});
         });
}

bool dilemma_ok(const Json& v) {
  return exact(v, {"detected", "reason"}) && v["detected"].is_boolean() && filled(v, "reason");
}

bool constraints_ok(const Json& v) {
  return v.is_array() && every(v, [](const Json& k) {
           return exact(k, {"status", "constraint", "test_or_evidence"}) && filled(k, "constraint") &&
                  filled(k, "test_or_evidence") && one_of(k["status"], {"PROVEN", "ASSERTED", "NEGOTIABLE"});
         });
}

bool expansion_ok(const Contract& c, const Json& v) {
  return v.is_array() && !v.empty() && every(v, [&c](const Json& o) {
           return exact(o, {"option", "citations", "doctrine_basis"}) && filled(o, "option") &&
                  filled(o, "doctrine_basis") && c.cited(o["citations"]);
         });
}

// Guarantees that required is a boolean, which verify_decision reads directly after this check.
bool necessity_ok(const Json& v) {
  return exact(v, {"why", "required", "latest_safe_time_or_trigger"}) && v["required"].is_boolean() &&
         filled(v, "why") && filled(v, "latest_safe_time_or_trigger");
}

void check_ambiguity(const Contract& c, const Json& v, std::vector<std::string>& out) {
  bool shape = exact(v, {"level", "unresolved", "doctrine_anchors", "what_not_to_infer"}) &&
               one_of(v["level"], {"LOW", "MEDIUM", "HIGH"}) && texts(v["unresolved"], true) &&
               texts(v["what_not_to_infer"], true);
  if (!shape) {
    out.emplace_back("ambiguity_map must separate unresolved facts and forbidden inferences");
    // The checks below read fields of v without testing for them, so they run only on a sound
    // shape.
    return;
  }
  const Json& anchors = v["doctrine_anchors"];
  bool anchored = anchors.is_array() && !anchors.empty() && every(anchors, [&c](const Json& a) {
                    return exact(a, {"citation", "principle", "implication"}) && filled(a, "principle") &&
                           filled(a, "implication") && c.allowed(a["citation"]);
                  });
  if (!anchored) {
    out.emplace_back("ambiguity_map needs cited owner-doctrine anchors");
  }
  const Json& level = v["level"];
  // By now unresolved is known to be an array, so empty() means no entries. With both lists empty,
  // HIGH gives two sentences, MEDIUM one and LOW none.
  if ((is_text(level, "MEDIUM") || is_text(level, "HIGH")) && v["unresolved"].empty()) {
    out.emplace_back("medium or high ambiguity must name unresolved facts");
  }
  if (is_text(level, "HIGH") && v["what_not_to_infer"].empty()) {
    out.emplace_back("high ambiguity must name what not to infer");
  }
}

}  // namespace

Json _json_object(std::string_view text) {
  std::string_view body = trim(text);
  // A reply of three backticks, JSON, a newline, {"a":1}, a newline and three backticks loses the
  // fence, then the word, then the newline. The closing fence goes next and the last trim leaves
  // {"a":1}.
  if (body.substr(0, 3) == "```") {
    body.remove_prefix(3);
    if (starts_with_json_word(body)) {
      body.remove_prefix(4);
    }
    body = trim_front(body);
    // The closing fence is optional. The size test comes first because size() - 3 is unsigned and
    // would wrap round on a shorter body.
    if (body.size() >= 3 && body.substr(body.size() - 3) == "```") {
      body = trim_back(body.substr(0, body.size() - 3));
    }
  }
  Json value = zeledge::parse_json(body);
  if (!value.is_object()) {
    throw zeledge::InvalidValueError("answer is not a JSON object");
  }
  return value;
}

std::vector<std::string> _verify_operational_artifacts(const Json& value, const std::set<std::string>& allowed) {
  // Sections are read by name below, so a missing or extra one ends the check with this single
  // sentence.
  if (!exact(value, {"elimination", "doctrine_gates", "mission_output", "postmortem_hook", "situation_model",
                     "failure_forecast", "option_generation", "frame_interrogation", "mandatory_considerations"})) {
    return {"operational_artifacts schema is invalid"};
  }
  Contract c(allowed);
  std::vector<std::string> out;
  if (!frame_ok(value["frame_interrogation"])) {
    out.emplace_back("frame_interrogation must name interest, missing option and conclusion");
  }
  if (!situation_ok(value["situation_model"])) {
    out.emplace_back("situation_model must name actors, time pressure and unknowns");
  }
  const Json& options = value["option_generation"];
  if (!(options.is_array() && options.size() >= 2 && every(options, [&c](const Json& o) { return option_ok(c, o); }))) {
    out.emplace_back("option_generation requires two cited, dispositioned options");
  } else {
    // Counting is confined to this branch, where option_ok has shown each initially_live to be a
    // boolean. Three valid options with one live give 1 and so a sentence, although the list is
    // long enough.
    std::size_t live = 0;
    for (const auto& o : options) {
      live += o["initially_live"].get<bool>() ? 1 : 0;
    }
    if (live < 2) {
      out.emplace_back("option_generation requires at least two initially live options");
    }
  }
  if (!considerations_ok(value["mandatory_considerations"])) {
    out.emplace_back("mandatory considerations must be assessed, never fabricated");
  }
  if (!elimination_ok(value["elimination"])) {
    out.emplace_back("elimination must name the least-disproved option and evidence");
  }
  if (!forecast_ok(value["failure_forecast"])) {
    out.emplace_back("failure_forecast must be calibrated and operational");
  }
  check_gates(value["doctrine_gates"], out);
  if (!texts_exact(value["mission_output"], {"action", "action_owner", "authority_limit", "deadline_or_trigger"})) {
    out.emplace_back("mission_output must be executable without another question");
  }
  if (!texts_exact(value["postmortem_hook"], {"falsifier", "indicator", "episode_feed"})) {
    out.emplace_back("postmortem_hook must precommit falsifier, indicator and episode feed");
  }
  return out;
}

std::vector<std::string> verify_decision(const Json& d, const DecisionOptions& options) {
  if (!d.is_object()) {
    throw zeledge::InvalidValueError("answer is not a JSON object");
  }
  std::vector<std::string> out;
  // A generic lambda, since the two field lists are arrays of different sizes and hence different
  // types.
  auto missing = [&](const auto& fields) {
    for (const char* f : fields) {
      if (!d.contains(f)) {
        out.push_back(std::string("missing:") + f);
      }
    }
  };
  if (options.require_operational_curriculum) {
    missing(DECISION_FIELDS);
  } else {
    // With the curriculum off, operational_artifacts is neither required nor read, even if the
    // decision contains it.
    missing(BASE_DECISION_FIELDS);
  }
  // Besides keeping the report short, this return guarantees that every top-level field read below
  // exists.
  if (!out.empty()) {
    return out;
  }
  Contract c(options.allowed_citations);

  if (!one_of(d["status"], {"GO", "STOP", "LEARN"})) {
    out.emplace_back("status must be GO, LEARN or STOP");
  }
  if (!non_blank(d["recommendation"])) {
    out.emplace_back("recommendation must be non-empty");
  }
  check_confidence(d["confidence"], out);
  if (!assumptions_ok(d["critical_assumptions"])) {
    out.emplace_back("each critical assumption needs a kill indicator");
  }
  if (!evidence_ok(d["evidence"])) {
    out.emplace_back("evidence must separate facts, doctrine, inferences and unknowns");
  } else if (d["evidence"]["doctrine"].empty()) {
    // Reached only when evidence_ok held, so doctrine is an array and a malformed evidence object
    // is not reported twice.
    out.emplace_back("evidence.doctrine must ground the judgment in owner doctrine");
  }
  if (!register_ok(d["epistemic_register"])) {
    out.emplace_back("epistemic_register must label facts, doctrine, theses, inferences and unknowns");
  }
  if (!power_ok(d["power_and_reliance"])) {
    out.emplace_back("power_and_reliance must bound human and AI dependence with a review trigger");
  }
  if (!premises_ok(d["premises_challenged"])) {
    out.emplace_back("premises_challenged must classify each challenged premise");
  }
  if (!dilemma_ok(d["false_dilemma"])) {
    out.emplace_back("false_dilemma must contain detected boolean and reason");
  } else if (is_true(d["false_dilemma"]["detected"]) && holds_nothing(d["premises_challenged"])) {
    // With detected true and an empty premises_challenged, premises_ok passes and this is the
    // sentence that reports it. The field may also have failed premises_ok, for instance as null,
    // so the test does not assume an array.
    out.emplace_back("a detected false dilemma must identify a challenged premise");
  }
  if (!constraints_ok(d["constraints_proven_or_asserted"])) {
    out.emplace_back("constraints must be PROVEN, ASSERTED or NEGOTIABLE with a test");
  }
  if (!expansion_ok(c, d["option_space_expansion"])) {
    out.emplace_back("option_space_expansion needs a doctrine-grounded cited owner option");
  }
  if (!necessity_ok(d["decision_actually_required_now"])) {
    out.emplace_back("decision_actually_required_now must name necessity and trigger");
  } else if (!d["decision_actually_required_now"]["required"].get<bool>() && is_text(d["status"], "GO")) {
    // The first test failing means necessity_ok held, so required can be read as a boolean. LEARN
    // and STOP remain possible when no decision is needed.
    out.emplace_back("status cannot be GO when no decision is actually required now");
  }
  check_ambiguity(c, d["ambiguity_map"], out);
  for (const char* f : {"fallback", "road_not_taken", "falsification"}) {
    if (!non_blank(d[f])) {
      out.push_back(std::string(f) + " must be non-empty");
    }
  }
  if (options.require_operational_curriculum) {
    // The returned vector is a temporary that lives until the loop ends, so its strings can be
    // moved out. The sentences land between those for falsification and citations.
    for (auto& s : _verify_operational_artifacts(d["operational_artifacts"], options.allowed_citations)) {
      out.push_back(std::move(s));
    }
  }
  if (!c.cited(d["citations"])) {
    out.emplace_back("citations must be supplied canon refs");
  }
  if (!is_text(d["module"], options.module)) {
    out.emplace_back("module does not match explicit selection");
  }
  // Both flags must be the boolean true; if both fail, the sentence still appears once.
  if (!is_true(d["advisory_only"]) || !is_true(d["human_decides"])) {
    out.emplace_back("advisory_only and human_decides must be true");
  }
  return out;
}

std::vector<std::string> reply_violations(std::string_view reply, const DecisionOptions& options) {
  try {
    return verify_decision(_json_object(reply), options);
  } catch (const zeledge::Error& e) {
    return {std::string(MODEL_ANSWER_UNAVAILABLE) + e.kind()};
  }
}

}  // namespace kavzeledge
