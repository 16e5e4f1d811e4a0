// The log of the network-side programs (the coordinator and its rail
// runtime): one line per message on standard error, "LEVEL logger message",
// at INFO and above. Thread-safe: lines never interleave. Requests, tokens
// and secrets are never logged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kavzeledge::service_log {

enum class Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

void log(Level level, std::string_view logger, std::string_view message);
inline void info(std::string_view logger, std::string_view message) {
  log(Level::INFO, logger, message);
}
inline void warning(std::string_view logger, std::string_view message) {
  log(Level::WARNING, logger, message);
}
inline void error(std::string_view logger, std::string_view message) {
  log(Level::ERROR, logger, message);
}

// Replaces where lines go (tests read them); empty restores standard error.
void set_sink(std::function<void(const std::string& line)> sink);

}  // namespace kavzeledge::service_log
