// The edge worker: the single writer of one member's edge in one directory
// DIR. Core owns everything in DIR (edge-config.json, the operations
// journal, the book and its custody, the pilot budget) and makes every
// accepted import happen exactly once: the request is journalled before it
// is applied, and the next open re-applies what a crash interrupted. The
// command loop serves Core to the parent process, one JSON request per line
// on standard input, one JSON response per line on standard output.
// Single-threaded: one Core is used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace zeledge {
class Journal;
class MemberRegistry;
class ZELedge;
struct Entry;
namespace adapters {
class ErpAdapter;
}
namespace mcp {
class EdgeMCPServer;
}
}  // namespace zeledge

namespace kavzeledge {

class PilotBudget;

inline constexpr const char* EDGE_SCHEMA = "studio-edge.v1";
inline constexpr const char* EDGE_CONFIG_FILE = "edge-config.json";
inline constexpr const char* OPERATIONS_FILE = "operations.sqlite";
inline constexpr const char* BOOK_FILE = "book.jsonl";
inline constexpr const char* PILOT_BUDGET_FILE = "pilot-budget.sqlite";
inline constexpr const char* RAIL_PROFILE = "moltrel-isolated-v1";

// Longest request line, in characters, its line break included.
inline constexpr std::int64_t MAX_REQUEST_CHARS = 1048576;
// "book" lists at most this many of the latest records.
inline constexpr std::int64_t BOOK_ROWS = 500;

// Fixed texts of the worker's refusals.
inline constexpr const char* MSG_REQUEST_TOO_LARGE = "request too large";
inline constexpr const char* MSG_UNKNOWN_COMMAND = "unknown command";
inline constexpr const char* MSG_NOT_AN_OBJECT = "request must be a JSON object";
inline constexpr const char* MSG_D4_NOT_CONFIGURED = "D4 not configured";
inline constexpr const char* MSG_UNSUPPORTED_CONFIG = "unsupported edge configuration";
inline constexpr const char* MSG_SIMULATION_EXPLICIT = "simulation must be explicit";
inline constexpr const char* MSG_CAPACITY_INTERVAL = "invalid capacity/interval";
inline constexpr const char* MSG_DAILY_LIMIT = "pilot daily limit must be between 1 and 100";
inline constexpr const char* MSG_UNSUPPORTED_RAIL = "unsupported rail profile";
inline constexpr const char* MSG_RAIL_UNAVAILABLE = "rail adapter is not installed on this host";
inline constexpr const char* MSG_IMPORT_FIELDS = "invalid import fields";
inline constexpr const char* MSG_IMPORT_IDENTITY = "invalid import identity";
inline constexpr const char* MSG_IMPORT_DOCUMENT_ROLE = "invalid import document/role";
inline constexpr const char* MSG_IMPORT_VALUE =
    "import request holds a number that cannot be kept exactly (floating-point, or an integer beyond 2^53 - 1)";
inline constexpr const char* MSG_IMPORT_ID_REUSED = "import identity already has different content";
inline constexpr const char* MSG_RECORD_CAPACITY = "local record capacity reached";
inline constexpr const char* MSG_STORAGE_CAPACITY = "local storage capacity reached";
inline constexpr const char* MSG_EVENT_DIFFERS = "business event already has different content";
inline constexpr const char* MSG_IMPORT_INTERRUPTED =
    "accepted import interrupted; restart required before further imports";
inline constexpr const char* MSG_CONFIG_FIELDS = "invalid configuration fields";
inline constexpr const char* MSG_RESTART_BEFORE_CONFIG = "restart required before configuration";
inline constexpr const char* MSG_GENERIC_OBJECT = "generic mapping must be an object";
inline constexpr const char* MSG_MAPPING_REBOUND = "existing adapter mapping cannot be rebound";
inline constexpr const char* MSG_INVALID_PROFILE = "invalid profile";
inline constexpr const char* MSG_NOW_NUMBER = "now must be a number";
inline constexpr const char* MSG_TOOL_STRING = "tool must be a string";
inline constexpr const char* MSG_EVENT_KEY_STRING = "event_key must be a string";
inline constexpr const char* MSG_CORE_CLOSED = "edge worker core is closed";

// A worker refusal whose kind is the state latch: the loop ends after it.
class WorkerStateError : public zeledge::Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "RuntimeError"; }
};

// The configuration a first start writes; member_id is fresh each call.
zeledge::Json default_edge_config();
// The file's bytes: the standard writer, no trailing line break.
std::string edge_config_text(const zeledge::Json& config);
// Checks a parsed configuration as an open does and returns it with a
// missing simulation_daily_limit set to 100. Throws InvalidValueError.
zeledge::Json validate_edge_config(const zeledge::Json& config);
// Creates DIR if needed, writes the defaults on a first start (crash-safe:
// a complete temporary sibling is linked into place, never a half-written
// file), then reads and validates the file.
zeledge::Json load_edge_config(const std::string& dir);

// "urn:zeledge:member:sim-" and the first 16 hex digits of SHA-256(member).
std::string synthetic_peer(const std::string& member_id);
// "YYYY-MM-DD" of a UTC day number; day_of_date is its inverse and answers
// nothing for text that is not a real calendar date.
std::string date_of_day(std::int64_t day);
std::optional<std::int64_t> day_of_date(const std::string& text);

// The adapter that reads documents of system under config: "ZODERID", the
// built-in "DUZI-ZOVOZO" table, a configured generic mapping, or a
// registered vendor table, first match wins.
std::shared_ptr<const zeledge::adapters::ErpAdapter> choose_adapter(const std::string& system,
                                                                    const zeledge::Json& config);

class Core {
 public:
  // Opens the edge in dir: configuration, registry, operations journal,
  // edge over the spooled book, MCP surface, replay of the journal, pilot
  // budget. Any failure closes what was opened and is passed on.
  explicit Core(std::string dir);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // {"status": "LOCAL_SEALED", "duplicate": bool}. Nothing lasting happens
  // before the request is journalled; after that it is applied here or by
  // the next open's replay.
  zeledge::Json import_document(const zeledge::Json& request);
  zeledge::Json status();
  // Rows for the latest BOOK_ROWS sealed records, in book order.
  zeledge::Json book();
  zeledge::Json collect_d4();
  zeledge::Json export_d4(const std::string& event_key);
  // Validates changes and replaces the configuration file; the caller then
  // closes this core and opens a new one.
  void configure(const zeledge::Json& changes);
  zeledge::Json simulate(double now);
  // A tool call of the read-only MCP surface: {"isError", "content"}.
  zeledge::Json read(const std::string& tool, const std::optional<zeledge::Json>& arguments);

  // Releases the pilot budget, the edge and the operations journal, in
  // that order, each only if it was opened. Idempotent.
  void close();
  bool failed() const { return failed_; }
  void set_failed() { failed_ = true; }

  const zeledge::Json& config() const { return *config_; }
  const std::string& member_id() const { return member_id_; }
  const std::string& peer() const { return peer_; }

 private:
  struct Prepared;
  void open();
  void check_open() const;
  std::shared_ptr<const zeledge::adapters::ErpAdapter> adapter(const std::string& system);
  void apply(const zeledge::Json& request);
  void replay();
  zeledge::Entry probe(const zeledge::Json& request);
  std::int64_t data_bytes() const;

  std::string dir_;
  std::unique_ptr<zeledge::Json> config_;
  std::string member_id_;
  std::string peer_;
  std::shared_ptr<zeledge::MemberRegistry> registry_;
  std::unique_ptr<zeledge::Journal> operations_;
  std::unique_ptr<zeledge::ZELedge> edge_;
  std::unique_ptr<zeledge::mcp::EdgeMCPServer> mcp_;
  std::unique_ptr<PilotBudget> pilot_budget_;
  std::map<std::string, std::shared_ptr<const zeledge::adapters::ErpAdapter>> adapters_;
  // Import identities applied since open, and the digest of each journalled
  // request by id: the duplicate check never scans the journal.
  std::unordered_set<std::string> completed_;
  std::unordered_map<std::string, std::string> journalled_;
  std::int64_t last_sealed_to_seq_ = -1;
  std::int64_t sealed_count_ = 0;
  std::string transfer_state_ = "NOT_CONFIGURED";
  bool failed_ = false;
  bool closed_ = false;
};

// Serves requests from in_fd to out_fd until end of input, "stop", the
// failure latch or a failed write; returns the process status. Opens the
// core first: when that fails, nothing is written and the status is 1.
int serve(const std::string& dir, int in_fd, int out_fd);

// The worker's main: arguments after the role switch, only "--data DIR".
int edge_worker_main(const std::vector<std::string>& args);

}  // namespace kavzeledge
