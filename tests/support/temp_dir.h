// A fresh private directory for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testsupport {

// Makes its directory with mkdtemp and deletes the whole tree in the destructor, so the object
// must outlive the users of its paths and cannot be copied.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zeledge-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary directory from " + tmpl);
    }
    path_ = tmpl;
  }
  ~TempDir() {
    // Destructors must not throw, so the error_code overload keeps a failed removal quiet.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testsupport
