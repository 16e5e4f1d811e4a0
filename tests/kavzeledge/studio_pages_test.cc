#include "kavzeledge/studio_pages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

using kavzeledge::_e;
using zeledge::Json;

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(StudioEscape, EveryValueBecomesInertText) {
  struct Case {
    Json value;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"\" onmouseover='x' a=\"", "&quot; onmouseover=&#x27;x&#x27; a=&quot;"},
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"Zürich · 5 €", "Zürich · 5 €"},
      {12345, "12345"},
      {-7, "-7"},
      {0.5, "0.5"},
      {true, "true"},
      {nullptr, ""},
      {Json::array({"<a>", 1}), "[&quot;&lt;a&gt;&quot;,1]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_e(c.value), c.shown) << c.value.dump();
  }
  // The same text through every overload.
  EXPECT_EQ(_e("<b>"), "&lt;b&gt;");
  EXPECT_EQ(_e(std::string("<b>")), "&lt;b&gt;");
  EXPECT_EQ(_e(std::string_view("<b>")), "&lt;b&gt;");
  EXPECT_EQ(_e(nlohmann::json("<b>")), "&lt;b&gt;");
}

TEST(StudioUrls, OnlySafeAddressesReachAPage) {
  struct Case {
    std::string url;
    bool link;
    bool frame;
  };
  const std::vector<Case> cases = {
      {"https://promo.example/claim?x=1", true, true},
      {"HTTPS://promo.example/", true, true},
      {"http://127.0.0.1:8080/lesson", true, false},
      {"http://localhost/lesson", true, false},
      {"http://[::1]:9/x", true, false},
      {"http://promo.example/claim", false, false},
      {"http://localhost@evil.example/", false, false},
      {"https://user@promo.example/", false, false},
      {"javascript:alert(1)", false, false},
      {"JavaScript:alert(1)", false, false},
      {" javascript:alert(1)", false, false},
      {"data:text/html,<script>alert(1)</script>", false, false},
      {"vbscript:x", false, false},
      {"//promo.example/x", false, false},
      {"/relative", false, false},
      {"https:///nohost", false, false},
      {"ftp://promo.example/", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kavzeledge::link_url(c.url).has_value(), c.link) << c.url;
    EXPECT_EQ(kavzeledge::frame_url(c.url).has_value(), c.frame) << c.url;
  }
}

TEST(StudioFigures, QueryValuesArePercentEncoded) {
  EXPECT_EQ(kavzeledge::url_encode("ab&c=d e/ü~"), "ab%26c%3Dd%20e%2F%C3%BC~");
}

TEST(StudioPages, FrameAndAnswerPage) {
  std::string page = kavzeledge::page_frame("A <b> title", "<p>body</p>");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"), std::string::npos);
  EXPECT_NE(page.find("<title>A &lt;b&gt; title</title>"), std::string::npos);
  EXPECT_EQ(count(page, "<style>"), 1u);
  EXPECT_EQ(count(page, "</body>"), 1u);

  Json answer = {{"answered", true}, {"agent", "faq"}, {"text", "Grüße <script>alert(1)</script>"}};
  std::string shown = kavzeledge::render_answer(answer);
  EXPECT_NE(shown.find("<title>Answer — Zerev Avediz</title>"), std::string::npos);
  EXPECT_NE(shown.find("<a class=\"back\" href=\"/\">&larr; back to the studio</a>"), std::string::npos);
  EXPECT_NE(shown.find("<pre>{\n &quot;answered&quot;: true,\n &quot;agent&quot;: &quot;faq&quot;,\n "
                       "&quot;text&quot;: &quot;Grüße &lt;script&gt;alert(1)&lt;/script&gt;&quot;\n}</pre>"),
            std::string::npos)
      << shown;
  EXPECT_EQ(count(shown, "<script"), 0u);
  EXPECT_EQ(kavzeledge::render_answer(nlohmann::json{{"a", 1}}), kavzeledge::render_answer(Json{{"a", 1}}));
}

TEST(StudioPages, PromoScriptHashMatchesOpenssl) {
  testsupport::RunResult r =
      testsupport::run("(openssl dgst -sha256 -binary | openssl base64 -A)", std::string(kavzeledge::PROMO_SCRIPT));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kavzeledge::promo_script_csp_source(), "'sha256-" + r.out + "'");
}

}  // namespace
