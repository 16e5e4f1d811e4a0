// The decision window's deadline and the "as text" rule for outside rows.
#include "kavzeledge/policy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavzeledge {
namespace {

// The input is first brought to UTC and then moved on by 24 hours: 09:30 at -05:30 is 15:00 UTC,
// so the deadline is 15:00 the next day. A missing offset means UTC. Fractions are cut to six
// digits, not rounded, and a fraction of zero is dropped. Unreadable input gives an empty string,
// and so does a deadline that would fall in the year 10000.
TEST(DeadlineFrom, AddsTheWindowInUtc) {
  struct Case {
    const char* created_at;
    const char* deadline;
  };
  const Case cases[] = {
      {"2026-03-01T09:30:00Z", "2026-03-02T09:30:00Z"},
      {"2026-03-01T09:30:00+02:00", "2026-03-02T07:30:00Z"},
      {"2026-03-01T09:30:00-05:30", "2026-03-02T15:00:00Z"},
      {"2026-03-01", "2026-03-02T00:00:00Z"},
      {"2026-03-01T09:30:00", "2026-03-02T09:30:00Z"},
      {"2026-02-28T23:00:00Z", "2026-03-01T23:00:00Z"},
      {"2028-02-28T12:00:00Z", "2028-02-29T12:00:00Z"},
      {"2026-03-01T09:30:00.250000Z", "2026-03-02T09:30:00.250000Z"},
      {"2026-03-01T09:30:00.000000Z", "2026-03-02T09:30:00Z"},
      {"2026-03-01T09:30:00.1234567Z", "2026-03-02T09:30:00.123456Z"},
      {"", ""},
      {"yesterday", ""},
      {"2026-02-30T09:30:00Z", ""},
      {"2026-03-01T24:00:00Z", ""},
      {"2026-03-01T09:30:00Zjunk", ""},
      {"9999-12-31T12:00:00Z", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deadline_from(c.created_at), c.deadline) << c.created_at;
  }
  EXPECT_EQ(DECISION_WINDOW_HOURS, 24);
}

TEST(TextOf, WritesEveryValueAsText) {
  using zeledge::Json;
  EXPECT_EQ(text_of(Json("o-1")), "o-1");
  EXPECT_EQ(text_of(Json()), "");
  EXPECT_EQ(text_of(Json(12)), "12");
  EXPECT_EQ(text_of(Json(true)), "true");
  // A null member, a missing one and a row that is no object all read as empty text.
  Json row = {{"a", "x"}, {"n", nullptr}};
  EXPECT_EQ(text_field(row, "a"), "x");
  EXPECT_EQ(text_field(row, "n"), "");
  EXPECT_EQ(text_field(row, "missing"), "");
  EXPECT_EQ(text_field(Json::array({1}), "a"), "");
}

}  // namespace
}  // namespace kavzeledge
