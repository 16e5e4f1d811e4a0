// Runs a program with a given standard input and captures what it writes,
// for tests of the command-line tools.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

inline std::string slurp_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// command is passed to /bin/sh; input goes to its standard input.
inline RunResult run(const std::string& command, const std::string& input) {
  auto dir = std::filesystem::temp_directory_path() /
             ("zeledge-run-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "in", std::ios::binary) << input; }
  std::string full =
      command + " <" + (dir / "in").string() + " >" + (dir / "out").string() + " 2>" + (dir / "err").string();
  int raw = std::system(full.c_str());
  RunResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp_file(dir / "out");
  r.err = slurp_file(dir / "err");
  std::filesystem::remove_all(dir);
  return r;
}

inline std::string binary(const std::string& name) {
  return std::string(ZELEDGE_BINARY_DIR) + "/" + name;
}

}  // namespace testsupport
