// Context Capsules for tests, named as their compiler names them: the
// content address is computed by Python's own JSON writer
// (capsule_digest.py), never by the code under test.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>

#include "support/run.h"

namespace testsupport {

inline constexpr const char* CAPSULE_ADDRESS_PLACEHOLDER = "@SHA@";

// Python's content address of the capsule text.
inline std::string capsule_address(const std::string& text) {
  RunResult r = run("python3 -S " + std::string(ZELEDGE_SOURCE_DIR) + "/tests/support/capsule_digest.py", text);
  if (r.status != 0 || r.out.size() != 65) {
    throw std::runtime_error("capsule_digest.py failed: " + r.err);
  }
  return r.out.substr(0, 64);
}

// Writes text, whose artifact_sha256 is the placeholder "@SHA@", into dir
// as <address>.json with the placeholder replaced by the address; returns
// the file's path. The text is otherwise written byte for byte, so its
// number literals are the ones read back.
inline std::string write_capsule(const std::string& dir, std::string text) {
  std::string address = capsule_address(text);
  std::size_t at = text.find(CAPSULE_ADDRESS_PLACEHOLDER);
  if (at == std::string::npos) {
    throw std::runtime_error("capsule text has no @SHA@ placeholder");
  }
  text.replace(at, std::string(CAPSULE_ADDRESS_PLACEHOLDER).size(), address);
  std::string path = dir + "/" + address + ".json";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace testsupport
