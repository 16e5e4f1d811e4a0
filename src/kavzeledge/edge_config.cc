/*
 * Turns JSON into checked values for the edge worker, throwing an error with a fixed message when
 * something does not fit. A configuration is created or read by load_edge_config, passes
 * validate_edge_config, and becomes typed fields in EdgeConfig::parse, which validates again
 * because it accepts any JSON. ImportRequest::parse checks shape first, then text and role, and
 * computes the canonical bytes last. The parsed structs hold their JSON through shared pointers to
 * const, so copies share one unchanging object. Only load_edge_config and save_edge_config write
 * to disk.
 */
#include "kavzeledge/edge_config.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/crypto.h"
#include "platform/file.h"
#include "zeledge/adapters/base.h"
#include "zeledge/adapters/generic.h"
#include "zeledge/adapters/marketplace.h"
#include "zeledge/adapters/registry.h"
#include "zeledge/canonical.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

// ImportRequest::parse walks this list for presence, for unknown keys and for the text check,
// where document alone is skipped. A name added here therefore becomes required and must be text
// of 1 to 200 characters.
constexpr const char* IMPORT_REQUIRED[] = {"id",       "role",        "period",         "system",
                                           "document", "contract_no", "counterparty_id"};

// Characters as the parent counts them: Unicode code points of UTF-8 text.
std::int64_t char_count(std::string_view text) {
  std::int64_t n = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
    // points: "é" is C3 A9, and only C3 is counted.
    if ((c & 0xC0) != 0x80) {
      ++n;
    }
  }
  return n;
}

// Null, false, zero and empty strings, arrays or objects are false. EdgeConfig::parse uses this
// for rail, so "rail": {} leaves the field null just as a missing key does.
bool truthy(const Json& value) {
  if (value.is_null()) {
    return false;
  }
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  // An unsigned value above INT64_MAX turns negative in this conversion but stays nonzero, so the
  // answer is still right.
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return value.get<std::int64_t>() != 0;
  }
  if (value.is_number_float()) {
    return value.get<double>() != 0.0;
  }
  if (value.is_string() || value.is_array() || value.is_object()) {
    return !value.empty();
  }
  return true;
}

// A failure of the file layer names the file the owner knows, never the
// temporary sibling it was written through.
[[noreturn]] void rethrow_naming(const std::system_error& e, const std::string& path) {
  // The error code is kept, so a handler can still tell the cause; only the text changes.
  throw std::system_error(e.code(), "write " + path);
}

}  // namespace

std::optional<std::int64_t> positive_integer(const Json& value) {
  // Must come before the signed test: nlohmann's is_number_integer is also true for unsigned
  // values, and 2^63 read as int64 would come out negative and be refused instead of clamped.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v == 0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
  }
  // Only the sign matters for a literal this long: 99999999999999999999 gives INT64_MAX, while one
  // with a leading minus falls through to nullopt.
  if (zeledge::is_big_integer(value)) {
    std::string digits = zeledge::big_integer_text(value);
    if (!digits.empty() && digits[0] != '-') {
      return INT64_MAX;
    }
  }
  // Floats end here as well, so 864.0 is no valid interval although 864 is.
  return std::nullopt;
}

bool is_daily_limit(const Json& value) {
  auto v = positive_integer(value);
  // Zero and negatives are already ruled out by positive_integer, which leaves the upper bound:
  // 100 passes, 101 does not.
  return v && *v <= 100;
}

Json default_edge_config() {
  std::string uuid = platform::uuid4();
  // Without its dashes a UUID is 32 hex digits, and the first 16 of them go into member_id.
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  // load_edge_config validates the very file written from these values, so a default that
  // validate_edge_config rejects would make every first start fail.
  Json c = Json::object();
  c["schema"] = EDGE_SCHEMA;
  c["member_id"] = "urn:zeledge:member:local-" + uuid.substr(0, 16);
  c["counterparties"] = Json::array();
  c["system"] = "DUZI-ZOVOZO";
  c["simulation"] = false;
  // At 864 seconds apart, the 100 jobs of the daily limit below fill exactly one day of 86400
  // seconds.
  c["simulation_interval_seconds"] = 864;
  c["simulation_daily_limit"] = 100;
  c["max_records"] = 100000;
  c["max_data_bytes"] = 1073741824;
  c["generic"] = Json::object();
  return c;
}

std::string edge_config_text(const Json& config) {
  return zeledge::dumps(config);
}

Json validate_edge_config(const Json& config) {
  // The order of the tests matters: operator[] on a const nlohmann object is undefined for a
  // missing key, so contains has to come first here and in the checks below.
  if (!config.is_object() || !config.contains("schema") || config["schema"] != EDGE_SCHEMA) {
    throw zeledge::InvalidValueError(MSG_UNSUPPORTED_CONFIG);
  }
  if (!config.contains("simulation") || !config["simulation"].is_boolean()) {
    throw zeledge::InvalidValueError(MSG_SIMULATION_EXPLICIT);
  }
  for (const char* name : {"simulation_interval_seconds", "max_records", "max_data_bytes"}) {
    if (!config.contains(name) || !positive_integer(config[name])) {
      throw zeledge::InvalidValueError(MSG_CAPACITY_INTERVAL);
    }
  }
  // Works on a copy, so the caller's object stays as it was. Keys not checked here are carried
  // over unchanged.
  Json out = config;
  // Only a missing key gets the default. A key that is present with null or 0 goes to
  // is_daily_limit and is refused.
  if (!out.contains("simulation_daily_limit")) {
    out["simulation_daily_limit"] = 100;
  } else if (!is_daily_limit(out["simulation_daily_limit"])) {
    throw zeledge::InvalidValueError(MSG_DAILY_LIMIT);
  }
  return out;
}

Json load_edge_config(const std::string& dir) {
  platform::make_dirs(dir, 0700);
  // The folder holds the book and the journals: private at every open, not
  // only when this worker created it.
  platform::set_mode(dir, 0700);
  const std::string path = dir + "/" + EDGE_CONFIG_FILE;
  if (!platform::file_exists(path)) {
    // Written whole under a private name and linked into place, so a crash
    // here never leaves a torn file that would stop every later start; if
    // another first start won the race, its file stands and is used.
    try {
      platform::create_exclusive(path, edge_config_text(default_edge_config()), 0600);
    } catch (const std::system_error& e) {
      rethrow_naming(e, path);
    }
  }
  // Also reached for a file that existed before this start, whatever mode it had then. A file
  // already at 0600 is left alone.
  if (platform::file_mode(path) != 0600) {
    platform::set_mode(path, 0600);
  }
  // Reads from disk even right after creating the file, because the one in place may be another
  // first start's, with a different member_id.
  return validate_edge_config(zeledge::parse_json(platform::read_file(path)));
}

// Writes config as given, without checking it. Pass an object that has been through
// validate_edge_config, or the next load_edge_config will throw.
void save_edge_config(const std::string& dir, const Json& config) {
  const std::string path = dir + "/" + EDGE_CONFIG_FILE;
  try {
    platform::write_atomic(path, edge_config_text(config), 0600);
  } catch (const std::system_error& e) {
    rethrow_naming(e, path);
  }
}

std::shared_ptr<const zeledge::adapters::ErpAdapter> choose_adapter(const std::string& system, const Json& config) {
  namespace ad = zeledge::adapters;
  // The two fixed names are compared before the configuration is looked at, so a generic entry
  // under either name is never reached.
  if (system == ad::MARKETPLACE_SYSTEM) {
    return std::make_shared<ad::MarketplaceAdapter>();
  }
  if (system == ad::ACME_SYSTEM) {
    return std::make_shared<ad::ErpAdapter>(ad::builtin_generic_adapter(ad::ACME_SYSTEM));
  }
  auto generic = config.find("generic");
  if (generic != config.end() && generic->is_object() && generic->contains(system)) {
    const Json& entry = (*generic)[system];
    // An incomplete entry throws instead of falling through to adapter_for, so a broken mapping is
    // reported and not quietly replaced by a registered table of the same name.
    if (!entry.is_object() || !entry.contains("columns")) {
      throw zeledge::LookupError(zeledge::quoted(std::string_view("columns")));
    }
    if (!entry.contains("doc_kinds")) {
      throw zeledge::LookupError(zeledge::quoted(std::string_view("doc_kinds")));
    }
    return std::make_shared<ad::ErpAdapter>(ad::generic_adapter(system, entry["columns"], entry["doc_kinds"]));
  }
  return std::make_shared<ad::ErpAdapter>(ad::adapter_for(system));
}

EdgeConfig EdgeConfig::parse(const Json& given) {
  EdgeConfig c;
  c.json = std::make_shared<const Json>(validate_edge_config(given));
  // Refers into the object that c.json owns, so it stays valid for the rest of the function.
  const Json& j = *c.json;
  if (!j.contains("member_id") || !j["member_id"].is_string() || !j.contains("system") || !j["system"].is_string() ||
      !j.contains("counterparties") || !j["counterparties"].is_array()) {
    throw zeledge::InvalidValueError(MSG_INVALID_PROFILE);
  }
  if (j.contains("generic") && !j["generic"].is_object()) {
    throw zeledge::InvalidValueError(MSG_GENERIC_OBJECT);
  }
  // An empty list is accepted; a single entry that is not text refuses the whole profile.
  for (const Json& cp : j["counterparties"]) {
    if (!cp.is_string()) {
      throw zeledge::InvalidValueError(MSG_INVALID_PROFILE);
    }
    c.counterparties.push_back(cp.get<std::string>());
  }
  c.member_id = j["member_id"].get<std::string>();
  c.system = j["system"].get<std::string>();
  c.simulation = j["simulation"].get<bool>();
  // These dereferences rely on validate_edge_config having accepted all four numbers. It also
  // filled in a missing daily limit, so that key is present here in any case.
  c.simulation_interval_seconds = *positive_integer(j["simulation_interval_seconds"]);
  c.simulation_daily_limit = *positive_integer(j["simulation_daily_limit"]);
  c.max_records = *positive_integer(j["max_records"]);
  c.max_data_bytes = *positive_integer(j["max_data_bytes"]);
  if (j.contains("rail") && truthy(j["rail"])) {
    c.rail = std::make_shared<const Json>(j["rail"]);
  }
  return c;
}

std::shared_ptr<const zeledge::adapters::ErpAdapter> EdgeConfig::adapter(const std::string& name) const {
  return choose_adapter(name, *json);
}

const Json& ImportRequest::document() const {
  // Needs an object made by parse: json is null in a default-constructed ImportRequest. The
  // reference lives as long as the shared JSON does.
  return json->at("document");
}

ImportRequest ImportRequest::parse(const Json& request) {
  if (!request.is_object()) {
    throw zeledge::InvalidValueError(MSG_IMPORT_FIELDS);
  }
  // Presence is settled first, because the later checks use request[name] on a const object and
  // need the key to exist.
  for (const char* name : IMPORT_REQUIRED) {
    if (!request.contains(name)) {
      throw zeledge::InvalidValueError(MSG_IMPORT_FIELDS);
    }
  }
  // One unknown key refuses the request, so a misspelt optional field is reported instead of being
  // dropped.
  for (const auto& member : request.items()) {
    const std::string& name = member.key();
    bool known = name == "originator_doc_no" || std::any_of(std::begin(IMPORT_REQUIRED), std::end(IMPORT_REQUIRED),
                                                            [&](const char* n) { return name == n; });
    if (!known) {
      throw zeledge::InvalidValueError(MSG_IMPORT_FIELDS);
    }
  }
  for (const char* name : IMPORT_REQUIRED) {
    if (std::string_view(name) == "document") {
      continue;
    }
    const Json& v = request[name];
    if (!v.is_string()) {
      throw zeledge::InvalidValueError(MSG_IMPORT_IDENTITY);
    }
    // The limit is in characters, not bytes: 200 times "é" is 400 bytes and passes, while 201
    // ASCII letters do not.
    std::int64_t n = char_count(v.get_ref<const std::string&>());
    if (n < 1 || n > 200) {
      throw zeledge::InvalidValueError(MSG_IMPORT_IDENTITY);
    }
  }
  // The originator's number is optional; when given it must be text, or the
  // record could not carry it.
  std::optional<std::string> originator;
  if (request.contains("originator_doc_no")) {
    const Json& o = request["originator_doc_no"];
    if (!o.is_null() && !o.is_string()) {
      throw zeledge::InvalidValueError(MSG_IMPORT_IDENTITY);
    }
    // Null and "" both leave originator unset, yet the request that is hashed and kept still holds
    // the key as given.
    if (o.is_string() && !o.get_ref<const std::string&>().empty()) {
      originator = o.get<std::string>();
    }
  }
  // The loop above has proved role to be a string, which get_ref requires. The match is exact, so
  // "buyer" is refused.
  const std::string& role = request["role"].get_ref<const std::string&>();
  if ((role != "BUYER" && role != "SELLER") || !request["document"].is_object()) {
    throw zeledge::InvalidValueError(MSG_IMPORT_DOCUMENT_ROLE);
  }
  // The journal keeps canonical bytes; a value they cannot hold exactly is
  // refused here, while nothing has been written, rather than failing the
  // write-ahead append.
  std::string body;
  try {
    body = zeledge::canonical_bytes(request);
  } catch (const zeledge::CanonicalizationError&) {
    throw zeledge::InvalidValueError(MSG_IMPORT_VALUE);
  }
  ImportRequest r;
  r.json = std::make_shared<const Json>(request);
  auto text = [&](const char* name) { return request[name].get<std::string>(); };
  r.id = text("id");
  r.role = role;
  r.period = text("period");
  r.system = text("system");
  r.contract_no = text("contract_no");
  r.counterparty_id = text("counterparty_id");
  r.originator_doc_no = std::move(originator);
  // Digest and size come from the same body, so they describe the same bytes.
  r.digest = platform::to_hex(platform::sha256(body));
  r.canonical_size = static_cast<std::int64_t>(body.size());
  return r;
}

}  // namespace kavzeledge
