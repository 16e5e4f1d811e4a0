/*
 * Builds the Studio's HTML pages as strings from JSON that StudioCore has gathered. The render
 * functions at the end read the core and pass plain values to the builders in `pages`; those
 * return fragments, which page_frame or list_page wrap into a full document with the inline
 * stylesheet. Data values are escaped by _e at the point where they are joined into markup, while
 * headings, labels and finished fragments go in as they are, so a fragment must not be escaped
 * again. An absent field reads as null and turns into empty text, a dash, a zero or a left-out
 * section, depending on the builder. No call keeps state for the next one, but the markup depends
 * on the class names in STUDIO_STYLE and on the exact bytes of PROMO_SCRIPT.
 */
#include "kavzeledge/studio_pages.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavzeledge/accounting.h"
#include "kavzeledge/policy.h"
#include "kavzeledge/studio_core.h"
#include "platform/crypto.h"
#include "platform/url.h"
#include "platform/web.h"

namespace kavzeledge {

using zeledge::Json;

namespace {

// The text form of a value as pages show it.
std::string display_text(const Json& value) {
  // A string is taken as it stands; dumping it as JSON would add quotation marks and escapes to
  // the page.
  if (value.is_string()) {
    return value.get<std::string>();
  }
  // Null gives empty text, not the word null. The cell helpers, has_text and figure all rely on
  // this to treat a missing field, a null and an empty string alike.
  if (value.is_null()) {
    return "";
  }
  if (value.is_boolean()) {
    return value.get<bool>() ? "true" : "false";
  }
  // Big integers are asked about before the ordinary number kinds, so their digits come from
  // big_integer_text and are not forced through a machine integer or a double.
  if (zeledge::is_big_integer(value)) {
    return zeledge::big_integer_text(value);
  }
  if (value.is_number_integer()) {
    return value.dump();
  }
  if (value.is_number_float()) {
    return zeledge::float_repr(value.get<double>());
  }
  // Arrays and objects end up here and are shown as one line of JSON text. A builder that wants
  // the parts of a list has to take them out itself, as joined does.
  return zeledge::compact_sorted(value);
}

}  // namespace

// The result is used both between tags and inside double-quoted attributes, so the builders count
// on html_escape to handle quotation marks as well as angle brackets and ampersands. Escaping
// twice would show the entities to the reader.
std::string _e(std::string_view text) {
  return platform::web::html_escape(text);
}
// A string literal converts equally well to string_view and to std::string, so without this exact
// overload a call with a literal would be ambiguous. It also maps a null pointer to empty text
// before a string is built from it.
std::string _e(const char* text) {
  return platform::web::html_escape(text == nullptr ? "" : text);
}
// The exact match for std::string keeps such calls from having to choose between the string_view
// overload and the conversion to Json.
std::string _e(const std::string& text) {
  return platform::web::html_escape(text);
}
// The value becomes text first and is escaped afterwards, so markup inside a nested array or
// object is escaped too.
std::string _e(const Json& value) {
  return platform::web::html_escape(display_text(value));
}
// Converts a plain nlohmann value to the project's Json type and goes on through the overload
// above, so both kinds of value follow the same text rules.
std::string _e(const nlohmann::json& value) {
  return _e(Json(value));
}

const std::string_view STUDIO_STYLE = R"STYLE(<style>
:root{--navy:#1B2A4A;--gold:#8C6A2F;--lgold:#d9b06a;--ink:#1c1c1e;--paper:#f7f6f3;--hair:rgba(27,42,74,.12)}
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%}
body{margin:0;background:var(--paper);color:var(--ink);font-family:'Helvetica Neue',Helvetica,Arial,sans-serif;font-size:15px;line-height:1.55}
a{color:var(--gold)}
code,.mono{font-family:ui-monospace,Menlo,Consolas,monospace;font-size:.92em;overflow-wrap:break-word}
.wrap{max-width:1120px;margin:0 auto;padding:0 28px}
.hero{position:relative;background:radial-gradient(ellipse at 50% 0%,#2c4170 0%,#1B2A4A 55%,#101a30 100%);color:#fff;text-align:center;padding:54px 28px 40px}
.hero .lead{max-width:640px;margin:14px auto 0;color:rgba(255,255,255,.86);font-size:16px}
.home-link{position:absolute;top:18px;left:22px;display:inline-flex;align-items:center;gap:6px;padding:5px 12px;border:1px solid var(--lgold);border-radius:999px;color:var(--lgold);text-decoration:none;font-size:12px;letter-spacing:.12em;text-transform:uppercase}
.home-link:hover{background:var(--lgold);color:var(--navy)}
.home-link svg{display:block}
.ornament{display:block;width:600px;max-width:100%;height:auto;margin:10px auto}
.wordmark{font-family:Georgia,'Times New Roman',serif;font-size:54px;line-height:1.1;font-weight:normal;margin:8px 0 4px;letter-spacing:.02em;background:linear-gradient(180deg,#f3dca5 0%,#d9b06a 45%,#8C6A2F 100%);-webkit-background-clip:text;background-clip:text;color:transparent}
.kicker{color:var(--lgold);text-transform:uppercase;letter-spacing:.32em;font-size:12px;margin:6px 0 0}
.vortan{display:inline-block;margin-top:18px;padding:6px 16px;border:1px solid var(--lgold);border-radius:999px;color:var(--lgold);font-size:13px;letter-spacing:.08em}
.vortan b{font-family:ui-monospace,Menlo,Consolas,monospace;color:#fff;font-weight:600}
.hero .acct{display:block;margin-top:10px;font-size:13px;color:var(--lgold)}
main.wrap{padding-top:8px;padding-bottom:24px}
.block{margin:34px 0}
.block>h2,.card>h2,h1.page{color:var(--gold);text-transform:uppercase;letter-spacing:.2em;font-size:14px;font-weight:600;margin:0 0 12px}
h1.page{font-size:16px;margin-top:18px}
.card{background:#fff;border:1px solid var(--hair);border-radius:10px;padding:20px 22px;overflow-x:auto}
.card+.card{margin-top:14px}
p{margin:8px 0}
table{width:100%;border-collapse:collapse;font-size:14px}
th{text-align:left;font-size:11px;font-weight:600;text-transform:uppercase;letter-spacing:.14em;color:#6b6b72;padding:8px 10px;border-bottom:1px solid var(--hair);white-space:nowrap}
td{padding:9px 10px;border-bottom:1px solid var(--hair);vertical-align:top}
tr:last-child td{border-bottom:0}
.deadline{color:var(--gold);font-weight:700}
.quiet{color:#6b6b72;font-size:13px}
.btn,button{display:inline-block;background:var(--gold);color:#fff;border:1px solid var(--gold);border-radius:6px;padding:9px 18px;font:inherit;font-size:12px;font-weight:600;letter-spacing:.16em;text-transform:uppercase;text-decoration:none;cursor:pointer}
.btn:hover,button:hover{background:#fff;color:var(--gold)}
.btn.pending{background:#e4e3df;border-color:#d4d3cf;color:#6b6b72;cursor:default}
.btn.pending:hover{background:#e4e3df;color:#6b6b72}
.darkblock{background:var(--navy);color:#eef0f5;border-radius:12px;padding:24px 26px}
.darkblock>h2{color:var(--lgold)}
.darkblock .card{background:rgba(255,255,255,.05);border-color:rgba(217,176,106,.28);color:#eef0f5}
.darkblock .quiet{color:#aeb5c6}
.darkblock code{color:#f3dca5}
.askgrid{display:grid;grid-template-columns:250px 1fr;gap:18px}
.picker{border:0;margin:0;padding:0;min-width:0}
.picker legend{color:var(--lgold);text-transform:uppercase;letter-spacing:.16em;font-size:11px;margin-bottom:8px;padding:0}
.picker input{position:absolute;opacity:0;width:1px;height:1px}
.picker label{display:block;padding:9px 12px;margin-bottom:8px;border:1px solid rgba(217,176,106,.3);border-radius:8px;cursor:pointer;background:rgba(255,255,255,.04)}
.picker label small{display:block;color:#aeb5c6;font-size:12px;line-height:1.35;margin-top:2px}
.picker input:checked+label{border-color:var(--lgold);background:rgba(217,176,106,.16)}
.picker input:focus-visible+label{outline:2px solid var(--lgold)}
.askmain textarea{width:100%;min-height:140px;border-radius:8px;border:1px solid rgba(217,176,106,.4);background:#fff;color:var(--ink);padding:12px;font:inherit}
.askmain .row{display:flex;align-items:center;gap:14px;flex-wrap:wrap;margin-top:10px}
.agent{padding:12px 0;border-bottom:1px solid rgba(217,176,106,.2)}
.agent:last-child{border-bottom:0}
.agent b{color:#f3dca5;font-size:15px}
.agent ul{margin:6px 0 0;padding-left:18px}
.modulegrid{display:grid;grid-template-columns:repeat(auto-fill,minmax(220px,1fr));gap:12px;margin-top:12px}
.module{background:rgba(255,255,255,.05);border:1px solid rgba(217,176,106,.28);border-radius:8px;padding:12px 14px}
.module .checks{margin-top:6px;color:var(--lgold);font-size:12px}
.module .state{display:inline-block;margin-top:6px;font-size:10px;letter-spacing:.14em;text-transform:uppercase;color:var(--lgold);border:1px solid rgba(217,176,106,.4);border-radius:999px;padding:1px 8px}
.gold{color:var(--lgold)}
.erp{display:inline-block;margin:0 6px 6px 0;padding:4px 10px;border:1px solid var(--hair);border-radius:999px;font-size:12px;color:#6b6b72}
.erp.live{border-color:var(--gold);color:var(--gold);font-weight:600;text-decoration:none}
.erp.live:hover{background:var(--gold);color:#fff}
.bookstats{display:flex;flex-wrap:wrap;gap:12px 34px;margin:10px 0 12px}
.bookstats div{font-size:11px;text-transform:uppercase;letter-spacing:.16em;color:#6b6b72}
.bookstats b{display:block;font-size:24px;letter-spacing:0;text-transform:none;color:var(--navy);font-weight:600}
.bookstats .warn b,.warn{color:#a33}
td.warn{font-weight:700}
.coursegrid{display:grid;grid-template-columns:1.4fr 1fr;gap:22px;align-items:start}
.coursegrid .player{position:relative;width:100%;aspect-ratio:16/9;background:#0d1424;border-radius:8px;overflow:hidden}
.coursegrid video,.coursegrid iframe{width:100%;height:100%;border:0;display:block}
.coursegrid h3{margin:0 0 6px;font-size:18px;color:var(--navy)}
.promostrip{display:flex;gap:1px;overflow-x:auto;scroll-snap-type:x mandatory;padding:4px 0 12px;scrollbar-width:thin;scrollbar-color:var(--lgold) transparent}
.promostrip::-webkit-scrollbar{height:4px}
.promostrip::-webkit-scrollbar-thumb{background:var(--lgold);border-radius:2px}
.promo{flex:0 0 300px;scroll-snap-align:start;padding-right:15px;display:flex}
.promo>div{flex:1;background:#fff;border:1px solid var(--hair);border-radius:10px;padding:16px 18px;display:flex;flex-direction:column;gap:4px}
.promo .free{font-size:10px;letter-spacing:.18em;text-transform:uppercase;color:var(--gold);font-weight:700}
.promo h3{margin:2px 0;font-size:16px;color:var(--navy);overflow-wrap:anywhere}
.promo .giver{font-size:12px;color:#6b6b72}
.promo p{font-size:14px;margin:4px 0;overflow-wrap:anywhere}
.band{display:flex;align-items:center;justify-content:space-between;gap:18px;flex-wrap:wrap;background:var(--navy);color:#eef0f5;border-radius:12px;padding:22px 26px}
.band h2{margin:0 0 4px;color:var(--lgold);font-size:14px;text-transform:uppercase;letter-spacing:.2em}
.band p{margin:0;max-width:640px}
.hubgrid{display:grid;grid-template-columns:repeat(auto-fit,minmax(260px,1fr));gap:16px}
.hubcard{background:#fff;border:1px solid var(--hair);border-radius:10px;padding:20px 22px}
.hubcard .state{font-size:10px;letter-spacing:.18em;text-transform:uppercase;color:var(--gold);font-weight:700}
.hubcard h3{margin:4px 0 8px;color:var(--navy);font-size:18px}
.flow{display:grid;grid-template-columns:repeat(4,1fr);gap:14px}
.flow div{background:#fff;border:1px solid var(--hair);border-top:3px solid var(--gold);border-radius:8px;padding:14px 16px}
.flow b{display:block;color:var(--navy);margin-bottom:4px}
.back{display:inline-block;color:var(--gold);text-decoration:none;font-size:12px;font-weight:600;letter-spacing:.16em;text-transform:uppercase}
.back:hover{text-decoration:underline}
main.wrap>a.back{margin-top:22px}
p .back{display:inline;white-space:nowrap}
dl.figures{display:grid;grid-template-columns:max-content 1fr;gap:6px 18px;margin:8px 0}
dl.figures dt{font-size:11px;text-transform:uppercase;letter-spacing:.14em;color:#6b6b72;align-self:center}
dl.figures dd{margin:0;font-family:ui-monospace,Menlo,Consolas,monospace}
form.inline{display:flex;flex-wrap:wrap;gap:10px;align-items:center;margin:10px 0}
input[type=text],input[type=password],input:not([type]){font:inherit;padding:8px 10px;border:1px solid var(--hair);border-radius:6px;min-width:0;flex:1 1 220px;background:#fff;color:var(--ink)}
input[name=base_url],input[name=api_key]{flex:2 1 280px}
.footer{text-align:center;color:#8a8a90;font-size:11px;letter-spacing:.18em;text-transform:uppercase;padding:26px 0 4px}
.footer .credit{color:#a5a5aa;letter-spacing:.08em;text-transform:none;margin-top:6px}
pre{white-space:pre-wrap;overflow-wrap:anywhere;font-family:ui-monospace,Menlo,Consolas,monospace;font-size:13px;margin:0}
@media (max-width:700px){
.wrap{padding:0 16px}
.hero{padding:20px 16px 30px}
.home-link{position:static;margin:0 auto 12px}
.wordmark{font-size:38px}
.kicker{letter-spacing:.2em;font-size:11px}
.askgrid,.coursegrid{grid-template-columns:1fr}
.flow{grid-template-columns:1fr 1fr}
.darkblock{padding:20px 16px}
.card{padding:16px}
th,td{padding:7px 6px}
.bookstats{gap:10px 22px}
.bookstats b{font-size:20px}
}
</style>)STYLE";

// Moves each promotion strip on by one card every 4.5 seconds: 301 pixels are the 300px card and
// the 1px gap from STUDIO_STYLE, so a change to either width must be made here too. Within 4
// pixels of the end, which allows for fractional scroll positions, it goes back to the start.
// Touching, hovering, pressing or wheeling over a strip holds it still for 9 seconds from that
// moment.
const std::string_view PROMO_SCRIPT =
    "(function(){var strips=document.querySelectorAll('.promostrip');"
    "Array.prototype.forEach.call(strips,function(s){var until=0;"
    "function hold(){until=Date.now()+9000;}"
    "['mouseenter','touchstart','wheel','pointerdown'].forEach(function(n){"
    "s.addEventListener(n,hold,{passive:true});});"
    "setInterval(function(){if(Date.now()<until){return;}"
    "if(s.scrollLeft+s.clientWidth>=s.scrollWidth-4){s.scrollTo({left:0,behavior:'smooth'});}"
    "else{s.scrollBy({left:301,behavior:'smooth'});}},4500);});})();";

// Builds the Content-Security-Policy source that lets a browser run this one inline script. A
// browser hashes the exact text between the script tags, so the digest is taken from the same
// constant that promotions() inserts. Even one added space or line break on either side would give
// another hash, and the script would be blocked under such a policy.
std::string promo_script_csp_source() {
  platform::Digest digest = platform::sha256(PROMO_SCRIPT);
  return "'sha256-" + platform::base64_encode(platform::as_view(digest)) + "'";
}

// Escapes the title but inserts the body as it is, so the caller must have escaped every value
// inside it.
std::string page_frame(std::string_view title, std::string_view body) {
  std::string out;
  // Space for the style, the body and about 256 bytes of fixed tags and title is set aside at
  // once, so the string need not grow repeatedly while the page is joined. A longer title still
  // works and just costs another allocation.
  out.reserve(STUDIO_STYLE.size() + body.size() + 256);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  out += _e(title);
  out += "</title>\n";
  out += STUDIO_STYLE;
  out += "\n</head>\n<body>\n";
  out += body;
  out += "\n</body>\n</html>\n";
  return out;
}

// The heading is escaped here, while `inner` must be finished markup such as a table from one of
// the card builders. The title is passed on raw because page_frame escapes it; escaping it here
// too would show entities in the browser tab.
std::string list_page(std::string_view title, std::string_view heading, std::string_view inner) {
  std::string body = "<main class=\"wrap\">\n<a class=\"back\" href=\"/\">&larr; back to the studio</a>\n";
  body += "<h1 class=\"page\">" + _e(heading) + "</h1>\n<div class=\"card\">\n";
  body += inner;
  body += "\n</div>\n</main>";
  return page_frame(title, body);
}

namespace {

// Returns the text unchanged when its address is acceptable, and nullopt otherwise. The caller
// leaves the link or player out in that case and must still escape an accepted text, since nothing
// is rewritten here.
std::optional<std::string> checked_url(std::string_view text, bool loopback_http) {
  auto url = platform::url::parse_url(text);
  // A relative path fails because it has no authority, and so does an address with an empty host.
  // User information before the host is refused as well, since the part before the @ can be
  // mistaken for the site that is really opened.
  if (!url || !url->authority || url->authority->host.empty() || url->authority->user) {
    return std::nullopt;
  }
  // Requiring a known scheme keeps out forms such as javascript: and data:, which would run or
  // show content inside the page. Plain http passes only when the caller permits it and the host
  // is the machine itself.
  if (url->scheme == "https" ||
      (loopback_http && url->scheme == "http" && platform::url::is_loopback_host(url->authority->host))) {
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

// For links the owner clicks: https to any host, or http to a loopback host, so that a service on
// the same machine can be linked.
std::optional<std::string> link_url(std::string_view text) {
  return checked_url(text, true);
}
// For media and frames loaded into the page itself: https only, so an http address on the local
// machine that link_url would accept is refused here.
std::optional<std::string> frame_url(std::string_view text) {
  return checked_url(text, false);
}

// Shows the whole answer as indented JSON, whatever its shape, so a refusal and a normal answer
// take the same path. The JSON text is produced first and escaped as a whole, so markup in an
// agent's reply appears as characters.
std::string render_answer(const Json& answer) {
  zeledge::DumpOptions options;
  options.ensure_ascii = false;
  options.indent = 1;
  std::string body = "<main class=\"wrap\">\n<a class=\"back\" href=\"/\">&larr; back to the studio</a>\n";
  body += "<div class=\"card\"><pre>" + _e(zeledge::dumps(answer, options)) + "</pre></div>\n</main>";
  return page_frame(ANSWER_TITLE, body);
}

std::string render_answer(const nlohmann::json& answer) {
  return render_answer(Json(answer));
}

namespace {

// The same sign as NO_VALUE in the core, used where a figure or receipt is absent so that the gap
// is not mistaken for a zero.
constexpr const char* DASH = "—";

// Looks a key up without ever failing: a missing key, or a row that is not an object, yields a
// shared null. Lookups can therefore be nested without checks between them. The result is a
// reference into `row` in the normal case, so the row must outlive it; do not pass a temporary and
// keep the reference.
const Json& field(const Json& row, const char* key) {
  static const Json none;
  if (!row.is_object()) {
    return none;
  }
  auto it = row.find(key);
  return it == row.end() ? none : *it;
}

// Returns unescaped text, so each use in markup has to go through _e or one of the cell helpers.
std::string text(const Json& row, const char* key) {
  return display_text(field(row, key));
}

// False for a missing key, a null and an empty string, but true for a numeric 0 and for false,
// whose texts are not empty.
bool has_text(const Json& row, const char* key) {
  return !text(row, key).empty();
}

// Meant for decisions and differences, not for display. A missing field, a float or a number held
// as a string counts as 0, which is why a summary without its counter leads the sections below to
// their empty message.
std::int64_t integer(const Json& row, const char* key) {
  const Json& v = field(row, key);
  return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

// The first n characters (code points, so UTF-8 is never split).
std::string cut(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character: 110xxxxx shifted by 5 is 6 and means two
    // bytes, 1110xxxx shifted by 4 is 14 and means three, 11110xxx shifted by 3 is 30 and means
    // four. For the bytes C3 A9 31 and n = 1, C3 gives 2, so both bytes of the first character are
    // kept. A stray continuation byte counts as one character, so the loop still advances on
    // malformed text.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  // A string that ends in the middle of a character can push the index past its end, for example a
  // lone E2 byte gives i = 3 with size 1, so the length is clamped.
  return s.substr(0, std::min(i, s.size()));
}

// Removes the blank left over when an amount is joined to a currency that is empty: "100 " becomes
// "100". Text made up only of blanks becomes empty, so the cell helpers can turn it into a dash.
std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) {
    return "";
  }
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A cell of the rail, wallet and propagation tables: "—" when empty.
std::string cell(const std::string& value) {
  // Escapes the value itself, so callers pass raw text; passing escaped text would double the
  // entities. The dash is decided on the raw value.
  return "<td>" + (value.empty() ? std::string(DASH) : _e(value)) + "</td>";
}
// As cell(), but for identifiers and hashes in monospace. An absent one gets a plain dash without
// the code element.
std::string code_cell(const std::string& value) {
  return value.empty() ? std::string("<td>") + DASH + "</td>" : "<td><code>" + _e(value) + "</code></td>";
}

// Joins the texts of a list and skips empty ones, so no separator is doubled or left at an edge:
// ["a", null, "b"] with ", " gives "a, b". Anything but an array gives an empty string, which
// callers show as a dash. The result is not escaped yet.
std::string joined(const Json& list, const char* separator) {
  std::string out;
  if (!list.is_array()) {
    return out;
  }
  for (const Json& v : list) {
    std::string t = display_text(v);
    if (t.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += separator;
    }
    out += t;
  }
  return out;
}

// The names are inserted without escaping, so pass fixed literals and not values from data. Their
// number and order must match the cells the caller writes for each row.
std::string header_row(std::initializer_list<const char*> names) {
  std::string out = "<thead><tr>";
  for (const char* n : names) {
    out += std::string("<th>") + n + "</th>";
  }
  return out + "</tr></thead>";
}

// Empty text is not a number here, which also makes a lone minus sign fail in figure(). The
// comparison is by ASCII range, so the process locale has no influence.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole number as the figures show it; texts of digits may be longer than
// any machine integer.
std::string figure(const Json& v) {
  std::string t = display_text(v);
  // A counter that is absent from a summary is shown as 0. Where absence must look different from
  // zero, as with the member count in chamber(), the caller has to test for null before calling
  // this.
  if (t.empty()) {
    return "0";
  }
  // Only the part after a leading minus is tested, while the signed text is what gets grouped:
  // "-1500" becomes "-1,500". Text such as "12.5" or "n/a" fails the test and is returned
  // unchanged. The work is done on text, so long sums never pass through a double.
  std::string digits = t.front() == '-' ? t.substr(1) : t;
  return all_digits(digits) ? group_thousands(t) : t;
}

std::string whole_seconds(const Json& v) {
  if (!v.is_number()) {
    return "";
  }
  // Rounds to the nearest whole second under the current rounding mode; with the usual default a
  // tie goes to the even number, so 2.5 gives "2 s" and 3.5 gives "4 s". A missing or non-numeric
  // value has already returned empty text above, which cell() shows as a dash instead of a false
  // "0 s".
  return std::to_string(static_cast<long long>(std::nearbyint(v.get<double>()))) + " s";
}

// Chooses between two forms of amount. A non-null "amount" wins and is shown as written with its
// currency, so 100 and EUR give "100 EUR". Otherwise "amount_vortan" is grouped and given its
// unit, so 1500 gives "1,500 VORTAN". With neither, the cell stays empty.
std::string book_amount(const Json& row) {
  const Json& amount = field(row, "amount");
  if (row.is_object() && row.contains("amount") && !amount.is_null()) {
    return trim(display_text(amount) + " " + text(row, "currency"));
  }
  std::string vortan = text(row, "amount_vortan");
  if (vortan.empty()) {
    return "";
  }
  return figure(field(row, "amount_vortan")) + " VORTAN";
}

}  // namespace

namespace pages {

// Handles a value that is not an array and an empty list with the same message, because the core
// returns a list in both the empty and the failing case and the page cannot tell them apart.
std::string book_card(const Json& rows) {
  if (!rows.is_array() || rows.empty()) {
    return "<p class=\"quiet\">The book is empty or the source is unreachable — nothing is shown that cannot be read "
           "right now.</p>";
  }
  std::string out = "<table>" +
                    header_row({"Date", "Counterparty", "Goods", "Qty", "Amount", "Direction", "Status", "Source"}) +
                    "<tbody>\n";
  for (const Json& row : rows) {
    // The status is read once because it selects the form of its cell: a warning colour for
    // PROBLEM, an extra link for a D4_VERIFIED_TEST row that has an event key, and plain text for
    // the rest. A D4_VERIFIED_TEST row without a key takes the plain form, since the link would
    // have nothing to point to.
    std::string status = text(row, "status");
    out += "<tr><td>" + _e(text(row, "at")) + "</td><td>" + _e(text(row, "counterparty")) + "</td><td>" +
           _e(text(row, "goods")) + "</td><td>" + _e(text(row, "qty")) + "</td><td>" + _e(book_amount(row)) +
           "</td><td>" + _e(text(row, "direction")) + "</td>";
    if (status == "PROBLEM") {
      out += "<td class=\"warn\">" + _e(status) + "</td>";
    } else if (status == "D4_VERIFIED_TEST" && has_text(row, "event_key")) {
      // Two encodings for two layers: percent encoding keeps characters such as & or = in the key
      // from splitting the query, and the _e on the next line then escapes the finished address
      // for the attribute. The order cannot be swapped.
      std::string href = "/edge/d4?event_key=" + platform::web::percent_encode(text(row, "event_key"));
      out += "<td>" + _e(status) + "<br><a href=\"" + _e(href) + "\">Own D4 copy (test)</a></td>";
    } else {
      out += "<td>" + _e(status) + "</td>";
    }
    out += "<td>" + _e(text(row, "source")) + "</td></tr>\n";
  }
  return out + "</tbody></table>";
}

// Each layer of a row stands by itself: a field without a value becomes a dash, so a snapshot that
// has its root but no position or witnesses still appears and shows exactly what is absent.
std::string rail_card(const Json& rows) {
  if (!rows.is_array() || rows.empty()) {
    return "<p class=\"quiet\">No rail kit yet.</p>";
  }
  std::string out = "<table>" +
                    header_row({"Seq", "Period", "Records", "Root", "ZELfX", "RIRID", "ZELva2", "Witnesses", "Hour"}) +
                    "<tbody>\n";
  for (const Json& row : rows) {
    std::string zelva2;
    // The closing mark is shown only together with a position. Without one the cell stays empty
    // and becomes a dash, even if "closed_up_to" is set. With both, the cell reads position, a
    // middle dot, then the mark.
    if (!field(row, "position").is_null()) {
      zelva2 = text(row, "position");
      std::string closed = text(row, "closed_up_to");
      if (!closed.empty()) {
        zelva2 += " · " + closed;
      }
    }
    std::string hour;
    // The period leads here: a unit without a period is not shown. The unit is cut to 12
    // characters, as the root is below, to keep the table narrow; the shortened text identifies a
    // row to the eye and cannot be used for a comparison.
    if (has_text(row, "hour_period")) {
      hour = text(row, "hour_period");
      std::string unit = cut(text(row, "hour_unit"), 12);
      if (!unit.empty()) {
        hour += " · " + unit;
      }
    }
    out += "<tr>" + cell(text(row, "seq")) + cell(text(row, "period")) + cell(text(row, "records")) +
           code_cell(cut(text(row, "root"), 12)) + cell(text(row, "zelf")) + cell(text(row, "ririd")) + cell(zelva2) +
           cell(joined(field(row, "witnesses"), ", ")) + cell(hour) + "</tr>\n";
  }
  out +=
      "</tbody></table>\n<p class=\"quiet\">Witnessed is not sealed: no row claims an EraSeal. The offline "
      "verifier re-derives every layer from this kit and a pinned witness registry — no edge, no issuer, no ZEL "
      "box.</p>";
  return out;
}

// `accounting` states whether the account link exists. That link is written before the test for
// rows, so an owner without a single receipt can still reach the account page.
std::string wallet_card(const Json& rows, bool accounting) {
  std::string out;
  if (accounting) {
    out += "<p><a class=\"back\" href=\"/accounting\">Account balance and transaction status</a></p>\n";
  }
  if (!rows.is_array() || rows.empty()) {
    return out + "<p class=\"quiet\">No wallet receipts yet.</p>";
  }
  out += "<table>" +
         header_row({"Bundle", "Decision", "Outcome", "Actor", "Amount", "Reference", "ZELva2", "Witnesses"}) +
         "<tbody>\n";
  for (const Json& row : rows) {
    std::string amount;
    // A null amount gives an empty cell even if a currency is present, so a currency never stands
    // alone. With an amount but no currency, trim removes the trailing blank.
    if (!field(row, "amount").is_null()) {
      amount = trim(text(row, "amount") + " " + text(row, "currency"));
    }
    // A receipt without a position is marked LOCAL and not with a dash: the receipt itself exists
    // on this machine, and only the witnessed position is absent.
    std::string zelva2 = field(row, "position").is_null() ? "LOCAL" : text(row, "position");
    out += "<tr>" + code_cell(cut(text(row, "bundle_hash"), 12)) + cell(text(row, "decision")) +
           cell(text(row, "outcome")) + cell(text(row, "actor")) + cell(amount) +
           code_cell(cut(text(row, "reference"), 14)) + cell(zelva2) + cell(joined(field(row, "witnesses"), ", ")) +
           "</tr>\n";
  }
  out +=
      "</tbody></table>\n<p class=\"quiet\">Every row is re-verifiable from the bundle in this wallet and the "
      "pinned witness registry; nothing here is inferred from a bank or a marketplace saying so. Witnessed is not "
      "sealed.</p>";
  return out;
}

// The two durations go through whole_seconds, so a decision that was signalled but not yet
// verified shows dashes in those columns and not zero seconds.
std::string propagation_card(const Json& rows) {
  if (!rows.is_array() || rows.empty()) {
    return "<p class=\"quiet\">No decisions in the journal yet.</p>";
  }
  std::string out = "<table>" +
                    header_row({"Decision", "State", "Channel", "Signalled", "Verified", "Signal→verified",
                                "Signature→verified", "Verified by"}) +
                    "<tbody>\n";
  for (const Json& row : rows) {
    out += "<tr>" + code_cell(cut(text(row, "decision_ref"), 16)) + cell(text(row, "state")) +
           cell(text(row, "channel")) + cell(text(row, "signal_at")) + cell(text(row, "verified_at")) +
           cell(whole_seconds(field(row, "signal_to_verified_s"))) +
           cell(whole_seconds(field(row, "signature_to_verified_s"))) + cell(text(row, "verified_by")) + "</tr>\n";
  }
  out +=
      "</tbody></table>\n<p class=\"quiet\">Times are this node's own clock. \"seam\" under Verified by means the "
      "Vudarir's read seam verified its ledger on that pull; when this node re-verifies a decision locally, that "
      "check will be named there.</p>";
  return out;
}

}  // namespace pages

}  // namespace kavzeledge

namespace kavzeledge {
namespace pages {

// What the index shows, read from the core once per page.
struct IndexData {
  // The defaults describe a page with nothing configured: empty lists and objects produce the
  // sections' empty messages, while null or false leaves optional sections out. A field that
  // render_index does not fill therefore still gives a complete page.
  bool company_work = false;
  Json course;  // null: no course
  Json promos = Json::array();
  // Without a value there is no badge at all. A balance source that exists but gave no usable
  // figure is a different case: it arrives as the text "—" and is shown inside the badge.
  std::optional<std::string> balance;
  bool accounting = false;
  Json roster = Json::array();
  Json pending = Json::array();
  Json model = Json::object();
  Json haldek;  // null: no gate
  bool book_source = false;
  Json book_summary = Json::object();
  Json rail_summary = Json::object();
  Json evidence;  // null: no rail evidence
  Json chamber;   // null: no receipt path and no Vudarir source
  bool wallet_dir = false;
  Json wallet_summary = Json::object();
  Json propagation;  // null: no journal path
  std::string zoderid_url;
  std::string member_label;
};

// The two reads of the account page.
struct AccountingReads {
  // Both functions must be set whenever this struct is passed to accounting_page. They may throw;
  // the page catches std::exception around each call and shows an unavailable message for that
  // part only.
  std::function<Json()> balance;
  std::function<Json(const std::string&)> transaction;
};

namespace {

constexpr const char* ORNAMENT =
    "<svg class=\"ornament\" viewBox=\"0 0 600 34\" width=\"600\" height=\"34\" aria-hidden=\"true\" "
    "focusable=\"false\"><line x1=\"14\" y1=\"17\" x2=\"276\" y2=\"17\" stroke=\"#d9b06a\" stroke-width=\"1.2\"/>"
    "<line x1=\"324\" y1=\"17\" x2=\"586\" y2=\"17\" stroke=\"#d9b06a\" stroke-width=\"1.2\"/>"
    "<circle cx=\"9\" cy=\"17\" r=\"3\" fill=\"#d9b06a\"/><circle cx=\"591\" cy=\"17\" r=\"3\" fill=\"#d9b06a\"/>"
    "<path d=\"M300 2 L304.5 12.5 L315 17 L304.5 21.5 L300 32 L295.5 21.5 L285 17 L295.5 12.5 Z\" "
    "fill=\"#d9b06a\"/></svg>";

// The stroke uses currentColor, so the icon follows the link's text colour, including the change
// on hover in STUDIO_STYLE.
constexpr const char* HOUSE_ICON =
    "<svg width=\"14\" height=\"14\" viewBox=\"0 0 24 24\" aria-hidden=\"true\" focusable=\"false\">"
    "<path d=\"M3 11.5 L12 3.5 L21 11.5 M5.5 9.5 V20.5 H10 V14.5 H14 V20.5 H18.5 V9.5\" fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"2\" stroke-linejoin=\"round\" stroke-linecap=\"round\"/></svg>";

constexpr const char* CREDIT = "Made by the ZELedge makers for the companies of the network";

// Inserts the heading without escaping, so it is for literals in this code; text from data would
// need _e first.
std::string h2(const char* heading) {
  return std::string("<h2>") + heading + "</h2>\n";
}

// The value is escaped but the label is not. `warn` is chosen by the caller and not by the figure,
// so a counter such as Problems is drawn in the warning colour even at 0.
std::string stat(const char* label, const std::string& value, bool warn = false) {
  return std::string("<div") + (warn ? " class=\"warn\"" : "") + "><b>" + _e(value) + "</b>" + label + "</div>";
}

// Only the address is escaped; `label` and `cls` go in as they are and are literals at the call
// sites. The address must already have passed link_url, since nothing here checks its scheme.
// noopener denies the opened page a handle on this window, and noreferrer keeps the Studio's own
// address out of the request.
std::string blank_link(const std::string& href, const std::string& label, const char* cls) {
  return "<a class=\"" + std::string(cls) + "\" href=\"" + _e(href) +
         "\" target=\"_blank\" rel=\"noopener noreferrer\">" + label + "</a>";
}

}  // namespace

std::string hero(const IndexData& d) {
  std::string out = "<header class=\"hero\">\n";
  out += std::string(
             "<a class=\"home-link\" href=\"/home\" aria-label=\"ZELedge Studio home\" title=\"Open the Studio "
             "home\">") +
         HOUSE_ICON + "<span>Home</span></a>\n";
  out += ORNAMENT;
  out += "\n<h1 class=\"wordmark\">KAV Studio</h1>\n<p class=\"kicker\">Zerev Avediz · Your edge · Your model</p>\n";
  out +=
      "<p class=\"lead\">Your agents advise. You decide. Everything on this page lives on your machine — nothing is "
      "ever signed without your approval.</p>\n";
  // The badge text comes from the core already grouped, so it is only escaped here and not passed
  // through figure() again.
  if (d.balance) {
    out += "<div class=\"vortan\">Your balance · <b>" + _e(*d.balance) + "</b> VORTAN</div>\n";
  }
  if (d.accounting) {
    out += "<a class=\"acct\" href=\"/accounting\">Account balance and transaction status</a>\n";
  }
  out += ORNAMENT;
  return out + "\n</header>\n";
}

std::string company_work() {
  return "<section class=\"block\">" + h2("Company work") +
         "<div class=\"card\"><p>Your collaborations, deliveries and reviews, with your company wallet on this "
         "edge.</p><p><a class=\"btn\" href=\"/mirval/company/\">Open company work</a></p></div></section>\n";
}

// Draws the two-column layout only when there is a player, since the grid would otherwise squeeze
// the text into the wide first column. The player addresses must be https because they load inside
// the page, while the lesson link may also be on the local machine. A refused lesson address just
// drops its button.
std::string course(const Json& c) {
  std::string player;
  // A refused address is left out with its player; an embed stands in for a
  // refused video.
  if (auto video = frame_url(text(c, "video_url"))) {
    player = "<video controls preload=\"metadata\" src=\"" + _e(*video) + "\"></video>";
  } else if (auto embed = frame_url(text(c, "embed_url"))) {
    // No allow-same-origin: beside allow-scripts it would let the frame lift
    // its own sandbox.
    player = "<iframe src=\"" + _e(*embed) + "\" title=\"" + _e(text(c, "title")) +
             "\" sandbox=\"allow-scripts allow-presentation\" allow=\"fullscreen\" allowfullscreen "
             "loading=\"lazy\" referrerpolicy=\"strict-origin-when-cross-origin\"></iframe>";
  }
  std::string out = "<section class=\"block\">" + h2("Today's course") + "<div class=\"card" +
                    (player.empty() ? "" : " coursegrid") + "\">";
  out += player.empty() ? "" : "<div class=\"player\">" + player + "</div>";
  out += "<div><h3>" + _e(text(c, "title")) + "</h3><p>" + _e(text(c, "blurb")) + "</p>";
  if (auto lesson = link_url(text(c, "lesson_url"))) {
    out += "<p>" + blank_link(*lesson, "Open the lesson", "btn") + "</p>";
  }
  out +=
      "<p class=\"quiet\">A few minutes a day are enough. The player has its own full-screen button; the full "
      "course lives on the programme's site.</p></div></div></section>\n";
  return out;
}

// Expects a non-empty list; index_page leaves the section out otherwise, and the script with it,
// so the script appears once on a page that has a strip and not at all on one without.
std::string promotions(const Json& promos) {
  std::string out = "<section class=\"block\">" + h2("Free promo offers · claimable, not simulation") +
                    "<div class=\"promostrip\">\n";
  for (const Json& p : promos) {
    out += "<article class=\"promo\"><div><span class=\"free\">Promotional · Free</span><h3>" + _e(text(p, "title")) +
           "</h3><span class=\"giver\">" + _e(text(p, "giver")) + "</span><p>" + _e(text(p, "blurb")) + "</p>";
    // A claim address that link_url refuses is treated like an absent one, so the offer reference
    // is tried next. A promotion with neither keeps its text and shows no action.
    if (auto claim = link_url(text(p, "claim_url"))) {
      out += "<p>" + blank_link(*claim, "Claim this offer →", "claim") + "</p>";
    } else if (has_text(p, "offer_ref")) {
      std::string ref = text(p, "offer_ref");
      out += "<p><a href=\"/\" title=\"approve offer " + _e(ref) + " in your worker config\">Offer ref: <code>" +
             _e(ref) + "</code></a></p>";
    }
    if (has_text(p, "valid_until")) {
      out += "<p class=\"quiet\">Valid until " + _e(text(p, "valid_until")) + "</p>";
    }
    out += "</div></article>\n";
  }
  out += "</div>\n<script>";
  // The script is joined directly to its tags with no blank or line break between them, because
  // the hash from promo_script_csp_source covers everything inside the element.
  out += PROMO_SCRIPT;
  return out + "</script></section>\n";
}

// Builds a plain form that posts the chosen "agent" and the "question" to /ask without any script.
// The posted agent value is the name from the roster, which is also the key StudioCore::ask looks
// up. An empty roster leaves the picker empty but still draws the text field.
std::string ask(const Json& roster) {
  std::string out = "<section class=\"block darkblock\">" + h2("Ask your agents") +
                    "<form method=\"post\" action=\"/ask\" class=\"askgrid\">\n<fieldset class=\"picker\">"
                    "<legend>Choose an agent</legend>\n";
  bool first = true;
  int n = 0;
  for (const Json& agent : roster) {
    std::string name = text(agent, "name");
    // The ids are numbered agent-0, agent-1 and so on instead of being made from names, so a name
    // with blanks or two equal names cannot break the link between a label and its radio button.
    std::string id = "agent-" + std::to_string(n++);
    std::string question;
    const Json& caps = field(agent, "capabilities");
    if (caps.is_array() && !caps.empty()) {
      // Only the first capability's question is shown, as a hint of what to ask; the full list
      // appears in agents() further down the page.
      question = text(caps.front(), "question");
    }
    // The label must directly follow its input: the stylesheet hides the radio button itself and
    // draws the choice and the keyboard focus through an adjacent-sibling rule. Anything placed
    // between the two would make the selection invisible. The first agent is preselected, so
    // submitting without a choice still names one.
    out += "<input type=\"radio\" name=\"agent\" id=\"" + id + "\" value=\"" + _e(name) + "\"" +
           (first ? " checked" : "") + "><label for=\"" + id + "\">" + _e(name) +
           (question.empty() ? "" : "<small>" + _e(question) + "</small>") + "</label>\n";
    first = false;
  }
  out +=
      "</fieldset>\n<div class=\"askmain\"><textarea name=\"question\" id=\"kav-question\" aria-label=\"Your "
      "question\" placeholder=\"Ask in your own words — e.g. search suppliers · learn: first-handshake · "
      "kav[family-legacy]: how should the mission endure if I am absent?\"></textarea>\n"
      "<div class=\"row\"><button type=\"submit\">Ask</button><span class=\"quiet\">Advisory only — nothing you ask "
      "here can sign or send anything.</span></div></div>\n</form></section>\n";
  return out;
}

// Finds the first agent named "kav" with a non-empty module list. The pointer refers into `roster`
// and is valid only as long as that object lives unchanged; nullptr tells index_page to leave the
// harness section out.
const Json* kav_modules(const Json& roster) {
  for (const Json& agent : roster) {
    if (text(agent, "name") == "kav") {
      const Json& modules = field(agent, "modules");
      if (modules.is_array() && !modules.empty()) {
        return &modules;
      }
    }
  }
  return nullptr;
}

std::string harness(const Json& modules) {
  std::string out = "<section class=\"block darkblock\">" + h2("KAV Harness · for the decisions that change the road") +
                    "<p>Write <code class=\"gold\">kav[module]:</code> before a difficult case. KAV is for strategic, "
                    "life, legacy, crisis and mission decisions — routine domain work belongs to specialist agents. "
                    "Every lens reads the same ratified canon.</p>\n<div class=\"modulegrid\">\n";
  for (const Json& m : modules) {
    std::string state = text(m, "training_status");
    // The status is stored as one word with underscores and shown with blanks instead, so
    // "in_review" would read "in review". The replacement runs on a copy and before escaping.
    std::replace(state.begin(), state.end(), '_', ' ');
    out += "<div class=\"module\"><code>kav[" + _e(text(m, "module_id")) + "]</code><div><b>" + _e(text(m, "label")) +
           "</b></div><div class=\"quiet\">" + _e(text(m, "focus")) + "</div><div class=\"checks\">" +
           _e(joined(field(m, "required_checks"), " · ")) + "</div><span class=\"state\">" + _e(state) +
           "</span></div>\n";
  }
  return out + "</div></section>\n";
}

std::string pending(const Json& rows) {
  // A value that is not an array counts as no decisions, so the number in the heading and the
  // branch below come from the same test and cannot disagree.
  std::size_t n = rows.is_array() ? rows.size() : 0;
  std::string out =
      "<section class=\"block\"><h2>Pending decisions (" + std::to_string(n) + ")</h2><div class=\"card\">";
  if (n == 0) {
    return out + "<p>Nothing awaits your signature.</p></div></section>\n";
  }
  out += "<table>" + header_row({"Intent", "Counterparty", "Offer", "Counts until"}) + "<tbody>\n";
  for (const Json& row : rows) {
    // A notice without its own deadline shows the general window built from DECISION_WINDOW_HOURS
    // in place of an empty cell, so the column always tells the owner that time is limited.
    std::string deadline = text(row, "deadline");
    out += "<tr><td><code>" + _e(text(row, "intent_id")) + "</code></td><td>" + _e(text(row, "counterparty")) +
           "</td><td>" + _e(text(row, "offer_ref")) + "</td><td class=\"deadline\">" +
           (deadline.empty() ? std::to_string(DECISION_WINDOW_HOURS) + " h window" : _e(deadline)) + "</td></tr>\n";
  }
  return out +
         "</tbody></table><p class=\"quiet\">Approving a deal happens in your worker config; nothing is ever signed "
         "without your approval.</p></div></section>\n";
}

std::string model(const Json& info) {
  std::string out = "<section class=\"block\">" + h2("Your model") + "<div class=\"card\">";
  // The type is tested before the value is read, because get<bool> throws on a missing or
  // non-boolean field. Anything but a true boolean takes the other branch, which shows the "mode"
  // text.
  if (field(info, "configured").is_boolean() && field(info, "configured").get<bool>()) {
    out += "<p><span class=\"mono\">" + _e(text(info, "model_id")) + "</span> at <span class=\"mono\">" +
           _e(text(info, "base_url")) + "</span></p>";
  } else {
    out += "<p>" + _e(text(info, "mode")) + "</p>";
  }
  // The fields carry only placeholders: the saved address and identifier are shown as text above
  // the form, and no key is written into the page. The key field is a password field with
  // autocomplete off. Testing is a separate form because it posts nothing and uses the saved
  // model, not what has been typed here.
  out +=
      "<form method=\"post\" action=\"/model\" class=\"inline\">"
      "<input type=\"text\" name=\"base_url\" aria-label=\"Base address\" placeholder=\"https://… or "
      "http://127.0.0.1:11434/v1\">"
      "<input type=\"text\" name=\"model_id\" aria-label=\"Model identifier\" placeholder=\"model id\">"
      "<input type=\"password\" name=\"api_key\" aria-label=\"API key\" autocomplete=\"off\" placeholder=\"API key "
      "(optional for local models)\">"
      "<button type=\"submit\">Save and activate</button></form>\n"
      "<form method=\"post\" action=\"/model-test\" class=\"inline\"><button type=\"submit\">Test "
      "connection</button></form>\n"
      "<p class=\"quiet\">Test sends only ‘Reply OK.’ to your saved model. Your provider may charge for this small "
      "request.</p>\n"
      "<p class=\"quiet\">Any OpenAI-compatible endpoint — yours, chosen and paid by you. The key stays on this "
      "machine. Changes apply immediately.</p>\n"
      "<p class=\"quiet\">A model on this computer: <code>http://127.0.0.1:11434/v1</code>; from inside a "
      "container, the host's model: <code>http://host.docker.internal:11434/v1</code>; a model on another machine "
      "needs its https address ending in <code>/v1</code>. Saving does not test connectivity.</p>"
      "</div></section>\n";
  return out;
}

std::string agents(const Json& roster) {
  std::string out = "<section class=\"block darkblock\">" + h2("Agents");
  for (const Json& agent : roster) {
    out +=
        "<div class=\"agent\"><b>" + _e(text(agent, "name")) + "</b><div>" + _e(text(agent, "description")) + "</div>";
    const Json& caps = field(agent, "capabilities");
    // Capabilities and modules are both optional. The list element is opened only when there is at
    // least one entry, so an agent without either shows just its name and description.
    if (caps.is_array() && !caps.empty()) {
      out += "<ul>";
      for (const Json& c : caps) {
        out += "<li><code>" + _e(text(c, "question")) + "</code> — " + _e(text(c, "returns")) + "</li>";
      }
      out += "</ul>";
    }
    const Json& modules = field(agent, "modules");
    if (modules.is_array() && !modules.empty()) {
      // Modules are objects, and joined() would print each of them as JSON, so the identifiers are
      // picked out and joined here by hand. The finished string is escaped once as a whole.
      std::string ids;
      for (const Json& m : modules) {
        ids += (ids.empty() ? "" : " · ") + text(m, "module_id");
      }
      out += "<div class=\"quiet\">Modules — " + _e(ids) + "</div>";
    }
    out += "</div>\n";
  }
  return out + "</section>\n";
}

// Keeps three cases apart that could look alike to the owner: a gate that did not answer, a gate
// that answered with no decisions, and a gate with rows. The unreachable case is tested first, so
// any rows that came along with it are not displayed.
std::string haldek(const Json& h) {
  std::string out = "<section class=\"block\">" + h2("HALDEK") + "<div class=\"card\">";
  bool reachable = field(h, "reachable").is_boolean() && field(h, "reachable").get<bool>();
  const Json& rows = field(h, "rows");
  if (!reachable) {
    out += std::string("<p>") + DASH +
           "</p><p>The gate is configured but did not answer; this page never shows a stale or invented "
           "decision.</p>";
  } else if (!rows.is_array() || rows.empty()) {
    out += "<p>No decisions on the gate's read surface yet.</p>";
  } else {
    out += "<table>" + header_row({"Case", "Decision", "Amount", "Counterparty"}) + "<tbody>\n";
    for (const Json& row : rows) {
      out += "<tr><td class=\"mono\">" + _e(text(row, "name")) + "</td><td><b>" + _e(text(row, "decision")) +
             "</b></td><td>" + _e(text(row, "amount")) + "</td><td>" + _e(text(row, "counterparty_status")) +
             "</td></tr>\n";
    }
    out += "</tbody></table>";
    // The list may be shorter than what the gate holds, so the difference is stated: a total of 20
    // with 8 rows gives "12 more". A missing total reads as 0, which is not greater than the row
    // count, and the line is left out.
    std::int64_t total = integer(h, "total");
    auto shown = static_cast<std::int64_t>(rows.size());
    if (total > shown) {
      out += "<p class=\"quiet\">" + std::to_string(total - shown) + " more on the gate's read surface.</p>";
    }
  }
  out +=
      "<p class=\"quiet\">Bounded authority for automated payments: no payment is released outside the exact "
      "mandate, budget and approval conditions the account owner committed. Decisions are made by the "
      "deterministic HALDEK kernel and carry offline-verifiable evidence — this screen only reads them and never "
      "decides.</p></div></section>\n";
  return out;
}

std::string book(bool has_source, const Json& summary) {
  std::string out = "<section class=\"block\">" + h2("Business book") + "<div class=\"card\">";
  // A source that is not configured is told apart from one that has no contracts: the first gets
  // the setup hint and no link, the second the link to the ledger with zeros as its figures.
  if (!has_source) {
    return out +
           "<p>No ERP book wired yet — adapters ready: SAP HANA · Oracle · Dynamics · generic. Connect one in your "
           "edge config and the ledger appears here.</p></div></section>\n";
  }
  out +=
      "<div><a class=\"erp live\" href=\"/book\">Business book</a><span class=\"erp\">Oracle</span><span "
      "class=\"erp\">Dynamics</span><span class=\"erp\">generic</span></div>";
  // The two sums arrive as decimal digit text and are grouped as text by figure(), so they keep
  // their exact digits at any length. Reading them with integer() would give 0 instead.
  out += "<div class=\"bookstats\">" + stat("Contracts", figure(field(summary, "contracts"))) +
         stat("Sales", figure(field(summary, "sales_vortan"))) +
         stat("Purchases", figure(field(summary, "purchases_vortan"))) +
         stat("Problems", figure(field(summary, "problems")), true) + "</div>";
  return out +
         "<p class=\"quiet\">Your contracts, on your machine, straight from your edge. Click the connected adapter to "
         "open the ledger.</p></div></section>\n";
}

std::string rail(const Json& summary) {
  std::string out = "<section class=\"block\">" + h2("Rail") + "<div class=\"card\">";
  // An empty summary object has no counter, reads as 0 and gives the same message as a kit without
  // snapshots. render_index uses this by passing an empty object when no rail directory is
  // configured.
  if (integer(summary, "snapshots") <= 0) {
    return out +
           "<p>No rail kit yet — when your edge seals a period, its snapshot, the ZELfX admission, the RIRID leaf, the "
           "ZELva2 position and the hourly unit appear here, each with its own receipt.</p></div></section>\n";
  }
  out += "<div class=\"bookstats\">" + stat("Snapshots", figure(field(summary, "snapshots"))) +
         stat("Records", figure(field(summary, "records"))) + stat("Witnessed", figure(field(summary, "witnessed"))) +
         stat("Hourly units", figure(field(summary, "hours"))) + "</div>";
  std::string positions = joined(field(summary, "positions"), ", ");
  out += "<p>Positions " + (positions.empty() ? std::string(DASH) : _e(positions));
  // The verdict is added only when the summary has one, so an absent check is not presented as a
  // result of any kind.
  if (has_text(summary, "verdict")) {
    out += " · offline verdict <b>" + _e(text(summary, "verdict")) + "</b>";
  }
  return out +
         ". Each layer is shown only when its receipt exists — referenced is not verified, and witnessed is not "
         "sealed. <a class=\"back\" href=\"/rail\">Open the rail ledger &rarr;</a></p></div></section>\n";
}

// Called only with a non-null summary. The three state counters are read by their upper-case keys,
// and one that the summary does not carry shows as 0. "Not sent" takes its number from RECORDED.
std::string evidence(const Json& e) {
  std::string out = "<section class=\"block\">" + h2("Evidence") + "<div class=\"card\"><div class=\"bookstats\">" +
                    stat("AI actions", figure(field(e, "actions"))) + stat("On edge", figure(field(e, "ON_EDGE"))) +
                    stat("Confirmed by edge", figure(field(e, "CONFIRMED"))) +
                    stat("Not sent", figure(field(e, "RECORDED")), true) + "</div>";
  return out +
         "<p class=\"quiet\">Every answer asked here is archived on this machine and its 32-byte commitment goes into "
         "the edge <code>" +
         _e(text(e, "provider")) +
         "</code> of the rail (the rail receives the edge's period commitment); confirmed means the edge reported "
         "FINAL "
         "and handed back its confirmation — read here, verified by the offline verifier. <a class=\"back\" "
         "href=\"/evidence\">Open the evidence &rarr;</a></p></div></section>\n";
}

// Joins two independent sources: the local receipt in "bind" and the read service's answer in
// "seam". Either may be absent without affecting how the other is shown, so the section can report
// a bound device while the service is down, or the reverse.
std::string chamber(const Json& c) {
  std::string out = "<section class=\"block\">" + h2("Vudarir") + "<div class=\"card\"><p>My node: <b>" +
                    _e(text(c, "status")) + "</b></p>";
  const Json& bind = field(c, "bind");
  if (bind.is_object()) {
    out += "<table>" + header_row({"Member", "Device", "Decision", "Edge"}) + "<tbody><tr><td>" +
           _e(text(bind, "member_id")) + "</td><td><code>" + _e(cut(text(bind, "device_ref"), 16)) +
           "</code></td><td><code>" + _e(cut(text(bind, "decision_ref"), 16)) + "</code></td><td>" +
           _e(text(bind, "edge_id")) + "</td></tr></tbody></table>";
  } else {
    out +=
        "<p>No device-bind receipt on this edge yet — <code>zeledge bind-device</code> writes it after the Vudarir "
        "answers.</p>";
  }
  const Json& seam = field(c, "seam");
  // A seam that is not an object adds nothing to the page, because no service answer was asked
  // for. One that is an object but not reachable gets its own sentence, so silence is reported and
  // not interpreted.
  if (seam.is_object()) {
    bool reachable = field(seam, "reachable").is_boolean() && field(seam, "reachable").get<bool>();
    if (reachable) {
      const Json& members = field(seam, "members");
      const Json& verified = field(seam, "ledger_verified");
      // Three outcomes come from one field. A value that is not a boolean, including a missing
      // one, means no check was asked for and must not read as success or failure. True gives
      // "verified by the seam"; false with problems = 3 gives "NOT verified (3 problems)".
      std::string verification = "verification not requested";
      if (verified.is_boolean()) {
        verification = verified.get<bool>() ? "verified by the seam"
                                            : "NOT verified (" + figure(field(seam, "problems")) + " problems)";
      }
      // The null test comes before figure(), which would turn an unknown member count into 0 and
      // so claim that the ledger is empty.
      out += "<p>Vudarir read seam: " + (members.is_null() ? std::string(DASH) : _e(figure(members))) +
             " members folded · ledger " + _e(verification);
      if (has_text(seam, "my_state")) {
        out += " · my state <b>" + _e(text(seam, "my_state")) + "</b>";
      } else {
        out += " · this member is not in the folded state";
      }
      out += ".</p>";
    } else {
      out +=
          "<p>Vudarir read seam unreachable — the local receipt stands on its own; nothing here is inferred from "
          "silence.</p>";
    }
  }
  return out +
         "<p class=\"quiet\">A Vudarir decision is a record with a decision reference, pulled and re-verified by this "
         "node — never a message pushed to it. Revocation or rotation would appear here as a newer decision naming "
         "this member, not as a deleted row.</p></div></section>\n";
}

std::string wallet(const Json& summary) {
  std::string out = "<section class=\"block\">" + h2("Wallet") + "<div class=\"card\">";
  // Reached only when a wallet directory is configured. A missing or zero receipt count explains
  // what will appear here and returns before the figures and the link to the full list.
  if (integer(summary, "receipts") <= 0) {
    return out +
           "<p>No wallet receipts yet — when your agents pay under a mandate, each authorized transaction leaves a "
           "receipt here: the gate's decision, the outcome, and the witnessed position once its 32-byte fact reached "
           "the rail.</p></div></section>\n";
  }
  out += "<div class=\"bookstats\">" + stat("Receipts", figure(field(summary, "receipts"))) +
         stat("Allowed", figure(field(summary, "allow"))) + stat("Blocked", figure(field(summary, "block")), true) +
         stat("Witnessed", figure(field(summary, "witnessed"))) + "</div>";
  std::string positions = joined(field(summary, "positions"), ", ");
  // An empty list of positions becomes a dash, so the sentence stays readable while receipts exist
  // that no position names yet.
  return out + "<p>Positions " + (positions.empty() ? std::string(DASH) : _e(positions)) +
         ". Only an ALLOW ever touches a money rail; what crosses the ZEL wire is one 32-byte fact per bundle, and a "
         "receipt is not an anchor until a witnessed position names it. <a class=\"back\" href=\"/wallet\">Open the "
         "wallet &rarr;</a></p></div></section>\n";
}

std::string propagation(const Json& p) {
  std::string out = "<section class=\"block\">" + h2("Propagation") + "<div class=\"card\">";
  // The argument holds both "summary" and "rows", and only the summary is used here; the rows
  // belong to the page at /propagation. If the summary is missing, field() gives null and the
  // decision count reads as 0.
  const Json& summary = field(p, "summary");
  if (integer(summary, "decisions") <= 0) {
    return out +
           "<p>No Vudarir decision has reached this node yet. When one does, this shows who signalled it (Infobip, or "
           "our own channel through the Vudarir), and the seconds from signature to this node's verified "
           "pull.</p></div></section>\n";
  }
  // Empty when no decision has both times yet; the figure then shows a dash, because "0 s" would
  // claim an instant verification.
  std::string max = whole_seconds(field(summary, "max_signature_to_verified_s"));
  out += "<div class=\"bookstats\">" + stat("Decisions", figure(field(summary, "decisions"))) +
         stat("Verified", figure(field(summary, "verified"))) +
         stat("Pending", figure(field(summary, "pending")), true) +
         stat("Signature→verified", max.empty() ? std::string(DASH) : max) + "</div>";
  std::string channels = joined(field(summary, "channels"), ", ");
  out += "<p>Channels " + (channels.empty() ? std::string(DASH) : _e(channels));
  const Json& last = field(summary, "last");
  // The last decision is optional. Its reference is cut to 16 characters, the same length as in
  // propagation_card, so the reader can match it with a row there, and the member state is added
  // only if present.
  if (last.is_object()) {
    out += " · last decision <code>" + _e(cut(text(last, "decision_ref"), 16)) + "</code> " + _e(text(last, "state"));
    if (has_text(last, "member_state")) {
      out += " · " + _e(text(last, "member_state"));
    }
  }
  return out +
         ". A signal only makes this node pull sooner; the decision counts when the node has pulled and verified it "
         "— the messenger can only be late, never lie. <a class=\"back\" href=\"/propagation\">Open the propagation "
         "log &rarr;</a></p></div></section>\n";
}

std::string standing(const std::string& address) {
  std::string out =
      "<section class=\"block band\"><div><h2>Your ZODerid standing</h2><p>Points, badges and the "
      "leaderboard live on the program site and reflect your verified handshakes — this screen is where "
      "they are earned.</p></div>";
  // An address that is set but refused by link_url still gives the band with its text, just
  // without the button; an empty address never gets here because index_page skips the section.
  if (auto url = link_url(address)) {
    out += blank_link(*url, "Open My ZODerid", "btn");
  }
  return out + "</section>\n";
}

// The label is put before the fixed text together with its separator, so an empty label leaves no
// dangling dot at the front.
std::string footer(const std::string& member_label) {
  std::string out = "<footer class=\"footer\"><div>";
  if (!member_label.empty()) {
    out += _e(member_label) + " · ";
  }
  return out + "Local only · 127.0.0.1 · your key never leaves this machine</div><div class=\"credit\">" + CREDIT +
         "</div></footer>\n";
}

// Fixes the order of the sections and decides which appear. Asking, pending decisions, model,
// agents, book and rail are always drawn and explain their own empty state; the others are left
// out when their data is null, empty or switched off. To add a section, put a field in IndexData,
// fill it in render_index and place the call here.
std::string index_page(const IndexData& d) {
  std::string body = hero(d);
  body += "<main class=\"wrap\">\n";
  if (d.company_work) {
    body += company_work();
  }
  if (d.course.is_object()) {
    body += course(d.course);
  }
  if (d.promos.is_array() && !d.promos.empty()) {
    body += promotions(d.promos);
  }
  body += ask(d.roster);
  // The pointer refers into d.roster, which does not change while the page is built, so no copy of
  // the modules is needed. The section disappears when no agent named "kav" brings modules.
  if (const Json* modules = kav_modules(d.roster)) {
    body += harness(*modules);
  }
  body += pending(d.pending);
  body += model(d.model);
  body += agents(d.roster);
  // Null means that no gate is configured. A configured gate that failed is an object with
  // "reachable" false and must be drawn, so the test is for null and not for reachability.
  if (!d.haldek.is_null()) {
    body += haldek(d.haldek);
  }
  body += book(d.book_source, d.book_summary);
  body += rail(d.rail_summary);
  if (!d.evidence.is_null()) {
    body += evidence(d.evidence);
  }
  if (!d.chamber.is_null()) {
    body += chamber(d.chamber);
  }
  if (d.wallet_dir) {
    body += wallet(d.wallet_summary);
  }
  if (!d.propagation.is_null()) {
    body += propagation(d.propagation);
  }
  if (!d.zoderid_url.empty()) {
    body += standing(d.zoderid_url);
  }
  body += footer(d.member_label);
  body += "</main>";
  return page_frame(INDEX_TITLE, body);
}

}  // namespace pages
}  // namespace kavzeledge

namespace kavzeledge {
namespace pages {

// Consists of fixed text only and reads no configuration or data, so nothing here needs escaping.
// Any value added later would have to go through _e.
std::string home_page() {
  std::string body =
      "<header class=\"hero\">\n<a class=\"home-link\" href=\"/\" aria-label=\"Open Zerev Avediz\" "
      "title=\"Open Zerev Avediz\">&larr; <span>Live Studio</span></a>\n";
  body += ORNAMENT;
  body +=
      "\n<h1 class=\"wordmark\">ZELedge Studio</h1>\n<p class=\"kicker\">One local product · many controlled "
      "labs</p>\n<p class=\"lead\">Install once. Bring your own model. Join only the programs you are invited "
      "to.</p>\n";
  body += ORNAMENT;
  body += "\n</header>\n<main class=\"wrap\">\n";
  body += "<section class=\"block\">" + h2("Start here") + "<div class=\"hubgrid\">";
  // No download address is configured in this system: the card shows the
  // inert badge and never a link.
  body +=
      "<div class=\"hubcard\"><span class=\"state\">Open-source product</span><h3>Download ZELedge Studio</h3>"
      "<p>The download activates only after the clean public tree, signed package and installer pass the release "
      "audit. Studio opens locally on <code>127.0.0.1:8378</code>; private keys and company data stay on the "
      "owner's edge.</p><p><span class=\"btn pending\">Public release in preparation</span></p></div>";
  body +=
      "<div class=\"hubcard\"><span class=\"state\">Public showcase</span><h3>See what is inside</h3><p>Agents, "
      "wallet, pending decisions, HALDEK, VORTAN, learning and evidence appear in one owner-facing screen.</p>"
      "<p><a class=\"btn\" href=\"/\">Open Studio</a></p></div>";
  body += "</div></section>\n";
  body += "<section class=\"block\">" + h2("Invite-only lab packs") + "<div class=\"hubgrid\">";
  body +=
      "<div class=\"hubcard\"><span class=\"state\">Invite only</span><h3>Handshake lab</h3><p>Two member "
      "devices activate with the coordinator and sign one bilateral deal over a canonical proposal.</p></div>";
  body +=
      "<div class=\"hubcard\"><span class=\"state\">Pending</span><h3>Market lab</h3><p>Register tasks signed "
      "on this machine, settled through the network's ingress and witnessed on the rail.</p></div>";
  body +=
      "<div class=\"hubcard\"><span class=\"state\">Research lane</span><h3>Doctrine lab</h3><p>Harness lenses "
      "over a ratified canon, measured against a frozen evaluation set before any training.</p></div>";
  body += "</div></section>\n";
  body += "<section class=\"block\">" + h2("How access works") + "<div class=\"flow\">";
  body += "<div><b>1 · Install</b>One public Studio runtime on your own machine.</div>";
  body += "<div><b>2 · Bind</b>Your invite activates a synthetic company identity.</div>";
  body += "<div><b>3 · Add a lab</b>A signed pack supplies tasks, credentials and allowed endpoints.</div>";
  body += "<div><b>4 · Prove</b>Runs produce attributable evidence without publishing private payloads.</div>";
  body += "</div></section>\n";
  body += "<section class=\"block darkblock\">" + h2("For humans and AI agents") +
          "<p>The public release contract will expose a short README, capability manifest, JSON Schemas, OpenAPI and "
          "MCP discovery. An agent can determine what Studio supports without scraping the entire site; authorization "
          "still comes only from an invite-bound owner.</p></section>\n";
  body += std::string(
              "<footer class=\"footer\"><div>Public product entrance · private lab access</div><div "
              "class=\"credit\">") +
          CREDIT + "</div></footer>\n</main>";
  return page_frame(HOME_TITLE, body);
}

// Requires the exact length and lower-case hexadecimal digits; an upper-case A to F is refused,
// not converted. Because of this the identifier can be handed to the accounting client without
// further encoding here.
bool valid_txn_id(std::string_view id) {
  return id.size() == TXN_ID_CHARS &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A null `reads` means that no account link is configured; the page says so and ignores the
// identifier. Otherwise the balance and the transaction are read independently, so a failure of
// one still leaves the other on the page.
std::string accounting_page(const AccountingReads* reads, std::string_view txn_id) {
  std::string body =
      "<main class=\"wrap\">\n<a class=\"back\" href=\"/\">Back to Studio</a>\n"
      "<h1 class=\"page\">Your account</h1>\n<div class=\"card\">";
  if (reads == nullptr) {
    body += "<p>Accounting is not connected.</p></div>\n</main>";
    return page_frame(ACCOUNTING_TITLE, body);
  }
  // The figures are collected apart from the body and added only after all three have been read.
  // If the third fails, the two finished ones are dropped with it, so the owner never sees half a
  // balance.
  std::string figures;
  try {
    Json balance = reads->balance();
    // The first element is written as std::pair so that the compiler can deduce the list's type;
    // the later braces alone would not be enough.
    for (auto [label, key] : {std::pair{"Balance", "balance"}, {"Reserved", "reserved"}, {"Available", "available"}}) {
      std::string value = micro_vortan_display(text(balance, key));
      // A micro-unit text such as "2500000" becomes "2.5". A missing field, a sign or a decimal
      // point gives NO_VALUE, and the throw sends that case to the same handler as a failed call,
      // so both end in one message.
      if (value == NO_VALUE) {
        throw std::invalid_argument("not a micro-unit figure");
      }
      figures += std::string("<dt>") + label + "</dt><dd>" + _e(value) + " VORTAN</dd>";
    }
    body += "<dl class=\"figures\">" + figures + "</dl>";
  } catch (const std::exception&) {
    body += std::string("<p>") + BALANCE_UNAVAILABLE + "</p>";
  }
  // The field repeats what was entered, limited to the length of a valid identifier so that an
  // overlong query does not fill the page. The check below uses the full text, so an identifier
  // that is too long is refused even though its shortened form stands in the field.
  std::string prefill = cut(std::string(txn_id), TXN_ID_CHARS);
  // The maxlength is a literal and does not follow TXN_ID_CHARS, so a change to that constant has
  // to be carried over by hand. The form uses GET, which puts the identifier in the query and lets
  // the page be reloaded with the same result.
  body +=
      "</div>\n<div class=\"card\"><h2>Transaction status</h2><form method=\"get\" action=\"/accounting\" "
      "class=\"inline\"><label for=\"txn_id\">Transaction ID</label><input type=\"text\" id=\"txn_id\" "
      "name=\"txn_id\" required maxlength=\"64\" value=\"" +
      _e(prefill) + "\"><button type=\"submit\">Check status</button></form>";
  // No identifier means the form has not been used yet, so neither a status nor an error is shown.
  if (!txn_id.empty()) {
    std::string shown;
    // The identifier is checked before anything is signed or sent; why it
    // is unavailable is not told.
    if (valid_txn_id(txn_id)) {
      try {
        Json txn = reads->transaction(std::string(txn_id));
        shown =
            "<p>Transaction: <code>" + _e(txn_id) + "</code></p><p>Status: <b>" + _e(text(txn, "state")) + "</b></p>";
      } catch (const std::exception&) {
        // Leaves the string empty, which is also its state after a malformed identifier. The line
        // that follows tests just for that, so both cases give the same message.
        shown.clear();
      }
    }
    body += shown.empty() ? std::string("<p>") + TRANSACTION_UNAVAILABLE + "</p>" : shown;
  }
  body +=
      "<p class=\"quiet\">These figures come from the accounting service. Rail finalization is a separate "
      "confirmation.</p></div>\n</main>";
  return page_frame(ACCOUNTING_TITLE, body);
}

}  // namespace pages
}  // namespace kavzeledge

namespace kavzeledge {

// Asks the core once and copies the answer into IndexData, so the sections describe the same
// moment and the slow sources are waited for together. The defaults passed to value() stand in
// only for a missing key; a key that is present with null stays null, which is why index_page
// tests the type of what it gets.
std::string render_index(StudioCore& core, bool company_work_enabled) {
  Json data = core.index_data();
  pages::IndexData d;
  d.company_work = company_work_enabled;
  d.course = data.value("course", Json());
  d.promos = data.value("promos", Json::array());
  // The core gives null when no balance source is configured. Reading that as a string would
  // throw, so only a real string is taken over and the badge is otherwise left out.
  if (data.contains("balance") && data["balance"].is_string()) {
    d.balance = data["balance"].get<std::string>();
  }
  d.accounting = data.value("accounting", false);
  d.roster = data.value("roster", Json::array());
  d.pending = data.value("pending", Json::array());
  d.model = data.value("model_info", Json::object());
  d.haldek = data.value("haldek", Json());
  d.book_source = data.value("book_source", false);
  d.book_summary = data.value("book_summary", Json::object());
  // "rail" tells whether a directory is configured. Without one the summary is replaced by an
  // empty object, so the section stays and shows its hint about the first kit. The wallet is
  // treated differently: its flag hides the whole section.
  d.rail_summary = data.value("rail", false) ? data.value("rail_summary", Json::object()) : Json::object();
  d.evidence = data.value("evidence_summary", Json());
  d.chamber = data.value("chamber", Json());
  d.wallet_dir = data.value("wallet", false);
  d.wallet_summary = data.value("wallet_summary", Json::object());
  d.propagation = data.value("propagation", Json());
  d.zoderid_url = data.value("zoderid_web_url", std::string());
  d.member_label = data.value("member_label", std::string());
  return pages::index_page(d);
}

std::string render_home(StudioCore&) {
  return pages::home_page();
}

// Turns the optional client into the two functions the page needs, so that accounting_page knows
// nothing of the client and can be run with other functions in its place.
std::string render_accounting(StudioCore& core, std::string_view txn_id) {
  const std::shared_ptr<AccountingClient>& client = core.accounting();
  if (!client) {
    return pages::accounting_page(nullptr, txn_id);
  }
  pages::AccountingReads reads;
  // The functions hold a reference to the core's own pointer and not a copy. This is sound because
  // accounting_page calls them before it returns, while the core is still in use by the caller;
  // storing `reads` for later would need a captured copy.
  reads.balance = [&client] { return client->balance(); };
  reads.transaction = [&client](const std::string& id) { return client->transaction(id); };
  return pages::accounting_page(&reads, txn_id);
}

// Reads the book afresh for this page, with no shared time limit as in index_data, so the page
// waits for as long as the source takes to answer.
std::string render_book(StudioCore& core) {
  return list_page(BOOK_TITLE, "Business book", pages::book_card(core.book()));
}

std::string render_rail(StudioCore& core) {
  return list_page(RAIL_TITLE, "Rail · what this edge can prove", pages::rail_card(core.rail()));
}

// The account link on this page depends only on whether a client exists, not on whether the
// service answers; the account page reports that itself.
std::string render_wallet(StudioCore& core) {
  return list_page(WALLET_TITLE, "Wallet · what this company can prove alone",
                   pages::wallet_card(core.wallet(), core.has_accounting()));
}

std::string render_propagation(StudioCore& core) {
  Json journal = core.propagation();
  // Without a configured journal the core returns null, and calling value() on null would throw,
  // so the type is tested first. An empty list then gives the same "no decisions" message as an
  // empty journal.
  return list_page(PROPAGATION_TITLE, "Propagation · how decisions reach this node",
                   pages::propagation_card(journal.is_object() ? journal.value("rows", Json::array()) : Json::array()));
}

}  // namespace kavzeledge
