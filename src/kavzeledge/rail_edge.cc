/*
 * Keeps a durable record of agents' answers and follows each one until its record on the edge is
 * confirmed. record writes the outgoing bytes, an archive row and a ledger row, then tries to
 * send; later ledger rows move the action from RECORDED through SENT and ON_EDGE to CONFIRMED. The
 * present state is the ledger folded over the archive, held in FoldState and brought up to date
 * from the files. Writing operations hold WriterLock, which covers threads and processes. refresh
 * runs the steps in their needed order: reconcile against the edge, send what is certainly not
 * there, then ask for confirmations.
 */
#include "kavzeledge/rail_edge.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/socket_io.h"
#include "platform/url.h"
#include "zeledge/error_report.h"
#include "zeledge/text.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

// One row for each action, holding the texts and the envelope; rows are appended and never
// rewritten.
constexpr const char* ARCHIVE = "actions.jsonl";
// Changes to actions, one partial row at a time; the fold lays them over the archive row with the
// same action_id.
constexpr const char* LEDGER = "ledger.jsonl";
// Where the scan of the edge's records stopped, with the hash of the record there. Unlike the two
// row files it is replaced as a whole.
constexpr const char* CURSOR = "scan.json";
constexpr const char* OUTGOING = "outgoing";
constexpr const char* CONFIRMATIONS = "confirmations";
constexpr std::int64_t TAIL_BLOCK = 1048576;
// The intake's answer carries headers only; its body is never needed.
constexpr std::size_t INTAKE_ANSWER_LIMIT = 1 << 20;
// The length is given because the text ends in a zero byte that belongs to the domain; built from
// the bare literal, the view would stop before it and the commitments would change.
constexpr std::string_view COMMITMENT_DOMAIN{"STUDIO/AI-ACTION/v1\0", 20};
constexpr std::string_view CONFIRMATION_MAGIC{"N8CF1\0\0\0", 8};

// ---- settings

[[noreturn]] void refuse(const std::string& text) {
  throw RailEdgeError("rail-edge.json: " + text);
}

// Absent and wrongly typed members both read as empty. A required member is then refused as
// missing, while an optional one counts as not set.
std::string text_member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) {
    return {};
  }
  return it->get<std::string>();
}

// substr stops at the end of a short text, so a text shorter than the prefix compares unequal and
// nothing throws.
bool has_prefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool http_address(std::string_view url) {
  return has_prefix(url, "http://") || has_prefix(url, "https://");
}

// ---- rows

std::string row_text(const Json& row) {
  // Readers split the files at line feeds, so a row must stay on one line; JSON escapes line feeds
  // inside strings. Sorted keys make equal rows equal bytes.
  zeledge::DumpOptions options;
  options.ensure_ascii = false;
  options.sort_keys = true;
  return zeledge::dumps(row, options);
}

// One complete line as a row: a JSON object, else corruption, reported
// with its line number (from 1, empty lines counted), never skipped.
Json parse_row(const std::string& line, const char* name, std::int64_t number) {
  // A line that does not parse reports the parser's error kind, and one that parses to something
  // other than an object reports the type kind.
  const char* kind = nullptr;
  try {
    Json row = zeledge::parse_json(line);
    if (row.is_object()) {
      return row;
    }
    kind = zeledge::kinds::TYPE;
  } catch (const zeledge::Error& e) {
    kind = e.kind();
  }
  throw RailEdgeError(std::string(name) + ": row " + std::to_string(number) + " is corrupt (" + kind +
                      "); the file needs the owner's attention");
}

// Cuts an unterminated last line, searching backwards block by block for
// the last line feed; complete rows are never touched. Returns the bytes cut.
std::int64_t cut_torn_tail(platform::AppendFile& file, const std::string& folder) {
  const std::int64_t size = file.size();
  // A file that is empty or ends in a line feed has no torn row, and one byte is enough to see it.
  if (size == 0 || platform::read_at(file.path(), size - 1, 1) == "\n") {
    return 0;
  }
  std::int64_t keep = 0;
  for (std::int64_t end = size; end > 0;) {
    const std::int64_t start = std::max<std::int64_t>(0, end - TAIL_BLOCK);
    const std::string block = platform::read_at(file.path(), start, static_cast<std::size_t>(end - start));
    const std::size_t at = block.rfind('\n');
    if (at != std::string::npos) {
      // Keeps the line feed itself: in a file of 100 bytes whose last feed is at offset 79, keep
      // is 80 and 20 bytes go. If no block holds a feed, keep stays 0 and the whole file is one
      // torn row.
      keep = start + static_cast<std::int64_t>(at) + 1;
      break;
    }
    end = start;
  }
  file.truncate(keep);
  try {
    platform::fsync_dir(folder);
  } catch (const std::exception&) {
    // A folder that cannot be forced is left as it is; the file is.
  }
  return size - keep;
}

// Absent, negative, fractional and non-numeric values all read as 0, so callers cannot tell a
// missing number from a zero.
std::uint64_t unsigned_of(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) {
    return 0;
  }
  if (it->is_number_unsigned()) {
    return it->get<std::uint64_t>();
  }
  if (it->is_number_integer() && it->get<std::int64_t>() > 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return 0;
}

std::string string_of(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Truthiness of a JSON value, as "answered" is read.
bool truthy(const Json& v) {
  if (v.is_null()) {
    return false;
  }
  if (v.is_boolean()) {
    return v.get<bool>();
  }
  if (v.is_number_integer() || v.is_number_unsigned()) {
    return v.get<std::int64_t>() != 0;
  }
  if (v.is_number_float()) {
    return v.get<double>() != 0.0;
  }
  if (v.is_string()) {
    return !v.get_ref<const std::string&>().empty();
  }
  // Arrays and objects count as true when they hold something.
  return !v.empty();
}

// A value that is no string becomes its compact JSON text, so the number 7 gives "7".
std::string as_text(const Json& v) {
  if (v.is_string()) {
    return v.get<std::string>();
  }
  return zeledge::compact_sorted(v);
}

// The answer's module, else its lens; of an object its "module_id", else
// its "label"; as text, empty when none.
std::string module_reference(const Json& answer) {
  if (!answer.is_object()) {
    return {};
  }
  // Emptiness counts as absence at both levels. For {"module": "", "lens": {"label": "X"}} the
  // empty module is passed over, the lens object is taken, it has no module_id, and the result is
  // "X".
  Json value = nullptr;
  for (const char* key : {"module", "lens"}) {
    auto it = answer.find(key);
    if (it != answer.end() && truthy(*it)) {
      value = *it;
      break;
    }
  }
  if (value.is_object()) {
    Json inner = nullptr;
    for (const char* key : {"module_id", "label"}) {
      auto it = value.find(key);
      if (it != value.end() && truthy(*it)) {
        inner = *it;
        break;
      }
    }
    value = inner;
  }
  return truthy(value) ? as_text(value) : std::string();
}

// Anything but an object, the null passed by the shorter record among them, means no model took
// part. Empty members are left out and not stored as blanks.
Json model_reference(const Json& model) {
  if (!model.is_object()) {
    return Json{{"kind", "deterministic"}};
  }
  Json ref{{"kind", "model"}};
  for (const char* key : {"base_url", "model_id", "provenance"}) {
    auto it = model.find(key);
    if (it != model.end() && truthy(*it)) {
      ref[key] = as_text(*it);
    }
  }
  return ref;
}

// An action's send is uncertain when its row says so, or, without that
// member, when it was attempted.
bool uncertain(const Json& row) {
  auto it = row.find("submission_uncertain");
  if (it != row.end()) {
    // Only a literal false clears the doubt. A null or a text in that member leaves the action
    // uncertain, which errs towards holding it back and not sending it twice.
    return !(it->is_boolean() && !it->get<bool>());
  }
  return unsigned_of(row, "attempts") > 0;
}

// A SENT row also carries submission_uncertain as true, so the state has to be tested too; only an
// action still RECORDED is held.
bool held(const Json& row) {
  return string_of(row, "state") == "RECORDED" && uncertain(row);
}

// Builds the row an action has before any ledger row. The state is RECORDED with no attempts, so
// an action whose ledger row was never written can still be sent. Envelope fields that are absent
// become null; action_id must be there, and apply_archive_row checks that.
Json row_of_archive(const Json& a) {
  const Json& env = a["envelope"];
  auto field = [&env](const char* key) { return env.contains(key) ? env[key] : Json(nullptr); };
  return Json{{"action_id", env["action_id"]},
              {"local_seq", field("local_seq")},
              {"agent", field("agent")},
              {"kind", field("kind")},
              {"module", field("module")},
              {"asked_at_ns", field("asked_at_ns")},
              {"commitment", a.contains("commitment") ? a["commitment"] : Json(nullptr)},
              {"log_record_sha256", a.contains("log_record_sha256") ? a["log_record_sha256"] : Json(nullptr)},
              {"observed_ns", a.contains("observed_ns") ? a["observed_ns"] : Json(nullptr)},
              {"state", "RECORDED"},
              {"attempts", 0}};
}

// The later value wins for each key, and a null overwrites as well, which is how a successful send
// clears an earlier send_error.
void merge_into(Json& row, const Json& change) {
  for (auto it = change.begin(); it != change.end(); ++it) {
    row[it.key()] = it.value();
  }
}

// Copies up to the first bad byte, puts U+FFFD in its place and goes on one byte later, so the
// bytes 'a', 0xFF, 'b' become three characters. The removed prefix grows by at least one byte each
// time round, so the loop ends.
std::string decode_replacing(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto bad = zeledge::utf8_error_offset(bytes);
    if (!bad) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, *bad));
    out.append("\xEF\xBF\xBD");
    bytes.remove_prefix(*bad + 1);
  }
  return out;
}

std::string trimmed(std::string_view text) {
  return std::string(zeledge::strip_space(text));
}

// At most 19 digits, because the largest such number, 9999999999999999999, still fits in 64
// unsigned bits and std::stoull cannot overflow on it.
bool ascii_digits(std::string_view text) {
  return !text.empty() && text.size() <= 19 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives "kind: text", the form kept in send_error, confirm_status and the error members of
// results.
std::string reason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return failure_kind(error) + ": " + e.what();
  } catch (...) {
    return failure_kind(error) + ": unknown failure";
  }
}

// A user part in the address is refused; credentials come from auth_file through auth_headers.
std::string intake_url_checked(const std::string& url) {
  auto parsed = platform::url::parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->authority ||
      parsed->authority->host.empty() || parsed->authority->user) {
    throw RailEdgeError(RAIL_BAD_INTAKE_URL);
  }
  return url;
}

// Wall-clock time, which may step backwards. The timestamps are only recorded; rows are ordered by
// local_seq.
std::uint64_t system_nanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The opener used when the constructor gets none; a caller can pass its own to replace the
// network.
platform::http::Response post_intake(const std::string& url, std::string_view body,
                                     const platform::http::Headers& headers,
                                     const platform::http::ClientOptions& options) {
  return platform::http::request("POST", url, body, headers, options);
}

}  // namespace

// The fold of the archive and the ledger, kept between calls. Both files
// only grow: each call reads the complete rows after the prefix already
// folded (every one of them checked, so a corrupt row appended fails every
// call), and starts again from nothing when a prefix no longer ends where it
// did (a file replaced or cut).
struct RailEdge::FoldState {
  struct Scan {
    std::int64_t offset = 0;  // just after the last complete line folded
    std::int64_t lines = 0;   // lines folded, empty ones included
    std::uint64_t rows = 0;   // rows folded
    // size minus offset is the length of an unfinished last line, reported as torn bytes.
    std::int64_t size = 0;    // the file's size when last read
  };
  // Guards everything below it. summary and actions read the fold without the writer lock, so that
  // lock alone would not be enough.
  std::mutex mutex;
  Scan archive;
  Scan ledger;
  std::vector<Json> rows;  // archive order
  // From action_id to the position in rows. Rows are appended or cleared together with this map,
  // so a position stays valid.
  std::map<std::string, std::size_t> index;
  std::map<std::string, Json> sendable;  // id -> envelope, commitment, observed_ns, log_record_sha256
  // Ledger rows read before their archive row (a writer between the two
  // reads), applied when it comes.
  std::map<std::string, std::vector<Json>> early;
};

namespace {

using FoldState = RailEdge::FoldState;

// The complete lines after scan.offset, each handed to each with its line
// number; scan moves past every line handed over.
void read_new_lines(const std::string& path, const char* name, FoldState::Scan& scan,
                    const std::function<void(Json row)>& each) {
  // A missing file counts as empty, so a new folder folds to no actions.
  scan.size = platform::entry_exists(path) ? platform::file_size(path) : 0;
  if (scan.size <= scan.offset) {
    return;
  }
  const std::string tail = platform::read_at(path, scan.offset, static_cast<std::size_t>(scan.size - scan.offset));
  std::size_t at = 0;
  // For the text "{}", feed, feed, "{}" the loop folds one row, counts two lines and leaves offset
  // at 4 of 6 bytes. The last two bytes have no line feed yet and are read again once it is there.
  for (std::size_t nl = tail.find('\n'); nl != std::string::npos; nl = tail.find('\n', at)) {
    std::string line = tail.substr(at, nl - at);
    if (!line.empty()) {
      // The row is parsed before any counter moves. When it is corrupt, offset stays in front of
      // it and the next call meets the same row with the same number.
      each(parse_row(line, name, scan.lines + 1));
      ++scan.rows;
    }
    ++scan.lines;
    at = nl + 1;
    scan.offset += static_cast<std::int64_t>(line.size()) + 1;
  }
}

// Tells whether reading can go on from offset: the file must still reach that far and the byte
// before offset must still be a line feed. The prefix itself is not read again.
bool prefix_holds(const std::string& path, const FoldState::Scan& scan) {
  if (scan.offset == 0) {
    return true;
  }
  if (!platform::entry_exists(path) || platform::file_size(path) < scan.offset) {
    return false;
  }
  return platform::read_at(path, scan.offset - 1, 1) == "\n";
}

// A row without a text action_id belongs to no action and is passed over. One whose action is not
// known yet waits in early, in the order read.
void apply_ledger_row(FoldState& f, Json row) {
  auto id = row.find("action_id");
  if (id == row.end() || !id->is_string()) {
    return;
  }
  const std::string key = id->get<std::string>();
  if (auto at = f.index.find(key); at != f.index.end()) {
    merge_into(f.rows[at->second], row);
  } else {
    f.early[key].push_back(std::move(row));
  }
}

void apply_archive_row(FoldState& f, const Json& a) {
  auto env = a.find("envelope");
  // Such a row adds no action, yet read_new_lines has it in its row count, so local_seq moves on
  // past it.
  if (env == a.end() || !env->is_object() || !env->contains("action_id") || !(*env)["action_id"].is_string()) {
    return;
  }
  const std::string id = (*env)["action_id"].get<std::string>();
  if (f.index.count(id) != 0) {
    return;  // the first archive row of an id stands
  }
  Json row = row_of_archive(a);
  // Waiting ledger rows are laid on in the order they were read, so the result is the same as if
  // the archive row had come first.
  if (auto early = f.early.find(id); early != f.early.end()) {
    for (const Json& l : early->second) {
      merge_into(row, l);
    }
    f.early.erase(early);
  }
  // The position is taken before push_back, when size() is still the index the new row will get.
  f.index.emplace(id, f.rows.size());
  f.rows.push_back(std::move(row));
  // Holds what a later send needs to rebuild its bytes; question and answer are not among it.
  Json keep = Json::object();
  for (const char* key : {"envelope", "commitment", "observed_ns", "log_record_sha256"}) {
    if (a.contains(key)) {
      keep[key] = a[key];
    }
  }
  f.sendable.emplace(id, std::move(keep));
}

// Brings the fold up to the files; the caller holds f.mutex.
void catch_up(FoldState& f, const std::string& folder) {
  const std::string archive = folder + "/" + ARCHIVE;
  const std::string ledger = folder + "/" + LEDGER;
  // If either file changed its past, both are read again. Ledger changes are already merged into
  // the rows, so one file cannot be undone without the other.
  if (!prefix_holds(archive, f.archive) || !prefix_holds(ledger, f.ledger)) {
    f.archive = {};
    f.ledger = {};
    f.rows.clear();
    f.index.clear();
    f.sendable.clear();
    f.early.clear();
  }
  // The archive goes first so that a ledger row normally finds its action already there.
  read_new_lines(archive, ARCHIVE, f.archive, [&f](Json row) { apply_archive_row(f, row); });
  read_new_lines(ledger, LEDGER, f.ledger, [&f](Json row) { apply_ledger_row(f, std::move(row)); });
}

// The rows in ascending local_seq (ties in archive order).
std::vector<const Json*> in_order(const FoldState& f) {
  // The result points into f.rows, so it may be used only while the caller still holds the mutex
  // and the fold does not change.
  std::vector<std::pair<std::uint64_t, const Json*>> keyed;
  keyed.reserve(f.rows.size());
  for (const Json& row : f.rows) {
    keyed.emplace_back(unsigned_of(row, "local_seq"), &row);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Json*> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) {
    out.push_back(k.second);
  }
  return out;
}

}  // namespace

// A copy of the fold for one operation: the rows in ascending local_seq
// and, for the "RECORDED" ones, what a send needs.
struct RailEdge::Snapshot {
  std::vector<Json> rows;
  // Filled only when the snapshot is taken for sending; otherwise it stays empty.
  std::map<std::string, Json> sendable;
  std::uint64_t archive_rows = 0;
  std::int64_t archive_torn = 0;
  std::int64_t ledger_torn = 0;
};

// Even without rows the call reads both files, so a corrupt row stops the caller. The rows are
// copies, so the caller can append to the ledger while walking them, and later folds do not move
// them. for_sending has an effect only together with with_rows.
RailEdge::Snapshot RailEdge::snapshot(bool with_rows, bool for_sending) const {
  std::lock_guard<std::mutex> hold(fold_->mutex);
  catch_up(*fold_, folder_);
  Snapshot out;
  out.archive_rows = fold_->archive.rows;
  out.archive_torn = fold_->archive.size - fold_->archive.offset;
  out.ledger_torn = fold_->ledger.size - fold_->ledger.offset;
  if (with_rows) {
    for (const Json* row : in_order(*fold_)) {
      out.rows.push_back(*row);
      if (for_sending && string_of(*row, "state") == "RECORDED") {
        const std::string id = string_of(*row, "action_id");
        // at() finds its entry because apply_archive_row adds to rows and sendable together.
        out.sendable.emplace(id, fold_->sendable.at(id));
      }
    }
  }
  return out;
}

// ---- the writer lock

class RailEdge::WriterLock {
 public:
  // The mutex is taken in the initializer list, so depth_ is read and changed only by the thread
  // holding it. Only the outermost lock takes the file lock: refresh goes to depth 1 and the
  // reconcile inside it to 2, without waiting on itself.
  explicit WriterLock(RailEdge& edge) : edge_(edge), hold_(edge.guard_) {
    if (edge_.depth_ == 0) {
      edge_.file_lock_ = std::make_unique<platform::WaitingFileLock>(edge_.folder_ + "/.lock");
    }
    ++edge_.depth_;
  }
  ~WriterLock() {
    // The file lock goes before the mutex, since members are destroyed after this body. Another
    // thread thus never sees depth 0 with the file still locked.
    if (--edge_.depth_ == 0) {
      edge_.file_lock_.reset();
    }
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  RailEdge& edge_;
  std::unique_lock<std::recursive_mutex> hold_;
};

// ---- settings

std::optional<RailEdgeConfig> load_rail_edge_config(const std::string& data_dir, const std::string& member_id) {
  const std::string path = data_dir + "/" + RAIL_EDGE_SETTINGS_FILE;
  std::optional<std::string> text;
  Json doc;
  try {
    text = platform::read_file_if_exists(path);
    // No file means this feature is not set up, which is different from a file that is there but
    // cannot be read or parsed: that throws.
    if (!text) {
      return std::nullopt;
    }
    doc = zeledge::parse_json(*text);
  } catch (const std::exception& e) {
    throw RailEdgeError(std::string("rail-edge.json unreadable: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("schema") || doc["schema"] != RAIL_EDGE_SCHEMA) {
    refuse(std::string("schema must be ") + RAIL_EDGE_SCHEMA);
  }
  RailEdgeConfig c;
  c.provider = text_member(doc, "provider");
  c.intake_url = text_member(doc, "intake_url");
  for (const auto& [key, value] : {std::pair{"provider", &c.provider}, std::pair{"intake_url", &c.intake_url}}) {
    if (value->empty()) {
      refuse(std::string(key) + " is required");
    }
  }
  if (!http_address(c.intake_url)) {
    refuse("intake_url must be http(s)");
  }
  c.read_url = text_member(doc, "read_url");
  if (!c.read_url.empty() && !http_address(c.read_url)) {
    refuse("read_url must be http(s)");
  }
  // The read paths begin with a slash, so a trailing one here would be doubled.
  if (!c.read_url.empty() && c.read_url.back() == '/') {
    c.read_url.pop_back();
  }
  c.read_host = text_member(doc, "read_host");
  // A port that is no integer or lies outside 1 to 65535 is not taken, and the read plane then
  // counts as not configured.
  if (auto port = doc.find("read_port"); port != doc.end() && port->is_number_integer()) {
    const auto value = port->get<std::int64_t>();
    if (value > 0 && value <= 65535) {
      c.read_port = static_cast<int>(value);
    }
  }
  const bool plane = !c.read_host.empty() && c.read_port > 0;
  if (c.read_url.empty() && !plane) {
    refuse("read_host and read_port (the read plane) or read_url (the read proxy) is required");
  }
  // Half a read plane is cleared, because summary takes a non-empty read_host as the sign that
  // there is one.
  if (!plane) {
    c.read_host.clear();
    c.read_port = 0;
  }
  c.actor_id = text_member(doc, "actor_id");
  if (c.actor_id.empty()) {
    c.actor_id = member_id.empty() ? "studio" : member_id;
  }
  c.country = text_member(doc, "country");
  if (auto t = doc.find("timeout_seconds"); t != doc.end()) {
    // Written as a negated comparison so that NaN is refused too; infinity needs its own test.
    if (!t->is_number() || t->is_boolean() || !(t->get<double>() > 0) || !std::isfinite(t->get<double>())) {
      refuse("timeout_seconds must be a positive number");
    }
    c.timeout_seconds = t->get<double>();
  }
  c.ca_file = text_member(doc, "ca_file");
  c.auth_file = text_member(doc, "auth_file");
  for (const auto& [key, value] : {std::pair{"ca_file", &c.ca_file}, std::pair{"auth_file", &c.auth_file}}) {
    // Checked at load so that a mistyped path shows at once and not at the first send. The content
    // is read later, at each use.
    if (!value->empty() && !platform::file_exists(*value)) {
      refuse(std::string(key) + " does not exist");
    }
  }
  c.connect_host = text_member(doc, "connect_host");
  // Any colon is refused, so "host:443" fails, and so does a bare IPv6 address.
  if (c.connect_host.find_first_of("/:") != std::string::npos) {
    refuse("connect_host is a host name or address, without a port or a scheme");
  }
  return c;
}

// Returns null when the folder has no settings file, so callers must test the pointer. Bad
// settings throw.
std::unique_ptr<RailEdge> RailEdge::from_dir(const std::string& data_dir, const std::string& member_id) {
  auto settings = load_rail_edge_config(data_dir, member_id);
  if (!settings) {
    return nullptr;
  }
  return std::make_unique<RailEdge>(data_dir, std::move(*settings));
}

// An empty opener or clock is replaced by the real network call and the system clock, so neither
// is ever empty afterwards.
RailEdge::RailEdge(std::string data_dir, RailEdgeConfig settings, IntakeOpener opener, NanoClock clock)
    : data_dir_(std::move(data_dir)),
      settings_(std::move(settings)),
      opener_(opener ? std::move(opener) : IntakeOpener(post_intake)),
      clock_(clock ? std::move(clock) : NanoClock(system_nanos)),
      folder_(data_dir_ + "/" + RAIL_EDGE_DIR),
      fold_(std::make_unique<FoldState>()) {
  platform::make_dirs(folder_, 0700);
  // The mode is set separately so that a folder that was already there is narrowed as well.
  platform::set_mode(folder_, 0700);
  platform::make_dirs(folder_ + "/" + OUTGOING, 0700);
  platform::make_dirs(folder_ + "/" + CONFIRMATIONS, 0700);
}

// Defined here because the fold is held by unique_ptr, whose deletion needs the complete type, and
// FoldState is completed above.
RailEdge::~RailEdge() = default;

std::uint64_t RailEdge::now() const {
  return clock_();
}

// The caller holds WriterLock, or two writers could mix their rows. A torn tail is cut first,
// since the new row would otherwise be glued to it and make one corrupt line. The line feed goes
// out with the row and marks it complete.
void RailEdge::append(const std::string& name, const Json& row) {
  platform::AppendFile file(folder_ + "/" + name, 0600);
  cut_torn_tail(file, folder_);
  file.append(row_text(row) + "\n");
}

// ---- connections

platform::http::ClientOptions RailEdge::client_options(std::size_t max_bytes) const {
  platform::http::ClientOptions options;
  // Rounded to whole milliseconds and at least 1: 2.5 seconds gives 2500, while 0.0004 would round
  // to 0 and is raised to 1.
  options.timeout = std::chrono::milliseconds(
      std::max<std::int64_t>(1, static_cast<std::int64_t>(std::llround(settings_.timeout_seconds * 1000.0))));
  options.ca_file = settings_.ca_file;
  options.connect_to = settings_.connect_host;
  options.max_response_bytes = max_bytes;
  return options;
}

// Read at every use, never kept. Basic credentials are a password in the
// clear: they go over https, or over http only to this machine.
platform::http::Headers RailEdge::auth_headers(const std::string& url) const {
  if (settings_.auth_file.empty()) {
    return {};
  }
  auto parsed = platform::url::parse_url(url);
  if (!parsed || !parsed->authority ||
      (parsed->scheme != "https" && !platform::url::is_loopback_host(parsed->authority->host))) {
    throw RailEdgeError(RAIL_AUTH_PLAIN_HTTP);
  }
  // 0044 are the read bits of group and others. The check comes before any use of the content, and
  // no content ends the call with an error instead of a request without credentials.
  platform::GuardedRead read = platform::read_file_unless_mode(settings_.auth_file, 0044);
  if (!read.content) {
    throw RailEdgeError(RAIL_AUTH_FILE_OPEN);
  }
  // The line feed that editors leave at the end of a file would otherwise be encoded as part of
  // the password.
  const std::string credentials = trimmed(*read.content);
  if (credentials.find(':') == std::string::npos) {
    throw RailEdgeError(RAIL_BAD_AUTH_FILE);
  }
  return {{"Authorization", "Basic " + platform::base64_encode(credentials)}};
}

std::string RailEdge::read(const std::string& line, const std::string& path) const {
  // The same question comes in two forms: path for the HTTP proxy and line for the plain socket.
  // When both are configured the proxy is used.
  if (!settings_.read_url.empty()) {
    const std::string url = settings_.read_url + path;
    platform::http::Response r;
    try {
      r = platform::http::get(url, auth_headers(url), client_options(RAIL_READ_LIMIT));
    } catch (const platform::http::HttpError& e) {
      // Only the size limit gets its own message; other transport errors go on unchanged, so
      // callers can still tell their kind.
      if (e.reason() == platform::http::HttpError::Reason::kTooLarge) {
        throw RailEdgeError(RAIL_READ_PROXY_LIMIT);
      }
      throw;
    }
    if (r.status != 200) {
      throw RailEdgeError(RAIL_READ_PROXY_STATUS + std::to_string(r.status));
    }
    return std::move(r.body);
  }
  using platform::sock::Clock;
  // Only the time-out is wanted from the options. Connecting, writing and reading each start a new
  // deadline, so one read may take up to three times the setting.
  const auto timeout = client_options(0).timeout;
  platform::sock::Socket s =
      platform::sock::Socket::connect(settings_.read_host, settings_.read_port, Clock::now() + timeout);
  s.write_all(line + "\n", Clock::now() + timeout);
  // Closing the sending side marks the end of the request; the answer is then read until the peer
  // closes.
  s.shutdown_write();
  std::string answer = s.read_to_end(RAIL_READ_LIMIT, Clock::now() + timeout);
  // An answer over the limit is refused as a whole; a shortened one could pass for a complete list
  // of records.
  if (answer.size() > RAIL_READ_LIMIT) {
    throw RailEdgeError(RAIL_READ_PLANE_LIMIT);
  }
  return answer;
}

// ---- outgoing bytes and the send

std::string RailEdge::outgoing_of(const Json& archive_row) {
  const Json& env = archive_row["envelope"];
  const std::string path = folder_ + "/" + OUTGOING + "/" + env["action_id"].get<std::string>() + ".otlp";
  // Stored bytes are used first, so a repeated send carries exactly what an earlier one did.
  if (auto bytes = platform::read_file_if_exists(path)) {
    return *bytes;
  }
  const std::string commitment = platform::from_hex(string_of(archive_row, "commitment"));
  // Without the stored file the request is rebuilt from the archive row, with its original
  // observed_ns and not the present time. The digest taken when the action was recorded then shows
  // whether the log record came out the same; if settings have changed it, nothing is sent.
  OutgoingBytes rebuilt = outgoing_bytes(env, commitment, settings_, unsigned_of(archive_row, "observed_ns"));
  if (platform::sha256_hex(rebuilt.log_record) != string_of(archive_row, "log_record_sha256")) {
    throw RailEdgeError(RAIL_REBUILD_MISMATCH);
  }
  platform::write_atomic(path, rebuilt.request, 0600);
  return rebuilt.request;
}

Json RailEdge::send_one(const Json& row, const Json& archive_row) {
  // Comes first because it can throw; no attempt has been counted and no ledger row written by
  // then.
  const std::string bytes = outgoing_of(archive_row);
  const std::uint64_t attempts = unsigned_of(row, "attempts") + 1;
  Json merged = row;
  // Writes one ledger row and lays the same change over merged, so the returned row equals what
  // the fold will give after reading the ledger.
  auto write = [&](Json change) {
    Json full{{"action_id", row["action_id"]}, {"local_seq", row["local_seq"]}};
    merge_into(full, change);
    append(LEDGER, full);
    merge_into(merged, full);
  };
  // What is known to fail before anything leaves is no attempt in doubt.
  platform::http::Headers headers{{"Content-Type", "application/x-protobuf"}, {"X-ZEL-Provider", settings_.provider}};
  try {
    intake_url_checked(settings_.intake_url);
    for (auto& h : auth_headers(settings_.intake_url)) {
      headers.push_back(std::move(h));
    }
  } catch (const std::exception&) {
    // Nothing has left yet, so the doubt is explicitly false. send_pending may then try again
    // after a complete reconcile, instead of holding the action.
    write({{"attempts", attempts}, {"submission_uncertain", false}, {"send_error", reason(std::current_exception())}});
    return merged;
  }
  // Written before the request goes out. If the process dies during the call, the ledger already
  // says the action may have arrived, and it is held instead of sent twice.
  write({{"attempts", attempts}, {"attempted_at_ns", now()}, {"submission_uncertain", true}});
  platform::http::Response answer;
  try {
    answer = opener_(settings_.intake_url, bytes, headers, client_options(INTAKE_ANSWER_LIMIT));
  } catch (const platform::http::HttpError& e) {
    // The client knows that no part of the request left, so the doubt noted above is taken back.
    // In any other failure the intake may have the record, and the doubt stays.
    if (e.request_unsent()) {
      write({{"attempts", attempts}, {"submission_uncertain", false}, {"send_error", RAIL_NOT_SENT}});
    } else {
      write({{"attempts", attempts}, {"submission_uncertain", true}, {"send_error", reason(std::current_exception())}});
    }
    return merged;
  } catch (const std::exception&) {
    write({{"attempts", attempts}, {"submission_uncertain", true}, {"send_error", reason(std::current_exception())}});
    return merged;
  }
  // A refusal does not prove that nothing was stored, so the action stays RECORDED and uncertain
  // until reconcile finds it or not.
  if (answer.status != 200) {
    const std::string refused = platform::http::find_header(answer.headers, "X-ZEL-Refused").value_or("");
    write({{"attempts", attempts},
           {"submission_uncertain", true},
           {"send_error", trimmed("HTTP " + std::to_string(answer.status) + " " + refused)}});
    return merged;
  }
  // Kept as the text the intake sent, or null without the header; it is not compared with anything
  // here.
  Json count = nullptr;
  if (auto header = platform::http::find_header(answer.headers, "X-ZEL-Record-Count")) {
    count = trimmed(*header);
  }
  // SENT means the intake answered 200, not that the record was seen on the edge; reconcile
  // settles that, and so the doubt remains set.
  write({{"state", "SENT"},
         {"attempts", attempts},
         {"submission_uncertain", true},
         {"sent_at_ns", now()},
         {"intake_status", 200},
         {"intake_record_count", count},
         {"send_error", nullptr}});
  return merged;
}

// ---- operations

Json RailEdge::record(const std::string& agent, const std::string& question, const Json& answer, const Json& model) {
  // Checked before the lock and before any file is touched, so text that is not UTF-8 leaves no
  // half-written action.
  zeledge::check_utf8(question);
  zeledge::check_utf8(agent);
  WriterLock lock(*this);
  const std::uint64_t asked_at = now();
  // Both files are read first: a corrupt row stops every write.
  const std::uint64_t local_seq = snapshot(false, false).archive_rows + 1;
  // An answer that does not say whether it answered counts as answered.
  bool answered = true;
  if (answer.is_object()) {
    if (auto it = answer.find("answered"); it != answer.end()) {
      answered = truthy(*it);
    }
  }
  // The envelope holds digests of question and answer, not their texts; those go into the local
  // archive row only.
  Json envelope{{"schema", RAIL_ACTION_SCHEMA},
                {"action_id", platform::to_hex(platform::random_bytes(16))},
                {"local_seq", local_seq},
                {"actor_id", settings_.actor_id},
                {"agent", agent},
                {"kind", agent == "kav" ? "kav.answer" : "agent.answer"},
                {"advisory", true},
                {"module", module_reference(answer)},
                {"answered", answered},
                {"asked_at_ns", asked_at},
                {"question_sha256", platform::sha256_hex(question)},
                {"answer_sha256", platform::sha256_hex(zeledge::compact_sorted(answer))},
                {"model", model_reference(model)}};
  // The commitment is SHA-256 over the domain and the envelope with sorted keys. It covers every
  // envelope field, and reconcile later finds the action by it, so a new or renamed field changes
  // the value.
  std::string domain_and_body(COMMITMENT_DOMAIN);
  domain_and_body += zeledge::compact_sorted(envelope);
  const platform::Digest digest = platform::sha256(domain_and_body);
  const std::string commitment(reinterpret_cast<const char*>(digest.data()), digest.size());

  const std::uint64_t observed = now();
  const OutgoingBytes bytes = outgoing_bytes(envelope, commitment, settings_, observed);
  const std::string id = envelope["action_id"].get<std::string>();
  // The order matters: outgoing bytes, archive row, ledger row, send. A stop after the archive row
  // leaves an action that can still be sent, while a stop before it leaves only an unused file and
  // no action.
  platform::write_atomic(folder_ + "/" + OUTGOING + "/" + id + ".otlp", bytes.request, 0600);

  Json archive_row{{"envelope", envelope},    {"question", question},
                   {"answer", answer},        {"commitment", platform::to_hex(commitment)},
                   {"observed_ns", observed}, {"log_record_sha256", platform::sha256_hex(bytes.log_record)}};
  append(ARCHIVE, archive_row);
  Json recorded{{"action_id", id}, {"local_seq", local_seq}, {"state", "RECORDED"}, {"attempts", 0}};
  append(LEDGER, recorded);
  // The same row the fold would build, made here without reading the files again.
  Json row = row_of_archive(archive_row);
  merge_into(row, recorded);
  return send_one(row, archive_row);
}

Json RailEdge::record(const std::string& agent, const std::string& question, const Json& answer) {
  return record(agent, question, answer, Json(nullptr));
}

Json RailEdge::send_pending(bool reconciled) {
  WriterLock lock(*this);
  Snapshot current = snapshot(true, true);
  std::uint64_t sent = 0;
  std::uint64_t held_count = 0;
  for (const Json& row : current.rows) {
    if (string_of(row, "state") != "RECORDED") {
      continue;
    }
    // Three cases: a fresh action with no attempts is sent, an uncertain one is held, and one
    // known not to have left is sent again only when the caller says reconciling was complete.
    if (uncertain(row) || (unsigned_of(row, "attempts") > 0 && !reconciled)) {
      ++held_count;
      continue;
    }
    const Json& archive_row = current.sendable.at(row["action_id"].get<std::string>());
    // A send that fails is counted neither as sent nor as held; its row tells why.
    if (string_of(send_one(row, archive_row), "state") == "SENT") {
      ++sent;
    }
  }
  return Json{{"sent", sent}, {"held", held_count}};
}

Json RailEdge::status() {
  std::string bytes;
  try {
    bytes = read("STATUS", "/status");
  } catch (const std::exception&) {
    // An edge that cannot be reached is a normal result here, so callers test "reachable" and need
    // no handler.
    return Json{{"reachable", false}, {"error", reason(std::current_exception())}};
  }
  Json out = Json::object();
  const std::string text = decode_replacing(bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // Lines are split at the first tab, so a value may hold further tabs. Lines without one are
    // ignored, and a repeated name keeps its last value.
    if (auto tab = line.find('\t'); tab != std::string_view::npos) {
      out[std::string(line.substr(0, tab))] = std::string(line.substr(tab + 1));
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  // Set after the lines, so that an answer line of the same name cannot replace the boolean that
  // reconcile reads.
  out["reachable"] = true;
  return out;
}

Json RailEdge::reconcile(int page_size) {
  WriterLock lock(*this);
  // A page size of zero or less is raised to 1; otherwise a request could cover no record and the
  // scan would not move.
  const std::uint64_t page = static_cast<std::uint64_t>(std::max(1, page_size));
  // The status comes first: an action recorded after it can never be
  // passed by the cursor, since its record is not in the written count.
  Json st = status();
  if (!st["reachable"].get<bool>()) {
    return Json{{"reachable", false}, {"complete", false}, {"matched", 0}, {"error", st["error"]}};
  }
  Snapshot current = snapshot(true, false);
  // From commitment to its row in current, which stays unchanged for the whole call. RECORDED
  // actions are included because a send in doubt may have arrived.
  std::map<std::string, const Json*> pending;
  for (const Json& row : current.rows) {
    const std::string state = string_of(row, "state");
    if (state == "RECORDED" || state == "SENT") {
      pending.emplace(string_of(row, "commitment"), &row);
    }
  }
  const std::string records =
      st.contains("records") && st["records"].is_string() ? trimmed(st["records"].get<std::string>()) : std::string();
  // Checked before the conversion, since std::stoull would throw on text and accept a number
  // followed by other characters.
  if (!ascii_digits(records)) {
    return Json{{"reachable", true}, {"complete", false}, {"matched", 0}, {"error", RAIL_STATUS_RECORDS_INVALID}};
  }
  const std::uint64_t written = std::stoull(records);

  std::uint64_t cursor = 0;
  Json last_hash = nullptr;
  try {
    if (auto text = platform::read_file_if_exists(folder_ + "/" + CURSOR)) {
      Json saved = zeledge::parse_json(*text);
      if (saved.is_object()) {
        cursor = unsigned_of(saved, "scan_after_seq");
        if (saved.contains("last_content_hash") && saved["last_content_hash"].is_string()) {
          last_hash = saved["last_content_hash"];
        }
      }
    }
  } catch (const std::exception&) {
    // A damaged cursor costs only time: the scan starts again from the first record, and actions
    // already ON_EDGE are no longer pending, so they are not matched twice.
    cursor = 0;
    last_hash = nullptr;
  }
  auto stopped = [&](const std::string& error) {
    return Json{{"reachable", true},        {"complete", false},  {"matched", 0},
                {"scan_after_seq", cursor}, {"written", written}, {"error", error}};
  };
  // The record at the cursor is read again and its hash compared. A difference means the log
  // behind the cursor is not the one scanned before, so the scan stops instead of going on from a
  // number that now means something else.
  if (cursor > 0 && last_hash.is_string()) {
    const std::string at = std::to_string(cursor);
    std::string answer;
    try {
      answer = read("RECORDS " + at + " " + at, "/records/" + at + "/" + at);
    } catch (const std::exception&) {
      return stopped(RAIL_CURSOR_CHECK_FAILED + reason(std::current_exception()));
    }
    bool same = false;
    if (answer.size() == RAIL_RECORD_SIZE) {
      try {
        RecordFacts facts = unpack_record(answer);
        same = facts.content_hash == last_hash.get<std::string>();
      } catch (const RailEdgeError&) {
        same = false;
      }
    }
    if (!same) {
      return stopped(RAIL_CURSOR_CHANGED);
    }
  }

  std::uint64_t matched = 0;
  std::optional<std::uint64_t> unresolved;
  auto save_cursor = [&] {
    platform::write_atomic(folder_ + "/" + CURSOR,
                           row_text(Json{{"scan_after_seq", cursor}, {"last_content_hash", last_hash}}), 0600);
  };
  while (cursor < written && !unresolved) {
    const std::uint64_t first = cursor + 1;
    // With cursor 0, a page of 256 and 600 written, the requests are 1 to 256, 257 to 512 and 513
    // to 600.
    const std::uint64_t last = std::min(cursor + page, written);
    std::string answer;
    try {
      answer = read("RECORDS " + std::to_string(first) + " " + std::to_string(last),
                    "/records/" + std::to_string(first) + "/" + std::to_string(last));
    } catch (const std::exception&) {
      // Pages finished before the failure are already saved, so the next call goes on from there.
      return Json{{"reachable", true},  {"complete", false},
                  {"matched", matched}, {"scan_after_seq", cursor},
                  {"written", written}, {"error", RAIL_RECORDS_FAILED + reason(std::current_exception())}};
    }
    // An empty answer or one with part of a record ends the scan with the cursor below written, so
    // the result is not complete. A shorter run of whole records is fine; the next request starts
    // after its last one.
    if (answer.empty() || answer.size() % RAIL_RECORD_SIZE != 0) {
      break;
    }
    for (std::size_t off = 0; off < answer.size() && !unresolved; off += RAIL_RECORD_SIZE) {
      RecordFacts facts = unpack_record(std::string_view(answer).substr(off, RAIL_RECORD_SIZE));
      // A gap must not be passed over, because the cursor would then claim records nobody looked
      // at.
      if (facts.seq != cursor + 1) {
        throw RailEdgeError(RAIL_NOT_CONTIGUOUS);
      }
      // Blobs are fetched only while some action is still looked for; with none pending the cursor
      // moves on by the records alone.
      if (facts.event == RAIL_EVENT_INTAKE_LOG && !pending.empty()) {
        std::string blob;
        bool readable = true;
        try {
          blob = read("BLOB " + facts.content_hash, "/blob/" + facts.content_hash);
        } catch (const std::exception&) {
          readable = false;
        }
        if (!readable || blob.empty() || platform::sha256_hex(blob) != facts.content_hash) {
          // Cannot tell whose record it is: the cursor stops before it.
          unresolved = facts.seq;
          break;
        }
        // A blob that is the edge's own but no log record of ours is
        // another provider's record: passed.
        std::optional<ParsedLogRecord> log;
        try {
          log = parse_log_record(blob);
        } catch (const RailEdgeError&) {
          log.reset();
        }
        if (log) {
          auto attr = log->attributes.find("studio.commitment");
          if (attr != log->attributes.end() && attr->second && attr->second->kind == AnyValue::Kind::kBytes) {
            const std::string hex = platform::to_hex(attr->second->data);
            auto hit = pending.find(hex);
            // The commitment must be both the attribute and the whole body of the log record; the
            // attribute alone is not taken as a match.
            if (hit != pending.end() && log->body && *log->body == attr->second->data) {
              // The ledger row is written before the cursor is saved. A stop between the two makes
              // the next call scan these records again, but the action is then ON_EDGE and is not
              // matched twice.
              append(LEDGER, Json{{"action_id", (*hit->second)["action_id"]},
                                  {"local_seq", (*hit->second)["local_seq"]},
                                  {"state", "ON_EDGE"},
                                  {"edge_seq", facts.seq},
                                  {"edge_content_hash", facts.content_hash},
                                  {"edge_id", facts.edge_id},
                                  {"edge_ts_recv_ns", facts.ts_recv_ns},
                                  {"on_edge_at_ns", now()}});
              // Taken out at the first match, so a second record with the same commitment is
              // passed and the earlier one keeps its place in the ledger.
              pending.erase(hit);
              ++matched;
            }
          }
        }
      }
      // Moves only after the record is dealt with. When record 42 is unresolved, the loop has left
      // before this line, the cursor stays at 41 and the next call starts with 42.
      cursor = facts.seq;
      last_hash = facts.content_hash;
    }
    // Saved once for each page, also when the scan stops early, so finished records are not
    // fetched again.
    save_cursor();
  }
  Json out{{"reachable", true},
           {"complete", !unresolved && cursor >= written},
           {"matched", matched},
           {"scan_after_seq", cursor},
           {"written", written}};
  if (unresolved) {
    out["unresolved_seq"] = *unresolved;
  }
  return out;
}

Json RailEdge::confirm_pending() {
  WriterLock lock(*this);
  Snapshot current = snapshot(true, false);
  std::uint64_t confirmed = 0;
  std::uint64_t waiting = 0;
  for (const Json& row : current.rows) {
    if (string_of(row, "state") != "ON_EDGE") {
      continue;
    }
    const std::uint64_t seq = unsigned_of(row, "edge_seq");
    const std::string at = std::to_string(seq);
    // Counts the action as waiting and writes the reason. Every path that does not confirm ends
    // here, so one failing record does not keep the others from being asked for.
    auto note = [&](const std::string& status) {
      ++waiting;
      // The same word again changes nothing in the fold: not written twice.
      if (string_of(row, "confirm_status") == status && row.contains("confirm_status")) {
        return;
      }
      append(LEDGER,
             Json{{"action_id", row["action_id"]}, {"local_seq", row["local_seq"]}, {"confirm_status", status}});
    };
    std::string answer;
    try {
      answer = read("CONFIRM " + at, "/confirm/" + at);
    } catch (const std::exception&) {
      note("unreachable: " + reason(std::current_exception()));
      continue;
    }
    if (has_prefix(answer, CONFIRMATION_MAGIC)) {
      ConfirmationFacts facts;
      try {
        facts = unpack_confirmation(answer);
      } catch (const std::exception&) {
        note("unreadable confirmation: " + reason(std::current_exception()));
        continue;
      }
      // The confirmation must name both the number asked for and the content hash that reconcile
      // stored; one for another record leaves the action waiting.
      if (facts.record.seq != seq || facts.record.content_hash != string_of(row, "edge_content_hash")) {
        note(RAIL_CONFIRMATION_OTHER_RECORD);
        continue;
      }
      // The raw confirmation is stored before the CONFIRMED row, so a row in that state has its
      // file.
      platform::write_atomic(folder_ + "/" + CONFIRMATIONS + "/" + at + ".n8cf", answer, 0600);
      Json kept = to_json(facts);
      // The record part would repeat the number and hash already in the action's row.
      kept.erase("record");
      append(LEDGER, Json{{"action_id", row["action_id"]},
                          {"local_seq", row["local_seq"]},
                          {"state", "CONFIRMED"},
                          {"confirm_status", "ok"},
                          {"confirmed_at_ns", now()},
                          {"confirmation", kept}});
      ++confirmed;
      continue;
    }
    const std::string text = trimmed(decode_replacing(answer));
    if (has_prefix(text, "status\t")) {
      // 7 is the length of "status" and the tab, so "status", tab, "pending" is noted as
      // "pending".
      note(text.substr(7));
    } else {
      note(text.empty() ? "no answer" : text);
    }
  }
  return Json{{"confirmed", confirmed}, {"waiting", waiting}};
}

Json RailEdge::refresh() {
  WriterLock lock(*this);
  // Reconciling comes first so that sends in doubt that did arrive become ON_EDGE and are not sent
  // again. Its "complete" also decides whether actions known to be unsent may be retried. What is
  // sent in this round is matched by a later one.
  Json reconciled = reconcile(256);
  Json sends = send_pending(reconciled["complete"].get<bool>());
  // An edge that did not answer the status is not asked once for each action, which would cost a
  // time-out every time.
  Json confirm = reconciled["reachable"].get<bool>() ? confirm_pending() : Json{{"confirmed", 0}, {"waiting", 0}};
  return Json{{"reconcile", reconciled},
              {"sent", sends["sent"]},
              {"held", sends["held"]},
              {"confirm", confirm},
              {"summary", summary()}};
}

Json RailEdge::summary() const {
  // The states start at zero so that each appears in the result. A row with another state is in
  // "actions" but in none of these counts.
  std::map<std::string, std::uint64_t> states{{"RECORDED", 0}, {"SENT", 0}, {"ON_EDGE", 0}, {"CONFIRMED", 0}};
  std::uint64_t held_count = 0;
  std::size_t count = 0;
  std::int64_t archive_torn = 0;
  std::int64_t ledger_torn = 0;
  {
    // Counts under the fold's mutex without copying rows. The writer lock is not taken, so this
    // does not wait for a send or a scan in progress.
    std::lock_guard<std::mutex> hold(fold_->mutex);
    catch_up(*fold_, folder_);
    for (const Json& row : fold_->rows) {
      if (auto it = states.find(string_of(row, "state")); it != states.end()) {
        ++it->second;
      }
      // Held actions are also counted under RECORDED, so the two numbers must not be added.
      if (held(row)) {
        ++held_count;
      }
    }
    count = fold_->rows.size();
    archive_torn = fold_->archive.size - fold_->archive.offset;
    ledger_torn = fold_->ledger.size - fold_->ledger.offset;
  }
  const std::string plane = settings_.read_host.empty()
                                ? settings_.read_url
                                : settings_.read_host + ":" + std::to_string(settings_.read_port);
  Json out{{"actions", count},
           {"provider", settings_.provider},
           {"intake_url", settings_.intake_url},
           {"read_plane", plane},
           {"held", held_count},
           {"torn_tail_bytes", {{ARCHIVE, archive_torn}, {LEDGER, ledger_torn}}}};
  for (const char* state : {"RECORDED", "SENT", "ON_EDGE", "CONFIRMED"}) {
    out[state] = states[state];
  }
  return out;
}

Json RailEdge::actions() const {
  Snapshot current = snapshot(true, false);
  Json out = Json::array();
  for (Json& row : current.rows) {
    // The rows are the snapshot's own copies, so moving them out leaves the fold as it is.
    out.push_back(std::move(row));
  }
  return out;
}

// ---- messages

std::string failure_kind(const std::exception_ptr& error) {
  // Rethrowing is the way to reach the type behind an exception_ptr. The pointer must not be null,
  // for which std::rethrow_exception is undefined.
  try {
    std::rethrow_exception(error);
  } catch (const zeledge::Error& e) {
    return e.kind();
  } catch (const platform::http::HttpError&) {
    return "HttpError";
  } catch (const platform::sock::SocketError&) {
    return "SocketError";
  } catch (...) {
    return zeledge::error_report(error).kind;
  }
}

std::string refresh_message(const Json& result) {
  auto count = [](const Json& object, const char* key) -> std::string {
    // contains() is tested first because operator[] on a const object is undefined for a missing
    // key. A missing or non-numeric count shows as 0.
    if (!object.is_object() || !object.contains(key) || !object[key].is_number()) {
      return "0";
    }
    return object[key].dump();
  };
  // A named object, since the two references below may refer to it until the text is built.
  const Json empty = Json::object();
  const Json& reconciled = result.contains("reconcile") ? result["reconcile"] : empty;
  const Json& confirm = result.contains("confirm") ? result["confirm"] : empty;
  return "Refreshed: matched " + count(reconciled, "matched") + ", sent " + count(result, "sent") + ", held " +
         count(result, "held") + ", confirmed " + count(confirm, "confirmed") + ", waiting " +
         count(confirm, "waiting") + ".";
}

std::string refresh_failure_message(const std::exception_ptr& error) {
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    // Something thrown that is no std::exception carries no text, so a fixed one stands in and the
    // message keeps its form.
    text = "unknown failure";
  }
  return "Refresh failed: " + failure_kind(error) + ": " + text;
}

}  // namespace kavzeledge
