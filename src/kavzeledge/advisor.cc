/*
 * Builds the answers of the KAV agents and lets a configured model add wording to a deterministic
 * result. synthesize() takes one snapshot of the profile, calls the model if there is one, and
 * passes the payload with the text or the failure code to _advise(). _advise() writes the envelope
 * and rejects payloads or provenance that would break it. The profile pointer is the shared state,
 * replaced as a whole by set_profile().
 */
#include "kavzeledge/advisor.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

namespace kavzeledge {

using zeledge::Json;

namespace {

// Must list the same fields _advise() writes; one missing here could be overwritten by a payload.
constexpr const char* ENVELOPE_FIELDS[] = {"answered", "agent", "advisory", "binding", "provenance"};

bool is_model_provenance(const Json& provenance) {
  // The size test makes the match exact, so an object with a third field is rejected even when
  // both expected fields are right.
  return provenance.is_object() && provenance.size() == 2 && provenance.contains("base_url") &&
         provenance.contains("model_id") && provenance["base_url"].is_string() && provenance["model_id"].is_string();
}

}  // namespace

Json deterministic_provenance() {
  Json out = Json::object();
  out["deterministic"] = true;
  return out;
}

bool is_envelope_field(const std::string& name) {
  for (const char* field : ENVELOPE_FIELDS) {
    if (name == field) {
      return true;
    }
  }
  return false;
}

std::string text_form(const Json& value) {
  zeledge::DumpOptions options;
  options.ensure_ascii = false;
  return zeledge::dumps(value, options);
}

KavAdvisor::KavAdvisor(AgentContext context, std::optional<ModelProfile> profile) : EdgeAgent(std::move(context)) {
  set_profile(std::move(profile));
}

void KavAdvisor::set_profile(std::optional<ModelProfile> profile) {
  profile_.store(profile ? std::make_shared<const ModelProfile>(std::move(*profile)) : nullptr);
}

Json KavAdvisor::_refuse(const std::string& why) const {
  Json out = Json::object();
  out["answered"] = false;
  out["why"] = why;
  out["agent"] = name();
  return out;
}

Json KavAdvisor::_advise(const Json& payload, const Json* provenance) const {
  if (!payload.is_object()) {
    throw std::logic_error("an advisory payload is a map");
  }
  Json out = Json::object();
  out["answered"] = true;
  out["agent"] = name();
  out["advisory"] = true;
  out["binding"] = false;
  // A null pointer, JSON null and an empty object all mean that no model took part.
  if (provenance == nullptr || provenance->is_null() || provenance->empty()) {
    out["provenance"] = deterministic_provenance();
  } else if (is_model_provenance(*provenance) || *provenance == deterministic_provenance()) {
    out["provenance"] = *provenance;
  } else {
    // Anything else could carry what must never leave: a key, a token.
    throw std::logic_error("a provenance names a model by its base_url and model_id only");
  }
  for (const auto& [field, value] : payload.items()) {
    // Without this check a payload holding "binding": true would replace the false set above.
    if (is_envelope_field(field)) {
      throw std::logic_error("payload field '" + field + "' would overwrite the envelope");
    }
    out[field] = value;
  }
  return out;
}

Json KavAdvisor::synthesize(const std::string& system, const std::string& user, const Json& deterministic) const {
  // Loaded once, so the call and the provenance below describe the same profile even if
  // set_profile() runs meanwhile.
  std::shared_ptr<const ModelProfile> model = profile();
  if (!model) {
    return _advise(deterministic);
  }
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", system}});
  messages.push_back({{"role", "user"}, {"content", user}});
  std::string text;
  std::string failure;
  try {
    text = model->complete(messages);
  } catch (const ModelProfileError& e) {
    failure = e.what();
  } catch (const std::exception&) {
    // complete() codes every failure it knows; whatever else breaks still
    // leaves the deterministic answer.
    failure = std::string(MODEL_CALL_FAILED) + "internal";
  }
  // Works on a copy, which leaves the caller's map unchanged. An empty failure text is what marks
  // success in the test below.
  Json payload = deterministic;
  if (!failure.empty()) {
    payload[SYNTHESIS_UNAVAILABLE] = failure;
    return _advise(payload);
  }
  payload[SYNTHESIS] = text;
  Json provenance = model->provenance();
  // The profile's provenance passes the same exact check as any other, so one with an extra field
  // throws std::logic_error.
  return _advise(payload, &provenance);
}

}  // namespace kavzeledge
