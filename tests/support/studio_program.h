// `kavzeledge studio` as a real child process on a free loopback port, and
// its forms posted over a raw connection: the status and body of each
// answer, and the answer JSON an answer page shows.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/web.h"
#include "support/raw_client.h"
#include "support/run.h"

namespace testsupport {

// A loopback port nobody listens on now (the Studio refuses port 0).
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// The inverse of the pages' escaping (& < > " and ').
inline std::string html_unescape(const std::string& text) {
  static const std::pair<const char*, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#x27;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool matched = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : entities) {
        std::string_view e(entity);
        if (text.compare(i, e.size(), e) == 0) {
          out += c;
          i += e.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) {
      out += text[i++];
    }
  }
  return out;
}

struct PageAnswer {
  int status = 0;
  std::string body;
};

class StudioProgram {
 public:
  // Starts `kavzeledge studio --config config_path`; its standard error goes
  // to stderr_path. Returns once it says where it serves.
  StudioProgram(const std::string& config_path, const std::string& stderr_path)
      : stderr_path_(stderr_path),
        child_({binary("kavzeledge"), "studio", "--config", config_path},
               platform::SpawnOptions{platform::StderrMode::file, stderr_path, ""}) {
    std::string line;
    if (child_.read_line(line, std::chrono::seconds(30)) != platform::ChildProcess::ReadResult::line) {
      throw std::runtime_error("the Studio did not come up: " + slurp_file(stderr_path_));
    }
    const std::string prefix = "Zerev Avediz on http://127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
      throw std::runtime_error("the Studio said " + line);
    }
    port_ = std::stoi(line.substr(prefix.size()));
  }
  // SIGTERM, as Ctrl-C would; the program ends with 0.
  ~StudioProgram() {
    if (child_.running()) {
      child_.kill(SIGTERM);
      if (!child_.wait_for(std::chrono::seconds(20))) {
        child_.kill();
        child_.wait();
      }
    }
  }
  StudioProgram(const StudioProgram&) = delete;
  StudioProgram& operator=(const StudioProgram&) = delete;

  int port() const { return port_; }
  std::string stderr_text() const { return slurp_file(stderr_path_); }
  std::optional<platform::ExitStatus> stop() {
    child_.kill(SIGTERM);
    return child_.wait_for(std::chrono::seconds(20));
  }

  PageAnswer request(const std::string& method, const std::string& path, const std::string& form = "") const {
    RawClient client(port_);
    PageAnswer out;
    if (!client.ok()) {
      return out;
    }
    std::string head =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n";
    if (method == "POST") {
      head +=
          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) + "\r\n";
    }
    client.send(head + "\r\n" + form);
    std::optional<std::string> answer = client.http_answer(std::chrono::seconds(60));
    if (!answer || answer->rfind("HTTP/1.1 ", 0) != 0) {
      return out;
    }
    out.status = std::stoi(answer->substr(9, 3));
    std::size_t end = answer->find("\r\n\r\n");
    out.body = answer->substr(end + 4);
    return out;
  }

  // POST /ask as the index's form sends it; the answer page's JSON.
  nlohmann::json ask(const std::string& agent, const std::string& question) const {
    PageAnswer page = request(
        "POST", "/ask",
        "agent=" + platform::web::percent_encode(agent) + "&question=" + platform::web::percent_encode(question));
    EXPECT_EQ(page.status, 200) << page.body << stderr_text();
    return answer_json(page.body);
  }

  // The answer a page shows in its one <pre>; null when it has none.
  static nlohmann::json answer_json(const std::string& page) {
    std::size_t start = page.find("<pre>");
    std::size_t end = page.find("</pre>", start);
    if (start == std::string::npos || end == std::string::npos) {
      return nullptr;
    }
    return nlohmann::json::parse(html_unescape(page.substr(start + 5, end - start - 5)));
  }

 private:
  std::string stderr_path_;
  platform::ChildProcess child_;
  int port_ = 0;
};

}  // namespace testsupport
