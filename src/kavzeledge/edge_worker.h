// The edge worker's core: the single writer of one member's edge in one
// directory DIR. Core owns everything in DIR (edge-config.json, the
// operations journal, the book and its custody, the pilot budget and, with a
// rail, the frame journal and the D4 custody) and makes every accepted import
// happen exactly once: the request is journalled before it is applied, and
// the next open re-applies what a crash interrupted. The line protocol that
// serves it is worker_protocol.h.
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

#include "kavzeledge/edge_config.h"
#include "kavzeledge/rail.h"
#include "kavzeledge/worker_protocol.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace zeledge {
class FrameSink;
class Journal;
class MemberRegistry;
class ZELedge;
struct Entry;
struct Relation;
namespace adapters {
class ErpAdapter;
}
namespace mcp {
class EdgeMCPServer;
}
}  // namespace zeledge

namespace kavzeledge {

class D4Custody;
class PilotBudget;

inline constexpr const char* OPERATIONS_FILE = "operations.sqlite";
inline constexpr const char* BOOK_FILE = "book.jsonl";
inline constexpr const char* PILOT_BUDGET_FILE = "pilot-budget.sqlite";

// "book" lists at most this many of the latest records.
inline constexpr std::int64_t BOOK_ROWS = 500;

// Fixed texts of the core's refusals.
inline constexpr const char* MSG_D4_NOT_CONFIGURED = "D4 not configured";
inline constexpr const char* MSG_IMPORT_ID_REUSED = "import identity already has different content";
inline constexpr const char* MSG_RECORD_CAPACITY = "local record capacity reached";
inline constexpr const char* MSG_STORAGE_CAPACITY = "local storage capacity reached";
inline constexpr const char* MSG_EVENT_DIFFERS = "business event already has different content";
inline constexpr const char* MSG_IMPORT_INTERRUPTED =
    "accepted import interrupted; restart required before further imports";
inline constexpr const char* MSG_CONFIG_FIELDS = "invalid configuration fields";
inline constexpr const char* MSG_RESTART_BEFORE_CONFIG = "restart required before configuration";
inline constexpr const char* MSG_MAPPING_REBOUND = "existing adapter mapping cannot be rebound";
inline constexpr const char* MSG_CORE_CLOSED = "edge worker core is closed";
// The book holds records but the journal of the imports that made them is
// gone: every re-sent import would pass as new, so the open stops.
inline constexpr const char* MSG_OPERATIONS_LOST =
    "operations journal is missing or empty beside a book with records; restore operations.sqlite";

// A worker refusal whose kind is the state latch: the loop ends after it.
class WorkerStateError : public zeledge::Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override;
};

// "urn:zeledge:member:sim-" and the first 16 hex digits of SHA-256(member).
std::string synthetic_peer(const std::string& member_id);

class Core {
 public:
  // Opens the edge in dir: configuration, registry, operations journal,
  // edge over the spooled book, MCP surface, replay of the journal, pilot
  // budget. Any failure closes what was opened and is passed on. A host may
  // inject a rail adapter; otherwise the configuration's rail entry decides.
  explicit Core(std::string dir, std::shared_ptr<RailAdapter> rail = nullptr);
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
  // {"status": "NOT_CONFIGURED"} without a rail. With one: offers saved and
  // pending work to the sink, checks every job against the sink's context,
  // scans the book for newly admitted events, collects proofs, and answers
  // the D4 status with transfer_state.
  zeledge::Json collect_d4();
  // The verified package of one event; "D4 not configured" without a rail.
  zeledge::Json export_d4(const std::string& event_key);
  // Validates changes and replaces the configuration file; the caller then
  // closes this core and opens a new one.
  void configure(const zeledge::Json& changes);
  zeledge::Json simulate(double now);
  // A tool call of the read-only MCP surface: {"isError", "content"}.
  zeledge::Json read(const std::string& tool, const std::optional<zeledge::Json>& arguments);

  // Releases the pilot budget, the D4 custody, the edge and the operations
  // journal, in that order, each only if it was opened. Idempotent.
  void close();
  bool failed() const { return failed_; }
  void set_failed() { failed_ = true; }

  const zeledge::Json& config() const { return *config_.json; }
  const std::string& member_id() const { return config_.member_id; }
  const std::string& peer() const { return peer_; }

 private:
  void open();
  void open_registry();
  void collect_legacy_and_open_budget();
  void check_open() const;
  std::shared_ptr<const zeledge::adapters::ErpAdapter> adapter(const std::string& system);
  void apply(const ImportRequest& request, const zeledge::Relation& relation);
  void replay();
  void seal_and_complete(const ImportRequest& request, const zeledge::Entry& entry);
  void check_capacity();
  void open_rail_sink();
  void observe_transport();
  void scan_for_jobs();

  std::string dir_;
  EdgeConfig config_;
  std::string peer_;
  std::shared_ptr<zeledge::MemberRegistry> registry_;
  std::unique_ptr<zeledge::Journal> operations_;
  std::unique_ptr<zeledge::ZELedge> edge_;
  std::unique_ptr<zeledge::mcp::EdgeMCPServer> mcp_;
  std::unique_ptr<PilotBudget> pilot_budget_;
  std::shared_ptr<RailAdapter> rail_;
  std::shared_ptr<zeledge::FrameSink> frames_;
  std::unique_ptr<D4Custody> d4_;
  // The D4 scan: the next book position it looks at and the disclosure
  // kept between scans. Memory only: a restart scans from 0 again.
  std::int64_t d4_scan_position_ = 0;
  std::shared_ptr<const zeledge::Json> d4_candidate_;
  std::map<std::string, std::shared_ptr<const zeledge::adapters::ErpAdapter>> adapters_;
  // Import identities applied since open, and the digest of each journalled
  // request by id: the duplicate check never scans the journal.
  std::unordered_set<std::string> completed_;
  std::unordered_map<std::string, std::string> journalled_;
  // An upper bound of the bytes in DIR: measured at open, raised by a
  // generous bound per accepted import, measured again only when it reaches
  // max_data_bytes. So the limit holds without listing DIR on every import.
  std::int64_t data_bytes_bound_ = 0;
  std::int64_t last_sealed_to_seq_ = -1;
  std::int64_t sealed_count_ = 0;
  std::string transfer_state_ = "NOT_CONFIGURED";
  bool failed_ = false;
  bool closed_ = false;
};

}  // namespace kavzeledge
