#include "zeledge/text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "zeledge/adapters/sap.h"
#include "zeledge/money.h"

namespace zeledge {
namespace {

TEST(StripSpace, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\r\f\v12.50 \t", "12.50"},
      {"\x1c\x1d\x1e\x1f"
       "12.50\x1f",
       "12.50"},
      {"\xc2\xa0"
       "12.50\xc2\xa0",
       "12.50"},                                                   // U+00A0
      {"\xc2\x85x\xe1\x9a\x80", "x"},                              // U+0085, U+1680
      {"\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\xa8\xe2\x80\xa9", "x"},  // U+2000, U+200A, U+2028, U+2029
      {"\xe2\x80\xafx\xe2\x81\x9f\xe3\x80\x80", "x"},              // U+202F, U+205F, U+3000
      {"a \xc2\xa0 b", "a \xc2\xa0 b"},                            // the inside is kept
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                          // nor is U+FEFF
      {"\xe2\x80\xa0", "\xe2\x80\xa0"},                            // U+2020, a dagger
      {"\xa0x\xa0", "\xa0x\xa0"},                                  // a lone continuation byte
      {"x\xc2", "x\xc2"},                                          // a cut sequence
      {"\xe3\x80\x80", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(strip_space(c.in)), c.out) << nlohmann::json(c.in).dump(-1, ' ', true);
  }
}

// Every reader of a padded value applies the same rule: an amount, an
// adapter's date and quantity padded with any white space character all
// read as their unpadded selves.
TEST(StripSpace, AmountsDatesAndQuantitiesAgreeOnPadding) {
  const char* pads[] = {" ", "\t", "\x1f", "\xc2\xa0", "\xe2\x80\xaf", "\xe3\x80\x80"};
  auto sap = adapters::sap::adapter();
  for (const char* pad : pads) {
    SCOPED_TRACE(nlohmann::json(pad).dump(-1, ' ', true));
    const std::string p(pad);
    EXPECT_EQ(money::parse_native(Json(p + "12.50" + p), Json("EUR")), "12.50");
    Json doc = Json::parse(R"({"BUKRS": "c001", "BELNR": "5100000123", "GJAHR": "2026", "BLART": "RE",
                              "WRBTR": "12500.00", "WAERS": "EUR",
                              "items": [{"MATNR": "MAT-1", "MEINS": "EA", "NETPR": "125.00"}]})");
    doc["BLDAT"] = p + "2026-07-20" + p;
    doc["items"][0]["MENGE"] = p + "100" + p;
    doc["WRBTR"] = p + "12500.00" + p;
    Json draft = sap.to_draft(doc);
    EXPECT_EQ(draft["doc_date"], "2026-07-20");
    EXPECT_EQ(draft["lines"][0]["quantity"], "100");
    EXPECT_EQ(draft["amount"], "12500.00");
  }
}

}  // namespace
}  // namespace zeledge
