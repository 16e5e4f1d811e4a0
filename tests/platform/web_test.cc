/*
 * Pins down the escaping and decoding helpers for HTML, URLs and form bodies by comparing exact
 * output strings, including malformed input.
 */
#include "platform/web.h"

#include <gtest/gtest.h>

namespace platform::web {
namespace {

TEST(Web, EscapesEveryMarkupCharacter) {
  EXPECT_EQ(html_escape("<script>alert('x') & \"y\"</script>"),
            "&lt;script&gt;alert(&#x27;x&#x27;) &amp; &quot;y&quot;&lt;/script&gt;");
  EXPECT_EQ(html_escape("plain €"), "plain €");
}

TEST(Web, PercentDecodingStrictAndLenient) {
  struct Case {
    // On a broken escape strict gives nullopt, while lenient keeps the text as it stands; on
    // well-formed input both agree.
    const char* in;
    std::optional<std::string> strict;
    std::string lenient;
  } cases[] = {
      {"a+b%20c", "a b c", "a b c"},  {"%e2%82%AC", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"100%", std::nullopt, "100%"}, {"%zz", std::nullopt, "%zz"},
      {"%4", std::nullopt, "%4"},     {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_decode_strict(c.in), c.strict) << c.in;
    EXPECT_EQ(url_decode(c.in), c.lenient) << c.in;
  }
}

TEST(Web, FormBodiesKeepOrderAndRepeats) {
  // Five pieces lie between the separators but four pairs come out: the empty one is skipped, and
  // "flag" without "=" gets an empty value.
  auto pairs = decode_form("b=2&a=x+y&&flag&a=%3Cz%3E");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"b", "2"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"a", "x y"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"a", "<z>"}));
  EXPECT_TRUE(decode_form("").empty());
}

TEST(Web, PercentEncodingLeavesOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("res/7%q"), "res%2F7%25q");
  EXPECT_EQ(percent_encode("a b?c#d&e=f+g"), "a%20b%3Fc%23d%26e%3Df%2Bg");
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode("caf\xc3\xa9"), "caf%C3%A9");
  // The round trip relies on "+" being written as %2B, because url_decode reads a bare "+" as a
  // space.
  EXPECT_EQ(url_decode(percent_encode("urn:zeledge:member:a/b?c")), "urn:zeledge:member:a/b?c");
}

}  // namespace
}  // namespace platform::web
