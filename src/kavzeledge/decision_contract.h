// The decision contract: the check a model's decision must pass before the
// harness shows it. A reply is read as one JSON object and checked for its
// observable artifacts only (never private reasoning); the result is the
// list of violations, fixed English sentences in rule order, and an empty
// list means the decision may be shown. Every citation must be one of the
// refs the harness supplied. Verification never changes the decision, and
// the decision object is open: fields beyond the contract's are kept.
// All functions are pure and thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr std::array<const char*, 20> BASE_DECISION_FIELDS = {
    "status",
    "recommendation",
    "confidence",
    "critical_assumptions",
    "evidence",
    "epistemic_register",
    "power_and_reliance",
    "premises_challenged",
    "false_dilemma",
    "constraints_proven_or_asserted",
    "option_space_expansion",
    "decision_actually_required_now",
    "ambiguity_map",
    "fallback",
    "road_not_taken",
    "falsification",
    "citations",
    "module",
    "advisory_only",
    "human_decides",
};

// The contract while the operational curriculum is enabled: the base list
// with `operational_artifacts` after `falsification`.
inline constexpr std::array<const char*, 21> DECISION_FIELDS = {
    "status",
    "recommendation",
    "confidence",
    "critical_assumptions",
    "evidence",
    "epistemic_register",
    "power_and_reliance",
    "premises_challenged",
    "false_dilemma",
    "constraints_proven_or_asserted",
    "option_space_expansion",
    "decision_actually_required_now",
    "ambiguity_map",
    "fallback",
    "road_not_taken",
    "falsification",
    "operational_artifacts",
    "citations",
    "module",
    "advisory_only",
    "human_decides",
};

// The one violation that replaces the list when a reply cannot be read or
// verified; the failure's kind follows it.
inline constexpr const char* MODEL_ANSWER_UNAVAILABLE = "model answer unavailable: ";

// Verification that cannot complete: a field that must be one word of a set
// (or an allowed citation) holds an array or an object. The caller reports
// MODEL_ANSWER_UNAVAILABLE followed by kind(), never a partial list.
class DecisionUnverifiableError : public zeledge::TypeMismatchError {
 public:
  using zeledge::TypeMismatchError::TypeMismatchError;
};

struct DecisionOptions {
  std::string module;                       // the selected module id
  std::set<std::string> allowed_citations;  // the refs the harness supplied
  bool require_operational_curriculum = true;
};

// The model's text as one JSON object: trimmed, and unwrapped from a fenced
// code block (three backticks, optionally "json" in any case) when it starts
// with one. Throws zeledge::JsonParseError for text that is not JSON and
// zeledge::InvalidValueError "answer is not a JSON object" for other values.
zeledge::Json _json_object(std::string_view text);

// The violations of decision (a JSON object, else InvalidValueError), in rule
// order. Missing required fields are reported alone, as "missing:<field>" in
// the contract's order. Within a rule, conditions are examined in the order
// the rule states them and the first that fails decides; a word or citation
// field reached while holding an array or object throws
// DecisionUnverifiableError. Numbers are JSON integers or reals, never
// booleans; ranges 0..100 include both ends.
std::vector<std::string> verify_decision(const zeledge::Json& decision, const DecisionOptions& options);

// The sentences of the `operational_artifacts` check alone.
std::vector<std::string> _verify_operational_artifacts(const zeledge::Json& value,
                                                       const std::set<std::string>& allowed_citations);

// Reads and verifies a model's reply in one step. A reply that is not a JSON
// object, or a decision that cannot be verified, gives the single entry
// MODEL_ANSWER_UNAVAILABLE + the failure's kind ("JSONDecodeError",
// "ValueError", "TypeError").
std::vector<std::string> reply_violations(std::string_view reply, const DecisionOptions& options);

}  // namespace kavzeledge
