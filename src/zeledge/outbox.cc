#include "zeledge/outbox.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>

#include "platform/file.h"
#include "platform/http.h"
#include "platform/json_lines.h"
#include "platform/url.h"

namespace zeledge {
namespace {

// Appends one whole line and forces it to disk; the folder is made first. A
// torn last line left by a crash is cut off first, never glued onto.
void append_line(const std::string& path, const std::string& line) {
  platform::JsonLinesWriter(path, 0600).append(line);
}

// Whether a bearer token may travel to this URL: https anywhere, plain http
// only to this machine; never with a user part, whose credentials would
// travel beside the token.
bool token_may_travel(const std::string& url) {
  auto parsed = platform::url::parse_url(url);
  if (!parsed || !parsed->authority || parsed->authority->user) {
    return false;
  }
  if (parsed->scheme == "https") {
    return true;
  }
  return parsed->scheme == "http" && platform::url::is_loopback_host(parsed->authority->host);
}

}  // namespace

bool NullSink::send(const Snapshot& snapshot) noexcept {
  try {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back(snapshot);
    return true;
  } catch (...) {
    return false;
  }
}

std::vector<Snapshot> NullSink::sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

std::string file_sink_line(const Snapshot& snapshot) {
  Json line = snapshot.body();
  line["snapshot_hash"] = snapshot.snapshot_hash();
  return dumps(line, DumpOptions{.ensure_ascii = false, .sort_keys = true, .indent = -1});
}

FileSink::FileSink(std::string path) : path_(std::move(path)) {}

bool FileSink::send(const Snapshot& snapshot) noexcept {
  try {
    append_line(path_, file_sink_line(snapshot));
    return true;
  } catch (...) {
    failures_.fetch_add(1);
    return false;
  }
}

Json cl_request_body(const Snapshot& snapshot, std::string_view connector_id, std::string_view event_type) {
  std::string hash = snapshot.snapshot_hash();
  Json event = Json::object();
  event["event_type"] = std::string(event_type);
  event["tool_name"] = std::string(CL_TOOL_NAME);
  event["status"] = "success";
  event["tool_output_hash"] = hash;
  event["tool_input_hash"] = snapshot.prev_snapshot;
  Json body = Json::object();
  body["connector_id"] = std::string(connector_id);
  body["request_id"] = hash;
  body["event"] = std::move(event);
  return body;
}

CLSink::CLSink(CLSinkOptions options) : options_(std::move(options)) {
  if (!token_may_travel(options_.base_url)) {
    throw SinkConfigError(CL_INSECURE_URL);
  }
  if (options_.token.empty()) {
    throw SinkConfigError("CLSink needs a bearer token");
  }
  if (options_.connector_id.empty()) {
    throw SinkConfigError("CLSink needs a connector_id");
  }
  if (!(options_.timeout_s > 0) || !std::isfinite(options_.timeout_s)) {
    throw SinkConfigError("CLSink timeout_s must be a positive number of seconds");
  }
  std::string base = options_.base_url;
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  endpoint_ = base + "/v1/agent-events";
}

bool CLSink::send(const Snapshot& snapshot) noexcept {
  Json receipt;
  std::string hash;
  try {
    hash = snapshot.snapshot_hash();
    std::string body = dumps(cl_request_body(snapshot, options_.connector_id, options_.event_type));
    platform::http::ClientOptions http;
    http.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(options_.timeout_s * 1000.0)));
    http.ca_file = options_.ca_file;
    platform::http::Headers headers = {{"Content-Type", "application/json"},
                                       {"Authorization", "Bearer " + options_.token}};
    platform::http::Response response = platform::http::post_json(endpoint_, body, headers, http);
    if (response.status < 200 || response.status >= 300) {
      failures_.fetch_add(1);
      return false;
    }
    receipt = parse_json(response.body);
    if (!receipt.is_object()) {
      failures_.fetch_add(1);
      return false;
    }
  } catch (...) {
    // Connection failure, time-out, TLS failure, a body that is not JSON.
    failures_.fetch_add(1);
    return false;
  }
  try {
    auto dup = receipt.find("was_duplicate");
    if (dup != receipt.end() && dup->is_boolean() && dup->get<bool>()) {
      duplicates_.fetch_add(1);
    }
    if (options_.receipts_path) {
      Json line = Json::object();
      line["receipt"] = receipt;
      line["snapshot_hash"] = hash;
      try {
        append_line(*options_.receipts_path, dumps(line, DumpOptions{.ensure_ascii = false, .sort_keys = true}));
      } catch (...) {
        // The door has the commitment; only the local copy of its receipt is
        // missing, so the answer stays true.
        failures_.fetch_add(1);
      }
    }
  } catch (...) {
    failures_.fetch_add(1);
  }
  return true;
}

}  // namespace zeledge
