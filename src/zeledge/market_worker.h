// The installed side of the marketplace register's signing inbox. The worker
// polls the register's door for signing tasks of this connector, signs only
// a task that matches a configured proposal byte for byte, reads the
// completed deal back, hands its "HANDSHAKE_MADE" event to the caller's
// recorder and, with a settlement callback, has it settled. It has no
// inbound port. All its state is in three append-only JSON-lines files of
// its state directory; one thread at a time calls sweep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/errors.h"
#include "zeledge/identity.h"
#include "zeledge/json.h"

namespace zeledge {
namespace market {

inline constexpr std::string_view CONFIG_SCHEMA = "zeledgex-market-worker.v1";
inline constexpr std::string_view CONSENT_SCHEMA = "VIZAVAVO_PROCESS_CONSENT_V1";
inline constexpr std::string_view VOTE_DOMAIN = "VIZAVAVO:CONSENT_VOTE:V1";
inline constexpr std::string_view TXN_DOMAIN = "VIZAVAVO:HANDSHAKE_TXN:V1";
inline constexpr std::string_view SIGNATURE_SUITE = "ed25519-v1";
inline constexpr std::string_view HANDSHAKE_MADE = "HANDSHAKE_MADE";

inline constexpr std::string_view RECEIPTS_FILE = "market-receipts.jsonl";
inline constexpr std::string_view PENDING_FILE = "market-pending.jsonl";
inline constexpr std::string_view OWNER_INBOX_FILE = "market-owner-inbox.jsonl";

// Receipt states.
inline constexpr std::string_view REFUSED_LOCAL = "REFUSED_LOCAL";
inline constexpr std::string_view RECORDED = "RECORDED";
inline constexpr std::string_view DUPLICATE = "DUPLICATE";
inline constexpr std::string_view UNDELIVERED = "UNDELIVERED";
inline constexpr std::string_view REFUSED_REMOTE = "REFUSED_REMOTE";
// Owner inbox states.
inline constexpr std::string_view AWAITING_OWNER = "AWAITING_OWNER";
inline constexpr std::string_view SIGNED = "SIGNED";
inline constexpr std::string_view RESOLVED = "RESOLVED";

namespace codes {
// Followed by the reader's error text.
inline constexpr std::string_view CONFIG_UNREADABLE = "CONFIG_UNREADABLE:";
inline constexpr std::string_view CONFIG_FIELD_SET_INVALID = "CONFIG_FIELD_SET_INVALID";
inline constexpr std::string_view POLL_INTERVAL_INVALID = "POLL_INTERVAL_INVALID";
inline constexpr std::string_view PROPOSAL_FIELD_SET_INVALID = "PROPOSAL_FIELD_SET_INVALID";
inline constexpr std::string_view PROPOSAL_PARTIES_INVALID = "PROPOSAL_PARTIES_INVALID";
inline constexpr std::string_view PROPOSAL_INVALID_OR_DUPLICATE = "PROPOSAL_INVALID_OR_DUPLICATE";
// Terms holding a real number or an integer beyond the safe range: their
// digest could not be computed, so no task could ever match.
inline constexpr std::string_view PROPOSAL_TERMS_NOT_CANONICAL = "PROPOSAL_TERMS_NOT_CANONICAL";
inline constexpr std::string_view PARTICIPANT_ID_CANNOT_ENTER_EDGE_GRAMMAR = "PARTICIPANT_ID_CANNOT_ENTER_EDGE_GRAMMAR";
inline constexpr std::string_view TOKEN_FILE_NOT_0600 = "TOKEN_FILE_NOT_0600";
inline constexpr std::string_view TOKEN_FILE_UNREADABLE = "TOKEN_FILE_UNREADABLE:";
inline constexpr std::string_view TOKEN_EMPTY = "TOKEN_EMPTY";
inline constexpr std::string_view VORTAN_TOKEN_FILE_NOT_0600 = "VORTAN_TOKEN_FILE_NOT_0600";
inline constexpr std::string_view VORTAN_TOKEN_FILE_UNREADABLE = "VORTAN_TOKEN_FILE_UNREADABLE:";
inline constexpr std::string_view VORTAN_TOKEN_EMPTY = "VORTAN_TOKEN_EMPTY";
// A bearer token would travel in clear: the base URL is neither https nor
// http to a loopback host (or is no URL at all).
inline constexpr std::string_view BEARER_URL_REQUIRES_TLS = "BEARER_URL_REQUIRES_TLS";
inline constexpr std::string_view VORTAN_SETTLEMENT_REFUSED_OR_MISMATCH = "VORTAN_SETTLEMENT_REFUSED_OR_MISMATCH";
inline constexpr std::string_view VORTAN_SETTLEMENT_READBACK_MISMATCH = "VORTAN_SETTLEMENT_READBACK_MISMATCH";
}  // namespace codes

// Every refusal of the worker; the text is a code (some followed by a detail).
class MarketWorkerError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// One proposal this member is prepared to sign. Immutable once loaded.
struct Proposal {
  std::string offer_ref;
  std::string process_version;
  std::vector<std::string> parties;   // two different texts, as configured
  std::shared_ptr<const Json> terms;  // carried unchanged; never null once loaded
  std::string decision;               // "YES" or "NO"

  // {schema, handshake_ref, process_version, parties ascending, terms}.
  Json body() const;
  // Hex SHA-256 of the body's canonical bytes, no domain: the terms_hash a
  // register intent must carry.
  std::string digest() const;
  // Hex SHA-256 of TXN_DOMAIN and the canonical bytes of {handshake_ref,
  // terms_hash, parties ascending}: the register's handshake ref.
  std::string txn_id() const;
};

struct MarketConfig {
  std::string member_id;
  std::string connector_id;
  std::string door_url;  // no trailing "/"
  std::string token_file;
  std::int64_t poll_seconds = 0;
  std::int64_t jitter_seconds = 0;
  std::vector<Proposal> proposals;

  const Proposal* proposal(std::string_view offer_ref) const;
};

// Reads a worker configuration; the first failure wins (codes above).
// Throws MarketWorkerError.
MarketConfig load_config(const std::string& path);

// The grammar's member identifier of a register or Vudarir participant:
// unchanged when it already is one, else "urn:zeledge:member:" before a
// slug of a-z/0-9 and then up to 62 of a-z, 0-9, ".", "_", "-". Throws
// MarketWorkerError PARTICIPANT_ID_CANNOT_ENTER_EDGE_GRAMMAR.
std::string grammar_member_id(std::string_view participant_id);

// A path segment with every byte outside the unreserved set percent-encoded.
std::string path_segment(std::string_view text);

// What a peer answered: the HTTP status (0 when nothing usable came back)
// and the parsed JSON body, when it was JSON.
struct WireAnswer {
  long status = 0;
  std::shared_ptr<const Json> body;  // null: nothing, or not JSON
};

// The door as the worker sees it: method, path, optional body.
using Wire = std::function<WireAnswer(std::string_view method, const std::string& path, const Json* body)>;

// The register's door over HTTP with a bearer token. Thread-safe.
class HttpWire {
 public:
  // Throws MarketWorkerError BEARER_URL_REQUIRES_TLS unless base_url is
  // https, or http to a loopback host.
  HttpWire(std::string base_url, std::string token, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends the canonical bytes of body (when given) with Content-Type
  // application/json and the bearer token. Never raises for transport: a
  // connection, URL or I/O failure is status 0; an answer that is not JSON
  // keeps its status with no body.
  WireAnswer call(std::string_view method, const std::string& path, const Json* body = nullptr) const;
  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::string token_;
  std::chrono::milliseconds timeout_;
};

// A one-shot flag that wakes waiting loops at once.
class StopSignal {
 public:
  void set();
  bool is_set() const;
  // Waits up to timeout; true when the signal is (or becomes) set.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// The settlement service: posts an ingress document and requires an exact
// read-back of the settlement it reports.
class VortanSettlementSink {
 public:
  // Reads the token file (the rules of the worker's, with VORTAN_ codes).
  // Throws MarketWorkerError.
  VortanSettlementSink(std::string base_url, const std::string& token_file,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Throws MarketWorkerError VORTAN_SETTLEMENT_REFUSED_OR_MISMATCH or
  // VORTAN_SETTLEMENT_READBACK_MISMATCH.
  void operator()(const Json& document) const;

 private:
  HttpWire wire_;
};

// The token of a token file under the worker's (or, with vortan, the
// settlement sink's) rules. Throws MarketWorkerError.
std::string read_token_file(const std::string& path, bool vortan = false);

class MarketWorker {
 public:
  using HandshakeCallback = std::function<void(const Json& event)>;
  using SettlementCallback = std::function<void(const Json& document)>;

  // Without a wire, the door is an HttpWire over door_url with the token of
  // token_file, checked here. Creates state_dir (0700). Throws
  // MarketWorkerError.
  MarketWorker(MarketConfig config, DeviceIdentity identity, HandshakeCallback on_handshake, std::string state_dir,
               Wire wire = nullptr, SettlementCallback on_settlement = nullptr);
  ~MarketWorker();
  MarketWorker(const MarketWorker&) = delete;
  MarketWorker& operator=(const MarketWorker&) = delete;

  // One poll of the door (at: the sweep's UTC time text), then readback.
  // Returns the receipts of the votes made. Errors of the recorder, the
  // ingress builder or the settlement pass out after every transaction had
  // its turn (the first one).
  std::vector<Json> sweep(const std::string& at);
  // Reads pending deals back; returns how many it resolved. Same errors.
  std::int64_t readback();
  // Sweeps until stop is set, waiting poll_seconds plus a secure jitter of
  // 0..jitter_seconds between sweeps. A failed sweep goes to on_error when
  // given (else it is dropped) and the loop goes on.
  void run(const StopSignal& stop, const std::function<void(const std::exception&)>& on_error = nullptr);

  const MarketConfig& config() const { return config_; }
  const std::string& state_dir() const { return state_dir_; }

 private:
  struct Files;
  Json vote(const Json& task, const Proposal& proposal, const std::string& at);
  void note(const Json& task, const std::string& offer_ref, std::string_view state, const std::string& at);
  std::string counterparty_of(const Json& task) const;
  std::int64_t readback_loaded();
  // One unresolved transaction; true when it was resolved now.
  bool resolve(const std::string& txn, const Json& row);

  MarketConfig config_;
  DeviceIdentity identity_;
  HandshakeCallback on_handshake_;
  std::string state_dir_;
  Wire wire_;
  SettlementCallback on_settlement_;
  std::unique_ptr<Files> files_;
};

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ.
std::string sweep_time_now();

}  // namespace market
}  // namespace zeledge
