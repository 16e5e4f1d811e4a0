#include "zeledge/serve.h"

#include <cstdlib>
#include <optional>
#include <ostream>

#include "platform/process.h"
#include "platform/signals.h"
#include "platform/url.h"
#include "zeledge/identity.h"
#include "zeledge/mcp/demo_edge.h"
#include "zeledge/mcp/server.h"
#include "zeledge/mcp/tcp.h"
#include "zeledge/ui_page.h"

namespace zeledge {
namespace serve {
namespace {

constexpr const char* DOT = " \xc2\xb7 ";
constexpr const char* ELLIPSIS = "\xe2\x80\xa6";

void warn_if_exposed(std::ostream& err, const char* face, const std::string& host) {
  if (!is_loopback_address(host)) {
    err << "serve: WARNING: " << face << " binds to " << host
        << ", not loopback \xe2\x80\x94 it has no login; anyone who can reach that address reads this edge"
        << std::endl;
  }
}

}  // namespace

std::string env_value(const char* name, std::string_view fallback) {
  const char* raw = std::getenv(name);
  std::string value = raw ? raw : "";
  const char* ws = " \t\r\n";
  std::size_t b = value.find_first_not_of(ws);
  value = b == std::string::npos ? std::string() : value.substr(b, value.find_last_not_of(ws) - b + 1);
  return value.empty() ? std::string(fallback) : value;
}

bool is_loopback_address(std::string_view host) {
  return platform::url::is_loopback_host(host);
}

int serve_command(const ServeOptions& options, std::ostream& err) {
  if (!options.demo && options.book_path.empty()) {
    err << mcp::NEED_DEMO_OR_BOOK << "\n";
    return 2;
  }
  platform::ignore_sigpipe();
  // Before any thread starts, so every thread leaves the interrupts to main.
  platform::block_interrupts();

  mcp::ServedEdge served;
  try {
    served = mcp::open_served_edge(options.demo, options.book_path);
  } catch (const Error& e) {
    err << "serve: " << e.kind() << ": " << e.what() << "\n";
    return 1;
  }
  EdgeView& edge = served.view();

  std::optional<DeviceIdentity> identity;
  if (!options.data_dir.empty()) {
    try {
      identity = load_or_create(options.data_dir);
    } catch (const Error& e) {
      err << "serve: device identity: " << e.kind() << ": " << e.what() << "\n";
      return 1;
    } catch (const std::exception& e) {
      err << "serve: device identity: " << e.what() << "\n";
      return 1;
    }
    if (!identity) {
      err << NO_IDENTITY_NOTICE << "\n";
    }
  }

  if (!env_value("ZELEDGE_MARKET_CONFIG").empty()) {
    err << MARKET_UNAVAILABLE << std::endl;
    return 2;
  }

  const std::string ui_host = env_value("ZELEDGE_UI_HOST", "127.0.0.1");
  const std::string mcp_host = env_value("ZELEDGE_MCP_HOST", "127.0.0.1");
  warn_if_exposed(err, "the page (ZELEDGE_UI_HOST)", ui_host);
  warn_if_exposed(err, "the MCP wire (ZELEDGE_MCP_HOST)", mcp_host);

  mcp::EdgeTCPServer wire(edge, mcp_host, options.mcp_port, served.hint());
  try {
    wire.start();
  } catch (const Error& e) {
    err << "serve: MCP wire: " << e.what() << "\n";
    return 1;
  }

  mcp::EdgeMCPServer tools(edge);
  std::vector<std::string> extra_hosts;
  if (!is_loopback_address(ui_host)) {
    // The configured address is the page's own name (in a container, the
    // name or address it is reached by); a rebound DNS name is still not.
    extra_hosts.push_back(ui_host);
  }
  std::optional<std::string> key;
  if (identity) {
    key = identity->public_hex;
  }
  ui::PageServer page(std::make_shared<ui::PageHandler>(tools, served.hint(), key, extra_hosts), err);
  int ui_port;
  try {
    ui_port = page.start(ui_host, options.ui_port);
  } catch (const std::exception& e) {
    err << "serve: page: " << e.what() << "\n";
    wire.shutdown();
    return 1;
  }

  auto show = [](const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; };
  err << "ZELedgeX core" << DOT << edge.member_id() << "\n";
  err << "  UI    http://" << show(ui_host) << ":" << ui_port << "   (the human's port)\n";
  err << "  MCP   " << show(wire.host()) << ":" << wire.port() << "   (the agents' wire \xe2\x80\x94 never publish)\n";
  err << "  key   " << (identity ? identity->public_hex.substr(0, 16) + ELLIPSIS + " (public half)" : "(none)")
      << std::endl;

  platform::wait_for_interrupt();
  wire.shutdown();
  page.stop();
  err << "serve: stopped" << std::endl;
  return 0;
}

}  // namespace serve
}  // namespace zeledge
