#include "kavzeledge/edge_worker.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "kavzeledge/d4.h"
#include "kavzeledge/pilot_budget.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "zeledge/adapters/base.h"
#include "zeledge/book.h"
#include "zeledge/canonical.h"
#include "zeledge/custody.h"
#include "zeledge/durable.h"
#include "zeledge/edge.h"
#include "zeledge/framesink.h"
#include "zeledge/grammar.h"
#include "zeledge/mcp/server.h"
#include "zeledge/members.h"
#include "zeledge/testbed.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

constexpr const char* CONFIGURE_FIELDS[] = {"system", "generic", "simulation", "counterparties",
                                            "simulation_daily_limit"};
constexpr const char* BUILTIN_SOURCES[] = {"SAP-S4HANA", "ORACLE-FUSION", "MS-DYNAMICS-365-FO", "DUZI-ZOVOZO"};

// Last second of 9999-12-31: beyond it a slot has no YYYY-MM-DD date.
constexpr double MAX_PILOT_NOW = 253402300799.0;

// How much one accepted import can grow DIR at most: its bytes kept in the
// journal, the book line and the snapshot, each possibly twice (a SQLite log
// and its later checkpoint), plus the pages every commit of the three
// stores touches.
constexpr std::int64_t IMPORT_GROWTH_PER_BYTE = 6;
constexpr std::int64_t IMPORT_GROWTH_FIXED = 256 * 1024;

std::string join_path(const std::string& dir, const char* name) {
  return dir + "/" + name;
}

bool same_value(const Json& a, const Json& b) {
  return zeledge::compact_sorted(a) == zeledge::compact_sorted(b);
}

zeledge::RecordOptions record_options(const ImportRequest& request, const zeledge::adapters::ErpAdapter* adapter) {
  zeledge::RecordOptions options;
  options.adapter = adapter;
  options.originator_doc_no = request.originator_doc_no;
  return options;
}

}  // namespace

const char* WorkerStateError::kind() const noexcept {
  return zeledge::kinds::RUNTIME;
}

std::string synthetic_peer(const std::string& member_id) {
  return "urn:zeledge:member:sim-" + platform::sha256_hex(member_id).substr(0, 16);
}

// ---- open and close -----------------------------------------------------------

Core::Core(std::string dir, std::shared_ptr<RailAdapter> rail) : dir_(std::move(dir)), rail_(std::move(rail)) {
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
  config_ = EdgeConfig::parse(load_edge_config(dir_));
  peer_ = synthetic_peer(config_.member_id);
  open_registry();

  Json identity = Json::object();
  identity["member_id"] = config_.member_id;
  identity["schema"] = EDGE_SCHEMA;
  // The operations journal's lock file makes this worker the folder's only
  // writer, so every store in it is opened exclusive.
  zeledge::JournalOptions exclusive;
  exclusive.exclusive = true;
  operations_ = std::make_unique<zeledge::Journal>(join_path(dir_, OPERATIONS_FILE), identity, exclusive);

  // A rail is loaded only when the configuration names its one profile.
  if (!rail_ && config_.rail) {
    rail_ = configured_rail(dir_, config_);
  }

  zeledge::EdgeOptions options;
  options.book_path = join_path(dir_, BOOK_FILE);
  options.spool = true;
  options.exclusive_custody = true;
  if (rail_) {
    open_rail_sink();
    options.sink = frames_;
  }
  edge_ = std::make_unique<zeledge::ZELedge>(config_.member_id, registry_, adapter(config_.system), options);
  // Every record entered through a journalled import, so a book with
  // records and an empty journal has lost its journal (deleted, or
  // replaced by an empty file): the duplicate check would pass every
  // re-sent import as new. Refused, as a book without its snapshots is.
  if (operations_->count() == 0 && edge_->book().height() > 0) {
    throw zeledge::StateError(MSG_OPERATIONS_LOST);
  }
  mcp_ = std::make_unique<zeledge::mcp::EdgeMCPServer>(*edge_);
  if (rail_) {
    RailAdapter* rail = rail_.get();
    d4_ = std::make_unique<D4Custody>(
        join_path(dir_, D4_FILE), config_.member_id, rail_->authority_identity(),
        [rail](const Json& package, const Json& job) { return rail->verify(package, job); }, exclusive);
  }
  sealed_count_ = edge_->sealed_count();
  const std::optional<zeledge::Snapshot> last = edge_->last_sealed();
  last_sealed_to_seq_ = last ? last->to_seq : -1;

  replay();
  collect_legacy_and_open_budget();
  data_bytes_bound_ = platform::regular_files_bytes(dir_);
}

void Core::open_rail_sink() {
  frames_ = rail_->sink();
  if (!frames_) {
    throw zeledge::InvalidValueError(MSG_UNSUPPORTED_RAIL);
  }
  observe_transport();
}

// Every frame offer sets transfer_state and passes its outcome on
// unchanged. Memory only.
void Core::observe_transport() {
  frames_->set_transport([this, inner = frames_->transport()](std::string_view frame) {
    try {
      std::optional<zeledge::AdmissionReceipt> receipt = inner(frame);
      transfer_state_ = receipt ? "CONNECTED_TEST" : "WAITING_FOR_ADMISSION";
      return receipt;
    } catch (const RailError& e) {
      const long code = e.reason() == RailError::Reason::kHttp ? e.http_status() : 0;
      transfer_state_ = code == 401 || code == 403 ? "SESSION_REVIEW_REQUIRED"
                        : code == 429              ? "RATE_LIMITED"
                                                   : "TRANSPORT_UNAVAILABLE";
      throw;
    } catch (...) {
      transfer_state_ = "TRANSPORT_UNAVAILABLE";
      throw;
    }
  });
}

void Core::open_registry() {
  registry_ = std::make_shared<zeledge::MemberRegistry>();
  registry_->register_member(zeledge::Member(config_.member_id, "Local installation", "HR", config_.system));
  bool peer_named = false;
  for (const std::string& id : config_.counterparties) {
    registry_->register_member(zeledge::Member(id, id, "HR", "DUZI-ZOVOZO"));
    peer_named = peer_named || id == peer_;
  }
  if (!peer_named) {
    registry_->register_member(zeledge::Member(peer_, "Synthetic counterparty", "HR", "DUZI-ZOVOZO"));
  }
}

// Synthetic records written before the budget existed still count against
// it. A "sim-" record whose date is not a real calendar day is left out
// rather than stopping the open. The book file is streamed line by line
// (the edge has just verified it), so memory stays flat however long the
// book is.
void Core::collect_legacy_and_open_budget() {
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
  pilot_budget_ = std::make_unique<PilotBudget>(join_path(dir_, PILOT_BUDGET_FILE), config_.member_id, legacy);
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
  auto built = config_.adapter(system);
  adapters_.emplace(system, built);
  return built;
}

// ---- exactly-once import ------------------------------------------------------

void Core::apply(const ImportRequest& request, const zeledge::Relation& relation) {
  auto source = adapter(request.system);
  seal_and_complete(request, edge_->record(request.document(), relation, record_options(request, source.get())));
}

// Every imported record is sealed at once, in a snapshot of its own unless
// earlier unsealed entries join it.
void Core::seal_and_complete(const ImportRequest& request, const zeledge::Entry& entry) {
  if (entry.seq > last_sealed_to_seq_) {
    if (auto snapshot = edge_->seal(request.period)) {
      last_sealed_to_seq_ = snapshot->to_seq;
      ++sealed_count_;
    }
  }
  completed_.insert(request.id);
}

void Core::replay() {
  std::vector<Json> rows = operations_->events();
  std::vector<ImportRequest> requests;
  requests.reserve(rows.size());
  for (const Json& row : rows) {
    if (!row.is_object() || !row.contains("id") || !row["id"].is_string()) {
      throw zeledge::StateError(zeledge::JOURNAL_DAMAGED);
    }
    requests.push_back(ImportRequest::parse(row));
    journalled_.emplace(requests.back().id, requests.back().digest);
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
      const ImportRequest& r = requests[k];
      const zeledge::Relation relation = edge_->open_relation(r.contract_no, r.counterparty_id, r.role);
      auto source = adapter(r.system);
      hash = edge_->derive(r.document(), relation, record_options(r, source.get())).record_hash;
    } catch (const zeledge::Error&) {
      // Accepted once, so it derived then; treat it as not yet applied.
    }
    if (hash && edge_->book().by_record_hash(*hash)) {
      start = k;
      break;
    }
  }
  for (std::size_t k = 0; k < start; ++k) {
    completed_.insert(requests[k].id);
  }
  for (std::size_t k = start; k < requests.size(); ++k) {
    const ImportRequest& r = requests[k];
    apply(r, edge_->open_relation(r.contract_no, r.counterparty_id, r.role));
  }
}

void Core::check_capacity() {
  if (edge_->book().height() >= config_.max_records) {
    throw zeledge::InvalidValueError(MSG_RECORD_CAPACITY);
  }
  if (data_bytes_bound_ >= config_.max_data_bytes) {
    data_bytes_bound_ = platform::regular_files_bytes(dir_);
    if (data_bytes_bound_ >= config_.max_data_bytes) {
      throw zeledge::InvalidValueError(MSG_STORAGE_CAPACITY);
    }
  }
}

Json Core::import_document(const Json& given) {
  check_open();
  if (failed_) {
    throw WorkerStateError(MSG_IMPORT_INTERRUPTED);
  }
  const ImportRequest request = ImportRequest::parse(given);
  auto seen = journalled_.find(request.id);
  if (seen != journalled_.end()) {
    if (seen->second != request.digest) {
      throw zeledge::InvalidValueError(MSG_IMPORT_ID_REUSED);
    }
    Json dup = Json::object();
    dup["status"] = "LOCAL_SEALED";
    dup["duplicate"] = true;
    return dup;
  }
  check_capacity();
  const zeledge::Relation relation = edge_->open_relation(request.contract_no, request.counterparty_id, request.role);
  // The probe: the adapter, the grammar and the keys, derived on the real
  // edge without touching its book.
  auto source = adapter(request.system);
  const zeledge::ZELedge::Derived probed =
      edge_->derive(request.document(), relation, record_options(request, source.get()));
  auto existing = edge_->book().by_event(probed.event_key);
  if (existing && existing->record_hash != probed.record_hash) {
    throw zeledge::InvalidValueError(MSG_EVENT_DIFFERS);
  }
  // Write-ahead: from here the import is accepted.
  operations_->append(*request.json);
  journalled_.emplace(request.id, request.digest);
  data_bytes_bound_ += IMPORT_GROWTH_FIXED + IMPORT_GROWTH_PER_BYTE * request.canonical_size;
  try {
    seal_and_complete(request, edge_->record_derived(probed));
  } catch (...) {
    failed_ = true;
    throw;
  }
  Json out = Json::object();
  out["status"] = "LOCAL_SEALED";
  out["duplicate"] = false;
  return out;
}

// ---- status, book, configure, pilot -------------------------------------------

Json Core::status() {
  check_open();
  Json edge_status = mcp_->call("edge_status");
  Json s = Json::object();
  s["schema"] = EDGE_SCHEMA;
  s["member_id"] = config_.member_id;
  s["system"] = (*config_.json)["system"];
  s["simulation"] = (*config_.json)["simulation"];
  s["enrolled"] = false;
  s["simulation_daily_limit"] = (*config_.json)["simulation_daily_limit"];
  s["transfer_state"] = transfer_state_;
  s["rail"] = rail_ ? "ISOLATED_TEST" : "NOT_CONFIGURED";
  s["book"] = edge_status["content"];
  s["d4"] = d4_ ? d4_->status() : Json(nullptr);
  s["records"] = edge_->book().height();
  s["snapshots"] = sealed_count_;
  s["imports"] = static_cast<std::int64_t>(completed_.size());
  s["counterparties"] = (*config_.json)["counterparties"];
  s["simulation_peer"] = peer_;
  Json sources = Json::array();
  for (const char* name : BUILTIN_SOURCES) {
    sources.push_back(name);
  }
  if ((*config_.json).contains("generic")) {
    for (const auto& [name, mapping] : (*config_.json)["generic"].items()) {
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
    row["status"] = !d4_                                ? "LOCAL_SEALED"
                    : d4_->has_package(entry.event_key) ? "D4_VERIFIED_TEST"
                    : d4_->has_job(entry.event_key)     ? "D4_PENDING"
                                                        : "LOCAL_SEALED";
    row["source"] = record["own_doc_ref"]["system"];
    row["event_key"] = entry.event_key;
    row["snapshot_root"] = content["snapshot"]["root"];
    rows.push_back(std::move(row));
  }
  return rows;
}

Json Core::collect_d4() {
  check_open();
  if (!d4_) {
    Json out = Json::object();
    out["status"] = "NOT_CONFIGURED";
    return out;
  }
  // Snapshots saved but never taken by the sink go first, so the scan
  // below finds them queued rather than unknown.
  edge_->retry_snapshots();
  frames_->flush();
  frames_->resend_pending();
  for (const std::string& key : d4_->keys()) {
    const Json& job = *d4_->job(key);
    const Json& context = job["context"];
    if (!same_value(job_context(frames_->snapshot_context(context["snapshot_hash"].get<std::string>())), context)) {
      throw zeledge::InvalidValueError(MSG_CANNOT_REPLACE);
    }
  }
  scan_for_jobs();
  D4CollectOptions options;
  options.budget = rail_->collect_budget();
  RailAdapter* rail = rail_.get();
  Json out = d4_->collect([rail](const Json& request) { return rail->fetch(request); }, options);
  out["transfer_state"] = transfer_state_;
  return out;
}

// Walks the book from the scan position: an event already in custody is
// passed; one whose snapshot the rail admitted becomes a job; one whose
// snapshot is still queued, pending in the frames, or saved but not yet
// handed to the sink stops the walk, to be looked at again next time; one
// the sink never had (sealed before the rail) is passed without a job.
void Core::scan_for_jobs() {
  std::optional<std::set<std::string>> unsent;
  while (d4_scan_position_ < edge_->book().height()) {
    const std::optional<zeledge::Entry> entry = edge_->book().entry_at(d4_scan_position_);
    if (!entry || d4_->has_job(entry->event_key)) {
      ++d4_scan_position_;
      d4_candidate_.reset();
      continue;
    }
    if (!d4_candidate_) {
      Json args = Json::object();
      args["event_key"] = entry->event_key;
      Json disclosed = mcp_->call("edge_disclose", args);
      if (disclosed.value("isError", true)) {
        return;  // not sealed yet
      }
      d4_candidate_ = std::make_shared<const Json>(disclosed["content"]);
    }
    const std::string snapshot_hash = zeledge::decode_snapshot((*d4_candidate_)["snapshot"]).snapshot_hash();
    if (!unsent) {
      unsent.emplace();
      for (const zeledge::Snapshot& s : edge_->pending()) {
        unsent->insert(s.snapshot_hash());
      }
    }
    if (unsent->count(snapshot_hash) != 0) {
      return;
    }
    if (frames_->has_snapshot(snapshot_hash)) {
      const Json context = frames_->snapshot_context(snapshot_hash);
      if (context.value("status", "") != "admitted") {
        return;
      }
      Json disclosure = Json::object();
      for (const char* field : {"record", "record_hash", "snapshot", "path"}) {
        disclosure[field] = (*d4_candidate_)[field];
      }
      d4_->enqueue(disclosure, context);
    }
    ++d4_scan_position_;
    d4_candidate_.reset();
  }
}

Json Core::export_d4(const std::string& event_key) {
  check_open();
  if (!d4_) {
    throw zeledge::InvalidValueError(MSG_D4_NOT_CONFIGURED);
  }
  return d4_->export_package(event_key);
}

void Core::configure(const Json& changes) {
  check_open();
  if (!changes.is_object()) {
    throw zeledge::InvalidValueError(MSG_CONFIG_FIELDS);
  }
  for (const auto& member : changes.items()) {
    const std::string& name = member.key();
    if (std::none_of(std::begin(CONFIGURE_FIELDS), std::end(CONFIGURE_FIELDS),
                     [&](const char* n) { return name == n; })) {
      throw zeledge::InvalidValueError(MSG_CONFIG_FIELDS);
    }
  }
  if (failed_) {
    throw WorkerStateError(MSG_RESTART_BEFORE_CONFIG);
  }
  Json updated = (*config_.json);
  for (const auto& [name, value] : changes.items()) {
    if (name != "counterparties") {
      updated[name] = value;
    }
  }
  if (!updated.contains("generic") || !updated["generic"].is_object()) {
    throw zeledge::InvalidValueError(MSG_GENERIC_OBJECT);
  }
  // Records already depend on the mappings they were read with.
  if ((*config_.json).contains("generic")) {
    for (const auto& [name, mapping] : (*config_.json)["generic"].items()) {
      if (!updated["generic"].contains(name) || !same_value(updated["generic"][name], mapping)) {
        throw zeledge::InvalidValueError(MSG_MAPPING_REBOUND);
      }
    }
  }
  if (!is_daily_limit(updated["simulation_daily_limit"])) {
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
  Json merged = (*config_.json)["counterparties"];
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
  save_edge_config(dir_, updated);
}

Json Core::simulate(double now) {
  check_open();
  if (!config_.simulation) {
    Json out = Json::object();
    out["status"] = "DISABLED";
    return out;
  }
  const std::int64_t limit = config_.simulation_daily_limit;
  if (!std::isfinite(now) || now > MAX_PILOT_NOW || now < -MAX_PILOT_NOW) {
    throw zeledge::InvalidValueError(PILOT_INVALID_RESERVATION);
  }
  // Whole seconds toward zero, then floor division, as the parent's clock
  // has always been read.
  const auto seconds = static_cast<std::int64_t>(now);
  auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); };
  const std::int64_t interval = std::max<std::int64_t>(60, config_.simulation_interval_seconds);
  const std::int64_t slot = floor_div(seconds, interval);
  const std::string id = "sim-" + std::to_string(slot);
  const std::string verdict = pilot_budget_->reserve(id, floor_div(seconds, 86400), limit);
  if (verdict != PILOT_RESERVED && verdict != PILOT_RETRY) {
    Json out = Json::object();
    out["status"] = verdict;
    out["daily_limit"] = limit;
    return out;
  }
  const std::string& system = config_.system;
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
  if (d4_ != nullptr) {
    d4_->close();
    d4_.reset();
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
  frames_.reset();
  rail_.reset();
}

}  // namespace kavzeledge
