/*
 * Polls a remote door for intents waiting on this connector, votes on those that match a
 * configured proposal, and follows each accepted vote until its handshake, and any settlement, is
 * handed on. A sweep loads the state files, votes, then looks up the open transactions; run
 * repeats sweeps with a jittered pause between them. State lives in append-only JSON-lines files
 * where the last row for a key wins, so progress is recorded by adding rows and survives a
 * restart. Digests computed from the local proposal, not from what the door sends, decide whether
 * a task may be signed.
 */
#include "zeledge/market_worker.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <system_error>
#include <utility>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/json_lines.h"
#include "platform/url.h"
#include "platform/utc_time.h"
#include "zeledge/canonical.h"
#include "zeledge/members.h"
#include "zeledge/text.h"
#include "zeledge/vortan_ingress.h"

namespace zeledge {
namespace market {
namespace {

// The detail is joined straight onto the code with no separator added here.
[[noreturn]] void refuse(std::string_view code, std::string_view detail = "") {
  throw MarketWorkerError(std::string(code) + std::string(detail));
}

// Equal size plus presence of each name proves there are no extra members, provided the names
// passed in are distinct.
bool has_exactly(const Json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object() || value.size() != names.size()) {
    return false;
  }
  return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return value.contains(n); });
}

// A whole number (never a boolean or a real) of at least min.
bool whole_at_least(const Json& value, std::int64_t min) {
  // Unsigned values are compared as unsigned, since reading one above INT64_MAX as a signed number
  // would turn it negative. The min <= 0 test comes first because casting a negative min would
  // give a huge bound.
  if (value.is_number_unsigned()) {
    return min <= 0 || value.get<std::uint64_t>() >= static_cast<std::uint64_t>(min);
  }
  return value.is_number_integer() && !is_big_integer(value) && value.get<std::int64_t>() >= min;
}

// Expects a value that has passed whole_at_least. Unsigned values beyond the signed range are held
// at the top of it: 2^63 becomes 2^63 - 1 rather than a negative number.
std::int64_t whole_value(const Json& value) {
  if (value.is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX));
  }
  return value.get<std::int64_t>();
}

// Works on its own copy, so a proposal keeps the party order of the config while the hashed forms
// come out the same for ["b", "a"] and ["a", "b"].
std::vector<std::string> ascending(std::vector<std::string> parties) {
  std::sort(parties.begin(), parties.end());
  return parties;
}

// Turns one config row into a Proposal or throws with the code of the first check that fails. seen
// holds the rows accepted before this one and serves to detect a repeated offer_ref.
Proposal read_proposal(const Json& row, const std::string& member_id, const std::vector<Proposal>& seen) {
  // The exact field set has to be settled first: row is const, and indexing a const object by a
  // missing name is undefined.
  if (!has_exactly(row, {"terms", "parties", "decision", "offer_ref", "process_version"})) {
    refuse(codes::PROPOSAL_FIELD_SET_INVALID);
  }
  const Json& parties = row["parties"];
  // The size test precedes the indexing, so parties[0] and parties[1] exist when they are
  // compared. A member cannot be its own counterparty.
  if (!parties.is_array() || parties.size() != 2 || parties[0] == parties[1] || !parties[0].is_string() ||
      !parties[1].is_string()) {
    refuse(codes::PROPOSAL_PARTIES_INVALID);
  }
  if (!row["offer_ref"].is_string() || !row["process_version"].is_string() || !row["decision"].is_string()) {
    refuse(codes::PROPOSAL_INVALID_OR_DUPLICATE);
  }
  Proposal p;
  p.offer_ref = row["offer_ref"].get<std::string>();
  p.process_version = row["process_version"].get<std::string>();
  p.parties = {parties[0].get<std::string>(), parties[1].get<std::string>()};
  p.decision = row["decision"].get<std::string>();
  p.terms = std::make_shared<const Json>(row["terms"]);
  // offer_ref must be unique because MarketConfig::proposal returns the first match, which would
  // leave a second row with the same reference out of reach. The member running this worker must
  // also be one of the two parties.
  bool duplicate = std::any_of(seen.begin(), seen.end(), [&](const Proposal& o) { return o.offer_ref == p.offer_ref; });
  if (duplicate || (p.decision != "YES" && p.decision != "NO") ||
      std::find(p.parties.begin(), p.parties.end(), member_id) == p.parties.end()) {
    refuse(codes::PROPOSAL_INVALID_OR_DUPLICATE);
  }
  // A trial encoding whose bytes are thrown away. Terms that cannot be encoded are refused while
  // the config loads instead of failing later in digest(), in the middle of a vote.
  try {
    canonical_bytes(p.body());
  } catch (const Error&) {
    refuse(codes::PROPOSAL_TERMS_NOT_CANONICAL);
  }
  return p;
}

// The compact form keeps a row on a single line, which a JSON-lines file depends on.
std::string row_text(const Json& row) {
  return compact_sorted(row);
}

// Returns a pointer into object, valid while that object lives unchanged, or null when object is
// no object or the member is absent or not text. An empty string gives a non-null pointer, so
// callers that need content test for that too.
const std::string* text_member(const Json& object, std::string_view name) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    return nullptr;
  }
  return &it->get_ref<const std::string&>();
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Draws 0..bound inclusive, uniformly, from the secure random source.
std::uint64_t secure_uniform(std::uint64_t bound) {
  if (bound == 0) {
    return 0;
  }
  // bound must stay below UINT64_MAX so that span does not wrap to 0. The largest bound run can
  // pass is one year in milliseconds, 31,536,000,000.
  const std::uint64_t span = bound + 1;
  // limit is a multiple of span, and draws at or above it are thrown away, since a plain remainder
  // would favour small results. On a one-byte scale with span 10, limit would be 255 - 5 = 250:
  // draws 250 to 255 are repeated, and each remainder 0 to 9 comes from exactly 25 values.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % span);
  for (;;) {
    std::string bytes = platform::random_bytes(8);
    std::uint64_t v = 0;
    // Reading the bytes as unsigned char keeps values of 128 and above from being sign-extended
    // over the bits already gathered.
    for (unsigned char b : bytes) {
      v = (v << 8) | b;
    }
    if (v < limit) {
      return v % span;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- proposal

Json Proposal::body() const {
  // The content both parties must agree on. The decision is left out, so a YES and a NO on one
  // offer share the same digest and transaction id. Missing terms are written as an empty object.
  Json body = Json::object();
  body["schema"] = CONSENT_SCHEMA;
  body["handshake_ref"] = offer_ref;
  body["process_version"] = process_version;
  body["parties"] = ascending(parties);
  body["terms"] = terms ? *terms : Json::object();
  return body;
}

// Covers the whole body, not just the terms; vote compares it with the task's terms_hash.
std::string Proposal::digest() const {
  return platform::sha256_hex(canonical_bytes(body()));
}

// The process version and terms enter through the digest, so a change to either gives a new
// transaction id. TXN_DOMAIN goes into the hash along with the encoded bytes.
std::string Proposal::txn_id() const {
  Json bound = Json::object();
  bound["handshake_ref"] = offer_ref;
  bound["terms_hash"] = digest();
  bound["parties"] = ascending(parties);
  return platform::sha256_hex(TXN_DOMAIN, canonical_bytes(bound));
}

// The pointer leads into proposals and stops being valid if that vector is changed. Null means no
// proposal is configured for the offer.
const Proposal* MarketConfig::proposal(std::string_view offer_ref) const {
  for (const Proposal& p : proposals) {
    if (p.offer_ref == offer_ref) {
      return &p;
    }
  }
  return nullptr;
}

// Either returns a complete config or throws; a single bad proposal row refuses the whole file.
MarketConfig load_config(const std::string& path) {
  Json doc;
  try {
    doc = parse_json(platform::read_file(path));
  } catch (const std::exception& e) {
    refuse(codes::CONFIG_UNREADABLE, e.what());
  }
  // The field-set test runs first because doc is not const: indexing a missing name would quietly
  // insert a null member instead of failing.
  if (!has_exactly(doc, {"schema_v", "member_id", "connector_id", "door_url", "token_file", "poll_seconds",
                         "jitter_seconds", "proposals"}) ||
      doc["schema_v"] != CONFIG_SCHEMA || !doc["member_id"].is_string() || !doc["connector_id"].is_string() ||
      !doc["door_url"].is_string() || !doc["token_file"].is_string() || !doc["proposals"].is_array()) {
    refuse(codes::CONFIG_FIELD_SET_INVALID);
  }
  // A poll of 0 is refused because it could let run loop without a pause; a jitter of 0 is allowed
  // and means a fixed interval.
  if (!whole_at_least(doc["poll_seconds"], 1) || !whole_at_least(doc["jitter_seconds"], 0)) {
    refuse(codes::POLL_INTERVAL_INVALID);
  }
  MarketConfig c;
  c.member_id = doc["member_id"].get<std::string>();
  c.connector_id = doc["connector_id"].get<std::string>();
  c.door_url = doc["door_url"].get<std::string>();
  while (!c.door_url.empty() && c.door_url.back() == '/') {
    c.door_url.pop_back();
  }
  c.token_file = doc["token_file"].get<std::string>();
  c.poll_seconds = whole_value(doc["poll_seconds"]);
  c.jitter_seconds = whole_value(doc["jitter_seconds"]);
  // The list built so far is passed in as seen, so a duplicate is caught at the later of the two
  // rows.
  for (const Json& row : doc["proposals"]) {
    c.proposals.push_back(read_proposal(row, c.member_id, c.proposals));
  }
  return c;
}

// An id that already begins with the member prefix is returned as it is. A bare id must have 1 to
// 63 characters, begin with a lower-case letter or digit, and go on with those or '.', '_' and
// '-': "a-1" gets the prefix, "-a" and "A1" are refused.
std::string grammar_member_id(std::string_view id) {
  if (id.substr(0, members::MEMBER_PREFIX.size()) == members::MEMBER_PREFIX) {
    return std::string(id);
  }
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty test has to come first, as id[0] and begin() + 1 need at least one character.
  bool ok = !id.empty() && id.size() <= 63 && lower_digit(id[0]) && std::all_of(id.begin() + 1, id.end(), [&](char c) {
    return lower_digit(c) || c == '.' || c == '_' || c == '-';
  });
  if (!ok) {
    refuse(codes::PARTICIPANT_ID_CANNOT_ENTER_EDGE_GRAMMAR);
  }
  return std::string(members::MEMBER_PREFIX) + std::string(id);
}

// Escapes byte by byte, so an id cannot add path levels or a query: "a/b" becomes "a%2Fb", and a
// two-byte UTF-8 character becomes two escapes such as "%C3%A9".
std::string path_segment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Rounds down to whole seconds, so 12:00:00.999 is stamped as 12:00:00. One such stamp serves a
// whole sweep started by run.
std::string sweep_time_now() {
  auto now = std::chrono::floor<std::chrono::seconds>(platform::utc_now());
  return platform::format_utc(now);
}

// ---------------------------------------------------------------- wire

HttpWire::HttpWire(std::string base_url, std::string token, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), token_(std::move(token)), timeout_(timeout) {
  while (!base_url_.empty() && base_url_.back() == '/') {
    base_url_.pop_back();
  }
  auto url = platform::url::parse_url(base_url_);
  // Each request carries the bearer token, so plain http is accepted for a loopback host alone.
  // Checking here means a wire with an unsuitable URL never comes into being and call need not
  // look again.
  bool ok =
      url && url->authority &&
      (url->scheme == "https" || (url->scheme == "http" && platform::url::is_loopback_host(url->authority->host)));
  if (!ok) {
    refuse(codes::BEARER_URL_REQUIRES_TLS);
  }
}

// Failure to encode the body or to complete the request is not thrown but returned as a default
// answer, which callers tell apart by its status. A null body pointer sends an empty body.
WireAnswer HttpWire::call(std::string_view method, const std::string& path, const Json* body) const {
  WireAnswer answer;
  platform::http::Response response;
  try {
    std::string bytes = body ? canonical_bytes(*body) : std::string();
    platform::http::ClientOptions options;
    options.timeout = timeout_;
    response =
        platform::http::request(method, base_url_ + path, bytes,
                                {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}}, options);
  } catch (const std::exception&) {
    return answer;
  }
  // The status is kept even when the body is not JSON; body is then null, so callers must test it
  // before use.
  answer.status = response.status;
  try {
    answer.body = std::make_shared<const Json>(parse_json(response.body));
  } catch (const std::exception&) {
    answer.body = nullptr;
  }
  return answer;
}

// The vortan flag chooses between two sets of error codes; the checks themselves are the same.
std::string read_token_file(const std::string& path, bool vortan) {
  platform::GuardedRead read;
  try {
    read = platform::read_file_unless_mode(path, 077);
  } catch (const std::exception& e) {
    refuse(vortan ? codes::VORTAN_TOKEN_FILE_UNREADABLE : codes::TOKEN_FILE_UNREADABLE, e.what());
  }
  // 077 picks out the group and other permission bits: 0640 & 077 is 040 and is refused, while
  // 0600 and 0400 give 0 and pass. Absent content is refused the same way.
  if ((read.mode & 077) != 0 || !read.content) {
    refuse(vortan ? codes::VORTAN_TOKEN_FILE_NOT_0600 : codes::TOKEN_FILE_NOT_0600);
  }
  // Testing after the strip means a token that is blank is refused here, rather than sent as a
  // header with nothing after "Bearer".
  std::string token(strip_space(*read.content));
  if (token.empty()) {
    refuse(vortan ? codes::VORTAN_TOKEN_EMPTY : codes::TOKEN_EMPTY);
  }
  return token;
}

// ---------------------------------------------------------------- stop

void StopSignal::set() {
  {
    // The flag changes under the mutex so that a waiter which has just found it false, but is not
    // yet asleep, cannot miss the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::is_set() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

// True means stop was set, at once if it was set beforehand; false means the full timeout passed.
// The predicate absorbs spurious wake-ups.
bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return set_; });
}

// ---------------------------------------------------------------- settlement

VortanSettlementSink::VortanSettlementSink(std::string base_url, const std::string& token_file,
                                           std::chrono::milliseconds timeout)
    : wire_(std::move(base_url), read_token_file(token_file, true), timeout) {}

// Posts the document, checks that the reply names the same transaction and commitment, then
// fetches the stored record and compares it with that reply. Returning normally means both checks
// held; anything else throws, including a document without handshake.ref.
void VortanSettlementSink::operator()(const Json& document) const {
  const Json& ref = document.at("handshake").at("ref");
  const std::string txn_id = ref.is_string() ? ref.get<std::string>() : std::string();
  // Hashes the same canonical encoding that HttpWire::call sends as the request body, so the
  // commitment covers the bytes posted.
  const std::string commitment = platform::sha256_hex(canonical_bytes(document));

  WireAnswer posted = wire_.call("POST", "/settlements/zeledgex", &document);
  const Json* post = posted.body.get();
  // A missing member reads as null, which differs from the expected text, so absence counts as a
  // mismatch.
  if ((posted.status != 200 && posted.status != 201) || !post || !post->is_object() ||
      post->value("txn_id", Json()) != txn_id || post->value("commitment_hex", Json()) != commitment) {
    refuse(codes::VORTAN_SETTLEMENT_REFUSED_OR_MISMATCH);
  }
  // The id goes into the next path unescaped, hence the strict hex test. It also stops a ref that
  // was not text, for which txn_id was left empty.
  if (!platform::is_lower_hex(txn_id, 64)) {
    refuse(codes::VORTAN_SETTLEMENT_READBACK_MISMATCH);
  }
  WireAnswer read = wire_.call("GET", "/settlements/" + txn_id);
  if (read.status != 200 || !read.body || !read.body->is_object()) {
    refuse(codes::VORTAN_SETTLEMENT_READBACK_MISMATCH);
  }
  // Presence is tested on both sides before the comparison, so a member missing from both replies
  // does not pass as equal.
  for (const char* name : {"txn_id", "settlement", "outcome_recorded", "reason", "commitment_hex"}) {
    if (!read.body->contains(name) || !post->contains(name) || (*read.body)[name] != (*post)[name]) {
      refuse(codes::VORTAN_SETTLEMENT_READBACK_MISMATCH);
    }
  }
}

// ---------------------------------------------------------------- worker

// The three state files and what the worker has read of them. The files
// are the state: what is kept here is only how far each file was read and
// the last state it gave per transaction and per intent, so a sweep reads
// just the lines added since (all of them again when a file shrank). A torn
// last line is not read until it is whole or cut off. Writers are opened on
// first use and cut off a torn last line then.
struct MarketWorker::Files {
  std::string receipts_path, pending_path, inbox_path;
  std::unique_ptr<platform::JsonLinesWriter> receipts, pending, inbox;

  // Last inbox state per intent, usable when the inbox could be read.
  bool inbox_readable = false;
  std::map<std::string, std::string> inbox_known;
  // Byte position just after the last whole line taken in.
  std::int64_t inbox_offset = 0;
  // Last pending row per transaction, and the transactions in file order.
  std::map<std::string, Json> pending_rows;
  // A key is added when its first row is seen and not again on later rows, so each transaction
  // appears once. The map alone would give key order.
  std::vector<std::string> pending_order;
  std::int64_t pending_offset = 0;

  // The writer is taken by reference so the one opened here is kept for later calls. If opening
  // throws, it stays null and the next append tries again.
  void append(std::unique_ptr<platform::JsonLinesWriter>& writer, const std::string& path, const Json& row) {
    if (!writer) {
      writer = std::make_unique<platform::JsonLinesWriter>(path, 0600);
    }
    writer->append(row_text(row));
  }

  // Calls each with the whole lines of path from offset on and moves offset
  // past them. False when the file shrank below offset (nothing is read).
  static bool read_from(const std::string& path, std::int64_t& offset,
                        const std::function<void(const std::string&)>& each) {
    // A missing file is fine while nothing has been read from it; once offset has moved, its
    // absence is treated like a shrunken file.
    if (!platform::entry_exists(path)) {
      return offset == 0;
    }
    if (platform::file_size(path) < offset) {
      return false;
    }
    platform::LineReader reader(path, offset);
    std::string line;
    bool terminated = false;
    // An unterminated line ends the loop without moving offset, so it is read from its beginning
    // next time.
    while (reader.next(line, &terminated) && terminated) {
      each(line);
      // Moved after the callback, so a line whose handling throws is not counted as read.
      offset = reader.offset();
    }
    return true;
  }

  static std::optional<Json> row_of(const std::string& line) {
    try {
      return parse_json(line);
    } catch (const JsonParseError&) {
      return std::nullopt;
    }
  }

  void load_inbox() {
    inbox_readable = false;
    // Later lines overwrite earlier ones, leaving the last state per intent. A row without a text
    // state counts as AWAITING_OWNER.
    auto apply = [&](const std::string& line) {
      std::optional<Json> row = row_of(line);
      const std::string* intent = row ? text_member(*row, "intent_id") : nullptr;
      if (!intent) {
        return;
      }
      const std::string* s = text_member(*row, "state");
      inbox_known[*intent] = s ? *s : std::string(AWAITING_OWNER);
    };
    try {
      if (!read_from(inbox_path, inbox_offset, apply)) {
        // What was learned from the longer file may no longer be in it, so it is forgotten before
        // reading from the start.
        inbox_known.clear();
        inbox_offset = 0;
        read_from(inbox_path, inbox_offset, apply);
      }
      inbox_readable = true;
    } catch (const std::exception&) {
      // The inbox is enrichment: unreadable means no notes this sweep, and
      // the next sweep reads it afresh.
      inbox_known.clear();
      inbox_offset = 0;
    }
  }

  // Torn or foreign lines are skipped; the last well-formed row counts.
  void load_pending() {
    auto apply = [&](const std::string& line) {
      std::optional<Json> row = row_of(line);
      const std::string* txn = row ? text_member(*row, "txn_id") : nullptr;
      if (!txn) {
        return;
      }
      // Copied because txn points into the row that the next statement moves from.
      const std::string key = *txn;
      if (pending_rows.insert_or_assign(key, std::move(*row)).second) {
        pending_order.push_back(key);
      }
    };
    try {
      if (!read_from(pending_path, pending_offset, apply)) {
        reset_pending();
        read_from(pending_path, pending_offset, apply);
      }
    } catch (...) {
      // Unlike the inbox, pending rows are essential, so the error is passed on. Forgetting the
      // partial result first makes the next load start from the beginning of the file.
      reset_pending();
      throw;
    }
  }

  void reset_pending() {
    pending_rows.clear();
    pending_order.clear();
    pending_offset = 0;
  }

  void add_pending(const Json& row) {
    // The file is written before the memory, so a failed append leaves no progress that a restart
    // would lose. offset does not move here: the next load reads the row again and, rows being
    // applied in order, ends at the same state.
    append(pending, pending_path, row);
    const std::string txn = row["txn_id"].get<std::string>();
    if (pending_rows.insert_or_assign(txn, row).second) {
      pending_order.push_back(txn);
    }
  }
};

MarketWorker::MarketWorker(MarketConfig config, DeviceIdentity identity, HandshakeCallback on_handshake,
                           std::string state_dir, Wire wire, SettlementCallback on_settlement)
    : config_(std::move(config)),
      identity_(std::move(identity)),
      on_handshake_(std::move(on_handshake)),
      state_dir_(std::move(state_dir)),
      wire_(std::move(wire)),
      on_settlement_(std::move(on_settlement)),
      files_(std::make_unique<Files>()) {
  // A wire passed by the caller is used as given, and the token file is then not read.
  if (!wire_) {
    auto http = std::make_shared<HttpWire>(config_.door_url, read_token_file(config_.token_file));
    // The lambda shares ownership of the HttpWire, so it lives as long as any copy of the
    // callable.
    wire_ = [http](std::string_view method, const std::string& path, const Json* body) {
      return http->call(method, path, body);
    };
  }
  platform::make_dirs(state_dir_, 0700);
  files_->receipts_path = state_dir_ + "/" + std::string(RECEIPTS_FILE);
  files_->pending_path = state_dir_ + "/" + std::string(PENDING_FILE);
  files_->inbox_path = state_dir_ + "/" + std::string(OWNER_INBOX_FILE);
}

// Defined here because destroying the unique_ptr needs the full definition of Files.
MarketWorker::~MarketWorker() = default;

// The first text entry in connectors that is not this worker's own: with own id "c1", ["c1", "c2"]
// gives "c2". Empty when there is none.
std::string MarketWorker::counterparty_of(const Json& task) const {
  if (task.is_object()) {
    auto it = task.find("connectors");
    if (it != task.end() && it->is_array()) {
      for (const Json& c : *it) {
        if (c.is_string() && c.get_ref<const std::string&>() != config_.connector_id) {
          return c.get<std::string>();
        }
      }
    }
  }
  return "";
}

void MarketWorker::note(const Json& task, const std::string& offer_ref, std::string_view state, const std::string& at) {
  const std::string* intent = text_member(task, "intent_id");
  if (!intent || intent->empty() || !files_->inbox_readable) {
    return;
  }
  auto& known = files_->inbox_known;
  auto it = known.find(*intent);
  // The door lists a waiting intent again on later sweeps, so a row is added just when the state
  // differs from the last one known.
  if (it != known.end() && it->second == state) {
    return;
  }
  Json row = {{"intent_id", *intent},
              {"offer_ref", offer_ref},
              {"counterparty", counterparty_of(task)},
              {"created_at", at},
              {"state", state}};
  try {
    files_->append(files_->inbox, files_->inbox_path, row);
    // Updated after the append, so a note that failed to reach the file is tried again when the
    // same state next comes up.
    known[*intent] = std::string(state);
  } catch (const std::exception&) {
    // Enrichment only: a failed note never stops voting.
  }
}

// Signs and sends one vote, then records the outcome. Pending rows must have been loaded first, as
// they decide whether the transaction is new. Errors from signing or from writing state are thrown
// to sweep.
Json MarketWorker::vote(const Json& task, const Proposal& proposal, const std::string& at) {
  const std::string digest = proposal.digest();
  const std::string* intent = text_member(task, "intent_id");
  // The contains tests come before the lookups because task is const and a missing name must not
  // be indexed. The task has to agree with the proposal on offer, digest and process version, and
  // list this connector.
  bool matches = task.is_object() && intent && !intent->empty() && task.contains("offer_ref") &&
                 task.contains("connectors") && task.contains("terms_hash") && task.contains("process_version") &&
                 task["connectors"].is_array() &&
                 std::find(task["connectors"].begin(), task["connectors"].end(), Json(config_.connector_id)) !=
                     task["connectors"].end() &&
                 task["offer_ref"] == proposal.offer_ref && task["terms_hash"] == digest &&
                 task["process_version"] == proposal.process_version;
  if (!matches) {
    note(task, proposal.offer_ref, AWAITING_OWNER, at);
    // Nothing is signed, sent or written to the receipts file; the refusal appears just in the
    // list sweep returns.
    return {{"state", REFUSED_LOCAL}, {"intent_id", task.is_object() ? task.value("intent_id", Json()) : Json()}};
  }

  const std::string txn_id = proposal.txn_id();
  Json unsigned_vote = {{"schema", CONSENT_SCHEMA},
                        {"handshake_ref", proposal.offer_ref},
                        {"party_id", config_.member_id},
                        {"decision", proposal.decision},
                        {"proposal_digest", digest},
                        {"process_version", proposal.process_version},
                        {"at", at}};
  // One encoding feeds both vote_digest and the signature, so the two cannot cover different
  // content. decision and at are repeated in the request body with the same values.
  const std::string bytes = canonical_bytes(unsigned_vote);
  Json body = {{"intent_id", *intent},
               {"connector_id", config_.connector_id},
               {"decision", proposal.decision},
               {"vote_digest", platform::sha256_hex(VOTE_DOMAIN, bytes)},
               {"at", at},
               {"signature", platform::to_hex(identity_.signer(bytes))},
               {"signature_suite", SIGNATURE_SUITE},
               {"txn_id", txn_id}};

  WireAnswer answer = wire_("POST", "/intents/" + path_segment(*intent) + "/votes", &body);
  long status = answer.status;
  if (status == 202 && answer.body && answer.body->is_object() && answer.body->contains("book")) {
    // The door held the request; its book says what became of it.
    const Json& book = (*answer.body)["book"];
    // A book without a whole-number status_code gives 0, which counts as undelivered. A held
    // request whose book says 201 is treated as recorded.
    auto code = book.is_object() ? book.find("status_code") : book.end();
    status = (book.is_object() && code != book.end() && code->is_number_integer()) ? code->get<long>() : 0;
  }
  std::string_view state = status == 201   ? RECORDED
                           : status == 200 ? DUPLICATE
                           : status == 0   ? UNDELIVERED
                                           : REFUSED_REMOTE;
  Json receipt = {{"state", state}, {"intent_id", *intent}, {"txn_id", txn_id}, {"http_status", status}};
  files_->append(files_->receipts, files_->receipts_path, receipt);
  // A duplicate is followed up like a fresh vote: if an earlier run had its vote accepted but
  // stopped before writing the pending row, the repeat adds it now. An undelivered vote leaves a
  // receipt and nothing else.
  if (state == RECORDED || state == DUPLICATE) {
    note(task, proposal.offer_ref, SIGNED, at);
    // A transaction already pending keeps its progress: a repeated vote
    // must not send a recorded contract back to "not recorded".
    if (files_->pending_rows.count(txn_id) == 0) {
      files_->add_pending(
          {{"txn_id", txn_id}, {"intent_id", *intent}, {"offer_ref", proposal.offer_ref}, {"resolved", false}});
    }
  } else if (state == REFUSED_REMOTE) {
    note(task, proposal.offer_ref, RESOLVED, at);
  }
  return receipt;
}

// Loads state, votes on the waiting tasks, then follows up open transactions. A failure in one
// step does not stop the others; the first exception is held and rethrown at the end, in which
// case the receipts are not returned, though those already appended remain in the file.
std::vector<Json> MarketWorker::sweep(const std::string& at) {
  files_->load_inbox();
  files_->load_pending();
  std::vector<Json> receipts;
  std::exception_ptr first;
  WireAnswer waiting = wire_("GET", "/intents/waiting/" + path_segment(config_.connector_id), nullptr);
  // Any other answer is treated as no waiting tasks, and the follow-up below still runs.
  if (waiting.status == 200 && waiting.body && waiting.body->is_object()) {
    auto list = waiting.body->find("waiting");
    if (list != waiting.body->end() && list->is_array()) {
      for (const Json& task : *list) {
        const std::string* offer = text_member(task, "offer_ref");
        const Proposal* proposal = offer ? config_.proposal(*offer) : nullptr;
        if (!proposal) {
          // No configured proposal covers this offer, so it is left to the owner and no vote is
          // cast.
          note(task, offer ? *offer : std::string(), AWAITING_OWNER, at);
          continue;
        }
        try {
          receipts.push_back(vote(task, *proposal, at));
        } catch (...) {
          if (!first) {
            first = std::current_exception();
          }
        }
      }
    }
  }
  try {
    // Uses the rows in memory, which include those the votes above just added, so a fresh vote can
    // be resolved within the same sweep.
    readback_loaded();
  } catch (...) {
    if (!first) {
      first = std::current_exception();
    }
  }
  if (first) {
    std::rethrow_exception(first);
  }
  return receipts;
}

// Entry point for use without a sweep: it loads the pending rows first and returns how many
// transactions were resolved by this call.
std::int64_t MarketWorker::readback() {
  files_->load_pending();
  return readback_loaded();
}

std::int64_t MarketWorker::readback_loaded() {
  std::int64_t resolved = 0;
  std::exception_ptr first;
  // Resolved transactions are passed over without a copy; resolving one
  // appends to the order, so the ones to visit are taken first.
  std::vector<std::pair<std::string, Json>> open;
  for (const std::string& txn : files_->pending_order) {
    const Json& row = files_->pending_rows.at(txn);
    auto it = row.find("resolved");
    // The id goes into the /deal/ path unescaped, so rows whose id is not 64 lower-case hex digits
    // are passed over.
    if ((it != row.end() && *it == true) || !platform::is_lower_hex(txn, 64)) {
      continue;
    }
    // The row is copied because resolve replaces the stored one through add_pending.
    open.emplace_back(txn, row);
  }
  for (const auto& [txn, row] : open) {
    try {
      if (resolve(txn, row)) {
        ++resolved;
      }
    } catch (...) {
      if (!first) {
        first = std::current_exception();
      }
    }
  }
  if (first) {
    std::rethrow_exception(first);
  }
  return resolved;
}

// Moves one transaction forward: find the handshake event, hand it on, settle if a settlement
// callback is set, then mark it resolved. Returning false or throwing leaves it open, and a later
// readback takes it up again from the last row written.
bool MarketWorker::resolve(const std::string& txn, const Json& row) {
  WireAnswer deal = wire_("GET", "/deal/" + txn, nullptr);
  if (deal.status != 200 || !deal.body || !deal.body->is_object()) {
    return false;
  }
  auto chain = deal.body->find("chain");
  if (chain == deal.body->end() || !chain->is_array()) {
    return false;
  }
  // Points into deal.body, so deal has to stay alive until the event has been used for the last
  // time.
  const Json* event = nullptr;
  for (const Json& e : *chain) {
    const std::string* type = text_member(e, "event_type");
    if (type && *type == HANDSHAKE_MADE) {
      event = &e;
      break;
    }
  }
  if (!event) {
    return false;
  }
  // Taken over into each row written below, because a new row replaces the previous one
  // completely. Absent members become null.
  const Json intent_id = row.value("intent_id", Json());
  const Json offer_ref = row.value("offer_ref", Json());
  // This row is the checkpoint between the two stages: once written, a failing settlement is
  // retried without repeating the handshake callback. A stop after the callback but before the
  // append makes it run again, so the callback must tolerate a repeat.
  if (row.value("contract_recorded", Json(false)) != Json(true)) {
    on_handshake_(*event);
    files_->add_pending({{"txn_id", txn},
                         {"intent_id", intent_id},
                         {"offer_ref", offer_ref},
                         {"resolved", false},
                         {"contract_recorded", true}});
  }
  if (on_settlement_) {
    // Settlement needs the intent id and a proposal still present in the config. Without them the
    // transaction stays open instead of being marked resolved.
    const Proposal* proposal = offer_ref.is_string() ? config_.proposal(offer_ref.get<std::string>()) : nullptr;
    if (!intent_id.is_string() || intent_id.get_ref<const std::string&>().empty() || !proposal) {
      return false;
    }
    WireAnswer view = wire_("GET", "/intents/" + path_segment(intent_id.get<std::string>()), nullptr);
    if (view.status != 200) {
      return false;
    }
    on_settlement_(build_vortan_ingress(*event, view.body ? *view.body : Json(), *proposal));
  }
  // Written last, after the settlement callback has returned, so an exception from it keeps the
  // transaction open. As with the handshake, a stop just before this append means the settlement
  // is handed over again.
  files_->add_pending({{"txn_id", txn},
                       {"intent_id", intent_id},
                       {"offer_ref", offer_ref},
                       {"contract_recorded", true},
                       {"resolved", true}});
  return true;
}

// Sweeps at once, then waits, until stop is set. A failed sweep is passed to on_error if given,
// and the loop goes on after the usual pause.
void MarketWorker::run(const StopSignal& stop, const std::function<void(const std::exception&)>& on_error) {
  // Far beyond any sensible interval, and still safe for a timed wait.
  constexpr std::int64_t MAX_WAIT_SECONDS = 365LL * 24 * 3600;
  while (!stop.is_set()) {
    try {
      sweep(sweep_time_now());
    } catch (const std::exception& e) {
      if (on_error) {
        on_error(e);
      }
    }
    // Capped before the multiplication by 1000, which would overflow for a very large configured
    // value.
    std::int64_t poll = std::min(config_.poll_seconds, MAX_WAIT_SECONDS);
    // Drawn afresh each round, in milliseconds: a poll of 30 with a jitter of 5 waits between
    // 30000 and 35000 ms.
    std::int64_t jitter_ms = static_cast<std::int64_t>(
        secure_uniform(static_cast<std::uint64_t>(std::min(config_.jitter_seconds, MAX_WAIT_SECONDS)) * 1000));
    // Waiting on the signal rather than sleeping lets a stop end the pause early.
    if (stop.wait_for(std::chrono::milliseconds(poll * 1000 + jitter_ms))) {
      break;
    }
  }
}

}  // namespace market
}  // namespace zeledge
