// The Studio's HTTP shell: the loopback server, how a browser is admitted
// (the one-time desktop session link and its cookie), which POSTs are
// accepted (the cross-origin rule), the body rule, every route and the one
// framing step that every HTML answer and short text goes through. The
// pages are rendered elsewhere; this module only admits, routes and frames.
// The server holds no state besides the token and the references it was
// given; handlers run on the server's threads, in parallel, and take no lock
// of their own (the core, the setup and the edge client are thread-safe).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kavzeledge/edge_page.h"
#include "platform/http.h"
#include "zeledge/json.h"

namespace kavzeledge {

class StudioCore;
class EdgeProcess;
class HackathonClient;

inline constexpr int DEFAULT_STUDIO_PORT = 8378;
inline constexpr const char* SESSION_PATH = "/desktop-session";
inline constexpr const char* SESSION_COOKIE_PREFIX = "studio_";
inline constexpr std::size_t SESSION_COOKIE_TOKEN_CHARS = 12;
inline constexpr std::size_t MAX_FORM_BYTES = 65536;

// The fixed texts of the shell.
namespace shell_texts {
inline constexpr const char* NO_SESSION = "Open this Studio from the desktop application.";
inline constexpr const char* REQUEST_INVALID = "Request is too large or invalid.";
inline constexpr const char* NOT_LOCAL_HOST = "This Studio answers only under a name of this computer.";
inline constexpr const char* INTERNAL_ERROR = "The Studio could not answer this request.";
inline constexpr const char* COMPANY_NOT_CONFIGURED = "Company work is not configured on this edge.";
inline constexpr const char* COMPANY_NEEDS_SESSION = "MIRVAL requires a loopback desktop session";
inline constexpr const char* SETUP_REFUSED =
    "Could not save or connect. Check the entered details and try again. Existing settings are retained when "
    "validation fails.";
inline constexpr const char* CROSS_ORIGIN_POST = "cross-origin POST";
inline constexpr const char* UNKNOWN_ACTION = "unknown action";
inline constexpr const char* ACTION_FAILED = "Could not complete this action: ";
inline constexpr const char* CHAMBER_NOT_CONFIGURED = "CHAMBER_NOT_CONFIGURED";
inline constexpr const char* HACKATHON_UNKNOWN_ACTION = "UNKNOWN_ACTION";
}  // namespace shell_texts

// What the routes need from the guided desktop setup. The desktop host
// implements it; the command-line Studio has none. Every call may come from
// several request threads at once.
class StudioSetup {
 public:
  virtual ~StudioSetup() = default;
  // The Studio core of the current runtime. A request holds the pointer for
  // its whole life, so one that started before a runtime switch finishes on
  // the old core, and the next request gets the new one.
  virtual std::shared_ptr<StudioCore> current_core() = 0;
  // Whether the desktop preferences hold "setup_complete" true (an
  // unreadable file counts as not).
  virtual bool setup_complete() = 0;
  // The setup page with a message (empty: none).
  virtual std::string page(const std::string& message) = 0;
  // One setup action ("/setup/model", "/setup/finish", ...) with the decoded
  // form; returns the message to show. A refused form throws
  // zeledge::InvalidValueError (any subclass: the setup's own refusals, a
  // StudioError of set_model, a ConfigError of the new runtime), a file
  // failure std::system_error; the shell answers both with 400 and its own
  // general setup message. Anything else is an internal error.
  virtual std::string post(const std::string& route, const FormFields& form) = 0;
  // The first-task page for the learning guide's answer.
  virtual std::string trial_page(const zeledge::Json& answer) = 0;
};

// The company bridge's front: every request whose raw path starts with
// "/mirval" is handed to it whole, before the cross-origin rule (it applies
// its own origin and CSRF rules).
class CompanyBridge {
 public:
  virtual ~CompanyBridge() = default;
  virtual platform::http::ServerResponse handle(const platform::http::ServerRequest& request) = 0;
};

// The hackathon owner screen over the hackathon client (empty until that
// screen exists: "/hackathon" then falls through like the other unnamed
// paths, and POSTs answer as without a client, the dispute paths refused
// with CHAMBER_NOT_CONFIGURED).
using HackathonScreen = std::function<std::string(HackathonClient& client, const std::string& message)>;

// The rail evidence routes (empty until the evidence page exists: "/evidence"
// then falls through to the index and "/evidence/refresh" is an unknown
// action). page renders the evidence page for the core's rail evidence
// object (or for none) with a message; refresh returns nothing without a
// rail evidence object, else the refresh result (reconcile "matched",
// "sent", "held", confirm "confirmed" and "waiting"), and throws on failure.
struct EvidenceRoutes {
  std::function<std::string(StudioCore& core, const std::string& message)> page;
  std::function<std::optional<zeledge::Json>(StudioCore& core)> refresh;
};

struct StudioServeOptions {
  // 0 picks an ephemeral port (the desktop host does).
  int port = DEFAULT_STUDIO_PORT;
  // Binds 0.0.0.0 instead of 127.0.0.1; the container's port is published
  // only on a loopback port of the host.
  bool container = false;
  // None in command-line mode: every request with a loopback Host is then
  // admitted, and the access log goes to standard error.
  std::optional<std::string> session_token;
  std::shared_ptr<StudioSetup> setup;
  std::shared_ptr<EdgeProcess> edge;
  std::shared_ptr<HackathonClient> hackathon;
  HackathonScreen hackathon_screen;
  EvidenceRoutes evidence;
  // The company-boundary client, as the maker of its bridge: accepted only
  // with a session token outside container mode, and called at once (its
  // failures fail serve).
  std::function<std::shared_ptr<CompanyBridge>()> company;
  // Handler threads; a request beyond them waits for one.
  std::size_t threads = 64;
};

// The bound, serving Studio server. Stopping closes the listening socket and
// every connection and waits for the running handlers.
class StudioServer {
 public:
  StudioServer(const StudioServer&) = delete;
  StudioServer& operator=(const StudioServer&) = delete;
  ~StudioServer();

  int port() const;
  // "http://127.0.0.1:PORT".
  std::string base_url() const;
  void stop();

  // The request handler the server runs; public so that a program can
  // answer a request without a socket.
  platform::http::ServerResponse handle(const platform::http::ServerRequest& request) const;

  struct State;

 private:
  friend std::unique_ptr<StudioServer> serve(std::shared_ptr<StudioCore> core, StudioServeOptions options);
  StudioServer() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<platform::http::Server> server_;
};

// Builds the Studio's server over the core and binds it (127.0.0.1, or
// 0.0.0.0 in container mode). Throws std::invalid_argument with
// COMPANY_NEEDS_SESSION for a company client without a session token or in
// container mode, std::runtime_error when the port cannot be bound.
std::unique_ptr<StudioServer> serve(std::shared_ptr<StudioCore> core, StudioServeOptions options = {});

// ---- the mechanics, each usable on its own ---------------------------------

// The session cookie's name for a token: "studio_" and its first 12 characters.
std::string session_cookie_name(std::string_view token);
// The Set-Cookie value of the session: name=token; HttpOnly; SameSite=Lax; Path=/.
std::string session_set_cookie(std::string_view token);
// The value of cookie name in a Cookie header (its first occurrence);
// empty when the header is absent or unparsable or the cookie is missing.
std::string cookie_value(std::optional<std::string_view> cookie_header, std::string_view name);
// Whether a presented value is the session token, in time independent of
// where (and whether) they differ; a value that is not plain ASCII never
// matches.
bool token_matches(std::string_view presented, std::string_view token);

// A URL-encoded UTF-8 form: blank values kept, the first value of a key
// given several times. Nothing when a decoded name or value is not UTF-8.
std::optional<FormFields> parse_form(std::string_view body);

// The Content-Security-Policy of every Studio answer.
std::string studio_csp();

// The framing step: the build line inserted (HTML only), and the headers
// Content-Type, Cache-Control "no-store", Referrer-Policy "same-origin" and
// the CSP; the server adds Content-Length.
platform::http::ServerResponse framed_html(int status, std::string_view markup);
platform::http::ServerResponse framed_text(int status, std::string_view text);

// The partner guide as shipped, with its Studio navigation inserted right
// after its first "<main>" tag. Throws std::system_error when not shipped.
std::string partner_guide_page();
inline constexpr const char* PARTNER_GUIDE_FILE = "partner-guide.html";

}  // namespace kavzeledge
