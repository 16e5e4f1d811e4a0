/*
 * Carries a witnessed deal through a dispute, from checked evidence to a checked decision, and
 * keeps its JSON records in one custody folder. file() and hand_in() first obtain evidence(),
 * which returns a kept copy or fetches, checks and keeps one, then add documents() and send both
 * through signed_request(). decision() asks for the case state, the resolution and its rail record
 * in turn, and saves them only once check_decision() and any configured rail_check() have passed.
 * cases() works from the custody folder alone and finds records by the names the other methods
 * write, so the "case-" prefix and the suffixes must change together. Failed checks surface as
 * HackathonError with a short code.
 */
#include "kavzeledge/dispute_desk.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/web.h"
#include "zeledge/canonical.h"
#include "zeledge/text.h"

namespace kavzeledge {

namespace {

namespace codes = desk_codes;
using zeledge::Json;
namespace fs = std::filesystem;

constexpr std::chrono::seconds CHAMBER_TIMEOUT{20};
// 8,388,608 bytes, handed to the HTTP client as the limit for one reply body.
constexpr std::size_t MAX_CHAMBER_REPLY_BYTES = 8 * 1024 * 1024;
// The longest custody names are this plus 19 characters, as in "case-" + id + ".answered.json":
// 147 in all, below the 255-byte name limit of common file systems.
constexpr std::size_t MAX_ID_CHARS = 128;
constexpr const char* CASE_REF_PREFIX = "zel-chamber:case:";
// The coordinator's evidence of a witnessed deal.
constexpr std::string_view EVIDENCE_SCHEMA = "KAV_HACKATHON_DEAL_EVIDENCE_V1";

// [[noreturn]] lets a check end in this call without a dummy return value, and lets code after a
// catch block rely on the try having succeeded.
[[noreturn]] void fail_with(const char* code) {
  throw HackathonError(code);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A Vudarir's own reason code reaches the owner only in its plain form.
bool is_reason_code(const std::string& text) {
  // The length limit and the narrow alphabet keep free text out of error codes: "CASE_CLOSED"
  // passes, while "Case closed" and an empty string do not.
  if (text.empty() || text.size() > 64) {
    return false;
  }
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Reads the "detail" field of an error reply. A body that is not JSON, not an object, or whose
// detail is not a plain code falls through to CHAMBER_REFUSED, so a refusal always yields some
// code.
std::string refusal_code(const std::string& body) {
  try {
    Json reply = zeledge::parse_json(body);
    if (reply.is_object()) {
      auto detail = reply.find("detail");
      if (detail != reply.end() && detail->is_string() && is_reason_code(detail->get<std::string>())) {
        return detail->get<std::string>();
      }
    }
  } catch (const std::exception&) {
  }
  return codes::CHAMBER_REFUSED;
}

// Trimmed text that is UTF-8.
std::string checked_text(std::string_view text) {
  std::string out(zeledge::strip_space(text));
  // dump() throws on invalid UTF-8 under the JSON library's default error handler, so a trial
  // serialisation is the validity test. Without it the same error would surface later, while a
  // request or custody file is being built.
  try {
    (void)Json(out).dump();
  } catch (const std::exception&) {
    fail_with(codes::TEXT_INVALID);
  }
  return out;
}

void require_plain(std::string_view id) {
  if (!is_plain_id(id)) {
    fail_with(codes::ID_NOT_PLAIN);
  }
}

// A missing field yields a reference to a shared null value instead of an error, so callers decide
// by its type whether absence matters. A non-object parent is malformed at once. The reference
// otherwise points into the caller's document and lives no longer than it.
const Json& member(const Json& object, const char* name) {
  static const Json missing;
  if (!object.is_object()) {
    fail_with(codes::DEAL_EVIDENCE_MALFORMED);
  }
  auto it = object.find(name);
  return it == object.end() ? missing : *it;
}

// A missing field arrives here as null and so fails in the same way as one of the wrong type.
const Json& object_member(const Json& object, const char* name) {
  const Json& value = member(object, name);
  if (!value.is_object()) {
    fail_with(codes::DEAL_EVIDENCE_MALFORMED);
  }
  return value;
}

const std::string& text_member(const Json& object, const char* name) {
  const Json& value = member(object, name);
  if (!value.is_string()) {
    fail_with(codes::DEAL_EVIDENCE_MALFORMED);
  }
  return value.get_ref<const std::string&>();
}

// length counts bytes, not digits: 32 for a key means 64 hex digits, and 64 for a signature means
// 128. Upper-case digits are refused.
std::string hex_bytes(const std::string& hex, std::size_t length) {
  if (!platform::is_lower_hex(hex, length * 2)) {
    fail_with(codes::DEAL_EVIDENCE_MALFORMED);
  }
  return platform::from_hex(hex);
}

struct MediaType {
  const char* extension;
  const char* type;
};

// Extensions here must be lower case and start with the dot, because media_type() lower-cases the
// name's ending before it compares.
constexpr MediaType MEDIA_TYPES[] = {
    {".pdf", "application/pdf"},
    {".txt", "text/plain"},
    {".csv", "text/csv"},
    {".md", "text/markdown"},
    {".html", "text/html"},
    {".htm", "text/html"},
    {".json", "application/json"},
    {".xml", "application/xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".zip", "application/zip"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".eml", "message/rfc822"},
};

std::string media_type(const std::string& name) {
  // Only the part from the last dot counts, and the content is not looked at: "scan.old.PDF" gives
  // ".pdf" and so application/pdf, while "notes" and "notes." fall back to
  // application/octet-stream.
  auto dot = name.rfind('.');
  if (dot == std::string::npos) {
    return "application/octet-stream";
  }
  std::string extension = name.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& m : MEDIA_TYPES) {
    if (extension == m.extension) {
      return m.type;
    }
  }
  return "application/octet-stream";
}

// Missing, unreadable, malformed and non-object files all give nullopt. Callers therefore treat a
// damaged file like an absent one: from_client() forms no desk, evidence() fetches again and
// cases() leaves the row out.
std::optional<Json> read_json_file(const std::string& path) {
  try {
    auto text = platform::read_file_if_exists(path);
    if (!text) {
      return std::nullopt;
    }
    Json value = zeledge::parse_json(*text);
    if (!value.is_object()) {
      return std::nullopt;
    }
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The first reason code that starts with prefix, without it; else null.
Json reason_after(const Json& body, std::string_view prefix) {
  auto it = body.find("reason_codes");
  if (it == body.end() || !it->is_array()) {
    return nullptr;
  }
  for (const auto& code : *it) {
    if (code.is_string()) {
      const auto& text = code.get_ref<const std::string&>();
      // rfind with position 0 matches only at the very start. With prefix "REVIEW:", "REVIEW:OPEN"
      // gives "OPEN", and "X_REVIEW:OPEN" is passed over.
      if (text.rfind(prefix, 0) == 0) {
        return text.substr(prefix.size());
      }
    }
  }
  return nullptr;
}

// A custody name for an answer's case id: the id itself when plain, else a
// digest of it, so the answer is still kept.
std::string case_file_name(const Json& case_id, const char* suffix, bool& plain) {
  // plain tells the caller which form of name was made; file() uses it to add a custody warning to
  // the answer.
  plain = case_id.is_string() && is_plain_id(case_id.get_ref<const std::string&>());
  if (plain) {
    return "case-" + case_id.get<std::string>() + suffix;
  }
  // dump() works for an id of any JSON type, null included. The first 32 hex digits are 16 bytes
  // of the SHA-256.
  return "case-unplain-" + platform::sha256_hex(case_id.dump()).substr(0, 32) + suffix;
}

}  // namespace

bool is_plain_id(std::string_view id) {
  // With no slash in the alphabet and no leading dot, an id stays a single path component: ".",
  // ".." and "a/b" are refused, while "deal-7.v2" passes.
  if (id.empty() || id.size() > MAX_ID_CHARS || id.front() == '.') {
    return false;
  }
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string edge_signature_message(std::string_view method, std::string_view path, std::string_view stamp,
                                   std::string_view body) {
  // EDGE_REQUEST_DOMAIN ends with its own line feed, so the method starts the second line. Nothing
  // follows the body digest, and a request without a body still carries the digest of zero bytes.
  std::string message(EDGE_REQUEST_DOMAIN);
  message.append(method).append("\n").append(path).append("\n").append(stamp).append("\n");
  message += platform::sha256_hex(body);
  return message;
}

// Checks run from shape to meaning: schemas, parties, signatures, commitment, then the caller's
// own part. The order decides which code is reported when several things are wrong.
Json check_deal_evidence(const Json& evidence, const std::optional<std::string>& member_id,
                         const std::optional<std::string>& public_key) {
  if (!evidence.is_object()) {
    fail_with(codes::DEAL_EVIDENCE_MALFORMED);
  }
  const Json& schema = member(evidence, "schema");
  if (!schema.is_string() || schema.get_ref<const std::string&>() != EVIDENCE_SCHEMA) {
    fail_with(codes::DEAL_EVIDENCE_SCHEMA);
  }
  const Json& envelope = object_member(evidence, "envelope");
  const Json& proposal = object_member(envelope, "proposal");
  const Json& proposal_schema = member(proposal, "schema");
  if (!proposal_schema.is_string() || proposal_schema.get_ref<const std::string&>() != DEAL_SCHEMA) {
    fail_with(codes::DEAL_EVIDENCE_SCHEMA);
  }

  const Json& signatures = member(envelope, "signatures");
  const Json& parties_json = member(proposal, "parties");
  if (!signatures.is_array() || !parties_json.is_array()) {
    fail_with(codes::DEAL_EVIDENCE_MALFORMED);
  }
  std::vector<std::string> parties;
  for (const auto& p : parties_json) {
    if (!p.is_string()) {
      fail_with(codes::DEAL_EVIDENCE_MALFORMED);
    }
    parties.push_back(p.get<std::string>());
  }
  // Each signature's text fields are read before anything is counted, so an incomplete entry is
  // reported as malformed and not as a deal that is not bilateral.
  std::vector<std::string> signers;
  for (const auto& s : signatures) {
    signers.push_back(text_member(s, "member_id"));
    (void)text_member(s, "public_key");
    (void)text_member(s, "signature");
  }
  std::sort(parties.begin(), parties.end());
  std::sort(signers.begin(), signers.end());
  // Both lists are sorted, so their order in the document is irrelevant: parties B, A with signers
  // A, B match. Parties A, A fail, as do signers A, A for parties A, B, since one member cannot
  // sign for both sides.
  if (signatures.size() != 2 || parties.size() != 2 || parties[0] == parties[1] || signers != parties) {
    fail_with(codes::DEAL_NOT_BILATERAL);
  }

  // The signed bytes are rebuilt from the parsed proposal with sorted keys, so key order and
  // spacing in the received document make no difference. The domain prefix must match the one used
  // at signing, or both signatures fail.
  std::string signed_bytes = std::string(SIGNING_DOMAIN) + zeledge::compact_sorted(proposal);
  for (const auto& s : signatures) {
    std::string key = hex_bytes(text_member(s, "public_key"), 32);
    std::string signature = hex_bytes(text_member(s, "signature"), 64);
    if (!platform::Ed25519::verify(key, signed_bytes, signature)) {
      fail_with(codes::DEAL_SIGNATURE_INVALID);
    }
  }

  const std::string& edge_seal = text_member(object_member(evidence, "request"), "edge_seal");
  // The commitment covers the whole envelope, signatures included, and must equal the seal in the
  // rail request. This ties the request that rail_check() later receives to this very deal.
  std::string commitment = platform::sha256_hex(zeledge::compact_sorted(envelope));
  if (commitment != edge_seal) {
    fail_with(codes::DEAL_COMMITMENT_MISMATCH);
  }

  // The member id and key must match in the same signature entry. A public key given without a
  // member id is not looked at, and a member id without a key is matched alone.
  if (member_id) {
    bool party = std::any_of(signatures.begin(), signatures.end(), [&](const Json& s) {
      return text_member(s, "member_id") == *member_id && (!public_key || text_member(s, "public_key") == *public_key);
    });
    if (!party) {
      fail_with(codes::NOT_A_PARTY_TO_THIS_DEAL);
    }
  }

  const Json& bundle = member(evidence, "bundle");
  Json summary = Json::object();
  summary["commitment"] = commitment;
  summary["deal_id"] = text_member(proposal, "deal_id");
  summary["parties"] = parties;
  // The position is informative only: a missing bundle or field gives null and fails nothing.
  summary["position"] = bundle.is_object() ? bundle.value("position", Json()) : Json();
  return summary;
}

// body must be a JSON object, which check_decision() makes sure of first. Erasing an absent field
// does nothing, so bodies with and without the evaluation fields give the same digest. Any change
// to EVALUATION_KEY_FIELDS changes what reviewers' signatures are verified against.
std::string decision_content(const Json& body) {
  Json content = body;
  for (const char* field : EVALUATION_KEY_FIELDS) {
    content.erase(field);
  }
  std::string bytes;
  try {
    bytes = zeledge::canonical_bytes(content);
  } catch (const std::exception&) {
    fail_with(codes::DECISION_CONTENT_UNENCODABLE);
  }
  return std::string(platform::as_view(platform::sha3_256(bytes)));
}

Json check_decision(const Json& bundle, std::string_view case_id, const std::map<std::string, std::string>& reviewers,
                    int k) {
  if (!bundle.is_object() || !bundle.contains("body") || !bundle["body"].is_object()) {
    fail_with(codes::INVALID_CHAMBER_RESPONSE);
  }
  const Json& body = bundle["body"];
  // The reference must match in full: case "c-7" needs "zel-chamber:case:c-7".
  auto ref = body.find("source_event_ref");
  if (ref == body.end() || !ref->is_string() ||
      ref->get_ref<const std::string&>() != std::string(CASE_REF_PREFIX) + std::string(case_id)) {
    fail_with(codes::DECISION_FOR_ANOTHER_CASE);
  }
  std::string content = decision_content(body);

  // A reviewer counts once by its key: two pinned ids holding one key are
  // one reviewer.
  std::set<std::string> counted_keys;
  std::vector<std::string> signers;
  auto proofs = bundle.find("cosign_proofs");
  if (proofs != bundle.end() && proofs->is_array()) {
    // An entry that is malformed, unknown, repeated or wrongly signed is skipped, not fatal, so
    // one bad proof cannot spoil a decision that has enough good ones.
    for (const auto& proof : *proofs) {
      if (!proof.is_object()) {
        continue;
      }
      auto kid = proof.find("signer_kid");
      auto signature = proof.find("signature");
      if (kid == proof.end() || !kid->is_string() || signature == proof.end() || !signature->is_string()) {
        continue;
      }
      auto pinned = reviewers.find(kid->get<std::string>());
      if (pinned == reviewers.end() || counted_keys.count(pinned->second) != 0) {
        continue;
      }
      const auto& hex = signature->get_ref<const std::string&>();
      if (!platform::is_lower_hex(hex, 128) ||
          !platform::Ed25519::verify(pinned->second, content, platform::from_hex(hex))) {
        continue;
      }
      // The key is recorded only after its signature verifies, so a bad proof does not block a
      // later good one under the same key.
      counted_keys.insert(pinned->second);
      signers.push_back(pinned->first);
    }
  }
  // k < 1 is tested before the casts, as a negative k would turn into a huge unsigned number. With
  // k = 2 and two pinned ids that share one key, both signing still counts as one, and the
  // decision is short.
  if (k < 1 || static_cast<std::size_t>(k) > reviewers.size() || signers.size() < static_cast<std::size_t>(k)) {
    fail_with(codes::DECISION_SIGNATURES_SHORT);
  }
  std::sort(signers.begin(), signers.end());
  Json check = Json::object();
  check["root"] = platform::to_hex(content);
  check["signers"] = signers;
  check["k"] = k;
  check["review"] = reason_after(body, "REVIEW:");
  check["rationale"] = reason_after(body, "RATIONALE:");
  return check;
}

// client must not be null, since it is used at once for the custody path. That path reads client_,
// not the moved-from parameter, and so relies on client_ being declared before custody_ in the
// class.
DisputeDesk::DisputeDesk(std::shared_ptr<HackathonClient> client, DeskConfig config, RailVerifiers verifiers)
    : client_(std::move(client)),
      config_(std::move(config)),
      verifiers_(std::move(verifiers)),
      custody_(client_->directory() + "/" + DISPUTES_DIR) {
  // Request paths begin with "/", so trailing slashes are dropped to avoid "//" where the two are
  // joined.
  while (!config_.chamber_url.empty() && config_.chamber_url.back() == '/') {
    config_.chamber_url.pop_back();
  }
}

// Only the address is required. Other settings that are missing or of the wrong type keep their
// defaults: no registry, no reviewers, k of DEFAULT_REVIEWER_K, no chamber member.
std::unique_ptr<DisputeDesk> DisputeDesk::from_client(std::shared_ptr<HackathonClient> client,
                                                      RailVerifiers verifiers) {
  if (!client) {
    return nullptr;
  }
  auto file = read_json_file(client->directory() + "/" + CHAMBER_CONFIG_FILE);
  if (!file) {
    return nullptr;
  }
  DeskConfig config;
  // No Vudarir address is built in: a file without one forms no desk. Signed
  // requests go over https, or plain http only to this machine.
  auto url = file->find("chamber_url");
  if (url == file->end() || !url->is_string()) {
    return nullptr;
  }
  auto checked = checked_base_url(url->get<std::string>());
  if (!checked) {
    return nullptr;
  }
  config.chamber_url = *checked;
  if (auto r = file->find("witness_registry"); r != file->end() && r->is_string()) {
    config.witness_registry = r->get<std::string>();
  }
  if (auto r = file->find("reviewers"); r != file->end() && r->is_object()) {
    for (const auto& [kid, key] : r->items()) {
      // A key that is not 32 bytes of hex pins nobody.
      if (key.is_string() && platform::is_lower_hex(key.get<std::string>(), 64)) {
        config.reviewers[kid] = platform::from_hex(key.get<std::string>());
      }
    }
  }
  if (auto k = file->find("k"); k != file->end() && k->is_number_integer()) {
    // Clamping keeps the value within int before the cast. Out-of-range settings are not corrected
    // to something usable: 0 or -1 still fails the k < 1 test in check_decision().
    config.k = static_cast<int>(std::clamp<std::int64_t>(k->get<std::int64_t>(), -1, 1'000'000));
  }
  if (auto m = file->find("chamber_member"); m != file->end() && m->is_string()) {
    config.chamber_member = m->get<std::string>();
  }
  return std::make_unique<DisputeDesk>(std::move(client), std::move(config), std::move(verifiers));
}

// Without a member id in the status the result is an empty string. check_deal_evidence() still
// treats that as a given member, so it matches only a signature whose member_id is empty.
std::string DisputeDesk::device_member() const {
  Json status = client_->status();
  auto it = status.find("member_id");
  return it != status.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json DisputeDesk::signed_request(std::string_view method, const std::string& path,
                                 const std::optional<Json>& document) {
  // The body is serialised once, and the same bytes are both digested for the signature and sent.
  // Serialising again in another form would break the match between them. The stamp is likewise
  // shared by the message and X-Edge-Time.
  std::string body = document ? zeledge::compact_sorted(*document) : std::string();
  std::string stamp = std::to_string(unix_now());
  std::string message = edge_signature_message(method, path, stamp, body);
  platform::http::Headers headers{{"Accept", "application/json"},
                                  {"User-Agent", std::string(HACKATHON_USER_AGENT)},
                                  {"X-Edge-Member", device_member()},
                                  {"X-Edge-Key", client_->public_key()},
                                  {"X-Edge-Time", stamp},
                                  {"X-Edge-Signature", platform::to_hex(client_->sign(message))}};
  if (document) {
    headers.emplace_back("Content-Type", "application/json");
  }
  platform::http::ClientOptions options;
  options.timeout = CHAMBER_TIMEOUT;
  options.max_response_bytes = MAX_CHAMBER_REPLY_BYTES;
  platform::http::Response response;
  try {
    // The signature covers path alone, without chamber_url, so a path prefix in the configured
    // address is not part of the signed message.
    response = platform::http::request(method, config_.chamber_url + path, body, headers, options);
  } catch (const platform::http::HttpError&) {
    fail_with(codes::CHAMBER_UNREACHABLE);
  }
  if (response.status < 200 || response.status > 299) {
    // The code may come from the reply itself, so callers can see codes that are not listed in
    // desk_codes.
    throw HackathonError(refusal_code(response.body));
  }
  Json reply;
  try {
    reply = zeledge::parse_json(response.body);
  } catch (const std::exception&) {
    // A success status with a body that does not parse counts as not having reached the Vudarir;
    // valid JSON that is not an object is an invalid response instead.
    fail_with(codes::CHAMBER_UNREACHABLE);
  }
  if (!reply.is_object()) {
    fail_with(codes::INVALID_CHAMBER_RESPONSE);
  }
  return reply;
}

// The folder is made here on demand, so it may not exist before the first record. Modes 0700 and
// 0600 leave access to the owning account only. A record of the same name is replaced.
void DisputeDesk::keep(const std::string& name, const Json& document) const {
  platform::make_dirs(custody_, 0700);
  platform::write_atomic(custody_ + "/" + name, zeledge::dumps(document, {.sort_keys = true, .indent = 2}) + "\n",
                         0600);
}

// Has three outcomes and never returns false: nullopt when the rail is not checked here, true when
// inclusion verifies, and RAIL_PROOF_FAILED otherwise. The registry is loaded on each call, so a
// replaced file counts from the next check, and one that fails to load is reported as a failed
// proof too.
std::optional<bool> DisputeDesk::rail_check(const Json& request, const Json& receipt, const Json& bundle,
                                            const std::string& lane_member) const {
  if (config_.witness_registry.empty() || !available(verifiers_)) {
    return std::nullopt;
  }
  try {
    WitnessRegistry registry = load_registry(config_.witness_registry);
    verify_inclusion(request, receipt, bundle, registry, verifiers_, lane_member);
  } catch (const std::exception&) {
    fail_with(codes::RAIL_PROOF_FAILED);
  }
  return true;
}

std::string DisputeDesk::document_folder(std::string_view deal_id) const {
  // The id becomes a folder name, so it must be checked before the path is built.
  require_plain(deal_id);
  std::string folder = custody_ + "/" + std::string(deal_id) + "/documents";
  platform::make_dirs(folder, 0700);
  return folder;
}

Json DisputeDesk::documents(std::string_view deal_id) const {
  std::string folder = document_folder(deal_id);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (!name.empty() && name.front() != '.') {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  Json out = Json::array();
  std::size_t total = 0;
  for (const auto& name : names) {
    std::string path = folder + "/" + name;
    std::error_code ec;
    // Links are never followed or sent, whatever they point at.
    if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) {
      continue;
    }
    // A further regular file beyond MAX_DOCUMENTS fails the whole call, so that no document is
    // silently left out of an answer.
    if (out.size() == MAX_DOCUMENTS) {
      fail_with(codes::DOCUMENTS_TOO_LARGE);
    }
    std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
      continue;
    }
    // total never exceeds the limit, so the subtraction cannot wrap. With 1,000,000 bytes already
    // read, 400,000 remain and a file of 400,001 fails before it is read. Raw bytes are counted;
    // the base64 text sent is about a third longer.
    if (size > MAX_DOCUMENT_BYTES - total) {
      fail_with(codes::DOCUMENTS_TOO_LARGE);
    }
    auto content = platform::read_regular_file(path, MAX_DOCUMENT_BYTES - total);
    if (!content) {
      // Replaced by a link, or grown past the limit, since it was listed.
      if (fs::is_regular_file(fs::symlink_status(path, ec))) {
        fail_with(codes::DOCUMENTS_TOO_LARGE);
      }
      continue;
    }
    // The size actually read is added, not the one listed, as the file may have changed in
    // between.
    total += content->size();
    Json doc = Json::object();
    doc["name"] = name;
    doc["media_type"] = media_type(name);
    doc["sha256"] = platform::sha256_hex(*content);
    doc["content_b64"] = platform::base64_encode(*content);
    out.push_back(std::move(doc));
  }
  return out;
}

Json DisputeDesk::evidence(std::string_view deal_id) {
  require_plain(deal_id);
  std::string name = "deal-" + std::string(deal_id) + ".evidence.json";
  // A kept copy is the edge's proof: it never depends on the coordinator.
  if (auto kept = read_json_file(custody_ + "/" + name)) {
    return *kept;
  }
  Json view = client_->deal(deal_id);
  auto found = view.find("evidence");
  if (found == view.end() || !found->is_object()) {
    fail_with(codes::DEAL_NOT_WITNESSED_YET);
  }
  const Json& evidence = *found;
  // The device's own member id and key are passed in, so evidence of a deal this device did not
  // sign is refused before it is kept.
  Json summary = check_deal_evidence(evidence, device_member(), client_->public_key());
  auto rail = rail_check(evidence.value("request", Json()), evidence.value("receipt", Json()),
                         evidence.value("bundle", Json()), DEAL_LANE_MEMBER);
  Json kept = Json::object();
  kept["evidence"] = evidence;
  kept["summary"] = summary;
  // null means the rail was not checked here, which differs from a failure: a failed proof throws
  // before this point and nothing is kept.
  kept["rail_verified_here"] = rail ? Json(*rail) : Json();
  kept["kept_at"] = unix_now();
  keep(name, kept);
  return kept;
}

Json DisputeDesk::file(std::string_view deal_id, std::string_view claim) {
  require_plain(deal_id);
  std::string text = checked_text(claim);
  // The size is taken in bytes after trimming, so a claim of spaces counts as empty. Too long a
  // claim gives the same code as none.
  if (text.empty() || text.size() > MAX_CLAIM_BYTES) {
    fail_with(codes::CLAIM_REQUIRED);
  }
  // Evidence and documents are gathered before the request, so if either fails, nothing is filed.
  Json kept = evidence(deal_id);
  Json docs = documents(deal_id);
  Json document = {{"evidence", kept["evidence"]}, {"claim", text}};
  if (!docs.empty()) {
    document["documents"] = docs;
  }
  Json answer = signed_request("POST", "/v1/disputes", document);
  bool plain = false;
  std::string name = case_file_name(answer.value("case_id", Json()), ".filed.json", plain);
  keep(name, {{"deal_id", std::string(deal_id)}, {"claim", text}, {"response", answer}});
  if (!plain) {
    // Added after keep(), so the custody record holds the response as it was received.
    answer["custody_warning"] = codes::ID_NOT_PLAIN;
  }
  return answer;
}

Json DisputeDesk::inbox() {
  Json answer = signed_request("GET", "/v1/disputes/inbox", std::nullopt);
  Json requests = Json::array();
  auto it = answer.find("requests");
  if (it != answer.end() && it->is_array()) {
    for (const auto& r : *it) {
      // Entries that are not objects are dropped, and a missing or non-array list gives an empty
      // array, so callers can read fields from each entry directly.
      if (r.is_object()) {
        requests.push_back(r);
      }
    }
  }
  return requests;
}

Json DisputeDesk::hand_in(std::string_view case_id, std::int64_t revision, std::string_view deal_id,
                          std::string_view statement) {
  require_plain(case_id);
  require_plain(deal_id);
  // Unlike a claim or a refusal reason, the statement may be empty.
  std::string text = checked_text(statement);
  Json kept = evidence(deal_id);
  Json docs = documents(deal_id);
  Json document = {{"revision", revision}, {"evidence", kept["evidence"]}, {"statement", text}};
  if (!docs.empty()) {
    document["documents"] = docs;
  }
  Json answer = signed_request("POST", "/v1/disputes/" + platform::web::percent_encode(case_id) + "/respond", document);
  // Shares its name with the record of refuse(), so the later of the two answers for a case
  // replaces the earlier one.
  keep("case-" + std::string(case_id) + ".answered.json", {{"case_id", std::string(case_id)},
                                                           {"deal_id", std::string(deal_id)},
                                                           {"answer", "HANDED_IN"},
                                                           {"response", answer}});
  return answer;
}

Json DisputeDesk::refuse(std::string_view case_id, std::int64_t revision, std::string_view reason) {
  require_plain(case_id);
  std::string text = checked_text(reason);
  // A refusal must carry a reason; text that trims to nothing is stopped before any request is
  // sent.
  if (text.empty()) {
    fail_with(codes::REFUSAL_REASON_REQUIRED);
  }
  Json answer = signed_request("POST", "/v1/disputes/" + platform::web::percent_encode(case_id) + "/respond",
                               Json{{"revision", revision}, {"refuse", text}});
  keep("case-" + std::string(case_id) + ".answered.json",
       {{"case_id", std::string(case_id)}, {"answer", "REFUSED"}, {"response", answer}});
  return answer;
}

Json DisputeDesk::case_state(std::string_view case_id) {
  require_plain(case_id);
  return signed_request("GET", "/v1/disputes/" + platform::web::percent_encode(case_id), std::nullopt);
}

Json DisputeDesk::decision(std::string_view case_id) {
  require_plain(case_id);
  // Checked before any request, since without pinned keys no signature could count.
  if (config_.reviewers.empty()) {
    fail_with(codes::NO_PINNED_REVIEWER_KEYS);
  }
  Json state = case_state(case_id);
  auto resolution = state.find("resolution");
  if (resolution == state.end() || !resolution->is_string() || resolution->get_ref<const std::string&>().empty()) {
    fail_with(codes::NO_DECISION_YET);
  }
  std::string name = resolution->get<std::string>();
  // The name comes from the reply and is not held to the plain-id rule, so it is percent-encoded
  // for the path. Custody files are named by case_id instead.
  std::string base = "/v1/resolutions/" + platform::web::percent_encode(name);
  Json bundle = signed_request("GET", base, std::nullopt);
  Json check = check_decision(bundle, case_id, config_.reviewers, config_.k);
  Json rail = signed_request("GET", base + "/rail", std::nullopt);

  std::optional<bool> verified;
  if (!config_.chamber_member.empty()) {
    // edge_seal is the digest computed here from the body, not a value from the rail reply, so the
    // receipt has to fit the content whose signatures were just checked.
    Json request = {{"request_id", rail.value("request_id", Json())},
                    {"edge_seal", check["root"]},
                    {"relation_ref", CHECKPOINT_RELATION}};
    verified =
        rail_check(request, rail.value("receipt", Json()), rail.value("warehouse", Json()), config_.chamber_member);
  }
  Json result = Json::object();
  result["case_id"] = std::string(case_id);
  result["resolution"] = name;
  // The fields root, signers, k, review and rationale are copied beside the case fields, so a new
  // field in check_decision() must not reuse a name already set here.
  for (const auto& [key, value] : check.items()) {
    result[key] = value;
  }
  result["rail_verified_here"] = verified ? Json(*verified) : Json();
  result["checked_at"] = unix_now();
  keep("case-" + std::string(case_id) + ".decision.json", {{"bundle", bundle}, {"rail", rail}, {"check", result}});
  return result;
}

Json DisputeDesk::cases() const {
  std::vector<std::string> filed, answered;
  std::error_code ec;
  // With the error code overload, a custody folder that does not exist yet gives an empty list and
  // no exception.
  for (const auto& entry : fs::directory_iterator(custody_, ec)) {
    std::string name = entry.path().filename().string();
    auto ends = [&](std::string_view suffix) {
      return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (name.rfind("case-", 0) != 0) {
      continue;
    }
    if (ends(".filed.json")) {
      filed.push_back(name);
    } else if (ends(".answered.json")) {
      answered.push_back(name);
    }
  }
  // Sorting through reverse iterators gives descending names.
  std::sort(filed.rbegin(), filed.rend());
  std::sort(answered.rbegin(), answered.rend());

  Json rows = Json::array();
  auto add = [&](const std::string& name, const char* role) {
    auto file = read_json_file(custody_ + "/" + name);
    if (!file) {
      return;
    }
    Json case_id = file->value("case_id", Json());
    // Records from file() hold the case id only inside the response, while answered records have
    // it at the top level.
    if (case_id.is_null() && file->contains("response") && (*file)["response"].is_object()) {
      case_id = (*file)["response"].value("case_id", Json());
    }
    Json decision;
    // Only a plain id can have a decision file, since decision() refuses others. Without one the
    // row's decision is null.
    if (case_id.is_string() && is_plain_id(case_id.get_ref<const std::string&>())) {
      if (auto saved = read_json_file(custody_ + "/case-" + case_id.get<std::string>() + ".decision.json")) {
        decision = *saved;
      }
    }
    rows.push_back({{"case_id", case_id},
                    {"deal_id", file->value("deal_id", Json())},
                    {"claim", file->value("claim", Json())},
                    {"role", role},
                    {"decision", decision}});
  };
  for (const auto& name : filed) {
    add(name, "filed");
  }
  // A case that was both filed and answered here gives two rows, told apart by role. Answered rows
  // have a null claim, and refusals a null deal_id as well.
  for (const auto& name : answered) {
    add(name, "answered");
  }
  return rows;
}

}  // namespace kavzeledge
