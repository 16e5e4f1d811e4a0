#include "kavzeledge/sidecar.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>

#include "kavzeledge/config.h"
#include "kavzeledge/edge_process.h"
#include "kavzeledge/hackathon.h"
#include "kavzeledge/hackathon_screen.h"
#include "kavzeledge/mirval_client.h"
#include "kavzeledge/mirval_studio.h"
#include "kavzeledge/runtime.h"
#include "kavzeledge/setup.h"
#include "kavzeledge/studio_core.h"
#include "kavzeledge/studio_server.h"
#include "kavzeledge/wallet_market.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "zeledge/error_report.h"
#include "zeledge/text.h"

namespace kavzeledge {

using zeledge::Json;

std::optional<std::string> parse_sidecar_args(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--data" || args[1].empty()) {
    return std::nullopt;
  }
  return args[1];
}

bool company_boundary_file_present(const std::string& data_dir) {
  // The link itself counts, not its target: a dangling link is a file the
  // owner meant to be there, and must stop the start rather than be missed.
  std::error_code error;
  auto status = std::filesystem::symlink_status(std::filesystem::path(data_dir) / COMPANY_BOUNDARY_FILE, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    return false;
  }
  if (error) {
    throw std::system_error(error, "inspect " + data_dir + "/" + COMPANY_BOUNDARY_FILE);
  }
  return true;
}

std::string first_config_text(const std::string& resolved_dir) {
  Json config = zeledge::parse_json(example_config(resolved_dir));
  config["member_id"] = MEMBER_UNENROLLED;
  config["zoderid_web_url"] = "";
  zeledge::DumpOptions options;
  options.indent = 2;
  return zeledge::dumps(config, options) + "\n";
}

std::string prepare_data_dir(const std::string& data_dir) {
  platform::make_dirs(data_dir, 0700);
  // Forced every start: a folder widened by hand or by an installer holds
  // the configuration, the device key and the steward's state.
  platform::set_mode(data_dir, 0700);
  const std::string resolved = std::filesystem::canonical(data_dir).string();
  const std::string path = (std::filesystem::path(data_dir) / CONFIG_FILE).string();
  platform::create_exclusive(path, first_config_text(resolved), 0600);
  return path;
}

std::string session_token() {
  return platform::base64url_encode(platform::random_bytes(32));
}

std::string event_line(const Json& event) {
  return zeledge::dumps(event) + "\n";
}

ParentLine read_parent_line(std::string_view line, Json& message) {
  if (zeledge::strip_space(line) == "stop") {
    return ParentLine::stop;
  }
  try {
    Json value = zeledge::parse_json(line);
    if (value.is_object()) {
      message = std::move(value);
      return ParentLine::message;
    }
  } catch (const zeledge::Error&) {
    // Not JSON: skipped without reply.
  }
  return ParentLine::skip;
}

void StopEvent::set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

bool StopEvent::is_set() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

bool StopEvent::wait_for(double seconds) const {
  if (!(seconds > 0)) {
    seconds = 0;  // NaN too
  }
  seconds = std::min(seconds, static_cast<double>(MAX_WAIT_SECONDS));
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return set_; });
}

void run_loop(const StopEvent& stop, const std::function<double()>& pass, double failure_wait,
              const std::function<void(const std::string&)>& report) {
  while (!stop.is_set()) {
    double wait = failure_wait;
    try {
      wait = pass();
    } catch (...) {
      report(zeledge::kind_and_text(zeledge::error_report(std::current_exception())));
    }
    if (stop.wait_for(wait)) {
      return;
    }
  }
}

namespace {

constexpr const char* PROGRAM = "kavzeledge-desktop: ";
// A parent line longer than this is skipped unread, like any other line
// that is no message.
constexpr std::int64_t MAX_PARENT_LINE = 1 << 20;

// The coordinator's base URL (https, or http to this machine); unset or
// blank: no coordinator, and the hackathon actions refuse NOT_CONFIGURED.
constexpr const char* HACKATHON_URL_ENV = "ZELEDGE_HACKATHON_URL";

HackathonOptions hackathon_options() {
  HackathonOptions options;
  if (const char* value = std::getenv(HACKATHON_URL_ENV)) {
    options.base_url = std::string(zeledge::strip_space(value));
  }
  return options;
}

std::string describe(const std::exception_ptr& error) {
  return zeledge::kind_and_text(zeledge::error_report(error));
}

// Diagnostics: whole lines on standard error, never interleaved.
void diagnose(const std::string& text) {
  static std::mutex mutex;
  const std::string line = PROGRAM + text + "\n";
  std::lock_guard<std::mutex> hold(mutex);
  platform::write_all(2, line);
}

// The only writer of standard output: one whole event line at a time.
class Output {
 public:
  void emit(const Json& event) {
    const std::string line = event_line(event);
    std::lock_guard<std::mutex> hold(mutex_);
    // A parent that stopped reading is no reason to fail a request; its end
    // of our input stops us soon enough.
    platform::write_all(1, line);
  }

 private:
  std::mutex mutex_;
};

// Parent messages wait here for the setup: they are handed over on their
// own thread, so the parent watch keeps reading (a "stop" above all) while a
// setup action or a steward pass holds the setup's lock.
class Mailbox {
 public:
  void put(Json message) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      messages_.push_back(std::move(message));
    }
    arrived_.notify_one();
  }
  Json take() {
    std::unique_lock<std::mutex> hold(mutex_);
    arrived_.wait(hold, [this] { return !messages_.empty(); });
    Json message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Json> messages_;
};

void watch_parent(StopEvent& stop, Mailbox& mailbox) {
  platform::BoundedLineReader reader(platform::fd_reader(0), MAX_PARENT_LINE, platform::LineUnit::bytes);
  std::string line;
  for (;;) {
    const auto result = reader.next(line);
    if (result == platform::BoundedLineReader::Result::eof) {
      break;
    }
    if (result == platform::BoundedLineReader::Result::too_long) {
      continue;
    }
    Json message;
    const ParentLine kind = read_parent_line(line, message);
    if (kind == ParentLine::stop) {
      break;
    }
    if (kind == ParentLine::message) {
      mailbox.put(std::move(message));
    }
  }
  stop.set();
}

void start_background(std::function<void()> body) {
  // Loops never keep the process alive: the host ends it after its
  // shutdown steps, whatever a pass is doing.
  std::thread(std::move(body)).detach();
}

// The Studio's "/mirval" requests, handed whole to the company bridge.
class BridgeFront : public CompanyBridge {
 public:
  explicit BridgeFront(std::shared_ptr<MirvalBridge> bridge) : bridge_(std::move(bridge)) {}
  platform::http::ServerResponse handle(const platform::http::ServerRequest& request) override {
    return bridge_->handle(request);
  }

 private:
  std::shared_ptr<MirvalBridge> bridge_;
};

// Everything the start builds, held until the process ends.
struct Host {
  Output output;
  std::shared_ptr<EdgeProcess> edge;
  std::shared_ptr<HackathonClient> hackathon;
  // After the edge client and the wallet it uses: destroyed before them.
  std::unique_ptr<WalletMarket> market;
  // The company boundary, when mirval-client.json configures one.
  std::shared_ptr<MirvalClient> company;
  std::shared_ptr<MirvalBridge> bridge;
  std::shared_ptr<DesktopSetup> setup;
  std::string token;
  std::unique_ptr<StudioServer> server;
  StopEvent stop;
  Mailbox mailbox;
};

// Steps 3 to 11 of the start; throws what stops it.
void start(Host& host, const std::string& dir) {
  // Before any child exists: a configuration that is not sound (a dangling
  // link included) stops the start.
  host.company = configured_mirval_client(dir);
  const std::string config_path = prepare_data_dir(dir);
  host.edge = std::make_shared<EdgeProcess>((std::filesystem::path(dir) / EDGE_FOLDER).string());
  host.hackathon = HackathonClient::open(dir, hackathon_options());
  // A market that cannot be made stops the start; the edge client closes
  // with the host.
  host.market = configured_market(host.hackathon, *host.edge, process_market_environment());

  // Every runtime of this process shares the one edge client and signs with
  // the one device wallet.
  auto edge = host.edge;
  auto wallet = host.hackathon;
  auto assemble = [edge, wallet](const Config& config, const Runtime* current) {
    RuntimeOptions options;
    if (current != nullptr) {
      options.data_dir = current->config().data_dir;
    }
    options.edge_process = edge;
    options.wallet = wallet;
    return std::make_shared<const Runtime>(config, std::move(options));
  };
  auto runtime = assemble(load_config(config_path), nullptr);
  Output& output = host.output;
  host.setup = std::make_shared<DesktopSetup>(
      config_path, runtime, [&output](const Json& event) { output.emit(event); },
      [assemble](const Config& config, const Runtime& current) { return assemble(config, &current); });
  host.token = session_token();

  StudioServeOptions options;
  options.port = 0;
  options.session_token = host.token;
  options.setup = host.setup;
  options.edge = host.edge;
  options.hackathon = host.hackathon;
  options.rail_edge = [](StudioCore& core) { return core.rail_edge(); };
  options.hackathon_screen = [client = host.hackathon](HackathonClient&, const std::string& message) {
    return hackathon_page(client, message);
  };
  if (host.company) {
    host.bridge = std::make_shared<MirvalBridge>(host.company);
    options.company = [bridge = host.bridge]() -> std::shared_ptr<CompanyBridge> {
      return std::make_shared<BridgeFront>(bridge);
    };
  }
  host.server = serve(host.setup->current_core(), std::move(options));
  if (host.bridge) {
    host.bridge->set_studio_port(host.server->port());
  }
}

void start_loops(Host& host) {
  auto report = [](const char* loop) {
    return [loop](const std::string& what) { diagnose(std::string(loop) + " pass failed: " + what); };
  };
  if (host.market) {
    start_background([&host, report] {
      WalletMarket& market = *host.market;
      const auto poll = static_cast<double>(market.config().poll_seconds);
      run_loop(
          host.stop,
          [&host, &market, poll] {
            // The reason goes to standard error as one whole line, like
            // every other diagnostic; the parent only hears that it failed.
            std::ostringstream why;
            if (!market_loop_pass(market, &why)) {
              diagnose(std::string(zeledge::strip_space(why.str())));
              host.output.emit(Json{{"market_status", "NEEDS_ATTENTION"}});
            }
            return poll;
          },
          poll, report("market"));
    });
  }
  start_background([&host, report] {
    run_loop(
        host.stop,
        [&host] {
          host.edge->tick();
          return static_cast<double>(EDGE_TICK_PERIOD.count());
        },
        static_cast<double>(EDGE_TICK_PERIOD.count()), report("edge"));
  });
  const double steward_fallback = static_cast<double>(host.setup->runtime()->config().poll_seconds);
  start_background([&host, report, steward_fallback] {
    run_loop(
        host.stop,
        [&host] {
          // The runtime is read afresh under the setup's lock, so a switch
          // never happens while it ticks and the new one ticks next. A failed
          // pass is reported and the loop goes on at the usual delay.
          std::lock_guard<std::recursive_mutex> hold(host.setup->lock());
          std::shared_ptr<const Runtime> runtime = host.setup->runtime();
          try {
            runtime->tick();
          } catch (...) {
            diagnose("steward pass failed: " + describe(std::current_exception()));
          }
          return runtime->next_delay();
        },
        steward_fallback, report("steward"));
  });
  start_background([&host] {
    for (;;) {
      Json message = host.mailbox.take();
      try {
        host.setup->receive(message);
      } catch (...) {
        diagnose("parent message not taken: " + describe(std::current_exception()));
      }
    }
  });
  start_background([&host] { watch_parent(host.stop, host.mailbox); });
}

[[noreturn]] void shut_down(Host& host, int status) {
  host.stop.set();
  // The steps run beside a bounded wait: a request stuck behind the setup
  // lock or a worker call in flight never holds the stop. What is left
  // undone then ends with the process (the worker sees its input close).
  auto done = std::make_shared<StopEvent>();
  start_background([&host, done] {
    try {
      if (host.company) {
        host.company->disconnect();
      }
      host.server->stop();
      host.edge->close();
    } catch (...) {
      diagnose("shutdown: " + describe(std::current_exception()));
    }
    done->set();
  });
  done->wait_for(std::chrono::duration<double>(SHUTDOWN_BUDGET).count());
  std::quick_exit(status);
}

}  // namespace

int sidecar_main(const std::vector<std::string>& args) {
  const std::optional<std::string> dir = parse_sidecar_args(args);
  if (!dir) {
    platform::write_all(2, std::string(SIDECAR_USAGE) + "\n");
    return 2;
  }
  platform::ignore_sigpipe();
  // Held for the process's whole life: once the loops run, the process ends
  // without unwinding it.
  auto* host = new Host();
  try {
    start(*host, *dir);
  } catch (...) {
    diagnose(describe(std::current_exception()));
    delete host;  // closes the edge client: the worker child ends with it
    return 1;
  }
  start_loops(*host);
  host->output.emit(Json{
      {"ready", "http://127.0.0.1:" + std::to_string(host->server->port()) + SESSION_PATH + "?token=" + host->token}});
  while (!host->stop.wait_for(0.1)) {
  }
  shut_down(*host, 0);
}

}  // namespace kavzeledge
