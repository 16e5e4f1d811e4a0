// The rail edge: every answer of a Studio agent archived on this machine with
// a 32-byte commitment over hashes of its question and answer, the commitment
// sent once to the company's edge intake as an OTLP log record, then found
// in the edge's records (read plane or read proxy) and confirmed. The
// archive ("actions.jsonl") is the source of truth; the ledger
// ("ledger.jsonl") appends state changes, and the action rows are the fold
// of the two. A send whose outcome is unknown is never repeated: only a
// reconciliation that finds its record moves it on.
//
// Thread-safety: every writing operation runs under the writer lock, a
// re-entrant in-process guard plus a waiting flock on "rail-edge/.lock", so
// Studio threads and a command-line process on one data directory take
// turns. summary() and actions() read without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kavzeledge/rail_edge_encoding.h"
#include "platform/http.h"
#include "zeledge/json.h"

namespace platform {
class WaitingFileLock;
}

namespace kavzeledge {

inline constexpr const char* RAIL_EDGE_SETTINGS_FILE = "rail-edge.json";
inline constexpr const char* RAIL_EDGE_SCHEMA = "studio-rail-edge.v1";
inline constexpr const char* RAIL_ACTION_SCHEMA = "studio-ai-action.v1";
inline constexpr const char* RAIL_EDGE_DIR = "rail-edge";

// Texts of the rail edge.
inline constexpr const char* RAIL_REBUILD_MISMATCH = "rebuilt outgoing bytes differ from the archived hash";
inline constexpr const char* RAIL_NOT_CONTIGUOUS = "edge records are not contiguous";
inline constexpr const char* RAIL_BAD_INTAKE_URL = "intake URL must be http(s) without embedded credentials";
inline constexpr const char* RAIL_NOT_SENT = "edge connection failed before request bytes";
inline constexpr const char* RAIL_BAD_AUTH_FILE = "auth_file must hold user:password";
inline constexpr const char* RAIL_AUTH_FILE_OPEN = "auth_file must not be readable by group or others";
inline constexpr const char* RAIL_AUTH_PLAIN_HTTP =
    "basic credentials go over https, or over plain http only to a loopback host";
inline constexpr const char* RAIL_READ_PLANE_LIMIT = "read plane answer exceeds the limit";
inline constexpr const char* RAIL_READ_PROXY_LIMIT = "read proxy answer exceeds the limit";
inline constexpr const char* RAIL_READ_PROXY_STATUS = "read proxy answered HTTP ";  // + the status
inline constexpr const char* RAIL_STATUS_RECORDS_INVALID =
    "STATUS records is missing or invalid; reconciliation stopped";
inline constexpr const char* RAIL_CURSOR_CHANGED = "the edge's record under the cursor changed; scanning stopped";
inline constexpr const char* RAIL_CURSOR_CHECK_FAILED = "cursor check failed: ";  // + the reason
inline constexpr const char* RAIL_RECORDS_FAILED = "RECORDS failed: ";            // + the reason
inline constexpr const char* RAIL_CONFIRMATION_OTHER_RECORD = "confirmation is for another record";

// Largest answer of the read plane or the read proxy.
inline constexpr std::size_t RAIL_READ_LIMIT = 4194304;

// The intake's one POST: the URL, the body, the headers and the client
// options (time-out, trust file, connect-to host). Throws
// platform::http::HttpError when no answer came.
using IntakeOpener = std::function<platform::http::Response(const std::string& url, std::string_view body,
                                                            const platform::http::Headers& headers,
                                                            const platform::http::ClientOptions& options)>;
// Nanoseconds since 1970 (UTC).
using NanoClock = std::function<std::uint64_t()>;

// Loads `rail-edge.json` of data_dir with member_id as the default actor
// ("studio" when empty); nothing when the file is absent. A malformed file
// throws RailEdgeError with the message of the first failing check.
std::optional<RailEdgeConfig> load_rail_edge_config(const std::string& data_dir, const std::string& member_id);

class RailEdge {
 public:
  // No rail edge when data_dir holds no `rail-edge.json`.
  static std::unique_ptr<RailEdge> from_dir(const std::string& data_dir, const std::string& member_id);

  // Creates "rail-edge" (mode 0700) with "outgoing" and "confirmations".
  // An empty opener posts with the platform's HTTP client; an empty clock
  // reads the system clock.
  RailEdge(std::string data_dir, RailEdgeConfig settings, IntakeOpener opener = {}, NanoClock clock = {});
  ~RailEdge();
  RailEdge(const RailEdge&) = delete;
  RailEdge& operator=(const RailEdge&) = delete;

  const RailEdgeConfig& settings() const { return settings_; }
  const std::string& folder() const { return folder_; }

  // Archives one answer, commits to it, keeps its outgoing bytes, sends it
  // once and returns its action row. model is the model's provenance
  // ("base_url", "model_id", "provenance"), or null for a deterministic
  // answer.
  zeledge::Json record(const std::string& agent, const std::string& question, const zeledge::Json& answer,
                       const zeledge::Json& model);
  // A deterministic answer (no model).
  zeledge::Json record(const std::string& agent, const std::string& question, const zeledge::Json& answer);
  // Sends the "RECORDED" actions that are safe to send: {"sent", "held"}.
  zeledge::Json send_pending(bool reconciled);
  // The read plane's STATUS lines as members plus "reachable"; never throws
  // for an unreachable edge.
  zeledge::Json status();
  // Matches the edge's records to pending actions: the scan result.
  zeledge::Json reconcile(int page_size = 256);
  // Fetches the confirmation of every "ON_EDGE" action: {"confirmed", "waiting"}.
  zeledge::Json confirm_pending();
  // Reconcile, send, confirm under one lock: {"reconcile", "sent", "held",
  // "confirm", "summary"}.
  zeledge::Json refresh();
  // Counts and settings.
  zeledge::Json summary() const;
  // The folded action rows in ascending "local_seq".
  zeledge::Json actions() const;

 private:
  class WriterLock;
  friend class WriterLock;

  zeledge::Json send_one(const zeledge::Json& row, const zeledge::Json& archive_row);
  std::string outgoing_of(const zeledge::Json& archive_row);
  std::string read(const std::string& line, const std::string& path) const;
  platform::http::ClientOptions client_options(std::size_t max_bytes) const;
  platform::http::Headers auth_headers(const std::string& url) const;
  void append(const std::string& name, const zeledge::Json& row);
  std::uint64_t now() const;

  std::string data_dir_;
  RailEdgeConfig settings_;
  IntakeOpener opener_;
  NanoClock clock_;
  std::string folder_;
  // Held by the thread inside a writing operation; depth_ is touched only
  // by that thread, so only its outermost entry takes the file lock.
  std::recursive_mutex guard_;
  int depth_ = 0;
  std::unique_ptr<platform::WaitingFileLock> file_lock_;

 public:
  struct FoldState;
  struct Snapshot;

 private:
  Snapshot snapshot(bool with_rows, bool for_sending) const;
  // The fold kept between calls, behind its own mutex (summary and actions
  // read without the writer lock).
  std::unique_ptr<FoldState> fold_;
};

// The Studio's one-line result of a refresh: "Refreshed: matched N, sent N,
// held N, confirmed N, waiting N."
std::string refresh_message(const zeledge::Json& result);
// "Refresh failed: " + the error's kind + ": " + its message.
std::string refresh_failure_message(const std::exception_ptr& error);

// The kind name of a failure as the rail edge writes it ("RailEdgeError",
// "HttpError", "SocketError", else the error report's kind).
std::string failure_kind(const std::exception_ptr& error);

}  // namespace kavzeledge
