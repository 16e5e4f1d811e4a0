/*
 * Holds one authenticated session with a company gateway on the loopback address and lets a fixed
 * set of requests through it. `connect` checks the wallet files, fetches a challenge, has a
 * separate signer sign it, and trades the signature for a token that stays in memory. `request`
 * checks the route first, sends the token, then checks the answer against the session noted before
 * the call. The mutex guards connection, connecting flag and generation, but is released during
 * network calls and signing; a changed generation tells a returning call that its result is stale.
 */
#include "kavzeledge/mirval_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <regex>
#include <set>

#include "kavzeledge/hackathon.h"
#include "platform/crypto.h"
#include "platform/guarded_file.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/signer_fence.h"

namespace kavzeledge {

using zeledge::Json;
namespace codes = mirval_codes;

namespace {

// Every refusal in this code leaves through here as a MirvalClientError. The status matters beyond
// display: `request` reads it to decide whether the session survives.
[[noreturn]] void refuse(const char* code, int status = 403) {
  throw MirvalClientError(code, status);
}

// One to 200 characters, the first a letter or digit. Compiled once, since ids are checked many
// times during a connection.
const std::regex& id_pattern() {
  static const std::regex re("[A-Za-z0-9][A-Za-z0-9_.:-]{0,199}");
  return re;
}

// False for an absent key as well as for a value of another type, so one call covers both before
// `text_of` is used.
bool is_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// Throws when the key is absent or not a string, so callers test with `is_text` first. The
// reference points into `object` and lasts only as long as that value does.
const std::string& text_of(const Json& object, const char* key) {
  return object.at(key).get_ref<const std::string&>();
}

// Equal size plus presence of every listed key means no unknown key can hide in the object. This
// holds only while the list itself has no duplicates.
bool has_exactly(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object() || object.size() != keys.size()) {
    return false;
  }
  for (const char* key : keys) {
    if (!object.contains(key)) {
      return false;
    }
  }
  return true;
}

// A JSON integer (never a boolean) in [0, 2^53).
std::optional<std::int64_t> time_of(const Json& value) {
  if (!value.is_number_integer() || zeledge::is_big_integer(value)) {
    return std::nullopt;
  }
  // Unsigned values are compared as unsigned before the cast, so a value above the int64 range
  // cannot turn negative and slip past the limit.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u >= static_cast<std::uint64_t>(MIRVAL_LARGEST_NUMBER)) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  auto i = value.get<std::int64_t>();
  if (i < 0 || i >= MIRVAL_LARGEST_NUMBER) {
    return std::nullopt;
  }
  return i;
}

// Walks arrays and objects to any depth, because JSON text has no form for infinity or NaN and
// canonical bytes must stand for the value exactly.
bool finite_everywhere(const Json& value) {
  if (value.is_number_float()) {
    return std::isfinite(value.get<double>());
  }
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!finite_everywhere(item)) {
        return false;
      }
    }
  }
  return true;
}

bool is_absolute(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

// Reads the last character of `dir`, so the directory must not be empty. Both "/a" and "/a/"
// joined with "b" give "/a/b".
std::string join(const std::string& dir, std::string_view name) {
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

// Upper case is refused, so each byte string has just one accepted spelling and texts can be
// compared directly.
bool is_lower_hex_text(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The twelve fields that are signed. `signing_input_hex` travels beside them in the challenge and
// is deliberately not listed, as it is derived from them.
constexpr std::initializer_list<const char*> CHALLENGE_PAYLOAD_KEYS = {
    "nonce",     "schema",     "purpose",    "audience",   "device_id",   "issued_at",
    "member_id", "expires_at", "public_key", "state_hash", "policy_hash", "chamber_member_id"};

constexpr std::initializer_list<const char*> SESSION_KEYS = {
    "mode",         "scopes",       "agent_id",          "device_id",           "member_id",           "expires_at",
    "passport_ref", "source_scope", "chamber_member_id", "passport_expires_at", "passport_record_hash"};

}  // namespace

std::string mirval_signing_domain() {
  // The zero byte is appended as a character because a literal converted to std::string stops at
  // its first zero. The 31 letters and signs plus that byte make a 32-byte prefix, which keeps
  // these signatures apart from those over other messages.
  return std::string("MIRVAL:COMPANY_PILOT_SESSION:V1") + '\0';
}

bool is_mirval_id(std::string_view text) {
  return std::regex_match(text.begin(), text.end(), id_pattern());
}

bool is_mirval_hex(std::string_view text) {
  return text.size() == 64 && is_lower_hex_text(text);
}

bool is_mirval_hash(std::string_view text) {
  // The prefix "sha256:" has 7 characters and the digest 64, together 71. The length test comes
  // first and keeps both `substr` calls within range.
  return text.size() == 71 && text.substr(0, 7) == "sha256:" && is_mirval_hex(text.substr(7));
}

// ---------------------------------------------------------------- config

MirvalConfig::MirvalConfig(std::string origin_text, std::string member, std::string wallet)
    : origin(std::move(origin_text)), member_id(std::move(member)), wallet_directory(std::move(wallet)) {
  static const std::regex origin_re("http://127\\.0\\.0\\.1:([1-9][0-9]{3,4})");
  std::smatch m;
  if (!std::regex_match(origin, m, origin_re) || std::stoi(m[1].str()) < 1024 || std::stoi(m[1].str()) > 65535) {
    refuse(codes::ORIGIN);
  }
  if (!is_mirval_id(member_id)) {
    refuse(codes::COMPANY);
  }
  if (!is_absolute(wallet_directory) || wallet_directory.size() > 4096) {
    refuse(codes::CONFIG);
  }
}

int MirvalConfig::port() const {
  return std::stoi(origin.substr(origin.rfind(':') + 1));
}

MirvalConfig mirval::load_config(const std::string& path) {
  try {
    std::optional<std::string> bytes = platform::guarded_read(path, MIRVAL_MAX_CONFIG_BYTES);
    if (!bytes) {
      refuse(codes::CONFIG);
    }
    Json doc = strict_json(*bytes, MIRVAL_MAX_CONFIG_BYTES);
    // An unknown key refuses the whole file, so a misspelt setting is reported instead of ignored.
    if (!has_exactly(doc, {"schema", "scope", "origin", "member_id", "wallet_directory"})) {
      refuse(codes::CONFIG);
    }
    for (const char* key : {"schema", "scope", "origin", "member_id", "wallet_directory"}) {
      if (!doc.at(key).is_string()) {
        refuse(codes::CONFIG);
      }
    }
    if (text_of(doc, "schema") != MIRVAL_CONFIG_SCHEMA || text_of(doc, "scope") != MIRVAL_SCOPE) {
      refuse(codes::CONFIG);
    }
    // The constructor's own codes for origin, member or wallet path are also caught below and
    // replaced by the single configuration code.
    return MirvalConfig(text_of(doc, "origin"), text_of(doc, "member_id"), text_of(doc, "wallet_directory"));
  } catch (const std::exception&) {
    // Any failure while loading the file is one code, whatever its cause.
    throw MirvalClientError(codes::CONFIG);
  }
}

// ---------------------------------------------------------------- bytes

Json strict_json(std::string_view bytes, std::size_t limit) {
  // Size and encoding are tested before parsing, so oversized input costs no parse.
  if (bytes.size() > limit || !zeledge::is_utf8(bytes)) {
    refuse(codes::INVALID);
  }
  Json value;
  try {
    // Repeated names are refused, since two readers could otherwise pick different values for the
    // same key.
    value = zeledge::parse_json(bytes, {.unique_names = true});
  } catch (const std::exception&) {
    refuse(codes::INVALID);
  }
  if (!value.is_object() || !finite_everywhere(value)) {
    refuse(codes::INVALID);
  }
  return value;
}

// Gives equal values equal bytes, whatever order the keys were added in: {"b":1,"a":2} becomes
// {"a":2,"b":1}. Challenge signatures depend on this form, so changing an option here would break
// the comparison with the gateway's signing input.
std::string mirval_canonical_bytes(const Json& value) {
  if (!finite_everywhere(value)) {
    refuse(codes::INVALID);
  }
  return zeledge::dumps(value, {.ensure_ascii = true, .sort_keys = true, .compact = true});
}

// ---------------------------------------------------------------- wallet

struct WalletFiles {
  // Held through a shared pointer, so copies of a WalletCheck refer to the same recorded
  // identities. The entries follow the order of `paths`.
  std::vector<platform::FileIdentity> identities;
};

namespace {

// Size limits by position: seed, state, binding. The order must match the paths built in
// `check_wallet`, because both are walked with one index.
constexpr std::int64_t WALLET_SIZES[] = {MIRVAL_MAX_KEY_BYTES, MIRVAL_MAX_WALLET_FILE_BYTES,
                                         MIRVAL_MAX_WALLET_FILE_BYTES};

// Separates two failures: a file that yields no bytes means there is no wallet to use, while one
// that does not parse means the wallet does not hold together.
Json read_wallet_file(const std::string& path) {
  std::optional<std::string> bytes = platform::guarded_read(path, MIRVAL_MAX_WALLET_FILE_BYTES);
  if (!bytes) {
    refuse(codes::EXISTING_WALLET_REQUIRED);
  }
  try {
    return strict_json(*bytes, MIRVAL_MAX_WALLET_FILE_BYTES);
  } catch (const MirvalClientError&) {
    refuse(codes::WALLET_BINDING);
  }
}

bool has_prefixed_hex(const Json& object, const char* key, std::string_view prefix) {
  if (!is_text(object, key)) {
    return false;
  }
  std::string_view text = text_of(object, key);
  return text.substr(0, prefix.size()) == prefix && is_mirval_hex(text.substr(std::min(prefix.size(), text.size())));
}

// Confirms that the state and binding files describe the same member and device, and fills `check`
// only after all tests have passed.
void take_wallet_identity(const Json& state, const Json& binding, WalletCheck& check) {
  if (!has_exactly(state, {"device_id", "member_id", "display_name"}) || !is_text(state, "device_id") ||
      !is_text(state, "member_id") || !is_text(state, "display_name") || !is_mirval_id(text_of(state, "device_id")) ||
      !is_mirval_id(text_of(state, "member_id"))) {
    refuse(codes::WALLET_BINDING);
  }
  // "supersedes" is the one optional key. The other four are required by the tests that follow, so
  // an exact-key check would not fit here.
  std::set<std::string> allowed{"member_id", "device_doc", "device_ref", "decision_ref", "supersedes"};
  if (!binding.is_object()) {
    refuse(codes::WALLET_BINDING);
  }
  for (const auto& [key, value] : binding.items()) {
    if (!allowed.count(key)) {
      refuse(codes::WALLET_BINDING);
    }
  }
  if (!is_text(binding, "member_id") || !binding.contains("device_doc") ||
      !has_prefixed_hex(binding, "device_ref", "zeledgex:device:sha3-256:") ||
      !has_prefixed_hex(binding, "decision_ref", "sha3-256:")) {
    refuse(codes::WALLET_BINDING);
  }
  const Json& doc = binding.at("device_doc");
  if (!has_exactly(doc,
                   {"edge_id", "member_id", "capabilities", "install_hash", "device_pub_hex", "install_version"}) ||
      !is_text(doc, "member_id") || !is_text(doc, "device_pub_hex") || !is_mirval_hex(text_of(doc, "device_pub_hex"))) {
    refuse(codes::WALLET_BINDING);
  }
  // The member id appears in three places, the state, the binding and the device document within
  // it, and all three must agree.
  const std::string& member = text_of(state, "member_id");
  if (text_of(binding, "member_id") != member || text_of(doc, "member_id") != member) {
    refuse(codes::WALLET_BINDING);
  }
  check.chamber_member_id = member;
  check.device_id = text_of(state, "device_id");
  check.public_key = text_of(doc, "device_pub_hex");
}

// Looks at the files afresh. A file that can no longer be identified counts as changed, since
// `check_wallet` had found it before.
std::vector<platform::FileIdentity> identities_now(const std::vector<std::string>& paths) {
  std::vector<platform::FileIdentity> out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::optional<platform::FileIdentity> id = platform::single_file_identity(paths[i], WALLET_SIZES[i]);
    if (!id) {
      refuse(codes::WALLET_CHANGED);
    }
    out.push_back(*id);
  }
  return out;
}

}  // namespace

// With a payload, the wallet must also be the one that the challenge names; without one, only the
// wallet's own consistency is checked. The seed file is identified but not read here, so its
// content never enters this function.
WalletCheck check_wallet(const MirvalConfig& config, const Json* payload) {
  const std::string& dir = config.wallet_directory;
  if (!platform::is_real_directory(dir)) {
    refuse(codes::EXISTING_WALLET_REQUIRED);
  }
  WalletCheck check;
  check.paths = {join(dir, HACKATHON_SEED_FILE), join(dir, HACKATHON_STATE_FILE), join(dir, MIRVAL_CHAMBER_BIND_FILE)};
  check.files = std::make_shared<WalletFiles>();
  // Identities are recorded before the contents are read. Together with the comparison at the end,
  // this shows up a file replaced in between.
  for (std::size_t i = 0; i < check.paths.size(); ++i) {
    std::optional<platform::FileIdentity> id = platform::single_file_identity(check.paths[i], WALLET_SIZES[i]);
    if (!id) {
      refuse(codes::EXISTING_WALLET_REQUIRED);
    }
    check.files->identities.push_back(*id);
  }
  Json state = read_wallet_file(check.paths[1]);
  Json binding = read_wallet_file(check.paths[2]);
  take_wallet_identity(state, binding, check);
  if (payload != nullptr) {
    const std::pair<const char*, const std::string*> fields[] = {{"chamber_member_id", &check.chamber_member_id},
                                                                 {"device_id", &check.device_id},
                                                                 {"public_key", &check.public_key}};
    for (const auto& [key, value] : fields) {
      // Compared as JSON values, so a number or null in the payload is simply unequal and no type
      // test is needed.
      if (!payload->contains(key) || payload->at(key) != *value) {
        refuse(codes::WALLET_BINDING);
      }
    }
  }
  // Closes the bracket around the two reads: what was parsed belongs to the files whose identities
  // are returned.
  check_wallet_unchanged(check);
  return check;
}

void check_wallet_unchanged(const WalletCheck& check) {
  if (identities_now(check.paths) != check.files->identities) {
    refuse(codes::WALLET_CHANGED);
  }
}

// ---------------------------------------------------------------- challenge

std::string check_challenge(const Json& challenge, const MirvalConfig& config, std::int64_t now) {
  std::initializer_list<const char*> all = CHALLENGE_PAYLOAD_KEYS;
  // Thirteen keys in total, the twelve payload fields and the signing input. With the presence
  // test for each one below, this leaves no room for extra keys.
  if (!challenge.is_object() || challenge.size() != all.size() + 1 || !challenge.contains("signing_input_hex")) {
    refuse(codes::CHALLENGE);
  }
  Json payload = Json::object();
  for (const char* key : all) {
    if (!challenge.contains(key)) {
      refuse(codes::CHALLENGE);
    }
    payload[key] = challenge.at(key);
  }
  // Types are settled here so that the `text_of` calls further down cannot throw a JSON error in
  // place of a refusal code.
  for (const char* key : {"nonce", "schema", "purpose", "audience", "device_id", "member_id", "public_key",
                          "state_hash", "policy_hash", "chamber_member_id", "signing_input_hex"}) {
    if (!challenge.at(key).is_string()) {
      refuse(codes::CHALLENGE);
    }
  }
  if (text_of(challenge, "schema") != "mirval-company-pilot-challenge/v1" ||
      text_of(challenge, "purpose") != "COMPANY_PILOT_SESSION") {
    refuse(codes::PURPOSE);
  }
  // Ties the challenge to this gateway and this company, so one issued for another origin or
  // member is not signed.
  if (text_of(challenge, "audience") != config.origin || text_of(challenge, "member_id") != config.member_id) {
    refuse(codes::CHALLENGE_BINDING);
  }
  if (!is_mirval_id(text_of(challenge, "member_id")) || !is_mirval_id(text_of(challenge, "chamber_member_id")) ||
      !is_mirval_id(text_of(challenge, "device_id")) || !is_mirval_hex(text_of(challenge, "public_key")) ||
      !is_mirval_hex(text_of(challenge, "nonce")) || !is_mirval_hash(text_of(challenge, "state_hash")) ||
      !is_mirval_hash(text_of(challenge, "policy_hash"))) {
    refuse(codes::CHALLENGE);
  }
  std::optional<std::int64_t> issued = time_of(challenge.at("issued_at"));
  std::optional<std::int64_t> expires = time_of(challenge.at("expires_at"));
  // The start is inclusive and the end exclusive: issued at 100 and expiring at 160, it is
  // accepted from 100 to 159, provided the 60 seconds fit the allowed window.
  if (!issued || !expires || *issued >= *expires || *expires - *issued > MIRVAL_CHALLENGE_WINDOW_SECONDS ||
      now < *issued || now >= *expires) {
    refuse(codes::CHALLENGE_EXPIRED);
  }
  // The message is rebuilt from the checked fields and the gateway's hex must equal it. The bytes
  // returned for signing are thus built here and never taken from the gateway.
  std::string message = mirval_signing_domain() + mirval_canonical_bytes(payload);
  if (text_of(challenge, "signing_input_hex") != platform::to_hex(message)) {
    refuse(codes::CHALLENGE_MESSAGE);
  }
  return message;
}

// ---------------------------------------------------------------- session

void check_session(const Json& session, const MirvalConfig& config, const WalletCheck& identity, std::int64_t now,
                   std::int64_t latest_expiry) {
  // Must come first: the lookups below use `at`, which throws on an absent key.
  if (!has_exactly(session, SESSION_KEYS)) {
    refuse(codes::SESSION);
  }
  auto equals = [&](const char* key, const Json& want) { return session.at(key) == want; };
  // The session must name the same company, member and device as the configuration and the wallet
  // that signed, with the fixed scope and mode.
  if (!equals("member_id", config.member_id) || !equals("chamber_member_id", identity.chamber_member_id) ||
      !equals("device_id", identity.device_id) || !equals("source_scope", MIRVAL_SCOPE) ||
      !equals("mode", MIRVAL_MODE)) {
    refuse(codes::SESSION_BINDING);
  }
  std::optional<std::int64_t> expires = time_of(session.at("expires_at"));
  std::optional<std::int64_t> passport = time_of(session.at("passport_expires_at"));
  // The expiry may equal the earlier of the two limits but not pass it. With a latest expiry of
  // 1900 and a passport ending at 1500, 1500 is accepted and 1600 refused.
  if (!expires || !passport || now >= *expires || *expires > std::min(latest_expiry, *passport)) {
    refuse(codes::SESSION_EXPIRED);
  }
  if (!is_text(session, "agent_id") || !is_mirval_id(text_of(session, "agent_id")) ||
      !is_text(session, "passport_ref") || !is_mirval_id(text_of(session, "passport_ref")) ||
      !is_text(session, "passport_record_hash") || !is_mirval_hash(text_of(session, "passport_record_hash")) ||
      !session.at("scopes").is_array() || session.at("scopes").size() > 1000) {
    refuse(codes::SESSION);
  }
}

// ---------------------------------------------------------------- routes

namespace {

// An allow list: a path not named here is refused before anything is sent. The patterns match the
// whole path, so nothing may follow an id except "/records" or "/work" on a collaboration
// revision.
bool is_get_route(const std::string& path) {
  static const std::set<std::string> fixed{
      "/api/company/work", "/api/company/notifications", "/api/company/collaborations", "/api/company/mode",
      "/api/company/rail", "/api/company/actions",       "/api/company/session",        "/api/company/overview"};
  static const std::regex collaboration(
      "/api/company/collaborations/collaboration-[0-9a-f]{32}/revisions/[1-9][0-9]{0,8}(/records|/work)?");
  static const std::regex action("/api/company/actions/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  static const std::regex record(
      "/api/company/records/(EVIDENCE/evidence|REVIEW/contribution-review|QUANTITY/quantity|"
      "INSTALLMENT/installment|PARTY_AGREEMENT/party-agreement|EDGE_DELIVERY/edge-delivery|"
      "PELVO_PROOF/pelvo-proof)-[0-9a-f]{32}");
  return fixed.count(path) || std::regex_match(path, collaboration) || std::regex_match(path, action) ||
         std::regex_match(path, record);
}

}  // namespace

// Runs before any network use. The challenge, session and logout posts are not accepted here; the
// client sends those itself through `call`.
void check_route(std::string_view method, std::string_view path_view, const std::optional<Json>& body) {
  std::string path(path_view);
  // Escapes, queries and parent steps are refused outright, so the path compared with the list is
  // literally the path sent.
  if (path.size() > 512 || path.find('%') != std::string::npos || path.find('?') != std::string::npos ||
      path.find("..") != std::string::npos) {
    refuse(codes::ROUTE, 404);
  }
  if (method == "GET") {
    if (!is_get_route(path)) {
      refuse(codes::ROUTE, 404);
    }
    if (body) {
      refuse(codes::REQUEST, 400);
    }
    return;
  }
  if (method != "POST" || (path != "/api/company/notifications/receive" && path != "/api/company/actions")) {
    refuse(codes::ROUTE, 404);
  }
  // The limit applies to the canonical form, which is also the form `call` sends, so the measured
  // size is the size on the wire.
  if (!body || !body->is_object() || mirval_canonical_bytes(*body).size() > MIRVAL_MAX_REQUEST_BODY) {
    refuse(codes::REQUEST, 400);
  }
  // Receiving notifications takes an empty object, which must still be present; an action takes
  // exactly its seven fields, whose values are not examined here.
  if (path == "/api/company/notifications/receive"
          ? !body->empty()
          : !has_exactly(*body, {"action", "payload", "plan_id", "step_id", "request_id", "plan_revision",
                                 "plan_record_hash"})) {
    refuse(codes::REQUEST, 400);
  }
}

// ---------------------------------------------------------------- transport

MirvalTransport loopback_transport(const MirvalConfig& config) {
  std::string base = "http://127.0.0.1:" + std::to_string(config.port());
  std::string origin = config.origin;
  // Captures copies of both strings, so the returned function does not depend on the lifetime of
  // `config`.
  return [base, origin](const std::string& method, const std::string& path, const std::optional<std::string>& body,
                        const std::optional<std::string>& token) {
    platform::http::Headers headers{{"Accept", "application/json"}, {"Origin", origin}, {"Cache-Control", "no-store"}};
    if (token) {
      headers.emplace_back("Authorization", "Bearer " + *token);
    }
    if (body) {
      headers.emplace_back("Content-Type", "application/json");
    }
    platform::http::ClientOptions options;
    options.timeout = std::chrono::seconds(MIRVAL_GATEWAY_SECONDS);
    // One byte above the limit lets an answer that is just too long arrive and be refused in
    // `call`. Larger ones stop in the transport, and both cases end with the same code.
    options.max_response_bytes = MIRVAL_MAX_ANSWER + 1;
    try {
      platform::http::Response r = platform::http::request(method, base + path, body.value_or(""), headers, options);
      return GatewayAnswer{r.status, platform::http::find_header(r.headers, "Content-Type").value_or(""),
                           std::move(r.body)};
    } catch (const platform::http::HttpError& e) {
      if (e.reason() == platform::http::HttpError::Reason::kTooLarge) {
        refuse(codes::RESPONSE);
      }
      // After a failed exchange it is unknown whether the gateway acted on the request. Status 502
      // is not among those `request` tolerates, so the session ends.
      refuse(codes::CONNECTION_UNCERTAIN, 502);
    }
  };
}

// ---------------------------------------------------------------- signer

MirvalSigner child_signer(std::vector<std::string> argv) {
  // Starts a fresh child for each signature: the input goes to its standard input, the answer
  // comes from its standard output. Early returns never set `exited_zero`, the flag `sign` demands
  // before it looks at the output.
  return [argv = std::move(argv)](const std::string& input) {
    std::vector<std::string> command = argv;
    // With no command given, this same executable is started with the signer switch.
    if (command.empty()) {
      command = {platform::self_executable(), MIRVAL_SIGNER_SWITCH};
    }
    // A single deadline covers writing, reading and waiting. `left` is asked anew before each step
    // and never goes below zero, so a slow step shortens the following ones.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(MIRVAL_SIGNER_SECONDS);
    auto left = [&] {
      return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now()));
    };
    // Held in an optional so that it can be built inside the try block and still live through the
    // exchange below.
    std::optional<platform::ChildProcess> child;
    try {
      child.emplace(command, platform::SpawnOptions{
                                 .stderr_mode = platform::StderrMode::discard, .stderr_path = {}, .working_dir = {}});
    } catch (const std::exception&) {
      refuse(codes::NATIVE_SIGNER_UNAVAILABLE);
    }
    SignerRun run;
    if (!child->write_all(input, left())) {
      return run;
    }
    // Tells the child that its input is complete; a signer that reads to the end of input would
    // otherwise wait until the deadline.
    child->close_stdin();
    for (;;) {
      std::string line;
      auto r = child->read_line(line, left(), 4097);
      if (r == platform::ChildProcess::ReadResult::line) {
        run.output += line + "\n";
        // The limit covers all lines together, since many short lines could each pass the limit of
        // a single read.
        if (run.output.size() > 4096) {
          return run;
        }
        continue;
      }
      if (r == platform::ChildProcess::ReadResult::eof) {
        // Text after the last newline is kept without adding one, so an answer with no final
        // newline is still whole.
        run.output += line;
        break;
      }
      return run;  // time-out or too long: the child is killed with the object
    }
    std::optional<platform::ExitStatus> status = child->wait_for(left());
    // All three must hold: the child ended in time, ended by exiting, and returned zero.
    run.exited_zero = status && status->exited && status->code == 0;
    return run;
  };
}

// ---------------------------------------------------------------- client

struct MirvalClient::Connection {
  // Stored as a pointer to const and never altered once connected, so a request can keep using it
  // without the lock while another thread disconnects.
  std::string token;
  WalletCheck wallet;
  Json session;
  std::int64_t expires_at() const { return session.at("expires_at").get<std::int64_t>(); }
};

MirvalClient::~MirvalClient() = default;

MirvalClient::MirvalClient(MirvalConfig config, MirvalClientOptions options)
    : config_(std::move(config)), options_(std::move(options)) {
  // Empty options are filled with the real clock, the loopback transport and the child signer, so
  // the other methods call them without testing.
  if (!options_.clock) {
    options_.clock = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  }
  if (!options_.transport) {
    options_.transport = loopback_transport(config_);
  }
  if (!options_.signer) {
    options_.signer = child_signer();
  }
}

std::int64_t MirvalClient::now() const {
  double t = options_.clock();
  // Bounds are checked before the cast, since converting NaN or an out-of-range double to an
  // integer is undefined. Fractions are dropped: 12.9 gives 12.
  if (!std::isfinite(t) || t < 0 || t >= static_cast<double>(MIRVAL_LARGEST_NUMBER)) {
    refuse(codes::CLOCK);
  }
  return static_cast<std::int64_t>(std::floor(t));
}

// The caller must hold `mutex_`. Raising the generation is what makes a `connect` or request still
// in flight discard its result.
void MirvalClient::clear_locked() {
  connection_.reset();
  connecting_ = false;
  ++generation_;
}

// One exchange with the gateway, called without the lock. A status other than 200 becomes a
// refusal, and an accepted answer is always a JSON object; whether its fields are right is for the
// caller to check.
Json MirvalClient::call(const std::string& method, const std::string& path, const std::optional<Json>& body,
                        const std::optional<std::string>& token) {
  std::optional<std::string> bytes;
  if (body) {
    bytes = mirval_canonical_bytes(*body);
  }
  GatewayAnswer answer = options_.transport(method, path, bytes, token);
  switch (answer.status) {
    case 200:
      break;
    case 503:
      refuse(codes::BUSY, 503);
    case 404:
      refuse(codes::RECORD_UNAVAILABLE, 404);
    case 401:
    case 403:
      // A rejected token keeps its upstream status, 401 or 403; both lead `request` to end the
      // session.
      refuse(codes::CONNECT_REQUIRED, static_cast<int>(answer.status));
    default:
      refuse(codes::UPSTREAM_REFUSED);
  }
  // Parameters after ";" are cut off, then blanks and letter case are levelled: "Application/JSON;
  // charset=utf-8" becomes "application/json".
  std::string type = answer.content_type.substr(0, answer.content_type.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](char c) { return c == ' ' || c == '\t'; }), type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type != "application/json" || answer.body.size() > MIRVAL_MAX_ANSWER) {
    refuse(codes::RESPONSE);
  }
  return strict_json(answer.body);
}

// Builds a new object from five known fields, so anything else the gateway adds does not reach the
// caller.
Json MirvalClient::checked_mode(const Json& answer) const {
  static const std::set<std::string> rail{"DISCONNECTED", "CONNECTED", "DEGRADED"};
  if (!is_text(answer, "mode") || text_of(answer, "mode") != MIRVAL_MODE || !is_text(answer, "scope") ||
      text_of(answer, "scope") != MIRVAL_SCOPE || !is_text(answer, "rail_status") ||
      !rail.count(text_of(answer, "rail_status"))) {
    refuse(codes::MODE);
  }
  // Only a JSON true counts; an absent key, a 1 or the text "true" gives false.
  auto flag = [&](const char* key) { return answer.contains(key) && answer.at(key) == true; };
  return Json{{"mode", answer.at("mode")},
              {"scope", answer.at("scope")},
              {"rail_status", answer.at("rail_status")},
              {"rail_receipts", flag("rail_receipts")},
              {"workspace_overview", flag("workspace_overview")}};
}

// Obtains a signature from the signer and verifies it before anyone relies on it. Wallet checks
// stand on both sides of the signer run, because the files could be replaced while it works.
std::string MirvalClient::sign(const WalletCheck& first, const Json& challenge, const std::string& message) {
  if (!platform::signer_fence_available()) {
    refuse(codes::FROZEN_SIGNER_UNAVAILABLE);
  }
  std::string root = options_.import_root.empty() ? platform::self_executable() : options_.import_root;
  if (root.empty()) {
    refuse(codes::NATIVE_SIGNER_UNAVAILABLE);
  }
  // The wallet proven must be the one checked when the connection began.
  WalletCheck wallet = check_wallet(config_, &challenge);
  // Identities are compared, not just ids and keys, so a replaced file is noticed even if its
  // content names the same device.
  if (wallet.files->identities != first.files->identities) {
    refuse(codes::WALLET_CHANGED);
  }
  Json input{{"import_roots", Json::array({root})},      {"wallet_directory", config_.wallet_directory},
             {"public_key", challenge.at("public_key")}, {"message_hex", platform::to_hex(message)},
             {"issued_at", challenge.at("issued_at")},   {"expires_at", challenge.at("expires_at")}};
  // The signer gets the directory and the expected public key, not the seed, so private key
  // material does not pass through this method.
  SignerRun run = options_.signer(mirval_canonical_bytes(input));
  if (!run.exited_zero) {
    refuse(codes::NATIVE_SIGNING_REFUSED);
  }
  Json output;
  try {
    output = strict_json(run.output, 4096);
  } catch (const MirvalClientError&) {
    refuse(codes::NATIVE_SIGNING_REFUSED);
  }
  // An Ed25519 signature has 64 bytes, which makes 128 hex characters. An extra key beside it
  // refuses the whole output.
  if (!has_exactly(output, {"signature"}) || !is_text(output, "signature") ||
      text_of(output, "signature").size() != 128 || !is_lower_hex_text(text_of(output, "signature"))) {
    refuse(codes::NATIVE_SIGNING_REFUSED);
  }
  check_wallet_unchanged(wallet);
  const std::string& signature = text_of(output, "signature");
  // Checked against the key and message held here, so a signer that used another key or signed
  // other bytes is refused before the gateway sees the result.
  if (!platform::Ed25519::verify(platform::from_hex(text_of(challenge, "public_key")), message,
                                 platform::from_hex(signature))) {
    refuse(codes::NATIVE_SIGNING_REFUSED);
  }
  return signature;
}

// Called without the lock, since it waits on the network. It swallows every failure so that
// callers can use it while handling another error.
void MirvalClient::logout_quietly(const std::string& token) {
  try {
    call("POST", "/api/company/logout", Json::object(), token);
  } catch (...) {
    // The outcome of a logout changes nothing here: the state is cleared.
  }
}

// Moves from no session to a checked one. Any earlier connection is dropped at the start, so a
// failed attempt leaves the client signed out.
Json MirvalClient::connect() {
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A second caller is turned away before anything is cleared, so the attempt already running is
    // not disturbed.
    if (connecting_) {
      refuse(codes::CONNECT_IN_PROGRESS, 409);
    }
    clear_locked();
    // Read after the clear, which has just raised it. If it later differs, someone cleared the
    // state in the meantime, and this attempt must not store its result.
    generation = generation_;
    connecting_ = true;
  }
  // Declared outside the try block so that the handler can log out a token issued before a later
  // check failed.
  std::optional<std::string> received;
  try {
    WalletCheck wallet = check_wallet(config_);
    checked_mode(call("GET", "/api/company/mode", std::nullopt, std::nullopt));
    Json challenge = call("POST", "/api/company/challenge", Json{{"member_id", config_.member_id}}, std::nullopt);
    std::string message = check_challenge(challenge, config_, now());
    std::string signature = sign(wallet, challenge, message);
    // Signing takes time, so the challenge is checked again against a fresh clock reading; it may
    // have expired while the signer ran.
    check_challenge(challenge, config_, now());
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // An early look that avoids opening a session upstream after a disconnect. The same test is
      // repeated before storing, as the next call leaves another gap.
      if (generation_ != generation) {
        refuse(codes::CONNECT_CANCELLED, 401);
      }
    }
    Json answer =
        call("POST", "/api/company/session",
             Json{{"member_id", config_.member_id}, {"nonce", challenge.at("nonce")}, {"signature", signature}},
             std::nullopt);
    // The token is noted before the answer's shape is judged. If the answer then proves malformed,
    // the handler can still end the session that the gateway opened.
    if (answer.contains("token") && answer.at("token").is_string() && is_mirval_hex(text_of(answer, "token"))) {
      received = text_of(answer, "token");
    }
    if (!has_exactly(answer, {"token", "session"}) || !received) {
      refuse(codes::SESSION);
    }
    std::int64_t at = now();
    // The longest acceptable lifetime counts from the moment the answer is checked, not from a
    // time the gateway states.
    check_session(answer.at("session"), config_, wallet, at, at + MIRVAL_SESSION_SECONDS);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (generation_ != generation) {
      refuse(codes::CONNECT_CANCELLED, 401);
    }
    // Stored under the same lock as the generation test, so no disconnect can fall between the
    // two.
    connection_ = std::make_shared<const Connection>(Connection{*received, wallet, answer.at("session")});
    connecting_ = false;
    return Json{{"session", connection_->session}};
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // Clears only its own attempt. After a disconnect the generation differs, and the state may
      // already belong to a newer `connect`.
      if (generation_ == generation) {
        clear_locked();
      }
    }
    if (received) {
      logout_quietly(*received);
    }
    // Known refusals keep their code and status; other exceptions become one general code, so
    // their text does not reach the caller.
    if (const auto* mine = dynamic_cast<const MirvalClientError*>(&e)) {
      throw *mine;
    }
    throw MirvalClientError(codes::CONNECT_REFUSED);
  }
}

// Forgets the session locally first and tells the gateway afterwards, so the result is the same
// when the gateway cannot be reached. A `connect` in progress is cancelled through the raised
// generation.
Json MirvalClient::disconnect() {
  std::optional<std::string> token;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (connection_) {
      token = connection_->token;
    }
    clear_locked();
  }
  if (token) {
    logout_quietly(*token);
  }
  return Json{{"status", "SIGNED_OUT"}};
}

Json MirvalClient::status() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::int64_t at = now();
  // Expiry is noticed on reading, as no timer runs. An expiry of 500 means the session is already
  // over at 500.
  if (connection_ && at >= connection_->expires_at()) {
    clear_locked();
  }
  return Json{{"connected", connection_ != nullptr},
              {"member_id", config_.member_id},
              {"origin", config_.origin},
              {"session", connection_ ? connection_->session : Json(nullptr)}};
}

namespace {

// Checks that the rail's claims agree with its own records, so a connected status is not passed on
// without a proof beside it.
void check_rail(const Json& rail, const MirvalConfig& config) {
  static const std::set<std::string> adapter{"DISABLED", "UNMAPPED", "UNAVAILABLE", "WAITING_FOR_PROOF", "VERIFIED"};
  static const std::set<std::string> kinds{"EVIDENCE", "ACCEPTANCE", "INSTALLMENT"};
  static const std::set<std::string> statuses{"QUEUED",
                                              "SENDING",
                                              "RETRY",
                                              "EDGE_ACCEPTED",
                                              "MATCHED",
                                              "VERIFIED_FINAL",
                                              "VERIFICATION_FAILED",
                                              "REFUSED",
                                              "RECONCILIATION_REQUIRED",
                                              "UNMAPPED"};
  auto fail = [] { refuse(codes::RAIL_STATUS); };
  // The exact-key test stands first because the lookups after it need every key to exist.
  if (!has_exactly(rail, {"schema", "records", "company_id", "rail_status", "adapter_state"}) ||
      rail.at("schema") != "mirval-company-rail/v1" || rail.at("company_id") != config.member_id ||
      !is_text(rail, "rail_status") || !is_text(rail, "adapter_state") ||
      !adapter.count(text_of(rail, "adapter_state")) || !rail.at("records").is_array() ||
      rail.at("records").size() > 100) {
    fail();
  }
  const std::string& status = text_of(rail, "rail_status");
  if (status != "DISCONNECTED" && status != "CONNECTED") {
    fail();
  }
  bool verified_final = false;
  for (const Json& record : rail.at("records")) {
    if (!has_exactly(record, {"kind", "status", "request_id", "subject_id", "record_hash", "confirmation_hash"}) ||
        !is_text(record, "kind") || !kinds.count(text_of(record, "kind")) || !is_text(record, "status") ||
        !statuses.count(text_of(record, "status"))) {
      fail();
    }
    bool final = text_of(record, "status") == "VERIFIED_FINAL";
    const Json& confirmation = record.at("confirmation_hash");
    // The confirmation hash and the final status go together: a VERIFIED_FINAL record needs a
    // 64-digit hash, and a record in any other status must carry null.
    if (final ? !(confirmation.is_string() && is_mirval_hex(confirmation.get_ref<const std::string&>()))
              : !confirmation.is_null()) {
      fail();
    }
    verified_final = verified_final || final;
  }
  // Connected needs a verified adapter and at least one final record; with an empty record list,
  // only DISCONNECTED can pass.
  if (status == "CONNECTED" && (text_of(rail, "adapter_state") != "VERIFIED" || !verified_final)) {
    fail();
  }
}

}  // namespace

// Does the sending and checking but leaves the session alone on most failures; `request` wraps it
// and decides whether to end it.
Json MirvalClient::request_checked(const std::string& method, const std::string& path,
                                   const std::optional<Json>& body) {
  check_route(method, path, body);
  // The mode is public: it needs no connection, sends no token and returns just the reduced form.
  if (path == "/api/company/mode") {
    return checked_mode(call("GET", path, std::nullopt, std::nullopt));
  }
  std::uint64_t generation = 0;
  std::shared_ptr<const Connection> noted;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!connection_) {
      refuse(codes::CONNECT_REQUIRED, 401);
    }
    if (now() >= connection_->expires_at()) {
      clear_locked();
      refuse(codes::CONNECT_REQUIRED, 401);
    }
    // Generation and connection are taken together under one lock. The shared pointer keeps token
    // and session alive during the call even if another thread clears the client.
    generation = generation_;
    noted = connection_;
  }
  const std::string& token = noted->token;
  Json answer = call(method, path, body, token);
  std::int64_t noted_expiry = noted->expires_at();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The session may have ended or been replaced while the call ran. Its answer is then withheld,
    // although the gateway may have carried out the action.
    if (generation_ != generation || connection_ != noted || now() >= noted_expiry) {
      refuse(codes::CONNECT_REQUIRED, 401);
    }
  }
  // The token is searched for in the whole serialised answer, so it is found at any depth and
  // inside longer strings. Callers are never handed the credential.
  if (mirval_canonical_bytes(answer).find(token) != std::string::npos || answer.contains("token") ||
      answer.contains("signature") || answer.contains("signing_input_hex")) {
    refuse(codes::RESPONSE);
  }
  // The session in an answer must still be valid and equal the stored one in every field; even a
  // renewed expiry counts as a mismatch.
  auto same_session = [&](const Json& given) {
    check_session(given, config_, noted->wallet, now(), noted_expiry);
    if (given != noted->session) {
      refuse(codes::SESSION_BINDING);
    }
  };
  // Three routes have their shape checked further. The other answers pass on as received, apart
  // from the credential test above.
  if (path == "/api/company/overview") {
    if (!has_exactly(answer, {"rail", "work", "plans", "session", "receipts", "notifications"})) {
      refuse(codes::RESPONSE);
    }
    same_session(answer.at("session"));
    check_rail(answer.at("rail"), config_);
  } else if (path == "/api/company/session") {
    if (!has_exactly(answer, {"session"})) {
      refuse(codes::RESPONSE);
    }
    same_session(answer.at("session"));
  } else if (path == "/api/company/rail") {
    if (!has_exactly(answer, {"rail"})) {
      refuse(codes::RAIL_STATUS);
    }
    check_rail(answer.at("rail"), config_);
  }
  return answer;
}

// Public entry for requests: passes the answer through, and on failure decides whether the session
// can go on.
Json MirvalClient::request(const std::string& method, const std::string& path, const std::optional<Json>& body) {
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    generation = generation_;
  }
  auto end_session = [&] {
    std::optional<std::string> token;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // Ends only the session that was current when this request began. If another thread has
      // reconnected since, the new session is left untouched.
      if (generation_ != generation) {
        return;
      }
      if (connection_) {
        token = connection_->token;
      }
      clear_locked();
    }
    // A doubtful answer ends the session upstream too.
    if (token) {
      logout_quietly(*token);
    }
  };
  try {
    return request_checked(method, path, body);
  } catch (const MirvalClientError& e) {
    int s = e.status();
    // These statuses stand for a bad request, an absent record, a conflict or a busy gateway, and
    // say nothing against the session. Others, such as 403 for a malformed answer or 502 for a
    // broken exchange, end it.
    if (s != 400 && s != 404 && s != 409 && s != 503) {
      end_session();
    }
    throw;
  } catch (const std::exception&) {
    // An unexpected exception leaves the outcome as doubtful as a bad answer, so the session ends
    // here too and the cause is reduced to one code.
    end_session();
    throw MirvalClientError(codes::REQUEST_REFUSED);
  }
}

// No configuration entry means the feature is not set up, and the result is null, which callers
// must test. An entry that exists but does not load throws, so a broken setup is not mistaken for
// an absent one.
std::shared_ptr<MirvalClient> configured_mirval_client(const std::string& data_dir, MirvalClientOptions options) {
  std::string path = join(data_dir, MIRVAL_CONFIG_FILE);
  if (!platform::entry_or_link_exists(path)) {
    return nullptr;
  }
  return std::make_shared<MirvalClient>(mirval::load_config(path), std::move(options));
}

}  // namespace kavzeledge
