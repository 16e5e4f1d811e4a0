/*
 * Keeps the reservations in memory as a mirror of a journal on disk, and converts between day
 * numbers and calendar dates. The constructor replays the journal and then appends the legacy rows
 * it lacks; after that reserve() decides from memory alone and writes a row before counting it.
 * Replay, legacy rows and new reservations all pass through add(), so the id map, the daily counts
 * and the latest day move together. The date functions at the end are pure and share no state with
 * the budget.
 */
#include "kavzeledge/pilot_budget.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "zeledge/durable.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

// A whole JSON number that fits in int64 and is >= 0 (never a boolean).
bool non_negative_integer(const Json& value, std::int64_t* out) {
  // The unsigned case comes first because is_number_integer() is also true for unsigned values,
  // and one above INT64_MAX has no int64 form.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) {
      return false;
    }
    *out = static_cast<std::int64_t>(v);
    return true;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0) {
      return false;
    }
    *out = v;
    return true;
  }
  return false;
}

Json row(const std::string& id, std::int64_t day) {
  Json r = Json::object();
  r["id"] = id;
  r["day"] = day;
  return r;
}

}  // namespace

PilotBudget::PilotBudget(const std::string& path, const std::string& member,
                         const std::vector<LegacyReservation>& legacy) {
  Json identity = Json::object();
  identity["schema"] = PILOT_BUDGET_SCHEMA;
  identity["member"] = member;
  // Opened by the worker that owns the folder alone.
  zeledge::JournalOptions exclusive;
  exclusive.exclusive = true;
  journal_ = std::make_unique<zeledge::Journal>(path, identity, exclusive);
  try {
    for (const Json& event : journal_->events()) {
      std::int64_t day = 0;
      if (!event.is_object() || event.size() != 2 || !event.contains("id") || !event.contains("day") ||
          !event["id"].is_string() || !non_negative_integer(event["day"], &day)) {
        throw zeledge::StateError(PILOT_INVALID_HISTORY);
      }
      const std::string& id = event["id"].get_ref<const std::string&>();
      if (days_by_id_.count(id) != 0) {
        throw zeledge::StateError(PILOT_INVALID_HISTORY);
      }
      add(id, day);
    }
    // Neither the daily limit nor the day order applies to these rows, but they count towards both
    // for later calls of reserve(). Opening the journal again appends nothing twice, since the
    // replayed ids are already in the map.
    for (const LegacyReservation& r : legacy) {
      // A pre-1970 record cannot become a row that replays; the empty id is
      // refused by reserve() as well, so neither is carried over.
      if (r.day < 0 || r.id.empty() || days_by_id_.count(r.id) != 0) {
        continue;
      }
      journal_->append(row(r.id, r.day));
      add(r.id, r.day);
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the journal is closed here.
    journal_->close();
    throw;
  }
}

PilotBudget::~PilotBudget() {
  close();
}

// The caller must have checked that the id is new: emplace() would keep the old day, yet the daily
// count would still rise.
void PilotBudget::add(const std::string& id, std::int64_t day) {
  days_by_id_.emplace(id, day);
  ++count_by_day_[day];
  if (day > latest_day_) {
    latest_day_ = day;
  }
}

std::int64_t PilotBudget::reserved_on(std::int64_t day) const {
  auto it = count_by_day_.find(day);
  return it == count_by_day_.end() ? 0 : it->second;
}

std::string PilotBudget::reserve(const std::string& id, std::int64_t day, std::int64_t limit) {
  if (id.empty() || day < 0 || limit < 1 || limit > 100) {
    throw zeledge::InvalidValueError(PILOT_INVALID_RESERVATION);
  }
  if (days_by_id_.count(id) != 0) {
    return PILOT_RETRY;
  }
  // The latest day itself is still open: after day 100, day 99 is refused and day 100 goes on to
  // the limit check.
  if (day < latest_day_) {
    return PILOT_CLOCK_REVIEW_REQUIRED;
  }
  if (reserved_on(day) >= limit) {
    return PILOT_DAILY_LIMIT_REACHED;
  }
  // On disk before it counts: a failed append leaves memory unchanged.
  journal_->append(row(id, day));
  add(id, day);
  return PILOT_RESERVED;
}

void PilotBudget::close() {
  if (journal_ != nullptr) {
    journal_->close();
  }
}

// Days since 1970-01-01 and back, proleptic Gregorian calendar.
std::string date_of_day(std::int64_t z) {
  // Shifts day zero to 0000-03-01. With years starting in March the leap day falls last, so month
  // lengths need no leap case. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of it,
  // day 306 of that year, which gives 1970-01-01.
  z += 719468;
  // Division truncates towards zero, so negative values are shifted first to round down.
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
  // Checking each digit first keeps signs and spaces, which stoll() would accept, out of the
  // numbers.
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
  // The month range is tested before kDays is indexed with it.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) {
    return std::nullopt;
  }
  // January and February belong to the March-based year before.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace kavzeledge
