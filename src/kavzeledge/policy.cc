/*
 * Adds the decision window to a creation time and reads JSON values as text, with text_field()
 * handing the member it finds to text_of().
 */
#include "kavzeledge/policy.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/utc_time.h"

namespace kavzeledge {

std::string deadline_from(std::string_view created_at) {
  auto created = platform::parse_utc(created_at);
  if (!created) {
    return "";
  }
  // An intent created on 9999-12-31 would end in year 10000, so it gets the empty deadline.
  platform::UtcTime deadline = *created + std::chrono::hours(DECISION_WINDOW_HOURS);
  // A deadline past the last readable year could never be read back.
  if (std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(deadline)).year() > std::chrono::year(9999)) {
    return "";
  }
  return platform::format_utc(deadline);
}

// Strings and null are handled apart because their JSON text would carry quotes or read "null".
std::string text_of(const zeledge::Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_null()) {
    return "";
  }
  return zeledge::dumps(value);
}

std::string text_field(const zeledge::Json& object, const char* name) {
  if (!object.is_object()) {
    return "";
  }
  auto it = object.find(name);
  return it == object.end() ? std::string() : text_of(*it);
}

}  // namespace kavzeledge
