// The company's own language model: a profile of plain data (base URL, model
// id, key file, time-out) read from "model-profile.json", and its one
// operation, a chat completion against any endpoint that speaks the common
// chat-completions protocol. No profile is the default and every agent works
// without one. The key is read from its file for each request, held only for
// that request, and never appears in a result, an error or a provenance. A
// profile is loaded fresh by each reader; nothing is cached. All functions
// are thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr const char* PROFILE_SCHEMA = "kavzeledge-model-profile.v1";
inline constexpr double DEFAULT_TIMEOUT_S = 30.0;
inline constexpr int DEFAULT_MAX_TOKENS = 700;

// Reason codes; the two ending in ":" are followed by a short detail.
inline constexpr const char* PROFILE_UNREADABLE = "PROFILE_UNREADABLE:";
inline constexpr const char* PROFILE_FIELD_SET_INVALID = "PROFILE_FIELD_SET_INVALID";
inline constexpr const char* PROFILE_BASE_URL_REJECTED = "PROFILE_BASE_URL_MUST_BE_HTTPS_OR_LOCAL";
inline constexpr const char* API_KEY_FILE_NOT_0600 = "API_KEY_FILE_NOT_0600";
inline constexpr const char* API_KEY_FILE_UNREADABLE = "API_KEY_FILE_UNREADABLE_OR_UNPROTECTED";
inline constexpr const char* API_KEY_EMPTY = "API_KEY_EMPTY";
inline constexpr const char* MODEL_CALL_FAILED = "MODEL_CALL_FAILED:";
inline constexpr const char* MODEL_ANSWER_SHAPE_INVALID = "MODEL_ANSWER_SHAPE_INVALID";
inline constexpr const char* MODEL_ANSWER_EMPTY = "MODEL_ANSWER_EMPTY";

// Docker's name for the host machine as seen from inside a container.
inline constexpr const char* DOCKER_HOST_NAME = "host.docker.internal";

// The error of this module; its text is one reason code.
class ModelProfileError : public zeledge::InvalidValueError {
 public:
  using zeledge::InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return "ModelProfileError"; }
  std::string code() const { return what(); }
};

struct CompletionOptions {
  int max_tokens = DEFAULT_MAX_TOKENS;
  std::optional<double> temperature;
  // Members merged into the body last, replacing any before them; they
  // belong to this one call. Null pointer: none. Must be an object.
  const zeledge::Json* extra_body = nullptr;
};

struct ModelProfile {
  std::string base_url;
  std::string model_id;
  std::string api_key_file;
  double timeout_s = DEFAULT_TIMEOUT_S;

  // {"base_url", "model_id"} as stored: how an answer names its model.
  zeledge::Json provenance() const;

  // The assistant's text of one chat completion, exactly as received.
  // messages: the list of {"role", "content"} maps, sent unchanged. Key
  // failures are raised before anything is sent; every failure is a
  // ModelProfileError.
  std::string complete(const zeledge::Json& messages, const CompletionOptions& options = {}) const;
};

// Whether the URL's host is this machine (or the container's host); throws
// ModelProfileError PROFILE_BASE_URL_REJECTED for a URL that is not https,
// or http to a local host, without user part, query or fragment.
bool validate_base_url(std::string_view url);

// Where complete() posts: the base URL rebuilt from its parts, its path's
// trailing slashes removed, then "/chat/completions". The same reader that
// validate_base_url uses, so an empty query marker is dropped rather than
// sent. Throws like validate_base_url.
std::string chat_completions_url(std::string_view base_url);

// The profile at path, or nothing when no file is there. Throws
// ModelProfileError for a file that cannot be read or is invalid.
std::optional<ModelProfile> load_profile(const std::string& path);

}  // namespace kavzeledge
