// The register's read surface as a real MCP peer: register_kav_mcp.mjs (the
// official MCP SDK over stateless Streamable HTTP) started as a child
// process. Its intents file is rewritten by the test to change what the
// register holds; the child ends when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process.h"

namespace testsupport {

class RegisterKavPeer {
 public:
  // mode is "json" (one JSON body per reply) or "sse" (an event stream).
  RegisterKavPeer(const std::string& mode, std::string intents_path) : intents_path_(std::move(intents_path)) {
    hold(nlohmann::json::object());
    child_ = std::make_unique<platform::ChildProcess>(std::vector<std::string>{
        "node", std::string(ZELEDGE_SOURCE_DIR) + "/tests/support/register_kav_mcp.mjs", mode, intents_path_});
    std::string line;
    auto got = child_->read_line(line, std::chrono::seconds(30));
    if (got != platform::ChildProcess::ReadResult::line) {
      ADD_FAILURE() << "the MCP peer did not start: " << line;
      return;
    }
    url_ = nlohmann::json::parse(line).at("url").get<std::string>();
  }

  // What the register holds: member identifier to its intent rows.
  void hold(const nlohmann::json& intents_by_member) { std::ofstream(intents_path_) << intents_by_member.dump(); }

  // Each request the peer received, as {"headers", "body"}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(intents_path_ + ".requests");
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  const std::string& url() const { return url_; }

 private:
  std::string intents_path_;
  std::string url_;
  std::unique_ptr<platform::ChildProcess> child_;
};

}  // namespace testsupport
