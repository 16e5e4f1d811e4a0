/*
 * Runs the long-lived server process: it opens an edge from the demo or a book, then offers it
 * through a TCP wire for MCP and a web page until an interrupt arrives. Startup goes edge, device
 * identity, optional market worker, wire, page, and a failing step returns a nonzero exit code.
 * The market worker runs on its own thread and records handshakes on the same edge that the wire
 * and page read, so the edge is held by shared pointer. Shutdown stops the market thread first,
 * then the wire and the page.
 */
#include "zeledge/serve.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

#include "platform/process.h"
#include "platform/signals.h"
#include "platform/thread_name.h"
#include "platform/url.h"
#include "zeledge/adapters/marketplace.h"
#include "zeledge/identity.h"
#include "zeledge/market_worker.h"
#include "zeledge/mcp/demo_edge.h"
#include "zeledge/mcp/server.h"
#include "zeledge/mcp/tcp.h"
#include "zeledge/ui_page.h"

namespace zeledge {
namespace serve {
namespace {

constexpr const char* DOT = " \xc2\xb7 ";
constexpr const char* ELLIPSIS = "\xe2\x80\xa6";

// Only warns; startup continues with the exposed address.
void warn_if_exposed(std::ostream& err, const char* face, const std::string& host) {
  if (!is_loopback_address(host)) {
    err << "serve: WARNING: " << face << " binds to " << host
        << ", not loopback \xe2\x80\x94 it has no login; anyone who can reach that address reads this edge"
        << std::endl;
  }
}

// The market worker on its own thread. The thread owns what it uses, so a
// sweep still running when the stop wait ends is cut off with the process,
// never left on freed objects.
class MarketThread {
 public:
  MarketThread(std::shared_ptr<market::MarketWorker> worker, std::shared_ptr<mcp::ServedEdge> served, std::ostream& err)
      : stop_(std::make_shared<market::StopSignal>()) {
    // The standard thread has no timed join, so this promise tells stop() when the run has ended.
    // The future is taken before the thread starts, while only this constructor touches the
    // promise.
    auto done = std::make_shared<std::promise<void>>();
    ended_ = done->get_future();
    auto stop = stop_;
    // Capturing served keeps the edge alive for the handshake callback, which refers to it by
    // plain reference, even after a detach. The err stream is captured by reference only, so it
    // has to outlive the thread.
    thread_ = std::thread([worker, served, stop, done, &err] {
      platform::name_this_thread(MARKET_THREAD_NAME);
      worker->run(*stop, [&err](const std::exception& e) { err << "serve: market sweep: " << e.what() << std::endl; });
      done->set_value();
    });
  }
  ~MarketThread() { stop(); }

  // Signals the stop and waits for the sweep in flight, up to the stop wait.
  void stop() {
    // After a join or a detach the thread is no longer joinable, which makes a second call, such
    // as the one from the destructor after an explicit stop, do nothing.
    if (!thread_.joinable()) {
      return;
    }
    stop_->set();
    if (ended_.wait_for(std::chrono::seconds(MARKET_STOP_WAIT_SECONDS)) == std::future_status::ready) {
      // The promise is set as the last statement of the thread body, so this join waits only for
      // the thread to finish exiting.
      thread_.join();
    } else {
      // A joinable std::thread ends the process when destroyed, so a sweep that outlasts the wait
      // has to be detached.
      thread_.detach();
    }
  }

 private:
  std::shared_ptr<market::StopSignal> stop_;
  std::future<void> ended_;
  std::thread thread_;
};

// Records a handshake of this member on the served edge through the
// marketplace adapter: the seller when it is the actor, the buyer when it
// is the counterparty.
market::MarketWorker::HandshakeCallback handshake_recorder(ZELedge& edge, const std::string& member_id) {
  // The record options take a raw adapter pointer, so the callback shares ownership of the adapter
  // to keep it valid for as long as any copy of the callback exists.
  auto adapter = std::make_shared<adapters::MarketplaceAdapter>();
  return [&edge, member_id, adapter](const Json& event) {
    // A missing or non-string field reads as empty text, so such an event falls through to the
    // refusal below unless the other field names this member.
    auto text = [&](const char* name) {
      auto it = event.find(name);
      return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string role;
    std::string other;
    // The actor is tested first, so an event naming this member on both sides is recorded as
    // SELLER.
    if (text("actor") == member_id) {
      role = "SELLER";
      other = text("counterparty");
    } else if (text("counterparty") == member_id) {
      role = "BUYER";
      other = text("actor");
    } else {
      throw market::MarketWorkerError(HANDSHAKE_NOT_FOR_THIS_EDGE);
    }
    Relation relation = edge.open_relation(adapters::contract_no_for(event.value("ref", Json())),
                                           market::grammar_member_id(other), role);
    RecordOptions options;
    options.adapter = adapter.get();
    edge.record(event, relation, options);
  };
}

struct MarketStart {
  std::unique_ptr<MarketThread> thread;
  int refusal = 0;  // the exit code when the start is refused
};

MarketStart start_market(const std::shared_ptr<mcp::ServedEdge>& served, const std::optional<DeviceIdentity>& identity,
                         const std::string& config_path, const std::string& state_dir, std::ostream& err) {
  MarketStart start;
  // The result holds a unique_ptr and is captured by reference, so it has to be moved out
  // explicitly. Each refusal carries code 2 and no thread, because the thread is created last.
  auto refuse = [&](const std::string& text) {
    err << text << std::endl;
    start.refusal = 2;
    return std::move(start);
  };
  if (!identity) {
    return refuse(MARKET_NEEDS_IDENTITY);
  }
  market::MarketConfig config;
  EdgeView& view = served->view();
  try {
    config = market::load_config(config_path);
    // The configured id is put through the same conversion as counterparty ids before it is
    // compared with the book's member id.
    if (market::grammar_member_id(config.member_id) != view.member_id()) {
      return refuse("serve: market config is for " + config.member_id + ", this book belongs to " + view.member_id());
    }
  } catch (const market::MarketWorkerError& e) {
    return refuse(std::string("serve: market config: ") + e.what());
  }
  const std::string vortan_url = env_value("ZELEDGE_VORTAN_URL");
  const std::string vortan_token = env_value("ZELEDGE_VORTAN_TOKEN_FILE");
  // True when exactly one of the two settings is present. With both absent the worker runs with an
  // empty settlement callback.
  if (vortan_url.empty() != vortan_token.empty()) {
    return refuse(VORTAN_SETTINGS_TOGETHER);
  }
  // Handshakes are written through the demo's ZELedge object, which a served edge without a demo
  // does not offer here.
  if (!served->demo) {
    return refuse(MARKET_NEEDS_RECORDING_EDGE);
  }
  try {
    market::MarketWorker::SettlementCallback settle;
    if (!vortan_url.empty()) {
      // Shared ownership lets the settlement callback be copied while every copy uses the same
      // sink.
      auto sink = std::make_shared<market::VortanSettlementSink>(vortan_url, vortan_token);
      settle = [sink](const Json& document) { (*sink)(document); };
    }
    ZELedge& edge = *served->demo->edge;
    auto worker = std::make_shared<market::MarketWorker>(config, *identity, handshake_recorder(edge, config.member_id),
                                                         state_dir, nullptr, settle);
    start.thread = std::make_unique<MarketThread>(worker, served, err);
  } catch (const market::MarketWorkerError& e) {
    return refuse(std::string("serve: market worker: ") + e.what());
  }
  return start;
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

// Returns 2 for a missing edge choice or a refused market start, 1 when opening the edge, the
// identity, the wire or the page fails, and 0 after an interrupt.
int serve_command(const ServeOptions& options, std::ostream& err) {
  if (!options.demo && options.book_path.empty()) {
    err << mcp::NEED_DEMO_OR_BOOK << "\n";
    return 2;
  }
  platform::ignore_sigpipe();
  // Before any thread starts, so every thread leaves the interrupts to main.
  platform::block_interrupts();

  auto served = std::make_shared<mcp::ServedEdge>();
  try {
    *served = mcp::open_served_edge(options.demo, options.book_path);
  } catch (const Error& e) {
    err << "serve: " << e.kind() << ": " << e.what() << "\n";
    return 1;
  }
  EdgeView& edge = served->view();

  std::optional<DeviceIdentity> identity;
  if (!options.data_dir.empty()) {
    try {
      // May come back empty without an error; serving then goes on without a key, and only a
      // configured market is refused for it. An empty data_dir skips this step and its notice.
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

  // Declared after served, so on an early return its destructor stops the thread, waiting up to
  // the limit, before this function's hold on the edge is released.
  MarketStart market;
  if (const std::string market_config = env_value("ZELEDGE_MARKET_CONFIG"); !market_config.empty()) {
    market = start_market(served, identity, market_config, options.data_dir, err);
    if (market.refusal != 0) {
      return market.refusal;
    }
  }

  const std::string ui_host = env_value("ZELEDGE_UI_HOST", "127.0.0.1");
  const std::string mcp_host = env_value("ZELEDGE_MCP_HOST", "127.0.0.1");
  warn_if_exposed(err, "the page (ZELEDGE_UI_HOST)", ui_host);
  warn_if_exposed(err, "the MCP wire (ZELEDGE_MCP_HOST)", mcp_host);

  mcp::EdgeTCPServer wire(edge, mcp_host, options.mcp_port, served->hint());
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
  ui::PageServer page(std::make_shared<ui::PageHandler>(tools, served->hint(), key, extra_hosts), err);
  int ui_port;
  try {
    // The returned port is the one printed below, not the requested one.
    ui_port = page.start(ui_host, options.ui_port);
  } catch (const std::exception& e) {
    err << "serve: page: " << e.what() << "\n";
    // The wire is already accepting by now, so it is shut down before leaving.
    wire.shutdown();
    return 1;
  }

  // An IPv6 address contains colons, so it is bracketed to keep the port apart: "::1" prints as
  // "[::1]".
  auto show = [](const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; };
  err << "ZELedgeX core" << DOT << edge.member_id() << "\n";
  err << "  UI    http://" << show(ui_host) << ":" << ui_port << "   (the human's port)\n";
  err << "  MCP   " << show(wire.host()) << ":" << wire.port() << "   (the agents' wire \xe2\x80\x94 never publish)\n";
  err << "  key   " << (identity ? identity->public_hex.substr(0, 16) + ELLIPSIS + " (public half)" : "(none)")
      << std::endl;

  // Main waits here for the interrupts blocked at the start. Blocking them before other threads
  // existed means those threads inherit the mask and the signal is left for this wait.
  platform::wait_for_interrupt();
  // The market thread is the one that records on the edge from here, so it is asked to stop before
  // the faces that read the edge go down.
  if (market.thread) {
    market.thread->stop();
  }
  wire.shutdown();
  page.stop();
  err << "serve: stopped" << std::endl;
  return 0;
}

}  // namespace serve
}  // namespace zeledge
