#include "kavzeledge/cli.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "kavzeledge/build_info.h"
#include "kavzeledge/config.h"
#include "kavzeledge/edge_process.h"
#include "kavzeledge/runtime.h"
#include "kavzeledge/studio_server.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "zeledge/error_report.h"

namespace kavzeledge::cli {

namespace {

std::string resolved(const std::string& dir) {
  std::filesystem::path path = std::filesystem::absolute(dir);
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  return (ec ? path.lexically_normal() : canonical).string();
}

std::string joined(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

// The text a refusal is reported with: its code, and its detail when the
// detail says more.
std::string refusal_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const zeledge::CodedError& e) {
    return e.detail().empty() || e.detail() == e.code() ? e.code() : e.code() + ": " + e.detail();
  } catch (...) {
    return zeledge::error_report(error).text;
  }
}

// Diagnostic lines of the loops, each written whole to standard error.
void diagnose(const std::string& line) {
  std::string text = "kavzeledge studio: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The stop the loops wait on, and how many of them have ended.
class Loops {
 public:
  // Waits up to seconds; true when the stop came first.
  bool wait(double seconds) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
  }
  bool stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopping_;
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }
  void ended() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++ended_;
    }
    cv_.notify_all();
  }
  // Whether count loops have ended within budget.
  bool all_ended(int count, std::chrono::milliseconds budget) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, budget, [&] { return ended_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int ended_ = 0;
};

// The worker's tick at once, then every period.
void edge_loop(std::shared_ptr<EdgeProcess> edge, std::shared_ptr<Loops> loops) {
  while (!loops->stopping()) {
    edge->tick();
    if (loops->wait(std::chrono::duration<double>(EDGE_TICK_PERIOD).count())) {
      break;
    }
  }
  loops->ended();
}

// One steward pass of the current runtime, then its delay. A failing pass
// (an unreadable inbox, an unwritable state file) is reported and the loop
// goes on: the next pass may find the file repaired.
void steward_loop(std::shared_ptr<RuntimeHolder> holder, std::shared_ptr<Loops> loops) {
  while (!loops->stopping()) {
    std::shared_ptr<const Runtime> runtime = holder->load();
    try {
      runtime->tick();
    } catch (...) {
      diagnose("steward pass failed: " + refusal_text(std::current_exception()));
    }
    if (loops->wait(runtime->next_delay())) {
      break;
    }
  }
  loops->ended();
}

std::string worker_program() {
  std::string self = platform::self_executable();
  return (std::filesystem::path(self).parent_path() / WORKER_PROGRAM).string();
}

}  // namespace

int init(const std::string& data_dir, std::ostream& out, std::ostream& err) {
  std::string dir;
  std::string path;
  try {
    dir = resolved(data_dir);
    path = joined(dir, CONFIG_FILE_NAME);
    if (platform::entry_exists(path)) {
      err << REFUSING_TO_OVERWRITE << path << "\n";
      return 1;
    }
    platform::make_dirs(dir);
    if (!platform::create_exclusive(path, example_config(dir) + "\n", 0600)) {
      err << REFUSING_TO_OVERWRITE << path << "\n";
      return 1;
    }
  } catch (...) {
    zeledge::ErrorReport report = zeledge::error_report(std::current_exception());
    err << "kavzeledge init: " << report.text << "\n";
    return 1;
  }
  out << WROTE << path << WROTE_TAIL << "\n";
  return 0;
}

int studio(const StudioArgs& args, std::ostream& out, std::ostream& err) {
  // Before any thread: every thread started below inherits the mask, and
  // the interrupt is taken here, in this thread, by wait_for_interrupt.
  platform::block_interrupts();

  std::shared_ptr<EdgeProcess> edge;
  auto holder = std::make_shared<RuntimeHolder>();
  std::unique_ptr<StudioServer> server;
  try {
    Config config = load_config(args.config_path);
    if (!platform::file_exists(config.data_dir)) {
      platform::make_dirs(config.data_dir);
    }
    EdgeProcessOptions edge_options;
    edge_options.command = {worker_program(), WORKER_SWITCH};
    edge = std::make_shared<EdgeProcess>(joined(config.data_dir, EDGE_DIR_NAME), edge_options);
    RuntimeOptions options;
    options.edge_process = edge;
    switch_runtime(*holder, config, options);
  } catch (...) {
    err << "kavzeledge studio: " << refusal_text(std::current_exception()) << "\n";
    if (edge) {
      edge->close();
    }
    return 1;
  }

  auto loops = std::make_shared<Loops>();
  std::thread edge_thread(edge_loop, edge, loops);
  std::thread steward_thread(steward_loop, holder, loops);
  auto stop_loops = [&]() -> bool {
    loops->stop();
    if (loops->all_ended(2, STOP_BUDGET)) {
      edge_thread.join();
      steward_thread.join();
      return true;
    }
    return false;
  };

  const Runtime& runtime = *holder->load();
  try {
    StudioServeOptions serve_options;
    serve_options.port = runtime.config().studio_port;
    serve_options.container = args.container;
    serve_options.edge = edge;
    server = serve(runtime.studio_core(), serve_options);
  } catch (...) {
    err << "kavzeledge studio: " << refusal_text(std::current_exception()) << "\n";
    bool joined_all = stop_loops();
    edge->close();
    if (!joined_all) {
      err.flush();
      std::_Exit(1);
    }
    return 1;
  }
  out << STUDIO_ON << server->port() << STUDIO_TAIL << std::endl;

  platform::wait_for_interrupt();

  bool joined_all = stop_loops();
  server->stop();
  edge->close();
  if (!joined_all) {
    // A pass still waiting on an upstream holds its own references; the
    // process ends without it rather than after its time-out. The worker is
    // gone already, and nothing of the pass is half written: the steward's
    // lines are appended whole.
    out.flush();
    err.flush();
    std::_Exit(0);
  }
  return 0;
}

int version(std::ostream& out) {
  zeledge::Json info = build_info();
  out << info["version"].get<std::string>() << "\n";
  return 0;
}

}  // namespace kavzeledge::cli
