// The steward raises each signing intent that awaits the owner exactly once,
// through the owner's sinks, with a once-only memory (the state file) that
// survives restarts. A notice is delivered before its intent is marked, so a
// crash between the two repeats one notice and never loses one. The owner
// inbox of the market worker is read here too (local_pending). One Steward
// is used by one thread at a time (the steward loop); readers of the notice
// file may run concurrently, since lines are appended whole.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr const char* NOTICE_KIND = "PENDING_DECISION";
inline constexpr const char* AT_LEAST_ONE_SINK = "AT_LEAST_ONE_SINK";
inline constexpr const char* WEBHOOK_MUST_BE_LOCAL = "WEBHOOK_MUST_BE_LOCAL";
// The owner inbox's state of an intent that still needs a decision.
inline constexpr const char* AWAITING_OWNER = "AWAITING_OWNER";

// Notices handed to the sinks in one pass at most: every notice costs a
// forced append or two, and the register's list is outside our control.
// Intents beyond wait, unmarked, for the next pass.
inline constexpr std::size_t MAX_NOTICES_PER_PASS = 64;

// The webhook sink's bound on one delivery.
inline constexpr int WEBHOOK_TIMEOUT_MS = 5000;

class StewardError : public zeledge::CodedError {
 public:
  explicit StewardError(const std::string& code) : zeledge::CodedError(code, code) {}
  const char* kind() const noexcept override { return zeledge::kinds::STEWARD; }
};

struct PendingIntent {
  std::string intent_id;  // non-empty
  std::string offer_ref;
  std::string counterparty;
  std::string deadline;  // ISO date and time in UTC with "Z", or empty when unknown
};

struct Notice {
  std::string intent_id;
  std::string offer_ref;
  std::string counterparty;
  std::string deadline;
  std::int64_t sink_failures = 0;  // sinks that failed for this notice so far
};

// The six keys: "counterparty", "deadline", "intent_id", "kind",
// "offer_ref", "sink_failures".
zeledge::Json notice_json(const Notice& notice);
// One line of the notice file: keys sorted, no blanks between tokens.
std::string notice_line(const Notice& notice);

// A sink completes (returns) or fails (throws).
using Sink = std::function<void(const Notice&)>;

// Appends the notice's line to path (created with its folder when missing),
// forced to disk. The file is opened for each notice, so an owner who edits
// it never has a later notice written to a file no longer there.
Sink file_sink(const std::string& path);

// Posts the notice as JSON to address, which must be plain http to exactly
// "127.0.0.1" or "localhost", without a user part (else StewardError
// WEBHOOK_MUST_BE_LOCAL, at once). Completes on a 2xx answer within 5 s.
Sink webhook_sink(const std::string& address);

class Steward {
 public:
  // Loads the once-only set from state_path: every complete line that is a
  // JSON object with a non-empty text "intent_id". Other lines (a torn last
  // line, a line an editor broke) are skipped, so no line can make the
  // steward unstartable. Throws StewardError AT_LEAST_ONE_SINK when sinks is
  // empty.
  Steward(std::string state_path, std::vector<Sink> sinks);

  // For each intent in order whose identifier is not yet marked: builds its
  // notice, hands it to every sink in order (a failure adds one to
  // "sink_failures" and the next sink sees the count), and when at least one
  // sink completed marks the intent (the state line is on disk before this
  // returns) and returns the notice. An intent whose every sink failed stays
  // unmarked for the next pass. A failure to mark propagates after the sinks
  // have delivered.
  std::vector<Notice> notify_pending(const std::vector<PendingIntent>& intents);

  bool is_marked(const std::string& intent_id) const { return marked_.count(intent_id) != 0; }
  const std::string& state_path() const { return state_path_; }

 private:
  void mark(const std::string& intent_id);

  std::string state_path_;
  std::vector<Sink> sinks_;
  std::set<std::string> marked_;
};

// The intents awaiting the owner in the market worker's owner inbox at path:
// per non-empty text "intent_id" the last row counts, in the order of each
// intent's first row; only a last row whose "state" is "AWAITING_OWNER"
// (absent means so) gives an intent. Its deadline is the row's non-empty
// "deadline", else deadline_from its "created_at". A missing file gives no
// intents; lines that are not JSON objects are skipped.
std::vector<PendingIntent> local_pending(const std::string& path);

}  // namespace kavzeledge
