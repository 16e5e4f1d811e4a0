// The edge worker's configuration and its import requests, each read from
// JSON and checked once. EdgeConfig is what edge-config.json says, with its
// defaults filled in and its source adapter choice; ImportRequest is one
// "import" request with every field checked and its canonical bytes kept
// for the journal. Both are plain values, safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zeledge/json.h"

namespace zeledge::adapters {
class ErpAdapter;
}

namespace kavzeledge {

inline constexpr const char* EDGE_SCHEMA = "studio-edge.v1";
inline constexpr const char* EDGE_CONFIG_FILE = "edge-config.json";
inline constexpr const char* RAIL_PROFILE = "moltrel-isolated-v1";

// Fixed texts of configuration and import request refusals.
inline constexpr const char* MSG_UNSUPPORTED_CONFIG = "unsupported edge configuration";
inline constexpr const char* MSG_SIMULATION_EXPLICIT = "simulation must be explicit";
inline constexpr const char* MSG_CAPACITY_INTERVAL = "invalid capacity/interval";
inline constexpr const char* MSG_DAILY_LIMIT = "pilot daily limit must be between 1 and 100";
inline constexpr const char* MSG_INVALID_PROFILE = "invalid profile";
inline constexpr const char* MSG_GENERIC_OBJECT = "generic mapping must be an object";
inline constexpr const char* MSG_IMPORT_FIELDS = "invalid import fields";
inline constexpr const char* MSG_IMPORT_IDENTITY = "invalid import identity";
inline constexpr const char* MSG_IMPORT_DOCUMENT_ROLE = "invalid import document/role";
inline constexpr const char* MSG_IMPORT_VALUE =
    "import request holds a number that cannot be kept exactly (floating-point, or an integer beyond 2^53 - 1)";

// The configuration a first start writes; member_id is fresh each call.
zeledge::Json default_edge_config();
// The file's bytes: the standard writer, no trailing line break.
std::string edge_config_text(const zeledge::Json& config);
// Checks a parsed configuration as an open does and returns it with a
// missing simulation_daily_limit set to 100. Throws InvalidValueError.
zeledge::Json validate_edge_config(const zeledge::Json& config);

// A JSON whole number (never a boolean) greater than 0; an integer literal
// too long for 64 bits counts, clamped to the largest int64.
std::optional<std::int64_t> positive_integer(const zeledge::Json& value);
// A whole number from 1 to 100.
bool is_daily_limit(const zeledge::Json& value);

// The adapter that reads documents of system under config: "ZODERID", the
// built-in "DUZI-ZOVOZO" table, a configured generic mapping, or a
// registered vendor table, first match wins.
std::shared_ptr<const zeledge::adapters::ErpAdapter> choose_adapter(const std::string& system,
                                                                    const zeledge::Json& config);

// edge-config.json as checked at open.
struct EdgeConfig {
  // The validated object, simulation_daily_limit filled in.
  std::shared_ptr<const zeledge::Json> json;
  std::string member_id;
  std::string system;
  std::vector<std::string> counterparties;
  bool simulation = false;
  std::int64_t simulation_interval_seconds = 0;
  std::int64_t simulation_daily_limit = 0;
  std::int64_t max_records = 0;
  std::int64_t max_data_bytes = 0;
  // The configured rail, when present and not empty; else null.
  std::shared_ptr<const zeledge::Json> rail;

  // validate_edge_config, then the profile: member_id and system text,
  // counterparties a list of text, generic an object when present.
  static EdgeConfig parse(const zeledge::Json& config);
  // The adapter for a system under this configuration (choose_adapter).
  std::shared_ptr<const zeledge::adapters::ErpAdapter> adapter(const std::string& system) const;
};

// Creates DIR if needed and forces it to 0700, writes the defaults on a
// first start (crash-safe: a complete temporary sibling is linked into
// place, never a half-written file), forces the file to 0600, then reads
// and validates it (validate_edge_config).
zeledge::Json load_edge_config(const std::string& dir);
// Replaces edge-config.json atomically (temporary sibling, force, rename).
void save_edge_config(const std::string& dir, const zeledge::Json& config);

// One "import" request, checked: exactly the seven required fields and an
// optional originator_doc_no, identities of 1 to 200 characters, a BUYER or
// SELLER role, an object document, and canonical bytes the journal can keep.
struct ImportRequest {
  // The request as given: what the journal keeps.
  std::shared_ptr<const zeledge::Json> json;
  std::string id;
  std::string role;
  std::string period;
  std::string system;
  std::string contract_no;
  std::string counterparty_id;
  // Present and not empty: passed to the record.
  std::optional<std::string> originator_doc_no;
  // Lower-case hex SHA-256 of the canonical bytes: equal requests, equal digests.
  std::string digest;
  std::int64_t canonical_size = 0;

  const zeledge::Json& document() const;
  // Throws InvalidValueError with the import messages above.
  static ImportRequest parse(const zeledge::Json& request);
};

}  // namespace kavzeledge
