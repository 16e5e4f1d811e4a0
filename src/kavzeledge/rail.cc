/*
 * Turns an edge folder's settings into a rail that posts frames to a gate over HTTP and checks the
 * proofs it hands back. configured_rail accepts one fixed profile and builds IsolatedTestRail,
 * whose constructor loads the settings and then loads or creates the frame session. The frame sink
 * calls offer, which registers the session first when registered_ is false. Later, fetch asks for
 * a proof package and verify tests it against the job's own frame and request, using the session
 * key and the pinned gate key. The HTTP calls share exchange, which maps transport failures and
 * leaves status codes to its callers.
 */
#include "kavzeledge/rail.h"

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "kavzeledge/edge_config.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/url.h"
#include "zeledge/canonical.h"
#include "zeledge/wire.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

constexpr std::int64_t MAX_TIMEOUT_MS = 60000;
// Identifiers stay JSON-safe integers: below 2^53.
constexpr std::uint64_t ID_MASK = (std::uint64_t{1} << 53) - 1;

std::string join_path(const std::string& dir, const char* name) {
  return dir + "/" + name;
}

// Reads an integer that survives JSON, or nothing for any other type. An unsigned value may be at
// most 2^53 - 1, so 9007199254740991 passes and 9007199254740992 does not. A signed value comes
// back as it is, negatives included, so callers test the lower bound themselves.
std::optional<std::int64_t> whole(const Json& v) {
  if (!v.is_number_integer() || v.is_boolean()) {
    return std::nullopt;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > ID_MASK ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(u));
  }
  return v.get<std::int64_t>();
}

// Folds eight random bytes into one number, first byte highest, and keeps the low 53 bits. A
// result of zero becomes 1, so an identifier is never zero.
std::uint64_t random_id() {
  const std::string bytes = platform::random_bytes(8);
  std::uint64_t v = 0;
  for (unsigned char c : bytes) {
    v = (v << 8) | c;
  }
  v &= ID_MASK;
  return v == 0 ? 1 : v;
}

// Address errors and time-outs keep their own reason; whatever else the client reports counts as a
// connection failure. The oversized case is taken out by exchange before it gets here.
RailError rail_error_of(const platform::http::HttpError& e) {
  using R = platform::http::HttpError::Reason;
  switch (e.reason()) {
    case R::kUrl:
      return RailError(RailError::Reason::kUrl, e.what());
    case R::kTimeout:
      return RailError(RailError::Reason::kTimeout, e.what());
    default:
      return RailError(RailError::Reason::kConnection, e.what());
  }
}

// Posts one body and returns the response whatever its status, so each caller must check the
// status itself. An oversized answer becomes InvalidValueError and not RailError, since the peer
// did answer and only the content is refused.
platform::http::Response exchange(const std::string& url, std::string_view body, const char* content_type,
                                  std::chrono::milliseconds timeout, std::size_t max_bytes = 1024 * 1024) {
  platform::http::ClientOptions options;
  options.timeout = timeout;
  options.max_response_bytes = max_bytes;
  try {
    return platform::http::request("POST", url, body, {{"Content-Type", content_type}}, options);
  } catch (const platform::http::HttpError& e) {
    if (e.reason() == platform::http::HttpError::Reason::kTooLarge) {
      throw zeledge::InvalidValueError(MSG_PROOF_TOO_LARGE);
    }
    throw rail_error_of(e);
  }
}

// Throws in every case; the attribute lets callers go on without a return after it. The status
// goes into the text and, as a number, into the error.
[[noreturn]] void http_refusal(const std::string& what, long status) {
  throw RailError(RailError::Reason::kHttp, what + " answered HTTP " + std::to_string(status), status);
}

}  // namespace

// Bad addresses and failed connections share the default branch, so both report the connection
// kind; reason() still tells them apart.
const char* RailError::kind() const noexcept {
  switch (reason_) {
    case Reason::kHttp:
      return "HTTPError";
    case Reason::kTimeout:
      return "TimeoutError";
    case Reason::kIo:
      return zeledge::kinds::OS;
    default:
      return zeledge::kinds::CONNECTION;
  }
}

std::shared_ptr<RailAdapter> configured_rail(const std::string& dir, const EdgeConfig& config) {
  Json want = Json::object();
  want["profile"] = RAIL_PROFILE;
  // Both sides are compared as compact text with sorted keys, so member order does not matter but
  // one extra member makes them differ. The presence test must come first, because the entry is
  // dereferenced right after it.
  if (!config.rail || zeledge::compact_sorted(*config.rail) != zeledge::compact_sorted(want)) {
    throw zeledge::InvalidValueError(MSG_UNSUPPORTED_RAIL);
  }
  // The constructor reads the folder, so a call with the right profile can still fail on damaged
  // settings, and the first one writes the session file.
  return std::make_shared<IsolatedTestRail>(dir, config.member_id);
}

// The domain goes in front of the canonical bytes so that a signature made over other data under
// the same key does not count as a proof. verify_reason rebuilds these bytes itself, so any change
// here makes existing signatures fail.
std::string proof_statement(const Json& request, const Json& receipt) {
  Json statement = Json::object();
  statement["receipt"] = receipt;
  statement["request"] = request;
  statement["schema"] = PROOF_SCHEMA;
  return std::string(PROOF_DOMAIN) + zeledge::canonical_bytes(statement);
}

// The hash is raw bytes in the receipt and has to be hex to fit in JSON text. The three names are
// the ones verify_reason reads back.
Json receipt_json(const zeledge::AdmissionReceipt& receipt) {
  Json r = Json::object();
  r["frame_seq"] = receipt.frame_seq;
  r["admission_seq"] = receipt.admission_seq;
  r["payload_hash"] = platform::to_hex(receipt.payload_hash);
  return r;
}

// ---- settings and session -----------------------------------------------------

IsolatedRailSettings IsolatedRailSettings::parse(const Json& value) {
  static const std::set<std::string> allowed = {"gate_url", "gate_public_key", "timeout_ms", "collect_budget_ms"};
  auto refuse = [] { return zeledge::InvalidValueError(MSG_RAIL_SETTINGS); };
  if (!value.is_object() || !value.contains("gate_url") || !value.contains("gate_public_key")) {
    throw refuse();
  }
  // An unknown member is refused, not ignored, so a misspelt optional setting cannot silently
  // leave its default in force.
  for (const auto& [name, v] : value.items()) {
    if (allowed.count(name) == 0) {
      throw refuse();
    }
  }
  IsolatedRailSettings s;
  const Json& url = value["gate_url"];
  const Json& key = value["gate_public_key"];
  // 64 hex digits are the 32 bytes of an Ed25519 public key, and upper-case digits are refused.
  if (!url.is_string() || !key.is_string() || !platform::is_lower_hex(key.get<std::string>(), 64)) {
    throw refuse();
  }
  // The test gate is reached on this machine only.
  auto parsed = platform::url::parse_url(url.get<std::string>());
  // Query, fragment and any path other than "/" are refused because the endpoint paths are
  // appended to this text as it stands.
  if (!parsed || parsed->scheme != "http" || !parsed->authority ||
      !platform::url::is_loopback_host(parsed->authority->host) || parsed->query || parsed->fragment ||
      (!parsed->path.empty() && parsed->path != "/")) {
    throw refuse();
  }
  s.gate_url = url.get<std::string>();
  // The endpoint paths begin with a slash, so keeping the last one would give "//v1/frames".
  if (!s.gate_url.empty() && s.gate_url.back() == '/') {
    s.gate_url.pop_back();
  }
  s.gate_public_key = platform::from_hex(key.get<std::string>());
  // Both limits go through the same test: absent keeps the default of the struct, while 1 to 60000
  // milliseconds is taken. 0 and 60001 are refused, and so is 2.5, since whole accepts integers
  // only.
  for (const auto& [name, field] : {std::pair<const char*, std::chrono::milliseconds*>{"timeout_ms", &s.timeout},
                                    {"collect_budget_ms", &s.collect_budget}}) {
    if (value.contains(name)) {
      auto ms = whole(value[name]);
      if (!ms || *ms < 1 || *ms > MAX_TIMEOUT_MS) {
        throw refuse();
      }
      *field = std::chrono::milliseconds(*ms);
    }
  }
  return s;
}

// A missing file and one that does not parse give the same error as a bad member, so the owner
// sees one message saying what the file needs.
IsolatedRailSettings IsolatedRailSettings::load(const std::string& dir) {
  auto text = platform::read_file_if_exists(join_path(dir, RAIL_SETTINGS_FILE));
  if (!text) {
    throw zeledge::InvalidValueError(MSG_RAIL_SETTINGS);
  }
  Json value;
  try {
    value = zeledge::parse_json(*text);
  } catch (const zeledge::Error&) {
    throw zeledge::InvalidValueError(MSG_RAIL_SETTINGS);
  }
  return parse(value);
}

zeledge::FrameSession load_or_create_rail_session(const std::string& dir) {
  const std::string path = join_path(dir, RAIL_SESSION_FILE);
  if (!platform::file_exists(path)) {
    // The new session is written first and then read back below like any other, so the process
    // that created the file and one that lost the race to create it use the same bytes.
    Json fresh = Json::object();
    fresh["edge_id"] = random_id();
    fresh["session_id"] = random_id();
    fresh["epoch"] = 1;
    fresh["policy_profile_id"] = 1;
    fresh["key"] = platform::to_hex(platform::random_bytes(32));
    // Another opener's file wins; ours is dropped.
    platform::create_exclusive(path, zeledge::compact_sorted(fresh), 0600);
  }
  // The mode is set on every load, so a file that was already there with wider access is narrowed
  // before its key is used.
  platform::set_mode(path, 0600);
  Json s;
  try {
    s = zeledge::parse_json(platform::read_file(path));
  } catch (const zeledge::Error&) {
    throw zeledge::InvalidValueError(MSG_RAIL_SESSION);
  }
  zeledge::FrameSession session;
  // Five members, the key among them and the four numbers checked below, close the field set: with
  // all five present there is no room for an unknown one.
  if (!s.is_object() || s.size() != 5 || !s.contains("key") || !s["key"].is_string() ||
      !platform::is_lower_hex(s["key"].get<std::string>(), 64)) {
    throw zeledge::InvalidValueError(MSG_RAIL_SESSION);
  }
  auto edge_id = whole(s.value("edge_id", Json()));
  auto session_id = whole(s.value("session_id", Json()));
  auto epoch = whole(s.value("epoch", Json()));
  auto policy = whole(s.value("policy_profile_id", Json()));
  // The ranges are checked before the casts, which would otherwise wrap without a word: a policy
  // of 65536 would turn into 0 and an epoch of -1 into 4294967295.
  if (!edge_id || !session_id || !epoch || !policy || *edge_id < 0 || *session_id < 0 || *epoch < 0 ||
      *epoch > 0xFFFFFFFFLL || *policy < 0 || *policy > 0xFFFF) {
    throw zeledge::InvalidValueError(MSG_RAIL_SESSION);
  }
  session.edge_id = static_cast<std::uint64_t>(*edge_id);
  session.session_id = static_cast<std::uint64_t>(*session_id);
  session.epoch = static_cast<std::uint32_t>(*epoch);
  session.policy_profile_id = static_cast<std::uint16_t>(*policy);
  session.key = platform::from_hex(s["key"].get<std::string>());
  return session;
}

// ---- the isolated test rail ---------------------------------------------------

IsolatedTestRail::IsolatedTestRail(const std::string& dir, std::string member_id)
    : member_id_(std::move(member_id)),
      settings_(IsolatedRailSettings::load(dir)),
      session_(load_or_create_rail_session(dir)) {
  // No state path here: the edge binds the sink beside its book. Every D4
  // job keeps its whole frame, so frames stay small.
  zeledge::FrameSinkOptions options;
  options.objects_per_frame = RAIL_OBJECTS_PER_FRAME;
  // The transport keeps a bare pointer to this object, so the rail must outlive every use of the
  // sink through it. It also relies on session_ being set by the initializer list before this body
  // runs.
  sink_ = std::make_shared<zeledge::FrameSink>(
      session_, [this](std::string_view frame) { return offer(frame); }, options);
}

// Holds the profile and the pinned key but neither address nor session, so moving the gate to
// another port keeps the identity while a new gate key changes it.
Json IsolatedTestRail::authority_identity() const {
  Json a = Json::object();
  a["profile"] = RAIL_PROFILE;
  a["gate_public_key"] = platform::to_hex(settings_.gate_public_key);
  return a;
}

// The gate learns the session from its owner once per process (and again
// after it said it does not know it); the key travels only to loopback.
void IsolatedTestRail::register_session() {
  Json body = Json::object();
  body["edge_id"] = session_.edge_id;
  body["session_id"] = session_.session_id;
  body["epoch"] = session_.epoch;
  body["policy_profile_id"] = session_.policy_profile_id;
  body["key"] = platform::to_hex(session_.key);
  body["member_id"] = member_id_;
  auto r = exchange(settings_.gate_url + "/v1/session", zeledge::compact_sorted(body), "application/json",
                    settings_.timeout);
  if (r.status != 200) {
    http_refusal("gate session", r.status);
  }
  // Set only after a 200. A failed or refused registration throws before this line, and the next
  // offer registers again.
  registered_ = true;
}

// The sink's transport. A receipt means the gate admitted the frame, an empty result means it was
// received without admission, and everything else throws.
std::optional<zeledge::AdmissionReceipt> IsolatedTestRail::offer(std::string_view frame) {
  if (!registered_) {
    register_session();
  }
  auto r = exchange(settings_.gate_url + "/v1/frames", frame, "application/octet-stream", settings_.timeout);
  if (r.status == 202) {
    return std::nullopt;  // received, admission withheld
  }
  if (r.status != 200) {
    // A 401 drops the registration but still throws; the frame is not posted again here. The next
    // offer registers first and then posts.
    if (r.status == 401) {
      registered_ = false;
    }
    http_refusal("gate", r.status);
  }
  try {
    // at() throws when a field is missing or the body is no object, and the library's exceptions
    // are caught below, so each malformed answer ends as the one receipt error.
    Json j = zeledge::parse_json(r.body);
    auto frame_seq = whole(j.at("frame_seq"));
    auto admission_seq = whole(j.at("admission_seq"));
    const Json& hash = j.at("payload_hash");
    if (!frame_seq || !admission_seq || !hash.is_string() || !platform::is_lower_hex(hash.get<std::string>(), 64)) {
      throw zeledge::InvalidValueError(MSG_GATE_RECEIPT);
    }
    return zeledge::AdmissionReceipt{*frame_seq, *admission_seq, platform::from_hex(hash.get<std::string>())};
  } catch (const zeledge::Error&) {
    throw zeledge::InvalidValueError(MSG_GATE_RECEIPT);
  } catch (const nlohmann::json::exception&) {
    throw zeledge::InvalidValueError(MSG_GATE_RECEIPT);
  }
}

// A 404 means no proof yet and is no error. The package is returned as parsed, without any check
// of its content; that is the work of verify. Registration plays no part in this call.
std::optional<Json> IsolatedTestRail::fetch(const Json& request) {
  auto r = exchange(settings_.gate_url + "/v1/proofs", zeledge::compact_sorted(request), "application/json",
                    settings_.timeout, MAX_PROOF_BYTES);
  if (r.status == 404) {
    return std::nullopt;
  }
  if (r.status != 200) {
    http_refusal("proof provider", r.status);
  }
  try {
    return zeledge::parse_json(r.body);
  } catch (const zeledge::Error&) {
    throw zeledge::InvalidValueError(MSG_PROOF_NOT_JSON);
  }
}

// A package verifies when it is the gate's statement, signed under the
// pinned key, that it admitted exactly this job's original submission in the
// frame the job's context holds (MAC-checked under this session's key).
std::string IsolatedTestRail::verify_reason(const Json& package, const Json& job) const {
  // Six names are tolerated, but only schema, receipt and signature are read from the package.
  // Request and frame come from the job, so differing copies inside a package have no influence on
  // the result.
  static const std::set<std::string> fields = {"schema", "receipt", "signature", "disclosure", "request", "context"};
  if (!package.is_object() || !job.is_object()) {
    return "package is not an object";
  }
  for (const auto& [name, v] : package.items()) {
    if (fields.count(name) == 0) {
      return "package holds an unknown field";
    }
  }
  if (package.value("schema", Json()) != PROOF_SCHEMA) {
    return "package is not an isolated test proof";
  }
  const Json receipt = package.value("receipt", Json());
  const Json signature = package.value("signature", Json());
  // A signature is 64 bytes, thus 128 hex digits. Checking the form here means the decoding before
  // the signature check gets well-formed hex.
  if (!receipt.is_object() || receipt.size() != 3 || !signature.is_string() ||
      !platform::is_lower_hex(signature.get<std::string>(), 128)) {
    return "package receipt or signature is malformed";
  }
  auto frame_seq = whole(receipt.value("frame_seq", Json()));
  auto admission_seq = whole(receipt.value("admission_seq", Json()));
  const Json hash = receipt.value("payload_hash", Json());
  if (!frame_seq || !admission_seq || *admission_seq < 1 || !hash.is_string()) {
    return "package receipt is malformed";
  }
  const Json context = job.value("context", Json());
  if (!context.is_object() || !context.contains("frame_hex") || !context["frame_hex"].is_string()) {
    return "job has no frame";
  }
  std::string frame;
  try {
    frame = platform::from_hex(context["frame_hex"].get<std::string>());
    zeledge::wire::ParsedFrame parsed = zeledge::wire::parse_frame(frame, session_.key);
    // The MAC is tested before the header is compared, so the sequence and the hash used below
    // belong to a frame made under this session's key.
    if (!parsed.mac_valid()) {
      return "job frame is not of this session";
    }
    if (parsed.header().frame_seq() != static_cast<std::uint64_t>(*frame_seq) ||
        platform::to_hex(parsed.header().payload_hash()) != hash.get<std::string>()) {
      return "receipt is not for the job's frame";
    }
  } catch (const std::exception&) {
    return "job frame is unreadable";
  }
  // The whole receipt is under the signature, so admission_seq, which nothing in the frame can
  // confirm, is vouched for by the gate.
  const std::string statement = proof_statement(job.value("request", Json()), receipt);
  if (!platform::Ed25519::verify(settings_.gate_public_key, statement,
                                 platform::from_hex(signature.get<std::string>()))) {
    return "gate signature does not verify";
  }
  // The empty string is the success value, which verify turns into valid; each failure path must
  // therefore return a non-empty text.
  return {};
}

// "reason" is present only when "valid" is false. A bad package is a result here and not an
// exception.
Json IsolatedTestRail::verify(const Json& package, const Json& job) {
  const std::string reason = verify_reason(package, job);
  Json out = Json::object();
  out["valid"] = reason.empty();
  if (!reason.empty()) {
    out["reason"] = reason;
  }
  return out;
}

}  // namespace kavzeledge
