// The rail runtime: the coordinator with its rail worker and a proof
// collector. The submitter keeps one session with the rail gate and sends
// each commitment as a one-object frame, saying precisely how far a failed
// frame got; the collector fetches each admitted deal's receipt and witness
// bundle from the rail door, checks the inclusion here, and only then marks
// the deal "WITNESSED".
// The rail's client library (device TLS, session set-up, frame decoding,
// receipts) is outside this system: it is the RailClient passed in. The
// stand-in of our own speaks a small protocol to a gate on the loopback
// address only, and refuses any other gate.
// ZelRailSubmitter sends strictly one at a time (its own lock); the
// collector runs on one thread.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kavzeledge/hackathon_service.h"
#include "kavzeledge/rail_proof.h"
#include "platform/socket_io.h"

namespace platform::http {
class KeptClient;
}

namespace kavzeledge {

inline constexpr int DEFAULT_GATE_PORT = 18465;
inline constexpr const char* DURABLY_ADMITTED = "DURABLY_ADMITTED";
inline constexpr const char* RUNTIME_LOGGER = "kavzeledge.rail";
inline constexpr const char* STANDIN_LOOPBACK_ONLY =
    "the rail client library is not part of this system; its stand-in speaks only to a gate on the loopback address";

// What the gate's session set-up gives.
struct GateSession {
  std::uint64_t edge_id = 0;
  std::uint64_t session_id = 0;
  std::uint32_t epoch = 0;
  std::uint16_t policy_profile_id = 0;
  std::string key;  // the session's MAC key
};

struct GateReceipt {
  std::string status;
  std::int64_t frame_seq = 0;
  std::int64_t admission_seq = 0;
  std::string payload_hash;  // 32 raw bytes
};

// One open session with the gate.
class RailTransport {
 public:
  virtual ~RailTransport() = default;
  virtual const GateSession& session() const = 0;
  // Hands the frame over without waiting for an answer.
  virtual void send(std::string_view frame, platform::sock::Clock::time_point deadline) = 0;
  virtual GateReceipt read_receipt(platform::sock::Clock::time_point deadline) = 0;
  virtual platform::sock::Socket& socket() = 0;
};

struct GateEndpoint {
  std::string host;
  int port = DEFAULT_GATE_PORT;
  std::string device_seed;  // 32 bytes: the device certificate and key are made from it
  std::string gate_public;  // the gate's pinned Ed25519 key, 32 bytes
};

// The rail's client library as this system calls it.
struct RailClient {
  // Opens the transport and runs the session set-up before the deadline.
  std::function<std::unique_ptr<RailTransport>(const GateEndpoint&, platform::sock::Clock::time_point deadline)> open;
  // The door request a frame carries.
  std::function<Json(std::string_view frame, const std::string& session_key)> decode_request;
};

// Our stand-in (documented in hackathon_rail_runtime.cc): loopback gates
// only; others fail with STANDIN_LOOPBACK_ONLY.
RailClient standin_rail_client();

struct SubmitterOptions {
  GateEndpoint gate;
  double deadline = 15.0;  // seconds per send, connecting included
  RailClient client;       // default: the stand-in
};

class ZelRailSubmitter {
 public:
  explicit ZelRailSubmitter(SubmitterOptions options);
  ~ZelRailSubmitter();
  ZelRailSubmitter(const ZelRailSubmitter&) = delete;
  ZelRailSubmitter& operator=(const ZelRailSubmitter&) = delete;

  // Sends one 32-byte commitment; a receipt, or RailNotSent, RailUncertain,
  // RailRefused. Never longer than the deadline.
  RailReceipt submit(std::string_view commitment, const AttemptCallback& on_attempt);
  bool connected();
  void close();
  int sessions_opened() const { return sessions_; }

 private:
  struct Open;
  void connect(platform::sock::Clock::time_point deadline);
  void drop();

  SubmitterOptions options_;
  std::mutex lock_;
  std::unique_ptr<Open> open_;
  int sessions_ = 0;
};

// The rail door: HTTPS, one connection kept across requests.
class DoorConnection {
 public:
  explicit DoorConnection(std::string base_url, std::string ca_file = {});
  ~DoorConnection();
  // The status and the parsed JSON reply (null when none). A failure on a
  // kept connection is retried once on a new one.
  std::pair<long, Json> call(const std::string& method, const std::string& path, const Json* body);
  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::string ca_file_;
  std::unique_ptr<platform::http::KeptClient> kept_;
  bool used_ = false;
};

// The store's lookup: POST "/v1/seals/receipt/lookup" on a fresh connection;
// 200 "admitted", 404 "absent", anything else no answer.
std::optional<std::string> door_lookup(const std::string& base_url, const Json& request,
                                       const std::string& ca_file = {});

class ProofCollector {
 public:
  ProofCollector(HackathonStore& store, WitnessRegistry registry, RailVerifiers verifiers,
                 std::unique_ptr<DoorConnection> door);
  ~ProofCollector();
  // One pass over the admitted deals; answers how many became WITNESSED.
  int collect_once();
  // Repeats collect_once every interval until stop().
  void run();
  void stop();
  // The next check of a deal, if one is set (tests).
  std::optional<double> next_check(const std::string& deal_id) const;

  double interval = 30.0;
  double retry_delay = 60.0;
  int page_size = 500;
  std::size_t cache_size = 64;

 private:
  std::optional<Json> collect(const std::string& deal_id, Json& detail);

  HackathonStore& store_;
  WitnessRegistry registry_;
  RailVerifiers verifiers_;
  std::unique_ptr<DoorConnection> door_;
  std::unordered_map<std::string, double> next_check_;
  std::map<std::string, Json> cache_;
  std::deque<std::string> cache_order_;
  std::mutex stop_lock_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

struct RuntimeArgs {
  std::string data;
  std::string seed;
  std::string gate_public;
  std::string witness_registry;
  std::string host = "127.0.0.1";
  int port = 8765;
  std::string gate_host = "127.0.0.1";
  int gate_port = DEFAULT_GATE_PORT;
  std::string door_url;  // empty: no proof collector and no door lookup
};

// Serves until interrupted; returns the exit status.
int run_rail_runtime(const RuntimeArgs& args, std::ostream& err);

}  // namespace kavzeledge
