/*
 * Turns one HTTP request into one Studio page or action result. A request is first admitted, by a
 * session cookie or by a local Host name, then goes to the company bridge or to the GET or POST
 * dispatch, which tests paths in order against the options that are switched on. Page markup comes
 * from the renderers and leaves through shared helpers that add the build stamp and the security
 * headers. serve() fills the shared state before it starts the listener, and the request methods
 * read that state without changing it. An exception that no action handles ends in handle(), which
 * logs it and answers 500.
 */
#include "kavzeledge/studio_server.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kavzeledge/build_info.h"
#include "kavzeledge/edge_process.h"
#include "kavzeledge/hackathon.h"
#include "kavzeledge/studio_core.h"
#include "kavzeledge/studio_pages.h"
#include "platform/crypto.h"
#include "platform/package_data.h"
#include "platform/url.h"
#include "platform/web.h"
#include "zeledge/error_report.h"
#include "zeledge/json.h"

namespace kavzeledge {

using platform::http::ServerRequest;
using platform::http::ServerResponse;
using zeledge::Json;

namespace {

constexpr const char* PACKAGE = "kavzeledge";

// substr clamps its count, so a text shorter than the prefix compares unequal instead of being
// read past its end.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and pass
// the test against 0x80.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Returns a view into the caller's text, so the result is valid only as long as that text is.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// A missing parameter and an empty one look the same to the caller: both give "".
std::string first_query(const ServerRequest& request, std::string_view name) {
  return request.query_value(name).value_or("");
}

std::string form_text(const FormFields& form, const char* key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

// Cuts the target as it was sent, apart from request.path. With no '?' find gives npos and substr
// keeps the whole target.
std::string raw_path(const ServerRequest& request) {
  return request.target.substr(0, request.target.find('?'));
}

// The question mark itself is dropped. "/edge/d4?a=1" gives "a=1", and a target without a query
// gives "".
std::string raw_query(const ServerRequest& request) {
  std::size_t q = request.target.find('?');
  return q == std::string::npos ? std::string() : request.target.substr(q + 1);
}

// Upper-case hex digits are refused, so a key has just one accepted spelling.
bool is_lower_hex_key(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Every event key the query names is an event key (64 lower-case hex);
// the edge handler then applies its own strict reading (exactly one).
bool d4_keys_are_event_keys(std::string_view query) {
  std::size_t start = 0;
  // With <= an empty field after a trailing '&' is still visited, and the loop still ends. For the
  // 17 characters "a=1&event_key=xyz" the fields start at 0 and 4; the second ends at 17, start
  // becomes 18 and the loop stops.
  while (start <= query.size()) {
    std::size_t end = std::min(query.find('&', start), query.size());
    std::string_view field = query.substr(start, end - start);
    std::size_t eq = field.find('=');
    if (eq != std::string_view::npos) {
      auto name = platform::web::url_decode_strict(field.substr(0, eq));
      auto value = platform::web::url_decode_strict(field.substr(eq + 1));
      // Names are compared after decoding, so "event%5Fkey" is checked too. An empty value or one
      // that does not decode passes here and is left to the edge handler.
      if (name && *name == "event_key" && value && !value->empty() && !is_lower_hex_key(*value)) {
        return false;
      }
    }
    start = end + 1;
  }
  return true;
}

// Appends without looking for headers of the same name, so a response passed in must not carry
// these three already.
ServerResponse standard_headers(ServerResponse response) {
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("Referrer-Policy", "same-origin");
  response.headers.emplace_back("Content-Security-Policy", studio_csp());
  return response;
}

// An HTML answer is rebuilt by framed_html with the stamp and the standard headers, and
// answer.headers is not carried over. Other content keeps the type and headers the edge gave it
// and gets none of the standard ones.
ServerResponse from_edge(EdgeAnswer answer) {
  if (answer.html) {
    return framed_html(answer.status, answer.body);
  }
  ServerResponse response{answer.status, std::move(answer.body), answer.content_type, {}};
  for (auto& header : answer.headers) {
    response.headers.push_back(std::move(header));
  }
  return response;
}

ServerResponse answer_page(int status, const Json& answer) {
  return framed_html(status, render_answer(answer));
}

// With 303 the browser fetches "/" by GET, so reloading the page it lands on does not send the
// form again.
ServerResponse redirect_home() {
  ServerResponse response{303, "", "text/html; charset=utf-8", {}};
  response.headers.emplace_back("Location", "/");
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("Referrer-Policy", "same-origin");
  return response;
}

// The access log line of one answered request (common log format).
void log_access(const ServerRequest& request, const ServerResponse& response) {
  char when[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm instead of a shared buffer, so server threads can log at the same
  // time. UTC is what makes the fixed "+0000" below true.
  gmtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0000", &tm);
  // The target is written with its query. serve() therefore matters here: it installs this logger
  // only when no session token is in use.
  std::string line = (request.remote_addr.empty() ? std::string("-") : request.remote_addr) + " - - [" + when + "] \"" +
                     request.method + " " + request.target + " " + request.version + "\" " +
                     std::to_string(response.status) + " " + std::to_string(response.body.size()) + "\n";
  // The line is built first and written in one call, so lines from parallel requests do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The one diagnostic of a request whose handler failed: the path without
// its query, and the error's kind and text (never shown to the peer).
void log_failure(const ServerRequest& request, const std::exception_ptr& error) {
  auto report = zeledge::error_report(error);
  std::string line =
      "studio: " + request.method + " " + request.path + " failed: " + report.kind + ": " + report.text + "\n";
  // Line breaks inside the path or the error text become spaces, so one failure stays one log
  // line. The address comparison spares the final newline.
  for (char& c : line) {
    if ((c == '\r' || c == '\n') && &c != &line.back()) {
      c = ' ';
    }
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Nothing is escaped here: href, label and style must already be valid HTML, as in the label
// "Studio setup &amp; updates". An empty style leaves the attribute out.
std::string nav_link(const char* href, const char* label, const char* style) {
  return std::string("<a href=\"") + href + "\"" + (style[0] != '\0' ? std::string(" style=\"") + style + "\"" : "") +
         ">" + label + "</a>";
}

// The markup right after the first "<body ...>" tag, else at the start.
std::string insert_after_body_tag(const std::string& markup, const std::string& insert) {
  // The tag is taken to end at the first '>' after "<body", so its attribute values must not
  // contain that character.
  std::size_t body = markup.find("<body");
  if (body != std::string::npos) {
    std::size_t close = markup.find('>', body);
    if (close != std::string::npos) {
      return markup.substr(0, close + 1) + "\n" + insert + markup.substr(close + 1);
    }
  }
  return insert + markup;
}

const char* const DISPUTE_PATHS[] = {"/hackathon/dispute", "/hackathon/hand-in", "/hackathon/refuse",
                                     "/hackathon/decision"};

// Comparing a string_view with a const char* compares the characters, not the addresses, so find
// works on this array.
bool is_dispute_path(std::string_view path) {
  return std::find(std::begin(DISPUTE_PATHS), std::end(DISPUTE_PATHS), path) != std::end(DISPUTE_PATHS);
}

// A string comes back without quotes, another type as JSON text. A missing key or a value that is
// not an object gives "".
std::string json_text(const Json& value, const char* key) {
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end()) {
      return it->is_string() ? it->get<std::string>() : zeledge::dumps(*it);
    }
  }
  return "";
}

// One hackathon action; a refusal throws HackathonError with its code.
std::string hackathon_action(HackathonClient& client, const std::string& path, const FormFields& form) {
  if (path == "/hackathon/activate") {
    client.activate(form_text(form, "code"), form_text(form, "device_name"));
    return "This edge is activated.";
  }
  if (path == "/hackathon/create") {
    Json result =
        client.create_offer(form_text(form, "description"), form_text(form, "amount"), form_text(form, "currency"));
    return "Deal created. Give join code " + json_text(result, "join_code") + " to the second laptop.";
  }
  if (path == "/hackathon/join") {
    client.join_offer(form_text(form, "join_code"));
    return "Joined. Both laptops must now confirm the exact deal.";
  }
  if (path == "/hackathon/confirm") {
    // The owner confirms the proposal the screen showed, named by its digest.
    client.confirm(form_text(form, "deal_id"), form_text(form, "proposal_sha256"));
    return "Your signature is recorded. Refresh until the second signature and rail receipt arrive.";
  }
  if (is_dispute_path(path)) {
    // No dispute desk can be formed on this edge.
    throw HackathonError(shell_texts::CHAMBER_NOT_CONFIGURED);
  }
  throw HackathonError(shell_texts::HACKATHON_UNKNOWN_ACTION);
}

// Reads a count two levels down: {"reconcile":{"matched":3}} with "reconcile" and "matched" gives
// "3". A missing part, a missing key or null gives "0", so the message stays readable when a step
// reported nothing.
std::string count_text(const Json& result, const char* part, const char* key) {
  if (result.is_object()) {
    auto p = result.find(part);
    if (p != result.end() && p->is_object()) {
      auto it = p->find(key);
      if (it != p->end() && !it->is_null()) {
        return it->is_string() ? it->get<std::string>() : zeledge::dumps(*it);
      }
    }
  }
  return "0";
}

// The one-level form of count_text, with the same "0" for a missing or null entry.
std::string top_count(const Json& result, const char* key) {
  if (result.is_object()) {
    auto it = result.find(key);
    if (it != result.end() && !it->is_null()) {
      return it->is_string() ? it->get<std::string>() : zeledge::dumps(*it);
    }
  }
  return "0";
}

}  // namespace

// ---- mechanics ---------------------------------------------------------------

std::string session_cookie_name(std::string_view token) {
  // Browsers share cookies between ports of one host, so the start of the token in the name keeps
  // Studios with different tokens from overwriting each other's cookie. A shorter token is used
  // whole.
  return SESSION_COOKIE_PREFIX + std::string(token.substr(0, SESSION_COOKIE_TOKEN_CHARS));
}

// HttpOnly hides the token from page scripts, and SameSite=Lax keeps the cookie off cross-site
// posts. Without an expiry the browser drops it when its session ends. The token is written as it
// stands, so it must not contain a semicolon.
std::string session_set_cookie(std::string_view token) {
  return session_cookie_name(token) + "=" + std::string(token) + "; HttpOnly; SameSite=Lax; Path=/";
}

// The first pair with the wanted name wins, and one pair of enclosing quotes is removed: for the
// name s, the header a=1; s="x" gives x. An absent header or name gives "", which token_matches
// then refuses.
std::string cookie_value(std::optional<std::string_view> cookie_header, std::string_view name) {
  if (!cookie_header) {
    return "";
  }
  std::string_view rest = *cookie_header;
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    std::string_view pair = trim_ows(rest.substr(0, semi));
    // rest moves on before the pair is examined, so the continue for a pair without '=' cannot
    // loop on the same text.
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    if (trim_ows(pair.substr(0, eq)) == name) {
      std::string_view value = trim_ows(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return "";
}

bool token_matches(std::string_view presented, std::string_view token) {
  // Digests of both sides have one length, so the comparison takes the same
  // time wherever the values differ, their lengths included.
  bool ascii = is_ascii(presented) && is_ascii(token);
  auto a = platform::hmac_sha256("studio-session", presented);
  auto b = platform::hmac_sha256("studio-session", token);
  bool same = platform::constant_time_equal(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                                            std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  // The & operators join the three results without short-circuiting. The last one makes an empty
  // configured token match nothing, not even the "" that a missing cookie yields.
  return same & ascii & !token.empty();
}

// One name or value that is not valid UTF-8 refuses the whole form with nullopt rather than
// dropping that field. An empty form is still a valid result.
std::optional<FormFields> parse_form(std::string_view body) {
  FormFields form;
  for (auto& [name, value] : platform::web::decode_form(body)) {
    if (!zeledge::is_utf8(name) || !zeledge::is_utf8(value)) {
      return std::nullopt;
    }
    form.emplace(std::move(name), std::move(value));  // keeps the first value
  }
  return form;
}

std::string studio_csp() {
  // Inline styles stay; the one script is the promotion strip's, by hash;
  // course players are https frames and videos; the favicon probe is local.
  static const std::string csp = "default-src 'none'; style-src 'unsafe-inline'; script-src " +
                                 promo_script_csp_source() +
                                 "; img-src 'self'; media-src https:; frame-src https:; frame-ancestors 'none'; "
                                 "form-action 'self'; base-uri 'none'";
  // The policy is built once, on the first call, and C++ makes that initialisation thread-safe.
  // Later calls copy it, so the script hash is not computed per response.
  return csp;
}

// The markup must already be escaped; this step adds the build stamp and the headers but does not
// check the content.
ServerResponse framed_html(int status, std::string_view markup) {
  return standard_headers(ServerResponse{status, stamp(markup), "text/html; charset=utf-8", {}});
}

// Sends the text without a stamp but still as HTML, so it must not carry unescaped data. The
// callers here pass fixed texts.
ServerResponse framed_text(int status, std::string_view text) {
  return standard_headers(ServerResponse{status, std::string(text), "text/html; charset=utf-8", {}});
}

std::string partner_guide_page() {
  std::string guide = platform::read_package_data(PACKAGE, PARTNER_GUIDE_FILE);
  std::size_t main = guide.find("<main>");
  // Without the tag there is no place for the navigation, and the guide is returned unchanged.
  if (main == std::string::npos) {
    return guide;
  }
  std::string nav =
      "\n<nav aria-label=\"Studio\"><a href=\"/\">Back to Studio</a> · <a href=\"/evidence\">Rail evidence</a></nav>";
  // 6 is the length of "<main>", so the navigation becomes the first content inside that element.
  return guide.insert(main + 6, nav);
}

// ---- the server --------------------------------------------------------------

struct StudioServer::State {
  // The core from start-up. route() uses it when there is no setup or when the setup has no
  // current core.
  std::shared_ptr<StudioCore> core;
  StudioServeOptions options;
  // Stays null when no company option is given; the company paths then answer 404.
  std::shared_ptr<CompanyBridge> bridge;

  // Needs both the client and the screen function, so code behind this check may dereference the
  // one and call the other.
  bool hackathon_screen() const { return options.hackathon && options.hackathon_screen; }

  ServerResponse route(const ServerRequest& request) const;
  std::optional<ServerResponse> admit(const ServerRequest& request) const;
  ServerResponse get(const ServerRequest& request, StudioCore& core) const;
  ServerResponse post(const ServerRequest& request, StudioCore& core) const;
  ServerResponse setup_post(const std::string& path, const FormFields& form, StudioCore& core) const;
  ServerResponse hackathon_post(const std::string& path, const FormFields& form) const;
  ServerResponse evidence_refresh(StudioCore& core) const;
  std::string index(StudioCore& core) const;
};

// An empty result means the request may go on; a response is the final answer and route() sends it
// unchanged.
std::optional<ServerResponse> StudioServer::State::admit(const ServerRequest& request) const {
  if (!options.session_token) {
    // Without a token a page of another site could reach the server under a
    // name it controls (DNS rebinding): only this computer's names pass.
    if (!platform::url::is_local_authority(request.header("Host").value_or(""))) {
      return framed_text(403, shell_texts::NOT_LOCAL_HOST);
    }
    return std::nullopt;
  }
  const std::string& token = *options.session_token;
  // Trades the token in the address for a cookie. The redirect takes the token out of the visible
  // address, and no-referrer keeps it from being passed on. A wrong token falls through to the
  // cookie check, so a browser that already has the cookie is still admitted.
  if (request.method == "GET" && request.path == SESSION_PATH && token_matches(first_query(request, "token"), token)) {
    ServerResponse response{303, "", "text/html; charset=utf-8", {}};
    response.headers.emplace_back("Set-Cookie", session_set_cookie(token));
    response.headers.emplace_back("Location", "/");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
  }
  // The header text stays in this local because cookie_value reads it through a view.
  auto cookie = request.header("Cookie");
  if (token_matches(
          cookie_value(cookie ? std::optional<std::string_view>(*cookie) : std::nullopt, session_cookie_name(token)),
          token)) {
    return std::nullopt;
  }
  return framed_text(403, shell_texts::NO_SESSION);
}

ServerResponse StudioServer::State::route(const ServerRequest& request) const {
  if (auto refused = admit(request)) {
    return *refused;
  }
  // Company paths leave here for GET and POST alike, ahead of the origin check and form parsing in
  // post(). The test is a plain prefix on the target as sent, so "/mirvalx" matches as well.
  if (starts_with(raw_path(request), "/mirval")) {
    if (!bridge) {
      return framed_text(404, shell_texts::COMPANY_NOT_CONFIGURED);
    }
    return bridge->handle(request);
  }
  // A runtime switched by the setup serves from the next request on; this
  // request keeps the core it started with.
  std::shared_ptr<StudioCore> current = options.setup ? options.setup->current_core() : core;
  if (!current) {
    current = core;
  }
  if (request.method == "GET") {
    return get(request, *current);
  }
  // Whatever is not GET is treated as a post; serve() registers just these two methods.
  return post(request, *current);
}

// The navigation bars depend on the options, so they are added around the rendered page: setup
// first, then edge. With neither option the page goes out as rendered.
std::string StudioServer::State::index(StudioCore& current) const {
  std::string bars;
  if (options.setup) {
    const char* link = "color:#acf1c5";
    bars += "<nav aria-label=\"Studio setup\" style=\"padding:16px;background:#10201e\">" +
            nav_link("/setup", "Studio setup &amp; updates", link) + " · " +
            nav_link("/partner-guide", "Partner guide", link) + " · " + nav_link("/evidence", "Rail evidence", link);
    if (hackathon_screen()) {
      bars += " · " + nav_link("/hackathon", "Live hackathon handshake", link);
    }
    bars += "</nav>\n";
  }
  if (options.edge) {
    bars += "<nav aria-label=\"Local edge\" style=\"padding:16px\">" +
            nav_link("/edge", "Local edge · ERP imports", "") + "</nav>\n";
  }
  std::string page = render_index(current, bridge != nullptr);
  return bars.empty() ? page : insert_after_body_tag(page, bars);
}

// An option that is off makes its condition fail, and the request falls through to the index.
// "/edge" without an edge, or an unknown path, therefore shows the index with status 200, not 404.
ServerResponse StudioServer::State::get(const ServerRequest& request, StudioCore& current) const {
  const std::string& path = request.path;
  if (path == "/setup" && options.setup) {
    return framed_html(200, options.setup->page(""));
  }
  // An unfinished setup takes over just the start page; the other paths keep working.
  if (path == "/" && options.setup && !options.setup->setup_complete()) {
    return framed_html(200, options.setup->page(""));
  }
  if (path == "/home") {
    return framed_html(200, render_home(current));
  }
  if (path == "/accounting") {
    return framed_html(200, render_accounting(current, first_query(request, "txn_id")));
  }
  if (path == "/edge" && options.edge) {
    return from_edge(edge_page(*options.edge));
  }
  if (path == "/edge/d4" && options.edge) {
    std::string query = raw_query(request);
    // A malformed key is answered with 404 before the edge handler sees the query.
    if (!d4_keys_are_event_keys(query)) {
      return framed_text(404, D4_NOT_AVAILABLE);
    }
    return from_edge(edge_d4_get(*options.edge, query));
  }
  if (path == "/book") {
    return framed_html(200, render_book(current));
  }
  if (path == "/rail") {
    return framed_html(200, render_rail(current));
  }
  if (path == "/wallet") {
    return framed_html(200, render_wallet(current));
  }
  if (path == "/propagation") {
    return framed_html(200, render_propagation(current));
  }
  if (path == "/partner-guide") {
    return framed_html(200, partner_guide_page());
  }
  if (path == "/evidence" && options.evidence.page) {
    return framed_html(200, options.evidence.page(current, ""));
  }
  if (path == "/hackathon" && hackathon_screen()) {
    return framed_html(200, options.hackathon_screen(*options.hackathon, ""));
  }
  return framed_html(200, index(current));
}

// post() must have checked that options.setup is set, because it is dereferenced at once.
ServerResponse StudioServer::State::setup_post(const std::string& path, const FormFields& form,
                                               StudioCore& current) const {
  StudioSetup& setup = *options.setup;
  // The trial asks the current core a fixed question and does not pass through setup.post.
  if (path == "/setup/try") {
    return framed_html(200, setup.trial_page(current.ask("learn-guide", "learn: first-handshake")));
  }
  std::string message;
  try {
    // An invalid value or a system error is shown as a refusal on the setup page with status 400.
    // Other exceptions travel on to handle() and become a 500.
    message = setup.post(path, form);
  } catch (const zeledge::InvalidValueError&) {
    return framed_html(400, setup.page(shell_texts::SETUP_REFUSED));
  } catch (const std::system_error&) {
    return framed_html(400, setup.page(shell_texts::SETUP_REFUSED));
  }
  // Reached only after setup.post has accepted the step. The redirected request then picks its
  // core afresh in route().
  if (path == "/setup/finish") {
    return redirect_home();
  }
  return framed_html(200, setup.page(message));
}

ServerResponse StudioServer::State::hackathon_post(const std::string& path, const FormFields& form) const {
  if (!hackathon_screen()) {
    // Without the owner screen only the dispute paths have an answer: no
    // dispute desk can be formed.
    if (options.hackathon && is_dispute_path(path)) {
      return answer_page(400,
                         Json{{"why", std::string(shell_texts::ACTION_FAILED) + shell_texts::CHAMBER_NOT_CONFIGURED}});
    }
    return answer_page(404, Json{{"why", shell_texts::UNKNOWN_ACTION}});
  }
  HackathonClient& client = *options.hackathon;
  try {
    // The action runs before the screen is drawn, so the screen is rendered after its effects. A
    // refusal draws the same screen with the refusal code and status 400.
    std::string message = hackathon_action(client, path, form);
    return framed_html(200, options.hackathon_screen(client, message));
  } catch (const HackathonError& refusal) {
    return framed_html(400, options.hackathon_screen(client, shell_texts::ACTION_FAILED + refusal.code()));
  }
}

// post() calls this only when both evidence functions are set, since both are used here.
ServerResponse StudioServer::State::evidence_refresh(StudioCore& current) const {
  std::string message;
  std::optional<Json> result;
  try {
    result = options.evidence.refresh(current);
    // An empty result means there was nothing to refresh with; the page is shown with 404 and no
    // message.
    if (!result) {
      return framed_html(404, options.evidence.page(current, ""));
    }
    // Missing counts read as 0: the result {"sent":2} gives "Refreshed: matched 0, sent 2, held 0,
    // confirmed 0, waiting 0."
    message = "Refreshed: matched " + count_text(*result, "reconcile", "matched") + ", sent " +
              top_count(*result, "sent") + ", held " + top_count(*result, "held") + ", confirmed " +
              count_text(*result, "confirm", "confirmed") + ", waiting " + count_text(*result, "confirm", "waiting") +
              ".";
  } catch (...) {
    // The failure becomes the page's message with status 200, so it does not reach handle() and
    // log_failure writes no line for it.
    auto report = zeledge::error_report(std::current_exception());
    message = "Refresh failed: " + report.kind + ": " + report.text;
  }
  return framed_html(200, options.evidence.page(current, message));
}

ServerResponse StudioServer::State::post(const ServerRequest& request, StudioCore& current) const {
  // Both headers are kept in locals because the check receives views into them.
  auto host = request.header("Host");
  auto origin = request.header("Origin");
  // Runs before the body is parsed and before any action, so a refused post changes nothing.
  if (!platform::url::post_allowed(host ? std::optional<std::string_view>(*host) : std::nullopt,
                                   origin ? std::optional<std::string_view>(*origin) : std::nullopt)) {
    return answer_page(403, Json{{"refused", shell_texts::CROSS_ORIGIN_POST}});
  }
  // The server has read exactly Content-Length bytes (at most MAX_FORM_BYTES).
  auto parsed = parse_form(request.body);
  if (!parsed) {
    return framed_text(400, shell_texts::REQUEST_INVALID);
  }
  const FormFields& form = *parsed;
  const std::string& path = request.path;
  // As in get(), an option that is off makes the condition fail, but here the request ends in the
  // 404 at the bottom instead of a page.
  if (starts_with(path, "/setup/") && options.setup) {
    return setup_post(path, form, current);
  }
  if (path == "/edge/config" && options.edge) {
    return from_edge(edge_config_post(*options.edge, form));
  }
  if (path == "/edge/import" && options.edge) {
    return from_edge(edge_import_post(*options.edge, form));
  }
  if (path == "/evidence/refresh" && options.evidence.page && options.evidence.refresh) {
    return evidence_refresh(current);
  }
  if (starts_with(path, "/hackathon/") && options.hackathon) {
    return hackathon_post(path, form);
  }
  if (path == "/ask") {
    return answer_page(200, current.ask(form_text(form, "agent"), form_text(form, "question")));
  }
  if (path == "/model-test") {
    return answer_page(200, current.test_model());
  }
  if (path == "/model") {
    try {
      Json info =
          current.set_model(form_text(form, "base_url"), form_text(form, "model_id"), form_text(form, "api_key"));
      Json answer = Json{{"saved", true}};
      if (info.is_object()) {
        // The details are copied after "saved" is set, so a key of that name in info would replace
        // it. Info that is not an object adds nothing.
        for (auto it = info.begin(); it != info.end(); ++it) {
          answer[it.key()] = it.value();
        }
      }
      return answer_page(200, answer);
    } catch (const StudioError& refusal) {
      return answer_page(400, Json{{"saved", false}, {"why", refusal.code()}});
    }
  }
  return answer_page(404, Json{{"why", shell_texts::UNKNOWN_ACTION}});
}

// The registered handler holds a plain pointer to this object, so the listener is stopped while
// the members still exist.
StudioServer::~StudioServer() {
  stop();
}

// Relies on server_ being set, which serve() does before it hands the object out.
int StudioServer::port() const {
  return server_->port();
}

std::string StudioServer::base_url() const {
  return server_->base_url();
}

void StudioServer::stop() {
  // server_ is still null if serve() fails while creating the HTTP server, and the destructor
  // calls stop() in that case too.
  if (server_) {
    server_->stop();
  }
}

// The last catch for a request: the error's kind and text go to stderr, and the peer gets a fixed
// message.
ServerResponse StudioServer::handle(const ServerRequest& request) const {
  try {
    return state_->route(request);
  } catch (...) {
    log_failure(request, std::current_exception());
    return framed_text(500, shell_texts::INTERNAL_ERROR);
  }
}

std::unique_ptr<StudioServer> serve(std::shared_ptr<StudioCore> core, StudioServeOptions options) {
  if (!core) {
    throw std::invalid_argument("serve needs a Studio core");
  }
  // Company work is refused without a session token and also inside a container, before anything
  // is created.
  if (options.company && (!options.session_token || options.container)) {
    throw std::invalid_argument(shell_texts::COMPANY_NEEDS_SESSION);
  }
  auto state = std::make_shared<StudioServer::State>();
  state->core = std::move(core);
  state->options = std::move(options);
  // The factory runs once, here, and the one bridge then serves the company requests. An exception
  // from it stops the start before a port is opened.
  if (state->options.company) {
    state->bridge = state->options.company();
  }
  platform::http::ServerOptions server_options;
  server_options.threads = state->options.threads;
  server_options.max_request_bytes = MAX_FORM_BYTES;
  // Refusals by the HTTP layer go through framed_text, so they carry the same headers as the
  // Studio's own answers.
  server_options.refusal = [](int status) {
    return framed_text(status, status == 413   ? shell_texts::REQUEST_INVALID
                               : status == 501 ? "Not implemented."
                                               : "Bad request.");
  };
  // The access log includes the query, and the sign-in request carries the token there, so logging
  // stays off when a token is set.
  if (!state->options.session_token) {
    server_options.logger = log_access;
  }
  std::unique_ptr<StudioServer> server(new StudioServer());
  server->state_ = state;
  server->server_ = std::make_unique<platform::http::Server>(server_options);
  // The pointer stays valid when the unique_ptr is returned, because moving it does not move the
  // object.
  const StudioServer* self = server.get();
  for (const char* method : {"GET", "POST"}) {
    // The pattern takes in line breaks as well, which a dot would not match in this regex syntax.
    // Unknown paths thus reach handle() and its own answers.
    server->server_->route(method, "[\\s\\S]*", [self](const ServerRequest& request) { return self->handle(request); });
  }
  // Starting comes last, when state and routes are in place, because requests can arrive at once.
  // Inside a container the server listens on all interfaces so that a published port can reach it;
  // otherwise only on loopback.
  server->server_->start(state->options.container ? "0.0.0.0" : "127.0.0.1", state->options.port);
  return server;
}

}  // namespace kavzeledge
