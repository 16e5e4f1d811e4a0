/*
 * Turns the results of three tool calls into one HTML page and answers HTTP requests with it.
 * PageServer hands GET and POST requests on whatever path to PageHandler::handle, which checks the
 * Host, picks the route and, for a POST, checks the Origin before review() runs the comparison.
 * Both routes end in page(), which passes a PageState local to the request to render_page; that
 * reads the tools afresh and appends the sections to one string in order. The handler's members do
 * not change after construction, so concurrent requests need no lock there; the log has a mutex.
 */
#include "zeledge/ui_page.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <ostream>

#include "platform/url.h"
#include "zeledge/mcp/demo_edge.h"

namespace zeledge {
namespace ui {
namespace {

// Goes into the page unescaped, so it has to stay a fixed literal with no value from outside mixed
// in.
constexpr const char* STYLE = R"css(
:root{--bg:#f6f4ef;--card:#fffdf8;--ink:#1c1b18;--dim:#6f6a5e;--line:#e4dfd2;--good:#2e6e4e;--bad:#a03a2a;--accent:#3d5a80}
@media (prefers-color-scheme: dark){:root{--bg:#171614;--card:#201e1b;--ink:#ece7dc;--dim:#9a938a;--line:#37332c;--good:#7fc8a0;--bad:#e08d7d;--accent:#8fb3d9}}
*{box-sizing:border-box}
body{margin:2rem auto 0;max-width:64rem;padding:0 1rem 2rem;background:var(--bg);color:var(--ink);font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
h1{margin:0 0 .2rem}h2{margin:1.8rem 0 .6rem;font-size:1.1rem}
.sub{color:var(--dim);margin:0 0 1rem}
.pill{display:inline-block;border:1px solid var(--line);border-radius:999px;padding:0 .55rem;margin:0 .2rem .2rem 0;font-size:.8rem;color:var(--dim)}
.cards{display:flex;flex-wrap:wrap;gap:.8rem}
.card{background:var(--card);border:1px solid var(--line);border-radius:.6rem;padding:.8rem 1rem;min-width:11rem;flex:1}
.card b{display:block;font-size:1.4rem}.card span{color:var(--dim)}
table{border-collapse:collapse;width:100%;background:var(--card)}
th,td{border:1px solid var(--line);padding:.35rem .55rem;text-align:left;vertical-align:top}
th{color:var(--dim);font-weight:600}
code,pre,textarea{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
pre.report{background:var(--card);border:1px solid var(--line);border-radius:.6rem;padding:.8rem;overflow-x:auto}
textarea{width:100%;min-height:12rem;background:var(--card);color:var(--ink);border:1px solid var(--line);border-radius:.4rem;padding:.5rem}
select{background:var(--card);color:var(--ink);border:1px solid var(--line);padding:.3rem}
button{background:var(--accent);color:var(--bg);border:0;border-radius:.4rem;padding:.45rem .9rem;font-weight:600;cursor:pointer}
.good{color:var(--good)}.bad{color:var(--bad)}.dim{color:var(--dim)}
footer{margin-top:2.5rem;color:var(--dim);font-size:.85rem}
)css";

constexpr const char* DASH = "\xe2\x80\x94";
constexpr const char* ELLIPSIS = "\xe2\x80\xa6";
constexpr const char* DOT = " \xc2\xb7 ";

// A member as text for the page: strings as they are, absent or null as
// empty, anything else as its JSON text.
std::string text(const Json& object, const char* name) {
  if (!object.is_object()) {
    return {};
  }
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    return {};
  }
  if (it->is_string()) {
    return it->get<std::string>();
  }
  return dumps(*it);
}

std::string or_dash(const std::string& s) {
  return s.empty() ? DASH : s;
}

// The first n characters (not bytes) of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < s.size() && count < n) {
    ++i;
    // Continuation bytes (10xxxxxx) stay with their lead byte, so a cut never splits a character.
    // For the bytes C3 A9 31 and n = 1 the loop stops at i = 2 and keeps C3 A9.
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
      ++i;
    }
    ++count;
  }
  return s.substr(0, i);
}

// The content of a tool result, or fallback when the call failed. A result without isError counts
// as failed, so content is used only when the tool said plainly that it succeeded.
Json content_or(const Json& result, Json fallback) {
  if (result.is_object() && !result.value("isError", true) && result.contains("content")) {
    return result["content"];
  }
  return fallback;
}

}  // namespace

bool is_local_host(std::string_view host_header, const std::vector<std::string>& extra_names) {
  return platform::url::is_local_authority(host_header, extra_names);
}

// Both headers state the same rule: X-Frame-Options is for browsers that do not know
// frame-ancestors.
void add_page_headers(platform::http::ServerResponse& response) {
  response.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  response.headers.emplace_back("X-Frame-Options", "DENY");
}

namespace {

struct PageData {
  Json status;
  Json relations;
  Json records;
  std::string member;
};

// Each fallback has the shape its section expects, an object for the status and arrays for the two
// lists, so the sections can call size(), empty() and loop even after a failed call.
PageData read_tools(const mcp::EdgeMCPServer& tools) {
  PageData d;
  d.status = content_or(tools.call("edge_status"), Json::object());
  d.relations = content_or(tools.call("edge_relations"), Json::array());
  d.records = content_or(tools.call("edge_records"), Json::array());
  d.member = text(d.status, "member_id");
  return d;
}

void head(std::string& h, const PageData& d) {
  h += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  h += "<title>ZELedgeX " + std::string(DASH) + " " + html_escape(d.member) + "</title>";
  h += "<style>" + std::string(STYLE) + "</style></head><body>\n";
}

void heading(std::string& h, const PageData& d, const PageState& state) {
  h += "<h1>ZELedgeX</h1>\n<p class=\"sub\">" + html_escape(d.member) +
       " \xc2\xb7 read-only view through the edge's own MCP surface " + DASH +
       " figures and documents are withheld here exactly as they are for any AI host.";
  if (state.device_public_hex) {
    h += " <span class=\"pill\">device " + html_escape(first_chars(*state.device_public_hex, 16)) + ELLIPSIS +
         " (public half)</span>";
  }
  h += "</p>\n";
}

void cards(std::string& h, const PageData& d) {
  const Json& status = d.status;
  std::vector<std::string> periods;
  // contains() is false for a status that is not an object, and it has to come first: indexing a
  // const Json with an absent key is undefined.
  if (status.contains("sealed_periods") && status["sealed_periods"].is_array()) {
    for (const auto& p : status["sealed_periods"]) {
      periods.push_back(p.is_string() ? p.get<std::string>() : dumps(p));
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < periods.size(); ++i) {
    joined += (i ? ", " : "") + periods[i];
  }
  // Anything short of an explicit true shows as broken, including a failed edge_status call, whose
  // fallback is an empty object. value() throws on a non-object, hence the test before it.
  const bool verifies = status.is_object() && status.value("verifies", false);
  h += "<div class=\"cards\">";
  h += "<div class=\"card\"><b>" + html_escape(text(status, "book_height")) +
       "</b><span>records in the book</span></div>";
  h += "<div class=\"card\"><b>" + std::to_string(d.relations.size()) + "</b><span>relations</span></div>";
  h += "<div class=\"card\"><b>" + std::to_string(periods.size()) + "</b><span>sealed periods" + DOT +
       html_escape(periods.empty() ? DASH : joined) + "</span></div>";
  // Each branch closes the class attribute and the opening tag itself, so that colour and wording
  // cannot get out of step.
  h += std::string("<div class=\"card\"><b class=\"") + (verifies ? "good\">chain verifies" : "bad\">CHAIN BROKEN") +
       "</b><span>re-derived, not trusted</span></div>";
  h += "</div>\n";
}

void relations_table(std::string& h, const PageData& d) {
  h += "<h2>Relations</h2>\n<table><thead><tr><th>relation</th><th>counterparty</th><th>role</th><th>contract</th></tr>"
       "</thead><tbody>";
  if (d.relations.empty()) {
    h += "<tr><td colspan=\"4\" class=\"dim\">no relations yet</td></tr>";
  }
  for (const auto& r : d.relations) {
    // The ref is cut before it is escaped. The other way round, the cut could fall inside an
    // entity such as &amp; and leave half of it in the page.
    h += "<tr><td><code>" + html_escape(first_chars(text(r, "relation_ref"), 16)) + ELLIPSIS + "</code></td><td>" +
         html_escape(or_dash(text(r, "counterparty"))) + "</td><td>" + html_escape(or_dash(text(r, "role"))) +
         "</td><td>" + html_escape(or_dash(text(r, "contract_no"))) + "</td></tr>";
  }
  h += "</tbody></table>\n";
}

void records_table(std::string& h, const PageData& d) {
  h += "<h2>Records <span class=\"pill\">withheld fields are named, never silently dropped</span></h2>\n";
  h += "<table><thead><tr><th>kind</th><th>originator no</th><th>date</th><th>lines</th><th>withheld</th></tr>"
       "</thead><tbody>";
  if (d.records.empty()) {
    h += "<tr><td colspan=\"5\" class=\"dim\">the book is empty</td></tr>";
  }
  for (const auto& r : d.records) {
    h += "<tr><td>" + html_escape(text(r, "doc_kind")) + "</td><td>" + html_escape(text(r, "originator_doc_no")) +
         "</td><td>" + html_escape(text(r, "doc_date")) + "</td><td>" + html_escape(text(r, "line_count")) +
         "</td><td>";
    // A record without a withheld array gets an empty cell; an element that is not a string is
    // shown as its JSON text.
    if (r.is_object() && r.contains("withheld") && r["withheld"].is_array()) {
      for (const auto& w : r["withheld"]) {
        h += "<span class=\"pill\">" + html_escape(w.is_string() ? w.get<std::string>() : dumps(w)) + "</span>";
      }
    }
    h += "</td></tr>";
  }
  h += "</tbody></table>\n";
}

void review_form(std::string& h, const PageData& d, const PageState& state) {
  h += "<h2>Review " + std::string(DASH) + " settle it yourselves (L0)</h2>\n";
  if (state.demo_records) {
    h += "<p class=\"dim\">demo mode: the counterparty's records are pre-filled below " + std::string(DASH) +
         " in real use the other party hands them over.</p>\n";
  }
  h += "<form method=\"post\" action=\"/review\"><p><select name=\"relation_ref\">";
  for (const auto& r : d.relations) {
    const std::string ref = text(r, "relation_ref");
    const std::string contract = text(r, "contract_no");
    const std::string label = (contract.empty() ? first_chars(ref, 16) : contract) + DOT +
                              (text(r, "counterparty").empty() ? "?" : text(r, "counterparty"));
    // The option's value carries the whole ref, because review() passes it to edge_review as it
    // was posted. Only the label is shortened, and only when the relation has no contract number.
    h += "<option value=\"" + html_escape(ref) + "\">" + html_escape(label) + "</option>";
  }
  h += "</select></p><p><textarea name=\"counterparty_records\" placeholder=\"paste the counterparty's records (JSON "
       "array)\">";
  if (state.demo_records) {
    DumpOptions options;
    options.indent = 1;
    // Escaping keeps a "</textarea>" inside a record from ending the field. The browser decodes
    // the entities again, so the form posts the original JSON.
    h += html_escape(dumps(*state.demo_records, options));
  }
  h += "</textarea></p><p><button type=\"submit\">compare the two books</button></p></form>\n";
}

// Draws nothing for a plain GET, where neither field is set. An error takes precedence over a
// result.
void review_outcome(std::string& h, const PageState& state) {
  if (state.review_error) {
    h += "<p class=\"bad\">" + html_escape(*state.review_error) + "</p>\n";
  } else if (state.review) {
    const Json& review = *state.review;
    // Agreement is announced only for an explicit true; a result without the field falls to the
    // other branch.
    if (review.is_object() && review.value("agreed", false)) {
      h += "<p class=\"good\"><b>the whole relation AGREES</b></p>\n";
    } else {
      std::size_t n = review.is_object() && review.contains("disagreements") ? review["disagreements"].size() : 0;
      h += "<p class=\"bad\"><b>" + std::to_string(n) + " disagreement(s)</b></p>\n";
    }
    h += "<pre class=\"report\">" + html_escape(text(review, "text")) + "</pre>\n";
  }
}

void footer(std::string& h) {
  h += "<footer>ZELedgeX" + std::string(DOT) + "documents never leave" + DOT + "volume never leaves" + DOT +
       "only agreement does</footer>\n</body></html>\n";
}

}  // namespace

// The tools are read once, before any output, so all sections show the same data. The order of the
// calls is the order on the page: head() opens the document and footer() closes it.
std::string render_page(const mcp::EdgeMCPServer& tools, const PageState& state) {
  const PageData d = read_tools(tools);
  std::string h;
  // Only an estimate to save reallocations, and a longer page still grows the string: 100 records
  // reserve 8192 + 25600 = 33792 bytes.
  h.reserve(8192 + d.records.size() * 256);
  head(h, d);
  heading(h, d, state);
  cards(h, d);
  relations_table(h, d);
  records_table(h, d);
  review_form(h, d, state);
  review_outcome(h, state);
  footer(h);
  return h;
}

PageHandler::PageHandler(const mcp::EdgeMCPServer& tools, std::shared_ptr<const Json> demo_records,
                         std::optional<std::string> device_public_hex, std::vector<std::string> extra_hosts)
    : tools_(tools),
      demo_records_(std::move(demo_records)),
      device_public_hex_(std::move(device_public_hex)),
      extra_hosts_(std::move(extra_hosts)) {}

// The status is 200 even when state carries a review error, since the error is shown as part of
// the normal page.
platform::http::ServerResponse PageHandler::page(const PageState& state) const {
  platform::http::ServerResponse out;
  out.status = 200;
  out.content_type = "text/html; charset=utf-8";
  out.body = render_page(tools_, state);
  add_page_headers(out);
  return out;
}

namespace {

// For short fixed answers. The body is sent as it stands, so a caller must escape what it puts in;
// the framing headers are added here so that refusals carry them too.
platform::http::ServerResponse html(int status, std::string body) {
  platform::http::ServerResponse out;
  out.status = status;
  out.content_type = "text/html; charset=utf-8";
  out.body = std::move(body);
  add_page_headers(out);
  return out;
}

}  // namespace

platform::http::ServerResponse PageHandler::handle(const platform::http::ServerRequest& request) const {
  // A browser that was sent here under a foreign name (DNS rebinding) is
  // told nothing.
  std::optional<std::string> host = request.header("Host");
  // A request with no Host header is refused as well. The test precedes the look at method and
  // path, so it covers GET, POST and unknown paths alike.
  if (!host || !is_local_host(*host, extra_hosts_)) {
    return html(403, "<h1>403</h1><p>this page answers only to its local address</p>\n");
  }
  PageState state;
  // Borrowed from the handler's shared pointer, which outlives this request's state; null when
  // there are no demo records.
  state.demo_records = demo_records_.get();
  state.device_public_hex = device_public_hex_;
  if (request.method == "GET" && (request.path == "/" || request.path == "/index.html")) {
    return page(state);
  }
  if (request.method != "POST" || request.path != "/review") {
    return html(404, "<h1>404</h1>\n");
  }
  // Another site's page must not make a browser post here.
  std::optional<std::string> origin = request.header("Origin");
  // An absent Origin is passed as nullopt, distinct from an empty one. The view points into
  // origin, which stays alive for the call.
  if (!platform::url::post_allowed(host, origin ? std::optional<std::string_view>(*origin) : std::nullopt,
                                   extra_hosts_)) {
    return html(403, CROSS_ORIGIN_PAGE);
  }
  return review(request, state);
}

// Reads the form, runs edge_review and puts either an error or the outcome into state; each way
// out renders the full page again.
platform::http::ServerResponse PageHandler::review(const platform::http::ServerRequest& request,
                                                   PageState& state) const {
  std::string relation_ref;
  std::string records_text;
  bool have_ref = false;
  bool have_records = false;
  for (const auto& [key, value] : decode_form(request.body)) {
    // The first value of a repeated field wins: relation_ref=a&relation_ref=b gives a. The flags
    // are needed because an empty first value counts too.
    if (key == "relation_ref" && !have_ref) {
      relation_ref = value;
      have_ref = true;
    } else if (key == "counterparty_records" && !have_records) {
      records_text = value;
      have_records = true;
    }
  }
  Json counterparty = Json::array();
  // Blank text is not a JSON error: the review then runs against an empty array, as for a
  // counterparty that has no records.
  if (records_text.find_first_not_of(" \t\r\n") != std::string::npos) {
    try {
      counterparty = parse_json(records_text);
    } catch (const Error& e) {
      state.review_error = std::string(NOT_JSON_PREFIX) + e.what();
      return page(state);
    }
  }
  Json arguments = Json::object();
  // The ref and the parsed records go on unchecked, even when the pasted JSON is not an array;
  // judging them is left to the tool.
  arguments["relation_ref"] = relation_ref;
  arguments["counterparty_records"] = std::move(counterparty);
  Json result = tools_.call("edge_review", arguments);
  // Declared outside the branch because state.review points at it, and it must live until page()
  // has rendered.
  Json outcome;
  // As in content_or, a missing isError counts as a failure.
  if (result.value("isError", true)) {
    const Json& content = result["content"];
    state.review_error = content.is_string() ? content.get<std::string>() : dumps(content);
  } else {
    outcome = result["content"];
    state.review = &outcome;
  }
  return page(state);
}

PageServer::PageServer(std::shared_ptr<PageHandler> handler, std::ostream& log) : handler_(std::move(handler)) {
  platform::http::ServerOptions options;
  options.max_request_bytes = MAX_REVIEW_BODY;
  auto log_mutex = std::make_shared<std::mutex>();
  // The stream is captured by reference and must outlive the server. The mutex is shared, so
  // copies of this callback still lock the same one, and lines from concurrent requests do not
  // mix.
  options.logger = [&log, log_mutex](const platform::http::ServerRequest& req,
                                     const platform::http::ServerResponse& res) {
    std::string line = "ui: " + req.remote_addr + " \"" + req.method + " " + req.path + " " + req.version + "\" " +
                       std::to_string(res.status) + " " + std::to_string(res.body.size()) + "\n";
    // The line is built before the lock is taken, so the lock is held only for the write and
    // flush.
    std::lock_guard<std::mutex> lock(*log_mutex);
    log << line << std::flush;
  };
  // What the server answers by itself (an oversized body, an unknown
  // method) is a short page too, never a text from inside.
  options.refusal = [](int status) {
    if (status == 413) {
      return html(413, TOO_LARGE_PAGE);
    }
    return html(status, "<h1>" + std::to_string(status) + "</h1>\n");
  };
  server_ = std::make_unique<platform::http::Server>(options);
  auto h = handler_;
  // The pattern matches all paths, so handle() decides on 404 itself and its Host check runs
  // first. Capturing the shared pointer rather than this keeps the handler alive as long as the
  // routes are.
  for (const char* method : {"GET", "POST"}) {
    server_->route(method, ".*", [h](const platform::http::ServerRequest& r) { return h->handle(r); });
  }
}

// Stops the server even if stop() was called before, as ui_command does, or if start() failed, so
// stopping has to be harmless in both cases.
PageServer::~PageServer() {
  stop();
}

int PageServer::start(const std::string& host, int port) {
  return server_->start(host, port);
}

void PageServer::stop() {
  server_->stop();
}

int PageServer::port() const {
  return server_->port();
}

}  // namespace ui
}  // namespace zeledge
