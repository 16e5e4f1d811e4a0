/*
 * Runs the coordinator that turns a deal between two devices into a signed commitment and hands it
 * to the rail. A device redeems an activation code for a bearer token, creates or joins an offer,
 * and signs the proposal; the second signature queues a rail row, which a background worker sends
 * and follows until it is admitted or refused. The database holds the lasting state, and lock_
 * serialises access to it, while wake_lock_ guards the flags that pass between requests and the
 * worker. wake_lock_ may be held when lock_ is taken, never the reverse. The HTTP part routes
 * requests to the store, which must outlive it.
 */
#include "kavzeledge/hackathon_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>

#include "kavzeledge/service_log.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/signals.h"
#include "platform/url.h"
#include "zeledge/decimal.h"
#include "zeledge/error_report.h"
#include "zeledge/text.h"

namespace kavzeledge {

namespace {

using platform::to_hex;

// Seconds. rail_send doubles its delay with each failure up to 2^6 = 64, so this cap makes the
// series 2, 4, 8, 16, 32, 60 and then 60 again.
constexpr double MAX_BACKOFF = 60.0;
// Bounds one delete transaction in prune: 1200 matching deals go in commits of 500, 500 and 200.
constexpr int PRUNE_BATCH = 500;
// The one rail worker among coordinators sharing a PostgreSQL database.
constexpr std::int64_t RAIL_WORKER_LOCK = 7305022;

// One line, with non-ASCII characters escaped, for stored details and HTTP bodies. Digests and
// signatures use zeledge::compact_sorted instead; the two must not be swapped, since a digest
// depends on the exact bytes.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', true);
}

Json parse_detail(const std::string& text) {
  return Json::parse(text);
}

// Changes the bytes a to z alone, whatever the locale, so multi-byte UTF-8 text passes through
// intact.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// True for empty text as well, so a caller has to check the length itself, as activate does.
bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// Counts characters by skipping continuation bytes (10xxxxxx): a two-byte "é" counts as one. It
// does not check that the text is well-formed UTF-8.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) {
      ++n;
    }
  }
  return n;
}

// A value that is missing or not a string becomes empty text, so the caller's own length or lookup
// test refuses it with the same error as a blank field.
std::string trimmed_text(const Json& value) {
  if (!value.is_string()) {
    return {};
  }
  return std::string(zeledge::strip_space(value.get_ref<const std::string&>()));
}

double round1(double seconds) {
  return std::round(seconds * 10.0) / 10.0;
}

// The amount from its decimal text (a JSON number by its shortest text),
// quantised to two places half to even. Text that is no number, or whose two
// decimals need more than the context's digits, is INVALID_AMOUNT; NaN,
// infinities and amounts not above zero are INVALID_DEAL_TERMS.
std::string amount_of(const Json& amount) {
  std::string text;
  if (amount.is_string()) {
    text = std::string(zeledge::strip_space(amount.get_ref<const std::string&>()));
  } else if (zeledge::is_big_integer(amount)) {
    text = zeledge::big_integer_text(amount);
  } else if (amount.is_number_integer()) {
    text = amount.dump();
  } else if (amount.is_number_float()) {
    double v = amount.get<double>();
    if (!std::isfinite(v)) {
      throw ServiceError("INVALID_DEAL_TERMS");
    }
    text = zeledge::float_repr(v);
  } else {
    throw ServiceError("INVALID_AMOUNT");
  }
  zeledge::Decimal value;
  try {
    value = zeledge::Decimal::parse(text);
  } catch (const std::exception&) {
    throw ServiceError("INVALID_AMOUNT");
  }
  // NaN and infinities can be parsed as decimals, so they need a test of their own before the
  // rounding.
  if (!value.is_finite()) {
    throw ServiceError("INVALID_DEAL_TERMS");
  }
  zeledge::Decimal two;
  try {
    two = value.quantize(-2);
  } catch (const std::exception&) {
    throw ServiceError("INVALID_AMOUNT");
  }
  // Tested after rounding, because a positive amount can vanish there: "0.004" becomes 0.00 and is
  // refused, while "0.006" becomes 0.01 and passes.
  if (two.is_negative() || two.is_zero()) {
    throw ServiceError("INVALID_DEAL_TERMS");
  }
  return two.to_plain_string();
}

// The text grows by two hex digits per byte: "dev-" with 16 bytes gives 36 characters.
std::string new_id(const char* prefix, std::size_t bytes) {
  return prefix + to_hex(platform::random_bytes(bytes));
}

// Creates the secret on first use and then reads it back, so the length check covers a new file
// and an existing one alike. The file belongs with its database: devices store the hash of a token
// derived from this secret, and a repeated activation derives the token again. With another secret
// that repeat would return a token authenticate does not find.
std::string read_secret(const std::string& path) {
  if (!platform::file_exists(path)) {
    platform::create_exclusive(path, platform::random_bytes(32), 0600);
  }
  std::string secret = platform::read_file(path);
  if (secret.size() != 32) {
    throw std::runtime_error(SECRET_LENGTH_TEXT);
  }
  return secret;
}

// Ends in a comma on purpose: the caller appends the last column, "r.detail" when it needs the
// evidence or "NULL" when it does not. The first bound parameter of any query built on this is the
// viewing device, used to count its own confirmations.
const char* const DEAL_COLUMNS =
    "SELECT o.deal_id, o.status, o.creator_device, o.joiner_device, o.description, o.amount, o.currency, "
    "cm.member_id, jm.member_id, o.join_code, "
    "(SELECT COUNT(*) FROM confirmations c WHERE c.deal_id = o.deal_id), "
    "(SELECT COUNT(*) FROM confirmations c WHERE c.deal_id = o.deal_id AND c.device_id = ?), "
    "r.status, r.admission_seq, r.request_id, r.position, r.commitment, ";

// Positions in a row selected with DEAL_COLUMNS, from 0 for D_ID to 17 for D_DETAIL. A column
// added or moved in one list has to move in the other, or fields are read from the wrong place
// without an error.
enum DealColumn {
  D_ID,
  D_STATUS,
  D_CREATOR,
  D_JOINER,
  D_DESCRIPTION,
  D_AMOUNT,
  D_CURRENCY,
  D_CREATOR_MEMBER,
  D_JOINER_MEMBER,
  D_JOIN_CODE,
  D_SIGNATURES,
  D_MINE,
  D_RAIL_STATUS,
  D_ADMISSION_SEQ,
  D_REQUEST_ID,
  D_POSITION,
  D_COMMITMENT,
  D_DETAIL,
};

// The left joins keep deals that have no joiner or no rail row yet; their columns then come back
// null, which proposal_of and deal_view test for.
const char* const DEAL_FROM =
    " FROM offers o JOIN devices cm ON cm.device_id = o.creator_device "
    "LEFT JOIN devices jm ON jm.device_id = o.joiner_device LEFT JOIN rail r ON r.deal_id = o.deal_id ";

// Keeps the stored type, and turns a database null into a JSON null, so an admission number not
// yet known shows as null in a view.
Json json_of(const SqlValue& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    return *i;
  }
  if (auto* d = std::get_if<double>(&v)) {
    return *d;
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    return *s;
  }
  return nullptr;
}

}  // namespace

// The statuses the worker still has to act on. The queries in rail_pass and health list the same
// three, so a new open status must be added there too. ADMITTED is not among them: the worker's
// part ends with it.
bool is_rail_open(std::string_view status) {
  return status == CONFIRMED_PENDING_RAIL || status == RAIL_ERROR || status == RAIL_UNCERTAIN;
}

// Seconds since the epoch, with a fraction. Times are stored and compared again after a restart,
// which a steady clock's readings would not allow.
double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The worker's own copy of one rail row. rail_pass fills it under the lock, the send and resolve
// steps change it without the lock, and write_rail stores the result.
struct HackathonStore::RailRow {
  std::string deal_id;
  std::string commitment;
  std::string status;
  Json detail;
};

// The order matters: the secret and the database come first, then the sweep, so that the deals it
// queues are there for the worker's first pass. The thread starts last because it uses everything
// set up before it.
HackathonStore::HackathonStore(const std::string& database, const std::string& secret_path, StoreOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : Clock(wall_clock)) {
  secret_ = read_secret(secret_path);
  sql_ = open_sql_store(database);
  sweep_unqueued();
  if (options_.submit && options_.start_rail_worker) {
    worker_ = std::thread([this] { rail_loop(); });
  }
}

HackathonStore::~HackathonStore() {
  close();
}

// A second call returns at once, so the destructor may follow an explicit close. The flags are set
// and both conditions notified before the join; otherwise the worker could sleep out its tick and
// a waiting confirm its full rail_wait.
void HackathonStore::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  {
    // Changed under the mutex of the waits, so a thread that has just tested its condition and is
    // about to sleep cannot miss the notification.
    std::lock_guard<std::mutex> g(wake_lock_);
    stopping_ = true;
    wake_flag_ = true;
  }
  wake_.notify_all();
  changed_.notify_all();
  if (worker_.joinable()) {
    // The worker ends within one send's deadline; a send that overstays
    // keeps its thread until it returns, the store stays open for it.
    worker_.join();
  }
  // Taken after the join and not before: the worker needs this lock to finish its row, so holding
  // it while joining could deadlock.
  std::lock_guard<std::recursive_mutex> g(lock_);
  sql_->close();
}

// The same device id and secret give the same token each time. This lets activate repeat its
// answer although the database keeps just the token's SHA-256.
std::string HackathonStore::token_for(const std::string& device_id) const {
  return to_hex(platform::hmac_sha256(secret_, "device:" + device_id));
}

// Returns the code in clear text once; the table receives its hash, so a lost code cannot be read
// back. A duns given for a team is dropped and stored as empty text.
std::string HackathonStore::issue_code(const std::string& member_id, const std::string& display_name,
                                       const std::string& kind, const std::string& duns) {
  if (kind != "team" && kind != "organization") {
    throw ServiceError("INVALID_MEMBER_KIND");
  }
  bool nine_digits =
      duns.size() == 9 && std::all_of(duns.begin(), duns.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (kind == "organization" && !nine_digits) {
    throw ServiceError("DUNS_REQUIRED_FOR_ORGANIZATION");
  }
  if (zeledge::strip_space(member_id).empty() || zeledge::strip_space(display_name).empty()) {
    throw ServiceError("MEMBER_FIELDS_REQUIRED");
  }
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (;;) {
    // "KAV-" and 24 upper-case hex digits. The hash is taken over this upper-case form, prefix
    // included, which is why activate upper-cases its input before hashing.
    std::string code = "KAV-" + upper_ascii(to_hex(platform::random_bytes(12)));
    std::int64_t n = sql_->execute(
        "INSERT INTO activation_codes (code_hash, member_id, display_name, kind, duns, redeemed_device_id) "
        "VALUES (?, ?, ?, ?, ?, NULL) ON CONFLICT DO NOTHING",
        {platform::sha256_hex(code), member_id, display_name, kind, kind == "organization" ? duns : std::string()});
    if (n == 1) {
      return code;
    }
    // An insert that changed nothing met a conflict. If the member already has a row, that is the
    // reason and the call fails; otherwise the random code is taken to have collided and the loop
    // draws another.
    if (!sql_->query("SELECT 1 FROM activation_codes WHERE member_id = ?", {member_id}).empty()) {
      throw ServiceError("MEMBER_ALREADY_HAS_CODE");
    }
  }
}

// Redeems a code for one device. The fields are checked before the lock is taken. Repeating the
// call with the same code and key returns the same token, so a device that lost the answer can ask
// again; the same code with another key is refused.
Json HackathonStore::activate(const Json& code_value, const Json& public_key_value, const Json& device_name_value) {
  std::string name = trimmed_text(device_name_value);
  std::size_t name_length = utf8_length(name);
  if (name_length < 1 || name_length > 80) {
    throw ServiceError("DEVICE_NAME_REQUIRED");
  }
  std::string key = public_key_value.is_string() ? public_key_value.get<std::string>() : std::string();
  if (key.size() != 64 || !is_hex(key)) {
    throw ServiceError("INVALID_PUBLIC_KEY");
  }
  // Stored in one case, so uniqueness holds for the key, not its spelling.
  key = lower_ascii(key);
  // Spaces around the code and its letter case do not matter: " kav-1a2b " is hashed as
  // "KAV-1A2B".
  std::string code = upper_ascii(trimmed_text(code_value));
  std::string code_hash = platform::sha256_hex(code);

  std::lock_guard<std::recursive_mutex> g(lock_);
  auto codes = sql_->query(
      "SELECT member_id, display_name, redeemed_device_id FROM activation_codes WHERE code_hash = ?", {code_hash});
  if (codes.empty()) {
    throw ServiceError("INVALID_ACTIVATION_CODE", 403);
  }
  auto answer = [&](const std::string& device_id, const std::string& member, const std::string& display) {
    Json out = Json::object();
    out["token"] = token_for(device_id);
    out["member_id"] = member;
    out["device_id"] = device_id;
    out["display_name"] = display;
    return out;
  };
  const SqlRow& c = codes[0];
  // A redeemed code answers from the device row and ignores the device name sent this time. The
  // stored key is lower case, as is the one compared with it.
  if (!sql_is_null(c[2])) {
    auto dev = sql_->query("SELECT device_id, member_id, display_name, public_key FROM devices WHERE device_id = ?",
                           {sql_text(c[2])});
    if (!dev.empty() && platform::constant_time_equal(sql_text(dev[0][3]), key)) {
      return answer(sql_text(dev[0][0]), sql_text(dev[0][1]), sql_text(dev[0][2]));
    }
    throw ServiceError("ACTIVATION_CODE_ALREADY_USED", 409);
  }
  std::string device_id = new_id("dev-", 16);
  std::string member = sql_text(c[0]);
  std::string display = sql_text(c[1]);
  // The new device and the mark on its code belong to one commit. Either throw below leaves before
  // commit, so no device stays behind with its code still open.
  SqlTransaction tx(*sql_);
  std::int64_t inserted = sql_->execute(
      "INSERT INTO devices (device_id, member_id, display_name, public_key, token_hash, activated_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
      {device_id, member, display, key, platform::sha256_hex(token_for(device_id)),
       static_cast<std::int64_t>(std::floor(now()))});
  // No row means that a uniqueness rule of the table held, for instance on a key already in use,
  // whatever code was presented.
  if (inserted != 1) {
    throw ServiceError("DEVICE_OR_MEMBER_ALREADY_ACTIVATED", 409);
  }
  std::int64_t marked = sql_->execute(
      "UPDATE activation_codes SET redeemed_device_id = ? WHERE code_hash = ? AND redeemed_device_id IS NULL",
      {device_id, code_hash});
  if (marked != 1) {
    // Another coordinator redeemed the code in the meantime.
    throw ServiceError("ACTIVATION_CODE_ALREADY_USED", 409);
  }
  tx.commit();
  return answer(device_id, member, display);
}

// Looks the token up by its hash, the only form stored. Empty and unknown tokens both give no
// identity, and handle turns that into 401.
std::optional<DeviceIdentity> HackathonStore::authenticate(std::string_view token) {
  if (token.empty()) {
    return std::nullopt;
  }
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto rows = sql_->query("SELECT device_id, member_id, display_name, public_key FROM devices WHERE token_hash = ?",
                          {platform::sha256_hex(token)});
  if (rows.empty()) {
    return std::nullopt;
  }
  return DeviceIdentity{sql_text(rows[0][0]), sql_text(rows[0][1]), sql_text(rows[0][2]), sql_text(rows[0][3])};
}

// The amount is checked first, so a request with a bad amount and a bad description reports the
// amount. The normalised texts, such as "EUR" for " eur ", are what both sides later sign.
Json HackathonStore::create_offer(const DeviceIdentity& device, const Json& description_value, const Json& amount,
                                  const Json& currency_value) {
  std::string description = trimmed_text(description_value);
  std::string currency = upper_ascii(trimmed_text(currency_value));
  std::string amount_text = amount_of(amount);
  std::size_t length = utf8_length(description);
  if (length < 1 || length > 240) {
    throw ServiceError("INVALID_DEAL_TERMS");
  }
  // Tests the shape alone: any three letters A to Z pass, without a list of known currencies.
  if (currency.size() != 3 ||
      !std::all_of(currency.begin(), currency.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    throw ServiceError("INVALID_CURRENCY");
  }
  std::string deal_id = new_id("deal-", 16);
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Repeats when the insert meets a conflict, with a fresh join code of 12 hex digits but the same
  // deal id.
  for (;;) {
    std::string join_code = upper_ascii(to_hex(platform::random_bytes(6)));
    std::int64_t n = sql_->execute(
        "INSERT INTO offers (deal_id, join_code, creator_device, joiner_device, description, amount, currency, "
        "created_at, status) VALUES (?, ?, ?, NULL, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
        {deal_id, join_code, device.device_id, description, amount_text, currency,
         static_cast<std::int64_t>(std::floor(now())), std::string(WAITING_COUNTERPARTY)});
    if (n == 1) {
      Json out = Json::object();
      out["deal_id"] = deal_id;
      out["join_code"] = join_code;
      out["status"] = WAITING_COUNTERPARTY;
      return out;
    }
  }
}

// Joins the caller to the deal behind a code. Calling again from the device that already joined
// succeeds and changes nothing, because the update requires an empty joiner and the later read
// still finds that device.
Json HackathonStore::join_offer(const DeviceIdentity& device, const Json& join_code_value) {
  std::string join_code = upper_ascii(trimmed_text(join_code_value));
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto rows = sql_->query(
      "SELECT o.deal_id, d.member_id FROM offers o JOIN devices d ON d.device_id = o.creator_device "
      "WHERE o.join_code = ?",
      {join_code});
  if (join_code.empty() || rows.empty()) {
    throw ServiceError("JOIN_CODE_NOT_FOUND", 404);
  }
  std::string deal_id = sql_text(rows[0][0]);
  // Compares members and not devices, since a deal needs two distinct parties.
  if (sql_text(rows[0][1]) == device.member_id) {
    throw ServiceError("TWO_DISTINCT_MEMBERS_REQUIRED", 409);
  }
  // Taken only while nobody holds it, so two joiners cannot both win.
  sql_->execute("UPDATE offers SET joiner_device = ?, status = ? WHERE deal_id = ? AND joiner_device IS NULL",
                {device.device_id, std::string(AWAITING_SIGNATURES), deal_id});
  // The read decides who won, not the update's row count. That way a repeat by the winner passes,
  // while a different device gets 409.
  auto joined = sql_->query("SELECT joiner_device FROM offers WHERE deal_id = ?", {deal_id});
  if (joined.empty() || sql_text(joined[0][0]) != device.device_id) {
    throw ServiceError("DEAL_ALREADY_JOINED", 409);
  }
  return deal(device, deal_id, false);
}

// Builds the object that both devices sign, or null while nobody has joined. It is rebuilt from
// the database each time and not stored by itself, so changing a field, a name or the order of
// parties here changes the digest and stops earlier signatures from verifying.
Json HackathonStore::proposal_of(const SqlRow& row) {
  if (sql_is_null(row[D_JOINER])) {
    return nullptr;
  }
  std::vector<std::string> parties{sql_text(row[D_CREATOR_MEMBER]), sql_text(row[D_JOINER_MEMBER])};
  // Sorted by member id, so the result does not depend on who created the deal: creator "b" and
  // joiner "a" give ["a", "b"].
  std::sort(parties.begin(), parties.end());
  Json proposal = Json::object();
  proposal["schema"] = HACKATHON_DEAL_SCHEMA;
  proposal["deal_id"] = sql_text(row[D_ID]);
  proposal["parties"] = parties;
  Json terms = Json::object();
  terms["description"] = sql_text(row[D_DESCRIPTION]);
  terms["amount"] = sql_text(row[D_AMOUNT]);
  terms["currency"] = sql_text(row[D_CURRENCY]);
  proposal["terms"] = terms;
  return proposal;
}

// Does no access check of its own: the callers make sure that the device is a party before they
// pass a row.
Json HackathonStore::deal_view(const SqlRow& row, const DeviceIdentity& device, bool with_evidence) {
  Json proposal = proposal_of(row);
  Json view = Json::object();
  view["deal_id"] = sql_text(row[D_ID]);
  view["status"] = sql_text(row[D_STATUS]);
  view["proposal"] = proposal;
  view["signatures"] = sql_int(row[D_SIGNATURES]);
  // Depends on this device alone: with one signature from the counterparty it is still true here,
  // and it turns false once the device's own confirmation is stored.
  view["can_confirm"] = !proposal.is_null() && sql_int(row[D_MINE]) == 0;
  // The code is what lets somebody join, so the view gives it to the creating device and leaves it
  // out for the joiner.
  if (sql_text(row[D_CREATOR]) == device.device_id) {
    view["join_code"] = sql_text(row[D_JOIN_CODE]);
  }
  if (!sql_is_null(row[D_RAIL_STATUS])) {
    std::string status = sql_text(row[D_RAIL_STATUS]);
    view["rail_status"] = status;
    view["admission_seq"] = json_of(row[D_ADMISSION_SEQ]);
    view["request_id"] = json_of(row[D_REQUEST_ID]);
    view["position"] = json_of(row[D_POSITION]);
    view["commitment"] = json_of(row[D_COMMITMENT]);
    // Evidence needs the WITNESSED status and a row selected with r.detail; the list and the
    // answer to a confirmation leave it out. Parts absent from the stored detail show as null.
    if (with_evidence && status == WITNESSED && !sql_is_null(row[D_DETAIL])) {
      Json detail = parse_detail(sql_text(row[D_DETAIL]));
      Json evidence = Json::object();
      evidence["schema"] = EVIDENCE_SCHEMA;
      evidence["envelope"] = detail.value("envelope", Json());
      evidence["request"] = detail.contains("admission") ? detail["admission"].value("request", Json()) : Json();
      evidence["receipt"] = detail.value("receipt", Json());
      evidence["bundle"] = detail.value("bundle", Json());
      view["evidence"] = evidence;
    }
  }
  return view;
}

Json HackathonStore::deal(const DeviceIdentity& device, const std::string& deal_id, bool with_evidence) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto rows = sql_->query(std::string(DEAL_COLUMNS) + "r.detail" + DEAL_FROM + "WHERE o.deal_id = ?",
                          {device.device_id, deal_id});
  if (rows.empty()) {
    throw ServiceError("DEAL_NOT_FOUND", 404);
  }
  const SqlRow& row = rows[0];
  // A deal that exists but belongs to others gives 403, an unknown id 404. The joiner is tested
  // for null first, because an open offer has none.
  if (sql_text(row[D_CREATOR]) != device.device_id &&
      (sql_is_null(row[D_JOINER]) || sql_text(row[D_JOINER]) != device.device_id)) {
    throw ServiceError("DEAL_NOT_VISIBLE", 403);
  }
  return deal_view(row, device, with_evidence);
}

// The device is bound three times: once for the count of its own confirmations inside DEAL_COLUMNS
// and once for each side of the deal. created_at holds whole seconds, so the second sort key
// settles the order of deals made within one second.
Json HackathonStore::deals(const DeviceIdentity& device) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto rows = sql_->query(std::string(DEAL_COLUMNS) + "NULL" + DEAL_FROM +
                              "WHERE o.creator_device = ? OR o.joiner_device = ? "
                              "ORDER BY o.created_at DESC, o.{order} DESC",
                          {device.device_id, device.device_id, device.device_id});
  Json list = Json::array();
  for (const auto& row : rows) {
    list.push_back(deal_view(row, device, false));
  }
  Json out = Json::object();
  out["deals"] = list;
  return out;
}

// Signatures are sorted by member and not by time of signing. The commitment is a hash over this
// object, so whichever party signs last, and whether confirm or sweep_unqueued builds it, the
// result is the same.
Json HackathonStore::envelope_of(const std::string& deal_id, const Json& proposal) {
  auto sigs = sql_->query(
      "SELECT c.signature, d.member_id, d.public_key FROM confirmations c JOIN devices d ON d.device_id = c.device_id "
      "WHERE c.deal_id = ? ORDER BY d.member_id",
      {deal_id});
  Json signatures = Json::array();
  for (const auto& s : sigs) {
    Json one = Json::object();
    one["signature"] = sql_text(s[0]);
    one["member_id"] = sql_text(s[1]);
    one["public_key"] = sql_text(s[2]);
    signatures.push_back(one);
  }
  Json envelope = Json::object();
  envelope["proposal"] = proposal;
  envelope["signatures"] = signatures;
  return envelope;
}

// Stores one party's signature and, with the second, queues the deal for the rail. Then it may
// wait briefly for the worker, so the answer can already show an outcome. A retry with the same
// signature is accepted.
Json HackathonStore::confirm(const DeviceIdentity& device, const std::string& deal_id, const Json& proposal_sha256,
                             const Json& signature_value) {
  bool queued = false;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    SqlTransaction tx(*sql_);
    // The row lock keeps two coordinators from confirming one deal at once.
    sql_->query("SELECT deal_id FROM offers WHERE deal_id = ?{for_update}", {deal_id});
    auto rows = sql_->query(std::string(DEAL_COLUMNS) + "NULL" + DEAL_FROM + "WHERE o.deal_id = ?",
                            {device.device_id, deal_id});
    if (rows.empty()) {
      throw ServiceError("DEAL_NOT_FOUND", 404);
    }
    const SqlRow& row = rows[0];
    if (sql_text(row[D_CREATOR]) != device.device_id &&
        (sql_is_null(row[D_JOINER]) || sql_text(row[D_JOINER]) != device.device_id)) {
      throw ServiceError("DEAL_NOT_VISIBLE", 403);
    }
    Json proposal = proposal_of(row);
    if (proposal.is_null()) {
      throw ServiceError("WAITING_FOR_COUNTERPARTY", 409);
    }
    // The bytes to verify come from the database, not from the client. The digest the client sent
    // shows whether it saw the same terms; if not, it gets 409 before the signature is looked at.
    std::string proposal_bytes = zeledge::compact_sorted(proposal);
    std::string digest = platform::sha256_hex(proposal_bytes);
    std::string sent_digest = proposal_sha256.is_string() ? proposal_sha256.get<std::string>() : std::string();
    if (!platform::constant_time_equal(digest, sent_digest)) {
      throw ServiceError("PROPOSAL_DIGEST_MISMATCH", 409);
    }
    std::string signature = signature_value.is_string() ? lower_ascii(signature_value.get<std::string>()) : "";
    bool valid = false;
    // An Ed25519 signature is 64 bytes, hence 128 hex digits. Text of that length that does not
    // decode throws, and ends as an invalid signature instead of an internal error.
    try {
      valid =
          signature.size() == 128 && platform::Ed25519::verify(platform::from_hex(device.public_key),
                                                               std::string(HACKATHON_SIGNING_DOMAIN) + proposal_bytes,
                                                               platform::from_hex(signature));
    } catch (const std::exception&) {
      valid = false;
    }
    if (!valid) {
      throw ServiceError("INVALID_DEVICE_SIGNATURE", 403);
    }
    auto mine = sql_->query("SELECT signature FROM confirmations WHERE deal_id = ? AND device_id = ?",
                            {deal_id, device.device_id});
    // The same signature again is a harmless retry and writes nothing. A different one is refused,
    // because the first may already be part of the committed envelope.
    if (!mine.empty()) {
      if (!platform::constant_time_equal(sql_text(mine[0][0]), signature)) {
        throw ServiceError("CONFLICTING_CONFIRMATION", 409);
      }
    } else {
      sql_->execute("INSERT INTO confirmations (deal_id, device_id, signature, signed_at) VALUES (?, ?, ?, ?)",
                    {deal_id, device.device_id, signature, static_cast<std::int64_t>(std::floor(now()))});
    }
    auto count = sql_->query("SELECT COUNT(*) FROM confirmations WHERE deal_id = ?", {deal_id});
    // A retry after both have signed comes through here too. Its insert into rail then conflicts
    // and does nothing, so the first commitment stays and queued remains false, which also skips
    // the wait below.
    if (sql_int(count[0][0]) >= 2) {
      Json envelope = envelope_of(deal_id, proposal);
      std::string commitment = platform::sha256_hex(zeledge::compact_sorted(envelope));
      sql_->execute("UPDATE offers SET status = ? WHERE deal_id = ?", {std::string(CONFIRMED), deal_id});
      Json detail = Json::object();
      detail["envelope"] = envelope;
      detail["queued_at"] = now();
      queued = sql_->execute(
                   "INSERT INTO rail (deal_id, commitment, status, admission_seq, request_id, position, detail) "
                   "VALUES (?, ?, ?, NULL, NULL, NULL, ?) ON CONFLICT DO NOTHING",
                   {deal_id, commitment, std::string(CONFIRMED_PENDING_RAIL), compact(detail)}) == 1;
    }
    // The confirmation and the rail row are one commit: a crash leaves
    // neither or both.
    tx.commit();
  }
  // Reached after the block above has released the store lock, which the worker needs to read and
  // update the row.
  if (queued && worker_.joinable()) {
    {
      std::lock_guard<std::mutex> g(wake_lock_);
      wake_flag_ = true;
    }
    wake_.notify_all();
    std::unique_lock<std::mutex> w(wake_lock_);
    // Ends when the row leaves the open statuses, on shutdown, or after rail_wait seconds; running
    // out of time is no error, and the answer then shows the status so far. The condition calls
    // rail_status, which takes lock_ while wake_lock_ is held. Code that holds lock_ must
    // therefore never take wake_lock_, or the two threads could block each other.
    changed_.wait_for(w, std::chrono::duration<double>(options_.rail_wait), [&] {
      if (stopping_) {
        return true;
      }
      auto status = rail_status(deal_id);
      return !status || !is_rail_open(*status);
    });
  }
  Json out = Json::object();
  out["deal"] = deal(device, deal_id, false);
  return out;
}

std::optional<std::string> HackathonStore::rail_status(const std::string& deal_id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto rows = sql_->query("SELECT status FROM rail WHERE deal_id = ?", {deal_id});
  if (rows.empty()) {
    return std::nullopt;
  }
  return sql_text(rows[0][0]);
}

// Runs once, before the worker starts, and queues confirmed deals that have no rail row. No device
// is viewing here, so the count of own confirmations that DEAL_COLUMNS asks for goes unused.
void HackathonStore::sweep_unqueued() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto rows = sql_->query(
      std::string(DEAL_COLUMNS) + "NULL" + DEAL_FROM + "WHERE o.status = ? AND r.deal_id IS NULL ORDER BY o.{order}",
      {std::string(), std::string(CONFIRMED)});
  for (const auto& row : rows) {
    std::string deal_id = sql_text(row[D_ID]);
    Json envelope = envelope_of(deal_id, proposal_of(row));
    // A status of CONFIRMED alone is not enough: a commitment is made just when both signatures
    // are present.
    if (envelope["signatures"].size() < 2) {
      continue;
    }
    Json detail = Json::object();
    detail["envelope"] = envelope;
    detail["queued_at"] = now();
    sql_->execute(
        "INSERT INTO rail (deal_id, commitment, status, admission_seq, request_id, position, detail) "
        "VALUES (?, ?, ?, NULL, NULL, NULL, ?) ON CONFLICT DO NOTHING",
        {deal_id, platform::sha256_hex(zeledge::compact_sorted(envelope)), std::string(CONFIRMED_PENDING_RAIL),
         compact(detail)});
    service_log::warning(HACKATHON_LOGGER, "rail deal " + deal_id + ": confirmed without a rail row, queued now");
  }
}

// ------------------------------------------------------------------ rail worker

void HackathonStore::notify_rail_change() {
  { std::lock_guard<std::mutex> g(wake_lock_); }
  // The empty lock on the line before makes this notification wait until a thread that has tested
  // its condition is really asleep; without it the wake-up could fall between test and sleep and
  // be lost.
  changed_.notify_all();
}

// Replaces the status and the whole detail of a row. The admission columns are written together
// when admission_seq is given and stay untouched otherwise, so plain status changes cannot erase
// them.
void HackathonStore::write_rail(const std::string& deal_id, const std::string& status, const Json& detail,
                                const Json* admission_seq, const std::string* request_id) {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (admission_seq != nullptr) {
      std::vector<SqlValue> params;
      params.emplace_back(status);
      params.emplace_back(compact(detail));
      // A receipt recovered by lookup carries a null number; it is stored as a database null.
      if (admission_seq->is_number_integer()) {
        params.emplace_back(admission_seq->get<std::int64_t>());
      } else {
        params.emplace_back(std::monostate{});
      }
      if (request_id != nullptr) {
        params.emplace_back(*request_id);
      } else {
        params.emplace_back(std::monostate{});
      }
      params.emplace_back(deal_id);
      sql_->execute("UPDATE rail SET status = ?, detail = ?, admission_seq = ?, request_id = ? WHERE deal_id = ?",
                    params);
    } else {
      sql_->execute("UPDATE rail SET status = ?, detail = ? WHERE deal_id = ?", {status, compact(detail), deal_id});
    }
  }
  // The store lock is released before the condition is notified.
  notify_rail_change();
}

// One pass, then a sleep of at most tick seconds. A pass that throws is logged and ends there; its
// remaining rows wait for the next one, and the thread lives on.
void HackathonStore::rail_loop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(wake_lock_);
      if (stopping_) {
        return;
      }
    }
    try {
      rail_pass();
    } catch (const std::exception& e) {
      auto report = zeledge::error_report(std::current_exception());
      service_log::error(HACKATHON_LOGGER, "rail pass failed: " + report.kind + ": " + report.text);
    }
    std::unique_lock<std::mutex> w(wake_lock_);
    // A deal queued while a pass was running has left wake_flag_ set, so this returns at once
    // instead of letting it wait a full tick. The flag is cleared under the same mutex.
    wake_.wait_for(w, std::chrono::duration<double>(options_.tick), [&] { return wake_flag_ || stopping_; });
    wake_flag_ = false;
  }
}

// Holds the store lock just to copy the open rows. Sending happens without it, so a slow rail does
// not hold up requests that need the database.
void HackathonStore::rail_pass() {
  if (!options_.submit) {
    return;
  }
  std::vector<RailRow> rows;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!sql_->try_hold_lock(RAIL_WORKER_LOCK)) {
      return;  // another coordinator's worker sends
    }
    for (auto& r :
         sql_->query("SELECT deal_id, commitment, status, detail FROM rail WHERE status IN (?, ?, ?) "
                     "ORDER BY {order}",
                     {std::string(CONFIRMED_PENDING_RAIL), std::string(RAIL_ERROR), std::string(RAIL_UNCERTAIN)})) {
      rows.push_back(RailRow{sql_text(r[0]), sql_text(r[1]), sql_text(r[2]), parse_detail(sql_text(r[3]))});
    }
  }
  for (auto& row : rows) {
    {
      // Asked again before each row, so that close waits for the row in hand and not for the whole
      // list.
      std::lock_guard<std::mutex> g(wake_lock_);
      if (stopping_) {
        return;
      }
    }
    // A row whose time has not come stays open for a later pass. A missing next_try, or one of 0,
    // means it is due now.
    if (row.detail.contains("next_try") && row.detail["next_try"].is_number() &&
        row.detail["next_try"].get<double>() > now()) {
      continue;
    }
    // An uncertain row is never sent from here: the earlier attempt may have arrived, so its fate
    // is settled first.
    if (row.status == RAIL_UNCERTAIN) {
      rail_resolve(row);
    } else {
      rail_send(row);
    }
  }
}

// The common end of a normal send and of a successful lookup. The receipt is kept in the detail,
// where deal_view later finds the request for its evidence, and the retry time goes because the
// row is no longer open.
void HackathonStore::settle_admitted(RailRow& row, const Json& receipt) {
  row.detail["admission"] = receipt;
  row.detail.erase("next_try");
  row.status = ADMITTED;
  Json seq = receipt.value("admission_seq", Json());
  std::string request_id = receipt.value("request_id", std::string());
  write_rail(row.deal_id, ADMITTED, row.detail, &seq, &request_id);
}

// Sends one commitment and records how it ended: ADMITTED on a receipt, RAIL_REFUSED on a refusal,
// RAIL_ERROR when it can be sent again, RAIL_UNCERTAIN when it may have arrived.
void HackathonStore::rail_send(RailRow& row) {
  bool attempted = false;
  // Handed to submit, which calls it with the request before sending. The last entry in attempts
  // is the one rail_resolve later looks up, so the request is kept whole with its time.
  auto on_attempt = [&](const Json& request) {
    if (!row.detail.contains("attempts") || !row.detail["attempts"].is_array()) {
      row.detail["attempts"] = Json::array();
    }
    Json attempt = Json::object();
    attempt["at"] = now();
    attempt["request"] = request;
    row.detail["attempts"].push_back(attempt);
    // On disk before the frame leaves: a crash from here on is uncertain,
    // never silently resendable.
    write_rail(row.deal_id, RAIL_UNCERTAIN, row.detail);
    row.status = RAIL_UNCERTAIN;
    attempted = true;
  };
  std::string bytes = platform::from_hex(row.commitment);
  try {
    RailReceipt receipt = options_.submit(bytes, on_attempt);
    Json r = Json::object();
    r["request_id"] = receipt.request_id;
    r["admission_seq"] = receipt.admission_seq ? Json(*receipt.admission_seq) : Json();
    r["request"] = receipt.request;
    settle_admitted(row, r);
  } catch (const RailRefused& e) {
    // A refusal is final: the status is not an open one, so no later pass picks the row up again,
    // and no next_try is set.
    row.detail["error"] = std::string(e.what());
    write_rail(row.deal_id, RAIL_REFUSED, row.detail);
    service_log::error(HACKATHON_LOGGER, "rail REFUSED deal " + row.deal_id + ": " + e.what());
  } catch (const std::exception& e) {
    bool not_sent = dynamic_cast<const RailNotSent*>(&e) != nullptr;
    bool uncertain = dynamic_cast<const RailUncertain*>(&e) != nullptr;
    std::string kind = not_sent    ? "RailNotSent"
                       : uncertain ? "RailUncertain"
                                   : zeledge::error_report(std::current_exception()).kind;
    std::string error = kind + ": " + e.what();
    // Cuts at a character boundary: n counts leading bytes, and the loop stops at the first byte
    // of character 301, so a multi-byte character is never split.
    if (utf8_length(error) > 300) {
      std::size_t n = 0;
      std::size_t i = 0;
      for (; i < error.size(); ++i) {
        if ((static_cast<unsigned char>(error[i]) & 0xC0) != 0x80 && n++ == 300) {
          break;
        }
      }
      error.resize(i);
    }
    // Counts failures over the life of the row, so the delay keeps growing across restarts. The
    // first failure waits 2 seconds, the third 8.
    std::int64_t failures = row.detail.value("failures", std::int64_t{0}) + 1;
    row.detail["error"] = error;
    row.detail["failures"] = failures;
    row.detail["next_try"] =
        now() + std::min(MAX_BACKOFF, std::pow(2.0, static_cast<double>(std::min<std::int64_t>(failures, 6))));
    // RailNotSent outweighs a recorded attempt, since it states that nothing left, and the row may
    // be sent again. Any other failure after the attempt was recorded counts as possibly sent.
    bool sent = uncertain || (attempted && !not_sent);
    std::string status = RAIL_ERROR;
    if (sent) {
      status = RAIL_UNCERTAIN;
      if (row.detail.contains("attempts") && !row.detail["attempts"].empty()) {
        // Replaces the backoff with the moment when a lookup makes sense: an attempt at 1000 with
        // uncertain_after 30 is looked at from 1030. If no attempt was recorded the backoff stays,
        // and rail_resolve then returns the row to RAIL_ERROR.
        row.detail["next_try"] = row.detail["attempts"].back()["at"].get<double>() + options_.uncertain_after;
      }
    }
    row.status = status;
    write_rail(row.deal_id, status, row.detail);
    service_log::warning(HACKATHON_LOGGER, "rail " + status + " deal " + row.deal_id + ": " + error);
  }
}

// Finds out what became of an attempt without a receipt. Until there is a clear verdict the row
// stays uncertain, because sending again could admit the same commitment twice.
void HackathonStore::rail_resolve(RailRow& row) {
  if (!row.detail.contains("attempts") || row.detail["attempts"].empty()) {
    row.status = RAIL_ERROR;
    write_rail(row.deal_id, RAIL_ERROR, row.detail);
    return;
  }
  const Json& last = row.detail["attempts"].back();
  // The age is tested here as well as through next_try: after a crash in the middle of a send the
  // row was last written by the callback, which sets no next_try for it.
  if (now() - last["at"].get<double>() < options_.uncertain_after || !options_.lookup) {
    return;
  }
  Json request = last["request"];
  std::optional<std::string> verdict;
  try {
    // A failed lookup says nothing about the attempt, so it counts as no verdict, and the question
    // is put again in a later pass.
    verdict = options_.lookup(request);
  } catch (const std::exception&) {
    verdict.reset();
  }
  if (verdict == "admitted") {
    Json r = Json::object();
    r["request_id"] = request.value("request_id", Json());
    // The lookup answers with a bare verdict, so the admission number stays unknown and is stored
    // as null.
    r["admission_seq"] = nullptr;
    r["request"] = request;
    r["resolved_by"] = "door_lookup";
    settle_admitted(row, r);
    service_log::warning(HACKATHON_LOGGER, "rail deal " + row.deal_id + ": lost receipt, admitted per door lookup");
  } else if (verdict == "absent") {
    // Overrides the earlier time, so the next pass sends at once. The failure count is kept, and a
    // new failure continues the longer delays.
    row.detail["next_try"] = 0;
    row.status = RAIL_ERROR;
    write_rail(row.deal_id, RAIL_ERROR, row.detail);
    service_log::warning(HACKATHON_LOGGER, "rail deal " + row.deal_id + ": attempt absent at the door, sending again");
  }
}

// ------------------------------------------------------------------ health and prune

Json HackathonStore::health() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  double t = now();
  Json by_status = Json::object();
  std::int64_t open = 0;
  std::int64_t refused = 0;
  // A status with no rows is missing from by_status rather than shown as 0; open and refused start
  // at 0 and are there in any case.
  for (const auto& r : sql_->query("SELECT status, COUNT(*) FROM rail GROUP BY status ORDER BY status")) {
    std::string status = sql_text(r[0]);
    std::int64_t n = sql_int(r[1]);
    by_status[status] = n;
    if (is_rail_open(status)) {
      open += n;
    }
    if (status == RAIL_REFUSED) {
      refused = n;
    }
  }
  double oldest_open = 0;
  for (const auto& r :
       sql_->query("SELECT detail FROM rail WHERE status IN (?, ?, ?)",
                   {std::string(CONFIRMED_PENDING_RAIL), std::string(RAIL_ERROR), std::string(RAIL_UNCERTAIN)})) {
    // The queueing time lives inside the detail and not in a column, so each open row is parsed to
    // find the oldest. With no open rows the age stays 0.
    Json d = parse_detail(sql_text(r[0]));
    if (d.contains("queued_at") && d["queued_at"].is_number()) {
      oldest_open = std::max(oldest_open, t - d["queued_at"].get<double>());
    }
  }
  double oldest_admitted = 0;
  // Measured from the creation of the offer, so the age includes the time spent on joining,
  // signing and sending.
  auto admitted =
      sql_->query("SELECT MIN(o.created_at) FROM offers o JOIN rail r ON r.deal_id = o.deal_id WHERE r.status = ?",
                  {std::string(ADMITTED)});
  if (!admitted.empty() && !sql_is_null(admitted[0][0])) {
    oldest_admitted = t - sql_real(admitted[0][0]);
  }
  Json rail = Json::object();
  rail["by_status"] = by_status;
  rail["open"] = open;
  rail["refused"] = refused;
  rail["oldest_open_seconds"] = round1(oldest_open);
  rail["oldest_admitted_seconds"] = round1(oldest_admitted);
  // Null means that no connection state is known, which is different from false.
  std::optional<bool> connected = options_.connected ? options_.connected() : std::nullopt;
  rail["connected"] = connected ? Json(*connected) : Json();
  Json out = Json::object();
  out["rail"] = rail;
  auto last = sql_->query("SELECT MAX(created_at) FROM offers");
  out["last_offer_seconds"] =
      (last.empty() || sql_is_null(last[0][0])) ? Json() : Json(round1(t - sql_real(last[0][0])));
  return out;
}

// Deletes old deals of members whose ids start with prefix. An empty prefix would match everybody
// and is refused. With 24 hours the cutoff lies 86400 seconds before now.
Json HackathonStore::prune(const std::string& prefix, double older_than_hours) {
  if (prefix.empty()) {
    throw ServiceError("PRUNE_PREFIX_REQUIRED");
  }
  std::int64_t cutoff = static_cast<std::int64_t>(std::floor(now() - older_than_hours * 3600.0));
  Json out = Json::object();
  std::lock_guard<std::recursive_mutex> g(lock_);
  // The prefix is compared as text, never read as a LIKE pattern.
  const char* test_device = "SELECT device_id FROM devices WHERE substr(member_id, 1, length(?)) = ?";
  if (sql_->query(test_device, {prefix, prefix}).empty()) {
    out["deleted"] = 0;
    out["cutoff"] = cutoff;
    return out;
  }
  std::int64_t deleted = 0;
  // Each round deletes what it selected and commits, so the next selection finds other rows and
  // the loop ends at an empty batch. A failure midway keeps the batches already committed.
  for (;;) {
    SqlTransaction tx(*sql_);
    // Both parties must match the prefix, or the joiner be absent, so a deal with a member outside
    // it stays. A rail row must be missing, WITNESSED or RAIL_REFUSED; deals still on their way
    // are kept whatever their age.
    auto batch = sql_->query(
        "SELECT o.deal_id FROM offers o JOIN devices c ON c.device_id = o.creator_device "
        "LEFT JOIN devices j ON j.device_id = o.joiner_device LEFT JOIN rail r ON r.deal_id = o.deal_id "
        "WHERE o.created_at < ? AND substr(c.member_id, 1, length(?)) = ? "
        "AND (o.joiner_device IS NULL OR (j.device_id IS NOT NULL AND substr(j.member_id, 1, length(?)) = ?)) "
        "AND (r.deal_id IS NULL OR r.status IN (?, ?)) ORDER BY o.{order} LIMIT ?",
        {cutoff, prefix, prefix, prefix, prefix, std::string(WITNESSED), std::string(RAIL_REFUSED),
         std::int64_t{PRUNE_BATCH}});
    if (batch.empty()) {
      break;
    }
    for (const auto& b : batch) {
      std::string id = sql_text(b[0]);
      // Dependent rows go first and the offer last, so no statement leaves a confirmation or rail
      // row pointing at a deleted deal.
      sql_->execute("DELETE FROM confirmations WHERE deal_id = ?", {id});
      sql_->execute("DELETE FROM rail WHERE deal_id = ?", {id});
      sql_->execute("DELETE FROM offers WHERE deal_id = ?", {id});
    }
    tx.commit();
    deleted += static_cast<std::int64_t>(batch.size());
  }
  out["deleted"] = deleted;
  out["cutoff"] = cutoff;
  return out;
}

}  // namespace kavzeledge

// ------------------------------------------------------------------ HTTP

namespace kavzeledge {

namespace {

// Answers can carry tokens and join codes, so caches are told not to keep them.
platform::http::ServerResponse json_response(const Json& body, int status) {
  auto r = platform::http::ServerResponse::json(compact(body), status);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

platform::http::ServerResponse error_response(const std::string& code, int status) {
  Json body = Json::object();
  body["error"] = code;
  return json_response(body, status);
}

// An empty, oversized or malformed body, one with repeated names and one that is no object all get
// the same INVALID_JSON.
Json body_object(const platform::http::ServerRequest& request) {
  if (request.body.empty() || request.body.size() > MAX_BODY_BYTES) {
    throw ServiceError("INVALID_JSON");
  }
  Json value;
  try {
    value = zeledge::parse_json(request.body, zeledge::ParseOptions{.unique_names = true, .overflowing_floats = true});
  } catch (const std::exception&) {
    throw ServiceError("INVALID_JSON");
  }
  if (!value.is_object()) {
    throw ServiceError("INVALID_JSON");
  }
  return value;
}

// A missing field becomes null, which the store's methods treat like a value of the wrong type, so
// each reports its own error code.
Json member(const Json& body, const char* name) {
  return body.contains(name) ? body[name] : Json();
}

}  // namespace

CoordinatorService::CoordinatorService(HackathonStore& store) : store_(store) {}

CoordinatorService::~CoordinatorService() {
  stop();
}

// The order of the tests is part of the behaviour: health for local callers and activation come
// before authentication, everything else after it. A caller without a valid token thus gets 401
// even for an unknown path. Errors thrown anywhere below become JSON answers here.
platform::http::ServerResponse CoordinatorService::handle(const platform::http::ServerRequest& request) {
  try {
    // Devices reach the API at the network's fixed path "/hackathon/api/v1"
    // (the coordinator is mounted at "/hackathon/api"): the same routes
    // answer there, whether or not a front strips the mount.
    static constexpr std::string_view mount = "/hackathon/api";
    std::string_view routed = request.path;
    // Takes off the mount and leaves the version: "/hackathon/api/v1/deals" becomes "/v1/deals",
    // and a path that already starts with "/v1/" stays as it is.
    if (routed.rfind(std::string(mount) + "/v1/", 0) == 0) {
      routed.remove_prefix(mount.size());
    }
    const std::string path(routed);
    const std::string& method = request.method;
    if (method == "GET" && path == "/v1/health" && platform::url::is_loopback_host(request.remote_addr)) {
      return json_response(store_.health(), 200);
    }
    if (method == "POST" && path == "/v1/activate") {
      Json body = body_object(request);
      return json_response(
          store_.activate(member(body, "code"), member(body, "public_key"), member(body, "device_name")), 200);
    }
    auto authorization = request.header("Authorization");
    std::optional<DeviceIdentity> device;
    if (authorization && authorization->rfind("Bearer ", 0) == 0) {
      // 7 is the length of "Bearer ", including its space; the match is case-sensitive.
      device = store_.authenticate(std::string_view(*authorization).substr(7));
    }
    if (!device) {
      throw ServiceError("AUTHENTICATION_REQUIRED", 401);
    }
    static const std::string deals_prefix = "/v1/deals/";
    if (method == "POST" && path == "/v1/offers") {
      Json body = body_object(request);
      return json_response(
          store_.create_offer(*device, member(body, "description"), member(body, "amount"), member(body, "currency")),
          201);
    }
    if (method == "POST" && path == "/v1/offers/join") {
      Json body = body_object(request);
      return json_response(store_.join_offer(*device, member(body, "join_code")), 200);
    }
    if (method == "GET" && path == "/v1/deals") {
      return json_response(store_.deals(*device), 200);
    }
    if (path.rfind(deals_prefix, 0) == 0) {
      std::string rest = path.substr(deals_prefix.size());
      static const std::string confirm_suffix = "/confirm";
      if (method == "GET" && !rest.empty() && rest.find('/') == std::string::npos) {
        return json_response(store_.deal(*device, rest, true), 200);
      }
      // The strict comparison demands an id before the suffix: "deal-1/confirm" gives "deal-1",
      // while "/confirm" alone falls through to 404, as does an id with a slash in it.
      if (method == "POST" && rest.size() > confirm_suffix.size() &&
          rest.compare(rest.size() - confirm_suffix.size(), confirm_suffix.size(), confirm_suffix) == 0) {
        std::string deal_id = rest.substr(0, rest.size() - confirm_suffix.size());
        if (deal_id.find('/') == std::string::npos) {
          Json body = body_object(request);
          return json_response(
              store_.confirm(*device, deal_id, member(body, "proposal_sha256"), member(body, "signature")), 200);
        }
      }
    }
    throw ServiceError("NOT_FOUND", 404);
  } catch (const ServiceError& e) {
    return error_response(e.code(), e.status());
  } catch (const std::exception&) {
    // A database failure: the fixed answer, never its text.
    auto report = zeledge::error_report(std::current_exception());
    service_log::error(HACKATHON_LOGGER, "request failed: " + report.kind);
    auto r = platform::http::ServerResponse::json(INTERNAL_ERROR_BODY, 500);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }
}

int CoordinatorService::start(const std::string& host, int port) {
  platform::http::ServerOptions options;
  // A confirm request can keep its thread for up to rail_wait seconds, so several threads are
  // needed for others to be served meanwhile.
  options.threads = 16;
  // Bodies just over the limit are read and refused here as INVALID_JSON
  // (400); only far larger ones meet the server's own 413, which carries the
  // same JSON body.
  options.max_request_bytes = 16 * MAX_BODY_BYTES;
  // Answers requests the server turns away before they reach handle. The status is kept, so a 501
  // still goes out as 501 with NOT_FOUND in its body.
  options.refusal = [](int status) { return error_response(status == 501 ? "NOT_FOUND" : "INVALID_JSON", status); };
  server_ = std::make_unique<platform::http::Server>(options);
  // Captures this, so the service must stay in place while the server runs; the destructor stops
  // the server for that reason. Both routes match any path, which leaves unknown ones to handle.
  auto handler = [this](const platform::http::ServerRequest& r) { return handle(r); };
  server_->route("GET", ".*", handler);
  server_->route("POST", ".*", handler);
  return server_->start(host, port);
}

void CoordinatorService::stop() {
  if (server_) {
    server_->stop();
  }
}

// 0 until start has created the server.
int CoordinatorService::port() const {
  return server_ ? server_->port() : 0;
}

// Issues one code, prunes, or serves until interrupted; a code request wins if both one-shot
// options are given. Each way constructs a store, so even the short commands run its startup
// sweep. Failures go to err with exit status 1.
int run_coordinator(const CoordinatorArgs& args, std::ostream& out, std::ostream& err) {
  try {
    if (args.issue_code) {
      HackathonStore store(args.database, args.secret);
      out << store.issue_code(args.member_id, args.display_name, args.kind, args.duns) << "\n";
      return 0;
    }
    if (args.prune_prefix) {
      HackathonStore store(args.database, args.secret);
      out << compact(store.prune(*args.prune_prefix, args.prune_older_than_hours)) << "\n";
      return 0;
    }
    // Comes before the store and the server start their threads, so that an interrupt is left for
    // wait_for_interrupt to receive.
    platform::block_interrupts();
    HackathonStore store(args.database, args.secret);
    CoordinatorService service(store);
    int port = service.start(args.host, args.port);
    service_log::info(HACKATHON_LOGGER, "coordinator serving on " + args.host + ":" + std::to_string(port));
    platform::wait_for_interrupt();
    service_log::info(HACKATHON_LOGGER, "coordinator stopping");
    // The service stops before the store closes, because requests still being answered use the
    // database. The declaration order gives the same sequence when an exception unwinds.
    service.stop();
    store.close();
    return 0;
  } catch (const ServiceError& e) {
    err << "error: " << e.code() << "\n";
    return 1;
  } catch (const std::exception& e) {
    err << "error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace kavzeledge
