// The propagation journal measures how, and how quickly, a Vudarir decision
// about this member reaches this node: a "SIGNAL" row when a messenger says
// a decision exists (no authority), a "PULL_VERIFIED" row when the node
// fetched the decision itself. The journal never changes the node's
// behaviour; it is a measurement, only appended to. The steward loop
// appends while Studio threads read: rows are appended whole, and a reader
// skips a torn last line, so it never sees a mixed row that parses.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavzeledge/vudarir.h"
#include "platform/utc_time.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr const char* SIGNAL_KIND = "SIGNAL";
inline constexpr const char* PULL_VERIFIED_KIND = "PULL_VERIFIED";
inline constexpr const char* VERIFIED_BY_SEAM = "seam";
inline constexpr const char* VERIFIED_BY_NONE = "unverified";
inline constexpr const char* POLL_CHANNEL = "chamber-poll";
inline constexpr const char* STATE_PENDING = "PENDING";
inline constexpr const char* STATE_FOUND_BY_POLLING = "FOUND_BY_POLLING";
inline constexpr const char* STATE_VERIFIED = "VERIFIED";

// One decision as the journal saw it. Durations are in tenths of a second,
// rounded half to even from whole microseconds, negative when the signal
// came after the pull; none when either time is missing or unreadable.
struct PropagationRow {
  std::string decision_ref;
  std::string channel;  // of the first signal; POLL_CHANNEL when only pulled
  std::optional<std::string> signal_at;
  std::optional<std::string> verified_at;
  std::optional<std::string> signed_at;
  std::string verified_by;
  std::string member_state;
  std::optional<std::int64_t> signal_to_verified_tenths;
  std::optional<std::int64_t> signature_to_verified_tenths;
  std::string state;  // STATE_PENDING, STATE_FOUND_BY_POLLING or STATE_VERIFIED
};

struct PropagationSummary {
  std::int64_t decisions = 0;
  std::int64_t verified = 0;
  std::int64_t pending = 0;
  std::vector<std::string> channels;  // distinct, non-empty, sorted
  std::optional<std::int64_t> max_signature_to_verified_tenths;
  std::optional<std::int64_t> max_signal_to_verified_tenths;
  std::optional<PropagationRow> last;
};

// Tenths of a second between two time texts, rounded half to even; none
// when either is unreadable.
std::optional<std::int64_t> tenths_between(const std::string& from, const std::string& to);

// The rows and summary as the pages read them: durations as seconds
// ("signal_to_verified_s", "signature_to_verified_s",
// "max_..._s"), absences as null.
zeledge::Json row_json(const PropagationRow& row);
zeledge::Json summary_json(const PropagationSummary& summary);

class PropagationJournal {
 public:
  explicit PropagationJournal(std::string path);

  // Appends one row, keys sorted; the folder is made when missing. A torn
  // last line left by a crash is cut off first, so no row is glued to it.
  void record_signal(const std::string& decision_ref, const std::string& channel, const std::string& at);
  void record_verified(const std::string& decision_ref, const std::string& at,
                       const std::optional<std::string>& signed_at = std::nullopt,
                       const std::string& verified_by = VERIFIED_BY_SEAM, const std::string& member_state = "");

  // The valid rows in file order: objects with a non-empty "decision_ref"
  // and a "kind" of SIGNAL_KIND or PULL_VERIFIED_KIND. A missing file has
  // none; every other line is skipped.
  std::vector<zeledge::Json> entries() const;
  std::vector<std::string> verified_refs() const;
  // One row per decision, in order of its first entry; its first signal and
  // its first pull decide.
  std::vector<PropagationRow> rows() const;
  PropagationSummary summary() const;

  const std::string& path() const { return path_; }

 private:
  void append(const zeledge::Json& row);
  std::string path_;
};

// The node's own pull: fetches the read service's answer and records this
// member's current decision once, as "PULL_VERIFIED" at now, verified by
// "seam" only when the answer's "ledger_verified" is exactly true. A failed
// fetch, an answer without an entry for the member carrying a non-empty
// "decision_ref", or a reference already pulled records nothing: silence is
// not a decision. Returns the references recorded (none or one). A journal
// that cannot be written throws.
std::vector<std::string> pull_chamber_decisions(const ChamberFetch& fetch, const std::string& member_id,
                                                PropagationJournal& journal, const std::string& now);

// The node's clock as the journal's rows write it: UTC to the whole second,
// "YYYY-MM-DDTHH:MM:SSZ".
std::string node_time_text(platform::UtcTime now = platform::utc_now());

}  // namespace kavzeledge
