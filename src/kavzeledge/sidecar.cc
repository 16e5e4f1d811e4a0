#include "kavzeledge/sidecar.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kavzeledge/config.h"
#include "platform/crypto.h"
#include "platform/file.h"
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

}  // namespace kavzeledge
