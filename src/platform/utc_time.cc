/*
 * Converts between instants and ISO-8601 text. Reading walks one position through the text with
 * two small helpers that advance only on success, and checks the range of each field before adding
 * it to the instant. Writing splits the instant into a day and the time within it, so for years
 * 0001 to 9999 the text reads back to the same microsecond.
 */
#include "platform/utc_time.h"

#include <cstdint>
#include <cstdio>

namespace platform {
namespace {

using namespace std::chrono;

// Reads exactly n ASCII digits at text[pos]; advances pos.
bool digits(std::string_view text, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > text.size()) {
    return false;
  }
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool take(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

UtcTime utc_now() {
  return time_point_cast<microseconds>(system_clock::now());
}

std::string format_utc(UtcTime t) {
  // floor, not a cast, so times before 1970 keep a non-negative time of day: one microsecond
  // before the epoch is 1969-12-31T23:59:59.999999Z.
  const sys_days day = floor<days>(t);
  const year_month_day date(day);
  const hh_mm_ss<microseconds> time(t - day);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                        static_cast<int>(time.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (auto micros = time.subseconds().count(); micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    out += buf;
  }
  out += 'Z';
  return out;
}

std::optional<UtcTime> parse_utc(std::string_view text) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0;
  if (!digits(text, pos, 4, y) || !take(text, pos, '-') || !digits(text, pos, 2, mo) || !take(text, pos, '-') ||
      !digits(text, pos, 2, d)) {
    return std::nullopt;
  }
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses days the month lacks, such as 30 February, before the conversion to a day count.
  if (y < 1 || !date.ok()) {
    return std::nullopt;
  }
  UtcTime t = time_point_cast<microseconds>(sys_days(date));
  if (pos == text.size()) {
    return t;
  }
  if (!take(text, pos, 'T') && !take(text, pos, ' ')) {
    return std::nullopt;
  }
  int h = 0, mi = 0, s = 0;
  if (!digits(text, pos, 2, h) || !take(text, pos, ':') || !digits(text, pos, 2, mi)) {
    return std::nullopt;
  }
  // Seconds may be left out, but a colon without two digits after it is refused.
  if (take(text, pos, ':') && !digits(text, pos, 2, s)) {
    return std::nullopt;
  }
  if (h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  t += hours(h) + minutes(mi) + seconds(s);
  if (take(text, pos, '.') || take(text, pos, ',')) {
    std::int64_t micros = 0;
    std::size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Later digits are counted for the length limit but not added.
      if (n < 6) {
        micros = micros * 10 + (text[pos] - '0');
      }
      ++n;
      ++pos;
    }
    if (n == 0 || n > 9) {
      return std::nullopt;
    }
    // Scales a short fraction up to microseconds: ".5" gives 5 with n = 1, and five rounds make
    // 500000.
    for (std::size_t i = n; i < 6; ++i) {
      micros *= 10;
    }
    t += microseconds(micros);
  }
  if (pos == text.size() || take(text, pos, 'Z')) {
    return pos == text.size() ? std::optional<UtcTime>(t) : std::nullopt;
  }
  // text[pos] exists here, since the end of the text returned above.
  int sign = text[pos] == '+' ? 1 : text[pos] == '-' ? -1 : 0;
  if (sign == 0) {
    return std::nullopt;
  }
  ++pos;
  int oh = 0, om = 0;
  if (!digits(text, pos, 2, oh)) {
    return std::nullopt;
  }
  if (pos < text.size()) {
    // The result is ignored because the colon is optional: "+0530" and "+05:30" both give 5 and
    // 30.
    take(text, pos, ':');
    if (!digits(text, pos, 2, om)) {
      return std::nullopt;
    }
  }
  if (pos != text.size() || oh > 23 || om > 59) {
    return std::nullopt;
  }
  // 12:00+02:00 is 10:00 UTC.
  t -= sign * (hours(oh) + minutes(om));
  return t;
}

}  // namespace platform
