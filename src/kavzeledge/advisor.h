// KavAdvisor, the base of every KAV-layer agent (doctrine advisor, harness,
// FAQ, learn guide, market scout). Every answer is one of two shapes:
// a refusal of exactly {"answered": false, "why", "agent"}, or the advisory
// envelope: "answered" true, "agent", "advisory" true, "binding" false,
// "provenance", then the agent's payload in its own order. The company's
// model may only phrase a deterministic answer (`synthesize`); without a
// model, or when it fails, the deterministic answer stands with the
// provenance DETERMINISTIC. The profile is the one field that changes after
// construction: it is swapped whole, and an answer uses the profile it found
// when it began. Agents keep no state between questions; `ask` may run on
// many threads at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>

#include "kavzeledge/model_profile.h"
#include "kavzeledge/seam.h"
#include "platform/shared_state.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr const char* SYNTHESIS = "synthesis";
inline constexpr const char* SYNTHESIS_UNAVAILABLE = "synthesis_unavailable";

// {"deterministic": true}: the provenance of an answer no model touched.
zeledge::Json deterministic_provenance();

// Whether name is one of the five envelope fields, which no payload uses.
bool is_envelope_field(const std::string& name);

class KavAdvisor : public EdgeAgent {
 public:
  static constexpr const char* NAME = "kav-advisor";

  explicit KavAdvisor(AgentContext context, std::optional<ModelProfile> profile = std::nullopt);

  std::string name() const override { return NAME; }

  // The current profile, or null; readers keep the version they took.
  std::shared_ptr<const ModelProfile> profile() const { return profile_.load(); }
  // Replaces the profile whole (none: answers become deterministic).
  void set_profile(std::optional<ModelProfile> profile);

  using EdgeAgent::ask;

 protected:
  // {"answered": false, "why", "agent"}, exactly.
  zeledge::Json _refuse(const std::string& why) const;
  // The envelope around payload (an object). A null or empty provenance is
  // DETERMINISTIC; any other must be exactly {"base_url", "model_id"} of
  // text. A payload field with an envelope name, or another provenance, is
  // a fault of the agent: std::logic_error.
  zeledge::Json _advise(const zeledge::Json& payload, const zeledge::Json* provenance = nullptr) const;
  // The envelope of the deterministic map, phrased by the company's model
  // when one is configured: the map's fields followed by "synthesis" (the
  // model's text, verbatim) and the profile's provenance; or, when the call
  // fails, followed by "synthesis_unavailable" (the reason code) with the
  // deterministic provenance. The map itself is never changed. Never throws
  // for a failure of the model.
  zeledge::Json synthesize(const std::string& system, const std::string& user,
                           const zeledge::Json& deterministic) const;

  // KAV agents never answer in the edge agents' shape.
  zeledge::Json answer(const std::string& question, zeledge::Json value) const = delete;
  zeledge::Json refusal(const std::string& why) const = delete;

 private:
  platform::SharedState<ModelProfile> profile_;
};

// The text form of deterministic material handed to the model: JSON with
// non-ASCII characters written directly.
std::string text_form(const zeledge::Json& value);

}  // namespace kavzeledge
