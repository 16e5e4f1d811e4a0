// The company bridge: the Studio's local company page ("Company work") over
// the company-boundary client. It serves the page's three assets and passes
// the page's JSON calls to the client; only the client holds the upstream
// session, the browser gets public session data and a CSRF token that the
// bridge rotates. Every "/mirval" request of the Studio (raw target, before
// the Studio's own cross-origin rule) is handed to handle(). Requests are
// handled one at a time under the bridge's lock, a connect that waits for
// signing included; the Studio's other routes are not affected.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kavzeledge/mirval_client.h"
#include "platform/http.h"

namespace kavzeledge {

inline constexpr const char* COMPANY_CSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
// The text the page's script must hold: it calls the bridge under it.
inline constexpr const char* COMPANY_SCRIPT_PATH_TEXT = "/mirval/company/";
inline constexpr std::size_t COMPANY_MAX_BODY = 65536;

namespace bridge_codes {
inline constexpr const char* ASSETS_REQUIRED = "MIRVAL_COMPANY_ASSETS_REQUIRED";
inline constexpr const char* ASSETS_TOO_OLD = "MIRVAL_COMPANY_ASSETS_TOO_OLD";
inline constexpr const char* HOST = "MIRVAL_STUDIO_HOST";
inline constexpr const char* ORIGIN = "MIRVAL_STUDIO_ORIGIN";
inline constexpr const char* JSON = "MIRVAL_STUDIO_JSON";
inline constexpr const char* BODY = "MIRVAL_STUDIO_BODY";
inline constexpr const char* CSRF = "MIRVAL_STUDIO_CSRF";
inline constexpr const char* LOGOUT_REQUIRED = "MIRVAL_STUDIO_LOGOUT_REQUIRED";
inline constexpr const char* UNAVAILABLE = "MIRVAL_STUDIO_UNAVAILABLE";
}  // namespace bridge_codes

struct CompanyAssets {
  std::string html;
  std::string js;
  std::string css;
};

// company.html, company.js and company.css of the folder (by default the
// package data of the desktop, share/kavzeledge/). Throws MirvalClientError
// ASSETS_REQUIRED when one is unreadable, ASSETS_TOO_OLD when the script
// does not hold COMPANY_SCRIPT_PATH_TEXT.
CompanyAssets load_company_assets(const std::string& folder = {});

// 32 random bytes as unpadded URL-safe Base64.
std::string new_csrf_token();

class MirvalBridge {
 public:
  // Reads the assets at once (their failures stop the Studio from being
  // built).
  MirvalBridge(std::shared_ptr<MirvalClient> client, const std::string& asset_folder = {});
  MirvalBridge(const MirvalBridge&) = delete;
  MirvalBridge& operator=(const MirvalBridge&) = delete;

  // The Studio's own port, once bound: the one Host accepted is
  // "127.0.0.1:" and it. Before it is set every request is refused.
  void set_studio_port(int port) { port_.store(port); }

  // Answers one "/mirval" request. generation, when given, receives the
  // request's generation: hand it to answer_lost when the answer could not
  // be delivered.
  platform::http::ServerResponse handle(const platform::http::ServerRequest& request,
                                        std::string* generation = nullptr);

  // The answer of the request of that generation never reached the
  // browser: unless another request rotated the CSRF token since, the
  // client is disconnected, the connect-cancellation token forgotten and a
  // new CSRF token drawn. A session whose answer was lost is not kept.
  void answer_lost(const std::string& generation);

  MirvalClient& client() { return *client_; }

 private:
  zeledge::Json route(const platform::http::ServerRequest& request, const std::string& path,
                      const std::optional<zeledge::Json>& body);
  void reset_locked();

  std::shared_ptr<MirvalClient> client_;
  CompanyAssets assets_;
  std::atomic<int> port_{0};
  std::recursive_mutex mutex_;
  std::string csrf_;
  std::optional<std::string> cancel_token_;
};

}  // namespace kavzeledge
