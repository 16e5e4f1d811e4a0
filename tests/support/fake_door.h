// A rail door on 127.0.0.1 that knows one receipt and one bundle: receipt
// lookups answer "pending" until the test anchors it.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>

#include "platform/http.h"

namespace testsupport {

struct FakeDoor {
  platform::http::Server server;
  std::atomic<bool> anchored{false};
  nlohmann::json receipt;
  nlohmann::json bundle;
  std::atomic<int> proof_fetches{0};
  FakeDoor() {
    server.route("POST", "/v1/seals/receipt/lookup", [this](const platform::http::ServerRequest&) {
      nlohmann::json r = anchored ? receipt : nlohmann::json{{"status", "pending"}};
      return platform::http::ServerResponse::json(r.dump());
    });
    server.route("GET", "/proof/.*", [this](const platform::http::ServerRequest&) {
      ++proof_fetches;
      return platform::http::ServerResponse::json(bundle.dump());
    });
    server.start();
  }
};

}  // namespace testsupport
