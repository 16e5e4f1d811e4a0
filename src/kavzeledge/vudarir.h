// The client of the Vudarir, the network's authority outside this system:
// here its read and verify service, which the runtime's steward pass and the
// Studio's Vudarir view both call through one fetch. Requests carry no
// credentials. Every failure is a VudarirError, and callers turn it into an
// honest absence; an answer counts as a decision only where it carries a
// decision reference (the callers' rule). Thread-safe: a client holds only
// its address and time-out.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr const char* CHAMBER_MEMBERS_PATH = "/v1/members?verify=true";
inline constexpr std::chrono::milliseconds CHAMBER_READ_TIMEOUT{8000};

// No HTTP answer (refused, timed out, TLS) or an answer that is not JSON.
inline constexpr const char* CHAMBER_UNREACHABLE = "CHAMBER_UNREACHABLE";
// An answer with a status other than 2xx.
inline constexpr const char* CHAMBER_REFUSED = "CHAMBER_REFUSED";
// An address that is not an http(s) address with a host, or that carries a
// user part, query or fragment: the read is sent without credentials and
// its path is appended.
inline constexpr const char* CHAMBER_URL_INVALID = "CHAMBER_URL_INVALID";

class VudarirError : public zeledge::CodedError {
 public:
  VudarirError(const std::string& code, const std::string& detail, long status = 0)
      : zeledge::CodedError(code, detail), status_(status) {}
  // The HTTP status of a refusal; 0 when there was no answer.
  long status() const noexcept { return status_; }
  const char* kind() const noexcept override { return zeledge::kinds::VUDARIR; }

 private:
  long status_;
};

// A function without arguments returning the read service's answer as it is.
using ChamberFetch = std::function<zeledge::Json()>;

class VudarirClient {
 public:
  // base_url with its trailing "/" removed. Throws VudarirError
  // CHAMBER_URL_INVALID.
  explicit VudarirClient(std::string_view base_url, std::chrono::milliseconds timeout = CHAMBER_READ_TIMEOUT);

  // GET base + "/v1/members?verify=true": the JSON answer as it is. The
  // caller relies on an object with "state" (member identifier to an object
  // with "state", "decision_ref", "decided_at" or "signed_at", or to a state
  // text), "ledger_verified" and "problems".
  zeledge::Json read_members() const;

  // One exchange with the service: method, a path (with query) under the
  // base, a JSON body (empty for none) and extra headers. Returns the
  // parsed answer of a 2xx status.
  zeledge::Json exchange(std::string_view method, std::string_view path, std::string_view body = {},
                         const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::chrono::milliseconds timeout_;
};

// The fetch the runtime and the Studio are given for chamber_read_url.
ChamberFetch chamber_fetch(std::string_view read_url);

}  // namespace kavzeledge
