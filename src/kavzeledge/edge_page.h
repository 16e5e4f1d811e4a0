// The local edge page: pure renderers over a worker status object, plus
// thin route handlers over the edge client that the Studio's HTTP shell
// serves. Thread-safe as the client is.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavzeledge/edge_process.h"
#include "platform/web.h"

namespace kavzeledge {

using platform::web::html_escape;

// The whole local edge page for a status object (the worker's, or the
// fallback status) and an optional message. Every value is escaped.
std::string render_edge_page(const zeledge::Json& status, const std::string& message = "");

// One answer of a local edge route. Html answers go through the Studio's
// framing (build line, standard headers); the server adds Content-Length.
struct EdgeAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  bool html = true;
};

// A decoded HTML form: for a key given several times, its first value.
using FormFields = std::map<std::string, std::string>;

inline constexpr const char* PROFILE_SAVED = "Profile saved.";
inline constexpr const char* CONFIGURATION_REFUSED = "Configuration refused. Existing identity is retained.";
inline constexpr const char* IMPORT_REFUSED = "Import refused. Check source, identity and document fields.";
inline constexpr const char* D4_NOT_AVAILABLE = "Verified D4 copy is not available for this event.";
inline constexpr std::size_t MAX_EVENT_KEY_CHARS = 512;

// GET "/edge".
EdgeAnswer edge_page(EdgeProcess& edge);
// POST "/edge/config": the profile form becomes a "configure".
EdgeAnswer edge_config_post(EdgeProcess& edge, const FormFields& form);
// POST "/edge/import": the form's "document" is the import request.
EdgeAnswer edge_import_post(EdgeProcess& edge, const FormFields& form);
// GET "/edge/d4" with the raw query text (without "?"): the verified D4
// package of one event as a JSON download.
EdgeAnswer edge_d4_get(EdgeProcess& edge, std::string_view raw_query);

}  // namespace kavzeledge
