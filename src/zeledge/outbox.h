// Outbox sinks: where an edge hands each sealed snapshot. The edge never
// learns what lies behind its sink. Every sink obeys two rules: send never
// throws into the edge (a failure is a refusal, counted, and the snapshot is
// offered again later), and only the snapshot body crosses, never a record.
// A sink is driven by the edge's single writer; its counters may be read
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/errors.h"
#include "zeledge/json.h"
#include "zeledge/snapshot.h"

namespace zeledge {

class OutboxSink {
 public:
  virtual ~OutboxSink() = default;

  // True when the sink accepted the snapshot. Never throws.
  virtual bool send(const Snapshot& snapshot) noexcept = 0;

  // Optional capabilities. The edge calls each only when the matching
  // offers_* answers true.
  virtual bool offers_bind_state() const { return false; }
  // A file path for the sink's own durable state.
  virtual void bind_state(const std::string& /*path*/) {}
  virtual bool offers_has_snapshot() const { return false; }
  // Whether the sink holds the snapshot of that hash in its own custody.
  virtual bool has_snapshot(const std::string& /*snapshot_hash*/) { return false; }
  virtual bool offers_release() const { return false; }
  // Gives up the sink's resources.
  virtual void release() {}
};

// Keeps every snapshot it is sent, in order, and accepts it. The default
// sink: an edge without a destination still keeps a correct local book.
// Its acceptance is never evidence that anything left the machine.
class NullSink : public OutboxSink {
 public:
  bool send(const Snapshot& snapshot) noexcept override;
  // A copy of what was sent so far, oldest first.
  std::vector<Snapshot> sent() const;

 private:
  mutable std::mutex mu_;
  std::vector<Snapshot> sent_;
};

// The line a FileSink writes for a snapshot (without the line feed): the
// body plus "snapshot_hash", keys sorted, ", " and ": " separators,
// non-ASCII written as UTF-8.
std::string file_sink_line(const Snapshot& snapshot);

// Appends one line per snapshot to a file and forces it to disk. The file is
// the history an explicit historical import reads back.
class FileSink : public OutboxSink {
 public:
  explicit FileSink(std::string path);
  bool send(const Snapshot& snapshot) noexcept override;

  const std::string& path() const { return path_; }
  std::int64_t failures() const { return failures_.load(); }

 private:
  std::string path_;
  std::atomic<std::int64_t> failures_{0};
};

// Refusals of a sink's configuration at construction.
class SinkConfigError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return kinds::SINK_CONFIG; }
};

inline constexpr std::string_view CL_DEFAULT_EVENT_TYPE = "vizavavo.snapshot.sealed";
inline constexpr std::string_view CL_TOOL_NAME = "vizavavo.seal";
inline constexpr const char* CL_INSECURE_URL =
    "CLSink sends a bearer token: base_url must be https, or http to a loopback host";

struct CLSinkOptions {
  std::string base_url;
  std::string token;  // bearer token given by the host; never logged
  std::string connector_id;
  std::optional<std::string> receipts_path;
  double timeout_s = 5.0;
  std::string event_type{CL_DEFAULT_EVENT_TYPE};
  // A PEM file of trusted CA certificates for an https door; empty means
  // the system's store.
  std::string ca_file;
};

// The request body CLSink posts for a snapshot: connector_id, request_id
// (the snapshot hash, so a repeat is idempotent at the door) and the event.
Json cl_request_body(const Snapshot& snapshot, std::string_view connector_id, std::string_view event_type);

// Posts each seal, as a commitment, to the agent-event door of a CL ingress
// service and keeps the door's receipts beside the book. The token travels
// only over https or to a loopback http host; any other base_url is refused
// here (SinkConfigError), as are an empty token or connector id and a
// non-positive time-out.
class CLSink : public OutboxSink {
 public:
  explicit CLSink(CLSinkOptions options);
  bool send(const Snapshot& snapshot) noexcept override;

  const std::string& base_url() const { return options_.base_url; }
  const std::string& connector_id() const { return options_.connector_id; }
  const std::optional<std::string>& receipts_path() const { return options_.receipts_path; }
  double timeout_s() const { return options_.timeout_s; }
  const std::string& event_type() const { return options_.event_type; }
  // The door's URL: base_url without trailing "/" plus "/v1/agent-events".
  const std::string& endpoint() const { return endpoint_; }
  std::int64_t failures() const { return failures_.load(); }
  std::int64_t duplicates() const { return duplicates_.load(); }

 private:
  CLSinkOptions options_;
  std::string endpoint_;
  std::atomic<std::int64_t> failures_{0};
  std::atomic<std::int64_t> duplicates_{0};
};

}  // namespace zeledge
