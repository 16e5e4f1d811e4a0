// The canon's knowledge service as a real MCP peer: reduzaz_mcp.mjs (the
// official MCP SDK over stateless Streamable HTTP) started as a child
// process. The test rewrites its script to change what each tool answers;
// the child ends when the object goes.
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

class ReduzazPeer {
 public:
  // mode is "json" (one JSON body per reply) or "sse" (an event stream).
  ReduzazPeer(const std::string& mode, std::string script_path) : script_path_(std::move(script_path)) {
    script(nlohmann::json::object());
    child_ = std::make_unique<platform::ChildProcess>(std::vector<std::string>{
        "node", std::string(ZELEDGE_SOURCE_DIR) + "/tests/support/reduzaz_mcp.mjs", mode, script_path_});
    std::string line;
    auto got = child_->read_line(line, std::chrono::seconds(30));
    if (got != platform::ChildProcess::ReadResult::line) {
      ADD_FAILURE() << "the MCP peer did not start: " << line;
      return;
    }
    url_ = nlohmann::json::parse(line).at("url").get<std::string>();
  }

  // Tool name to {"result": ...} or {"error": {"code", "message"}}.
  void script(const nlohmann::json& by_tool) { std::ofstream(script_path_) << by_tool.dump(); }

  // One tool answering one text item.
  void answer_text(const std::string& tool, const std::string& text) {
    script({{tool, {{"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}}}});
  }

  // The JSON-RPC bodies the peer received, in order.
  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(script_path_ + ".requests");
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(nlohmann::json::parse(line).at("body").get<std::string>()));
    }
    return out;
  }

  const std::string& url() const { return url_; }

 private:
  std::string script_path_;
  std::string url_;
  std::unique_ptr<platform::ChildProcess> child_;
};

}  // namespace testsupport
