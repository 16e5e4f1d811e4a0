/*
 * Finds the folder that holds a package's data files and reads a file out of it. Names are checked
 * first; the folder then comes from the environment override or from the executable's own
 * location, and the file name is joined on last. Nothing is cached, so each call looks the folder
 * up again.
 */
#include "platform/package_data.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/file.h"
#include "platform/process.h"

namespace platform {
namespace {

void check_plain_name(std::string_view name, const char* what) {
  // A NUL would end the path early at c_str(), so a name "a\0b" would be looked up as "a".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw std::invalid_argument(std::string("package data ") + what + " must be a plain name: " + std::string(name));
  }
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string package_data_dir(std::string_view package) {
  check_plain_name(package, "package");
  const char* override_dir = std::getenv(SHARE_DIR_ENV);
  if (override_dir != nullptr && *override_dir != '\0') {
    return std::string(override_dir) + "/" + std::string(package);
  }
  std::string exe_dir = parent_dir(self_executable());
  std::string beside = exe_dir + "/share/" + std::string(package);
  if (is_dir(beside)) {
    return beside;
  }
  // For an executable in /opt/x/bin this is /opt/x/bin/../share/<package>, which the system
  // resolves to /opt/x/share/<package>.
  std::string installed = exe_dir + "/../share/" + std::string(package);
  if (is_dir(installed)) {
    return installed;
  }
  return beside;
}

std::string package_data_path(std::string_view package, std::string_view name) {
  check_plain_name(name, "file name");
  return package_data_dir(package) + "/" + std::string(name);
}

std::string read_package_data(std::string_view package, std::string_view name) {
  return read_file(package_data_path(package, name));
}

}  // namespace platform
