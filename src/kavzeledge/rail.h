// The rail adapter: what the edge worker needs of the network's rail when
// its configuration names one. RailAdapter is the four calls the worker
// makes (authority identity, frame sink, proof fetch, verify); the only
// adapter is IsolatedTestRail, compiled in and chosen by the one profile,
// which frames over a session kept in DIR and talks to an isolated test gate
// on a loopback address only. Used from the worker's single thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zeledge/errors.h"
#include "zeledge/framesink.h"
#include "zeledge/json.h"

namespace kavzeledge {

struct EdgeConfig;

inline constexpr const char* MSG_UNSUPPORTED_RAIL = "unsupported rail profile";
// Where the isolated test gate is: beside edge-config.json, never in it, so
// the rail entry stays the one fixed profile object.
inline constexpr const char* RAIL_SETTINGS_FILE = "isolated-rail.json";
// The frame session (fields and MAC key), mode 0600: the frame journal's
// identity holds the key's digest, so the same session must come back.
inline constexpr const char* RAIL_SESSION_FILE = "rail-session.json";
inline constexpr const char* MSG_RAIL_SETTINGS =
    "isolated test rail needs isolated-rail.json with a loopback http gate_url and a gate_public_key";
inline constexpr const char* MSG_RAIL_SESSION = "rail session file is damaged";
inline constexpr const char* MSG_GATE_RECEIPT = "gate answered an unreadable admission receipt";
inline constexpr const char* MSG_PROOF_NOT_JSON = "provider response is not JSON";
// Larger proof responses are refused before anything of them is kept.
inline constexpr std::size_t MAX_PROOF_BYTES = 65536;
inline constexpr const char* MSG_PROOF_TOO_LARGE = "provider response exceeds 65536 bytes";

// Commitments per frame of the isolated rail. Each D4 job and package keeps
// its frame's bytes, so a frame of 1000 would put 64 KiB into every one of
// them; 64 keeps it near 4 KiB. Part of the frame journal's identity: it
// never changes for a folder.
inline constexpr int RAIL_OBJECTS_PER_FRAME = 64;

// The gate's signed statement that it admitted one original submission.
inline constexpr const char* PROOF_SCHEMA = "isolated-test-proof.v1";
inline constexpr std::string_view PROOF_DOMAIN = "ZELEDGE:ISOLATED-TEST-PROOF:V1";

// One call to the rail got no usable answer: a bad address, a refused or
// failed connection, a time-out, an HTTP error status, or local I/O.
class RailError : public zeledge::Error {
 public:
  enum class Reason { kUrl, kConnection, kTimeout, kHttp, kIo };
  RailError(Reason reason, const std::string& text, long http_status = 0)
      : Error(text), reason_(reason), http_status_(http_status) {}
  const char* kind() const noexcept override;
  Reason reason() const noexcept { return reason_; }
  long http_status() const noexcept { return http_status_; }

 private:
  Reason reason_;
  long http_status_;
};

class RailAdapter {
 public:
  virtual ~RailAdapter() = default;
  // Names the verifying authority; the D4 journal's identity holds it.
  virtual zeledge::Json authority_identity() const = 0;
  // The edge's sink; the worker may replace its transport before use.
  virtual std::shared_ptr<zeledge::FrameSink> sink() = 0;
  // A proof response for an original submission, or nothing yet. Fails with
  // RailError (connection, time-out, HTTP, I/O) or InvalidValueError.
  virtual std::optional<zeledge::Json> fetch(const zeledge::Json& request) = 0;
  // {"valid": bool, ...} for a package and its job (both copies).
  virtual zeledge::Json verify(const zeledge::Json& package, const zeledge::Json& job) = 0;
  // The most one collection may spend fetching, so a hanging provider
  // cannot hold the worker's one thread for every key's time-out.
  virtual std::chrono::milliseconds collect_budget() const { return std::chrono::milliseconds(10000); }
};

// The adapter a configuration's rail entry names; InvalidValueError
// MSG_UNSUPPORTED_RAIL unless it is exactly {"profile": RAIL_PROFILE}.
std::shared_ptr<RailAdapter> configured_rail(const std::string& dir, const EdgeConfig& config);

// The bytes the gate signs for an admitted submission: PROOF_DOMAIN and the
// canonical bytes of {"receipt", "request", "schema"}.
std::string proof_statement(const zeledge::Json& request, const zeledge::Json& receipt);
// {"frame_seq", "admission_seq", "payload_hash" (hex)}.
zeledge::Json receipt_json(const zeledge::AdmissionReceipt& receipt);

struct IsolatedRailSettings {
  std::string gate_url;         // http, loopback host, no trailing "/"
  std::string gate_public_key;  // 32 raw bytes: the pinned signer of proofs
  std::chrono::milliseconds timeout{5000};
  std::chrono::milliseconds collect_budget{10000};
  // Closed field set {"gate_url", "gate_public_key", "timeout_ms",
  // "collect_budget_ms"}; InvalidValueError MSG_RAIL_SETTINGS otherwise.
  static IsolatedRailSettings parse(const zeledge::Json& value);
  static IsolatedRailSettings load(const std::string& dir);
};

// The session of DIR/RAIL_SESSION_FILE, created (0600) on first use with
// random identifiers and key.
zeledge::FrameSession load_or_create_rail_session(const std::string& dir);

class IsolatedTestRail : public RailAdapter {
 public:
  // Reads the settings and the session (created on first use); fails with
  // MSG_RAIL_SETTINGS or MSG_RAIL_SESSION. Contacts nothing yet.
  IsolatedTestRail(const std::string& dir, std::string member_id);
  // The sink's transport calls back into this object.
  IsolatedTestRail(const IsolatedTestRail&) = delete;
  IsolatedTestRail& operator=(const IsolatedTestRail&) = delete;

  zeledge::Json authority_identity() const override;
  std::shared_ptr<zeledge::FrameSink> sink() override { return sink_; }
  std::optional<zeledge::Json> fetch(const zeledge::Json& request) override;
  zeledge::Json verify(const zeledge::Json& package, const zeledge::Json& job) override;
  std::chrono::milliseconds collect_budget() const override { return settings_.collect_budget; }

  const zeledge::FrameSession& session() const { return session_; }

 private:
  std::optional<zeledge::AdmissionReceipt> offer(std::string_view frame);
  void register_session();
  std::string verify_reason(const zeledge::Json& package, const zeledge::Json& job) const;

  std::string member_id_;
  IsolatedRailSettings settings_;
  zeledge::FrameSession session_;
  std::shared_ptr<zeledge::FrameSink> sink_;
  bool registered_ = false;
};

}  // namespace kavzeledge
