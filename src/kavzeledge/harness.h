// KavHarness ("kav"), the agent for consequential decisions. The owner
// picks one lens (a module) by syntax, "kav[module]: case", never by model
// inference; the harness fetches the owner's canon through a canon transport
// (kavzeledge/doctrine.h), asks the company's model for a decision in one
// fixed JSON form, and shows that decision only when it passes the decision
// contract (kavzeledge/decision_contract.h). Without a model, or when the
// model's answer fails the contract, the answer is the cited passages and
// the contract's state, never unverified advice. A decision that passes is
// still outside input: whoever renders it writes it as text. The harness
// keeps no state between questions; `ask` is thread-safe when its transport
// is.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavzeledge/advisor.h"
#include "kavzeledge/doctrine.h"
#include "kavzeledge/model_profile.h"
#include "kavzeledge/seam.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr int HARNESS_MAX_TOKENS = 3200;
inline constexpr int HARNESS_MIN_TOKENS = 512;
inline constexpr int HARNESS_TOKEN_CEILING = 16384;
inline constexpr const char* HARNESS_MAX_TOKENS_INVALID = "KAV_HARNESS_MAX_TOKENS_MUST_BE_512_TO_16384";
inline constexpr const char* CURRICULUM_CARRIER_INVALID = "KAV_OPERATIONAL_CURRICULUM_CARRIER_INVALID";

// The root of NVIDIA's hosted model API: its Nemotron models are asked
// with thinking switched off and a low temperature.
inline constexpr const char* NVIDIA_HOSTED_BASE_URL = "https://integrate.api.nvidia.com/v1";
inline constexpr double NEMOTRON_TEMPERATURE = 0.2;

// The longest model reply the harness reads; a longer one is refused
// unread, so a runaway endpoint cannot make the contract check parse
// megabytes.
inline constexpr std::size_t MAX_MODEL_REPLY_BYTES = 1024 * 1024;

inline constexpr const char* EMPTY_DECISION_CASE = "empty decision case";
inline constexpr const char* UNKNOWN_MODULE = "unknown KAV module; choose one of: ";
inline constexpr const char* CAPSULE_BOUNDARY = "context capsule violates advisory or Canon-write boundary";
inline constexpr const char* CAPSULE_CURRICULUM_INVALID = "context capsule curriculum invalid: ";

inline constexpr const char* CONTRACT_SCHEMA = "kav-decision-contract.v3";
inline constexpr const char* CONTRACT_SCHEMA_WITH_CURRICULUM = "kav-decision-contract.v3+curriculum-v0.2";
inline constexpr const char* VERIFIER_NOT_RUN = "NOT_RUN_NO_MODEL";
inline constexpr const char* VERIFIER_AWAITING = "AWAITING_MODEL";
inline constexpr const char* VERIFIER_PASSED = "PASSED";
inline constexpr const char* VERIFIER_REJECTED = "REJECTED";

// One lens of the harness.
struct HarnessModule {
  std::string module_id;
  std::string label;
  std::string focus;
  std::vector<std::string> required_checks;
  std::string adapter_slot;  // "kav-module:<id>:v0"
  std::string training_status = "PROMPT_ONLY_UNTRAINED";

  // The record as a map of its six fields in order (`public()`; the word is
  // taken in C++).
  zeledge::Json public_map() const;
};

// The six lenses, in catalogue order.
const std::vector<HarnessModule>& MODULES();
// The module of id, or null.
const HarnessModule* module_by_id(std::string_view id);

// What a question selects: a module id and the case, or a malformed
// selector. Selection is syntax: "kav[<selector>]: <case>" in any case (the
// case may run over lines); a "doctrine:" prefix in any case, or no prefix,
// selects "core".
struct HarnessSelection {
  bool malformed = false;
  std::string module;
  std::string decision_case;
};
HarnessSelection select_module(std::string_view question);

// The body options the harness adds for a profile: temperature and the
// thinking switch for a Nemotron model at hosted_root, nothing otherwise.
struct ProviderOptions {
  std::optional<double> temperature;
  std::shared_ptr<const zeledge::Json> extra_body;  // only with a temperature
};
ProviderOptions provider_options(const ModelProfile& profile, std::string_view hosted_root = NVIDIA_HOSTED_BASE_URL);

// The system message for a request with or without a capsule and the
// curriculum.
std::string harness_system_message(bool with_capsule, bool with_curriculum);
// The `required_output` template the model fills.
zeledge::Json required_output(const std::string& module_id, bool with_curriculum);

struct HarnessOptions {
  CanonTransport transport;  // required
  std::optional<ModelProfile> profile;
  std::string search_tool = SEARCH_TOOL;
  int top_k = DEFAULT_TOP_K;
  std::optional<std::string> compass;  // none: load_compass()
  // A curriculum payload; null (or empty): the packaged one.
  const zeledge::Json* operational_curriculum = nullptr;
  // An integer from 512 to 16384, never a boolean; null: 3200.
  const zeledge::Json* max_tokens = nullptr;
  // Where the hosted Nemotron models live (tests point it at a local fake).
  std::string hosted_nemotron_root = NVIDIA_HOSTED_BASE_URL;
};

class KavHarness : public KavAdvisor, public ModuleCatalogue {
 public:
  static constexpr const char* NAME = "kav";
  static constexpr const char* DESCRIPTION =
      "KAV Harness \xe2\x80\x94 owner-ratified doctrine for difficult strategic, life, legacy, crisis and mission "
      "decisions. Advisory only; it never impersonates, signs, executes or decides for you.";

  // Throws InvalidValueError HARNESS_MAX_TOKENS_INVALID for a bad limit, the
  // curriculum's CurriculumError when its carrier cannot be built, and
  // std::invalid_argument without a transport.
  KavHarness(AgentContext context, HarnessOptions options);

  std::string name() const override { return NAME; }
  std::string description() const override { return DESCRIPTION; }
  zeledge::Json capabilities() const override;
  // Options are accepted and unused.
  zeledge::Json ask(const std::string& question, const zeledge::Json& options) override;
  using KavAdvisor::ask;

  // public_map() of every module, in catalogue order.
  zeledge::Json module_catalog() const;
  // The same catalogue, as the Studio's roster asks for it (seam.h).
  zeledge::Json modules() const override;

  int max_tokens() const { return max_tokens_; }
  const std::string& compass() const { return compass_; }
  const zeledge::Json& operational_curriculum() const;

 private:
  // The violations of the model's decision (empty: it passed, and
  // decision holds it).
  std::vector<std::string> model_decision(const ModelProfile& profile, const std::string& system,
                                          const std::string& user, const std::string& module_id,
                                          const zeledge::Json& passages, bool with_curriculum,
                                          zeledge::Json& decision) const;

  CanonTransport transport_;
  std::string search_tool_;
  int top_k_;
  std::string compass_;
  std::shared_ptr<const zeledge::Json> carrier_;
  int max_tokens_;
  std::string hosted_nemotron_root_;
};

// The name the desktop's roster and runtime know the harness by.
using Harness = KavHarness;

}  // namespace kavzeledge
