// Instants as ISO-8601 text in UTC, to the microsecond. Written as
// "YYYY-MM-DDTHH:MM:SSZ", with ".ffffff" before the "Z" only when the
// microseconds are not zero. Read: a date alone ("YYYY-MM-DD", midnight), or
// a date, "T" or one blank, "HH:MM" or "HH:MM:SS", an optional fraction of 1
// to 9 digits (digits past the sixth are dropped, never rounded up), then
// "Z", an offset "+HH:MM"/"-HH:MM" (also "+HHMM" and "+HH"), or nothing,
// which means UTC. Years 0001 to 9999; every field is range-checked (no leap
// second, no 24:00), so an unreadable text is refused, never guessed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

UtcTime utc_now();
std::string format_utc(UtcTime t);
std::optional<UtcTime> parse_utc(std::string_view text);

}  // namespace platform
