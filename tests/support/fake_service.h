// A small outside service on 127.0.0.1 for tests of our clients: it answers
// every GET and POST with the answer the test set last, and records each
// request it saw (method, target, headers, body). Built on our own HTTP
// server, so the client under test speaks real HTTP over a real socket.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"

namespace testsupport {

class FakeService {
 public:
  struct Seen {
    std::string method;
    std::string target;
    platform::http::Headers headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const {
      return platform::http::find_header(headers, name);
    }
  };

  FakeService() {
    auto handler = [this](const platform::http::ServerRequest& request) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back({request.method, request.target, request.headers, request.body});
      return answer_;
    };
    server_.route("GET", ".*", handler);
    server_.route("POST", ".*", handler);
    server_.start();
  }

  // The answer to every later request.
  void answer(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = {status, std::move(body), std::move(content_type), {}};
  }

  std::vector<Seen> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  // base_url() followed by path.
  std::string url(const std::string& path = "") const { return server_.base_url() + path; }
  int port() const { return server_.port(); }

 private:
  mutable std::mutex mutex_;
  platform::http::ServerResponse answer_ = platform::http::ServerResponse::json("{}");
  std::vector<Seen> seen_;
  platform::http::Server server_;
};

}  // namespace testsupport
