/*
 * Checks how a build line is composed from build facts and stamped into HTML. The facts come from
 * the first usable JSON file in a list, with host and package values filling what it leaves out.
 * The line is then formatted from those facts, and stamping wraps it in a styled div inside the
 * page. The expected strings are compared exactly, so a change to wording, separators or styling
 * has to be made here too.
 */
#include "kavzeledge/build_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "platform/host.h"
#include "support/temp_dir.h"

namespace {

using testsupport::TempDir;
using zeledge::Json;

// Must match the emitted opening tag byte for byte, inline style included; the cases append the
// escaped line and the closing div tag.
const std::string ELEMENT_OPEN =
    "<div class=\"build-line\" style=\"text-align:center;padding:10px 0 18px;font-size:11px;color:#8a8a90\">";

// The last </body> is preferred, then the last </html>. Markup with neither comes back unchanged,
// and the match is case-sensitive, so </BODY> gets no stamp.
TEST(BuildInfo, StampPlacesTheLineBeforeTheLastClosingTag) {
  const std::string line = "KAV Studio 1.0 · Linux x86_64 · commit abc1234";
  const std::string el = ELEMENT_OPEN + "KAV Studio 1.0 · Linux x86_64 · commit abc1234</div>";
  struct Case {
    std::string markup;
    std::string stamped;
  } cases[] = {
      {"<p>no closing tags</p>", "<p>no closing tags</p>"},
      {"", ""},
      {"<html><body>a</body></html>", "<html><body>a" + el + "</body></html>"},
      {"<body>a</body><body>b</body>", "<body>a</body><body>b" + el + "</body>"},
      {"<html><p>x</p></html>", "<html><p>x</p>" + el + "</html>"},
      {"<html>a</html></html>", "<html>a</html>" + el + "</html>"},
      {"</BODY>", "</BODY>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kavzeledge::stamp(c.markup, line), c.stamped) << c.markup;
  }
  // The ampersand has to be escaped once only: "<" gives "&lt;", not "&amp;lt;".
  EXPECT_EQ(kavzeledge::stamp("<body></body>", "a<b>&\"'"),
            "<body>" + ELEMENT_OPEN + "a&lt;b&gt;&amp;&quot;&#x27;</div></body>");
}

// The commit is cut to seven characters, so 0123456789abcdef shows as 0123456, while the shorter
// "source" and "abc" stay whole.
TEST(BuildInfo, BuildLines) {
  struct Case {
    const char* info;
    const char* line;
  } cases[] = {
      {R"({"version": "0.9.1", "source_commit": "0123456789abcdef", "system": "Linux", "machine": "x86_64"})",
       "KAV Studio 0.9.1 · Linux x86_64 · commit 0123456"},
      {R"({"version": "source", "source_commit": "source", "system": "macOS", "machine": "arm64"})",
       "KAV Studio source · macOS arm64 · commit source"},
      {R"({"version": "2", "source_commit": "abc", "system": "Windows", "machine": "AMD64"})",
       "KAV Studio 2 · Windows AMD64 · commit abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kavzeledge::build_line(Json::parse(c.info)), c.line);
  }
  EXPECT_EQ(kavzeledge::shown_system("Darwin"), "macOS");
  EXPECT_EQ(kavzeledge::shown_system("Linux"), "Linux");
}

TEST(BuildInfo, TheFirstFileThatParsesWins) {
  TempDir dir("build-info");
  // Taken from the running machine, so the expectations hold on whichever platform runs the test.
  std::string host = kavzeledge::shown_system(platform::host_system()) + " " + platform::host_machine();
  std::string fallback = kavzeledge::package_version().value_or("source");
  platform::write_atomic(dir.file("broken.json"), "{\"version\": ");
  // Valid JSON but an array, not an object, so it is passed over like the truncated file.
  platform::write_atomic(dir.file("list.json"), "[1]");
  platform::write_atomic(dir.file("good.json"), R"({"version": "1.4.0", "source_commit": "fedcba9876543210"})");
  platform::write_atomic(dir.file("later.json"), R"({"version": "9.9.9", "source_commit": "1111111111111111"})");
  platform::write_atomic(dir.file("empty.json"), R"({"version": "", "source_commit": ""})");

  // good.json comes before later.json, so 9.9.9 must not appear.
  Json info = kavzeledge::build_info({dir.file("missing.json"), dir.file("broken.json"), dir.file("list.json"),
                                      dir.file("good.json"), dir.file("later.json")});
  EXPECT_EQ(info["version"], "1.4.0");
  EXPECT_EQ(info["source_commit"], "fedcba9876543210");
  // good.json names no system or machine; both are filled in from the host.
  EXPECT_EQ(info["system"], kavzeledge::shown_system(platform::host_system()));
  EXPECT_EQ(info["machine"], platform::host_machine());
  EXPECT_EQ(kavzeledge::build_line(info), "KAV Studio 1.4.0 · " + host + " · commit fedcba9");

  // No file: the package's version, else "source"; the commit "source".
  EXPECT_EQ(kavzeledge::build_line(kavzeledge::build_info({dir.file("missing.json")})),
            "KAV Studio " + fallback + " · " + host + " · commit source");
  // Empty strings count as absent: the file parses, yet both fields fall back.
  EXPECT_EQ(kavzeledge::build_line(kavzeledge::build_info({dir.file("empty.json")})),
            "KAV Studio " + fallback + " · " + host + " · commit source");
  EXPECT_FALSE(platform::host_system().empty());
  EXPECT_FALSE(platform::host_machine().empty());
}

}  // namespace
