/*
 * Records signals and pulls as JSON lines and works out from them how long each decision took to
 * arrive. On the writing side pull_chamber_decisions() checks a fetched reference against those
 * already pulled before it calls record_verified(). On the reading side entries() filters the
 * lines, rows() folds them into one row per decision, and summary() folds those rows into totals.
 * The journal object holds only its path, so every query reads the file afresh. Times stay text
 * until tenths_between() parses them.
 */
#include "kavzeledge/propagation.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "kavzeledge/policy.h"
#include "platform/json_lines.h"
#include "platform/utc_time.h"

namespace kavzeledge {

namespace {

using zeledge::Json;

constexpr std::int64_t MICROS_PER_TENTH = 100000;

// Floor division, then halves to the even tenth.
std::int64_t round_tenths_half_even(std::int64_t micros) {
  std::int64_t q = micros / MICROS_PER_TENTH;
  std::int64_t r = micros % MICROS_PER_TENTH;
  // The remainder takes the sign of the dividend, so it is made positive and the quotient lowered
  // to match. For -150000 this gives q = -2 and r = 50000, a tie that stays at the even -2; 350000
  // gives q = 3 with a tie and goes up to 4.
  if (r < 0) {
    r += MICROS_PER_TENTH;
    --q;
  }
  if (r > MICROS_PER_TENTH / 2 || (r == MICROS_PER_TENTH / 2 && q % 2 != 0)) {
    ++q;
  }
  return q;
}

// The field's text, or none when it is absent or null.
std::optional<std::string> optional_text(const Json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || it->is_null()) {
    return std::nullopt;
  }
  return text_of(*it);
}

Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

// Durations stay whole tenths until this point, so maxima are compared as exact integers; 37 is
// written as 3.7.
Json seconds_json(const std::optional<std::int64_t>& tenths) {
  return tenths ? Json(static_cast<double>(*tenths) / 10.0) : Json();
}

std::optional<std::int64_t> duration(const std::optional<std::string>& from, const std::optional<std::string>& to) {
  if (!from || !to) {
    return std::nullopt;
  }
  return tenths_between(*from, *to);
}

// The best value starts empty rather than at zero, so a negative duration can still be the maximum
// when no larger one exists.
void keep_max(std::optional<std::int64_t>& best, const std::optional<std::int64_t>& value) {
  if (value && (!best || *value > *best)) {
    best = value;
  }
}

}  // namespace

std::optional<std::int64_t> tenths_between(const std::string& from, const std::string& to) {
  auto a = platform::parse_utc(from);
  auto b = platform::parse_utc(to);
  if (!a || !b) {
    return std::nullopt;
  }
  return round_tenths_half_even((*b - *a).count());
}

Json row_json(const PropagationRow& row) {
  Json out = Json::object();
  out["decision_ref"] = row.decision_ref;
  out["channel"] = row.channel;
  out["signal_at"] = optional_json(row.signal_at);
  out["verified_at"] = optional_json(row.verified_at);
  out["signed_at"] = optional_json(row.signed_at);
  out["verified_by"] = row.verified_by;
  out["member_state"] = row.member_state;
  out["signal_to_verified_s"] = seconds_json(row.signal_to_verified_tenths);
  out["signature_to_verified_s"] = seconds_json(row.signature_to_verified_tenths);
  out["state"] = row.state;
  return out;
}

Json summary_json(const PropagationSummary& summary) {
  Json out = Json::object();
  out["decisions"] = summary.decisions;
  out["verified"] = summary.verified;
  out["pending"] = summary.pending;
  out["channels"] = summary.channels;
  out["max_signature_to_verified_s"] = seconds_json(summary.max_signature_to_verified_tenths);
  out["max_signal_to_verified_s"] = seconds_json(summary.max_signal_to_verified_tenths);
  out["last"] = summary.last ? row_json(*summary.last) : Json();
  return out;
}

PropagationJournal::PropagationJournal(std::string path) : path_(std::move(path)) {}

// Compact JSON escapes line breaks inside strings, so a row always takes exactly one line.
void PropagationJournal::append(const Json& row) {
  platform::JsonLinesWriter writer(path_);
  writer.append(zeledge::compact_sorted(row));
}

void PropagationJournal::record_signal(const std::string& decision_ref, const std::string& channel,
                                       const std::string& at) {
  Json row = Json::object();
  row["at"] = at;
  row["channel"] = channel;
  row["decision_ref"] = decision_ref;
  row["kind"] = SIGNAL_KIND;
  append(row);
}

void PropagationJournal::record_verified(const std::string& decision_ref, const std::string& at,
                                         const std::optional<std::string>& signed_at, const std::string& verified_by,
                                         const std::string& member_state) {
  Json row = Json::object();
  row["at"] = at;
  row["decision_ref"] = decision_ref;
  row["kind"] = PULL_VERIFIED_KIND;
  row["member_state"] = member_state;
  row["signed_at"] = optional_json(signed_at);
  row["verified_by"] = verified_by;
  append(row);
}

std::vector<Json> PropagationJournal::entries() const {
  std::vector<Json> out;
  platform::read_json_lines(path_, [&out](const std::string& line) {
    Json row;
    try {
      row = zeledge::parse_json(line);
    } catch (const zeledge::Error&) {
      // Leaves only the callback, so reading goes on with the next line.
      return;
    }
    if (!row.is_object() || text_field(row, "decision_ref").empty()) {
      return;
    }
    std::string kind = text_field(row, "kind");
    if (kind != SIGNAL_KIND && kind != PULL_VERIFIED_KIND) {
      return;
    }
    out.push_back(std::move(row));
  });
  return out;
}

std::vector<std::string> PropagationJournal::verified_refs() const {
  std::vector<std::string> refs;
  for (const Json& row : entries()) {
    if (text_field(row, "kind") == PULL_VERIFIED_KIND) {
      refs.push_back(text_field(row, "decision_ref"));
    }
  }
  return refs;
}

std::vector<PropagationRow> PropagationJournal::rows() const {
  struct Seen {
    PropagationRow row;
    bool signalled = false;
    bool pulled = false;
  };
  std::vector<Seen> seen;
  // Maps a reference to its position in seen. A position stays valid when push_back() moves the
  // elements, which a pointer or reference would not.
  std::map<std::string, std::size_t> index;
  for (const Json& entry : entries()) {
    std::string ref = text_field(entry, "decision_ref");
    auto [it, fresh] = index.try_emplace(ref, seen.size());
    if (fresh) {
      seen.push_back({});
      seen.back().row.decision_ref = ref;
    }
    Seen& s = seen[it->second];
    if (text_field(entry, "kind") == SIGNAL_KIND) {
      // Later signals for the same decision are ignored, so its channel and time stay those of the
      // first.
      if (!s.signalled) {
        s.signalled = true;
        s.row.channel = text_field(entry, "channel");
        s.row.signal_at = optional_text(entry, "at");
      }
    } else if (!s.pulled) {
      s.pulled = true;
      s.row.verified_at = optional_text(entry, "at");
      s.row.signed_at = optional_text(entry, "signed_at");
      s.row.verified_by = text_field(entry, "verified_by");
      s.row.member_state = text_field(entry, "member_state");
    }
  }
  std::vector<PropagationRow> rows;
  rows.reserve(seen.size());
  for (Seen& s : seen) {
    PropagationRow& row = s.row;
    if (s.pulled && !s.signalled) {
      row.channel = POLL_CHANNEL;
    }
    row.signal_to_verified_tenths = duration(row.signal_at, row.verified_at);
    row.signature_to_verified_tenths = duration(row.signed_at, row.verified_at);
    // The order of the two entries in the file does not matter: a signal that follows the pull
    // still gives STATE_VERIFIED, with a negative duration if its time is later.
    row.state = !s.pulled ? STATE_PENDING : (s.signalled ? STATE_VERIFIED : STATE_FOUND_BY_POLLING);
    rows.push_back(std::move(row));
  }
  return rows;
}

PropagationSummary PropagationJournal::summary() const {
  PropagationSummary summary;
  // The set removes duplicates and puts the channels in sorted order.
  std::set<std::string> channels;
  std::vector<PropagationRow> all = rows();
  for (const PropagationRow& row : all) {
    ++summary.decisions;
    if (row.state != STATE_PENDING) {
      ++summary.verified;
    } else {
      ++summary.pending;
    }
    if (!row.channel.empty()) {
      channels.insert(row.channel);
    }
    keep_max(summary.max_signature_to_verified_tenths, row.signature_to_verified_tenths);
    keep_max(summary.max_signal_to_verified_tenths, row.signal_to_verified_tenths);
  }
  summary.channels.assign(channels.begin(), channels.end());
  if (!all.empty()) {
    // Rows keep the order of first entries, so this is the decision that appeared last, not the
    // one touched last: entries for A, B and A again give B.
    summary.last = all.back();
  }
  return summary;
}

std::vector<std::string> pull_chamber_decisions(const ChamberFetch& fetch, const std::string& member_id,
                                                PropagationJournal& journal, const std::string& now) {
  Json answer;
  // Only the fetch is guarded; an error from reading or writing the journal further down reaches
  // the caller.
  try {
    answer = fetch();
  } catch (const std::exception&) {
    return {};
  }
  if (!answer.is_object()) {
    return {};
  }
  auto states = answer.find("state");
  if (states == answer.end() || !states->is_object()) {
    return {};
  }
  auto entry = states->find(member_id);
  if (entry == states->end() || !entry->is_object()) {
    return {};
  }
  std::string ref = text_field(*entry, "decision_ref");
  if (ref.empty()) {
    return {};
  }
  // Only earlier pulls count as known, so a reference that has merely been signalled is still
  // recorded here.
  std::vector<std::string> known = journal.verified_refs();
  if (std::find(known.begin(), known.end(), ref) != known.end()) {
    return {};
  }
  auto ledger = answer.find("ledger_verified");
  // The type is tested before get<bool>(), which throws for a value that is not a boolean; the
  // text "true" therefore counts as not verified.
  bool seam = ledger != answer.end() && ledger->is_boolean() && ledger->get<bool>();
  std::optional<std::string> signed_at;
  // The first non-empty field wins, with "decided_at" ahead of "signed_at". When both are empty
  // the row stores null and no signature duration can be derived from it.
  for (const char* name : {"decided_at", "signed_at"}) {
    if (std::string text = text_field(*entry, name); !text.empty()) {
      signed_at = text;
      break;
    }
  }
  journal.record_verified(ref, now, signed_at, seam ? VERIFIED_BY_SEAM : VERIFIED_BY_NONE, text_field(*entry, "state"));
  return {ref};
}

std::string node_time_text(platform::UtcTime now) {
  // format_utc() writes a fraction when the microseconds are not zero, so they are cut off first:
  // 12:00:05.9 becomes 12:00:05.
  return platform::format_utc(std::chrono::floor<std::chrono::seconds>(now));
}

}  // namespace kavzeledge
