#include "zeledge/json.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
TEST(Json, ParsesBigIntegerAsInteger) {
  auto v = zeledge::parse_json("99999999999999999999");
  EXPECT_TRUE(zeledge::is_big_integer(v));
}
