/*
 * Searches an owner's canon and turns the hits into cited passages for an advisor. Three sources
 * answer a search: an indexed pack held in memory, a content-addressed capsule bound to one
 * question, and a bridge that rewrites the call for another transport. Each replies with one text
 * item holding rows as JSON, which _passages parses back into uniform passages for ask. Files are
 * read and checked when a transport is built, and later calls share the result as const data.
 * Refusals are thrown as DoctrineError, which ask turns into a "canon unavailable" reply.
 */
#include "kavzeledge/doctrine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavzeledge/operational_curriculum.h"
#include "kavzeledge/words.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/package_data.h"
#include "zeledge/text.h"

namespace kavzeledge {

using zeledge::Json;

namespace {

// The fields a passage carries over from its hit, unchanged.
constexpr const char* CARRIED_FIELDS[] = {"source_id",   "title",         "locator",     "namespace",
                                          "authorship",  "query_receipt", "source_kind", "source_version",
                                          "memory_lane", "outcome_status"};

// The capsule's six memory lanes, in the order their rows are given.
constexpr const char* LANES[] = {"resolved_supporting_precedents",
                                 "resolved_counterprecedents",
                                 "open_analogues",
                                 "failures",
                                 "road_not_taken",
                                 "doctrine_collisions"};

constexpr const char* CAPSULE_SCHEMA = "kav-context-capsule-v1";
constexpr const char* CAPSULE_KIND = "KAV_CONTEXT_CAPSULE";
// The length of a SHA-256 digest in hex: 32 bytes at two characters each.
constexpr std::size_t DIGEST_CHARS = 64;
// An episode's ref shows only this many leading characters of its digest, enough to tell apart
// refs that share a case_id while staying short.
constexpr std::size_t EPISODE_REF_CHARS = 12;

// Being noreturn, it lets callers test a pointer, refuse, and then dereference it on the next line
// without an else branch.
[[noreturn]] void refuse(const std::string& code) {
  throw DoctrineError(code);
}

bool is_text(const Json& value) {
  return value.is_string();
}

// The value must already be known to be a string, since get_ref throws on any other type. The
// reference points into value, so it must not outlive it or be used after value is moved from.
const std::string& text_of(const Json& value) {
  return value.get_ref<const std::string&>();
}

bool is_blank(const std::string& text) {
  return zeledge::strip_space(text).empty();
}

// A value that counts as present where a search hit offers alternatives:
// not null, false, zero, or an empty text, list or map.
bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return true;  // a big integer is never zero
  }
}

// Null means the name is absent or object is not a map; a name present with a JSON null gives a
// non-null pointer, so callers that treat the two alike must test for both. The pointer borrows
// from object.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The first present one of names in hit, else null.
Json first_present(const Json& hit, std::initializer_list<const char*> names) {
  // Presence is judged before type. {"ref": "", "id": "x"} gives "x", but {"ref": 7, "id": "x"}
  // gives 7, which passages_of_item then drops because it is not text.
  for (const char* name : names) {
    const Json* value = member(hit, name);
    if (value != nullptr && is_truthy(*value)) {
      return *value;
    }
  }
  return nullptr;
}

// How a value stands in a message: a text as itself, anything else as JSON.
std::string as_text(const Json& value) {
  return value.is_string() ? text_of(value) : zeledge::dumps(value);
}

// One MCP text item holding rows as a JSON array.
Json text_result(const Json& rows) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = text_form(rows);
  Json out = Json::object();
  out["content"] = Json::array({item});
  return out;
}

// Sorted keys make the text depend on the content alone, not on insertion order, and non-ASCII
// characters are kept rather than escaped.
std::string sorted_text(const Json& value) {
  zeledge::DumpOptions options;
  options.ensure_ascii = false;
  options.sort_keys = true;
  return zeledge::dumps(value, options);
}

// --- the offline pack ---

struct Pack {
  std::vector<Json> entries;
  std::vector<std::string> refs;
  // Each word to the entries holding it, each entry once, in pack order.
  std::unordered_map<std::string, std::vector<std::uint32_t>> index;
};

// File errors pass through untouched because the read stands outside the try; only a parse failure
// or a document that is not an array becomes CANON_PACK_INVALID.
std::shared_ptr<const Pack> read_pack(const std::string& path) {
  std::string text = platform::read_file(path);
  Json doc;
  try {
    doc = zeledge::parse_json(text);
  } catch (const zeledge::JsonParseError&) {
    refuse(CANON_PACK_INVALID);
  }
  if (!doc.is_array()) {
    refuse(CANON_PACK_INVALID);
  }
  auto pack = std::make_shared<Pack>();
  for (Json& entry : doc) {
    const Json* ref = member(entry, "ref");
    const Json* body = member(entry, "text");
    // An entry without a non-empty ref and text is skipped rather than failing the whole pack, as
    // it could not be cited.
    if (ref == nullptr || body == nullptr || !is_text(*ref) || !is_text(*body) || text_of(*ref).empty() ||
        text_of(*body).empty()) {
      continue;
    }
    // The position counts kept entries only: if the second of three is skipped, the third gets 1.
    // The entries, refs and index lists all rely on this number, so refs and entries must grow
    // together.
    auto at = static_cast<std::uint32_t>(pack->entries.size());
    for (const std::string& word : word_set(text_of(*body), {})) {
      pack->index[word].push_back(at);
    }
    pack->refs.push_back(text_of(*ref));
    // The move comes last because ref and body point into entry.
    pack->entries.push_back(std::move(entry));
  }
  return pack;
}

// The number of passages wanted: a positive integer, else 4. A negative,
// boolean, fractional or text `k` never becomes a size.
std::size_t pack_k(const Json& arguments) {
  const Json* k = member(arguments, "k");
  if (k == nullptr) {
    return DEFAULT_TOP_K;
  }
  // Integers too large for 64 bits are judged by sign alone: a negative one falls back to the
  // default, a positive one becomes the largest size, which search_pack then cuts down to the
  // number of hits.
  if (zeledge::is_big_integer(*k)) {
    std::string digits = zeledge::big_integer_text(*k);
    return !digits.empty() && digits.front() == '-' ? DEFAULT_TOP_K : std::numeric_limits<std::size_t>::max();
  }
  // The unsigned test must precede the signed one, because is_number_integer is also true for
  // unsigned values. Parsed non-negative numbers are stored unsigned, while the int that ask
  // passes is stored signed, so both branches are in use.
  if (k->is_number_unsigned()) {
    auto v = k->get<std::uint64_t>();
    return v == 0 ? DEFAULT_TOP_K : static_cast<std::size_t>(v);
  }
  if (k->is_number_integer()) {
    auto v = k->get<std::int64_t>();
    return v > 0 ? static_cast<std::size_t>(v) : DEFAULT_TOP_K;
  }
  return DEFAULT_TOP_K;
}

// Looks up each distinct query word in the index, so only entries sharing a word are visited. A
// missing or non-text query gives no words and therefore an empty result, not an error. Matching
// works only because read_pack splits its texts with the same word_set arguments.
Json search_pack(const Pack& pack, const Json& arguments) {
  const Json* query = member(arguments, "query");
  std::set<std::string> words =
      query != nullptr && is_text(*query) ? word_set(text_of(*query), {}) : std::set<std::string>{};
  std::vector<std::uint32_t> scores(pack.entries.size(), 0);
  std::vector<std::uint32_t> hit;  // entries scoring above 0, once each
  for (const std::string& word : words) {
    auto it = pack.index.find(word);
    if (it == pack.index.end()) {
      continue;
    }
    for (std::uint32_t entry : it->second) {
      // The old score is tested, so an entry joins hit on its first matching word only. With query
      // words {cash, terms}, an entry holding both is listed once and scores 2.
      if (scores[entry]++ == 0) {
        hit.push_back(entry);
      }
    }
  }
  // Equal refs keep pack order, so the order is total and never depends on
  // how the hits were gathered.
  auto before = [&](std::uint32_t x, std::uint32_t y) {
    // More shared words come first, then the smaller ref, then pack order. Scores 1, 2, 2 with
    // refs "a", "c", "b" come out as "b", "c", "a".
    if (scores[x] != scores[y]) {
      return scores[x] > scores[y];
    }
    int by_ref = pack.refs[x].compare(pack.refs[y]);
    return by_ref != 0 ? by_ref < 0 : x < y;
  };
  // Capping k at the number of hits keeps the iterator below in range even for the largest size
  // pack_k can return. Only the first k places are then sorted.
  std::size_t k = std::min(pack_k(arguments), hit.size());
  std::partial_sort(hit.begin(), hit.begin() + static_cast<std::ptrdiff_t>(k), hit.end(), before);
  Json rows = Json::array();
  for (std::size_t i = 0; i < k; ++i) {
    rows.push_back(pack.entries[hit[i]]);
  }
  return text_result(rows);
}

// --- the Context Capsule ---

struct Capsule {
  Json document;
  std::string question;  // the bound decision question, trimmed
  std::shared_ptr<const Json> metadata;
};

// Gives "abc" for "dir/abc.json" and "x.tar" for "x.tar.gz". A name whose only dot is its first
// character is kept whole.
std::string file_stem(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Every failure, whether in reading, parsing or a repeated name, ends as the one code
// CAPSULE_UNREADABLE, unlike read_pack, which lets file errors through.
Json read_capsule(const std::string& path) {
  try {
    // A name given twice would hide a value from the content address.
    return zeledge::parse_json(platform::read_file(path), zeledge::ParseOptions{.unique_names = true});
  } catch (const std::exception&) {
    refuse(CAPSULE_UNREADABLE);
  }
}

// Runs the checks in a fixed order, so the first failure decides the code, then builds the
// metadata once for sharing. The checks on the anchors and the lanes are what let search_capsule
// index the const document by name, which is undefined for a missing key.
std::shared_ptr<const Capsule> load_capsule(const std::string& path) {
  Json doc = read_capsule(path);
  // Each contains test guards the lookup after it, since indexing a non-const map by a missing
  // name would insert a null there.
  if (!doc.is_object() || !doc.contains("schema") || doc["schema"] != CAPSULE_SCHEMA ||
      !doc.contains("artifact_kind") || doc["artifact_kind"] != CAPSULE_KIND) {
    refuse(CAPSULE_SCHEMA_INVALID);
  }
  const Json* sha = member(doc, "artifact_sha256");
  // Only type and length are tested here; the comparison with the computed digest below settles
  // the characters themselves.
  if (sha == nullptr || !is_text(*sha) || text_of(*sha).size() != DIGEST_CHARS) {
    refuse(CAPSULE_SHA256_REQUIRED);
  }
  const std::string address = text_of(*sha);
  // The digest cannot cover itself, so it is removed from a copy before hashing while doc keeps
  // it. The copy is hashed in its compact, sorted form, so whitespace and key order in the file do
  // not matter.
  Json content = doc;
  content.erase("artifact_sha256");
  // Both the content and the file name must agree with the stated digest, so renaming a capsule
  // file makes it unloadable even when its content is intact.
  if (platform::sha256_hex(zeledge::compact_sorted(content)) != address || file_stem(path) != address) {
    refuse(CAPSULE_CONTENT_ADDRESS_MISMATCH);
  }
  const Json* binding = member(doc, "request_binding");
  const Json* question = binding == nullptr ? nullptr : member(*binding, "decision_question");
  if (question == nullptr || !is_text(*question)) {
    refuse(CAPSULE_BINDING_INVALID);
  }
  const Json* anchors = member(doc, "doctrine_anchors");
  if (anchors == nullptr || !anchors->is_array() || anchors->empty()) {
    refuse(CAPSULE_DOCTRINE_REQUIRED);
  }
  Json lane_counts = Json::object();
  for (const char* lane : LANES) {
    // A lane may be empty but must be present as a list; leaving one out is refused rather than
    // counted as zero.
    const Json* rows = member(doc, lane);
    if (rows == nullptr || !rows->is_array()) {
      refuse(CAPSULE_LANES_INVALID);
    }
    lane_counts[lane] = rows->size();
  }
  const Json* curriculum = member(doc, "operational_curriculum");
  // A curriculum is optional, and absent and null are treated alike: neither is verified, and both
  // appear as null in the metadata.
  if (curriculum != nullptr && !curriculum->is_null()) {
    verify_curriculum_carrier(*curriculum, CAPSULE_CURRICULUM_CARRIER_INVALID);
  }

  Json meta = Json::object();
  meta["schema"] = doc["schema"];
  meta["capsule_sha256"] = address;
  meta["request_binding"] = *binding;
  const Json* status = member(doc, "counterprecedent_status");
  meta["counterprecedent_status"] = status == nullptr ? Json(nullptr) : *status;
  meta["lane_counts"] = lane_counts;
  const Json* forbidden = member(doc, "forbidden_inferences");
  meta["forbidden_inferences"] = forbidden == nullptr ? Json::array() : *forbidden;
  meta["operational_curriculum"] = curriculum == nullptr ? Json(nullptr) : *curriculum;
  const Json* advisory = member(doc, "advisory_only");
  // Only a real boolean true counts. A missing flag, 1 or "true" is reported as false, and
  // canon_write below follows the same rule.
  meta["advisory_only"] = advisory != nullptr && advisory->is_boolean() && advisory->get<bool>();
  const Json* canon_write = member(doc, "canon_write");
  meta["canon_write"] = canon_write != nullptr && canon_write->is_boolean() && canon_write->get<bool>();

  auto capsule = std::make_shared<Capsule>();
  // The question and the other pointers refer into doc, so they are read before doc is moved into
  // the capsule.
  capsule->question = std::string(zeledge::strip_space(text_of(*question)));
  capsule->metadata = std::make_shared<const Json>(std::move(meta));
  capsule->document = std::move(doc);
  return capsule;
}

// Runs on each search rather than at load, so a malformed anchor lets the transport be built but
// refuses every matching call.
Json anchor_row(const Json& anchor) {
  const Json* ref = member(anchor, "ref");
  const Json* text = member(anchor, "text");
  if (ref == nullptr || text == nullptr || !is_text(*ref) || !is_text(*text)) {
    refuse(CAPSULE_DOCTRINE_INVALID);
  }
  const Json* version = member(anchor, "version");
  Json row = Json::object();
  row["ref"] = *ref;
  row["text"] = *text;
  row["source_kind"] = "CANON_DOCTRINE";
  row["source_version"] = version == nullptr ? Json("") : *version;
  return row;
}

// Puts the whole episode into the row's text as sorted JSON, with lane and outcome repeated as
// fields of the row so they survive into the passage.
Json episode_row(const char* lane, const Json& episode) {
  const Json* case_id = member(episode, "case_id");
  const Json* context = member(episode, "episode_context");
  if (case_id == nullptr || context == nullptr || !is_text(*case_id) || !context->is_object()) {
    refuse(CAPSULE_EPISODE_INVALID);
  }
  const Json* ref = member(episode, "episode_ref");
  const Json* sha = ref == nullptr ? nullptr : member(*ref, "sha256");
  if (sha == nullptr || !is_text(*sha) || text_of(*sha).size() != DIGEST_CHARS) {
    refuse(CAPSULE_EPISODE_SHA_INVALID);
  }
  const Json* outcome = member(episode, "outcome_status");
  const Json* score = member(episode, "structural_score_ppt");
  Json summary = Json::object();
  summary["memory_lane"] = lane;
  summary["case_id"] = *case_id;
  summary["outcome_status"] = outcome == nullptr ? Json(nullptr) : *outcome;
  summary["structural_score_ppt"] = score == nullptr ? Json(nullptr) : *score;
  // A context field with the same name replaces the summary's value in the text only. The row's
  // own memory_lane and outcome_status are set from the lane and the episode, so they are
  // unaffected.
  for (const auto& [field, value] : context->items()) {
    summary[field] = value;  // the episode's own context wins
  }
  Json row = Json::object();
  // Case "C7" with a digest starting "0123456789abcdef" gives "episode:C7:0123456789ab".
  row["ref"] = "episode:" + text_of(*case_id) + ":" + text_of(*sha).substr(0, EPISODE_REF_CHARS);
  row["text"] = sorted_text(summary);
  row["source_kind"] = "DECISION_EPISODE";
  row["memory_lane"] = lane;
  row["outcome_status"] = outcome == nullptr ? Json(nullptr) : *outcome;
  return row;
}

Json search_capsule(const Capsule& capsule, const std::string& tool, const Json& arguments) {
  if (tool != SEARCH_TOOL) {
    refuse(CAPSULE_TOOL_NOT_ALLOWED + tool);
  }
  const Json* query = member(arguments, "query");
  // Apart from surrounding whitespace the query must equal the bound question exactly, case
  // included. No search takes place: k is not read, and all anchors are returned, followed by the
  // episodes lane by lane.
  if (query == nullptr || !is_text(*query) || zeledge::strip_space(text_of(*query)) != capsule.question) {
    refuse(CAPSULE_PURPOSE_MISMATCH);
  }
  Json rows = Json::array();
  for (const Json& anchor : capsule.document["doctrine_anchors"]) {
    rows.push_back(anchor_row(anchor));
  }
  for (const char* lane : LANES) {
    for (const Json& episode : capsule.document[lane]) {
      rows.push_back(episode_row(lane, episode));
    }
  }
  return text_result(rows);
}

// --- the bridge ---

std::size_t bridge_k(const Json& arguments) {
  const Json* k = member(arguments, "k");
  if (k == nullptr) {
    return DEFAULT_TOP_K;
  }
  if (k->is_number_unsigned() && k->get<std::uint64_t>() >= 1) {
    return static_cast<std::size_t>(k->get<std::uint64_t>());
  }
  if (k->is_number_integer() && k->get<std::int64_t>() >= 1) {
    return static_cast<std::size_t>(k->get<std::int64_t>());
  }
  refuse(BRIDGE_TOP_K_INVALID);
}

// A hit field read as text: missing or null is empty.
std::string optional_text(const Json& hit, const char* name) {
  const Json* value = member(hit, name);
  return value == nullptr || value->is_null() ? std::string() : as_text(*value);
}

Json bridge_row(const Json& hit, const std::string& receipt) {
  if (!hit.is_object()) {
    refuse(BRIDGE_HIT_INVALID);
  }
  const Json* ns = member(hit, "namespace");
  // The namespace is pinned in the request and checked again on each hit, so one hit from
  // elsewhere refuses the whole reply.
  if (ns == nullptr || *ns != CANON_NAMESPACE) {
    refuse(BRIDGE_NAMESPACE_VIOLATION);
  }
  const Json* source = member(hit, "source_id");
  const Json* excerpt = member(hit, "excerpt");
  if (source == nullptr || excerpt == nullptr || !is_text(*source) || text_of(*source).empty() || !is_text(*excerpt) ||
      is_blank(text_of(*excerpt))) {
    refuse(BRIDGE_CITATION_INVALID);
  }
  const Json* locator_value = member(hit, "locator");
  if (locator_value != nullptr && !is_text(*locator_value)) {
    refuse(BRIDGE_LOCATOR_INVALID);
  }
  std::string locator = locator_value == nullptr ? std::string() : text_of(*locator_value);
  Json row = Json::object();
  // Source "doc1" with locator "p4" is cited as "doc1:p4"; with an empty or missing locator it is
  // just "doc1". A null locator has already been refused as not text.
  row["ref"] = locator.empty() ? text_of(*source) : text_of(*source) + ":" + locator;
  row["text"] = std::string(zeledge::strip_space(text_of(*excerpt)));
  row["source_id"] = *source;
  row["title"] = optional_text(hit, "title");
  row["locator"] = locator;
  row["namespace"] = CANON_NAMESPACE;
  row["authorship"] = optional_text(hit, "authorship");
  // The receipt belongs to the payload the hit came in, not to the hit, so every row of one
  // payload carries the same one.
  row["query_receipt"] = receipt;
  return row;
}

void bridge_payload_rows(const Json& item, Json& rows) {
  const Json* text = member(item, "text");
  if (text == nullptr || !is_text(*text)) {
    refuse(BRIDGE_TEXT_RESULT_INVALID);
  }
  Json payload;
  try {
    payload = zeledge::parse_json(text_of(*text));
  } catch (const zeledge::JsonParseError&) {
    refuse(BRIDGE_JSON_INVALID);
  }
  if (!payload.is_object()) {
    refuse(BRIDGE_PAYLOAD_INVALID);
  }
  Json status = payload.contains("status") ? payload["status"] : Json(nullptr);
  // Tested before the receipt and results, so a rate-limited reply needs neither. It is thrown as
  // a connection error to keep it apart from a malformed reply.
  if (status == "rate_limited") {
    throw ServiceConnectionError(BRIDGE_RATE_LIMITED, BRIDGE_RATE_LIMITED);
  }
  if (status != "ok" && status != "not_found") {
    refuse(BRIDGE_STATUS_INVALID + as_text(status));
  }
  const Json* receipt = member(payload, "query_receipt");
  if (receipt == nullptr || !is_text(*receipt) || text_of(*receipt).empty()) {
    refuse(BRIDGE_RECEIPT_REQUIRED);
  }
  const Json* results = member(payload, "results");
  if (results == nullptr || !results->is_array()) {
    refuse(BRIDGE_RESULTS_INVALID);
  }
  // A "not_found" reply still needs a receipt and an empty results list. It then adds no rows,
  // which ask ends up reporting as NO_CANON.
  if (status == "not_found" && !results->empty()) {
    refuse(BRIDGE_NOT_FOUND_WITH_RESULTS);
  }
  for (const Json& hit : *results) {
    rows.push_back(bridge_row(hit, text_of(*receipt)));
  }
}

// Translates one call for the base transport: the tool name changes, k becomes top_k and the
// namespace is added. The caller's other arguments are not forwarded. Rows from several text items
// are gathered into one list, and a refusal in any item discards them all.
Json bridge_call(const Transport& base, const std::string& tool, const Json& arguments) {
  if (tool != SEARCH_TOOL) {
    refuse(BRIDGE_TOOL_NOT_ALLOWED + tool);
  }
  const Json* query = member(arguments, "query");
  if (query == nullptr || !is_text(*query) || is_blank(text_of(*query))) {
    refuse(BRIDGE_QUERY_REQUIRED);
  }
  Json call = Json::object();
  call["query"] = *query;
  call["namespace"] = CANON_NAMESPACE;
  call["top_k"] = bridge_k(arguments);
  Json result = base("search_vanguard", call);
  const Json* content = member(result, "content");
  if (content == nullptr || !content->is_array()) {
    refuse(BRIDGE_MCP_RESULT_INVALID);
  }
  Json rows = Json::array();
  bool seen_text = false;
  for (const Json& item : *content) {
    if (!item.is_object() || member(item, "type") == nullptr || item["type"] != "text") {
      continue;
    }
    seen_text = true;
    bridge_payload_rows(item, rows);
  }
  // Without this check a reply holding no text at all would look like a search that found nothing.
  if (!seen_text) {
    refuse(BRIDGE_TEXT_RESULT_MISSING);
  }
  return text_result(rows);
}

// Accepts either a bare array of hits or a map with them under "results"; a map without that name
// counts as no hits. A hit that is not a map refuses the result, while one lacking a usable ref or
// text is merely skipped.
void passages_of_item(const Json& item, Json& out) {
  const Json* text = member(item, "text");
  if (text == nullptr || !is_text(*text)) {
    refuse(SEARCH_TEXT_INVALID);
  }
  Json payload;
  try {
    payload = zeledge::parse_json(text_of(*text));
  } catch (const zeledge::JsonParseError&) {
    refuse(SEARCH_JSON_INVALID);
  }
  Json hits;
  if (payload.is_array()) {
    hits = std::move(payload);
  } else if (payload.is_object()) {
    hits = payload.contains("results") ? payload["results"] : Json::array();
    if (!hits.is_array()) {
      refuse(SEARCH_RESULTS_INVALID);
    }
  } else {
    refuse(SEARCH_PAYLOAD_INVALID);
  }
  for (const Json& hit : hits) {
    if (!hit.is_object()) {
      refuse(SEARCH_HIT_INVALID);
    }
    Json ref = first_present(hit, {"ref", "doc_id", "id"});
    Json body = first_present(hit, {"text", "excerpt", "content"});
    if (!ref.is_string() || !body.is_string() || is_blank(text_of(body))) {
      continue;  // not evidence: it cannot be cited
    }
    Json passage = Json::object();
    passage["ref"] = ref;
    passage["text"] = std::string(zeledge::strip_space(text_of(body)));
    for (const char* field : CARRIED_FIELDS) {
      // A field is copied whenever it is present, even as null, so a passage shows exactly what
      // its source gave.
      if (const Json* value = member(hit, field)) {
        passage[field] = *value;
      }
    }
    out.push_back(std::move(passage));
  }
}

}  // namespace

Json CanonTransport::operator()(const std::string& tool, const Json& arguments) const {
  return call(tool, arguments);
}

std::string load_compass() {
  try {
    std::string text = platform::read_package_data(PACKAGE_DATA, COMPASS_FILE);
    if (!zeledge::is_utf8(text)) {
      return {};
    }
    return std::string(zeledge::strip_space(text));
  } catch (const std::exception&) {
    return {};
  }
}

std::string canon_file_path(std::string_view address) {
  constexpr std::string_view scheme = "file://";
  if (address.substr(0, scheme.size()) == scheme) {
    address.remove_prefix(scheme.size());
  }
  return std::string(address);
}

Transport file_canon_transport(std::string_view path) {
  std::shared_ptr<const Pack> pack = read_pack(canon_file_path(path));
  // The tool name is ignored, so any name searches the pack. The captured pointer keeps the pack
  // alive for as long as any copy of the transport exists.
  return [pack](const std::string&, const Json& arguments) { return search_pack(*pack, arguments); };
}

CanonTransport file_context_capsule_transport(std::string_view path) {
  std::shared_ptr<const Capsule> capsule = load_capsule(canon_file_path(path));
  CanonTransport out(
      [capsule](const std::string& tool, const Json& arguments) { return search_capsule(*capsule, tool, arguments); });
  out.context_capsule = capsule->metadata;
  return out;
}

Transport vanguard_bridge_transport(Transport base, std::string_view name_space) {
  if (name_space != CANON_NAMESPACE) {
    refuse(BRIDGE_REQUIRES_CANON);
  }
  // An empty transport is a fault of the caller, not of the canon, so it is not a DoctrineError
  // and shows up here rather than at the first call.
  if (!base) {
    throw std::invalid_argument("the bridge needs a base transport");
  }
  return [base = std::move(base)](const std::string& tool, const Json& arguments) {
    return bridge_call(base, tool, arguments);
  };
}

Json _passages(const Json& result) {
  const Json* content = member(result, "content");
  if (content == nullptr || !content->is_array()) {
    refuse(SEARCH_RESULT_INVALID);
  }
  Json out = Json::array();
  for (const Json& item : *content) {
    if (!item.is_object()) {
      refuse(SEARCH_CONTENT_INVALID);
    }
    if (member(item, "type") == nullptr || item["type"] != "text") {
      continue;
    }
    passages_of_item(item, out);
  }
  return out;
}

void verify_curriculum_carrier(const Json& carrier, const char* carrier_code) {
  // Requiring exactly two members along with both names rules out any extra field.
  if (!carrier.is_object() || carrier.size() != 2 || !carrier.contains("payload") || !carrier.contains("sha256") ||
      !carrier["sha256"].is_string()) {
    throw zeledge::InvalidValueError(carrier_code);
  }
  // An empty expected digest means "none" to the verifier; a carrier must
  // name its payload's digest, so an empty one never lets a payload through.
  const std::string& digest = text_of(carrier["sha256"]);
  // The verifier runs before the empty-digest check, so a faulty payload is reported with its own
  // code first.
  verify_operational_curriculum(carrier["payload"], digest);
  if (digest.empty()) {
    throw CurriculumError(CURRICULUM_SHA256_MISMATCH);
  }
}

bool is_canon_failure(const std::exception& error) {
  if (dynamic_cast<const zeledge::InvalidValueError*>(&error) != nullptr ||
      dynamic_cast<const platform::http::HttpError*>(&error) != nullptr ||
      dynamic_cast<const std::system_error*>(&error) != nullptr) {
    return true;
  }
  // Connection errors are recognised by their kind rather than by a concrete type, so any zeledge
  // error of that kind qualifies.
  const auto* own = dynamic_cast<const zeledge::Error*>(&error);
  return own != nullptr && std::string_view(own->kind()) == zeledge::kinds::CONNECTION;
}

DoctrineAdvisor::DoctrineAdvisor(AgentContext context, DoctrineOptions options)
    : KavAdvisor(std::move(context), std::move(options.profile)),
      transport_(std::move(options.transport)),
      search_tool_(std::move(options.search_tool)),
      top_k_(options.top_k),
      compass_(options.compass ? std::move(*options.compass) : load_compass()) {
  // Tests the member because options.transport has been moved from by now. An empty compass given
  // in the options is kept as it is; load_compass runs only when none was given.
  if (!transport_) {
    throw std::invalid_argument("the doctrine advisor needs a canon transport");
  }
}

Json DoctrineAdvisor::capabilities() const {
  Json out = Json::array();
  out.push_back({{"question", "doctrine: <situation or terms to assess>"},
                 {"returns", "canon passages with citations; synthesized advice if a company model is configured"}});
  return out;
}

Json DoctrineAdvisor::ask(const std::string& question, const Json&) {
  std::string trimmed(zeledge::strip_space(question));
  if (trimmed.empty()) {
    return _refuse(EMPTY_QUESTION);
  }
  constexpr std::string_view prefix = "doctrine:";
  std::string query = trimmed;
  if (std::string_view(question).substr(0, prefix.size()) == prefix) {
    // "doctrine: payment terms" searches for "payment terms", while a bare "doctrine:" has nothing
    // after the prefix and is searched as it stands. For a capsule, this stripped text is what
    // must equal the bound question.
    std::string rest(zeledge::strip_space(std::string_view(question).substr(prefix.size())));
    if (!rest.empty()) {
      query = rest;
    }
  }
  Json passages;
  try {
    Json arguments = Json::object();
    arguments["query"] = query;
    arguments["k"] = top_k_;
    passages = _passages(transport_(search_tool_, arguments));
  } catch (const std::exception& e) {
    // Only failures of the canon become a refusal; anything else, such as a programming error, is
    // rethrown unchanged.
    if (!is_canon_failure(e)) {
      throw;
    }
    return _refuse(CANON_UNAVAILABLE + std::string(e.what()));
  }
  // Must come before the Compass is added, or the list would never be empty and a question without
  // canon would still be answered.
  if (passages.empty()) {
    return _refuse(NO_CANON);
  }
  if (!compass_.empty()) {
    Json compass = Json::object();
    compass["ref"] = COMPASS_REF;
    compass["text"] = compass_;
    // The Compass goes in front because DOCTRINE_SYSTEM tells the model that the first passage
    // holds its standing orders.
    passages.insert(passages.begin(), std::move(compass));
  }
  Json deterministic = Json::object();
  deterministic["question"] = query;
  deterministic["passages"] = std::move(passages);
  return synthesize(DOCTRINE_SYSTEM, text_form(deterministic), deterministic);
}

}  // namespace kavzeledge
