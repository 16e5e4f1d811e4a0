// Fuzzes one edge worker request line against a real core in a private
// folder: no crash on any line, and every answer but "stop"'s is one pure
// ASCII response envelope ({"ok": true, "result"} or {"ok": false,
// "error", "message"}). A session that ends (a state failure, "stop") is
// replaced by a fresh one on the same folder.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kavzeledge/edge_worker.h"
#include "kavzeledge/worker_protocol.h"
#include "zeledge/json.h"

namespace {

std::string folder() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/fuzz-worker-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      std::abort();
    }
    return std::string(tmpl) + "/edge";
  }();
  return dir;
}

std::unique_ptr<kavzeledge::WorkerSession> open_session() {
  auto session = std::make_unique<kavzeledge::WorkerSession>(folder());
  session->core = std::make_unique<kavzeledge::Core>(folder());
  return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<kavzeledge::WorkerSession> session;
  if (session == nullptr) {
    session = open_session();
  }
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.find('\n') != std::string_view::npos) {
    return 0;  // the loop splits lines before this point
  }
  const bool too_large = static_cast<std::int64_t>(size) + 1 > kavzeledge::MAX_REQUEST_CHARS;
  std::optional<std::string> answer = kavzeledge::answer_line(*session, line, too_large);
  if (answer) {
    for (unsigned char c : *answer) {
      if (c >= 0x80 || c == '\n') {
        std::abort();
      }
    }
    zeledge::Json r = zeledge::parse_json(*answer);
    if (!r.is_object() || !r.contains("ok") || !r["ok"].is_boolean()) {
      std::abort();
    }
    if (r["ok"].get<bool>() ? !r.contains("result") : !(r["error"].is_string() && r["message"].is_string())) {
      std::abort();
    }
  }
  if (session->ended) {
    session.reset();  // closes the core before the next one opens
  }
  return 0;
}
