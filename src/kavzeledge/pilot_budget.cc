#include "kavzeledge/pilot_budget.h"

#include <nlohmann/json.hpp>

#include "zeledge/durable.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

// A whole JSON number that fits in int64 and is >= 0 (never a boolean).
bool non_negative_integer(const Json& value, std::int64_t* out) {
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
  journal_ = std::make_unique<zeledge::Journal>(path, identity);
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
    journal_->close();
    throw;
  }
}

PilotBudget::~PilotBudget() {
  close();
}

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

}  // namespace kavzeledge
