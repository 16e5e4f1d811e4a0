/*
 * Runs the edge's tools and wraps each outcome in an object with isError and content. call hands
 * name and arguments to dispatch, which checks the name against the manifest, settles the
 * arguments and lets run choose the method; each method checks its own arguments before it touches
 * the edge. The methods simply throw on bad input, because dispatch turns exceptions into answers.
 * Records listed by edge_records pass through withhold, while edge_disclose hands over the whole
 * record. The server holds the edge by reference, so the edge must outlive it.
 */
#include "zeledge/mcp/server.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zeledge/error_report.h"

namespace zeledge {
namespace mcp {
namespace {

constexpr const char* STATUS_DESCRIPTION =
    "Book height, sealed periods, and this member's id. The cheapest question: is this edge alive and how "
    "much has it recorded.";
constexpr const char* RELATIONS_DESCRIPTION =
    "Open relations: counterparty, role, contract reference. Structure only \xe2\x80\x94 no amounts, no "
    "documents.";
constexpr const char* RECORDS_DESCRIPTION =
    "This member's own records, optionally for one relation. The exact figure, currency, line SKUs and "
    "quantities, and the internal ERP document reference are WITHHELD and named in a `withheld` field so "
    "nothing is hidden about what is hidden. For content plus proof, that is a disclosure decision \xe2\x80\x94 "
    "see edge_disclose.";
constexpr const char* REVIEW_DESCRIPTION =
    "THE L0 TOOL. Compare this member's records against the counterparty's for one relation and return the "
    "report: AGREED, DIFFERS (with the differing fields named), SHORTFALL, ABSENT, UNILATERAL (not a fault). "
    "Computed offline \xe2\x80\x94 no clock, no session. This is what lets two parties settle it themselves.";
constexpr const char* DISCLOSE_DESCRIPTION =
    "DISCLOSURE, not a read: hands over ONE record with the proof it was in a sealed snapshot (record, "
    "record_hash, snapshot, path), so the recipient re-derives the root themselves. This one DOES carry "
    "content \xe2\x80\x94 that is what selective disclosure is for.";

Json object_schema(Json properties, std::vector<std::string> required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Tools without mandatory arguments get no required key at all, rather than an empty list.
  if (!required.empty()) {
    schema["required"] = required;
  }
  return schema;
}

Json tool(const char* name, const char* description, Json schema) {
  Json t = Json::object();
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  return t;
}

// Built once; tool_manifest hands out copies.
const Json& manifest() {
  // C++ initialises a function-local static once even when several threads arrive together, so no
  // lock is needed here, and the list is const afterwards.
  static const Json tools = [] {
    Json list = Json::array();
    list.push_back(tool("edge_status", STATUS_DESCRIPTION, object_schema(Json::object(), {})));
    list.push_back(tool("edge_relations", RELATIONS_DESCRIPTION, object_schema(Json::object(), {})));
    Json records_props = Json::object();
    records_props["relation_ref"] = Json{{"type", "string"}, {"description", "optional; omit for all"}};
    list.push_back(tool("edge_records", RECORDS_DESCRIPTION, object_schema(std::move(records_props), {})));
    Json review_props = Json::object();
    review_props["relation_ref"] = Json{{"type", "string"}};
    review_props["counterparty_records"] = Json{{"type", "array"}, {"items", Json{{"type", "object"}}}};
    list.push_back(tool("edge_review", REVIEW_DESCRIPTION,
                        object_schema(std::move(review_props), {"relation_ref", "counterparty_records"})));
    Json disclose_props = Json::object();
    disclose_props["event_key"] = Json{{"type", "string"}};
    list.push_back(
        tool("edge_disclose", DISCLOSE_DESCRIPTION, object_schema(std::move(disclose_props), {"event_key"})));
    return list;
  }();
  return tools;
}

// The gate that run relies on: dispatch refuses a name not found here before any method is chosen.
bool in_manifest(std::string_view name) {
  for (const auto& t : manifest()) {
    if (t["name"].get_ref<const std::string&>() == name) {
      return true;
    }
  }
  return false;
}

// Refuses arguments the tool does not take and requires those it must have,
// naming the tool and the argument.
void check_arguments(std::string_view tool_name, const Json& arguments, const std::set<std::string>& allowed,
                     const std::vector<std::string>& required) {
  // Unknown names are refused before missing ones are looked for, so a misspelt argument is
  // reported as the wrong name, not as an absence.
  for (const auto& [key, value] : arguments.items()) {
    if (!allowed.count(key)) {
      throw TypeMismatchError(std::string(tool_name) + " does not take the argument " +
                              zeledge::quoted(std::string_view(key)));
    }
  }
  // Gathered in full so one error lists them all; edge_review with {} reports "arguments" in the
  // plural and names both.
  std::vector<std::string> missing;
  for (const auto& name : required) {
    if (!arguments.contains(name)) {
      missing.push_back(name);
    }
  }
  if (!missing.empty()) {
    std::string text = std::string(tool_name) + " needs the argument" + (missing.size() == 1 ? "" : "s") + " ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      text += (i ? ", " : "") + zeledge::quoted(std::string_view(missing[i]));
    }
    throw TypeMismatchError(text);
  }
}

// Call check_arguments first, since at() throws its own less readable error for an absent key. The
// reference points into arguments and lives only as long as they do.
const std::string& string_argument(const Json& arguments, const char* name) {
  const Json& value = arguments.at(name);
  if (!value.is_string()) {
    throw TypeMismatchError(std::string(name) + " must be a string, got " + type_name(value));
  }
  return value.get_ref<const std::string&>();
}

std::string text_member(const Json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) {
    return {};
  }
  return it->get<std::string>();
}

}  // namespace

// Builds a reduced copy in which every top-level field is kept unless WITHHELD lists it, so a
// field new to the records is shown until it is added there. Nested values are copied whole.
Json withhold(const Json& record) {
  Json out = Json::object();
  for (const auto& [key, value] : record.items()) {
    bool hidden = false;
    for (auto name : WITHHELD) {
      hidden = hidden || key == name;
    }
    if (!hidden) {
      out[key] = value;
    }
  }
  Json withheld = Json::array();
  for (auto name : WITHHELD) {
    // Names only what this record really had, so a record without hidden fields gets no withheld
    // list from here.
    if (record.contains(name)) {
      withheld.push_back(std::string(name));
    }
  }
  auto lines = record.find("lines");
  if (lines != record.end()) {
    // Read from the incoming record, so the count stands whether or not lines itself was copied:
    // three lines give 3, a non-array gives 0.
    out["line_count"] = lines->is_array() ? lines->size() : 0;
  }
  if (!withheld.empty()) {
    out["withheld"] = std::move(withheld);
  }
  return out;
}

EdgeMCPServer::EdgeMCPServer(EdgeView& edge) : edge_(edge) {}

Json EdgeMCPServer::tool_manifest() const {
  return manifest();
}

Json EdgeMCPServer::list_tools() const {
  return tool_manifest();
}

Json EdgeMCPServer::call(std::string_view name) const noexcept {
  return dispatch(name, nullptr);
}

Json EdgeMCPServer::call(std::string_view name, const Json& arguments) const noexcept {
  return dispatch(name, &arguments);
}

// noexcept makes an escaping exception end the process, so each fallback sits in its own try: the
// real error text, then a fixed text, then a bare null.
Json EdgeMCPServer::dispatch(std::string_view name, const Json* arguments) const noexcept {
  auto error_result = [](std::string text) {
    Json r = Json::object();
    r["isError"] = true;
    r["content"] = std::move(text);
    return r;
  };
  try {
    if (!in_manifest(name)) {
      return error_result("unknown tool: " + std::string(name));
    }
    // Absent, null and {} arguments become the same empty object, so the methods can assume an
    // object.
    Json args = Json::object();
    if (arguments && !arguments->is_null()) {
      if (!arguments->is_object()) {
        throw TypeMismatchError(std::string("arguments must be an object, got ") + type_name(*arguments));
      }
      args = *arguments;
    }
    Json content = run(name, args);
    Json r = Json::object();
    r["isError"] = false;
    r["content"] = std::move(content);
    return r;
  } catch (...) {
    try {
      return error_result(kind_and_text(error_report(std::current_exception())));
    } catch (...) {
    }
  }
  // Only reached when even the error text could not be built (out of memory).
  try {
    return error_result("RuntimeError: tool failed");
  } catch (...) {
    return Json();
  }
}

Json EdgeMCPServer::run(std::string_view name, const Json& arguments) const {
  if (name == "edge_status") {
    return edge_status(arguments);
  }
  if (name == "edge_relations") {
    return edge_relations(arguments);
  }
  if (name == "edge_records") {
    return edge_records(arguments);
  }
  if (name == "edge_review") {
    return edge_review(arguments);
  }
  // Reached for edge_disclose alone, because the manifest check has ruled out other names. A tool
  // added to the manifest needs a branch above, or it would run as a disclosure.
  return edge_disclose(arguments);
}

Json EdgeMCPServer::edge_status(const Json& arguments) const {
  check_arguments("edge_status", arguments, {}, {});
  const Book& book = edge_.book();
  std::int64_t height = book.height();
  bool verifies = true;
  try {
    book.verify();
  } catch (...) {
    // Any failure of the walk counts as not verifying; the failure itself is
    // not reported to readers.
    verifies = false;
  }
  Json periods = Json::array();
  for (const auto& s : edge_.sealed()) {
    periods.push_back(s.period);
  }
  Json out = Json::object();
  out["member_id"] = edge_.member_id();
  out["book_height"] = height;
  out["sealed_periods"] = std::move(periods);
  out["verifies"] = verifies;
  return out;
}

Json EdgeMCPServer::edge_relations(const Json& arguments) const {
  check_arguments("edge_relations", arguments, {}, {});
  std::vector<Json> records = edge_.records();
  Json out = Json::array();
  // Position of each relation in out. The first record seen for a ref fixes its counterparty and
  // role; records without a ref share one entry under the empty string.
  std::map<std::string, std::size_t> index;
  for (const auto& r : records) {
    std::string ref = text_member(r, "relation_ref");
    if (index.count(ref)) {
      continue;
    }
    index[ref] = out.size();
    Json rel = Json::object();
    rel["relation_ref"] = ref;
    rel["counterparty"] = r.contains("counterparty_id") ? r["counterparty_id"] : Json();
    rel["role"] = r.contains("role") ? r["role"] : Json();
    rel["contract_no"] = nullptr;
    out.push_back(std::move(rel));
  }
  // The last contract of each relation in book order names its number.
  for (const auto& r : records) {
    if (text_member(r, "doc_kind") == "CONTRACT") {
      // The index lookup cannot miss, since the first pass walked the same vector. A later
      // contract overwrites an earlier one: numbers C1, then C2 leave C2.
      out[index[text_member(r, "relation_ref")]]["contract_no"] =
          r.contains("originator_doc_no") ? r["originator_doc_no"] : Json();
    }
  }
  return out;
}

Json EdgeMCPServer::edge_records(const Json& arguments) const {
  check_arguments("edge_records", arguments, {"relation_ref"}, {});
  std::optional<std::string> ref;
  auto it = arguments.find("relation_ref");
  // null is how JSON hosts spell an omitted optional argument; any other
  // non-string is refused rather than read as "all records".
  if (it != arguments.end() && !it->is_null()) {
    if (!it->is_string()) {
      throw TypeMismatchError(std::string("relation_ref must be a string, got ") + type_name(*it));
    }
    // An empty string leaves ref unset too and so lists the records of all relations.
    if (!it->get_ref<const std::string&>().empty()) {
      ref = it->get<std::string>();
    }
  }
  Json out = Json::array();
  // Each record is reduced as it is visited, so no full list of unreduced records is built here.
  edge_.for_each_record(ref, [&](const Json& r) { out.push_back(withhold(r)); });
  return out;
}

Json EdgeMCPServer::edge_review(const Json& arguments) const {
  check_arguments("edge_review", arguments, {"relation_ref", "counterparty_records"},
                  {"relation_ref", "counterparty_records"});
  const std::string& ref = string_argument(arguments, "relation_ref");
  const Json& given = arguments.at("counterparty_records");
  if (!given.is_array()) {
    throw TypeMismatchError(std::string("counterparty_records must be a list, got ") + type_name(given));
  }
  std::vector<Json> counterparty;
  counterparty.reserve(given.size());
  // Elements are checked one by one so the error can name the index, as in
  // counterparty_records[2].
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (!given[i].is_object()) {
      throw TypeMismatchError("counterparty_records[" + std::to_string(i) + "] must be an object, got " +
                              type_name(given[i]));
    }
    counterparty.push_back(given[i]);
  }

  // The edge keeps no table of relations: its records carry every field.
  std::vector<Json> own = edge_.records(ref);
  // Stops a review of a relation with no records here, and guards the front() calls below, which
  // are undefined on an empty vector.
  if (own.empty()) {
    throw NotFoundError("no records under relation " + zeledge::quoted(std::string_view(ref)) + " on this edge");
  }
  Relation relation;
  relation.ref = ref;
  relation.counterparty_id = text_member(own.front(), "counterparty_id");
  relation.role = text_member(own.front(), "role");
  for (const auto& r : own) {
    if (text_member(r, "doc_kind") == "CONTRACT") {
      // Only the first contract's number is used, as an empty string when it is absent or not
      // text.
      relation.contract_no = text_member(r, "originator_doc_no");
      break;
    }
  }

  matching::Report report = edge_.review_against(counterparty, relation);
  Json disagreements = Json::array();
  for (const auto& f : report.disagreements()) {
    Json d = Json::object();
    d["status"] = f.status;
    d["event_key"] = f.event_key;
    d["detail"] = f.text();
    disagreements.push_back(std::move(d));
  }
  Json out = Json::object();
  out["relation_ref"] = ref;
  out["agreed"] = report.agreed();
  out["text"] = report.text();
  out["disagreements"] = std::move(disagreements);
  out["not_comparable"] = Json::array();
  return out;
}

Json EdgeMCPServer::edge_disclose(const Json& arguments) const {
  check_arguments("edge_disclose", arguments, {"event_key"}, {"event_key"});
  const std::string& key = string_argument(arguments, "event_key");
  // Throws when there is nothing to hand over, as a BookOnlyView always does; dispatch then
  // returns the reason as an isError answer.
  Disclosure d = edge_.disclose(key);
  Json out = Json::object();
  out["event_key"] = key;
  // The record goes out complete, without withhold, because the recipient needs the full content
  // to check it against record_hash.
  out["record"] = *d.record;
  out["record_hash"] = d.record_hash;
  out["snapshot"] = d.snapshot.body();
  out["path"] = snapshot::path_to_json(d.path);
  // The sender's own check, run on the same disclosure; record, record_hash, snapshot and path go
  // along so the recipient can repeat it.
  out["verifies_here"] = d.verify();
  out["bytes"] = d.bytes();
  out["note"] = DISCLOSE_NOTE;
  return out;
}

}  // namespace mcp
}  // namespace zeledge
