/*
 * Checks the Studio's HTML by searching the rendered text, from the escaping and address rules up
 * to whole pages. The page tests fill a StudioSources, alter or remove single sources, move it
 * into a StudioCore and pass that core to a render function. Tables of cases then name the strings
 * a page must show and those it must not, so a change of wording or column order in a page fails
 * here too. Sources are replaced by lambdas that return fixed JSON or throw, which is how absent,
 * empty and failing services are told apart.
 */
#include "kavzeledge/studio_pages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavzeledge/accounting.h"
#include "kavzeledge/hackathon.h"
#include "kavzeledge/studio_core.h"
#include "platform/web.h"
#include "support/run.h"
#include "support/studio_fixture.h"
#include "support/temp_dir.h"

namespace {

using kavzeledge::_e;
using zeledge::Json;

// Moves on by one character after a hit, so overlapping matches count: "aa" occurs twice in "aaa".
// The needles used here can't overlap themselves, so for them the figure is the plain number of
// occurrences.
std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Pins the one function that values pass through on their way into markup. Both quote characters
// are covered along with the angle brackets and the ampersand, because a value may land inside an
// attribute, where a bare quote would end it.
TEST(StudioEscape, EveryValueBecomesInertText) {
  struct Case {
    Json value;
    std::string shown;
  };
  // Strings are escaped as they stand, and text outside ASCII is left alone. Other kinds are
  // written as compact JSON first and escaped after, which is why the quotes inside the array come
  // out as entities. Null is the exception: it gives an empty string, not the word null.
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

// A link may be https to any host or http to a loopback host; a frame must be https. So every
// address fit for a frame is also fit for a link, but not the other way round.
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
  // A space becomes %20, not the plus sign of form encoding, and ü becomes two escapes because its
  // two UTF-8 bytes are encoded one by one. The tilde is an unreserved character and stays.
  EXPECT_EQ(platform::web::percent_encode("ab&c=d e/ü~"), "ab%26c%3Dd%20e%2F%C3%BC~");
}

TEST(StudioPages, FrameAndAnswerPage) {
  std::string page = kavzeledge::page_frame("A <b> title", "<p>body</p>");
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. The doctype has to come first, or browsers fall back to quirks mode.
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
  // The answer is printed with an indent of one space and then escaped as a whole. "answered"
  // stands before "agent", so the keys keep the order they were given in and aren't sorted.
  EXPECT_NE(shown.find("<pre>{\n &quot;answered&quot;: true,\n &quot;agent&quot;: &quot;faq&quot;,\n "
                       "&quot;text&quot;: &quot;Grüße &lt;script&gt;alert(1)&lt;/script&gt;&quot;\n}</pre>"),
            std::string::npos)
      << shown;
  EXPECT_EQ(count(shown, "<script"), 0u);
  // A single key keeps this comparison fair: nlohmann::json sorts its keys, so with several the
  // two texts could differ in order alone.
  EXPECT_EQ(kavzeledge::render_answer(nlohmann::json{{"a", 1}}), kavzeledge::render_answer(Json{{"a", 1}}));
}

// Compares the policy's hash with one worked out by a separate program, so openssl must be on the
// path of the machine running the tests. A browser hashes the exact bytes of the script element,
// and one changed character would keep the script from running.
TEST(StudioPages, PromoScriptHashMatchesOpenssl) {
  testsupport::RunResult r =
      testsupport::run("(openssl dgst -sha256 -binary | openssl base64 -A)", std::string(kavzeledge::PROMO_SCRIPT));
  // Stops here when the command fails, since its output would then say nothing about the hash. The
  // -A option keeps the base64 text on a single line, so it can be set between the quotes as it
  // is.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kavzeledge::promo_script_csp_source(), "'sha256-" + r.out + "'");
}

}  // namespace

namespace {

using testsupport::TempDir;

// One list page and what is expected of it. The name only labels failures; the render function is
// called with whichever core the test has built, so one table can serve several sets of sources.
struct PageCase {
  std::string name;
  std::function<std::string(kavzeledge::StudioCore&)> render;
  std::vector<std::string> shown;
  std::vector<std::string> absent;
};

// Reports each missing or unwanted string on its own and goes on, so one run shows all the
// differences of a page.
void expect_page(const std::string& fixture, const PageCase& c, const std::string& page) {
  for (const std::string& s : c.shown) {
    EXPECT_NE(page.find(s), std::string::npos) << fixture << " / " << c.name << " lacks: " << s;
  }
  for (const std::string& s : c.absent) {
    EXPECT_EQ(page.find(s), std::string::npos) << fixture << " / " << c.name << " shows: " << s;
  }
  // Holds for every list page whatever its case says. The fixtures carry script and image markup
  // as values, so a value that went out unescaped would show up here as a real tag.
  EXPECT_EQ(page.find("<script"), std::string::npos) << fixture << " / " << c.name;
  EXPECT_EQ(page.find("<img"), std::string::npos) << fixture << " / " << c.name;
}

// Lets the tables state a hostile fixture value in its escaped form. It leans on the page's own
// escaping function, whose results the first test pins against literal text.
std::string esc(const std::string& s) {
  return _e(s);
}

// Renders the four list pages from three sets of sources: filled directories, configured but empty
// ones, and none at all. The last two share one table, so an unconfigured source has to read the
// same to a visitor as one with nothing in it yet.
TEST(StudioListPages, FixtureDirectoriesAndTheirAbsences) {
  using kavzeledge::render_book;
  using kavzeledge::render_propagation;
  using kavzeledge::render_rail;
  using kavzeledge::render_wallet;
  // Includes the cell's tags, so it matches a cell that holds nothing but the dash and not the
  // dash in a page's title.
  const std::string dash = "<td>—</td>";
  // Expected strings run across neighbouring cells, which pins the column order as well as the
  // values. The absent strings prove the shortening: twelve letters a must appear and thirteen
  // must not, so the hash is cut at exactly twelve. In the propagation row the times 10:00:00 and
  // 10:00:12 give the 12 s cell.
  const std::vector<PageCase> lived_in = {
      {"book",
       render_book,
       {"<title>Business book — Zerev Avediz</title>", "<h1 class=\"page\">Business book</h1>",
        "<th>Date</th><th>Counterparty</th><th>Goods</th><th>Qty</th><th>Amount</th><th>Direction</th><th>Status</th>"
        "<th>Source</th>",
        "<td>1200.00 EUR</td>", "<td>1,234,567 VORTAN</td>", "<td class=\"warn\">PROBLEM</td>",
        "<td>D4_VERIFIED_TEST<br><a href=\"/edge/d4?event_key=" + testsupport::EVENT_KEY +
            "\">Own D4 copy (test)</a></td>",
        "<td>" + esc(testsupport::IMG_MARKUP) + "</td>", "<td>1</td><td></td><td>sale</td><td>D4_VERIFIED_TEST</td>"},
       {"2026-03-04"}},
      {"rail",
       render_rail,
       {"<h1 class=\"page\">Rail · what this edge can prove</h1>",
        "<td>1</td><td>2026-03-01T10</td><td>3</td><td><code>aaaaaaaaaaaa</code></td><td>edge edge-1 · epoch 2 · frame "
        "7</td><td>ACCEPTED</td><td>42 · 41</td><td>w1, w2</td><td>2026-03-01T10 · cccccccccccc</td>",
        "<td>2</td><td>2026-03-01T11</td><td>2</td><td><code>bbbbbbbbbbbb</code></td>" + dash + dash + dash + dash +
            dash,
        "Witnessed is not sealed: no row claims an EraSeal."},
       {"aaaaaaaaaaaaa", "ccccccccccccc"}},
      {"wallet",
       render_wallet,
       {"<h1 class=\"page\">Wallet · what this company can prove alone</h1>",
        "<td><code>dddddddddddd</code></td><td>ALLOW</td><td>SETTLED</td><td>" + esc(testsupport::SCRIPT_MARKUP) +
            "</td><td>12.50 EUR</td><td><code>ref-1234567890</code></td><td>7</td><td>w1, w2</td>",
        "<td><code>999999999999</code></td><td>BLOCK</td><td>REFUSED</td><td>agent-pay</td>" + dash + dash +
            "<td>LOCAL</td>" + dash,
        "Witnessed is not sealed.</p>"},
       {"sha256:", "ref-1234567890a", "Account balance and transaction status"}},
      {"propagation",
       render_propagation,
       {"<h1 class=\"page\">Propagation · how decisions reach this node</h1>",
        "<td><code>dec-333333333333</code></td><td>VERIFIED</td><td>infobip</td><td>2026-03-01T10:00:00Z</td><td>2026-"
        "03-01T10:00:12Z</td><td>12 s</td><td>14 s</td><td>seam</td>",
        "<td><code>dec-444444444444</code></td><td>PENDING</td><td>vudarir</td><td>2026-03-01T11:00:00Z</td>" + dash +
            dash + dash,
        "Times are this node's own clock."},
       {"dec-3333333333333"}},
  };
  // Each page must put a plain sentence in place of its table; a heading row over no rows would
  // fail the check for the table tag.
  const std::vector<PageCase> bare = {
      {"book",
       render_book,
       {"The book is empty or the source is unreachable — nothing is shown that cannot be read"},
       {"<table>"}},
      {"rail", render_rail, {"<p class=\"quiet\">No rail kit yet.</p>"}, {"<table>", "EraSeal"}},
      {"wallet", render_wallet, {"<p class=\"quiet\">No wallet receipts yet.</p>"}, {"<table>"}},
      {"propagation", render_propagation, {"<p class=\"quiet\">No decisions in the journal yet.</p>"}, {"<table>"}},
  };
  {
    // Declared before the core, and so destroyed after it: the directory outlasts the object whose
    // sources point into it.
    TempDir dir;
    kavzeledge::StudioCore core(testsupport::full_sources(dir.path()));
    for (const PageCase& c : lived_in) {
      expect_page("lived-in", c, c.render(core));
    }
  }
  {
    // Paths configured, nothing written yet.
    TempDir dir;
    kavzeledge::StudioCore core(testsupport::empty_sources(dir.path()));
    for (const PageCase& c : bare) {
      expect_page("empty directories", c, c.render(core));
    }
  }
  {
    // Nothing configured at all, and a book source that fails.
    kavzeledge::StudioSources none;
    // The return type must be spelled out. A lambda that only throws is deduced to return void,
    // and that doesn't convert to a function returning Json.
    none.book_fetch = []() -> Json { throw std::runtime_error("worker gone"); };
    kavzeledge::StudioCore core(std::move(none));
    for (const PageCase& c : bare) {
      expect_page("nothing configured", c, c.render(core));
    }
  }
}

TEST(StudioListPages, TheOwnCopyLinkCarriesTheKeyEncoded) {
  kavzeledge::StudioSources s;
  // The three rows separate the two conditions for a link. The first has the verified status and a
  // key, the second the status but an empty key, the third a key but a pending status. Only the
  // first may get one, hence the count of 1 below.
  s.book_fetch = [] {
    return Json::array({{{"counterparty", "b"}, {"status", "D4_VERIFIED_TEST"}, {"event_key", "k&x=1 \"q\"/ü"}},
                        {{"counterparty", "c"}, {"status", "D4_VERIFIED_TEST"}, {"event_key", ""}},
                        {{"counterparty", "d"}, {"status", "D4_PENDING"}, {"event_key", "k2"}}});
  };
  kavzeledge::StudioCore core(std::move(s));
  std::string page = kavzeledge::render_book(core);
  EXPECT_EQ(count(page, "Own D4 copy (test)"), 1u);
  // Unencoded, the & in the key would start a second query parameter and the quote would end the
  // href attribute. Encoded as %26 and %22, both stay part of the key.
  EXPECT_NE(page.find("<a href=\"/edge/d4?event_key=k%26x%3D1%20%22q%22%2F%C3%BC\">"), std::string::npos) << page;
}

// The sources are otherwise empty, so the link depends on the accounting client and not on there
// being receipts. The wallet case in the table above covers the other side: filled receipts, no
// client, no link.
TEST(StudioListPages, WalletLinksTheAccountWhenAccountingExists) {
  TempDir dir;
  kavzeledge::StudioSources s = testsupport::empty_sources(dir.path());
  s.accounting = std::make_shared<kavzeledge::AccountingClient>(kavzeledge::HackathonClient::open(dir.path()),
                                                                testsupport::STUDIO_MEMBER, "https://acct.example");
  kavzeledge::StudioCore core(std::move(s));
  EXPECT_NE(kavzeledge::render_wallet(core).find(
                "<a class=\"back\" href=\"/accounting\">Account balance and transaction status</a>"),
            std::string::npos);
}

}  // namespace

namespace {

// One variation of the full fixture. The change function edits the sources in place before a core
// takes them, so a case states only what differs from the filled page.
struct IndexCase {
  std::string name;
  std::function<void(kavzeledge::StudioSources&)> change;
  std::vector<std::string> shown;
  std::vector<std::string> absent;
};

TEST(StudioIndex, SectionsFollowTheirSources) {
  // Builds a change that makes the course source return the given document. Both lambdas capture
  // it by value, because the source is called long after this helper has returned.
  auto course = [](Json c) { return [c](kavzeledge::StudioSources& s) { s.course_fetch = [c] { return c; }; }; };
  // Cases that sit close together show which rule wins. A usable video shuts out the frame even
  // when both addresses are good; an empty video address lets the frame in. The sandbox omits
  // allow-same-origin, which puts the framed page in an opaque origin. The gate's ten rows count
  // from case-0, so case-7 is the eighth and last shown, and 10 - 8 leaves the "2 more".
  const std::vector<IndexCase> cases = {
      {"https video plays, no frame",
       course({{"title", "T"}, {"video_url", "https://v.example/a.mp4"}, {"embed_url", "https://v.example/e"}}),
       {"<video controls preload=\"metadata\" src=\"https://v.example/a.mp4\"></video>"},
       {"<iframe"}},
      {"an embed is sandboxed without same-origin",
       course({{"title", "T"}, {"video_url", ""}, {"embed_url", "https://v.example/e?a=1&b=2"}}),
       {"<iframe src=\"https://v.example/e?a=1&amp;b=2\" title=\"T\" sandbox=\"allow-scripts allow-presentation\"",
        "loading=\"lazy\""},
       {"allow-same-origin", "<video"}},
      {"http frames and videos are refused, loopback lessons open",
       course({{"title", "T"},
               {"video_url", "http://127.0.0.1/v.mp4"},
               {"embed_url", "http://v.example/e"},
               {"lesson_url", "http://127.0.0.1:9/lesson"}}),
       {"<h2>Today's course</h2>",
        "href=\"http://127.0.0.1:9/lesson\" target=\"_blank\" rel=\"noopener noreferrer\">Open the lesson</a>"},
       {"<video", "<iframe", "http://v.example", "v.mp4"}},
      {"a course source that fails shows no course",
       [](kavzeledge::StudioSources& s) { s.course_fetch = []() -> Json { throw std::runtime_error("down"); }; },
       {},
       {"Today's course"}},
      {"a refused standing address leaves the band without its button",
       [](kavzeledge::StudioSources& s) { s.zoderid_web_url = "javascript:alert(1)"; },
       {"<h2>Your ZODerid standing</h2>"},
       {"Open My ZODerid", "javascript:"}},
      {"a failing balance shows the dash",
       [](kavzeledge::StudioSources& s) { s.vortan_balance = []() -> Json { throw std::runtime_error("down"); }; },
       {"<div class=\"vortan\">Your balance · <b>—</b> VORTAN</div>"},
       {}},
      {"no balance source, no badge",
       [](kavzeledge::StudioSources& s) { s.vortan_balance = nullptr; },
       {},
       {"class=\"vortan\""}},
      {"an unreachable gate shows the dash and its note",
       [](kavzeledge::StudioSources& s) { s.haldek_fetch = []() -> Json { return "not a list"; }; },
       {"<h2>HALDEK</h2>\n<div class=\"card\"><p>—</p><p>The gate is configured but did not answer; this page never "
        "shows a stale or invented decision.</p>",
        "this screen only reads them and never decides."},
       {"more on the gate's read surface"}},
      {"a gate with no rows",
       [](kavzeledge::StudioSources& s) { s.haldek_fetch = [] { return Json::array(); }; },
       {"No decisions on the gate's read surface yet."},
       {"<th>Case</th>"}},
      {"a gate of ten rows shows eight and the rest counted",
       [](kavzeledge::StudioSources&) {},
       {"<td class=\"mono\">case-7</td>", "<p class=\"quiet\">2 more on the gate's read surface.</p>"},
       {"case-8"}},
      {"an unreachable seam says so",
       [](kavzeledge::StudioSources& s) { s.chamber_fetch = []() -> Json { throw std::runtime_error("down"); }; },
       {"Vudarir read seam unreachable — the local receipt stands on its own; nothing here is inferred from silence."},
       {"members folded"}},
      {"a seam without this member",
       [](kavzeledge::StudioSources& s) {
         // The state is an empty object, so no members are folded and this one can't be found; the
         // two entries in problems give the figure in brackets. The node still reads BOUND, which
         // shows that this comes from the local receipt and not from the seam.
         s.chamber_fetch = [] {
           return Json{{"ledger_verified", false}, {"problems", {1, 2}}, {"state", Json::object()}};
         };
       },
       {"Vudarir read seam: 0 members folded · ledger NOT verified (2 problems) · this member is not in the folded "
        "state.",
        "My node: <b>BOUND</b>"},
       {}},
      {"the book's figures",
       [](kavzeledge::StudioSources& s) {
         // The sale has 24 digits, more than a 64-bit integer or a double can hold exactly, so
         // it's given as a string and must come out digit for digit, grouped in threes. The third
         // row has no direction or amount: it counts among the 3 contracts and as the 1 problem
         // but adds to neither total.
         s.book_fetch = [] {
           return Json::array(
               {{{"counterparty", "b"},
                 {"direction", "sale"},
                 {"status", "SETTLED"},
                 {"amount_vortan", "123456789012345678901234"}},
                {{"counterparty", "c"}, {"direction", "purchase"}, {"status", "SETTLED"}, {"amount_vortan", "1500"}},
                {{"counterparty", "d"}, {"status", "PROBLEM"}}});
         };
       },
       {"<a class=\"erp live\" href=\"/book\">Business book</a>", "<div><b>3</b>Contracts</div>",
        "<div><b>123,456,789,012,345,678,901,234</b>Sales</div>", "<div><b>1,500</b>Purchases</div>",
        "<div class=\"warn\"><b>1</b>Problems</div>"},
       {"No ERP book wired yet"}},
      {"no wallet directory, no wallet section",
       [](kavzeledge::StudioSources& s) { s.wallet_dir.clear(); },
       {},
       {"<h2>Wallet</h2>"}},
      {"no journal path, no propagation section",
       [](kavzeledge::StudioSources& s) { s.propagation_path.clear(); },
       {},
       {"<h2>Propagation</h2>"}},
      {"no receipt path and no seam, no Vudarir section",
       [](kavzeledge::StudioSources& s) {
         // The section draws on the device receipt and on the read seam, so the case takes both
         // away at once.
         s.chamber_bind_path.clear();
         s.chamber_fetch = nullptr;
       },
       {},
       {"<h2>Vudarir</h2>"}},
      {"a kav agent without modules shows no harness",
       [](kavzeledge::StudioSources& s) { s.agents.erase("kav"); },
       {"<h2>Agents</h2>"},
       {"KAV Harness"}},
  };
  // Each case gets its own directory and a new set of sources, so no change carries over into the
  // next.
  for (const IndexCase& c : cases) {
    TempDir dir;
    kavzeledge::StudioSources sources = testsupport::full_sources(dir.path());
    // Has to run before the move below, after which the local sources no longer hold the fixture.
    c.change(sources);
    kavzeledge::StudioCore core(std::move(sources));
    std::string page = kavzeledge::render_index(core, false);
    for (const std::string& s : c.shown) {
      EXPECT_NE(page.find(s), std::string::npos) << c.name << " lacks: " << s;
    }
    for (const std::string& s : c.absent) {
      EXPECT_EQ(page.find(s), std::string::npos) << c.name << " shows: " << s;
    }
    // The page is rendered with company work switched off, so its entry must be missing whatever
    // the case changed. The next test renders with it switched on.
    EXPECT_EQ(page.find("Company work"), std::string::npos) << c.name;
    // The full fixture has promotions, so the strip's script is expected exactly once. A second
    // opening tag would mean that a fixture value got through as markup.
    EXPECT_EQ(count(page, "<script"), 1u) << c.name << ": only the strip's script";
    EXPECT_EQ(page.find("<img"), std::string::npos) << c.name;
  }
}

TEST(StudioIndex, TheStripScriptComesOnlyWithPromotions) {
  TempDir dir;
  kavzeledge::StudioSources sources = testsupport::full_sources(dir.path());
  // An empty list rather than a missing source: the promotions were fetched and there are none.
  // Then neither the strip nor its script may be there, while the company entry, which depends on
  // the flag alone, still shows.
  sources.promo_fetch = [] { return Json::array(); };
  kavzeledge::StudioCore core(std::move(sources));
  std::string page = kavzeledge::render_index(core, true);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("class=\"promostrip\""), std::string::npos);
  EXPECT_NE(page.find("<a class=\"btn\" href=\"/mirval/company/\">Open company work</a>"), std::string::npos);
}

TEST(StudioAccountPage, WithoutAccountingAndItsPrefill) {
  // With no client the page says so and ignores the identifier it was given; "abc" brings no word
  // about a transaction.
  kavzeledge::StudioCore none{kavzeledge::StudioSources{}};
  std::string page = kavzeledge::render_accounting(none, "abc");
  EXPECT_NE(page.find("<p>Accounting is not connected.</p>"), std::string::npos);
  EXPECT_NE(page.find("<a class=\"back\" href=\"/\">Back to Studio</a>"), std::string::npos);
  EXPECT_EQ(page.find("Transaction unavailable"), std::string::npos);

  // An accounting client on an address nobody answers: the balance is
  // unavailable, a malformed identifier is refused before any read.
  TempDir dir;
  kavzeledge::StudioSources s;
  s.accounting = std::make_shared<kavzeledge::AccountingClient>(kavzeledge::HackathonClient::open(dir.path()),
                                                                testsupport::STUDIO_MEMBER, "http://127.0.0.1:1");
  kavzeledge::StudioCore core(std::move(s));
  // Seventy letters and then characters that would close the attribute. The field keeps the first
  // 64, in step with its maxlength, so the tail is cut off. The expected text has the closing
  // quote directly after the 64th letter, which proves that nothing more was let in.
  std::string typed = std::string(70, 'a') + "\"><b>";
  page = kavzeledge::render_accounting(core, typed);
  EXPECT_NE(page.find("<p>Balance unavailable. Please try again.</p>"), std::string::npos);
  EXPECT_NE(page.find("name=\"txn_id\" required maxlength=\"64\" value=\"" + std::string(64, 'a') + "\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<p>Transaction unavailable for this account.</p>"), std::string::npos);
  EXPECT_NE(page.find("These figures come from the accounting service. Rail finalization is a separate "
                      "confirmation."),
            std::string::npos);
}

TEST(StudioHomePage, AnEntranceWithoutADownloadLink) {
  // A core without a single source is enough, so the entrance page has to render when nothing is
  // configured.
  kavzeledge::StudioCore core{kavzeledge::StudioSources{}};
  std::string page = kavzeledge::render_home(core);
  EXPECT_NE(page.find("<title>ZELedge Studio · Home</title>"), std::string::npos);
  // The release button is a span and not an anchor, so it looks like a button but leads nowhere.
  EXPECT_NE(page.find("<span class=\"btn pending\">Public release in preparation</span>"), std::string::npos);
  EXPECT_NE(page.find("<code>127.0.0.1:8378</code>"), std::string::npos);
  for (const char* label : {"Invite only", "Pending", "Research lane"}) {
    EXPECT_NE(page.find(std::string("<span class=\"state\">") + label + "</span>"), std::string::npos) << label;
  }
  // Its only links lead back into the Studio.
  EXPECT_EQ(count(page, "href="), 2u);
  EXPECT_EQ(count(page, "href=\"/\""), 2u);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

}  // namespace
