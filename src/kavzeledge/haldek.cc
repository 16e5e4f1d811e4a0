/*
 * Turns a gate address into a callable that fetches the gate's decision list. The address is
 * checked once in decisions_fetch, before a fetcher exists; a call then reads the token if a file
 * was given, sends the request, parses the body and hands it to normalize_decisions. Failures of
 * the key reader, the HTTP client and the parser are caught where they occur and replaced by a
 * single code, so their own texts do not reach the caller.
 */
#include "kavzeledge/haldek.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "kavzeledge/hackathon.h"
#include "kavzeledge/private_store.h"
#include "platform/http.h"
#include "platform/url.h"
#include "zeledge/text.h"

namespace kavzeledge {

using zeledge::Json;
namespace codes = haldek_codes;

namespace {

// A decision list far beyond this is not a decision surface.
constexpr std::size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;

// A missing field and a field of another type look the same to the caller: an amount sent as the
// number 5 comes back empty, not as "5".
std::string text_or_empty(const Json& row, const char* name) {
  auto it = row.find(name);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The token of the credential file, read now. The token text is never put
// into an error.
std::string read_token(const std::string& path) {
  std::string token;
  try {
    token = read_key(path);
  } catch (const KeyFileModeError&) {
    throw HaldekError(codes::TOKEN_FILE_NOT_0600);
  } catch (const KeyFileError&) {
    throw HaldekError(codes::TOKEN_UNPROTECTED);
  } catch (const KeyUnlockError&) {
    throw HaldekError(codes::TOKEN_UNPROTECTED);
  } catch (const std::exception&) {
    throw HaldekError(codes::TOKEN_UNREADABLE);
  }
  std::string_view stripped = zeledge::strip_space(token);
  if (stripped.empty()) {
    throw HaldekError(codes::TOKEN_EMPTY);
  }
  // The stripped view points into the local token, so a copy is returned.
  return std::string(stripped);
}

}  // namespace

std::vector<DecisionRow> normalize_decisions(const Json& answer) {
  std::vector<DecisionRow> rows;
  if (!answer.is_object()) {
    return rows;
  }
  auto scenarios = answer.find("scenarios");
  if (scenarios == answer.end() || !scenarios->is_array()) {
    return rows;
  }
  for (const Json& row : *scenarios) {
    if (!row.is_object()) {
      continue;
    }
    std::string name = text_or_empty(row, "name");
    std::string decision = text_or_empty(row, "decision");
    // A row without a usable name or decision is skipped alone; the rows around it are kept in
    // their order.
    if (name.empty() || decision.empty()) {
      continue;
    }
    rows.push_back({std::move(name), std::move(decision), text_or_empty(row, "amount"),
                    text_or_empty(row, "counterparty_status")});
  }
  return rows;
}

DecisionsFetcher decisions_fetch(const std::string& gate_address, const std::optional<std::string>& credential_file,
                                 std::chrono::milliseconds timeout) {
  std::string base = gate_address;
  if (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  auto parsed = platform::url::parse_url(base);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->authority) {
    throw HaldekError(codes::URL_INVALID);
  }
  // The bearer token goes only over TLS or to this machine.
  if (credential_file && !checked_base_url(base)) {
    throw HaldekError(codes::URL_REQUIRES_TLS);
  }
  std::string url = base + "/v1/decisions";
  // The captures are copies, so the fetcher may outlive the arguments it was made from.
  return [url, credential_file, timeout]() {
    platform::http::Headers headers{{"Accept", "application/json"}};
    if (credential_file) {
      headers.emplace_back("Authorization", "Bearer " + read_token(*credential_file));
    }
    platform::http::ClientOptions options;
    options.timeout = timeout;
    options.max_response_bytes = MAX_ANSWER_BYTES;
    platform::http::Response response;
    try {
      response = platform::http::get(url, headers, options);
    } catch (const platform::http::HttpError&) {
      throw HaldekError(codes::UNREACHABLE);
    } catch (const std::invalid_argument&) {
      // A token holding a line break cannot be a header.
      throw HaldekError(codes::TOKEN_UNREADABLE);
    }
    // A redirect status that reaches this point is refused as well, since only 200 to 299 pass.
    if (response.status < 200 || response.status > 299) {
      throw HaldekError(codes::REFUSED);
    }
    Json answer;
    try {
      answer = zeledge::parse_json(response.body);
    } catch (const std::exception&) {
      throw HaldekError(codes::ANSWER_INVALID);
    }
    // Valid JSON of an unexpected shape is no error here; it gives an empty list.
    return normalize_decisions(answer);
  };
}

}  // namespace kavzeledge
