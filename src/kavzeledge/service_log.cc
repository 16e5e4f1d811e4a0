/*
 * Filters, formats and delivers log lines. The line is built before the mutex is taken; set_sink
 * takes the same mutex, so a sink change waits for a line in progress.
 */
#include "kavzeledge/service_log.h"

#include <cstdio>
#include <mutex>

namespace kavzeledge::service_log {

namespace {

// A function-local static is built on first use, so logging works even during another file's
// static initialisation.
std::mutex& lock() {
  static std::mutex m;
  return m;
}

std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> s;
  return s;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::DEBUG:
      return "DEBUG";
    case Level::INFO:
      return "INFO";
    case Level::WARNING:
      return "WARNING";
    case Level::ERROR:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

void log(Level level, std::string_view logger, std::string_view message) {
  if (level < Level::INFO) {
    return;
  }
  std::string line = std::string(level_name(level)) + " " + std::string(logger) + " " + std::string(message);
  std::lock_guard<std::mutex> g(lock());
  if (sink()) {
    // The mutex is held here and is not recursive, so a sink must not call log or set_sink.
    sink()(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void set_sink(std::function<void(const std::string& line)> s) {
  std::lock_guard<std::mutex> g(lock());
  sink() = std::move(s);
}

}  // namespace kavzeledge::service_log
