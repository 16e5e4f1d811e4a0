#include "kavzeledge/edge_worker.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kavzeledge/pilot_budget.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "zeledge/adapters/base.h"
#include "zeledge/adapters/generic.h"
#include "zeledge/adapters/marketplace.h"
#include "zeledge/adapters/registry.h"
#include "zeledge/book.h"
#include "zeledge/canonical.h"
#include "zeledge/durable.h"
#include "zeledge/edge.h"
#include "zeledge/mcp/server.h"
#include "zeledge/members.h"
#include "zeledge/testbed.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

constexpr const char* IMPORT_REQUIRED[] = {"id",       "role",        "period",         "system",
                                           "document", "contract_no", "counterparty_id"};
constexpr const char* CONFIGURE_FIELDS[] = {"system", "generic", "simulation", "counterparties",
                                            "simulation_daily_limit"};
constexpr const char* BUILTIN_SOURCES[] = {"SAP-S4HANA", "ORACLE-FUSION", "MS-DYNAMICS-365-FO", "DUZI-ZOVOZO"};

// Last second of 9999-12-31: beyond it a slot has no YYYY-MM-DD date.
constexpr double MAX_PILOT_NOW = 253402300799.0;

std::string join_path(const std::string& dir, const char* name) {
  return dir + "/" + name;
}

// Characters as the parent counts them: Unicode code points of UTF-8 text.
std::int64_t char_count(std::string_view text) {
  std::int64_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) {
      ++n;
    }
  }
  return n;
}

// A JSON whole number (never a boolean) greater than 0; an integer literal
// too long for 64 bits counts, clamped to the largest int64.
std::optional<std::int64_t> positive_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v == 0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
  }
  if (zeledge::is_big_integer(value)) {
    std::string digits = zeledge::big_integer_text(value);
    if (!digits.empty() && digits[0] != '-') {
      return INT64_MAX;
    }
  }
  return std::nullopt;
}

bool is_limit(const Json& value) {
  auto v = positive_integer(value);
  return v && *v <= 100;
}

// Whether a configuration value is on: null, false, zero and an empty text,
// list or object are off; every other value is on.
bool truthy(const Json& value) {
  if (value.is_null()) {
    return false;
  }
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return value.get<std::int64_t>() != 0;
  }
  if (value.is_number_float()) {
    return value.get<double>() != 0.0;
  }
  if (value.is_string() || value.is_array() || value.is_object()) {
    return !value.empty();
  }
  return true;
}

bool same_value(const Json& a, const Json& b) {
  return zeledge::compact_sorted(a) == zeledge::compact_sorted(b);
}

const std::string& text_field(const Json& object, const char* name) {
  return object.at(name).get_ref<const std::string&>();
}

// A request field the command needs; missing is a lookup error naming it.
const Json& needed(const Json& request, const char* name) {
  auto it = request.find(name);
  if (it == request.end()) {
    throw zeledge::LookupError(zeledge::quoted(std::string_view(name)));
  }
  return *it;
}

}  // namespace

// ---- configuration ----------------------------------------------------------

Json default_edge_config() {
  std::string uuid = platform::uuid4();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  Json c = Json::object();
  c["schema"] = EDGE_SCHEMA;
  c["member_id"] = "urn:zeledge:member:local-" + uuid.substr(0, 16);
  c["counterparties"] = Json::array();
  c["system"] = "DUZI-ZOVOZO";
  c["simulation"] = false;
  c["simulation_interval_seconds"] = 864;
  c["simulation_daily_limit"] = 100;
  c["max_records"] = 100000;
  c["max_data_bytes"] = 1073741824;
  c["generic"] = Json::object();
  return c;
}

std::string edge_config_text(const Json& config) {
  return zeledge::dumps(config);
}

Json validate_edge_config(const Json& config) {
  if (!config.is_object() || !config.contains("schema") || config["schema"] != EDGE_SCHEMA) {
    throw zeledge::InvalidValueError(MSG_UNSUPPORTED_CONFIG);
  }
  if (!config.contains("simulation") || !config["simulation"].is_boolean()) {
    throw zeledge::InvalidValueError(MSG_SIMULATION_EXPLICIT);
  }
  for (const char* name : {"simulation_interval_seconds", "max_records", "max_data_bytes"}) {
    if (!config.contains(name) || !positive_integer(config[name])) {
      throw zeledge::InvalidValueError(MSG_CAPACITY_INTERVAL);
    }
  }
  Json out = config;
  if (!out.contains("simulation_daily_limit")) {
    out["simulation_daily_limit"] = 100;
  } else if (!is_limit(out["simulation_daily_limit"])) {
    throw zeledge::InvalidValueError(MSG_DAILY_LIMIT);
  }
  return out;
}

Json load_edge_config(const std::string& dir) {
  platform::make_dirs(dir, 0700);
  const std::string path = join_path(dir, EDGE_CONFIG_FILE);
  if (!platform::file_exists(path)) {
    // Written whole under a private name and linked into place, so a crash
    // here never leaves a torn file that would stop every later start; if
    // another first start won the race, its file stands and is used.
    platform::create_exclusive(path, edge_config_text(default_edge_config()), 0600);
  }
  return validate_edge_config(zeledge::parse_json(platform::read_file(path)));
}

std::string synthetic_peer(const std::string& member_id) {
  return "urn:zeledge:member:sim-" + platform::sha256_hex(member_id).substr(0, 16);
}

// Days since 1970-01-01 and back, proleptic Gregorian calendar.
std::string date_of_day(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) {
    ++y;
  }
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                static_cast<long long>(d));
  return buf;
}

std::optional<std::int64_t> day_of_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
    return std::nullopt;
  }
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
  }
  std::int64_t y = std::stoll(text.substr(0, 4));
  const std::int64_t m = std::stoll(text.substr(5, 2));
  const std::int64_t d = std::stoll(text.substr(8, 2));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) {
    return std::nullopt;
  }
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::shared_ptr<const zeledge::adapters::ErpAdapter> choose_adapter(const std::string& system, const Json& config) {
  namespace ad = zeledge::adapters;
  if (system == ad::MARKETPLACE_SYSTEM) {
    return std::make_shared<ad::MarketplaceAdapter>();
  }
  if (system == ad::ACME_SYSTEM) {
    return std::make_shared<ad::ErpAdapter>(ad::builtin_generic_adapter(ad::ACME_SYSTEM));
  }
  auto generic = config.find("generic");
  if (generic != config.end() && generic->is_object() && generic->contains(system)) {
    const Json& entry = (*generic)[system];
    if (!entry.is_object() || !entry.contains("columns")) {
      throw zeledge::LookupError(zeledge::quoted(std::string_view("columns")));
    }
    if (!entry.contains("doc_kinds")) {
      throw zeledge::LookupError(zeledge::quoted(std::string_view("doc_kinds")));
    }
    return std::make_shared<ad::ErpAdapter>(ad::generic_adapter(system, entry["columns"], entry["doc_kinds"]));
  }
  return std::make_shared<ad::ErpAdapter>(ad::adapter_for(system));
}

// ---- core -------------------------------------------------------------------

Core::Core(std::string dir) : dir_(std::move(dir)) {
  try {
    open();
  } catch (...) {
    close();
    throw;
  }
}

Core::~Core() {
  try {
    close();
  } catch (...) {
    // Closing releases files and locks; nothing is left to report to.
  }
}

void Core::open() {
  config_ = std::make_unique<Json>(load_edge_config(dir_));
  if (!(*config_).contains("member_id") || !(*config_)["member_id"].is_string() || !(*config_).contains("system") ||
      !(*config_)["system"].is_string() || !(*config_).contains("counterparties") ||
      !(*config_)["counterparties"].is_array()) {
    throw zeledge::InvalidValueError(MSG_INVALID_PROFILE);
  }
  if ((*config_).contains("generic") && !(*config_)["generic"].is_object()) {
    throw zeledge::InvalidValueError(MSG_GENERIC_OBJECT);
  }
  member_id_ = (*config_)["member_id"].get<std::string>();
  const std::string system = (*config_)["system"].get<std::string>();
  peer_ = synthetic_peer(member_id_);

  registry_ = std::make_shared<zeledge::MemberRegistry>();
  registry_->register_member(zeledge::Member(member_id_, "Local installation", "HR", system));
  bool peer_named = false;
  for (const Json& cp : (*config_)["counterparties"]) {
    if (!cp.is_string()) {
      throw zeledge::InvalidValueError(MSG_INVALID_PROFILE);
    }
    const std::string id = cp.get<std::string>();
    registry_->register_member(zeledge::Member(id, id, "HR", "DUZI-ZOVOZO"));
    peer_named = peer_named || id == peer_;
  }
  if (!peer_named) {
    registry_->register_member(zeledge::Member(peer_, "Synthetic counterparty", "HR", "DUZI-ZOVOZO"));
  }

  Json identity = Json::object();
  identity["member_id"] = member_id_;
  identity["schema"] = EDGE_SCHEMA;
  operations_ = std::make_unique<zeledge::Journal>(join_path(dir_, OPERATIONS_FILE), identity);

  // A rail is loaded only when the configuration names its one profile, and
  // no rail adapter ships with this build: such a configuration cannot open.
  if ((*config_).contains("rail") && truthy((*config_)["rail"])) {
    Json want = Json::object();
    want["profile"] = RAIL_PROFILE;
    if (!same_value((*config_)["rail"], want)) {
      throw zeledge::InvalidValueError(MSG_UNSUPPORTED_RAIL);
    }
    throw zeledge::InvalidValueError(MSG_RAIL_UNAVAILABLE);
  }

  zeledge::EdgeOptions options;
  options.book_path = join_path(dir_, BOOK_FILE);
  options.spool = true;
  edge_ = std::make_unique<zeledge::ZELedge>(member_id_, registry_, adapter(system), options);
  mcp_ = std::make_unique<zeledge::mcp::EdgeMCPServer>(*edge_);
  sealed_count_ = edge_->sealed_count();
  const std::optional<zeledge::Snapshot> last = edge_->last_sealed();
  last_sealed_to_seq_ = last ? last->to_seq : -1;

  replay();

  // Synthetic records written before the budget existed still count
  // against it. A "sim-" record whose date is not a real calendar day is
  // left out rather than stopping the open. The book file is streamed line
  // by line (the edge has just verified it), so memory stays flat however
  // long the book is.
  std::vector<LegacyReservation> legacy;
  const std::int64_t height = edge_->book().height();
  if (height > 0) {
    platform::LineReader reader(join_path(dir_, BOOK_FILE));
    std::string line;
    for (std::int64_t seq = 0; seq < height && reader.next(line); ++seq) {
      // Book lines write text as itself, so a "sim-" number shows literally;
      // only a line holding an escape could hide one. Others need no parse.
      if (line.find("sim-") == std::string::npos && line.find("\\u") == std::string::npos) {
        continue;
      }
      const zeledge::Entry entry = zeledge::entry_from_json(zeledge::parse_json(line));
      const Json& record = *entry.record;
      auto ref = record.find("own_doc_ref");
      if (ref == record.end() || !ref->is_object()) {
        continue;
      }
      auto no = ref->find("document_no");
      auto date = record.find("doc_date");
      if (no == ref->end() || !no->is_string() || date == record.end() || !date->is_string()) {
        continue;
      }
      const std::string& number = no->get_ref<const std::string&>();
      if (number.rfind("sim-", 0) != 0) {
        continue;
      }
      if (auto day = day_of_date(date->get<std::string>().substr(0, 10))) {
        legacy.push_back({number, *day});
      }
    }
  }
  pilot_budget_ = std::make_unique<PilotBudget>(join_path(dir_, PILOT_BUDGET_FILE), member_id_, legacy);
}

void Core::check_open() const {
  if (closed_ || edge_ == nullptr || operations_ == nullptr) {
    throw WorkerStateError(MSG_CORE_CLOSED);
  }
}

std::shared_ptr<const zeledge::adapters::ErpAdapter> Core::adapter(const std::string& system) {
  auto it = adapters_.find(system);
  if (it != adapters_.end()) {
    return it->second;
  }
  auto built = choose_adapter(system, (*config_));
  adapters_.emplace(system, built);
  return built;
}

void Core::apply(const Json& request) {
  zeledge::Relation relation = edge_->open_relation(
      text_field(request, "contract_no"), text_field(request, "counterparty_id"), text_field(request, "role"));
  auto source = adapter(text_field(request, "system"));
  zeledge::RecordOptions options;
  options.adapter = source.get();
  auto originator = request.find("originator_doc_no");
  if (originator != request.end() && originator->is_string() && !originator->empty()) {
    options.originator_doc_no = originator->get<std::string>();
  }
  zeledge::Entry entry = edge_->record(request.at("document"), relation, options);
  if (entry.seq > last_sealed_to_seq_) {
    if (auto snapshot = edge_->seal(text_field(request, "period"))) {
      last_sealed_to_seq_ = snapshot->to_seq;
      ++sealed_count_;
    }
  }
  completed_.insert(text_field(request, "id"));
}

// The entry the request yields, derived on a throwaway in-memory edge: it
// runs the adapter, the grammar and the book's own checks and writes nothing.
zeledge::Entry Core::probe(const Json& request) {
  zeledge::ZELedge probe(member_id_, registry_, adapter(text_field(request, "system")));
  zeledge::Relation relation = probe.open_relation(text_field(request, "contract_no"),
                                                   text_field(request, "counterparty_id"), text_field(request, "role"));
  zeledge::RecordOptions options;
  auto originator = request.find("originator_doc_no");
  if (originator != request.end() && originator->is_string() && !originator->empty()) {
    options.originator_doc_no = originator->get<std::string>();
  }
  zeledge::Entry entry = probe.record(request.at("document"), relation, options);
  probe.close();
  return entry;
}

void Core::replay() {
  std::vector<Json> requests = operations_->events();
  for (const Json& request : requests) {
    if (!request.is_object() || !request.contains("id") || !request["id"].is_string()) {
      throw zeledge::StateError(zeledge::JOURNAL_DAMAGED);
    }
    journalled_.emplace(request["id"].get<std::string>(),
                        platform::to_hex(platform::sha256(zeledge::canonical_bytes(request))));
  }
  // Requests are accepted one at a time and each is applied (here, or by
  // the open after a crash) before the next is accepted, and the book is
  // append-only and forced. So the book holds a prefix of the journal's
  // effects: find the latest request whose record is already there and
  // apply from it on. It is applied again so that an entry whose seal a
  // crash interrupted is sealed now; every request after it is new to the
  // book. A lost book makes the walk reach the start and replay everything.
  std::size_t start = 0;
  for (std::size_t k = requests.size(); k-- > 0;) {
    std::optional<std::string> hash;
    try {
      hash = probe(requests[k]).record_hash;
    } catch (const zeledge::Error&) {
      // Accepted once, so it derived then; treat it as not yet applied.
    }
    if (hash && edge_->book().by_record_hash(*hash)) {
      start = k;
      break;
    }
  }
  for (std::size_t k = 0; k < start; ++k) {
    completed_.insert(requests[k]["id"].get<std::string>());
  }
  for (std::size_t k = start; k < requests.size(); ++k) {
    apply(requests[k]);
  }
}

std::int64_t Core::data_bytes() const {
  // Asked before every import, so it lists the folder with plain POSIX calls
  // (one stat per name, relative to the open folder) rather than building a
  // path object per entry. Links are followed, as a size check of what the
  // folder holds should; an entry that vanishes meanwhile counts nothing.
  DIR* listing = ::opendir(dir_.c_str());
  if (listing == nullptr) {
    throw std::system_error(errno, std::generic_category(), "list " + dir_);
  }
  const int fd = ::dirfd(listing);
  std::int64_t total = 0;
  for (;;) {
    errno = 0;
    const struct dirent* item = ::readdir(listing);
    if (item == nullptr) {
      break;
    }
    if (item->d_type != DT_REG && item->d_type != DT_LNK && item->d_type != DT_UNKNOWN) {
      continue;
    }
    struct stat st {};
    if (::fstatat(fd, item->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<std::int64_t>(st.st_size);
    }
  }
  const int err = errno;
  ::closedir(listing);
  if (err != 0) {
    throw std::system_error(err, std::generic_category(), "list " + dir_);
  }
  return total;
}

Json Core::import_document(const Json& request) {
  check_open();
  if (failed_) {
    throw WorkerStateError(MSG_IMPORT_INTERRUPTED);
  }
  if (!request.is_object()) {
    throw zeledge::InvalidValueError(MSG_IMPORT_FIELDS);
  }
  for (const char* name : IMPORT_REQUIRED) {
    if (!request.contains(name)) {
      throw zeledge::InvalidValueError(MSG_IMPORT_FIELDS);
    }
  }
  for (const auto& [name, value] : request.items()) {
    bool known = name == "originator_doc_no" || std::any_of(std::begin(IMPORT_REQUIRED), std::end(IMPORT_REQUIRED),
                                                            [&](const char* n) { return name == n; });
    if (!known) {
      throw zeledge::InvalidValueError(MSG_IMPORT_FIELDS);
    }
  }
  for (const char* name : IMPORT_REQUIRED) {
    if (std::string_view(name) == "document") {
      continue;
    }
    const Json& v = request[name];
    if (!v.is_string()) {
      throw zeledge::InvalidValueError(MSG_IMPORT_IDENTITY);
    }
    std::int64_t n = char_count(v.get_ref<const std::string&>());
    if (n < 1 || n > 200) {
      throw zeledge::InvalidValueError(MSG_IMPORT_IDENTITY);
    }
  }
  // The originator's number is optional; when given it must be text, or the
  // record could not carry it.
  if (request.contains("originator_doc_no")) {
    const Json& o = request["originator_doc_no"];
    if (!o.is_null() && !o.is_string()) {
      throw zeledge::InvalidValueError(MSG_IMPORT_IDENTITY);
    }
  }
  const std::string& role = text_field(request, "role");
  if ((role != "BUYER" && role != "SELLER") || !request["document"].is_object()) {
    throw zeledge::InvalidValueError(MSG_IMPORT_DOCUMENT_ROLE);
  }
  // The journal keeps canonical bytes; a value they cannot hold exactly is
  // refused here, while nothing has been written, rather than failing the
  // write-ahead append.
  std::string body;
  try {
    body = zeledge::canonical_bytes(request);
  } catch (const zeledge::CanonicalizationError&) {
    throw zeledge::InvalidValueError(MSG_IMPORT_VALUE);
  }
  const std::string digest = platform::to_hex(platform::sha256(body));
  const std::string& id = text_field(request, "id");
  auto seen = journalled_.find(id);
  if (seen != journalled_.end()) {
    if (seen->second != digest) {
      throw zeledge::InvalidValueError(MSG_IMPORT_ID_REUSED);
    }
    Json dup = Json::object();
    dup["status"] = "LOCAL_SEALED";
    dup["duplicate"] = true;
    return dup;
  }
  const auto& max_records = positive_integer((*config_)["max_records"]);
  if (edge_->book().height() >= *max_records) {
    throw zeledge::InvalidValueError(MSG_RECORD_CAPACITY);
  }
  const auto& max_bytes = positive_integer((*config_)["max_data_bytes"]);
  if (data_bytes() >= *max_bytes) {
    throw zeledge::InvalidValueError(MSG_STORAGE_CAPACITY);
  }
  edge_->open_relation(text_field(request, "contract_no"), text_field(request, "counterparty_id"), role);
  const zeledge::Entry probed = probe(request);
  auto existing = edge_->book().by_event(probed.event_key);
  if (existing && existing->record_hash != probed.record_hash) {
    throw zeledge::InvalidValueError(MSG_EVENT_DIFFERS);
  }
  // Write-ahead: from here the import is accepted.
  operations_->append(request);
  journalled_.emplace(id, digest);
  try {
    apply(request);
  } catch (...) {
    failed_ = true;
    throw;
  }
  Json out = Json::object();
  out["status"] = "LOCAL_SEALED";
  out["duplicate"] = false;
  return out;
}

Json Core::status() {
  check_open();
  Json edge_status = mcp_->call("edge_status");
  Json s = Json::object();
  s["schema"] = EDGE_SCHEMA;
  s["member_id"] = member_id_;
  s["system"] = (*config_)["system"];
  s["simulation"] = (*config_)["simulation"];
  s["enrolled"] = false;
  s["simulation_daily_limit"] = (*config_)["simulation_daily_limit"];
  s["transfer_state"] = transfer_state_;
  s["rail"] = "NOT_CONFIGURED";
  s["book"] = edge_status["content"];
  s["d4"] = nullptr;
  s["records"] = edge_->book().height();
  s["snapshots"] = sealed_count_;
  s["imports"] = static_cast<std::int64_t>(completed_.size());
  s["counterparties"] = (*config_)["counterparties"];
  s["simulation_peer"] = peer_;
  Json sources = Json::array();
  for (const char* name : BUILTIN_SOURCES) {
    sources.push_back(name);
  }
  if ((*config_).contains("generic")) {
    for (const auto& [name, mapping] : (*config_)["generic"].items()) {
      sources.push_back(name);
    }
  }
  s["sources"] = std::move(sources);
  return s;
}

Json Core::book() {
  check_open();
  const std::int64_t height = edge_->book().height();
  Json rows = Json::array();
  for (const zeledge::Entry& entry : edge_->book().entries_since(std::max<std::int64_t>(0, height - BOOK_ROWS))) {
    Json args = Json::object();
    args["event_key"] = entry.event_key;
    Json disclosed = mcp_->call("edge_disclose", args);
    if (disclosed.value("isError", true)) {
      continue;  // not sealed yet
    }
    const Json& content = disclosed["content"];
    const Json& record = content["record"];
    std::string qty;
    if (record.contains("lines")) {
      bool first = true;
      for (const Json& line : record["lines"]) {
        if (!first) {
          qty += " / ";
        }
        first = false;
        qty += line.value("quantity", "");
      }
    }
    Json row = Json::object();
    row["at"] = record["doc_date"];
    row["counterparty"] = record["counterparty_id"];
    row["goods"] = record["doc_kind"];
    row["qty"] = qty;
    row["amount"] = record.contains("amount") ? record["amount"] : Json(nullptr);
    row["currency"] = record.contains("currency") ? record["currency"] : Json("");
    row["direction"] = record["role"] == "BUYER" ? "purchase" : "sale";
    row["status"] = "LOCAL_SEALED";
    row["source"] = record["own_doc_ref"]["system"];
    row["event_key"] = entry.event_key;
    row["snapshot_root"] = content["snapshot"]["root"];
    rows.push_back(std::move(row));
  }
  return rows;
}

Json Core::collect_d4() {
  check_open();
  Json out = Json::object();
  out["status"] = "NOT_CONFIGURED";
  return out;
}

Json Core::export_d4(const std::string& /*event_key*/) {
  check_open();
  throw zeledge::InvalidValueError(MSG_D4_NOT_CONFIGURED);
}

void Core::configure(const Json& changes) {
  check_open();
  if (!changes.is_object()) {
    throw zeledge::InvalidValueError(MSG_CONFIG_FIELDS);
  }
  for (const auto& [name, value] : changes.items()) {
    if (std::none_of(std::begin(CONFIGURE_FIELDS), std::end(CONFIGURE_FIELDS),
                     [&](const char* n) { return name == n; })) {
      throw zeledge::InvalidValueError(MSG_CONFIG_FIELDS);
    }
  }
  if (failed_) {
    throw WorkerStateError(MSG_RESTART_BEFORE_CONFIG);
  }
  Json updated = (*config_);
  for (const auto& [name, value] : changes.items()) {
    if (name != "counterparties") {
      updated[name] = value;
    }
  }
  if (!updated.contains("generic") || !updated["generic"].is_object()) {
    throw zeledge::InvalidValueError(MSG_GENERIC_OBJECT);
  }
  // Records already depend on the mappings they were read with.
  if ((*config_).contains("generic")) {
    for (const auto& [name, mapping] : (*config_)["generic"].items()) {
      if (!updated["generic"].contains(name) || !same_value(updated["generic"][name], mapping)) {
        throw zeledge::InvalidValueError(MSG_MAPPING_REBOUND);
      }
    }
  }
  if (!is_limit(updated["simulation_daily_limit"])) {
    throw zeledge::InvalidValueError(MSG_DAILY_LIMIT);
  }
  const Json given = changes.contains("counterparties") ? changes["counterparties"] : Json::array();
  if (!updated["simulation"].is_boolean() || !given.is_array() || !updated["system"].is_string()) {
    throw zeledge::InvalidValueError(MSG_INVALID_PROFILE);
  }
  for (const Json& cp : given) {
    if (!cp.is_string()) {
      throw zeledge::InvalidValueError(MSG_INVALID_PROFILE);
    }
    zeledge::Member(cp.get<std::string>(), "", "HR", "DUZI-ZOVOZO");  // checks the identifier
  }
  // Counterparties are only ever added.
  Json merged = (*config_)["counterparties"];
  for (const Json& cp : given) {
    if (std::find(merged.begin(), merged.end(), cp) == merged.end()) {
      merged.push_back(cp);
    }
  }
  updated["counterparties"] = std::move(merged);
  choose_adapter(updated["system"].get<std::string>(), updated);
  for (const auto& [name, mapping] : updated["generic"].items()) {
    choose_adapter(name, updated);
  }
  platform::write_atomic(join_path(dir_, EDGE_CONFIG_FILE), edge_config_text(updated), 0600);
}

Json Core::simulate(double now) {
  check_open();
  if (!(*config_)["simulation"].get<bool>()) {
    Json out = Json::object();
    out["status"] = "DISABLED";
    return out;
  }
  const std::int64_t limit = *positive_integer((*config_)["simulation_daily_limit"]);
  if (!std::isfinite(now) || now > MAX_PILOT_NOW || now < -MAX_PILOT_NOW) {
    throw zeledge::InvalidValueError(PILOT_INVALID_RESERVATION);
  }
  // Whole seconds toward zero, then floor division, as the parent's clock
  // has always been read.
  const auto seconds = static_cast<std::int64_t>(now);
  auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); };
  const std::int64_t interval =
      std::max<std::int64_t>(60, *positive_integer((*config_)["simulation_interval_seconds"]));
  const std::int64_t slot = floor_div(seconds, interval);
  const std::string id = "sim-" + std::to_string(slot);
  const std::string verdict = pilot_budget_->reserve(id, floor_div(seconds, 86400), limit);
  if (verdict != PILOT_RESERVED && verdict != PILOT_RETRY) {
    Json out = Json::object();
    out["status"] = verdict;
    out["daily_limit"] = limit;
    return out;
  }
  const std::string system = (*config_)["system"].get<std::string>();
  zeledge::testbed::NativeFacts facts;
  facts.company_code = "PILOT";
  facts.document_no = id;
  facts.doc_date = date_of_day(floor_div(slot * interval, 86400));
  facts.amount = "100.00";
  facts.currency = "EUR";
  Json request = Json::object();
  request["id"] = id;
  request["system"] = system;
  request["document"] = zeledge::testbed::native_document(system, "CONTRACT", facts);
  request["contract_no"] = id;
  request["counterparty_id"] = peer_;
  request["role"] = "BUYER";
  request["period"] = id;
  return import_document(request);
}

Json Core::read(const std::string& tool, const std::optional<Json>& arguments) {
  check_open();
  return arguments ? mcp_->call(tool, *arguments) : mcp_->call(tool);
}

void Core::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  if (pilot_budget_ != nullptr) {
    pilot_budget_->close();
    pilot_budget_.reset();
  }
  mcp_.reset();
  if (edge_ != nullptr) {
    edge_->close();
    edge_.reset();
  }
  if (operations_ != nullptr) {
    operations_->close();
    operations_.reset();
  }
}

// ---- command loop -------------------------------------------------------------

namespace {

// Request lines from a descriptor. A line over the limit is reported as too
// large and its bytes are dropped as they arrive, so memory stays bounded.
class LineInput {
 public:
  explicit LineInput(int fd) : fd_(fd), buf_(1 << 16, '\0') {}

  // False at end of input with nothing left.
  bool next(std::string* line, bool* too_large) {
    line->clear();
    *too_large = false;
    std::int64_t chars = 0;
    bool any = false;
    for (;;) {
      if (pos_ == len_ && !fill()) {
        return any;
      }
      any = true;
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const std::size_t n = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
      if (!*too_large) {
        chars += char_count(std::string_view(start, n));
        if (chars + (nl ? 1 : 0) > MAX_REQUEST_CHARS) {
          *too_large = true;
          line->clear();
          line->shrink_to_fit();
        } else {
          line->append(start, n);
        }
      }
      pos_ += n + (nl ? 1 : 0);
      if (nl) {
        return true;
      }
    }
  }

 private:
  bool fill() {
    if (eof_) {
      return false;
    }
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Json success(Json result) {
  Json r = Json::object();
  r["ok"] = true;
  r["result"] = std::move(result);
  return r;
}

Json failure(const std::string& kind, std::string message) {
  if (!zeledge::is_utf8(message)) {
    message = "unprintable error text";
  }
  Json r = Json::object();
  r["ok"] = false;
  r["error"] = kind;
  r["message"] = std::move(message);
  return r;
}

// The failure response of the exception in flight; a StateError also
// reports that the latch must be set.
Json failure_of(const std::exception_ptr& error, bool* state_error) {
  try {
    std::rethrow_exception(error);
  } catch (const zeledge::StateError& e) {
    *state_error = true;
    return failure(e.kind(), e.what());
  } catch (const zeledge::Error& e) {
    return failure(e.kind(), e.what());
  } catch (const platform::SqliteError& e) {
    return failure("OperationalError", e.what());
  } catch (const std::system_error& e) {
    return failure("OSError", e.what());
  } catch (const std::bad_alloc&) {
    return failure("MemoryError", "out of memory");
  } catch (const std::exception& e) {
    return failure("RuntimeError", e.what());
  } catch (...) {
    return failure("RuntimeError", "unknown failure");
  }
}

}  // namespace

int serve(const std::string& dir, int in_fd, int out_fd) {
  platform::ignore_sigpipe();
  std::unique_ptr<Core> core;
  try {
    core = std::make_unique<Core>(dir);
  } catch (const zeledge::StateError& e) {
    std::fprintf(stderr, "edge worker: cannot open %s: %s (%s)\n", dir.c_str(), e.what(), e.cause().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "edge worker: cannot open %s: %s\n", dir.c_str(), e.what());
    return 1;
  }

  LineInput input(in_fd);
  std::string line;
  bool too_large = false;
  while (input.next(&line, &too_large)) {
    Json response;
    bool end_after = false;
    bool state_error = false;
    try {
      if (too_large) {
        throw zeledge::InvalidValueError(MSG_REQUEST_TOO_LARGE);
      }
      Json request = zeledge::parse_json(line);
      if (!request.is_object()) {
        throw zeledge::TypeMismatchError(MSG_NOT_AN_OBJECT);
      }
      auto it = request.find("command");
      const std::string command = it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
      if (command == "stop") {
        break;
      } else if (command == "status") {
        response = success(core->status());
      } else if (command == "book") {
        response = success(core->book());
      } else if (command == "import") {
        response = success(core->import_document(needed(request, "request")));
      } else if (command == "tick") {
        const Json& now = needed(request, "now");
        if (!now.is_number()) {
          throw zeledge::TypeMismatchError(MSG_NOW_NUMBER);
        }
        Json result = core->simulate(now.get<double>());
        result["d4"] = core->collect_d4();
        response = success(std::move(result));
      } else if (command == "collect") {
        response = success(core->collect_d4());
      } else if (command == "export-d4") {
        const Json& key = needed(request, "event_key");
        if (!key.is_string()) {
          throw zeledge::TypeMismatchError(MSG_EVENT_KEY_STRING);
        }
        response = success(core->export_d4(key.get<std::string>()));
      } else if (command == "configure") {
        core->configure(needed(request, "changes"));
        core->close();
        core.reset();
        try {
          core = std::make_unique<Core>(dir);
        } catch (...) {
          // The new configuration is in place; a fresh worker opens it.
          end_after = true;
          throw;
        }
        response = success(core->status());
      } else if (command == "read") {
        const Json& tool = needed(request, "tool");
        if (!tool.is_string()) {
          throw zeledge::TypeMismatchError(MSG_TOOL_STRING);
        }
        std::optional<Json> arguments;
        if (request.contains("arguments")) {
          arguments = request["arguments"];
        }
        response = success(core->read(tool.get<std::string>(), arguments));
      } else {
        throw zeledge::InvalidValueError(MSG_UNKNOWN_COMMAND);
      }
    } catch (...) {
      response = failure_of(std::current_exception(), &state_error);
      if (state_error && core != nullptr) {
        core->set_failed();
      }
    }
    std::string text;
    try {
      text = zeledge::dumps(response);
    } catch (const std::exception&) {
      text = zeledge::dumps(failure("RuntimeError", "response could not be written"));
    }
    text += '\n';
    if (!write_all(out_fd, text)) {
      break;
    }
    if (end_after || core == nullptr || core->failed()) {
      break;
    }
  }
  if (core != nullptr) {
    core->close();
  }
  return 0;
}

int edge_worker_main(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--data" || args[1].empty()) {
    std::fputs("usage: kavzeledge-desktop --edge-worker --data DIR\n", stderr);
    return 2;
  }
  return serve(args[1], 0, 1);
}

}  // namespace kavzeledge
