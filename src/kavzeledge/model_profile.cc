/*
 * Reads a model profile from JSON and runs chat completions with it. load_profile() checks the
 * field set, the time-out and the URL but does not open the key file, so a bad key file shows only
 * in complete(). complete() checks the time-out and URL again, since the fields are public and can
 * be set without load_profile(). It then builds the body, reads the key, posts, and takes the text
 * from the reply. The helpers report failures through fail(), so callers see one exception type
 * whose text is a reason code.
 */
#include "kavzeledge/model_profile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "kavzeledge/private_store.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/url.h"
#include "zeledge/text.h"

namespace kavzeledge {

using zeledge::Json;

namespace {

// The shortest time-out a profile may carry; below it there would be no
// time for any answer.
constexpr double MIN_TIMEOUT_S = 0.001;
// libcurl takes milliseconds as a long; a longer wait is the same as this.
constexpr double MAX_TIMEOUT_MS = 2147483647.0;

[[noreturn]] void fail(const std::string& code) {
  throw ModelProfileError(code);
}

// local also covers Docker's host name. It permits plain http and a missing key file, but does not
// by itself permit sending a key over http.
struct CheckedUrl {
  platform::url::Url url;
  bool local = false;
};

CheckedUrl check_url(std::string_view text) {
  std::optional<platform::url::Url> url = platform::url::parse_url(text);
  if (!url || !url->authority || url->authority->host.empty() || url->authority->user) {
    fail(PROFILE_BASE_URL_REJECTED);
  }
  // A bare "?" or "#" with nothing after it is let through here; request_url() does not write it
  // back.
  if ((url->query && !url->query->empty()) || (url->fragment && !url->fragment->empty())) {
    fail(PROFILE_BASE_URL_REJECTED);
  }
  const std::string& host = url->authority->host;
  bool local = platform::url::is_loopback_host(host) || host == DOCKER_HOST_NAME;
  if (url->scheme != "https" && !(url->scheme == "http" && local)) {
    fail(PROFILE_BASE_URL_REJECTED);
  }
  return {std::move(*url), local};
}

std::string request_url(const platform::url::Url& url) {
  std::string out = url.scheme + "://" + url.authority->host;
  if (url.authority->port) {
    out += ":" + std::to_string(*url.authority->port);
  }
  std::string_view path = url.path;
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  out += path;
  out += "/chat/completions";
  return out;
}

bool usable_timeout(double seconds) {
  return std::isfinite(seconds) && seconds >= MIN_TIMEOUT_S;
}

// Needs a value that passed usable_timeout(). Rounding up turns 0.0015 s into 2 ms and never
// yields 0, which libcurl takes as no limit. The cap comes before the cast because converting a
// double too large for the integer type is undefined.
std::chrono::milliseconds timeout_of(double seconds) {
  double ms = std::min(std::ceil(seconds * 1000.0), MAX_TIMEOUT_MS);
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

// Values that are not text are taken as their JSON text.
std::string text_of(const Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (zeledge::is_big_integer(value)) {
    return zeledge::big_integer_text(value);
  }
  return zeledge::dumps(value);
}

// The key for one request: none for a local endpoint without a key file.
std::string read_profile_key(const ModelProfile& profile, bool local) {
  if (profile.api_key_file.empty()) {
    if (local) {
      return {};
    }
    // A hosted endpoint cannot be asked without a key.
    fail(API_KEY_FILE_UNREADABLE);
  }
  std::string key;
  try {
    key = read_key(profile.api_key_file);
  } catch (const KeyFileModeError&) {
    // The mode error is caught first to keep its own code; other read failures share the general
    // one.
    fail(API_KEY_FILE_NOT_0600);
  } catch (const std::exception&) {
    fail(API_KEY_FILE_UNREADABLE);
  }
  // Stripping is only for this test; the key is returned as read_key() gave it.
  if (zeledge::strip_space(key).empty()) {
    fail(API_KEY_EMPTY);
  }
  return key;
}

// The result follows MODEL_CALL_FAILED, as in "MODEL_CALL_FAILED:timeout". A reason without its
// own case ends as "transport".
const char* http_failure_kind(platform::http::HttpError::Reason reason) {
  using Reason = platform::http::HttpError::Reason;
  switch (reason) {
    case Reason::kUrl:
      return "bad_url";
    case Reason::kConnect:
      return "connection";
    case Reason::kTimeout:
      return "timeout";
    case Reason::kTls:
      return "tls";
    case Reason::kTooLarge:
      return "too_large";
    case Reason::kOther:
      break;
  }
  return "transport";
}

// Only transport failures are turned into codes here, without the exception's own text. A response
// with an error status is returned normally, and complete() judges it.
platform::http::Response post(const std::string& url, const std::string& body, const platform::http::Headers& headers,
                              double timeout_s) {
  platform::http::ClientOptions options;
  options.timeout = timeout_of(timeout_s);
  try {
    return platform::http::post_json(url, body, headers, options);
  } catch (const platform::http::HttpError& e) {
    fail(std::string(MODEL_CALL_FAILED) + http_failure_kind(e.reason()));
  } catch (const std::invalid_argument&) {
    fail(std::string(MODEL_CALL_FAILED) + "invalid_request");
  } catch (const std::exception&) {
    fail(std::string(MODEL_CALL_FAILED) + "transport");
  }
}

std::string answer_text(const std::string& body) {
  Json reply;
  try {
    reply = zeledge::parse_json(body);
  } catch (const std::exception&) {
    fail(std::string(MODEL_CALL_FAILED) + "not_json");
  }
  if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() || reply["choices"].empty()) {
    fail(MODEL_ANSWER_SHAPE_INVALID);
  }
  const Json& first = reply["choices"][0];
  // The order matters: first is const, and operator[] on a const object requires the key to exist.
  if (!first.is_object() || !first.contains("message") || !first["message"].is_object() ||
      !first["message"].contains("content")) {
    fail(MODEL_ANSWER_SHAPE_INVALID);
  }
  const Json& content = first["message"]["content"];
  // Content that is null or only white space counts as empty, while a missing content member is a
  // shape error. Only the first choice is read.
  if (!content.is_string() || zeledge::strip_space(content.get_ref<const std::string&>()).empty()) {
    fail(MODEL_ANSWER_EMPTY);
  }
  return content.get<std::string>();
}

}  // namespace

bool validate_base_url(std::string_view url) {
  return check_url(url).local;
}

std::string chat_completions_url(std::string_view base_url) {
  return request_url(check_url(base_url).url);
}

Json ModelProfile::provenance() const {
  Json out = Json::object();
  out["base_url"] = base_url;
  out["model_id"] = model_id;
  return out;
}

std::string ModelProfile::complete(const Json& messages, const CompletionOptions& options) const {
  if (!usable_timeout(timeout_s)) {
    fail(PROFILE_FIELD_SET_INVALID);
  }
  CheckedUrl checked = check_url(base_url);

  Json body = Json::object();
  body["model"] = model_id;
  body["messages"] = messages;
  body["max_tokens"] = options.max_tokens;
  if (options.temperature) {
    // NaN and infinity have no JSON form, so they are refused before the body is written.
    if (!std::isfinite(*options.temperature)) {
      fail(std::string(MODEL_CALL_FAILED) + "invalid_request");
    }
    body["temperature"] = *options.temperature;
  }
  if (options.extra_body != nullptr) {
    if (!options.extra_body->is_object()) {
      fail(std::string(MODEL_CALL_FAILED) + "invalid_request");
    }
    // Merging last lets a call override the defaults: {"max_tokens": 50} replaces the 700 set
    // above.
    for (const auto& [name, value] : options.extra_body->items()) {
      body[name] = value;
    }
  }

  std::string key = read_profile_key(*this, checked.local);
  // A key travels in clear only to this machine itself, never to a name
  // that something else resolves.
  if (!key.empty() && checked.url.scheme != "https" && !platform::url::is_loopback_host(checked.url.authority->host)) {
    fail(std::string(MODEL_CALL_FAILED) + "key_needs_https");
  }
  platform::http::Headers headers{{"Content-Type", "application/json"}};
  if (!key.empty()) {
    headers.emplace_back("Authorization", "Bearer " + key);
  }
  platform::http::Response response = post(request_url(checked.url), zeledge::dumps(body), headers, timeout_s);
  // A 3xx status that gets this far is a failure too, reported for example as "http_302".
  if (response.status < 200 || response.status > 299) {
    fail(std::string(MODEL_CALL_FAILED) + "http_" + std::to_string(response.status));
  }
  return answer_text(response.body);
}

std::optional<ModelProfile> load_profile(const std::string& path) {
  std::optional<std::string> text;
  try {
    text = platform::read_file_if_exists(path);
  } catch (const std::system_error& e) {
    fail(std::string(PROFILE_UNREADABLE) + e.code().message());
  }
  if (!text) {
    return std::nullopt;
  }
  Json doc;
  try {
    // A second value for one name is ambiguous: the owner reads one, we
    // would send to the other.
    doc = zeledge::parse_json(*text, zeledge::ParseOptions{.unique_names = true, .overflowing_floats = true});
  } catch (const std::exception& e) {
    fail(std::string(PROFILE_UNREADABLE) + e.what());
  }
  if (!doc.is_object()) {
    fail(PROFILE_FIELD_SET_INVALID);
  }
  for (const char* name : {"schema_v", "base_url", "model_id", "api_key_file"}) {
    if (!doc.contains(name)) {
      fail(PROFILE_FIELD_SET_INVALID);
    }
  }
  // The four required names are known to be present, so comparing the size rules out extras. Four
  // names plus an unknown fifth make 5 where 4 is expected.
  std::size_t expected = doc.contains("timeout_s") ? 5 : 4;
  if (doc.size() != expected || !doc["schema_v"].is_string() || doc["schema_v"].get<std::string>() != PROFILE_SCHEMA) {
    fail(PROFILE_FIELD_SET_INVALID);
  }
  ModelProfile profile;
  if (doc.contains("timeout_s")) {
    const Json& t = doc["timeout_s"];
    if (!t.is_number() || !usable_timeout(t.get<double>())) {
      fail(PROFILE_FIELD_SET_INVALID);
    }
    profile.timeout_s = t.get<double>();
  }
  // A model_id of 7 becomes "7", and null becomes the text "null" rather than an empty string.
  profile.base_url = text_of(doc["base_url"]);
  profile.model_id = text_of(doc["model_id"]);
  profile.api_key_file = text_of(doc["api_key_file"]);
  // Called for its exception alone; the local flag is worked out again on each request.
  validate_base_url(profile.base_url);
  return profile;
}

}  // namespace kavzeledge
