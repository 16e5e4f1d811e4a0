// The pilot budget: a durable cap on synthetic pilot activity. Each
// reservation {id, day} is journalled before it counts, so the daily cap
// survives restarts. It limits only the worker's own simulation, never
// imported ERP documents. One owner thread; the journal's lock file makes
// the owning process the only writer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zeledge {
class Journal;
}

namespace kavzeledge {

inline constexpr const char* PILOT_BUDGET_SCHEMA = "studio-pilot-budget.v1";

// Answers of reserve().
inline constexpr const char* PILOT_RESERVED = "RESERVED";
inline constexpr const char* PILOT_RETRY = "RETRY";
inline constexpr const char* PILOT_CLOCK_REVIEW_REQUIRED = "CLOCK_REVIEW_REQUIRED";
inline constexpr const char* PILOT_DAILY_LIMIT_REACHED = "DAILY_LIMIT_REACHED";

inline constexpr const char* PILOT_INVALID_RESERVATION = "invalid pilot reservation";
inline constexpr const char* PILOT_INVALID_HISTORY = "invalid pilot reservation history";

// A reservation implied by a synthetic record already in the book.
struct LegacyReservation {
  std::string id;
  std::int64_t day = 0;
};

class PilotBudget {
 public:
  // Opens the journal at path for member and replays it; a row that is not
  // exactly {"id": text, "day": whole number >= 0} or repeats an id fails
  // with StateError PILOT_INVALID_HISTORY. Legacy reservations whose id is
  // not known yet are then journalled and counted; ones with a negative
  // day are skipped, since such a row could never be replayed.
  PilotBudget(const std::string& path, const std::string& member, const std::vector<LegacyReservation>& legacy = {});
  ~PilotBudget();
  PilotBudget(const PilotBudget&) = delete;
  PilotBudget& operator=(const PilotBudget&) = delete;

  // First match wins: a known id is PILOT_RETRY; a day before the latest
  // reserved day is PILOT_CLOCK_REVIEW_REQUIRED; a full day is
  // PILOT_DAILY_LIMIT_REACHED; otherwise the row is journalled and the
  // answer is PILOT_RESERVED. Bad arguments (empty id, negative day, limit
  // outside 1..100) throw InvalidValueError PILOT_INVALID_RESERVATION.
  std::string reserve(const std::string& id, std::int64_t day, std::int64_t limit);

  void close();

  std::size_t size() const { return days_by_id_.size(); }
  std::int64_t latest_day() const { return latest_day_; }
  std::int64_t reserved_on(std::int64_t day) const;

 private:
  void add(const std::string& id, std::int64_t day);

  std::unique_ptr<zeledge::Journal> journal_;
  std::unordered_map<std::string, std::int64_t> days_by_id_;
  std::map<std::int64_t, std::int64_t> count_by_day_;
  std::int64_t latest_day_ = -1;
};

// "YYYY-MM-DD" of a UTC day number (days since 1970-01-01, proleptic
// Gregorian calendar); day_of_date is its inverse and answers nothing for
// text that is not a real calendar date.
std::string date_of_day(std::int64_t day);
std::optional<std::int64_t> day_of_date(const std::string& text);

}  // namespace kavzeledge
