// The hackathon coordinator: issues activation codes, activates devices,
// keeps offers, shows both parties one canonical proposal, checks each
// party's signature over it and, once two distinct members signed the same
// proposal, queues the deal's 32-byte commitment for the rail. One rail
// worker sends it through a submit function, recording every attempt on
// disk before the bytes leave, and never resends blind.
// HackathonStore is thread-safe: one connection guarded by one re-entrant
// store lock; the rail worker never holds the lock while sending.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kavzeledge/hackathon_sql.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace platform::http {
struct ServerRequest;
struct ServerResponse;
class Server;
}  // namespace platform::http

namespace kavzeledge {

using zeledge::Json;

inline constexpr std::string_view HACKATHON_SIGNING_DOMAIN = "KAV:HACKATHON:DEAL:V1\n";
inline constexpr const char* HACKATHON_DEAL_SCHEMA = "KAV_HACKATHON_DEAL_V1";
inline constexpr const char* EVIDENCE_SCHEMA = "KAV_HACKATHON_DEAL_EVIDENCE_V1";
inline constexpr const char* HACKATHON_LOGGER = "kavzeledge.hackathon";
inline constexpr const char* SECRET_LENGTH_TEXT = "service secret must be 32 bytes";
inline constexpr std::size_t MAX_BODY_BYTES = 65536;

// Offer statuses.
inline constexpr const char* WAITING_COUNTERPARTY = "WAITING_COUNTERPARTY";
inline constexpr const char* AWAITING_SIGNATURES = "AWAITING_SIGNATURES";
inline constexpr const char* CONFIRMED = "CONFIRMED";
// Rail statuses: open ones are still on their way, settled ones are final.
inline constexpr const char* CONFIRMED_PENDING_RAIL = "CONFIRMED_PENDING_RAIL";
inline constexpr const char* RAIL_ERROR = "RAIL_ERROR";
inline constexpr const char* RAIL_UNCERTAIN = "RAIL_UNCERTAIN";
inline constexpr const char* ADMITTED = "ADMITTED";
inline constexpr const char* WITNESSED = "WITNESSED";
inline constexpr const char* RAIL_REFUSED = "RAIL_REFUSED";
bool is_rail_open(std::string_view status);

// A refusal of the coordinator: a reason code and its HTTP status.
class ServiceError : public zeledge::InvalidValueError {
 public:
  explicit ServiceError(std::string code, int status = 400)
      : InvalidValueError(code), code_(std::move(code)), status_(status) {}
  const std::string& code() const noexcept { return code_; }
  int status() const noexcept { return status_; }

 private:
  std::string code_;
  int status_;
};

// Outcomes of a submission that brought no receipt. RailNotSent: nothing
// complete reached the gate, so sending again cannot duplicate.
class RailNotSent : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Every byte of the frame went out, no receipt came back.
class RailUncertain : public std::runtime_error {
 public:
  RailUncertain(const std::string& text, Json request) : std::runtime_error(text), request_(std::move(request)) {}
  const Json& request() const { return request_; }

 private:
  Json request_;
};
// The gate answered and did not admit; the same bytes will not do better.
class RailRefused : public std::runtime_error {
 public:
  RailRefused(std::string status, Json request)
      : std::runtime_error("refused by the gate: status " + status),
        status_(std::move(status)),
        request_(std::move(request)) {}
  const std::string& status() const { return status_; }
  const Json& request() const { return request_; }

 private:
  std::string status_;
  Json request_;
};

struct RailReceipt {
  std::string request_id;
  std::optional<std::int64_t> admission_seq;
  Json request;
};
// Called by the submitter just before a frame leaves, with the request the
// frame carries; the store has written the attempt when it returns.
using AttemptCallback = std::function<void(const Json& request)>;
using SubmitFunction = std::function<RailReceipt(std::string_view commitment, const AttemptCallback& on_attempt)>;
// "admitted", "absent", or no answer.
using LookupFunction = std::function<std::optional<std::string>(const Json& request)>;
// Unix seconds.
using Clock = std::function<double()>;
double wall_clock();

struct StoreOptions {
  SubmitFunction submit;  // with one, the rail worker runs
  LookupFunction lookup;
  double rail_wait = 3.0;
  double uncertain_after = 300.0;
  double tick = 5.0;
  Clock clock;                                     // default: the wall clock
  std::function<std::optional<bool>()> connected;  // the submitter's connection flag
  // Off: the worker thread is not started and rail_pass() is called by hand
  // (tests that step an injected clock).
  bool start_rail_worker = true;
};

struct DeviceIdentity {
  std::string device_id;
  std::string member_id;
  std::string display_name;
  std::string public_key;  // 64 lower-case hex digits
};

class HackathonStore {
 public:
  // `database`: a SQLite file, or a PostgreSQL database (hackathon_sql.h).
  // Throws std::runtime_error(SECRET_LENGTH_TEXT) for a secret file that is
  // not 32 bytes.
  HackathonStore(const std::string& database, const std::string& secret_path, StoreOptions options = {});
  ~HackathonStore();
  HackathonStore(const HackathonStore&) = delete;
  HackathonStore& operator=(const HackathonStore&) = delete;

  std::string issue_code(const std::string& member_id, const std::string& display_name, const std::string& kind,
                         const std::string& duns);
  Json activate(const Json& code, const Json& public_key, const Json& device_name);
  std::optional<DeviceIdentity> authenticate(std::string_view token);
  Json create_offer(const DeviceIdentity& device, const Json& description, const Json& amount, const Json& currency);
  Json join_offer(const DeviceIdentity& device, const Json& join_code);
  Json deal(const DeviceIdentity& device, const std::string& deal_id, bool with_evidence = true);
  Json deals(const DeviceIdentity& device);
  Json confirm(const DeviceIdentity& device, const std::string& deal_id, const Json& proposal_sha256,
               const Json& signature);
  Json health();
  Json prune(const std::string& prefix, double older_than_hours);
  // Stops the rail worker (at most 10 seconds) and closes the database.
  void close();

  // One pass of the rail worker.
  void rail_pass();
  std::string token_for(const std::string& device_id) const;
  double now() const { return clock_(); }

  // For the proof collector: the store lock, the connection, and the wake-up
  // of confirmations waiting on a rail status.
  std::recursive_mutex& store_lock() { return lock_; }
  SqlStore& sql() { return *sql_; }
  void notify_rail_change();
  std::optional<std::string> rail_status(const std::string& deal_id);

 private:
  struct RailRow;
  Json deal_view(const SqlRow& row, const DeviceIdentity& device, bool with_evidence);
  Json proposal_of(const SqlRow& row);
  Json envelope_of(const std::string& deal_id, const Json& proposal);
  void sweep_unqueued();
  void rail_loop();
  void rail_send(RailRow& row);
  void rail_resolve(RailRow& row);
  void settle_admitted(RailRow& row, const Json& receipt);
  void write_rail(const std::string& deal_id, const std::string& status, const Json& detail,
                  const Json* admission_seq = nullptr, const std::string* request_id = nullptr);

  StoreOptions options_;
  Clock clock_;
  std::string secret_;
  std::recursive_mutex lock_;
  std::unique_ptr<SqlStore> sql_;
  std::mutex wake_lock_;
  std::condition_variable wake_;
  std::condition_variable changed_;
  bool wake_flag_ = false;
  bool stopping_ = false;
  std::thread worker_;
  bool closed_ = false;
};

// The HTTP face of a store. handle() is the whole API, one request at a
// time on any thread; start() serves it with the house server.
class CoordinatorService {
 public:
  explicit CoordinatorService(HackathonStore& store);
  ~CoordinatorService();
  platform::http::ServerResponse handle(const platform::http::ServerRequest& request);
  int start(const std::string& host, int port);
  void stop();
  int port() const;

 private:
  HackathonStore& store_;
  std::unique_ptr<platform::http::Server> server_;
};

// The answer to any unexpected failure: a fixed JSON 500 without its text.
inline constexpr const char* INTERNAL_ERROR_BODY = "{\"error\":\"INTERNAL_ERROR\"}";

struct CoordinatorArgs {
  std::string database;
  std::string secret;
  std::string host = "127.0.0.1";
  int port = 8765;
  bool issue_code = false;
  std::string member_id;
  std::string display_name;
  std::string kind;
  std::string duns;
  std::optional<std::string> prune_prefix;
  double prune_older_than_hours = 48;
};

// The coordinator's command line after parsing: prints a code, a prune
// result, or serves until interrupted (no rail worker). Returns the exit
// status.
int run_coordinator(const CoordinatorArgs& args, std::ostream& out, std::ostream& err);

}  // namespace kavzeledge
