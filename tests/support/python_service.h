// A fake outside service written in Python, run as a real child process on
// 127.0.0.1: the script prints {"port": N} once it listens and serves until
// its standard input closes. The test talks to its control routes over HTTP.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/process.h"

namespace testsupport {

class PythonService {
 public:
  PythonService(const std::string& script, std::vector<std::string> args) : child_(make_argv(script, std::move(args))) {
    std::string line;
    if (child_.read_line(line, std::chrono::seconds(20)) != platform::ChildProcess::ReadResult::line) {
      throw std::runtime_error("the fake service did not start: " + script);
    }
    port_ = nlohmann::json::parse(line).at("port").get<int>();
  }
  ~PythonService() {
    child_.close_stdin();
    if (!child_.wait_for(std::chrono::seconds(5))) {
      child_.kill();
      child_.wait();
    }
  }
  PythonService(const PythonService&) = delete;
  PythonService& operator=(const PythonService&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  nlohmann::json control(const std::string& path, const nlohmann::json& body = nullptr) const {
    platform::http::Response r = body.is_null() ? platform::http::get(base_url() + path)
                                                : platform::http::post_json(base_url() + path, body.dump());
    if (r.status != 200) {
      throw std::runtime_error("control " + path + " answered " + std::to_string(r.status));
    }
    return nlohmann::json::parse(r.body);
  }
  // The service's log of the requests it was sent (not its control routes).
  nlohmann::json log() const { return control("/control/log").at("log"); }

 private:
  static std::vector<std::string> make_argv(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv{"python3", std::string(ZELEDGE_SOURCE_DIR) + "/tests/support/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  platform::ChildProcess child_;
  int port_ = 0;
};

}  // namespace testsupport
