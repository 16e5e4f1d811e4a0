// The local edge page: a company's own edge on its own screen, read through
// the MCP tool surface and nothing else, so the page can show nothing an MCP
// host could not see. GET renders; one POST runs the review on records the
// user pastes. No scripts, no external assets, no cookies; every value is
// HTML-escaped. Requests whose Host is not a loopback name (or the address
// the page was deliberately bound to) are refused, so a rebound DNS name
// cannot read the page; a POST whose Origin is another site is refused, and
// no answer may be framed by another page. Rendering is pure; the handler
// is thread-safe.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/web.h"
#include "zeledge/json.h"
#include "zeledge/mcp/server.h"

namespace zeledge {
namespace ui {

// Largest POST /review body accepted; a larger one answers 413 with
// TOO_LARGE_PAGE.
inline constexpr std::size_t MAX_REVIEW_BODY = 1048576;
inline constexpr const char* NOT_JSON_PREFIX = "that is not JSON: ";
inline constexpr const char* TOO_LARGE_PAGE =
    "<h1>413</h1><p>The pasted records are larger than this page accepts (1,048,576 bytes as sent by the form). "
    "Review them in smaller parts, one relation or one period at a time.</p>\n";
inline constexpr const char* CROSS_ORIGIN_PAGE = "<h1>403</h1><p>refused: cross-origin POST</p>\n";

struct PageState {
  const Json* demo_records = nullptr;  // an array pre-filled into the form
  const Json* review = nullptr;        // an edge_review result
  std::optional<std::string> review_error;
  std::optional<std::string> device_public_hex;
};

// The whole page. Reads the edge through tools only; no socket, no file.
std::string render_page(const mcp::EdgeMCPServer& tools, const PageState& state = {});

using platform::web::decode_form;
using platform::web::html_escape;
// A loopback name (127.0.0.0/8, localhost, [::1]) with or without a port,
// or one of extra_names with or without a port; never with a user part.
bool is_local_host(std::string_view host_header, const std::vector<std::string>& extra_names = {});

// Headers on every answer of the page: no other page may frame it.
void add_page_headers(platform::http::ServerResponse& response);

class PageHandler {
 public:
  // tools must outlive the handler. extra_hosts: further Host names to
  // accept, in the Host header and in a POST's Origin (the address the page
  // was bound to, when it is not loopback).
  PageHandler(const mcp::EdgeMCPServer& tools, std::shared_ptr<const Json> demo_records = nullptr,
              std::optional<std::string> device_public_hex = std::nullopt, std::vector<std::string> extra_hosts = {});
  platform::http::ServerResponse handle(const platform::http::ServerRequest& request) const;

 private:
  platform::http::ServerResponse page(const PageState& state) const;
  platform::http::ServerResponse review(const platform::http::ServerRequest& request, PageState& state) const;
  const mcp::EdgeMCPServer& tools_;
  std::shared_ptr<const Json> demo_records_;
  std::optional<std::string> device_public_hex_;
  std::vector<std::string> extra_hosts_;
};

// The page on the platform's HTTP server; each request is logged to log as
// "ui: " and its log line. Bodies up to MAX_REVIEW_BODY are read.
class PageServer {
 public:
  PageServer(std::shared_ptr<PageHandler> handler, std::ostream& log);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  // Returns the bound port. Throws std::runtime_error when it cannot bind.
  int start(const std::string& host, int port);
  void stop();
  int port() const;

 private:
  std::shared_ptr<PageHandler> handler_;
  std::unique_ptr<platform::http::Server> server_;
};

}  // namespace ui
}  // namespace zeledge
