/*
 * Activates this device with a coordinator over HTTP, then creates, joins and confirms two-party
 * deals, signing with an Ed25519 seed kept in the client's directory. Every exchange goes through
 * request, which turns transport failures, error answers and malformed replies into HackathonError
 * codes. activate has to succeed before the authorised calls, since it writes the token that
 * request sends and the state from which confirm takes the member id. Key, token and state are
 * read from disk at each use, so the files are the shared state. open hands out one client per
 * directory, which lets write_mutex_ order its writes.
 */
#include "kavzeledge/hackathon.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "kavzeledge/private_store.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/url.h"
#include "zeledge/text.h"

namespace kavzeledge {

namespace fs = std::filesystem;
using zeledge::Json;
namespace codes = hackathon_codes;

namespace {

// The deal view with its evidence is the largest honest answer; anything far
// beyond is not read into memory.
constexpr std::size_t MAX_REPLY_BYTES = 8 * 1024 * 1024;
// Longest bearer token taken from a reply or a token file.
constexpr std::size_t MAX_TOKEN_BYTES = 4096;

// Marked noreturn so that value-returning functions can end a catch branch here. The caught
// exception's own text is dropped and only the code travels on.
[[noreturn]] void refuse(const char* code) {
  throw HackathonError(code);
}

std::string join_path(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / std::string(name)).string();
}

// A text that can travel in an HTTP header and survives the key store's
// trimming unchanged.
bool is_token_text(std::string_view text) {
  if (text.empty() || text.size() > MAX_TOKEN_BYTES) {
    return false;
  }
  for (unsigned char c : text) {
    // CR and LF lie below 0x21, so a token cannot end the Authorization line and begin another
    // header.
    if (c < 0x21 || c > 0x7E) {
      return false;
    }
  }
  return true;
}

std::string trimmed(std::string_view text) {
  // Tested first because the result goes into JSON, and first_chars counts on well-formed text.
  // Input of white space only comes back empty and is not refused here.
  if (!zeledge::is_utf8(text)) {
    refuse(codes::TEXT_INVALID);
  }
  return std::string(zeledge::strip_space(text));
}

// Changes only the bytes a to z, whatever the locale, so multi-byte characters stay intact: "eur"
// becomes "EUR".
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

// The first max_chars characters of well-formed UTF-8 text; a character is
// never split.
std::string first_chars(const std::string& text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character; any other byte starts one. The cut falls on
    // the start of the first character too many: "aéb" with max_chars 2 stops at index 3 and
    // returns the three bytes of "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) {
        return text.substr(0, i);
      }
      ++chars;
    }
  }
  return text;
}

std::size_t char_count(std::string_view text) {
  std::size_t chars = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) {
      ++chars;
    }
  }
  return chars;
}

// The seed in the key file, read afresh.
std::string read_seed(const std::string& seed_path) {
  std::string hex;
  try {
    hex = std::string(zeledge::strip_space(read_key(seed_path)));
  } catch (const std::exception&) {
    refuse(codes::DEVICE_KEY_UNAVAILABLE);
  }
  std::string seed;
  try {
    seed = platform::from_hex(hex);
  } catch (const std::invalid_argument&) {
    refuse(codes::DEVICE_KEY_UNAVAILABLE);
  }
  // Readable hex of the wrong length gets its own code: 64 digits decode to the 32 bytes of an
  // Ed25519 seed, while 62 decode to 31 and are refused.
  if (seed.size() != 32) {
    refuse(codes::DEVICE_KEY_INVALID);
  }
  return seed;
}

// The seed, made on first use. Racing creators: one file wins, all read it.
std::string load_or_create_seed(const std::string& seed_path) {
  if (!platform::file_exists(seed_path)) {
    try {
      create_key(seed_path, platform::to_hex(platform::random_bytes(32)));
    } catch (const std::exception&) {
      refuse(codes::DEVICE_KEY_UNAVAILABLE);
    }
  }
  // Reads the file back instead of returning the bytes just generated, so the caller gets the seed
  // that is on disk even if another creator wrote it.
  return read_seed(seed_path);
}

// The reason code of an HTTP error answer: the body's "error" when it is a
// plain code, else REQUEST_REFUSED. A peer's text reaches a page only in
// that shape.
std::string refusal_code(const std::string& body) {
  static const std::regex CODE("[A-Z0-9_]{1,64}");
  // {"error": "CODE_EXPIRED"} yields CODE_EXPIRED, while {"error": "not found"} fails the pattern.
  // A body that does not parse, such as an HTML page, ends in the empty catch and gets the general
  // code too.
  try {
    Json reply = zeledge::parse_json(body);
    if (reply.is_object()) {
      auto it = reply.find("error");
      if (it != reply.end() && it->is_string() && std::regex_match(it->get_ref<const std::string&>(), CODE)) {
        return it->get<std::string>();
      }
    }
  } catch (const std::exception&) {
  }
  return codes::REQUEST_REFUSED;
}

bool is_amount_text(const std::string& text) {
  // "12.50" and "0.01" pass; "012.50", "12.5" and "12,50" do not. The pattern admits "0.00", so
  // zero is excluded separately. The number of leading digits has no limit.
  static const std::regex AMOUNT("(0|[1-9][0-9]*)\\.[0-9]{2}");
  return std::regex_match(text, AMOUNT) && text != "0.00";
}

bool is_currency_text(const std::string& text) {
  // Tests the shape only, not whether such a currency exists.
  static const std::regex CURRENCY("[A-Z]{3}");
  return std::regex_match(text, CURRENCY);
}

// Equal size plus the presence of each name rules out extra fields, provided the listed names are
// distinct.
bool has_exactly(const Json& object, std::initializer_list<const char*> names) {
  if (!object.is_object() || object.size() != names.size()) {
    return false;
  }
  for (const char* name : names) {
    if (!object.contains(name)) {
      return false;
    }
  }
  return true;
}

// at() throws on an absent name, so has_exactly must have passed first.
bool is_text(const Json& object, const char* name) {
  return object.at(name).is_string();
}

// A proposal of exactly the coordinator's shape, for this deal and a member.
bool is_proposal_of(const Json& proposal, std::string_view deal_id, const std::string& member) {
  // Comes before every at() below, which could otherwise throw. An extra field fails as well, so
  // confirm never signs content outside the known fields.
  if (!has_exactly(proposal, {"schema", "deal_id", "parties", "terms"})) {
    return false;
  }
  if (!is_text(proposal, "schema") || proposal.at("schema").get_ref<const std::string&>() != DEAL_SCHEMA ||
      !is_text(proposal, "deal_id") || proposal.at("deal_id").get_ref<const std::string&>() != deal_id) {
    return false;
  }
  const Json& parties = proposal.at("parties");
  if (!parties.is_array() || parties.size() != 2 || !parties[0].is_string() || !parties[1].is_string()) {
    return false;
  }
  // Strict order leaves one accepted form for each pair: ["m1","m2"] passes, ["m2","m1"] and
  // ["m1","m1"] do not.
  const auto& first = parties[0].get_ref<const std::string&>();
  const auto& second = parties[1].get_ref<const std::string&>();
  // UTF-8 byte order is code-point order: sorted and distinct.
  if (!(first < second) || (first != member && second != member)) {
    return false;
  }
  const Json& terms = proposal.at("terms");
  if (!has_exactly(terms, {"description", "amount", "currency"}) || !is_text(terms, "description") ||
      !is_text(terms, "amount") || !is_text(terms, "currency")) {
    return false;
  }
  const auto& description = terms.at("description").get_ref<const std::string&>();
  // The limit counts characters, not bytes: 240 two-byte letters take 480 bytes and still pass.
  std::size_t chars = char_count(description);
  return chars >= 1 && chars <= 240 && is_amount_text(terms.at("amount").get<std::string>()) &&
         is_currency_text(terms.at("currency").get<std::string>());
}

// Maps a canonical directory to its client. The pointers are weak so that the registry does not
// keep a client alive; mutex guards the map.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<HackathonClient>> clients;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::optional<std::string> checked_base_url(std::string_view text) {
  std::string url(text);
  // HACKATHON_API_PATH starts with a slash, so trailing ones are dropped to avoid doubling it: a
  // path ending in "/base//" ends in "/base".
  while (!url.empty() && url.back() == '/') {
    url.pop_back();
  }
  auto parsed = platform::url::parse_url(url);
  // Paths are appended to this text, so after a query or a fragment they would become part of it
  // and no longer name an operation.
  if (!parsed || !parsed->authority || parsed->authority->host.empty() || parsed->authority->user || parsed->query ||
      parsed->fragment) {
    return std::nullopt;
  }
  bool tls = parsed->scheme == "https";
  // Plain http would carry the bearer token unencrypted, so it is accepted only when the traffic
  // stays on this machine.
  bool local_http = parsed->scheme == "http" && platform::url::is_loopback_host(parsed->authority->host);
  if (!tls && !local_http) {
    return std::nullopt;
  }
  return url;
}

zeledge::DeviceIdentity hackathon_identity(const std::string& directory) {
  std::string seed_path = join_path(directory, HACKATHON_SEED_FILE);
  std::string public_hex = platform::to_hex(platform::Ed25519::public_key(load_or_create_seed(seed_path)));
  zeledge::DeviceIdentity identity;
  identity.seed_path = seed_path;
  identity.public_hex = public_hex;
  // Captures the path and the public key by value, so the signer can outlive this call and any
  // client. It uses read_seed, not load_or_create_seed: with the key file gone, signing refuses
  // and no new key appears.
  identity.signer = [seed_path, public_hex](std::string_view message) {
    std::string seed = read_seed(seed_path);
    // A key file swapped under a running signer must not sign for a key
    // nobody registered.
    if (platform::to_hex(platform::Ed25519::public_key(seed)) != public_hex) {
      refuse(codes::DEVICE_KEY_INVALID);
    }
    return platform::Ed25519::sign(seed, message);
  };
  return identity;
}

// Sorted names and compact form make the digest independent of the field order and spacing of the
// reply. confirm hashes the same form, so both must change together.
std::string proposal_sha256(const Json& proposal) {
  return platform::sha256_hex(zeledge::compact_sorted(proposal));
}

bool is_deal_id(std::string_view text) {
  // The length test runs first and keeps substr(5) in range: 5 characters of prefix plus 32 digits
  // make 37. The shape admits no slash or dot, which matters because ids go into request paths and
  // record file names as they are.
  return text.size() == 37 && text.substr(0, 5) == "deal-" && platform::is_lower_hex(text.substr(5), 32);
}

std::shared_ptr<HackathonClient> HackathonClient::open(const std::string& directory, const HackathonOptions& options) {
  std::string api_url;
  // Settled before the directory is touched, so a refused address leaves nothing behind on disk.
  if (!options.base_url.empty()) {
    auto base = checked_base_url(options.base_url);
    if (!base) {
      refuse(codes::URL_REQUIRES_TLS);
    }
    api_url = *base + std::string(HACKATHON_API_PATH);
  }
  platform::make_dirs(directory, 0700);
  // Narrows the mode of a directory that already existed.
  platform::set_mode(directory, 0700);
  // Different spellings of one directory, such as "data" and "./data" or a symbolic link, must
  // give one key, or two clients could write the same files under separate mutexes.
  std::string key = fs::weakly_canonical(fs::absolute(directory)).string();

  Registry& r = registry();
  // Held until return, so two threads cannot both miss the entry and each build a client.
  std::lock_guard<std::mutex> lock(r.mutex);
  // The destructor leaves its entry in the map, so each open removes those of clients that are
  // gone. Their directories can then be opened with another address.
  for (auto it = r.clients.begin(); it != r.clients.end();) {
    it = it->second.expired() ? r.clients.erase(it) : std::next(it);
  }
  auto found = r.clients.find(key);
  if (found != r.clients.end()) {
    std::shared_ptr<HackathonClient> existing = found->second.lock();
    if (existing->api_url_ != api_url) {
      refuse(codes::CLIENT_ALREADY_OPEN);
    }
    return existing;
  }
  // The constructor is private, which std::make_shared could not reach.
  std::shared_ptr<HackathonClient> client(new HackathonClient(directory, api_url, options));
  r.clients[key] = client;
  return client;
}

// Members are initialised in declaration order, and the path members read directory_, not the
// moved-from parameter. directory_ must therefore stay declared ahead of them.
HackathonClient::HackathonClient(std::string directory, std::string api_url, HackathonOptions options)
    : directory_(std::move(directory)),
      api_url_(std::move(api_url)),
      options_(std::move(options)),
      seed_path_(join_path(directory_, HACKATHON_SEED_FILE)),
      token_path_(join_path(directory_, HACKATHON_TOKEN_FILE)),
      state_path_(join_path(directory_, HACKATHON_STATE_FILE)),
      records_(join_path(directory_, HACKATHON_RECORDS_DIR)) {}

HackathonClient::~HackathonClient() = default;

Json HackathonClient::status() const {
  Json out = Json::object();
  // Reports only that the file exists; token() may still refuse its content.
  out["activated"] = platform::file_exists(token_path_);
  std::optional<std::string> text;
  try {
    text = platform::read_file_if_exists(state_path_);
  } catch (const std::system_error&) {
    refuse(codes::STATE_INVALID);
  }
  // A missing state file is not an error. A device stopped between the two writes of activate
  // reports {"activated": true} and nothing more.
  if (!text) {
    return out;
  }
  Json state;
  try {
    state = zeledge::parse_json(*text, {.unique_names = true});
  } catch (const std::exception&) {
    refuse(codes::STATE_INVALID);
  }
  if (!state.is_object()) {
    refuse(codes::STATE_INVALID);
  }
  for (const auto& [name, value] : state.items()) {
    // Limiting the names also keeps the file from overwriting "activated" in the result. Fewer
    // than three fields are accepted.
    if ((name != "member_id" && name != "device_id" && name != "display_name") || !value.is_string()) {
      refuse(codes::STATE_INVALID);
    }
    out[name] = value;
  }
  return out;
}

bool HackathonClient::has_device_key() const {
  return platform::file_exists(seed_path_);
}

std::string HackathonClient::public_key() {
  return platform::to_hex(platform::Ed25519::public_key(load_or_create_seed(seed_path_)));
}

std::string HackathonClient::sign(std::string_view message) {
  // Makes a key when there is none, unlike the signer from identity(), which holds to the public
  // key it was created with.
  return platform::Ed25519::sign(load_or_create_seed(seed_path_), message);
}

zeledge::DeviceIdentity HackathonClient::identity() const {
  return hackathon_identity(directory_);
}

// A missing, unreadable or malformed token file gives the same code, as activate writes a new one
// in each case.
std::string HackathonClient::token() const {
  std::string token;
  try {
    token = std::string(zeledge::strip_space(read_key(token_path_)));
  } catch (const std::exception&) {
    refuse(codes::ACTIVATION_REQUIRED);
  }
  if (!is_token_text(token)) {
    refuse(codes::ACTIVATION_REQUIRED);
  }
  return token;
}

std::optional<std::string> HackathonClient::member_id() const {
  Json state = status();
  auto it = state.find("member_id");
  // get_ref needs no type check because status() has refused every field that is not a text. An
  // empty id counts as none.
  if (it == state.end() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

Json HackathonClient::request(std::string_view method, const std::string& path, const std::optional<Json>& document,
                              bool authorised) {
  platform::http::Headers headers{{"Accept", "application/json"}, {"User-Agent", std::string(HACKATHON_USER_AGENT)}};
  std::string body;
  if (document) {
    body = zeledge::compact_sorted(*document);
    headers.emplace_back("Content-Type", "application/json");
  }
  if (authorised) {
    // Read before the address is checked, so a device with neither token nor coordinator reports
    // ACTIVATION_REQUIRED, not NOT_CONFIGURED.
    headers.emplace_back("Authorization", "Bearer " + token());
  }
  if (api_url_.empty()) {
    refuse(codes::NOT_CONFIGURED);
  }
  platform::http::ClientOptions client;
  client.timeout = options_.timeout;
  client.ca_file = options_.ca_file;
  client.max_response_bytes = MAX_REPLY_BYTES;
  platform::http::Response response;
  try {
    response = platform::http::request(method, api_url_ + path, body, headers, client);
  } catch (const platform::http::HttpError&) {
    refuse(codes::SERVICE_UNREACHABLE);
  }
  // A redirect status that arrives here counts as a refusal too.
  if (response.status < 200 || response.status > 299) {
    throw HackathonError(refusal_code(response.body));
  }
  Json reply;
  try {
    // A success status with a body that does not parse counts as the service not being reached;
    // parsed JSON that is no object, such as a list, is INVALID_SERVICE_RESPONSE.
    reply = zeledge::parse_json(response.body, {.unique_names = true});
  } catch (const std::exception&) {
    refuse(codes::SERVICE_UNREACHABLE);
  }
  if (!reply.is_object()) {
    refuse(codes::INVALID_SERVICE_RESPONSE);
  }
  return reply;
}

Json HackathonClient::activate(std::string_view code, std::string_view device_name) {
  // public_key() may create the seed before anything is sent. It stays when the request fails, so
  // the next attempt offers the same key.
  Json document = {{"code", trimmed(code)},
                   {"device_name", first_chars(trimmed(device_name), DEVICE_NAME_MAX_CHARS)},
                   {"public_key", public_key()}};
  Json reply = request("POST", "/activate", document, false);

  auto token = reply.find("token");
  if (token == reply.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    refuse(codes::ACTIVATION_TOKEN_MISSING);
  }
  if (!is_token_text(token->get_ref<const std::string&>())) {
    refuse(codes::INVALID_SERVICE_RESPONSE);
  }
  // All three or none stored: the wallet's readers (the company boundary)
  // accept a state of exactly these three texts.
  Json state = Json::object();
  for (const char* name : {"member_id", "device_id", "display_name"}) {
    auto it = reply.find(name);
    if (it == reply.end() || !it->is_string()) {
      refuse(codes::INVALID_SERVICE_RESPONSE);
    }
    state[name] = *it;
  }

  // Taken only once the reply is checked, so no other writer waits on the network.
  std::lock_guard<std::mutex> lock(write_mutex_);
  // The token first: a device killed before its state is activated with an
  // empty state, and activating again with the same code and key restores it.
  write_key(token_path_, token->get<std::string>());
  platform::write_atomic(state_path_, zeledge::dumps(state, {.indent = 2}) + "\n", 0600);
  return state;
}

Json HackathonClient::create_offer(std::string_view description, std::string_view amount, std::string_view currency) {
  // The amount's format is not tested here: "12.5" is sent as it is, and this client applies its
  // own pattern only when confirming.
  Json document = {
      {"description", trimmed(description)}, {"amount", trimmed(amount)}, {"currency", ascii_upper(trimmed(currency))}};
  return request("POST", "/offers", document);
}

Json HackathonClient::join_offer(std::string_view join_code) {
  return request("POST", "/offers/join", Json{{"join_code", ascii_upper(trimmed(join_code))}});
}

Json HackathonClient::deals() {
  Json reply = request("GET", "/deals", std::nullopt);
  auto it = reply.find("deals");
  // A missing or malformed list looks the same to the caller as having no deals.
  return it != reply.end() && it->is_array() ? *it : Json::array();
}

Json HackathonClient::deal(std::string_view deal_id) {
  if (!is_deal_id(deal_id)) {
    refuse(codes::DEAL_ID_INVALID);
  }
  return request("GET", "/deals/" + std::string(deal_id), std::nullopt);
}

// Nothing is signed until the freshly fetched proposal has matched the owner's digest and then
// passed the shape check.
Json HackathonClient::confirm(std::string_view deal_id, std::string_view expected_proposal_sha256) {
  if (!is_deal_id(deal_id)) {
    refuse(codes::DEAL_ID_INVALID);
  }
  if (!platform::is_lower_hex(expected_proposal_sha256, 64)) {
    refuse(codes::PROPOSAL_CHANGED);
  }
  token();  // unactivated: nothing is sent
  std::optional<std::string> member = member_id();
  if (!member) {
    refuse(codes::ACTIVATION_REQUIRED);
  }
  const std::string path = "/deals/" + std::string(deal_id);

  Json view = request("GET", path, std::nullopt);
  auto proposal = view.find("proposal");
  if (proposal == view.end() || !proposal->is_object()) {
    refuse(codes::PROPOSAL_MISSING);
  }
  // One serialisation is hashed, compared and signed, so the signature covers exactly the bytes
  // whose digest matched.
  const std::string bytes = zeledge::compact_sorted(*proposal);
  const std::string digest = platform::sha256_hex(bytes);
  if (!platform::constant_time_equal(digest, expected_proposal_sha256)) {
    refuse(codes::PROPOSAL_CHANGED);
  }
  // Follows the digest test, so PROPOSAL_INVALID means the very proposal the caller named is
  // unfit, while one that changed reports PROPOSAL_CHANGED whatever its shape.
  if (!is_proposal_of(*proposal, deal_id, *member)) {
    refuse(codes::PROPOSAL_INVALID);
  }
  // This key also signs other services' requests; the prefix keeps a deal signature from standing
  // for one of those.
  std::string message = std::string(SIGNING_DOMAIN) + bytes;
  std::string signature = platform::to_hex(sign(message));

  // The signature leaves the device here. A refusal or a failed write further down does not take
  // it back.
  Json reply = request("POST", path + "/confirm", Json{{"proposal_sha256", digest}, {"signature", signature}});
  auto deal = reply.find("deal");
  // Such a reply is returned without a record being saved.
  if (deal == reply.end() || !deal->is_object() || !deal->contains("deal_id")) {
    return reply;
  }
  const Json& id = deal->at("deal_id");
  // The record's file name is the deal asked about, never a name the peer
  // chose.
  if (!id.is_string() || id.get_ref<const std::string&>() != deal_id) {
    refuse(codes::INVALID_SERVICE_RESPONSE);
  }
  std::lock_guard<std::mutex> lock(write_mutex_);
  platform::make_dirs(records_, 0700);
  // Confirming the same deal again replaces its earlier record.
  platform::write_atomic(join_path(records_, std::string(deal_id) + ".json"),
                         zeledge::dumps(reply, {.indent = 2}) + "\n", 0600);
  return reply;
}

}  // namespace kavzeledge
