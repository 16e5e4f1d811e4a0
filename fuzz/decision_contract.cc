// Fuzzes the reading and verification of a model's reply: whatever the text
// (any JSON shape, huge numbers, deep nesting, broken fences), the only
// outcomes are a violation list, a reader refusal (JSONDecodeError or
// "answer is not a JSON object") or DecisionUnverifiableError. Anything else,
// an empty sentence, or a missing-field report mixed with other sentences,
// aborts.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kavzeledge/decision_contract.h"
#include "zeledge/json.h"

namespace {

void check(const std::vector<std::string>& sentences) {
  bool missing = !sentences.empty() && sentences.front().rfind("missing:", 0) == 0;
  for (const auto& s : sentences) {
    if (s.empty() || (s.rfind("missing:", 0) == 0) != missing) {
      std::abort();
    }
  }
}

void verify(const zeledge::Json& decision, const kavzeledge::DecisionOptions& options) {
  try {
    check(kavzeledge::verify_decision(decision, options));
  } catch (const kavzeledge::DecisionUnverifiableError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kavzeledge::DecisionOptions options{"core", {"CANON-1", "CANON-2", "KAV-COMPASS-v0"}, true};
  zeledge::Json decision;
  try {
    decision = kavzeledge::_json_object(text);
  } catch (const zeledge::JsonParseError&) {
    return 0;
  } catch (const zeledge::InvalidValueError& e) {
    if (std::string_view(e.what()) != "answer is not a JSON object") {
      std::abort();
    }
    return 0;
  }
  verify(decision, options);
  options.require_operational_curriculum = false;
  verify(decision, options);
  // Whatever the reply, the one-step form gives a list.
  std::vector<std::string> one_step = kavzeledge::reply_violations(text, options);
  if (one_step.size() == 1 && one_step.front().rfind(kavzeledge::MODEL_ANSWER_UNAVAILABLE, 0) == 0) {
    return 0;
  }
  check(one_step);
  return 0;
}
