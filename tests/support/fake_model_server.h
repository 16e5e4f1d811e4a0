// A small stand-in for the company's chat-completions endpoint on
// 127.0.0.1: it records every request exactly as it arrived (target, body,
// headers) and answers as told: a completion with a given content, any
// status and body, or no answer at all until it is destroyed (for
// time-outs). Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.h"

namespace testsupport {

class FakeModelServer {
 public:
  struct Seen {
    std::string target;
    std::string body;
    platform::http::Headers headers;
    std::optional<std::string> header(std::string_view name) const {
      return platform::http::find_header(headers, name);
    }
  };

  FakeModelServer() {
    server_.route("POST", ".*", [this](const platform::http::ServerRequest& request) { return handle(request); });
    server_.start("127.0.0.1", 0);
  }
  ~FakeModelServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
  }
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string base_url() const { return server_.base_url(); }

  // Answers {"choices": [{"message": {"role": "assistant", "content": content}}]}.
  void answer_with(const nlohmann::json& content) {
    nlohmann::json reply = {{"id", "fake-1"},
                            {"object", "chat.completion"},
                            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
    reply_raw(200, reply.dump());
  }
  void reply_raw(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    hang_ = false;
    status_ = status;
    body_ = std::move(body);
  }
  // Takes requests and never answers while this object lives.
  void hang() {
    std::lock_guard<std::mutex> lock(mu_);
    hang_ = true;
  }

  std::vector<Seen> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  platform::http::ServerResponse handle(const platform::http::ServerRequest& request) {
    std::unique_lock<std::mutex> lock(mu_);
    seen_.push_back({request.target, request.body, request.headers});
    if (hang_) {
      cv_.wait(lock, [this] { return released_; });
      return platform::http::ServerResponse::text("gone", 503);
    }
    return {status_, body_, "application/json", {}};
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hang_ = false;
  bool released_ = false;
  int status_ = 200;
  std::string body_ = R"({"choices":[{"message":{"role":"assistant","content":"OK"}}]})";
  std::vector<Seen> seen_;
  platform::http::Server server_;
};

}  // namespace testsupport
