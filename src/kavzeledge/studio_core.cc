/*
 * Turns fetched values and local evidence files into the JSON that the studio's pages show. A read
 * method of StudioCore takes a raw value from a source callback or a folder and hands it to a free
 * helper, which maps a missing or malformed input to null, an empty list or a fixed text.
 * Summaries are computed from the rows the helpers return, so counts and lists follow the same
 * filters. index_data builds one page from the same helpers, with the slow sources running in
 * parallel under one deadline. The profile and its key file are guarded by model_mu_: ask and
 * test_model hold it shared, set_model exclusively.
 */
#include "kavzeledge/studio_core.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kavzeledge/accounting.h"
#include "kavzeledge/advisor.h"
#include "kavzeledge/model_profile.h"
#include "kavzeledge/private_store.h"
#include "kavzeledge/propagation.h"
#include "kavzeledge/steward.h"
#include "platform/file.h"
#include "platform/host.h"
#include "zeledge/decimal.h"
#include "zeledge/error_report.h"
#include "zeledge/text.h"

namespace kavzeledge {

using zeledge::Json;

namespace {

namespace fs = std::filesystem;

// ---- small readers ----------------------------------------------------------

// The value of a source, or none when it is absent or fails.
std::optional<Json> call(const Source& source) {
  // An absent source and a failing one look alike to the caller. Methods that must tell them apart
  // test the source first, as balance_display and haldek do.
  if (!source) {
    return std::nullopt;
  }
  try {
    return source();
  } catch (...) {
    return std::nullopt;
  }
}

// One shared null with static lifetime, so that member and entry can return a reference even when
// there is nothing to refer to.
const Json& null_json() {
  static const Json null_value;
  return null_value;
}

// The member of an object, or null for a missing member or a non-object.
const Json& member(const Json& object, const char* name) {
  if (!object.is_object()) {
    return null_json();
  }
  // The reference points into the object passed in, so that object has to outlive it; do not pass
  // a temporary and keep the result.
  auto it = object.find(name);
  return it == object.end() ? null_json() : *it;
}

// A value as the pages show it: texts as they are, null as empty, anything
// else in its JSON form.
std::string text_of(const Json& value) {
  if (value.is_null()) {
    return {};
  }
  if (value.is_string()) {
    return value.get<std::string>();
  }
  // Big integers have their own text form and are taken out before the general JSON dump. A number
  // and its text come out equal here: 5 and "5" both give "5".
  if (zeledge::is_big_integer(value)) {
    return zeledge::big_integer_text(value);
  }
  return zeledge::dumps(value, {.ensure_ascii = false});
}

// Null, "", [] and {} count as empty; 0 and false do not, so a numeric reference of 0 is still a
// reference.
bool is_empty_value(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_structured() && value.empty());
}

// ASCII digits only: an empty text, a sign, a blank or a decimal point makes it false. The
// formatting and amount code relies on this before it slices the text.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Includes the integers that is_big_integer recognises, whose digits text_of can give.
bool is_integer(const Json& value) {
  return value.is_number_integer() || zeledge::is_big_integer(value);
}

// The JSON document in a file, or none when it cannot be read or parsed.
std::optional<Json> read_json_file(const std::string& path) {
  try {
    std::optional<std::string> text = platform::read_file_if_exists(path);
    if (!text) {
      return std::nullopt;
    }
    return zeledge::parse_json(*text);
  } catch (...) {
    return std::nullopt;
  }
}

// An error while looking, such as a denied permission, reads as "not a folder", so callers show no
// rows instead of failing.
bool is_directory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// Every "*.json" file directly in dir, by file name, parsed: name without
// ".json" → content. Unreadable or unparsable files are skipped; a missing
// folder gives none.
std::map<std::string, Json> load_json_dir(const std::string& dir) {
  // The map keeps the keys in byte order, which becomes the row order of the pages: "10" comes
  // before "9", while "09" comes before "10".
  std::map<std::string, Json> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return out;
  }
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      break;
    }
    std::string name = it->path().filename().string();
    // The length test drops a file named just ".json", whose key would be empty.
    if (name.size() > 5 && name.ends_with(".json")) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::optional<Json> doc = read_json_file((fs::path(dir) / name).string());
    if (doc) {
      out.emplace(name.substr(0, name.size() - 5), std::move(*doc));
    }
  }
  return out;
}

// The optional found flag separates a key that is absent from a file whose content is JSON null,
// since both return a null reference. The reference lives as long as the map.
const Json& entry(const std::map<std::string, Json>& map, const std::string& key, bool* found = nullptr) {
  auto it = map.find(key);
  if (found != nullptr) {
    *found = it != map.end();
  }
  return it == map.end() ? null_json() : it->second;
}

// Distinct values in ascending order.
Json distinct_sorted(const std::vector<Json>& values) {
  // The set uses the JSON library's ordering: numbers compare by value and values of different
  // types by their type. The values 3, 1, 3 give [1, 3].
  std::set<Json> seen(values.begin(), values.end());
  Json out = Json::array();
  for (const Json& v : seen) {
    out.push_back(v);
  }
  return out;
}

// ---- views over fetched values ------------------------------------------------

Json course_view(const std::optional<Json>& value) {
  // A course that is not an object is treated like a failed fetch, so the page gets either an
  // object or null.
  if (!value || !value->is_object()) {
    return nullptr;
  }
  return *value;
}

// Picks up to limit rows starting at a place chosen by seed and wrapping round the end, so no row
// is repeated. With the day number as seed the first row moves on by one each day.
Json promos_view(const std::optional<Json>& value, std::size_t limit, std::int64_t seed) {
  Json out = Json::array();
  if (!value || !value->is_array() || value->empty()) {
    return out;
  }
  const Json& rows = *value;
  std::int64_t n = static_cast<std::int64_t>(rows.size());
  // The remainder of a negative seed is negative in C++, so n is added before the second
  // remainder. For n = 5, seed -1 gives -1, then 4, and the rows run 4, 0, 1 and so on. An empty
  // list has returned above, so n is not zero here.
  std::int64_t start = ((seed % n) + n) % n;
  for (std::int64_t i = 0; i < n && out.size() < limit; ++i) {
    out.push_back(rows[static_cast<std::size_t>((start + i) % n)]);
  }
  return out;
}

Json book_view(const std::optional<Json>& value) {
  Json out = Json::array();
  if (!value || !value->is_array()) {
    return out;
  }
  for (const Json& row : *value) {
    // Rows without a counterparty are dropped here, before counting, so book_summary_of leaves
    // them out of its contract count and sums too.
    if (row.is_object() && !is_empty_value(member(row, "counterparty"))) {
      out.push_back(row);
    }
  }
  return out;
}

// A whole VORTAN amount as a decimal; anything but a non-negative whole
// number (digits, or a JSON integer) counts as 0.
zeledge::Decimal whole_amount(const Json& value) {
  std::string digits;
  if (value.is_string()) {
    digits = value.get<std::string>();
  } else if (zeledge::is_big_integer(value)) {
    digits = zeledge::big_integer_text(value);
  } else if (value.is_number_unsigned()) {
    // Unsigned values are read as such, because those above the signed 64-bit maximum would not
    // survive a signed read. A negative integer matches no branch, leaves digits empty and ends as
    // 0.
    digits = std::to_string(value.get<std::uint64_t>());
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    digits = std::to_string(value.get<std::int64_t>());
  }
  if (!is_digits(digits)) {
    return {};
  }
  // Leading zeros go first so that they do not use up the exact reader's width: "007" is read as
  // 7, and a text of zeros alone is 0.
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    return {};
  }
  digits.erase(0, first);
  // Beyond the exact reader's width only the leading digits can matter to
  // a sum rounded to 28 of them.
  std::size_t keep = static_cast<std::size_t>(zeledge::Decimal::MAX_EXACT_DIGITS);
  if (digits.size() > keep) {
    // The cut digits are made up for by a power of ten: with two digits too many, the leading part
    // is parsed and scaled by 2, that is, multiplied by 100.
    std::size_t scale = digits.size() - keep;
    return zeledge::Decimal::parse(digits.substr(0, keep)).scaleb(static_cast<std::int64_t>(scale));
  }
  return zeledge::Decimal::parse(digits);
}

// Only settled rows add to the sums, while the contract count covers rows of every status. A
// settled sale of 100, a settled purchase of 30 and a problem sale of 50 give 3 contracts, sales
// 100, purchases 30 and 1 problem.
Json book_summary_of(const Json& rows) {
  zeledge::Decimal sales;
  zeledge::Decimal purchases;
  std::int64_t problems = 0;
  for (const Json& row : rows) {
    std::string status = text_of(member(row, "status"));
    std::string direction = text_of(member(row, "direction"));
    if (status == "SETTLED" && direction == "sale") {
      sales = sales + whole_amount(member(row, "amount_vortan"));
    } else if (status == "SETTLED" && direction == "purchase") {
      purchases = purchases + whole_amount(member(row, "amount_vortan"));
    }
    if (status == "PROBLEM") {
      ++problems;
    }
  }
  Json out = Json::object();
  out["contracts"] = rows.size();
  out["sales_vortan"] = sales.to_plain_string();
  out["purchases_vortan"] = purchases.to_plain_string();
  out["problems"] = problems;
  return out;
}

// An answer that is not a list is reported as unreachable, with the same three keys as a good
// answer, so a reader of the view finds them in both cases.
Json haldek_view(const std::optional<Json>& value) {
  Json out = Json::object();
  if (!value || !value->is_array()) {
    out["reachable"] = false;
    out["rows"] = Json::array();
    out["total"] = 0;
    return out;
  }
  Json rows = Json::array();
  for (std::size_t i = 0; i < value->size() && i < HALDEK_SHOWN_ROWS; ++i) {
    rows.push_back((*value)[i]);
  }
  out["reachable"] = true;
  out["rows"] = std::move(rows);
  // The total counts the whole answer, not just the rows kept above, so a page can tell that more
  // exist than it shows.
  out["total"] = value->size();
  return out;
}

// ---- the Vudarir view -----------------------------------------------------------

Json bind_of(const std::string& path) {
  // Null stands for "no binding": no path, an unreadable file, or a record that lacks its decision
  // or device reference. Those two references are what makes the file count as a binding.
  if (path.empty()) {
    return nullptr;
  }
  std::optional<Json> doc = read_json_file(path);
  if (!doc || !doc->is_object() || is_empty_value(member(*doc, "decision_ref")) ||
      is_empty_value(member(*doc, "device_ref"))) {
    return nullptr;
  }
  // Every field is stored as text, even when the file holds a number. seam_of and chamber_status
  // read member_id and decision_ref as strings without checking and depend on this.
  Json bind = Json::object();
  for (const char* name : {"member_id", "device_ref", "decision_ref", "edge_id"}) {
    bind[name] = text_of(member(*doc, name));
  }
  std::string state = text_of(member(*doc, "state"));
  bind["state"] = state.empty() ? "BOUND" : state;
  return bind;
}

// Counts the elements of a list or the members of an object; a plain value or null counts as 0, so
// a problem given as a bare text is not counted.
std::size_t entries_of(const Json& value) {
  return value.is_structured() ? value.size() : 0;
}

// Needs bind to be null or a result of bind_of. An answer that is not an object gives only
// "reachable": false; the missing keys then read as null through member.
Json seam_of(const std::optional<Json>& answer, const Json& bind) {
  Json seam = Json::object();
  if (!answer || !answer->is_object()) {
    seam["reachable"] = false;
    return seam;
  }
  const Json& state = member(*answer, "state");
  seam["reachable"] = true;
  seam["ledger_verified"] = member(*answer, "ledger_verified");
  seam["problems"] = entries_of(member(*answer, "problems"));
  // Three cases are kept apart: no state or an empty one means 0 members, an object gives its
  // size, and any other form gives null because the number cannot be told.
  if (state.is_null() || (state.is_object() && state.empty())) {
    seam["members"] = 0;
  } else if (state.is_object()) {
    seam["members"] = state.size();
  } else {
    seam["members"] = nullptr;
  }
  // Both stay null when there is no binding, or when the state has no entry for the bound member.
  Json my_state;
  Json my_decision_ref;
  if (!bind.is_null() && state.is_object()) {
    auto it = state.find(bind["member_id"].get<std::string>());
    if (it != state.end()) {
      if (it->is_object()) {
        my_state = member(*it, "state");
        my_decision_ref = member(*it, "decision_ref");
      } else if (!it->is_null()) {
        // A bare value in place of a record is taken as the state alone. It leaves the reference
        // null, so it cannot mark the binding as superseded.
        my_state = text_of(*it);
      }
    }
  }
  seam["my_state"] = std::move(my_state);
  seam["my_decision_ref"] = std::move(my_decision_ref);
  return seam;
}

// Only a record with a decision reference counts as a decision: a state the
// seam reports without one never supersedes the receipt.
std::string chamber_status(const Json& bind, const Json& seam) {
  // Builds the status from the local binding and what the seam says about it. With decision_ref
  // "d1" bound and a record of state "X" and reference "d2", the result is "BOUND · X ·
  // SUPERSEDED". With no source or an unreachable one both lookups give null and plain "BOUND"
  // remains.
  if (bind.is_null()) {
    return "NOT_BOUND";
  }
  std::string status = "BOUND";
  const Json& my_state = member(seam, "my_state");
  if (!is_empty_value(my_state)) {
    status += " · " + text_of(my_state);
  }
  const Json& my_ref = member(seam, "my_decision_ref");
  if (!is_empty_value(my_ref) && text_of(my_ref) != bind["decision_ref"].get<std::string>()) {
    status += " · SUPERSEDED";
  }
  return status;
}

Json chamber_view(const std::string& bind_path, bool has_source, const std::optional<Json>& answer) {
  // With neither a binding path nor a source the whole section is null. With just one of them the
  // section appears and its other half is null.
  if (bind_path.empty() && !has_source) {
    return nullptr;
  }
  Json out = Json::object();
  // The order matters: the seam view looks up the member named in bind, and the status compares
  // bind with seam.
  out["bind"] = bind_of(bind_path);
  out["seam"] = has_source ? seam_of(answer, out["bind"]) : Json();
  out["status"] = chamber_status(out["bind"], out["seam"]);
  return out;
}

// ---- the rail kit and the wallet --------------------------------------------------

Json rail_rows(const std::string& rail_dir) {
  // Gives one row per snapshot file. The lookup chain for snapshot "k" is zelf/k.json and
  // ririd/k.json by the same name, then zelva2 by the root in the receipt, then hour by the period
  // in the bundle's first ladder step. A broken link leaves the later fields empty or null and the
  // row still appears.
  Json rows = Json::array();
  if (!is_directory(rail_dir)) {
    return rows;
  }
  fs::path root(rail_dir);
  auto snapshots = load_json_dir((root / "snapshots").string());
  auto zelf = load_json_dir((root / "zelf").string());
  auto ririd = load_json_dir((root / "ririd").string());
  auto zelva2 = load_json_dir((root / "zelva2").string());
  auto hours = load_json_dir((root / "hour").string());
  for (const auto& [key, snapshot_file] : snapshots) {
    const Json& snapshot = member(snapshot_file, "snapshot");
    bool has_zelf = false;
    const Json& frame = entry(zelf, key, &has_zelf);
    bool has_receipt = false;
    const Json& receipt = entry(ririd, key, &has_receipt);
    // Each layer only from its own receipt: no receipt, no bundle; no
    // bundle, no hour.
    bool has_bundle = false;
    const Json& receipt_root = member(receipt, "root");
    const Json& bundle =
        has_receipt && !receipt_root.is_null() ? entry(zelva2, text_of(receipt_root), &has_bundle) : null_json();
    Json hour_period;
    const Json& ladder = member(bundle, "ladder");
    // Only the first step of the ladder is looked at; a ladder that begins with another tier gives
    // no hour, even if an hour step follows.
    if (ladder.is_array() && !ladder.empty() && text_of(member(ladder[0], "tier")) == "HOUR") {
      const Json& period = member(member(ladder[0], "record"), "period_id");
      if (!is_empty_value(period)) {
        hour_period = text_of(period);
      }
    }
    bool has_hour = false;
    const Json& hour = hour_period.is_null() ? null_json() : entry(hours, hour_period.get<std::string>(), &has_hour);

    Json row = Json::object();
    const Json& seq = member(snapshot, "seq");
    // The file name stands in when the snapshot has no sequence number of its own, so the row can
    // still be identified.
    row["seq"] = seq.is_null() ? Json(key) : seq;
    row["period"] = text_of(member(snapshot, "period"));
    const Json& count = member(snapshot, "record_count");
    // Any count that is not a native integer becomes 0, because rail_summary_of reads this field
    // as a 64-bit number without checking its type.
    row["records"] = count.is_number_integer() ? count : Json(0);
    row["root"] = text_of(member(snapshot, "root"));
    row["zelf"] = has_zelf ? "edge " + text_of(member(frame, "edge_id")) + " · epoch " +
                                 text_of(member(frame, "epoch")) + " · frame " + text_of(member(frame, "frame_seq"))
                           : std::string();
    row["ririd"] = text_of(member(receipt, "status"));
    // Stays null without a bundle, and rail_summary_of takes a non-null position as the mark of a
    // witnessed snapshot.
    row["position"] = member(bundle, "position");
    std::vector<Json> witnesses;
    const Json& attestations = member(bundle, "attestations");
    if (attestations.is_array()) {
      for (const Json& a : attestations) {
        const Json& id = member(a, "witness_id");
        if (!id.is_null()) {
          witnesses.push_back(text_of(id));
        }
      }
    }
    row["witnesses"] = distinct_sorted(witnesses);
    row["closed_up_to"] = member(bundle, "closed_up_to");
    // Set from the bundle even when the hour's own file is missing; in that case only hour_unit
    // below is empty.
    row["hour_period"] = hour_period;
    row["hour_unit"] = has_hour ? text_of(member(hour, "record_hash")) : std::string();
    row["era_sealed"] = has_bundle && !is_empty_value(member(bundle, "eraseal"));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Expects rows as built by rail_rows: it reads records, position and hour_period by name without
// checking that they exist.
Json rail_summary_of(const Json& rows, const std::string& rail_dir) {
  std::int64_t records = 0;
  std::int64_t witnessed = 0;
  std::set<std::string> hours;
  std::vector<Json> positions;
  for (const Json& row : rows) {
    // The count may be stored signed or unsigned. An unsigned value above the signed maximum is
    // cut to that maximum before it is added.
    const Json& n = row["records"];
    std::int64_t count = n.is_number_unsigned()
                             ? static_cast<std::int64_t>(std::min<std::uint64_t>(n.get<std::uint64_t>(), INT64_MAX))
                             : n.get<std::int64_t>();
    // The sum sticks at the limit instead of wrapping. Overflow needs both operands to have the
    // same sign, so the sign of count tells which limit was passed: INT64_MAX - 1 plus 5 becomes
    // INT64_MAX.
    if (__builtin_add_overflow(records, count, &records)) {
      records = count < 0 ? INT64_MIN : INT64_MAX;
    }
    if (!row["position"].is_null()) {
      ++witnessed;
      positions.push_back(row["position"]);
    }
    if (!row["hour_period"].is_null()) {
      // A set, because several snapshots can belong to one hour, which then counts once.
      hours.insert(row["hour_period"].get<std::string>());
    }
  }
  Json out = Json::object();
  out["snapshots"] = rows.size();
  out["records"] = records;
  out["witnessed"] = witnessed;
  out["hours"] = hours.size();
  out["positions"] = distinct_sorted(positions);
  // Taken as it stands from verify.json in the rail folder itself. It stays null when that file is
  // missing or unreadable; nothing is verified here.
  Json verdict;
  if (is_directory(rail_dir)) {
    std::optional<Json> doc = read_json_file((fs::path(rail_dir) / "verify.json").string());
    if (doc) {
      verdict = member(*doc, "verdict");
    }
  }
  out["verdict"] = std::move(verdict);
  return out;
}

// Drops any prefixes before the value: "a:b:c" gives "c", and a text without a colon is returned
// whole.
std::string after_last_colon(const std::string& text) {
  std::size_t colon = text.rfind(':');
  return colon == std::string::npos ? text : text.substr(colon + 1);
}

Json wallet_rows(const std::string& wallet_dir) {
  Json rows = Json::array();
  if (!is_directory(wallet_dir)) {
    return rows;
  }
  for (const auto& [name, file] : load_json_dir(wallet_dir)) {
    if (!file.is_object()) {
      continue;
    }
    // Two file layouts are accepted: a wrapper with "bundle" and "binding" members, or the bundle
    // itself as the whole file. In the second case a "binding" member is still honoured if it is
    // an object.
    const Json& bundle = member(file, "bundle").is_object() ? member(file, "bundle") : file;
    const Json& bound = member(file, "binding").is_object() ? member(file, "binding") : null_json();
    std::string hash = text_of(member(bundle, "bundle_hash"));
    // Without a bundle hash the file is not a receipt and gives no row, so it is missing from the
    // summary's count as well.
    if (hash.empty()) {
      continue;
    }
    Json row = Json::object();
    row["file"] = name;
    row["bundle_hash"] = after_last_colon(hash);
    row["decision"] = text_of(member(bundle, "decision"));
    row["outcome"] = text_of(member(bundle, "outcome_status"));
    row["actor"] = text_of(member(bundle, "actor_ref"));
    const Json& reference = member(bundle, "reference");
    // The bundle's own reference wins; the one at the top of the file is used only when the bundle
    // has none.
    row["reference"] = !is_empty_value(reference) ? text_of(reference) : text_of(member(file, "reference"));
    row["amount"] = member(bundle, "amount");
    row["currency"] = text_of(member(bundle, "currency"));
    row["position"] = member(bound, "position");
    row["batch_root"] = text_of(member(bound, "batch_root"));
    std::vector<std::string> witnesses;
    const Json& ids = member(bound, "witness_ids");
    if (ids.is_array()) {
      for (const Json& id : ids) {
        witnesses.push_back(text_of(id));
      }
    }
    // Sorted for a stable display but not made distinct, unlike the witnesses of a rail row.
    std::sort(witnesses.begin(), witnesses.end());
    row["witnesses"] = witnesses;
    row["confirmed"] = member(bound, "confirmed");
    // A receipt is not an anchor until a witnessed position names it.
    row["state"] = row["position"].is_null() ? "LOCAL" : "WITNESSED";
    rows.push_back(std::move(row));
  }
  return rows;
}

// Decisions other than ALLOW and BLOCK are in neither count, so the two can add up to less than
// the number of receipts. Positions come from witnessed rows only and are listed once each.
Json wallet_summary_of(const Json& rows) {
  std::int64_t allow = 0;
  std::int64_t block = 0;
  std::int64_t witnessed = 0;
  std::vector<Json> positions;
  for (const Json& row : rows) {
    allow += row["decision"] == "ALLOW" ? 1 : 0;
    block += row["decision"] == "BLOCK" ? 1 : 0;
    if (row["state"] == "WITNESSED") {
      ++witnessed;
      positions.push_back(row["position"]);
    }
  }
  Json out = Json::object();
  out["receipts"] = rows.size();
  out["allow"] = allow;
  out["block"] = block;
  out["witnessed"] = witnessed;
  out["positions"] = distinct_sorted(positions);
  return out;
}

Json propagation_of(const std::string& path) {
  // Null means that no journal is set up, while a journal that cannot be read gives an object with
  // an empty summary and no rows.
  if (path.empty()) {
    return nullptr;
  }
  Json out = Json::object();
  try {
    PropagationJournal journal(path);
    std::vector<PropagationRow> rows = journal.rows();
    PropagationSummary summary = journal.summary();
    Json listed = Json::array();
    for (const PropagationRow& row : rows) {
      listed.push_back(row_json(row));
    }
    out["summary"] = summary_json(summary);
    out["rows"] = std::move(listed);
  } catch (...) {
    // An unreadable journal reads as an empty one.
    out["summary"] = summary_json(PropagationSummary{});
    out["rows"] = Json::array();
  }
  return out;
}

// Per intent identifier its last row, in the place of its first.
Json pending_of(const std::string& path) {
  Json out = Json::array();
  if (path.empty()) {
    return out;
  }
  // The rows in order of first appearance, with place giving the index of each intent's row. For
  // notices a, b and then a again, the second a overwrites index 0 and the result is [a, b]. The
  // steward may repeat a notice after a crash, and this shows it once.
  std::vector<Json> rows;
  std::map<std::string, std::size_t> place;
  try {
    if (!platform::file_exists(path)) {
      return out;
    }
    platform::LineReader reader(path);
    std::string line;
    while (reader.next(line)) {
      Json row;
      try {
        row = zeledge::parse_json(line);
      } catch (...) {
        // A line that does not parse, such as one torn by a crash, is skipped and reading goes on
        // with the next.
        continue;
      }
      if (!row.is_object() || member(row, "kind") != NOTICE_KIND) {
        continue;
      }
      // Notices without an identifier all map to the empty text and therefore share one place,
      // where the last one stays.
      std::string intent = text_of(member(row, "intent_id"));
      auto [it, fresh] = place.emplace(intent, rows.size());
      if (fresh) {
        rows.push_back(std::move(row));
      } else {
        rows[it->second] = std::move(row);
      }
    }
  } catch (...) {
    // The output is filled only after the whole file is read, so a failure part way gives an empty
    // list and not a partial one.
    return out;
  }
  for (Json& row : rows) {
    out.push_back(std::move(row));
  }
  return out;
}

// Takes no lock, which lets set_model call it while holding model_mu_ exclusively; that mutex
// cannot be locked again by its holder. The result carries the address and the model name but not
// the key. A missing and an unloadable profile both read as not configured.
Json model_info_of(const std::string& profile_path) {
  std::optional<ModelProfile> profile;
  try {
    profile = load_profile(profile_path);
  } catch (...) {
    profile.reset();
  }
  Json out = Json::object();
  if (!profile) {
    out["configured"] = false;
    out["mode"] = DETERMINISTIC_MODE;
    return out;
  }
  out["configured"] = true;
  out["base_url"] = profile->base_url;
  out["model_id"] = profile->model_id;
  return out;
}

// ---- the model files ----------------------------------------------------------------

std::string key_path_beside(const std::string& profile_path) {
  // A profile path without a folder part has an empty parent, and the key file is then named
  // relative to the working directory like the profile.
  fs::path parent = fs::path(profile_path).parent_path();
  return parent.empty() ? std::string(MODEL_KEY_FILE) : (parent / MODEL_KEY_FILE).string();
}

// A file as it was before a save: its bytes and mode, or absent.
struct SavedFile {
  std::string path;
  // No value means that the file did not exist, so restore removes it; an existing empty file is
  // held as an empty text and is written back.
  std::optional<std::string> bytes;
  mode_t mode = 0600;

  // Called before set_model changes either file, so a failure to read the old state ends the save
  // with both files as they were.
  static SavedFile of(const std::string& path) {
    SavedFile saved{path, platform::read_file_if_exists(path), 0600};
    if (saved.bytes) {
      saved.mode = platform::file_mode(path);
    }
    return saved;
  }
  void restore() const {
    if (bytes) {
      platform::write_atomic(path, *bytes, mode);
    } else {
      platform::remove_file(path);
      // The folder is flushed so that the removal itself survives a crash.
      platform::fsync_dir(platform::parent_dir(path));
    }
  }
};

}  // namespace

// ---- the index's parallel fetch --------------------------------------------------------

// Runs slow sources on threads of their own. A call still running from an
// earlier page is joined rather than started again, so a hanging upstream
// holds one thread, not one per page. The destructor waits for every call
// to end (each source's client bounds its own wait).
class IndexFetcher {
 public:
  // The result of one fetch, shared by the fetching thread and every page that waits for the slot.
  // The shared pointer keeps it alive for the thread after a page has given up.
  struct Call {
    // Guards done and value.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Json> value;

    // The value when it arrives by deadline; none otherwise.
    std::optional<Json> wait_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock<std::mutex> lock(mu);
      // The condition is checked before the first wait, so a call that ended earlier returns at
      // once, and a spurious wake-up does not count as a result.
      if (!cv.wait_until(lock, deadline, [this] { return done; })) {
        return std::nullopt;
      }
      // Returned as a copy, since other pages may be waiting for the same call.
      return value;
    }
  };

  ~IndexFetcher() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The threads are moved out under the lock but joined without it: each needs mu_ once more
      // before it can end, so joining with the lock held would hang.
      threads.swap(threads_);
    }
    for (std::thread& t : threads) {
      t.join();
    }
  }

  // Starts the source on a new thread, or returns the call already running for this slot, in which
  // case the given source is not used. Finished results are not kept: once a call has ended, the
  // next start fetches afresh.
  std::shared_ptr<Call> start(const std::string& slot, const Source& source) {
    std::lock_guard<std::mutex> lock(mu_);
    reap();
    auto busy = in_flight_.find(slot);
    if (busy != in_flight_.end()) {
      return busy->second;
    }
    auto call = std::make_shared<Call>();
    in_flight_[slot] = call;
    try {
      threads_.emplace_back([this, slot, source, call] {
        // Runs without either lock, so a slow source blocks neither other slots nor waiting pages.
        // The namespace is spelled out because the captured variable call hides the function of
        // that name.
        std::optional<Json> value = kavzeledge::call(source);
        {
          // This lock is released before mu_ is taken below, so the two are not held together and
          // cannot deadlock.
          std::lock_guard<std::mutex> done(call->mu);
          call->value = std::move(value);
          call->done = true;
        }
        call->cv.notify_all();
        std::lock_guard<std::mutex> flight(mu_);
        auto it = in_flight_.find(slot);
        if (it != in_flight_.end() && it->second == call) {
          in_flight_.erase(it);
        }
        // The last thing the thread does, under mu_. Once reap sees the identifier, only the
        // return is left and joining takes next to no time.
        finished_.insert(std::this_thread::get_id());
      });
    } catch (const std::system_error&) {
      // No thread to be had: the source is called here instead.
      in_flight_.erase(slot);
      // No other thread can have this call yet, because mu_ is held from its creation until the
      // return, so the fields are set without call->mu.
      call->value = kavzeledge::call(source);
      call->done = true;
    }
    return call;
  }

 private:
  // Joins the threads whose calls have ended (they return at once).
  void reap() {
    // Must be called with mu_ held. The threads are all moved out, and those still running are
    // moved back, which keeps one entry for each unjoined thread.
    std::vector<std::thread> running;
    for (std::thread& t : threads_) {
      running.push_back(std::move(t));
    }
    threads_.clear();
    for (std::thread& t : running) {
      // The identifier is removed before the join, since the system may give it to a new thread
      // afterwards.
      if (finished_.erase(t.get_id()) != 0) {
        t.join();
      } else {
        threads_.push_back(std::move(t));
      }
    }
  }

  // Guards the three containers below. Finished identifiers belong to threads that have ended but
  // still wait to be joined by reap.
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::set<std::thread::id> finished_;
  std::map<std::string, std::shared_ptr<Call>> in_flight_;
};

// ---- formatting -------------------------------------------------------------------------

std::string group_thousands(std::string_view text) {
  std::string_view sign;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') {
    sign = digits.substr(0, 1);
    digits.remove_prefix(1);
  }
  // A text that is not a whole number, with or without a minus sign, is returned unchanged.
  if (!is_digits(digits)) {
    return std::string(text);
  }
  std::string out(sign);
  // The first group takes what is left over from groups of three: seven digits give a lead of 1,
  // so "1234567" becomes "1,234,567", and six digits give a lead of 3.
  std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits.substr(0, lead));
  for (std::size_t i = lead; i < digits.size(); i += 3) {
    out.push_back(',');
    out.append(digits.substr(i, 3));
  }
  return out;
}

std::string micro_vortan_display(std::string_view digits) {
  if (!is_digits(digits)) {
    return NO_VALUE;
  }
  std::string padded(digits);
  // Padding to seven digits ensures at least one digit before the six of the fraction: "5" becomes
  // "0000005" and is shown as "0.000005".
  if (padded.size() < 7) {
    padded.insert(0, 7 - padded.size(), '0');
  }
  std::string whole = padded.substr(0, padded.size() - 6);
  std::string fraction = padded.substr(padded.size() - 6);
  std::size_t first = whole.find_first_not_of('0');
  // Leading zeros of the whole part and trailing zeros of the fraction are dropped. "1234567890"
  // splits into "1234" and "567890" and is shown as "1,234.56789"; "1000000" is shown as "1"
  // without a point.
  whole = first == std::string::npos ? "0" : whole.substr(first);
  std::size_t last = fraction.find_last_not_of('0');
  std::string out = group_thousands(whole);
  if (last != std::string::npos) {
    out.push_back('.');
    out.append(fraction, 0, last + 1);
  }
  return out;
}

std::string balance_text(const Json& value) {
  // An object in BALANCE_UNIT carries millionths as a digit text and is scaled down, whereas a
  // bare integer is already in whole units and is only grouped. The same digits therefore mean
  // amounts a million times apart.
  if (value.is_object() && member(value, "unit") == BALANCE_UNIT) {
    const Json& balance = member(value, "balance");
    return balance.is_string() ? micro_vortan_display(balance.get<std::string>()) : std::string(NO_VALUE);
  }
  if (is_integer(value)) {
    return group_thousands(text_of(value));
  }
  return NO_VALUE;
}

// Counts days in the Gregorian calendar extended backwards, with 1 January of year 1 as day 1; 1
// January 1970 is day 719163.
std::int64_t day_number(int year, unsigned month, unsigned day) {
  auto days = std::chrono::sys_days(
      std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)));
  auto day_one = std::chrono::sys_days(std::chrono::year(1) / std::chrono::January / 1);
  return (days - day_one).count() + 1;
}

// Uses the local date, so the choice of promos changes at local midnight and not at midnight UTC.
std::int64_t local_day_number() {
  platform::CivilDate today = platform::local_today();
  return day_number(today.year, today.month, today.day);
}

// ---- StudioCore ----------------------------------------------------------------------------

StudioCore::StudioCore(StudioSources sources)
    : sources_(std::move(sources)), fetcher_(std::make_unique<IndexFetcher>()) {}

// Defined here because destroying the fetcher needs the complete IndexFetcher type. It waits for
// fetches that are still running.
StudioCore::~StudioCore() = default;

Json StudioCore::course() const {
  return course_view(call(sources_.course_fetch));
}

Json StudioCore::promos(std::size_t limit, std::optional<std::int64_t> seed) const {
  return promos_view(call(sources_.promo_fetch), limit, seed ? *seed : local_day_number());
}

Json StudioCore::balance_display() const {
  // Null says that no balance source is set up; a source that fails gives the NO_VALUE text
  // instead.
  if (!sources_.vortan_balance) {
    return nullptr;
  }
  std::optional<Json> value = call(sources_.vortan_balance);
  return value ? balance_text(*value) : std::string(NO_VALUE);
}

Json StudioCore::book() const {
  return book_view(call(sources_.book_fetch));
}

Json StudioCore::book_summary() const {
  return book_summary_of(book());
}

Json StudioCore::rail() const {
  return rail_rows(sources_.rail_dir);
}

Json StudioCore::rail_summary() const {
  return rail_summary_of(rail(), sources_.rail_dir);
}

Json StudioCore::chamber() const {
  // Whether a source exists is passed on separately, because a missing source gives a null seam
  // and a failed one gives a seam marked unreachable.
  bool has_source = static_cast<bool>(sources_.chamber_fetch);
  return chamber_view(sources_.chamber_bind_path, has_source, has_source ? call(sources_.chamber_fetch) : std::nullopt);
}

Json StudioCore::wallet() const {
  return wallet_rows(sources_.wallet_dir);
}

Json StudioCore::wallet_summary() const {
  return wallet_summary_of(wallet());
}

Json StudioCore::propagation() const {
  return propagation_of(sources_.propagation_path);
}

Json StudioCore::haldek() const {
  if (!sources_.haldek_fetch) {
    return nullptr;
  }
  return haldek_view(call(sources_.haldek_fetch));
}

Json StudioCore::roster() const {
  // These names lead the list in this order when present; the remaining agents follow in the order
  // of the agents map.
  static const std::vector<std::string> first = {"kav", "market-scout", "learn-guide", "faq"};
  std::vector<std::string> names;
  for (const std::string& name : first) {
    if (sources_.agents.count(name) != 0) {
      names.push_back(name);
    }
  }
  for (const auto& [name, agent] : sources_.agents) {
    if (std::find(first.begin(), first.end(), name) == first.end()) {
      names.push_back(name);
    }
  }
  Json out = Json::array();
  for (const std::string& name : names) {
    const std::shared_ptr<EdgeAgent>& agent = sources_.agents.at(name);
    // A name may be registered without an agent behind it; it is left out here, and ask treats it
    // as unknown.
    if (!agent) {
      continue;
    }
    Json entry = Json::object();
    entry["name"] = name;
    entry["description"] = agent->description();
    Json capabilities = agent->capabilities();
    entry["capabilities"] = capabilities.is_array() ? capabilities : Json::array();
    Json modules = Json::array();
    // Modules are an optional second interface of an agent. An agent without it, or one whose list
    // is not an array, gets an empty list.
    if (const auto* catalogue = dynamic_cast<const ModuleCatalogue*>(agent.get())) {
      Json offered = catalogue->modules();
      if (offered.is_array()) {
        modules = std::move(offered);
      }
    }
    entry["modules"] = std::move(modules);
    out.push_back(std::move(entry));
  }
  return out;
}

Json StudioCore::ask(const std::string& agent, const std::string& question) const {
  return ask(agent, question, Json::object());
}

Json StudioCore::ask(const std::string& agent, const std::string& question, const Json& arguments) const {
  auto it = sources_.agents.find(agent);
  Json answer;
  // An unknown agent gives an ordinary answer with "answered": false and no exception, and it
  // passes through stamp_evidence like any other.
  if (it == sources_.agents.end() || !it->second) {
    answer = Json::object();
    answer["answered"] = false;
    answer["why"] = "no agent named " + zeledge::quoted(std::string_view(agent));
    answer["agent"] = agent;
  } else {
    // The profile and its key file change only under the writer's lock, so
    // an answer never pairs one save's address with another's key.
    std::shared_lock<std::shared_mutex> lock(model_mu_);
    answer = it->second->ask(question, arguments);
  }
  // The shared lock has ended with its block, so a waiting save is not held up while the evidence
  // is recorded.
  return stamp_evidence(agent, question, std::move(answer));
}

// The action is recorded with the answer as it stands (so its commitment
// never covers the stamp), and a failure to record becomes the stamp
// {"state": "NOT_RECORDED", "error"}, never a failed answer.
Json StudioCore::stamp_evidence(const std::string& agent, const std::string& question, Json answer) const {
  // Without a rail edge the answer goes back as it is, with no "evidence" member at all.
  if (!sources_.rail_edge) {
    return answer;
  }
  Json stamp;
  try {
    Json info = model_info();
    // Stays null when no model is configured; otherwise it holds just the address and the model
    // name.
    Json model;
    if (info.value("configured", false) == true) {
      model = info;
      model.erase("configured");
    }
    Json row = sources_.rail_edge->record(agent, question, answer, model);
    stamp = Json{{"state", row.value("state", Json())},
                 {"commitment", row.value("commitment", Json())},
                 {"local_seq", row.value("local_seq", Json())}};
    // A send error is added beside the recorded state and does not replace it.
    auto error = row.find("send_error");
    if (error != row.end() && error->is_string()) {
      stamp["send_error"] = *error;
    }
  } catch (const std::exception& e) {
    stamp = Json{{"state", "NOT_RECORDED"}, {"error", failure_kind(std::current_exception()) + ": " + e.what()}};
  }
  answer["evidence"] = stamp;
  return answer;
}

Json StudioCore::evidence_summary() const {
  if (!sources_.rail_edge) {
    return nullptr;
  }
  return sources_.rail_edge->summary();
}

Json StudioCore::pending() const {
  return pending_of(sources_.notices_path);
}

Json StudioCore::model_info() const {
  return model_info_of(sources_.profile_path);
}

Json StudioCore::test_model() const {
  Json out = Json::object();
  // Held through the request, so the profile and key are those of a single save; a set_model that
  // arrives meanwhile waits for the request to end.
  std::shared_lock<std::shared_mutex> lock(model_mu_);
  try {
    std::optional<ModelProfile> profile = load_profile(sources_.profile_path);
    if (!profile) {
      out["connected"] = false;
      out["reason"] = SAVE_A_MODEL_FIRST;
      return out;
    }
    Json messages = Json::array();
    messages.push_back(Json{{"role", "user"}, {"content", TEST_PROMPT}});
    CompletionOptions options;
    options.max_tokens = TEST_MAX_TOKENS;
    // The reply is discarded: returning without an exception is the whole test.
    profile->complete(messages, options);
    out["connected"] = true;
    out["model"] = profile->model_id;
    out["scope"] = TEST_SCOPE;
  } catch (const ModelProfileError& e) {
    // Begins again with a new object so that no member set before the failure stays in the result.
    out = Json::object();
    out["connected"] = false;
    out["reason"] = e.code();
  } catch (...) {
    zeledge::ErrorReport report = zeledge::error_report(std::current_exception());
    out = Json::object();
    out["connected"] = false;
    // Only the kind of an unexpected error is given, without its message text.
    out["reason"] = report.kind;
  }
  return out;
}

Json StudioCore::set_model(const std::string& base_url_in, const std::string& model_id_in,
                           const std::string& api_key_in) {
  std::string base_url(zeledge::strip_space(base_url_in));
  std::string model_id(zeledge::strip_space(model_id_in));
  std::string api_key(zeledge::strip_space(api_key_in));
  if (base_url.empty() || model_id.empty()) {
    throw StudioError(studio_codes::BASE_URL_MODEL_AND_KEY_REQUIRED);
  }
  bool local = false;
  try {
    // The result says whether the address is local, and only a local model may go without a key.
    // This check and the key check come before the lock and any write, so refused input changes
    // nothing on disk.
    local = validate_base_url(base_url);
  } catch (const ModelProfileError& e) {
    throw StudioError(e.code());
  }
  if (api_key.empty() && !local) {
    throw StudioError(studio_codes::API_KEY_REQUIRED_FOR_HOSTED_MODEL);
  }

  const std::string& profile_path = sources_.profile_path;
  std::string key_path = key_path_beside(profile_path);
  Json doc = Json::object();
  doc["schema_v"] = PROFILE_SCHEMA;
  doc["base_url"] = base_url;
  doc["model_id"] = model_id;
  // Without a key the profile names no key file, although the file beside it is still written,
  // empty.
  doc["api_key_file"] = api_key.empty() ? std::string() : key_path;
  std::string profile_text = zeledge::dumps(doc, {.indent = 1}) + "\n";

  // Waits until every ask and test_model in progress has ended, and keeps new ones out until the
  // files and the advisors agree.
  std::unique_lock<std::shared_mutex> lock(model_mu_);
  std::string dir = platform::parent_dir(profile_path);
  if (!platform::file_exists(dir)) {
    platform::make_dirs(dir);
  }
  // Both old states are read before the first write; restoring would be impossible once the key
  // has been emptied.
  SavedFile old_profile = SavedFile::of(profile_path);
  SavedFile old_key = SavedFile::of(key_path);
  std::optional<ModelProfile> loaded;
  try {
    // The key is emptied first, so that on disk the old profile never
    // meets the new key nor the new profile the old key, even across a
    // crash: every state in between has no usable key at all.
    write_key(key_path, "");
    platform::write_atomic(profile_path, profile_text);
    write_key(key_path, api_key);
    // The files are read back as a later start would read them, so a profile that was written but
    // cannot be loaded counts as a failed save and is undone.
    if (model_info_of(profile_path)["configured"] != true) {
      throw StudioError(studio_codes::PROFILE_READBACK_FAILED);
    }
    loaded = load_profile(profile_path);
    if (!loaded) {
      throw StudioError(studio_codes::PROFILE_READBACK_FAILED);
    }
  } catch (...) {
    // The profile goes back first: the state in between is the old profile
    // with an empty key, never a mixed pair.
    try {
      old_profile.restore();
      old_key.restore();
    } catch (...) {
      // The original failure is the one to report.
    }
    // The inner handler has ended by now, so this rethrows the failure of the save and not one
    // from the restore.
    throw;
  }
  for (const auto& [name, agent] : sources_.agents) {
    // Only advisors of this type hold a profile that needs replacing here. It happens after the
    // read-back and under the exclusive lock, so no question asked through this class runs during
    // the change.
    if (auto* advisor = dynamic_cast<KavAdvisor*>(agent.get())) {
      advisor->set_profile(*loaded);
    }
  }
  return model_info_of(profile_path);
}

// ---- the index ------------------------------------------------------------------------------

Json StudioCore::index_data(std::chrono::milliseconds timeout) const {
  // One point in time for all sources together, not a wait for each. With a timeout of 2000 ms, if
  // the first result takes 1500 ms, the others have 500 ms left, during which they have been
  // running all along.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto start = [this](const char* slot, const Source& source) -> std::shared_ptr<IndexFetcher::Call> {
    return source ? fetcher_->start(slot, source) : nullptr;
  };
  // Every source is started before any is waited for. A source that is not set up gives a null
  // call, for which result returns none.
  auto balance = start("vortan_balance", sources_.vortan_balance);
  auto book = start("book_fetch", sources_.book_fetch);
  auto course = start("course_fetch", sources_.course_fetch);
  auto promos = start("promo_fetch", sources_.promo_fetch);
  auto gate = start("haldek_fetch", sources_.haldek_fetch);
  auto vudarir = start("chamber_fetch", sources_.chamber_fetch);

  // The local files are read meanwhile, the two folders side by side.
  auto rail_async = std::async(std::launch::async, [this] { return rail_rows(sources_.rail_dir); });
  Json wallet = wallet_rows(sources_.wallet_dir);
  Json pending = pending_of(sources_.notices_path);
  Json propagation = propagation_of(sources_.propagation_path);
  // The qualifier is needed because the local variable of the same name hides the method.
  Json roster = this->roster();
  Json model = model_info();
  // Collected before the fetched results; an exception from reading the rail folder would surface
  // here.
  Json rail = rail_async.get();

  // A call that misses the deadline is left running and reads as a failed source on this page; a
  // later page that finds it still running joins it.
  auto result = [&](const std::shared_ptr<IndexFetcher::Call>& c) -> std::optional<Json> {
    return c ? c->wait_until(deadline) : std::nullopt;
  };
  Json out = Json::object();
  if (balance) {
    std::optional<Json> value = result(balance);
    out["balance"] = value ? balance_text(*value) : std::string(NO_VALUE);
  } else {
    out["balance"] = nullptr;
  }
  out["course"] = course_view(result(course));
  out["promos"] = promos_view(result(promos), DEFAULT_PROMO_LIMIT, local_day_number());
  // The summary below has zeros both for an empty book and for a missing source; this flag tells a
  // page which one applies.
  out["book_source"] = has_book_source();
  out["book_summary"] = book_summary_of(book_view(result(book)));
  out["rail"] = has_rail_dir();
  out["rail_summary"] = rail_summary_of(rail, sources_.rail_dir);
  out["wallet"] = has_wallet_dir();
  out["wallet_summary"] = wallet_summary_of(wallet);
  // The null test on the call keeps a source that is not set up apart from one that did not answer
  // in time, which is shown as unreachable.
  out["chamber"] = chamber_view(sources_.chamber_bind_path, vudarir != nullptr, result(vudarir));
  out["propagation"] = std::move(propagation);
  out["haldek"] = gate ? haldek_view(result(gate)) : Json();
  out["pending"] = std::move(pending);
  out["roster"] = std::move(roster);
  out["model_info"] = std::move(model);
  // Damaged evidence files are shown on the evidence page; the index then
  // shows no evidence section rather than failing.
  try {
    out["evidence_summary"] = evidence_summary();
  } catch (const std::exception&) {
    out["evidence_summary"] = nullptr;
  }
  out["accounting"] = has_accounting();
  out["member_label"] = sources_.member_label;
  out["zoderid_web_url"] = sources_.zoderid_web_url;
  return out;
}

}  // namespace kavzeledge
