/*
 * Answers four fixed questions about how a company trades by counting over the edge's records, and
 * turns other questions away. ask is the gate: it screens for refused topics, matches the question
 * exactly against CAPABILITIES, checks the arguments, and only then runs one private method. Three
 * of those methods read the edge's records anew on each call; the friction answer reads only the
 * reports the caller passed in. A question that cannot be answered comes back as a refusal value,
 * while arguments of the wrong shape throw TypeMismatchError.
 */
#include "zeledge/mcp/agents/structured_source.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <vector>

namespace zeledge {
namespace mcp {
namespace agents {
namespace {

// The one list behind both capabilities() and the check in ask. A name added here also needs its
// own branch in ask, because the last return there serves whatever known question is left.
constexpr std::array<std::pair<const char*, const char*>, 4> CAPABILITIES = {{
    {"process_shape",
     "record kinds in use, how many relations, sealed periods \xe2\x80\x94 the skeleton a consultant needs to propose "
     "automation"},
    {"counterparty_profile", "per counterparty: role, how many events, which record kinds (no amounts, no documents)"},
    {"friction",
     "which disagreement CLASSES recur (SHORTFALL / DIFFERS / ABSENT) \xe2\x80\x94 where this company loses time every "
     "week"},
    {"automation_candidates",
     "steps that are repetitive and already machine-checkable, ranked by how often they occur"},
}};

constexpr const char* READING_OPEN_LOOP =
    "Deliveries flow but no INVOICE reaches the edge yet \xe2\x80\x94 usually the first automation gap worth closing.";
constexpr const char* READING_CLOSED_LOOP =
    "Orders, deliveries and invoices all flow \xe2\x80\x94 the loop is closed and the next gain is in cadence, not "
    "coverage.";
constexpr const char* READING_TOP_OF_CHAIN =
    "The edge sees only the top of the chain so far \xe2\x80\x94 orders without the goods and money legs that make "
    "reconciliation worth automating.";
constexpr const char* FRICTION_NO_REPORTS =
    "no reports supplied \xe2\x80\x94 friction is measured over past reviews, and inventing it from one book would be "
    "a guess wearing a number";
constexpr const char* FRICTION_READING =
    "Recurring SHORTFALL points at picking, not billing; recurring DIFFERS on the same field points at two systems "
    "disagreeing on one definition; recurring ABSENT points at a step nobody owns.";

// Folds an absent field, a non-string and an empty string into the same fallback, so a caller
// passing "" needs a single empty() test.
std::string text_of(const Json& record, const char* name, const char* missing) {
  auto it = record.find(name);
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return missing;
  }
  return it->get<std::string>();
}

void count(Json& counts, const std::string& key) {
  if (counts.contains(key)) {
    counts[key] = counts[key].get<std::int64_t>() + 1;
  } else {
    counts[key] = 1;
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Distinct relation_ref values through a set: refs A, A, B give 2. Records without a usable ref
// share the empty string and together add one.
std::size_t relation_count(const std::vector<Json>& records) {
  std::set<std::string> refs;
  for (const auto& r : records) {
    refs.insert(text_of(r, "relation_ref", ""));
  }
  return refs.size();
}

}  // namespace

Json StructuredSourceAgent::capabilities() const {
  Json out = Json::array();
  for (const auto& [question, returns] : CAPABILITIES) {
    out.push_back(Json{{"question", question}, {"returns", returns}});
  }
  return out;
}

Json StructuredSourceAgent::ask(const std::string& question, const Json& arguments) {
  // The lowered copy serves the topic screen only. "AMOUNTS per week" is refused as amounts,
  // whereas "Friction" passes the screen and then fails the exact match below.
  const std::string lowered = lower(question);
  for (const auto& [topic, reason] : REFUSED_TOPICS) {
    // A substring match, so one topic word anywhere refuses the question, and the first hit in
    // table order supplies the reason.
    if (lowered.find(topic) != std::string::npos) {
      return refusal(std::string(reason));
    }
  }
  std::vector<std::string> names;
  bool known = false;
  for (const auto& [q, returns] : CAPABILITIES) {
    names.emplace_back(q);
    known = known || question == q;
  }
  if (!known) {
    return refusal("not a question this agent answers; try " + quoted_list(names));
  }
  const Json* reports = nullptr;
  if (!arguments.is_null()) {
    if (!arguments.is_object()) {
      throw TypeMismatchError(std::string("arguments must be an object, got ") + type_name(arguments));
    }
    for (const auto& [key, value] : arguments.items()) {
      // The sole accepted pair is friction with reports; for the other questions even a
      // null-valued key throws, though an empty object passes.
      if (question != "friction" || key != "reports") {
        throw TypeMismatchError(question + " does not take the argument " + quoted(std::string_view(key)));
      }
      reports = &value;
    }
  }
  if (question == "process_shape") {
    return answer(question, process_shape());
  }
  if (question == "counterparty_profile") {
    return answer(question, counterparty_profile());
  }
  if (question == "friction") {
    return answer(question, friction(reports && !reports->is_null() ? reports : nullptr));
  }
  return answer(question, automation_candidates());
}

Json StructuredSourceAgent::process_shape() {
  std::vector<Json> records = edge().records();
  Json kinds = Json::object();
  for (const auto& r : records) {
    count(kinds, text_of(r, "doc_kind", "?"));
  }
  // Both flags are read before kinds is moved into the answer, since a moved-from object can no
  // longer be asked.
  const bool deliveries = kinds.contains("DELIVERY_NOTE");
  const bool invoices = kinds.contains("INVOICE");
  Json out = Json::object();
  out["record_kinds_in_use"] = std::move(kinds);
  out["relations"] = relation_count(records);
  out["book_height"] = edge().book_height();
  out["sealed_periods"] = edge().sealed_periods().size();
  out["reading"] = deliveries && !invoices ? READING_OPEN_LOOP : invoices ? READING_CLOSED_LOOP : READING_TOP_OF_CHAIN;
  return out;
}

Json StructuredSourceAgent::counterparty_profile() {
  Json out = Json::array();
  // Maps a counterparty id to its position in out, so entries keep the order of first appearance
  // while later records find theirs.
  std::map<std::string, std::size_t> index;
  for (const auto& r : edge().records()) {
    std::string counterparty = text_of(r, "counterparty_id", "");
    if (counterparty.empty()) {
      continue;
    }
    auto it = index.find(counterparty);
    if (it == index.end()) {
      // size() is taken before the push_back, so it equals the index the new entry will get. The
      // role is fixed by this first record.
      it = index.emplace(counterparty, out.size()).first;
      Json entry = Json::object();
      entry["counterparty"] = counterparty;
      entry["role"] = text_of(r, "role", "?");
      entry["events"] = 0;
      entry["kinds"] = Json::object();
      out.push_back(std::move(entry));
    }
    // Looked up by position each time because a push_back may move the array's elements and leave
    // an older reference dangling.
    Json& entry = out[it->second];
    entry["events"] = entry["events"].get<std::int64_t>() + 1;
    count(entry["kinds"], text_of(r, "doc_kind", "?"));
  }
  return out;
}

Json StructuredSourceAgent::friction(const Json* reports) {
  Json out = Json::object();
  // No reports and an empty list differ: the first yields the explanatory note, the second empty
  // classes with the standard reading.
  if (!reports) {
    out["classes"] = Json::object();
    out["note"] = FRICTION_NO_REPORTS;
    return out;
  }
  if (!reports->is_array()) {
    throw TypeMismatchError(std::string("reports must be a list, got ") + type_name(*reports));
  }
  Json classes = Json::object();
  for (const auto& report : *reports) {
    const Json* findings = report.is_object() && report.contains("disagreements") ? &report["disagreements"] : nullptr;
    if (!findings || !findings->is_array()) {
      throw TypeMismatchError("a report is an object with a list of disagreements");
    }
    for (const auto& f : *findings) {
      if (!f.is_object() || !f.contains("status") || !f["status"].is_string()) {
        throw TypeMismatchError("a disagreement is an object with a status");
      }
      // Tallies by status: SHORTFALL, DIFFERS, SHORTFALL gives 2 and 1. A malformed entry anywhere
      // throws, so a partial tally is not returned.
      count(classes, f["status"].get<std::string>());
    }
  }
  out["classes"] = std::move(classes);
  out["reading"] = FRICTION_READING;
  return out;
}

Json StructuredSourceAgent::automation_candidates() {
  std::vector<Json> records = edge().records();
  bool deliveries = false;
  bool invoices = false;
  for (const auto& r : records) {
    std::string kind = text_of(r, "doc_kind", "?");
    deliveries = deliveries || kind == "DELIVERY_NOTE";
    invoices = invoices || kind == "INVOICE";
  }
  const std::size_t relations = relation_count(records);
  const std::size_t sealed = edge().sealed_periods().size();
  Json out = Json::array();
  auto candidate = [&out](std::string what, std::string why) {
    out.push_back(Json{{"candidate", std::move(what)}, {"why", std::move(why)}});
  };
  // The three rules are independent and emit in this order. Five relations, delivery notes, no
  // invoice and no seal give three candidates.
  if (deliveries && !invoices) {
    candidate(
        "invoice capture from the ERP",
        "deliveries are recorded and invoices are not \xe2\x80\x94 the edge sees half the loop, so nothing can be "
        "reconciled automatically");
  }
  if (relations > 0 && sealed == 0) {
    candidate("period sealing on a schedule",
              "relations are live but nothing is sealed; without a seal there is no root to attest and no disclosure "
              "to offer");
  }
  if (relations > 3) {
    candidate("counterparty onboarding as a template",
              std::to_string(relations) +
                  " relations already exist; the handshake step repeats and is fully machine-checkable");
  }
  // Runs after the rules, which keeps the list from ever being empty.
  if (out.empty()) {
    candidate("none obvious", "the edge does not yet hold enough history to rank anything honestly");
  }
  return out;
}

}  // namespace agents
}  // namespace mcp
}  // namespace zeledge
